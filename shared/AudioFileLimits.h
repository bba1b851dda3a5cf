#pragma once
// What a sound file must look like before any reader of ours reads its samples. JUCE's WAV
// and AIFF readers copy a file frame by frame through a scratch buffer of 5,760 bytes: a
// frame larger than that (2,881 channels of 16 bits, or two of an absurd bit depth an AIFF
// header may claim) fits no frame per read, and the read loops for ever; a frame of less
// than one byte divides by zero. No sound file of ours, nor a song a user would import, has
// more than eight channels, so a file with more is refused before it is read.

#include <juce_audio_formats/juce_audio_formats.h>

#include <string>

namespace TonequillShared
{
/** The most channels a file may have for any reader of ours. */
inline constexpr unsigned maxFileChannels = 8;

/** Empty when `reader`'s frames are within what every reader of ours reads: 1 to 8
    channels of 1 to 32 bits, at least one byte a frame. Otherwise why not, in words that
    finish "the file is refused: ...". */
std::string unreadableFrames(const juce::AudioFormatReader& reader);
} // namespace TonequillShared
