/*
 * Checks a decoded stem, hands it to the render thread and plays its segments in a loop.
 * publishAndStart() runs on the loader's side and process() on the render thread; they share only
 * the hand-over in `stems` and atomics, while the play position belongs to process() alone.
 */
#include "master/monitor/AuditionStage.h"

#include "master/monitor/GainStage.h"

#include <algorithm>

bool AuditionAudio::isPlayable() const noexcept
{
    if (audio.getNumChannels() < 1)
        return false;
    // An empty list passes this loop; process() then leaves the block silent.
    for (const auto& s : segments)
        if (s.start < 0 || s.start >= s.end || s.end > audio.getNumSamples())
            return false;
    return true;
}

bool AuditionStage::publishAndStart(std::shared_ptr<const AuditionAudio> stem, int32_t group,
                                    std::atomic<int32_t>& outputMode)
{
    if (stem == nullptr || !stem->isPlayable())
        return false;
    // Published before the switch to mode 2, so a stem is already pending when the output starts
    // asking for it.
    stems.publish(std::move(stem));
    if (auditionState.load() == referenceStem && auditionStem.load() == group)
    {
        int32_t loading = 1;
        outputMode.compare_exchange_strong(loading, 2);
    }
    return true;
}

void AuditionStage::process(juce::AudioBuffer<float>& buffer, double sampleRate) noexcept
{
    // The old segment index and offset may lie outside the new stem, so both start over.
    if (stems.tryTake())
    {
        auditionSegment = 0;
        auditionOffset = 0;
    }
    buffer.clear();

    const auto* stem = stems.current();
    if (stem == nullptr || stem->segments.empty())
        return;

    const int channels = buffer.getNumChannels();
    const int n = buffer.getNumSamples();
    if (channels < 1)
        return;
    const float g = GainStage::gainOfDb(auditionGainDb.load(std::memory_order_relaxed));
    const int fadeLength = static_cast<int>(0.01 * sampleRate);
    const float* src0 = stem->audio.getReadPointer(0);
    const float* src1 = stem->audio.getReadPointer(std::min(1, stem->audio.getNumChannels() - 1));
    float* out0 = buffer.getWritePointer(0);
    float* out1 = channels >= 2 ? buffer.getWritePointer(1) : nullptr;
    const int numSegments = static_cast<int>(stem->segments.size());

    int32_t o = auditionOffset;
    for (int i = 0; i < n; ++i)
    {
        const auto& s = stem->segments[static_cast<size_t>(auditionSegment)];
        const int32_t len = s.end - s.start;
        float fade = 1.0f;
        // At 44.1 kHz the fade spans 441 samples: offset 0 is silent, offset 441 is at full level,
        // and the last sample plays at 1/441.
        if (o < fadeLength)
            fade = static_cast<float>(o) / static_cast<float>(fadeLength);
        else if (len - o < fadeLength)
            fade = static_cast<float>(len - o) / static_cast<float>(fadeLength);
        out0[i] = src0[s.start + o] * g * fade;
        if (out1 != nullptr)
            out1[i] = src1[s.start + o] * g * fade;
        // Wrapping here keeps the offset below the segment's length for the next sample or block;
        // a single segment follows itself.
        if (++o >= len)
        {
            auditionSegment = (auditionSegment + 1) % numSegments;
            o = 0;
        }
    }
    auditionOffset = o;
}
