#pragma once
// The channel layouts both plug-ins take, and how a mono track goes through them: measured
// as the one channel it is (no width, its loudness as a mono channel counts), passed through
// unchanged, and copied to both sides when the host asks for a stereo output.

#include <juce_audio_processors/juce_audio_processors.h>

namespace TonequillShared
{
/** Stereo in and out, mono in and out, or mono in and stereo out. */
bool isSupportedLayout(const juce::AudioProcessor::BusesLayout& layout) noexcept;

/** The part of a block that holds the input: its first channel when the input bus is mono,
    the whole block otherwise. Refers to the block's memory; allocates nothing. */
class InputView
{
public:
    InputView(juce::AudioBuffer<float>& block, int inputChannels) noexcept;
    juce::AudioBuffer<float>& audio() noexcept { return mono ? view : whole; }
    /** After the input's channel was processed: a mono input fills every further output
        channel with it. */
    void spreadToOutputs() noexcept;

private:
    juce::AudioBuffer<float>& whole;
    bool mono;
    juce::AudioBuffer<float> view;
};
} // namespace TonequillShared
