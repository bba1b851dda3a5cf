/*
 * Builds planar test signals and plays them into a BusAnalyzer block by block. The generators
 * return single channels, which callers combine into a Signal, extend with append and hand to
 * feed. There each stretch is wrapped in an AudioBuffer and passed to processBlockAudio. The
 * callback form of feed lets a test read the analyzer between blocks, and the short form passes an
 * empty callback. Noise takes an explicit seed, so a test can repeat it.
 */
#pragma once
// Test signals and feeding helpers for the bus analyzer tests.

#include "shared/BusAnalyzer.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace busanalyzertest
{
/** Planar multichannel signal: one vector per channel. */
using Signal = std::vector<std::vector<float>>;

inline Signal silence(int channels, int frames)
{
    return Signal(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames), 0.0f));
}

inline std::vector<float> noise(int frames, float rms, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, rms);
    std::vector<float> out(static_cast<size_t>(frames));
    for (auto& v : out)
        v = dist(rng);
    return out;
}

inline std::vector<float> sine(int frames, double freq, double sampleRate, float amplitude,
                               double phase = 0.0)
{
    std::vector<float> out(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        out[static_cast<size_t>(i)] =
            static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq * i / sampleRate + phase));
    return out;
}

inline float dbToGain(double db)
{
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

/** Feeds `signal` to `analyzer` in blocks of `blockSize`; calls `afterBlock(endFrame)` after each. */
template <typename AfterBlock>
void feed(BusAnalyzer& analyzer, const Signal& signal, int blockSize, AfterBlock&& afterBlock)
{
    const int channels = static_cast<int>(signal.size());
    // Channel 0 sets the length, so the other channels must be at least as long. A signal without
    // channels feeds nothing.
    const int frames = channels > 0 ? static_cast<int>(signal[0].size()) : 0;
    std::vector<float*> ptrs(static_cast<size_t>(channels));
    for (int pos = 0; pos < frames; pos += blockSize)
    {
        // The last block may be short: 1000 frames at a block size of 512 give 512 and then 488.
        const int n = std::min(blockSize, frames - pos);
        for (int c = 0; c < channels; ++c)
            ptrs[static_cast<size_t>(c)] = const_cast<float*>(signal[static_cast<size_t>(c)].data()) + pos;
        juce::AudioBuffer<float> block(ptrs.data(), channels, n);
        analyzer.processBlockAudio(block);
        afterBlock(pos + n);
    }
}

inline void feed(BusAnalyzer& analyzer, const Signal& signal, int blockSize = 512)
{
    feed(analyzer, signal, blockSize, [](int) {});
}

/** Appends `more` to `signal`, channel by channel. */
inline void append(Signal& signal, const Signal& more)
{
    // An empty signal takes its channel count from `more`. Otherwise `more` must not have more
    // channels than `signal`.
    if (signal.empty())
        signal.resize(more.size());
    for (size_t c = 0; c < more.size(); ++c)
        signal[c].insert(signal[c].end(), more[c].begin(), more[c].end());
}
} // namespace busanalyzertest
