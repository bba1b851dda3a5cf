/*
 * Holds an exclusive flock for as long as the object lives: the descriptor stays open in fd, and
 * closing it gives the lock up.
 */
#include "InstanceLock.h"

#include "shared/OwnFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper
{
FileLock::~FileLock()
{
    if (fd >= 0)
        ::close(fd);
}

LockResult FileLock::take(const std::string& path, bool writePid)
{
    if (fd >= 0)
        return LockResult::taken;
    if (path.empty())
        return LockResult::unavailable;
    const int f = TonequillShared::openOwnFile(path, O_RDWR | O_CREAT | O_NONBLOCK).fd;
    if (f < 0)
        return LockResult::unavailable;
    if (::flock(f, LOCK_EX | LOCK_NB) != 0)
    {
        // Saved before close, which may overwrite errno and make a held lock look unavailable.
        const int e = errno;
        ::close(f);
        return e == EWOULDBLOCK ? LockResult::heldByOther : LockResult::unavailable;
    }
    if (writePid)
    {
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
        // Truncating first drops the tail of a longer old pid: 7 written over 12345 would
        // otherwise leave 345 on a second line.
        if (::ftruncate(f, 0) != 0 || ::pwrite(f, text, static_cast<size_t>(n), 0) != n)
        {
            // The lock still holds; only the pid for the repair is missing.
        }
    }
    fd = f;
    return LockResult::taken;
}

std::string instanceLockPath(const std::string& folder)
{
    return folder.empty() ? std::string() : folder + "/audio-helper.lock";
}
} // namespace helper
