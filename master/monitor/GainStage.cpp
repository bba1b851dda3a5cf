/*
 * Scales the mix by two gains that glide towards their targets, keeping their state between blocks
 * so that a change of mode or level match continues smoothly across block edges.
 */
#include "master/monitor/GainStage.h"

#include <cmath>

float GainStage::gainOfDb(float db) noexcept
{
    // -20 dB gives 0.1; the cut-off makes silence an exact zero.
    return db > silenceDb ? std::pow(10.0f, 0.05f * db) : 0.0f;
}

void GainStage::process(juce::AudioBuffer<float>& buffer, int outputMode, float levelMatchGainDb,
                        float a) noexcept
{
    const float target = outputMode == 1 ? 0.0f : 1.0f;
    const float g = gainOfDb(levelMatchGainDb);
    const int channels = buffer.getNumChannels();
    const int n = buffer.getNumSamples();
    float* out0 = channels >= 1 ? buffer.getWritePointer(0) : nullptr;
    float* out1 = channels >= 2 ? buffer.getWritePointer(1) : nullptr;

    for (int i = 0; i < n; ++i)
    {
        muteGain += (target - muteGain) * a;
        levelMatchGain += (g - levelMatchGain) * a;
        const float gain = muteGain * levelMatchGain;
        if (out0 != nullptr)
            out0[i] *= gain;
        if (out1 != nullptr)
            out1[i] *= gain;
    }
}
