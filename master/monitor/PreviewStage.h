#pragma once
// The reference preview crossfaded over the mix bus. The preview worker publishes a
// decoded buffer; the render thread plays the selected region once and fades back to the
// input at its end.

#include "master/monitor/BufferHandOver.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>

class PreviewStage
{
public:
    /** The render side of one block (n samples, in place). `seek` is the position request
        taken at the start of the block (-1 none); `a` the one-pole coefficient per sample. */
    void process(juce::AudioBuffer<float>& buffer, int64_t seek, float a) noexcept;

    /** seconds x rate in whole samples, clamped to lo..hi while still a double; lo for NaN.
        The page's numbers become sample positions through this. */
    static int64_t samplesAt(double seconds, double rate, int64_t lo, int64_t hi) noexcept;

    /** True while the preview stage owns the output: playing, or still fading out. */
    bool isActive() const noexcept
    {
        return previewPlaying.load(std::memory_order_relaxed) || previewMix > 0.001f;
    }

    // previewLock, pendingPreview, previewChangeCount, renderPreview and previewTakenCount
    BufferHandOver<juce::AudioBuffer<float>> previewBuffer;

    std::atomic<bool> previewPlaying { false };
    /** Next sample to play. Written by the render thread only; the page's functions read it. */
    std::atomic<int64_t> previewPosition { 0 };
    std::atomic<int64_t> previewRegionStart { 0 };
    std::atomic<int64_t> previewRegionLength { 0 };
    /** Position wanted at the next block, -1 = none; the render thread exchanges it. */
    std::atomic<int64_t> previewSeekRequest { -1 };

    // render thread only
    float previewMix = 0.0f; // 0 = input .. 1 = preview
};
