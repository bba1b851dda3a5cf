#pragma once
// Reading a library entry's files. The library folder is outside input: anyone can put a
// device, a fifo, a link or a file of any size under an entry's name. Each file is opened
// without blocking and without following a link, taken only when it is a regular file no
// larger than what the library ever writes there, and read from the descriptor that was
// checked. The entry folder itself must be a real folder, not a link to one.

#include <juce_core/juce_core.h>

#include <cstddef>

namespace LibraryFiles
{
// The most each file may hold: the record files have fixed sizes; names and settings are
// text the library wrote, far below these.
constexpr size_t nameCap = 64 * 1024;
constexpr size_t profileCap = 1184;
constexpr size_t widthCap = 544;
constexpr size_t fineCap = 6300;
constexpr size_t settingsCap = 1024 * 1024;

enum class Read
{
    ok,
    missing, // nothing of that name (or no entry folder)
    refused, // present but not a regular file, a link, too large, or unreadable
};

/** Reads `name` in the folder `dir` whole into `out` (cleared first). */
Read readEntryFile(const juce::File& dir, const char* name, size_t cap, juce::MemoryBlock& out);

/** What readEntryFile would answer, without reading the content. */
Read probeEntryFile(const juce::File& dir, const char* name, size_t cap);

/** True when `dir` is a folder itself, not a link to one. */
bool isRealFolder(const juce::File& dir);
/** True when `file` is a regular file itself, not a link to one. */
bool isRealFile(const juce::File& file);
} // namespace LibraryFiles
