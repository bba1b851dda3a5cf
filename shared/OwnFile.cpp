/*
 * Opens first and checks the descriptor afterwards, so the file examined is the very one the
 * caller receives.
 */
#include "OwnFile.h"

#include <fcntl.h>
#include <unistd.h>

namespace TonequillShared
{
OwnFile openOwnFile(const std::string& path, int flags, mode_t mode)
{
    OwnFile file;
    if (path.empty())
        return file;
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return file;
    // A failed fstat also ends as foreign, with fd still -1.
    if (::fstat(fd, &file.info) != 0 || !S_ISREG(file.info.st_mode) || file.info.st_uid != ::geteuid())
    {
        ::close(fd);
        file.foreign = true;
        return file;
    }
    file.fd = fd;
    return file;
}
} // namespace TonequillShared
