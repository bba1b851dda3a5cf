/*
 * Mixes the decoded preview over a block in place and turns seconds into sample positions. Control
 * calls leave the region and the playing flag in atomics; process loads them once per block, works
 * on local copies and stores the position at the end.
 */
#include "master/monitor/PreviewStage.h"

#include <algorithm>
#include <cmath>

int64_t PreviewStage::samplesAt(double seconds, double rate, int64_t lo, int64_t hi) noexcept
{
    const double wanted = seconds * rate;
    // Both cases must return before the clamp, which needs lo <= hi, and before the cast, which is
    // undefined for NaN. 2.5 s at 48000 gives 120000, or hi where that is smaller.
    if (std::isnan(wanted) || hi < lo)
        return lo;
    return static_cast<int64_t>(std::clamp(wanted, static_cast<double>(lo), static_cast<double>(hi)));
}

void PreviewStage::process(juce::AudioBuffer<float>& buffer, int64_t seek, float a) noexcept
{
    previewBuffer.tryTake();
    const auto* preview = previewBuffer.current();
    const int previewChannels = preview != nullptr ? preview->getNumChannels() : 0;
    const int64_t len = previewChannels > 0 ? preview->getNumSamples() : 0;

    int64_t position = previewPosition.load(std::memory_order_relaxed);
    if (seek >= 0)
        position = std::min(seek, std::max<int64_t>(len, 1) - 1);

    const int64_t regionStart = previewRegionStart.load(std::memory_order_relaxed);
    // Cutting the end at the buffer's length keeps the reads below inside it when the region
    // reaches further.
    const int64_t end = std::min(regionStart + previewRegionLength.load(std::memory_order_relaxed), len);
    bool playing = previewPlaying.load(std::memory_order_relaxed) && len > 0;

    const float* srcL = len > 0 ? preview->getReadPointer(0) : nullptr;
    const float* srcR = len > 0 ? preview->getReadPointer(std::min(previewChannels, 2) - 1) : nullptr;

    const int channels = buffer.getNumChannels();
    const int n = buffer.getNumSamples();
    if (channels <= 0)
        return;
    float* out0 = buffer.getWritePointer(0);
    float* out1 = channels >= 2 ? buffer.getWritePointer(1) : nullptr;

    for (int i = 0; i < n; ++i)
    {
        previewMix += ((playing ? 1.0f : 0.0f) - previewMix) * a;
        float l = 0.0f, r = 0.0f;
        if (playing && position >= 0 && position < end)
        {
            l = srcL[position];
            r = srcR[position];
            if (++position >= end)
            {
                // The region plays once: stop and rewind to its start.
                previewPlaying.store(false, std::memory_order_relaxed);
                // From the next sample l and r are 0 while previewMix falls, so the input fades in
                // over silence.
                playing = false;
                position = regionStart;
            }
        }
        out0[i] = (1.0f - previewMix) * out0[i] + l * previewMix;
        if (out1 != nullptr)
            out1[i] = (1.0f - previewMix) * out1[i] + r * previewMix;
    }
    previewPosition.store(position, std::memory_order_relaxed);
}
