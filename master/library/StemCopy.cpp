/*
 * Goes through the fixed list of stem names and copies each file in chunks, committing it only
 * after its last byte was written. The failures differ in weight: a source that is refused or ends
 * early is skipped and the copy goes on, while a stop or a failed write ends the whole copy with
 * false. Stems committed before that stay in the target.
 */
#include "master/library/StemCopy.h"

#include "master/library/LibraryFileRead.h"
#include "master/reference/StemFiles.h"

#include "platform/CheckedFile.h"
#include "platform/FileReplace.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace StemCopy
{
namespace
{
constexpr size_t chunkBytes = 1 << 20;

bool copyOne(const std::string& from, const std::string& to, const char* name,
             const std::function<bool()>& stop, std::vector<char>& chunk)
{
    int fd = -1;
    uint64_t size = 0;
    if (tq::platform::openChecked(from, name, StemFiles::maxBytes, fd, size) != tq::platform::CheckedOpen::ok)
        return true; // not a stem of ours: left behind
    tq::platform::FileReplacement out(to + "/" + name);
    bool ok = true;
    for (uint64_t at = 0; ok && at < size;)
    {
        if (stop && stop())
        {
            ok = false;
            break;
        }
        // The offset is explicit, so a short read only advances `at` by what arrived. The request
        // is capped at the size found by the check, so bytes appended later are not copied.
        const ssize_t n =
            ::pread(fd, chunk.data(), std::min<uint64_t>(chunk.size(), size - at), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        // A file cut short since it was checked is no whole stem: it is left behind.
        if (n <= 0)
        {
            ::close(fd);
            out.discard();
            return true;
        }
        ok = out.write(chunk.data(), static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return ok && out.commit();
}
} // namespace

bool copy(const juce::File& from, const juce::File& to, const std::function<bool()>& stop)
{
    if (!LibraryFiles::isRealFolder(from) || to == juce::File())
        return false;
    const std::string target = to.getFullPathName().toStdString();
    // Only the last folder level is made, so the parent must exist. A folder that is already there
    // is accepted and keeps its mode.
    if (::mkdir(target.c_str(), 0700) != 0 && (errno != EEXIST || !LibraryFiles::isRealFolder(to)))
        return false;
    const std::string source = from.getFullPathName().toStdString();
    std::vector<char> chunk(chunkBytes);
    for (const char* name : StemFiles::names)
    {
        if (stop && stop())
            return false;
        if (!copyOne(source, target, name, stop, chunk))
            return false;
    }
    return true;
}
} // namespace StemCopy
