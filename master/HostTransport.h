#pragma once
// What the host has told the render thread: how much audio it has played and whether its
// transport runs. The render thread writes these; the timer and Learn read them.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

struct HostTransport
{
    /** Called on the render thread for each block of `samples` at `sampleRate`. A play head
        without a position leaves the transport as it was. */
    void heard(juce::AudioPlayHead* playHead, int samples, double sampleRate) noexcept
    {
        audioMs.store(audioMs.load(std::memory_order_relaxed) + samples * 1000.0 / sampleRate,
                      std::memory_order_relaxed);
        if (playHead == nullptr)
            return;
        if (const auto position = playHead->getPosition())
        {
            hostTransportKnown.store(true, std::memory_order_relaxed);
            hostPlaying.store(position->getIsPlaying(), std::memory_order_relaxed);
        }
    }

    /** The host said where it is and that it is not playing. */
    bool stopped() const noexcept { return hostTransportKnown.load() && !hostPlaying.load(); }

    std::atomic<bool> hostTransportKnown { false };
    std::atomic<bool> hostPlaying { false };
    std::atomic<double> audioMs { 0.0 };
};
