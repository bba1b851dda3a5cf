#pragma once
// The channel layouts both plug-ins take, and how a mono track goes through them: measured
// as the one channel it is (no width, its loudness as a mono channel counts) and never
// widened. A mono layout is mono; so is a two-channel input whose second pin the host wired
// to nothing (Ardour with strict I/O), which `SoleChannel` recognises by its exact silence.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>

namespace TonequillShared
{
/** Stereo in and out, mono in and out, or mono in and stereo out. */
bool isSupportedLayout(const juce::AudioProcessor::BusesLayout& layout) noexcept;

/** Which channel of a two-channel input carries the track alone. A channel that has held
    exact zeros for the whole last `windowSeconds` while the other carried signal (a
    sample other than zero) within that time leaves the input to that other channel, until
    the silent one carries signal again: from the block where it does, the input is stereo.
    While neither carries signal the answer holds. History before a restart counts as
    silence, so a restart begins with the first channel alone and a stereo input becomes
    stereo at its first block in which both channels carry signal.

    Render thread: allocates nothing, takes no lock. */
class SoleChannel
{
public:
    static constexpr double windowSeconds = 1.0;

    /** Restarts: the first channel alone, both channels silent since forever. */
    void prepare(double sampleRate) noexcept;

    /** Looks at the block's first two channels and answers the channel that carries the
        track alone (0 or 1), or -1 while both do. An input of fewer than two channels has
        no second pin to be silent: -1. */
    int observe(const juce::AudioBuffer<float>& block, int inputChannels) noexcept;

    /** The last answer of observe; the first channel alone after a restart. */
    int current() const noexcept { return sole; }

private:
    int64_t window = 48000;
    int64_t silentFor[2] = { 48000, 48000 }; // samples since each channel's last sample other than zero
    int sole = 0;
};

/** The parts of a block that hold the input: the channels the input bus has (its first
    channel when the input bus is mono, the whole block otherwise), and the track itself,
    one channel when the track is mono by the layout or by `SoleChannel`. Refers to the
    block's memory; allocates nothing. */
class InputView
{
public:
    /** `soleChannel`: what SoleChannel::observe answered for the block (-1: both carry the
        track). */
    InputView(juce::AudioBuffer<float>& block, int inputChannels, int soleChannel = -1) noexcept;

    /** The input bus's channels: what the correction runs on. */
    juce::AudioBuffer<float>& audio() noexcept { return monoBus ? layoutChannel : whole; }
    /** The track: what is measured. One channel when the track is mono. */
    juce::AudioBuffer<float>& track() noexcept { return oneChannel() ? trackChannel : whole; }
    /** The track is one channel, by the layout or because the other pin was silent. */
    bool oneChannel() const noexcept { return monoBus || sole >= 0; }

    /** After the input's channels were processed: a mono input bus fills every further
        output channel with its one; the silent pin of a two-channel input, exact zeros
        when it came, leaves as it came, whatever the stages put in it. */
    void finishOutputs() noexcept;

private:
    juce::AudioBuffer<float>& whole;
    bool monoBus;
    int sole;
    juce::AudioBuffer<float> layoutChannel;
    juce::AudioBuffer<float> trackChannel;
};
} // namespace TonequillShared
