#pragma once
// A K-weighted loudness meter (momentary, short-term, histogram-gated integrated
// loudness), sample and true peaks, a decaying peak meter and a 28-band long-term
// spectrum, for the second product's readings. One object, used from one thread; nothing
// allocates after prepare.

#include "shared/BandLayout.h"
#include "shared/RealFft.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace helper
{
/** A biquad's coefficients (b0, b1, b2, a1, a2) and two transposed direct-form II states. */
struct Biquad
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

/** The two K-weighting stages for `rate`, derived as the BS.1770 filter is. */
void designKWeighting(double rate, Biquad& shelf, Biquad& highPass) noexcept;

/** One sample through a stage; `s` holds its two states. */
inline double runBiquad(const Biquad& q, double s[2], double x) noexcept
{
    const double y = q.b0 * x + s[0];
    s[0] = q.b1 * x - q.a1 * y + s[1];
    s[1] = q.b2 * x - q.a2 * y;
    return y;
}

/** The gating histogram: bin i holds 400 ms blocks of loudness in [-110 + 0.1 i, +0.1). */
struct GatingHistogram
{
    static constexpr int bins = 1400;
    std::array<uint64_t, bins> counts {};
    std::array<double, bins> energies {};
    void clear() noexcept
    {
        counts.fill(0);
        energies.fill(0.0);
    }
};

/** Integrated loudness L from a gating histogram with both gates moved by -g dB (so they
    sit at -70 and -10 LU in the published domain L + g); nothing when no block passes. */
std::optional<float> gatedLoudness(const GatingHistogram& h, float g) noexcept;

class ReferenceMeter
{
public:
    static constexpr int maxChannels = 8;
    static constexpr int numBands = TonequillShared::numLtasBands;
    static constexpr int fftOrder = 11;
    static constexpr int fftSize = 1 << fftOrder;

    ReferenceMeter();

    void prepare(double sampleRate, int blockSize);
    /** One block of `frames` frames in `numChannels` arrays (more than 8 are ignored). */
    void processBlockAudio(const float* const* channels, int numChannels, int frames,
                           bool withSpectrum) noexcept;

    /** Clears filters, sub-blocks, ring, gating histogram, peaks and true peaks; loudness
        values -120. */
    void resetLoudnessAndPeaks() noexcept;
    /** Filter states, sub-blocks, true-peak histories, short-term and momentary only. */
    void resetShortTerm() noexcept;
    void resetSpectrum() noexcept;

    float integrated() const noexcept { return integratedLufs; }
    float shortTerm() const noexcept { return shortTermLufs; }
    float momentary() const noexcept { return momentaryLufs; }
    /** The loudness of the quietest 100 ms sub-block of the short-term window; -120 until
        the window is full. Shows whether the short-term value took in silence. */
    float shortTermQuietest() const noexcept;
    uint32_t blocksProcessed() const noexcept { return blocks.load(); }
    float blockPeak() const noexcept { return blockPeakLinear; }
    float maxPeak() const noexcept { return maxPeakLinear; }
    float blockTruePeak() const noexcept { return blockTruePeakLinear.load(); }
    float maxTruePeak() const noexcept { return maxTruePeakLinear; }
    float peakMeterDb() const noexcept { return peakDb; }
    const float* bandLevels() const noexcept { return bandDb.data(); }
    const GatingHistogram& histogram() const noexcept { return gating; }
    double sampleRate() const noexcept { return rate; }

private:
    void storeSubBlock() noexcept;
    double meanSquareOfLast(int count) const noexcept;
    void spectrumBlock() noexcept;

    double rate = 44100.0;
    Biquad shelf, highPass;
    double states[maxChannels][4] {};
    int subBlockSize = 4410;
    int sampleCounter = 0;
    int filled = 0;
    int ringIndex = 0;
    int channelsInUse = 0;
    double sums[maxChannels] {};
    double ring[maxChannels][30] {};
    GatingHistogram gating;
    float integratedLufs = -70.0f;
    float shortTermLufs = -120.0f;
    float momentaryLufs = -120.0f;
    std::atomic<uint32_t> blocks { 0 };
    float blockPeakLinear = 0.0f;
    float maxPeakLinear = 0.0f;
    float history[maxChannels][8] {};
    float maxTruePeakLinear = 0.0f;
    std::atomic<float> blockTruePeakLinear { 0.0f };
    float hold = 0.0f;
    float peakDb = -100.0f;

    // spectrum
    std::unique_ptr<TonequillShared::RealFft> fft;
    std::unique_ptr<TonequillShared::FftBuffer> work;
    std::vector<float> window;
    std::vector<float> input[2];
    int fillPosition = 0;
    int spectrumChannels = 2;
    std::vector<float> power;
    std::array<double, numBands> bandSums {};
    uint64_t spectrumBlocks = 0;
    std::array<float, numBands> bandDb {};
};
} // namespace helper
