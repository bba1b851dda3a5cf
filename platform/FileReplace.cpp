/*
 * Replaces a file's content by writing a temporary beside it and renaming that over the target
 * once the data is flushed and closed. The calls go in order: construct, write() as often as
 * needed, then commit(); the first failure is kept and makes the later steps fail too. Until the
 * rename the target is untouched, and a replacement that is never committed removes its temporary
 * when destroyed.
 */
#include "FileReplace.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tq::platform
{
namespace
{
std::atomic<unsigned> temporaryCount { 0 };

// Hidden, and named by process and count, so two writers (two plug-ins, two threads) never
// share one, and a listing of the folder never takes one for an entry's file.
std::string temporaryBeside(const std::string& target)
{
    // The temporary shares the target's folder because rename() works only within one file system.
    // "/a/kick.wav" in process 712 at count 3 gives "/a/.kick.wav.partial-712-3".
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return folder + "." + name + ".partial-" + std::to_string(::getpid()) + "-" +
           std::to_string(temporaryCount.fetch_add(1));
}
} // namespace

FileReplacement::FileReplacement(std::string t) : target(std::move(t))
{
    if (target.empty() || target.back() == '/')
    {
        failure = "no file named";
        return;
    }
    temporary = temporaryBeside(target);
    // O_EXCL makes the open fail if the name exists, so no other file is overwritten. The mode
    // 0600 goes with the file through the rename and becomes the target's.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        fail("create", errno);
        // This object created nothing, so discard() must not unlink whatever has that name.
        temporary.clear();
    }
}

FileReplacement::~FileReplacement()
{
    discard();
}

// Keeps only the first error, the cause of those that follow. It returns false so that callers can
// end a step or a condition with it.
bool FileReplacement::fail(const char* step, int error)
{
    if (failure.empty())
        failure = std::string("cannot ") + step + " " + (temporary.empty() ? target : temporary) + ": " +
                  std::strerror(error);
    return false;
}

bool FileReplacement::write(const void* data, size_t size)
{
    if (!failure.empty() || fd < 0)
        return false;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that moves no bytes is reported as a full disk, since trying again could loop
        // forever.
        if (n <= 0)
            return fail("write", n < 0 ? errno : ENOSPC);
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool FileReplacement::commit()
{
    if (!failure.empty() || fd < 0)
    {
        discard();
        return false;
    }
    // A disk that ran full may only say so when the data is flushed, or at the close.
    bool ok = ::fsync(fd) == 0 || fail("flush", errno);
    // Closed even when the flush failed, and `fd` is reset so that discard() does not close the
    // number again. Each step below runs only if those before it succeeded, so unflushed data is
    // never renamed over the target.
    const int closing = ::close(fd);
    fd = -1;
    ok = ok && (closing == 0 || fail("close", errno));
    ok = ok && (::rename(temporary.c_str(), target.c_str()) == 0 || fail("rename", errno));
    if (!ok)
    {
        discard();
        return false;
    }
    // The temporary name no longer exists; clearing it leaves the destructor nothing to unlink.
    temporary.clear();
    committed = true;
    return true;
}

void FileReplacement::discard()
{
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
    if (!temporary.empty())
    {
        ::unlink(temporary.c_str());
        temporary.clear();
    }
    // Marks an abandoned replacement as failed, so a later write() or commit() returns false.
    if (failure.empty() && !committed)
        failure = "discarded";
}

bool replaceFile(const std::string& target, std::string_view bytes)
{
    FileReplacement replacement(target);
    return replacement.write(bytes.data(), bytes.size()) && replacement.commit();
}

bool replaceFile(const juce::File& target, const void* data, size_t size)
{
    if (target == juce::File())
        return false;
    FileReplacement replacement(target.getFullPathName().toStdString());
    return replacement.write(data, size) && replacement.commit();
}

bool replaceFileText(const juce::File& target, const juce::String& text, const char* lineEnds)
{
    juce::MemoryOutputStream bytes;
    if (!bytes.writeText(text, false, false, lineEnds))
        return false;
    return replaceFile(target, bytes.getData(), bytes.getDataSize());
}
} // namespace tq::platform
