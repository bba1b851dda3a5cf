#pragma once
// Writes a file whole or not at all: the bytes go to a name of its own beside the target,
// which is renamed over the target only once every byte was written and the file closed
// cleanly. A full disk or a size limit leaves the target as it was and no stray file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tools
{

inline bool writeWholeFile(const std::string& path, const void* data, std::size_t size, std::string& error)
{
    const std::string partial = path + ".partial-" + std::to_string(::getpid());
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        error = "cannot create " + partial + ": " + std::strerror(errno);
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    bool ok = true;
    while (done < size)
    {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            error = "cannot write " + path + ": " + (n < 0 ? std::strerror(errno) : "no space left");
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && ok)
    {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && std::rename(partial.c_str(), path.c_str()) != 0)
    {
        error = "cannot rename " + partial + " to " + path + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok)
        std::remove(partial.c_str());
    return ok;
}

} // namespace tools
