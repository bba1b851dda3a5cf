#pragma once
// The sentences an import ends with when the song itself is the reason, word for word: the
// page shows them as they stand. A preview that cannot start for the same reason says the
// same sentence.

#include <juce_core/juce_core.h>

namespace ImportMessages
{
inline const juce::String cancelled = "Cancelled";
inline const juce::String unreadable = "Couldn't read that audio file";
inline const juce::String tooShort = "That file is too short to analyse";
inline const juce::String tooLong = "That file is longer than 20 minutes";
inline const juce::String outOfMemory = "Not enough memory to read that file";
inline const juce::String silent = "That file is silent, or nearly so, over the part to analyse";
inline const juce::String workFileFailed = "Couldn't write the working file";
inline const juce::String decoderMissing = "Audio decoder not installed";

/** What the import says when tonequill-decode ran and ended with `exitStatus` (not 0);
    one that could not be run at all is `decoderMissing`. */
juce::String forDecoderExit(int exitStatus);
} // namespace ImportMessages
