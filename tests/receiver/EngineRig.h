#pragma once
// Small drivers for feeding a MatchEngine block by block in tests.

#include <receiver/MatchEngine.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace tq::test
{
/** Feeds `input` (one vector per channel) through the engine in blocks of `blockSize` and
    returns the output per channel. */
inline std::vector<std::vector<float>> runEngine(MatchEngine& engine,
                                                 const std::vector<std::vector<float>>& input, int blockSize)
{
    const int channels = static_cast<int>(input.size());
    const int total = static_cast<int>(input[0].size());
    std::vector<std::vector<float>> output(input);
    juce::AudioBuffer<float> block(channels, blockSize);
    for (int start = 0; start < total; start += blockSize)
    {
        const int n = std::min(blockSize, total - start);
        block.setSize(channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            block.copyFrom(c, 0, input[static_cast<size_t>(c)].data() + start, n);
        engine.process(block);
        for (int c = 0; c < channels; ++c)
            std::copy_n(block.getReadPointer(c), n, output[static_cast<size_t>(c)].data() + start);
    }
    return output;
}

/** Runs `seconds` of silence so every glide settles. */
inline void settle(MatchEngine& engine, int channels, double seconds, int blockSize = 512)
{
    const int total = static_cast<int>(seconds * engine.sampleRate);
    runEngine(engine,
              std::vector<std::vector<float>>(static_cast<size_t>(channels),
                                              std::vector<float>(static_cast<size_t>(total), 0.0f)),
              blockSize);
}

inline std::vector<std::vector<float>> impulseIn(int channels, int length)
{
    std::vector<std::vector<float>> x(static_cast<size_t>(channels),
                                      std::vector<float>(static_cast<size_t>(length)));
    for (auto& c : x)
        c[0] = 1.0f;
    return x;
}

/** Deterministic white noise in [-amplitude, amplitude]. */
inline std::vector<float> noise(int length, int seed, float amplitude = 0.5f)
{
    juce::Random rng(seed);
    std::vector<float> x(static_cast<size_t>(length));
    for (auto& v : x)
        v = (rng.nextFloat() * 2.0f - 1.0f) * amplitude;
    return x;
}
} // namespace tq::test
