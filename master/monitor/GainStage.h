#pragma once
// The output gain of the mix in normal and mute modes: a mute gain and the level-match
// gain of the before/after comparison, each smoothed per sample by the same one-pole.

#include <juce_audio_basics/juce_audio_basics.h>

class GainStage
{
public:
    /** Levels at or below this many dB mean silence. */
    static constexpr float silenceDb = -100.0f;

    /** One block in place. `outputMode` 1 fades to silence, any other value to full level;
        `levelMatchGainDb` is the comparison's gain; `a` the one-pole coefficient. */
    void process(juce::AudioBuffer<float>& buffer, int outputMode, float levelMatchGainDb, float a) noexcept;

    /** Linear gain of a level in dB, 0 at or below silenceDb. */
    static float gainOfDb(float db) noexcept;

    // render thread only
    float muteGain = 1.0f;
    float levelMatchGain = 1.0f;
};
