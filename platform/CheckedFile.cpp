/*
 * Opens a file by folder and name, checks what was really opened, and serves its bytes through a
 * stream that owns the descriptor. The size found by openChecked is handed to the stream, where it
 * bounds reads and seeks.
 */
#include "CheckedFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace tq::platform
{
CheckedOpen openChecked(const std::string& folder, const std::string& name, uint64_t cap, int& fdOut,
                        uint64_t& size)
{
    fdOut = -1;
    size = 0;
    if (folder.empty())
        return CheckedOpen::missing;
    // A slash would let the name lead out of the folder. A name such as ".." gets past this test
    // but opens a directory, which the S_ISREG test refuses.
    if (name.empty() || name.find('/') != std::string::npos)
        return CheckedOpen::refused;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return errno == ENOENT ? CheckedOpen::missing : CheckedOpen::refused;
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    // Saved at once, because close() may overwrite errno.
    const int openError = errno;
    ::close(dir);
    if (fd < 0)
        return openError == ENOENT ? CheckedOpen::missing : CheckedOpen::refused;
    struct stat st
    {
    };
    // Asked of the descriptor and not of the path, so the answer holds for the very file that will
    // be read, even if the name is replaced meanwhile. A file of exactly `cap` bytes is accepted.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > cap)
    {
        ::close(fd);
        return CheckedOpen::refused;
    }
    fdOut = fd;
    size = static_cast<uint64_t>(st.st_size);
    return CheckedOpen::ok;
}

DescriptorInputStream::DescriptorInputStream(int f, uint64_t s) : fd(f), size(static_cast<juce::int64>(s)) {}

DescriptorInputStream::~DescriptorInputStream()
{
    if (fd >= 0)
        ::close(fd);
}

juce::int64 DescriptorInputStream::getTotalLength()
{
    return size;
}

bool DescriptorInputStream::isExhausted()
{
    return failed || position >= size;
}

// Reads at `position` with pread, leaving the descriptor's own offset unused. With size 100 and
// position 90, a request for 64 bytes is cut to 10. Bytes got before a failure are still returned,
// and `failed` then stays set, even after a seek.
int DescriptorInputStream::read(void* destBuffer, int maxBytesToRead)
{
    // Only what the checked size allows: a file that grew since is read as it was checked.
    const auto wanted = static_cast<size_t>(std::clamp<juce::int64>(
        std::min<juce::int64>(maxBytesToRead, size - position), 0, std::numeric_limits<int>::max()));
    size_t got = 0;
    while (!failed && got < wanted)
    {
        const ssize_t n = ::pread(fd, static_cast<char*>(destBuffer) + got, wanted - got,
                                  static_cast<off_t>(position) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // A read that moves nothing on ends the stream: no caller loops on it.
            failed = true;
            break;
        }
        got += static_cast<size_t>(n);
    }
    position += static_cast<juce::int64>(got);
    return static_cast<int>(got);
}

juce::int64 DescriptorInputStream::getPosition()
{
    return position;
}

bool DescriptorInputStream::setPosition(juce::int64 newPosition)
{
    position = std::clamp<juce::int64>(newPosition, 0, size);
    return true;
}
} // namespace tq::platform
