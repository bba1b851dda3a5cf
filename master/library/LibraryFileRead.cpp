/*
 * Reads or probes one named file of an entry folder under a size cap, and tells real folders and
 * files from links to them. Reading and probing share one checked open, which yields a descriptor
 * and one of three answers. The read then takes its bytes from that descriptor, so replacing the
 * path in between cannot change what is read.
 */
#include "master/library/LibraryFileRead.h"

#include "platform/CheckedFile.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace LibraryFiles
{
namespace
{
// Closes the descriptor on every way out of the read; a copy would close the same number twice.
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
    uint64_t checkedSize = 0;
    const auto opened =
        tq::platform::openChecked(dir.getFullPathName().toStdString(), name, cap, fdOut, checkedSize);
    size = static_cast<size_t>(checkedSize);
    return opened == tq::platform::CheckedOpen::ok        ? Read::ok
           : opened == tq::platform::CheckedOpen::missing ? Read::missing
                                                          : Read::refused;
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
        // With a cap of 544, a file of exactly 544 bytes ends at the zero read and is accepted,
        // while a 545th byte ends the loop and is refused.
        const ssize_t n = ::read(fd.fd, static_cast<char*>(out.getData()) + got, cap + 1 - got);
        // A signal that interrupts the call before any byte arrives is no failure, so the same
        // offset is tried again.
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
    // lstat describes a link itself and not its target, so a link to a folder fails S_ISDIR.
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
