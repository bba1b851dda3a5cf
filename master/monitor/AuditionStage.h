#pragma once
// Audition of one reference stem: the loader publishes the stem with its active stretches
// (segments); the render thread plays the segments in order, looped without end, each with
// a 10 ms linear fade in and out.

#include "master/monitor/BufferHandOver.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

/** A stem ready to audition: one or two channels at the host rate and the sample ranges
    to play. Never modified once published. */
struct AuditionAudio
{
    struct Segment
    {
        int32_t start = 0;
        int32_t end = 0; // exclusive, start < end
    };

    juce::AudioBuffer<float> audio;
    std::vector<Segment> segments;

    /** Every segment non-empty and inside the audio, and the audio has channels. */
    bool isPlayable() const noexcept;
};

class AuditionStage
{
public:
    enum State : int32_t
    {
        off = 0,
        soloGroup = 1,     // the group plays alone through the receivers' mute words
        referenceStem = 2, // the reference's stem file plays on the master
    };

    /** The render side of one block in output mode 2: clears the buffer and writes the
        looped segments. `sampleRate` sets the fade length. */
    void process(juce::AudioBuffer<float>& buffer, double sampleRate) noexcept;

    /** Loader side: publishes the stem and, when the audition still asks for this stem,
        switches the output from silence (mode 1) to the stem (mode 2). The switch is a
        compare-and-swap from 1: a stop that already returned the output to normal (0) wins.
        False when the stem is not playable (nothing is published then). */
    bool publishAndStart(std::shared_ptr<const AuditionAudio> stem, int32_t group,
                         std::atomic<int32_t>& outputMode);

    /** Drops the pending stem; the render thread lets go of its own at its next block. */
    void clearPending() { stems.clear(); }

    // auditionLock, pendingAudition, auditionChangeCount, renderAudition, auditionTakenCount
    BufferHandOver<AuditionAudio> stems;

    std::atomic<int32_t> auditionStem { -1 };
    std::atomic<int32_t> auditionState { off };
    std::atomic<float> auditionGainDb { 0.0f };

    // render thread only
    int32_t auditionSegment = 0;
    int32_t auditionOffset = 0;
};
