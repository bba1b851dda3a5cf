// Cost of BusAnalyzer::processBlockAudio per block, as a share of the block's real-time
// duration (mean, 99th percentile, worst block), at the common sample rates and block
// sizes, with the spectral measurements on and off. Each run also measures libebur128
// (momentary, short-term and integrated, queried every 100 ms) on the same signal and
// reports the analyzer's whole-pass time relative to it in `vs_ebur128`.
//
// The signal's length is a multiple of every frame and block size, so each pass does
// the same work block for block; `worst_min_pct` is the worst block after taking each
// block's fastest pass, which keeps other processes' interruptions out of it, while
// `worst_pct` is the plain worst block seen.

#include "shared/BusAnalyzer.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace
{
constexpr double rates[] = { 44100.0, 48000.0, 96000.0, 192000.0 };
constexpr double signalSeconds = 2.0;

using Clock = std::chrono::steady_clock;

// Stereo programme: partly correlated noise with a beat, so every gate opens.
std::vector<std::vector<float>> makeSignal(double fs)
{
    const size_t grid = 32768;
    const auto frames = (static_cast<size_t>(signalSeconds * fs) + grid - 1) / grid * grid;
    std::mt19937 rng(42);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<std::vector<float>> s(2, std::vector<float>(frames));
    for (size_t i = 0; i < frames; ++i)
    {
        const float common = dist(rng);
        const float beat = 0.5f + 0.5f * static_cast<float>(std::exp(-std::fmod(i / fs, 0.5) * 8.0));
        s[0][i] = beat * (common + 0.3f * dist(rng));
        s[1][i] = beat * (0.8f * common + 0.3f * dist(rng));
    }
    return s;
}

double passAnalyzer(BusAnalyzer& analyzer, std::vector<std::vector<float>>& s, int blockSize,
                    std::vector<double>* perBlockNs)
{
    const int frames = static_cast<int>(s[0].size());
    float* ptrs[2];
    const auto start = Clock::now();
    for (int pos = 0; pos + blockSize <= frames; pos += blockSize)
    {
        ptrs[0] = s[0].data() + pos;
        ptrs[1] = s[1].data() + pos;
        juce::AudioBuffer<float> block(ptrs, 2, blockSize);
        if (perBlockNs != nullptr)
        {
            const auto t0 = Clock::now();
            analyzer.processBlockAudio(block);
            (*perBlockNs)[static_cast<size_t>(pos / blockSize)] =
                std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        }
        else
        {
            analyzer.processBlockAudio(block);
        }
    }
    benchmark::DoNotOptimize(analyzer.integratedLufs.load());
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double passEbur128(ebur128_state* st, const std::vector<float>& interleaved, int blockSize, double fs)
{
    const int frames = static_cast<int>(interleaved.size() / 2);
    const int hop = static_cast<int>(std::llround(0.1 * fs));
    int sinceQuery = 0;
    double m = 0.0, s = 0.0, i = 0.0;
    const auto start = Clock::now();
    for (int pos = 0; pos + blockSize <= frames; pos += blockSize)
    {
        ebur128_add_frames_float(st, interleaved.data() + 2 * pos, static_cast<size_t>(blockSize));
        sinceQuery += blockSize;
        if (sinceQuery >= hop)
        {
            sinceQuery -= hop;
            ebur128_loudness_momentary(st, &m);
            ebur128_loudness_shortterm(st, &s);
            ebur128_loudness_global(st, &i);
        }
    }
    benchmark::DoNotOptimize(m + s + i);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void BM_BusAnalyzer(benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const double fs = rates[state.range(0)];
    const int blockSize = static_cast<int>(state.range(1));
    const bool spectral = state.range(2) != 0;

    auto signal = makeSignal(fs);
    std::vector<float> interleaved(signal[0].size() * 2);
    for (size_t i = 0; i < signal[0].size(); ++i)
    {
        interleaved[2 * i] = signal[0][i];
        interleaved[2 * i + 1] = signal[1][i];
    }

    BusAnalyzer analyzer(true, spectral);
    analyzer.prepare(fs, blockSize);
    // The histogram mode is libebur128's constant-cost integrated loudness, as ours is.
    ebur128_state* ref =
        ebur128_init(2, static_cast<unsigned long>(fs),
                     EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);

    const size_t blocks = signal[0].size() / static_cast<size_t>(blockSize);
    std::vector<double> pass(blocks), fastest(blocks, 1e30), perBlock;
    double oursNs = 0.0, refNs = 0.0;
    for (auto _ : state)
    {
        passAnalyzer(analyzer, signal, blockSize, &pass);
        perBlock.insert(perBlock.end(), pass.begin(), pass.end());
        for (size_t i = 0; i < blocks; ++i)
            fastest[i] = std::min(fastest[i], pass[i]);
        oursNs += passAnalyzer(analyzer, signal, blockSize, nullptr);
        refNs += passEbur128(ref, interleaved, blockSize, fs);
    }
    ebur128_destroy(&ref);

    std::sort(perBlock.begin(), perBlock.end());
    const double blockNs = blockSize / fs * 1e9;
    double mean = 0.0;
    for (double v : perBlock)
        mean += v;
    mean /= static_cast<double>(perBlock.size());
    const size_t p99 =
        std::min(perBlock.size() - 1, static_cast<size_t>(std::ceil(0.99 * perBlock.size())) - 1);
    state.counters["mean_pct"] = 100.0 * mean / blockNs;
    state.counters["p99_pct"] = 100.0 * perBlock[p99] / blockNs;
    state.counters["worst_pct"] = 100.0 * perBlock.back() / blockNs;
    state.counters["worst_min_pct"] = 100.0 * *std::max_element(fastest.begin(), fastest.end()) / blockNs;
    state.counters["vs_ebur128"] = oursNs / refNs;
    state.SetLabel(spectral ? "full" : "loudness only");
}

void blockArguments(benchmark::internal::Benchmark* b)
{
    for (int rate = 0; rate < 4; ++rate)
        for (int spectral = 0; spectral < 2; ++spectral)
            for (int block = 32; block <= 4096; block *= 2)
                b->Args({ rate, block, spectral });
}
} // namespace

BENCHMARK(BM_BusAnalyzer)
    ->Apply(blockArguments)
    ->ArgNames({ "rate", "block", "spectral" })
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
