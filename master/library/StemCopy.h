#pragma once
// Copying the stem files of one stems folder into another (a saved entry's own copy, the data
// folder's mirror of the current entry). Only the files a stems folder is made of are copied,
// by their names (StemFiles), each opened as the library's files are: nothing through a link,
// no fifo or device, nothing larger than a stem can be. Anything else in the folder stays
// behind. Each copy is written whole through the one file writer, so a full disk leaves no
// stem cut short.

#include <juce_core/juce_core.h>

#include <functional>

namespace StemCopy
{
/** Copies the stem files of `from` into `to`, made with mode 0700 when missing; the copies
    are private to the user (0600). A stem missing or refused in `from` is skipped. `stop`,
    when given, is asked before each file and between chunks of one. False when `from` is
    no real folder, `to` cannot be made, a copy could not be written whole, or `stop` said
    so (the stem being written is then left out). */
bool copy(const juce::File& from, const juce::File& to, const std::function<bool()>& stop = {});
} // namespace StemCopy
