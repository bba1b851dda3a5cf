#include "master/library/LibraryFileRead.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LibraryFiles
{
namespace
{
struct Fd
{
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Opens the file and checks it; `size` is its size when the answer is ok.
Read openChecked(const juce::File& dir, const char* name, size_t cap, int& fdOut, size_t& size)
{
    fdOut = -1;
    const Fd folder(
        ::open(dir.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0)
        return errno == ENOENT ? Read::missing : Read::refused;
    // O_NONBLOCK: a fifo must not stall the caller (often the message thread) in open().
    const int fd = ::openat(folder.fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Read::missing : Read::refused;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > cap)
    {
        ::close(fd);
        return Read::refused;
    }
    fdOut = fd;
    size = static_cast<size_t>(st.st_size);
    return Read::ok;
}
} // namespace

Read readEntryFile(const juce::File& dir, const char* name, size_t cap, juce::MemoryBlock& out)
{
    out.reset();
    int raw = -1;
    size_t size = 0;
    const Read r = openChecked(dir, name, cap, raw, size);
    if (r != Read::ok)
        return r;
    const Fd fd(raw);
    // One byte beyond the cap shows a file that grew after the check.
    out.setSize(cap + 1, false);
    size_t got = 0;
    while (got <= cap)
    {
        const ssize_t n = ::read(fd.fd, static_cast<char*>(out.getData()) + got, cap + 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            out.reset();
            return Read::refused;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > cap)
    {
        out.reset();
        return Read::refused;
    }
    out.setSize(got, false);
    return Read::ok;
}

Read probeEntryFile(const juce::File& dir, const char* name, size_t cap)
{
    int raw = -1;
    size_t size = 0;
    const Read r = openChecked(dir, name, cap, raw, size);
    if (r == Read::ok)
        ::close(raw);
    return r;
}

bool isRealFolder(const juce::File& dir)
{
    struct stat st
    {
    };
    return dir != juce::File() && ::lstat(dir.getFullPathName().toRawUTF8(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRealFile(const juce::File& file)
{
    struct stat st
    {
    };
    return file != juce::File() && ::lstat(file.getFullPathName().toRawUTF8(), &st) == 0 &&
           S_ISREG(st.st_mode);
}
} // namespace LibraryFiles
