#pragma once
// Replacing a file whole or not at all: the library's entries, the user's defaults and the
// other settings files are written through here and nowhere else. The new content goes to a
// temporary file beside the old one, is flushed to the disk and checked, and only then is
// renamed over the old file. A full disk, a refused folder or a failed flush therefore leave
// the old file as it was, and the caller is told: a write is never reported done when the
// file was left empty or cut short.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::platform
{
class FileReplacement
{
public:
    /** Starts replacing `target`: a temporary file (mode 0600, never through a link) is
        made in the target's folder. */
    explicit FileReplacement(std::string target);
    /** A replacement never committed leaves nothing behind. */
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    /** Appends `size` bytes. False once any step so far has failed. */
    bool write(const void* data, size_t size);
    /** Flushes the temporary file to the disk, closes it and renames it over the target.
        False, with the target untouched and the temporary removed, when any step failed. */
    bool commit();
    /** Gives up: the temporary is removed and the target stays as it was. */
    void discard();
    /** Why the replacement failed; empty while it has not. */
    const std::string& error() const noexcept { return failure; }

private:
    bool fail(const char* step, int error);

    std::string target, temporary;
    int fd = -1;
    bool committed = false;
    std::string failure;
};

/** The file `target` holds exactly `bytes` afterwards, or is left as it was: false then. */
bool replaceFile(const std::string& target, std::string_view bytes);
bool replaceFile(const juce::File& target, const void* data, size_t size);
/** `text` as UTF-8 without a byte-order mark; `lineEnds` "\n" or "\r\n" rewrites the line
    ends as juce::File::replaceWithText does, null keeps them. */
bool replaceFileText(const juce::File& target, const juce::String& text, const char* lineEnds = nullptr);
} // namespace tq::platform
