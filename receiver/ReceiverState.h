#pragma once
// The receiver's saved state: JUCE's XML-in-memory-block form ("VC2!", length, XML text,
// a 0 byte) of the parameter tree with the stem assignment as an attribute of its root.
// Older states carried the assignment as a "stemChoice" parameter, 8 meaning off.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <optional>

namespace ReceiverState
{
/** The bytes of a state: the parameter tree (copied under its lock) with `assignedStem`,
    clamped to -1..7, set on its root. */
void save(juce::AudioProcessorValueTreeState& parameters, int32_t assignedStem, juce::MemoryBlock& destData);

struct Loaded
{
    juce::ValueTree tree;      // to replace the parameter state; legacy children removed
    int32_t assignedStem = -1; // -1..7
};

/** Reads state bytes. Nothing when they are too short, lack the magic, have a stored
    length of 0 or less, are not UTF-8 text, or do not parse as XML. A stored length
    larger than the data is cut to the data present. */
std::optional<Loaded> load(const void* data, int sizeInBytes);

/** An attribute read as an integer the way a number is read from text (leading sign and
    digits, 0 when there are none), saturated to the 32-bit range. */
int32_t readInteger(const juce::String& text) noexcept;
} // namespace ReceiverState
