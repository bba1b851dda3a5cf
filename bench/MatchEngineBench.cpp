// Cost of one receiver's full correction chain per block (EQ, installed detail filter,
// width with velvet decorrelation, side EQ, compressor, limiter, filters, trim) as a share
// of the block's real-time duration: mean, 99th percentile and worst block, at the common
// sample rates and block sizes. `worst_min_pct` is the worst block after taking each
// block's fastest pass, which keeps other processes' interruptions out of it;
// `worst_pct` is the plain worst block seen.
//
// Baseline in the same run: juce::dsp::Convolution running the same detail filter on the
// same blocks (`vs_juce_convolution` = chain time / JUCE convolution time).
//
// A second benchmark runs 24 receivers one after another on each 64-sample block at
// 48 kHz, as a host does on one core, and reports their total as a share of that core.
//
// Times are the thread's CPU time (CLOCK_THREAD_CPUTIME_ID), so that other processes on a
// shared build machine do not count against the chain; on an idle machine with the
// render thread on its own core this equals the wall-clock time of the callback.

#include "receiver/DetailFilter.h"
#include "receiver/MatchEngine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace
{
struct Clock
{
    static std::chrono::nanoseconds now() noexcept
    {
        timespec ts {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
};
constexpr double signalSeconds = 2.0;
constexpr int passes = 3;

std::vector<std::vector<float>> makeSignal(double fs, int blockSize)
{
    const auto frames = static_cast<size_t>(signalSeconds * fs) / static_cast<size_t>(blockSize) *
                        static_cast<size_t>(blockSize);
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<std::vector<float>> s(2, std::vector<float>(frames));
    for (size_t i = 0; i < frames; ++i)
    {
        const float common = dist(rng);
        s[0][i] = common + 0.3f * dist(rng);
        s[1][i] = 0.8f * common + 0.3f * dist(rng);
    }
    return s;
}

std::unique_ptr<juce::AudioBuffer<float>> detailResponse(double fs, int seed)
{
    float curve[TonequillShared::numFineBands];
    for (int m = 0; m < TonequillShared::numFineBands; ++m)
        curve[m] = 3.0f * std::sin(m / (17.0f + static_cast<float>(seed)));
    DetailFilter filter;
    return filter.design(curve, fs);
}

// Every stage busy: what a receiver on a corrected track with automatic width does.
void configureFullChain(MatchEngine& engine, double fs, int blockSize, int seed)
{
    engine.widthAlgoTarget = 3;
    engine.autoTech = 3;
    engine.autoParamMs = 25.0f;
    engine.prepare(fs, blockSize, 2);
    for (int k = 0; k < 16; ++k)
        engine.eqTargetDb[k] = 4.0f * std::sin(static_cast<float>(k + seed));
    engine.trimTargetDb = -1.5f;
    for (int b = 0; b < 3; ++b)
    {
        engine.widthGainTarget[b] = 1.2f;
        engine.decorrelationTarget[b] = 0.3f;
    }
    for (int k = 0; k < 8; ++k)
        engine.sideEqTargetDb[k] = 2.0f * std::cos(static_cast<float>(k));
    engine.compressorThresholdDb = -30.0f;
    engine.limiterThresholdDb = -12.0f;
    engine.highPassTargetHz = 40.0f;
    engine.lowPassTargetHz = 18000.0f;
    engine.detailActive = true;
    engine.handOverImpulseResponse(detailResponse(fs, seed));
}

struct BlockTimes
{
    std::vector<double> all;     // every block of every pass, ns
    std::vector<double> fastest; // each block's fastest pass, ns
    double totalNs = 0.0;
};

template <typename ProcessBlock>
BlockTimes timeBlocks(std::vector<std::vector<float>>& s, int blockSize, ProcessBlock&& processBlock)
{
    const int frames = static_cast<int>(s[0].size());
    const int numBlocks = frames / blockSize;
    BlockTimes t;
    t.fastest.assign(static_cast<size_t>(numBlocks), 1e300);
    std::vector<float> scratch[2] = { std::vector<float>(static_cast<size_t>(blockSize)),
                                      std::vector<float>(static_cast<size_t>(blockSize)) };
    float* ptrs[2] = { scratch[0].data(), scratch[1].data() };
    juce::AudioBuffer<float> block(ptrs, 2, blockSize);
    for (int pass = 0; pass < passes; ++pass)
    {
        for (int b = 0; b < numBlocks; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                std::copy_n(s[static_cast<size_t>(ch)].data() + b * blockSize, blockSize, ptrs[ch]);
            const auto t0 = Clock::now();
            processBlock(block);
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            t.all.push_back(ns);
            t.fastest[static_cast<size_t>(b)] = std::min(t.fastest[static_cast<size_t>(b)], ns);
            t.totalNs += ns;
        }
    }
    return t;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(
        std::min<double>(static_cast<double>(v.size()) - 1, p * static_cast<double>(v.size())))];
}

void BM_ReceiverChain(benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const double fs = static_cast<double>(state.range(0));
    const int blockSize = static_cast<int>(state.range(1));
    auto signal = makeSignal(fs, blockSize);
    const double blockNs = 1e9 * blockSize / fs;

    MatchEngine engine;
    configureFullChain(engine, fs, blockSize, 0);
    timeBlocks(signal, blockSize, [&](juce::AudioBuffer<float>& b) { engine.process(b); }); // glides settle

    juce::dsp::Convolution juceConvolution;
    juceConvolution.prepare({ fs, static_cast<juce::uint32>(blockSize), 2 });
    juceConvolution.loadImpulseResponse(std::move(*detailResponse(fs, 0)), fs,
                                        juce::dsp::Convolution::Stereo::no, juce::dsp::Convolution::Trim::no,
                                        juce::dsp::Convolution::Normalise::no);
    const auto runJuce = [&](juce::AudioBuffer<float>& b)
    {
        juce::dsp::AudioBlock<float> audio(b);
        juceConvolution.process(juce::dsp::ProcessContextReplacing<float>(audio));
    };
    for (int settle = 0; settle < 20; ++settle) // its background loader installs the response
    {
        timeBlocks(signal, blockSize, runJuce);
        if (juceConvolution.getCurrentIRSize() > 1)
            break;
    }

    BlockTimes chain, juceTimes;
    for (auto _ : state)
    {
        chain = timeBlocks(signal, blockSize, [&](juce::AudioBuffer<float>& b) { engine.process(b); });
        juceTimes = timeBlocks(signal, blockSize, runJuce);
    }
    const double mean = chain.totalNs / static_cast<double>(chain.all.size());
    state.counters["mean_pct"] = 100.0 * mean / blockNs;
    state.counters["p99_pct"] = 100.0 * percentile(chain.all, 0.99) / blockNs;
    state.counters["worst_pct"] = 100.0 * *std::max_element(chain.all.begin(), chain.all.end()) / blockNs;
    state.counters["worst_min_pct"] =
        100.0 * *std::max_element(chain.fastest.begin(), chain.fastest.end()) / blockNs;
    state.counters["vs_juce_convolution"] = chain.totalNs / juceTimes.totalNs;
}

void BM_24Receivers(benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    constexpr double fs = 48000.0;
    constexpr int blockSize = 64;
    constexpr int receivers = 24;
    auto signal = makeSignal(fs, blockSize);
    const double blockNs = 1e9 * blockSize / fs;

    std::vector<std::unique_ptr<MatchEngine>> engines;
    for (int r = 0; r < receivers; ++r)
    {
        engines.push_back(std::make_unique<MatchEngine>());
        configureFullChain(*engines.back(), fs, blockSize, r);
    }
    // Each receiver has its own track: they all process the same audio here, one after
    // another in the same callback.
    const auto runAll = [&](juce::AudioBuffer<float>& b)
    {
        for (auto& e : engines)
            e->process(b);
    };
    timeBlocks(signal, blockSize, runAll); // glides settle

    BlockTimes t;
    for (auto _ : state)
        t = timeBlocks(signal, blockSize, runAll);
    const double mean = t.totalNs / static_cast<double>(t.all.size());
    state.counters["core_pct"] = 100.0 * mean / blockNs;
    state.counters["p99_callback_pct"] = 100.0 * percentile(t.all, 0.99) / blockNs;
    state.counters["worst_callback_pct"] = 100.0 * *std::max_element(t.all.begin(), t.all.end()) / blockNs;
    state.counters["worst_min_callback_pct"] =
        100.0 * *std::max_element(t.fastest.begin(), t.fastest.end()) / blockNs;
}
} // namespace

BENCHMARK(BM_ReceiverChain)
    ->ArgsProduct({ { 44100, 48000, 96000, 192000 }, { 32, 64, 128, 256, 512, 1024 } })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_24Receivers)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
