/*
 * Turns a reader's channel count and bit depth into a refusal reason, or an empty string when both
 * pass.
 */
#include "AudioFileLimits.h"

namespace TonequillShared
{
std::string unreadableFrames(const juce::AudioFormatReader& reader)
{
    const unsigned channels = reader.numChannels;
    const unsigned bits = reader.bitsPerSample;
    if (channels < 1 || channels > maxFileChannels)
        return "it has " + std::to_string(channels) + " channels, and at most " +
               std::to_string(maxFileChannels) + " are read";
    // One 4-bit channel makes half a byte a frame and fails; two make 8 bits and pass.
    if (bits < 1 || bits > 32 || channels * bits < 8)
        return "it claims " + std::to_string(bits) + " bits a sample, which no reader takes";
    return {};
}
} // namespace TonequillShared
