/*
 * Measures an audio stream block by block: K-weighted loudness, peak and crest from the samples,
 * and optionally band levels, stereo widths and inter-channel delay from windowed spectra. prepare
 * sizes the buffers and clears the state and has to come first, as blocks before it are ignored.
 * processBlockAudio then cuts a block at 100 ms sub-block edges for the filters and afterwards
 * hands the same samples to two framers, one without overlap and one overlapping by half. Both
 * keep running averages in plain members and publish the results through atomics, which the fill
 * methods copy into plain structs. Restart requests arrive as flags and take effect at the start
 * of the next block.
 */
#include "BusAnalyzer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

using namespace TonequillShared;

namespace
{
// The published values are independent numbers, so no ordering is asked for. A reader gets each
// one whole, but a set read while a block is being processed can mix values from before and after
// an update.
constexpr auto relaxed = std::memory_order_relaxed;
constexpr int frameBins = analysisNumBins;
constexpr double gridRate = analysisGridRate;
constexpr float levelGateRms = 0.000316f; // about -70 dBFS: quieter frames say nothing about the mix
// Held as a positive number: subtracted on the way from power to loudness and added on the way
// back, as updateRecentSpread does.
constexpr double loudnessOffset = 0.691;

// BS.1770 channel weights: L, R, C, LFE, Ls, Rs, then two more full-range channels.
constexpr double channelWeight[BusAnalyzer::maxLoudnessChannels] = {
    1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.0, 1.0
};

// Frame offsets come from one process-wide SplitMix64 sequence. Each draw is a single
// atomic step, so analyzers may be built on any number of threads at once, and a seed
// makes the sequence repeatable for tests and generated data.
std::atomic<uint64_t>& frameOffsetState() noexcept
{
    // A function-local static is initialised once even when several threads arrive together.
    // Seeding goes through here too, so the random start value is drawn first and then
    // overwritten.
    static std::atomic<uint64_t> state { []
                                         {
                                             std::random_device device;
                                             // One draw yields 32 bits, so two are joined to fill
                                             // the 64-bit state.
                                             return (static_cast<uint64_t>(device()) << 32) ^
                                                    static_cast<uint64_t>(device());
                                         }() };
    return state;
}

int drawFrameOffset() noexcept
{
    constexpr uint64_t golden = 0x9E3779B97F4A7C15ull;
    // fetch_add returns the value before the addition, so the step is added again to obtain the
    // state this draw owns. Two threads drawing together therefore mix different states.
    uint64_t z = frameOffsetState().fetch_add(golden, relaxed) + golden;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Keeps the top bits of the mixed word: with an order of 11 the shift is 53 and the result
    // lies in 0 to 2047.
    return static_cast<int>(z >> (64 - analysisFftOrder)); // uniform below 2048
}

inline double finiteOrZero(float s) noexcept
{
    const double x = s;
    // A NaN fails this comparison as an infinity does, so both become zero. One of them let into
    // the recursive filters would stay in their state and spoil the loudness from then on.
    return std::abs(x) <= DBL_MAX ? x : 0.0;
}

inline float powerToLoudness(double meanSquare) noexcept
{
    // Written as a negated comparison so that NaN also takes the floor. A mean square of 1.0 gives
    // -0.691, and 0.5 gives about -3.70.
    if (!(meanSquare > 0.0) || !std::isfinite(meanSquare))
        return lufsFloor;
    return static_cast<float>(
        std::max(static_cast<double>(lufsFloor), 10.0 * std::log10(meanSquare) - loudnessOffset));
}

// Turns a power ratio into decibels within lo and hi: side 0.25 against mid 1.0 gives about -6.02.
// Callers check first that both powers are above zero, since the division and the logarithm need
// it.
inline float ratioDb(double side, double mid, float lo, float hi) noexcept
{
    return static_cast<float>(
        std::clamp(10.0 * std::log10(side / mid), static_cast<double>(lo), static_cast<double>(hi)));
}

// Sums in double over independent partial sums: a single running sum is one long chain
// of dependent additions, which dominated the cost of the largest fine frames.
inline double sumOfSquares(const float* x, int n) noexcept
{
    double acc[4] = { 0.0, 0.0, 0.0, 0.0 };
    int i = 0;
    // With n = 10 this covers eight values in two rounds and leaves two for the tail loop below.
    // An n of zero skips both loops and gives 0.
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k)
            acc[k] += static_cast<double>(x[i + k]) * x[i + k];
    for (; i < n; ++i)
        acc[0] += static_cast<double>(x[i]) * x[i];
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// The same four partial sums as sumOfSquares, for input that already holds powers.
inline double sumOf(const float* x, int n) noexcept
{
    double acc[4] = { 0.0, 0.0, 0.0, 0.0 };
    int i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k)
            acc[k] += x[i + k];
    for (; i < n; ++i)
        acc[0] += x[i];
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

inline float averageToDb(double average, float floorDb) noexcept
{
    // An average of zero, as after a restart, gives the floor instead of the logarithm of zero.
    // NaN fails the comparison and gives the floor too.
    return average > 0.0
               ? static_cast<float>(std::max(static_cast<double>(floorDb), 10.0 * std::log10(average)))
               : floorDb;
}

} // namespace

//==============================================================================
BusAnalyzer::BusAnalyzer(bool rollingToUse, bool spectralToUse)
    : rolling(rollingToUse), spectral(spectralToUse)
{
    // Readers may ask for results before the first prepare. They then find floors, where a zero
    // would read as a real level of 0 dB.
    for (auto& v : ltasDb)
        v.store(ltasFloorDb, relaxed);
    for (auto& v : widthDb)
        v.store(widthFloorDb, relaxed);
    for (auto& v : octaveWidthDb)
        v.store(widthFloorDb, relaxed);
    for (auto& v : fineDb)
        v.store(fineFloorDb, relaxed);

    // The order is fixed and does not depend on the sample rate, so this transform is built once
    // and outlives each prepare. It serves the delay search.
    frameFft = std::make_unique<RealFft>(analysisFftOrder);
    // Drawn once per analyzer and reused by each prepare, so an instance keeps its frame phase
    // while different instances cut the same audio at different points.
    frameOffset = drawFrameOffset();
}

BusAnalyzer::~BusAnalyzer() = default;

// Affects analyzers built after the call. Existing ones keep the offset they drew in their
// constructor.
void BusAnalyzer::seedFrameOffsets(uint64_t seed) noexcept
{
    frameOffsetState().store(seed, relaxed);
}

//==============================================================================
void BusAnalyzer::prepare(double newSampleRate, int /*blockSize*/)
{
    // A rate of zero or below, or NaN, falls back to 44100, which keeps the filter design and the
    // length calculations below on a usable number.
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 44100.0;
    kw = designKWeighting(sampleRate);
    // 100 ms in samples, 4410 at 44.1 kHz. It has to be at least 1, or the segment loop in
    // processBlockAudio would take zero samples a round and not end.
    subBlockLength = std::max(1, static_cast<int>(std::llround(0.1 * sampleRate)));
    subBlockPos = 0;
    completedSubBlocks = 0;
    ringIndex = 0;
    // Zero stands for no block seen yet, so followChannelCount takes the first block's count as
    // the starting point and not as a change.
    channelsInUse = 0;
    filters = {};
    for (auto& r : ring)
        r.fill(0.0);
    histCount.fill(0);
    histEnergy.fill(0.0);
    maxPeak.store(0.0f, relaxed);
    integratedLufs.store(lufsFloor, relaxed);
    hitLufs.store(lufsFloor, relaxed);
    shortTermLufs.store(lufsFloor, relaxed);
    momentaryLufs.store(lufsFloor, relaxed);
    loudnessSpread.store(spreadUnknown, relaxed);
    // Floor entries mark slots without a measurement, and updateRecentSpread skips them.
    momentaryRing.fill(lufsFloor);
    momentaryIndex = 0;
    momentaryFill = 0;
    spreadCounter = 0;

    // Without spectral analysis the fine transform is dropped. Its pointer doubles as the switch
    // for the fine frames in processSpectral.
    if (spectral)
        prepareSpectral();
    else
        fineFft.reset();

    prepared = true;
    // Has to follow prepareSpectral: it clears the phase sums sized there and reads the fill
    // positions set there. It marks the part filled by the frame offset as stale, which the lines
    // after it undo.
    resetAverages();
    // The frames a prepare starts hold silence, not earlier audio.
    staleFrame = false;
    staleFineSamples = 0;
}

// Frames, windows and band tables for the sample rate.
void BusAnalyzer::prepareSpectral()
{
    // Frames last as long at every rate and are read on the 44.1 kHz bins, so every
    // band covers the same frequencies as it does in a reference measured at 44.1 kHz.
    if (frameTransform == nullptr || frameTransform->sampleRate() != sampleRate)
        frameTransform = std::make_unique<FrameTransform>(sampleRate);
    // The frame length follows the sample rate, while the transform's output is read on a fixed
    // number of bins. Time-domain buffers are therefore sized by frameSize and spectra by
    // frameBins.
    frameSize = frameTransform->frameLength();
    // Symmetric Hann scaled to unit mean, so a bin-centred full-scale sine reads N²/4.
    window.resize(static_cast<size_t>(frameSize));
    double sum = 0.0;
    for (int i = 0; i < frameSize; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2.0 * juce::MathConstants<double>::pi * i / (frameSize - 1));
        window[static_cast<size_t>(i)] = static_cast<float>(w);
        sum += w;
    }
    // The symmetric window sums to (N - 1) / 2, so the factor is 2N / (N - 1), slightly above 2.
    const double scale = frameSize / sum;
    for (auto& w : window)
        w = static_cast<float>(w * scale);

    frameL.assign(static_cast<size_t>(frameSize), 0.0f);
    frameR.assign(static_cast<size_t>(frameSize), 0.0f);
    // The first frame starts partly filled with the zeros assigned above. An offset of 500 makes
    // it complete 500 samples early, and the frames after it keep that shift.
    framePos = frameOffset % frameSize;
    binsL.assign(frameBins, std::complex<float>());
    binsR.assign(frameBins, std::complex<float>());
    delayBuf = std::make_unique<FftBuffer>(analysisFftSize);
    framePower.assign(frameBins, 0.0f);
    phaseCos.assign(frameBins, 0.0);
    phaseSin.assign(frameBins, 0.0);

    for (int b = 0; b < numLtasBands; ++b)
        ltasBins[static_cast<size_t>(b)] = ltasBinRange(gridRate, b);
    // -1 marks a bin that belongs to no band. Bin 0, the DC bin, keeps it because the loops below
    // start at 1.
    octaveOfBin.assign(frameBins, -1);
    widthOfBin.assign(frameBins, -1);
    for (int k = 1; k < frameBins; ++k)
        octaveOfBin[static_cast<size_t>(k)] = static_cast<int8_t>(octaveBandOfBin(gridRate, k));
    // Later bands overwrite earlier ones where they meet.
    for (int j = 0; j < numWidthBands; ++j)
    {
        const auto r = widthBinRange(gridRate, j);
        for (int k = std::max(1, r.first); k < r.end; ++k)
            widthOfBin[static_cast<size_t>(k)] = static_cast<int8_t>(j);
    }
    // Both ranges are half-open, from first up to but not including end, like the band ranges.
    delayBins = delayBinRange(gridRate);
    transientBins = transientBinRange(gridRate);

    // The delay search divides by the lag-0 value of the same inverse transform of a
    // flat delay-band spectrum, so only the ratio of the two matters.
    auto* flat = delayBuf->bins();
    std::fill(flat, flat + frameBins, std::complex<float>());
    // All bins in the range have phase zero here, so they add up in step at lag 0. That is the
    // largest value unit vectors can reach, and measureDelay scales its peaks by it.
    for (int k = delayBins.first; k < delayBins.end; ++k)
        flat[k] = 1.0f;
    frameFft->inverse(*delayBuf);
    // The lower limit keeps the later division finite should the range be empty.
    delayNormaliser = std::max(delayBuf->time()[0], 1e-9f);

    const int order = fineFftOrder(sampleRate);
    fineSize = 1 << order;
    fineWindow.resize(static_cast<size_t>(fineSize));
    // Divided by fineSize, not fineSize - 1, and left unscaled with a mean of one half, unlike the
    // frame window. Levels from the two windows match only after the scale factor in
    // analyseFineFrame.
    for (int i = 0; i < fineSize; ++i)
        fineWindow[static_cast<size_t>(i)] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * juce::MathConstants<double>::pi * i / fineSize));
    ringL.assign(static_cast<size_t>(fineSize), 0.0f);
    ringR.assign(static_cast<size_t>(fineSize), 0.0f);
    // Uses the same offset as the coarse frames, wrapped to the fine length.
    fineFill = frameOffset % fineSize;
    fineBuf = std::make_unique<FftBuffer>(fineSize);
    // A real transform of fineSize points has fineSize / 2 + 1 distinct bins, counting both DC and
    // Nyquist.
    finePower.assign(static_cast<size_t>(fineSize / 2 + 1), 0.0f);
    for (int i = 0; i < numFineBands; ++i)
    {
        const auto b = fineBand(sampleRate, fineSize, i);
        fineBands[static_cast<size_t>(i)] = { b.first, b.end, b.centre };
    }
    fineFft = std::make_unique<RealFft>(order);
}

//==============================================================================
void BusAnalyzer::resetAverages() noexcept
{
    // Restarts crest and the spectral averages and leaves the loudness histogram alone, which
    // resetLoudness clears. The two can thus be restarted separately.
    crestSq = 0.0;
    crestPk = 0.0;
    crestAverage = 0.0;
    crestCount = 0;
    crestDb.store(crestUnknown, relaxed);
    resetSpectralAverages();
}

void BusAnalyzer::resetSpectralAverages() noexcept
{
    resetWidths();

    ltasAverage.fill(0.0);
    // With the count at zero the next frame gets weight 1 and replaces the average outright, so
    // nothing from before the restart lingers in it.
    frameCount = 0;
    for (auto& v : ltasDb)
        v.store(ltasFloorDb, relaxed);

    fineAverage.fill(0.0);
    fineCount = 0;

    // Audio from before the restart already in the frames being filled is not measured.
    staleFrame = framePos > 0;
    // Counts the old samples in the fine ring. A single flag would not do, because the half
    // overlap carries old samples into later frames as well.
    staleFineSamples = fineFill;
    for (auto& v : fineDb)
        v.store(fineFloorDb, relaxed);
}

// Clears what depends on a stereo input. It runs at each restart, and by itself when the input
// drops to one channel, so that band levels carry on through such a change.
void BusAnalyzer::resetWidths() noexcept
{
    octMidAverage.fill(0.0);
    octSideAverage.fill(0.0);
    octCrossAverage.fill(0.0);
    attackMid = attackSide = decayMid = decaySide = 0.0;
    // A negative value means there is no earlier frame to compare with, so the first frame counts
    // as neither attack nor decay.
    previousMid = -1.0;
    widthPrintCount = 0;
    widthPrintValid.store(false, relaxed);
    for (auto& v : octaveWidthDb)
        v.store(widthFloorDb, relaxed);
    sideCoherence.store(0.0f, relaxed);
    delayMs.store(0.0f, relaxed);
    delayCorrelation.store(0.0f, relaxed);
    tailWidthDb.store(0.0f, relaxed);
    // Before prepareSpectral has run the vectors are empty and these fills do nothing.
    std::fill(phaseCos.begin(), phaseCos.end(), 0.0);
    std::fill(phaseSin.begin(), phaseSin.end(), 0.0);

    widthMidAverage.fill(0.0);
    widthSideAverage.fill(0.0);
    stereoFrameCount = 0;
    for (auto& v : widthDb)
        v.store(widthFloorDb, relaxed);
}

// Has to run before the block's samples reach the filters, because it decides which filter states
// are still valid. The caller passes a count of at least 1.
void BusAnalyzer::followChannelCount(int c) noexcept
{
    const int before = channelsInUse;
    channelsInUse = c;
    // Nothing to do for the first block after prepare or while the count stays the same.
    if (before == 0 || before == c)
        return;
    // A channel that comes into use was silent until now: its filters start from rest (its
    // sub-blocks while away were counted as silence).
    for (int ch = before; ch < c; ++ch)
        filters[static_cast<size_t>(ch)] = {};
    // Spectra use the first two channels at most, so a change from 2 to 6 leaves the frames valid,
    // while one from 1 to 2 does not.
    if (std::min(before, 2) == std::min(c, 2))
        return;
    // The frames being filled hold both kinds of block; widths belong to a stereo input
    // and start again when it becomes stereo once more.
    staleFrame = framePos > 0;
    staleFineSamples = fineFill;
    // Going up to stereo needs no reset: the widths were cleared on the way down, or have not been
    // gathered since prepare.
    if (c < 2)
        resetWidths();
}

// Clears the histogram and the published values but not the filters or the sub-block ring. The
// windows that end just after the call therefore still reach back over earlier audio.
void BusAnalyzer::resetLoudness() noexcept
{
    maxPeak.store(0.0f, relaxed);
    histCount.fill(0);
    histEnergy.fill(0.0);
    integratedLufs.store(lufsFloor, relaxed);
    hitLufs.store(lufsFloor, relaxed);
    shortTermLufs.store(lufsFloor, relaxed);
    momentaryLufs.store(lufsFloor, relaxed);
    loudnessSpread.store(spreadUnknown, relaxed);
}

//==============================================================================
void BusAnalyzer::processBlockAudio(const juce::AudioBuffer<float>& buffer) noexcept
{
    // Before the first prepare nothing is sized: such blocks are ignored.
    if (!prepared)
        return;

    // The exchange takes a request exactly once. One that arrives later in this block stays set
    // for the next, so the plain averages do not change halfway through a block.
    if (averagesResetRequested.exchange(false))
        resetAverages();
    if (loudnessResetRequested.exchange(false))
        resetLoudness();

    const int n = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    const float* const* channels = buffer.getArrayOfReadPointers();
    // A buffer flagged as cleared still goes through the filters and frames, since silent time has
    // to move them on. Only its peak is forced to zero below.
    const bool cleared = buffer.hasBeenCleared();

    double peak = 0.0;
    if (n > 0 && numChannels > 0)
    {
        const int c = std::min(maxLoudnessChannels, numChannels);
        followChannelCount(c);
        for (int pos = 0; pos < n;)
        {
            // Stops a segment at the sub-block edge. With a length of 4410 and 4400 samples
            // already in, a block of 512 is split into 10, which completes the sub-block, and 502,
            // which start the next.
            const int count = std::min(n - pos, subBlockLength - subBlockPos);
            filterSegment(channels, pos, count, c, peak);
            pos += count;
            subBlockPos += count;
            if (subBlockPos >= subBlockLength)
            {
                // Reads the sums gathered so far, so it has to run before the next segment adds to
                // them.
                endSubBlock();
                subBlockPos = 0;
            }
        }
        // Channels past the loudness layout still count for the peak.
        for (int ch = c; ch < numChannels; ++ch)
        {
            float chPeak = 0.0f;
            for (int i = 0; i < n; ++i)
            {
                const float a = std::abs(channels[ch][i]);
                // The comparison with FLT_MAX fails for NaN and infinity, which leaves the running
                // peak as it was.
                chPeak = a <= FLT_MAX && a > chPeak ? a : chPeak;
            }
            peak = std::max(peak, static_cast<double>(chPeak));
        }
    }

    // Non-finite samples are left out of the peak, as they are out of the loudness.
    const float newPeak = cleared ? 0.0f : static_cast<float>(peak);
    blockPeak.store(newPeak, relaxed);
    if (newPeak > maxPeak.load(relaxed))
        maxPeak.store(newPeak, relaxed);
    // The fall for this block's duration, exp(-n / (release x rate)). Two blocks of 256 fall as
    // far as one of 512, so the meter's speed does not depend on the block size.
    const float decay = std::exp(static_cast<float>(std::max(1, n)) /
                                 (-meterReleaseSeconds * static_cast<float>(sampleRate)));
    const float previousMeter = meterLevel.load(relaxed);
    // Rises at once to a higher peak and otherwise falls exponentially.
    const float meter = previousMeter < newPeak ? newPeak : previousMeter * decay;
    meterLevel.store(meter, relaxed);
    // Tests for zero before taking the logarithm and stops at -100 dB.
    meterDb.store(meter > 0.0f ? std::max(20.0f * std::log10(meter), -100.0f) : -100.0f, relaxed);

    if (spectral && n > 0 && numChannels > 0)
        processSpectral(channels, n, numChannels);
}

//==============================================================================
template <int NumCh>
void BusAnalyzer::kWeightChannels(const KWeightingCoefficients& c, ChannelFilter* f, const float* const* data,
                                  int start, int count, double& sq, double& pk) noexcept
{
    // Coefficients and filter states are held in locals during the loop. The state goes back to
    // the members once at the end, so an early exit from the loop would lose it.
    const double b0 = c.shelfB[0], b1 = c.shelfB[1], b2 = c.shelfB[2], a1 = c.shelfA[0], a2 = c.shelfA[1];
    const double ha1 = c.highPassA[0], ha2 = c.highPassA[1];
    double s1[NumCh], s2[NumCh], h1[NumCh], h2[NumCh], e[NumCh];
    const float* in[NumCh];
    for (int ch = 0; ch < NumCh; ++ch)
    {
        s1[ch] = f[ch].shelf1;
        s2[ch] = f[ch].shelf2;
        h1[ch] = f[ch].highPass1;
        h2[ch] = f[ch].highPass2;
        e[ch] = 0.0;
        in[ch] = data[ch] + start;
    }
    double localSq = 0.0, localPk = 0.0;
    for (int i = 0; i < count; ++i)
    {
        for (int ch = 0; ch < NumCh; ++ch)
        {
            const double x = finiteOrZero(in[ch][i]);
            // Power and peak are taken from the raw sample, before weighting, because they feed
            // the crest factor and the meters. Only the energy further down is K-weighted.
            localSq += x * x;
            localPk = std::max(localPk, std::abs(x));
            // Transposed direct form II; the high-pass numerator is 1, -2, 1.
            const double y = b0 * x + s1[ch];
            // The order matters: the output y uses the old s1, and the new s1 uses the old s2,
            // which is replaced only on the next line.
            s1[ch] = b1 * x - a1 * y + s2[ch];
            s2[ch] = b2 * x - a2 * y;
            const double z = y + h1[ch];
            h1[ch] = -2.0 * y - ha1 * z + h2[ch];
            h2[ch] = y - ha2 * z;
            e[ch] += z * z;
        }
    }
    for (int ch = 0; ch < NumCh; ++ch)
    {
        f[ch].shelf1 = s1[ch];
        f[ch].shelf2 = s2[ch];
        f[ch].highPass1 = h1[ch];
        f[ch].highPass2 = h2[ch];
        // Added, not assigned: a sub-block can arrive in several segments spread over several
        // blocks. endSubBlock sets it back to zero.
        f[ch].energy += e[ch];
    }
    sq += localSq;
    pk = std::max(pk, localPk);
}

// Runs the channels in pairs, with a single one left over for an odd count: five channels make two
// pairs and one single. The filter and data pointers move on together, so channel ch keeps its own
// state.
void BusAnalyzer::filterSegment(const float* const* channels, int start, int count, int numChannels,
                                double& segmentPeak) noexcept
{
    double sq = 0.0, pk = 0.0;
    int ch = 0;
    for (; ch + 2 <= numChannels; ch += 2)
        kWeightChannels<2>(kw, &filters[static_cast<size_t>(ch)], channels + ch, start, count, sq, pk);
    if (ch < numChannels)
        kWeightChannels<1>(kw, &filters[static_cast<size_t>(ch)], channels + ch, start, count, sq, pk);
    crestSq += sq;
    // crestPk lasts for a sub-block and segmentPeak for the caller's block. Since the two end at
    // different times, the same peak is kept twice.
    crestPk = std::max(crestPk, pk);
    segmentPeak = std::max(segmentPeak, pk);
}

// Closes a 100 ms sub-block: stores each channel's energy in the ring, then derives momentary and
// short-term loudness and the crest factor. Loudness windows are sums over ring slots, so no audio
// has to be kept.
void BusAnalyzer::endSubBlock() noexcept
{
    const int c = channelsInUse;
    const double len = static_cast<double>(subBlockLength);
    // A channel the block does not have is silent in this sub-block, should it come back.
    for (int ch = 0; ch < maxLoudnessChannels; ++ch)
    {
        ring[static_cast<size_t>(ch)][static_cast<size_t>(ringIndex)] =
            ch < c ? filters[static_cast<size_t>(ch)].energy : 0.0;
        filters[static_cast<size_t>(ch)].energy = 0.0;
    }
    // Moves on before the windows are read, so the newest slot is ringIndex - 1.
    ringIndex = (ringIndex + 1) % ringLength;
    completedSubBlocks = std::min(completedSubBlocks + 1, ringLength);

    // Four sub-blocks make the 400 ms momentary window. It moves by one sub-block at a time, so
    // neighbouring windows share three quarters of their audio.
    if (completedSubBlocks >= 4)
    {
        double m = 0.0;
        for (int ch = 0; ch < c; ++ch)
        {
            const auto& r = ring[static_cast<size_t>(ch)];
            double s = 0.0;
            // Adding ringLength keeps the left side of the remainder positive: with ringIndex 0
            // and j = 1 this reads the last slot.
            for (int j = 1; j <= 4; ++j)
                s += r[static_cast<size_t>((ringIndex - j + ringLength) % ringLength)];
            m += channelWeight[ch] * s / (4.0 * len);
        }

        float momentary = lufsFloor;
        if (m > 0.0 && std::isfinite(m))
        {
            momentary = powerToLoudness(m);
            // Windows at the floor stay out of the histogram, so silence does not lower the
            // integrated loudness.
            if (momentary > lufsFloor)
            {
                // Bins are 0.1 wide and start at -70: a loudness of -23.04 lands in bin 469, whose
                // centre is -23.05. The clamp puts values beyond either end into the outermost
                // bins.
                const int bin = std::clamp(static_cast<int>((momentary + 70.0) / 0.1), 0, histogramBins - 1);
                histCount[static_cast<size_t>(bin)] += 1;
                // The exact power is summed beside the count, so means taken from the histogram do
                // not suffer from the bin width. Only the gates and the spread work on bin
                // centres.
                histEnergy[static_cast<size_t>(bin)] += m;
                updateHistogramValues();
            }
        }
        momentaryLufs.store(momentary, relaxed);

        // Floor values are stored as well, so during silence old measurements drop out of the
        // ring.
        momentaryRing[static_cast<size_t>(momentaryIndex)] = momentary;
        momentaryIndex = (momentaryIndex + 1) % momentaryRingLength;
        momentaryFill = std::min(momentaryFill + 1, momentaryRingLength);
        // Counts 0 to 4, so the recent spread is worked out on every fifth momentary value, twice
        // a second.
        if (spreadCounter == 4)
        {
            spreadCounter = 0;
            updateRecentSpread();
        }
        else
        {
            ++spreadCounter;
        }

        // Short-term loudness waits until the ring is full, because its sum is divided by the full
        // window length.
        if (completedSubBlocks == ringLength)
        {
            double s = 0.0;
            for (int ch = 0; ch < c; ++ch)
            {
                double chSum = 0.0;
                for (double v : ring[static_cast<size_t>(ch)])
                    chSum += v;
                s += channelWeight[ch] * chSum / (ringLength * len);
            }
            shortTermLufs.store(powerToLoudness(s), relaxed);
        }
    }

    // Crest pools every channel in use: a sine in one of two channels reads 6 dB.
    const double rms = std::sqrt(crestSq / (len * std::max(1, c)));
    const double peak = crestPk;
    // Cleared before the level test, so a sub-block too quiet to count does not leak into the
    // next.
    crestSq = 0.0;
    crestPk = 0.0;
    // The first limit is about -45 dBFS and keeps near-silence out of the average. The second
    // keeps the logarithm positive and also leaves out a constant signal, whose peak equals its
    // RMS. NaN fails both.
    if (rms >= 0.005623 && rms < peak)
    {
        const double value = 20.0 * std::log10(peak / rms);
        crestCount += 1;
        const double count = static_cast<double>(crestCount);
        // Rolling, the average is the plain mean of the sub-blocks since the restart until
        // that mean would weigh each less than the forgetting does: a restart at the start of
        // a measurement then measures all of it, not its first moments.
        const double weight = rolling ? std::max(1.0 / count, 0.02) : 1.0 / count;
        // The limit of 0.02 takes over after 50 counted sub-blocks, which is 5 s of audio loud
        // enough to count.
        crestAverage += (value - crestAverage) * weight;
        crestDb.store(static_cast<float>(crestAverage), relaxed);
    }
}

// Recomputes integrated loudness, the loudest tenth and the spread from the whole histogram each
// time a window is added. The cost depends on the number of bins and not on how long the
// measurement has run.
void BusAnalyzer::updateHistogramValues() noexcept
{
    uint64_t total = 0;
    double energy = 0.0;
    for (int i = 0; i < histogramBins; ++i)
    {
        total += histCount[static_cast<size_t>(i)];
        energy += histEnergy[static_cast<size_t>(i)];
    }
    // Bin 0 is centred on -69.95. A bin passes or fails a gate as a whole, by its centre.
    const auto centre = [](int i) { return (i + 0.5) * 0.1 - 70.0; };

    double absoluteGated = -70.0;
    bool haveMean = false;
    if (total > 0)
    {
        const double mean = energy / static_cast<double>(total);
        if (mean > 0.0 && std::isfinite(mean))
        {
            haveMean = true;
            absoluteGated = static_cast<float>(std::max(-70.0, 10.0 * std::log10(mean) - loudnessOffset));
        }
    }
    // The gates lie relative to the mean of all counted windows: a mean of -20 sets them at -30
    // for the integrated value and -40 for the spread. The fallbacks lie below the lowest bin
    // centre.
    const double integratedGate = haveMean ? absoluteGated - 10.0 : -80.0;
    const double spreadGate = haveMean ? absoluteGated - 20.0 : -90.0;

    {
        uint64_t gatedCount = 0;
        double gatedEnergy = 0.0;
        for (int i = 0; i < histogramBins; ++i)
            if (histCount[static_cast<size_t>(i)] > 0 && centre(i) > integratedGate)
            {
                gatedCount += histCount[static_cast<size_t>(i)];
                gatedEnergy += histEnergy[static_cast<size_t>(i)];
            }
        integratedLufs.store(gatedCount > 0 ? powerToLoudness(gatedEnergy / static_cast<double>(gatedCount))
                                            : lufsFloor,
                             relaxed);
    }
    {
        // Power mean of the loudest tenth of the blocks, taking part of a bin if needed.
        const double target = std::max(1.0, 0.1 * static_cast<double>(total));
        double taken = 0.0, acc = 0.0;
        for (int i = histogramBins - 1; i >= 0 && taken < target; --i)
        {
            const auto count = histCount[static_cast<size_t>(i)];
            if (count == 0)
                continue;
            // If the loudest bin holds 2 windows and the next holds 3, the target of 2.5 takes
            // both of the first and 0.5 of the second, which is a sixth of that bin's energy.
            const double t = std::min(static_cast<double>(count), target - taken);
            acc += t * histEnergy[static_cast<size_t>(i)] / static_cast<double>(count);
            taken += t;
        }
        hitLufs.store(taken > 0.0 ? powerToLoudness(acc / taken) : lufsFloor, relaxed);
    }
    {
        uint64_t gated = 0;
        for (int i = 0; i < histogramBins; ++i)
            if (centre(i) > spreadGate)
                gated += histCount[static_cast<size_t>(i)];
        float spread = spreadUnknown;
        // With fewer than 10 windows above the gate the percentiles would say little, so the
        // spread stays unknown.
        if (gated >= 10)
        {
            // Ranks are rounded up: 45 gated windows give 5 for the 10 % point and 43 for the 95 %
            // point.
            const auto lowTarget = static_cast<uint64_t>(std::ceil(0.1 * static_cast<double>(gated)));
            const auto highTarget = static_cast<uint64_t>(std::ceil(0.95 * static_cast<double>(gated)));
            uint64_t cumulative = 0;
            double low = 0.0, high = 0.0;
            bool haveLow = false;
            for (int i = 0; i < histogramBins; ++i)
            {
                if (!(centre(i) > spreadGate) || histCount[static_cast<size_t>(i)] == 0)
                    continue;
                cumulative += histCount[static_cast<size_t>(i)];
                if (!haveLow && cumulative >= lowTarget)
                {
                    low = centre(i);
                    haveLow = true;
                }
                // Tested after the low point in the same round, so one bin can supply both. The
                // spread is then zero.
                if (cumulative >= highTarget)
                {
                    high = centre(i);
                    break;
                }
            }
            spread = static_cast<float>(std::max(0.0, high - low));
        }
        loudnessSpread.store(spread, relaxed);
    }
}

// The same kind of gated spread as in the histogram, but over the last momentary values held in
// the ring. It sorts the exact values, so it is not limited to steps of 0.1.
void BusAnalyzer::updateRecentSpread() noexcept
{
    std::array<float, momentaryRingLength> values;
    int n = 0;
    // The ring's order in time plays no part, as the values are sorted later. Only the first n
    // entries of the local array are set, and nothing past them is read.
    for (float v : momentaryRing)
        if (v > lufsFloor)
            values[static_cast<size_t>(n++)] = v;
    float spread = spreadUnknown;
    if (n >= 10)
    {
        double mean = 0.0;
        // Averages powers, not decibels, so loud windows weigh as they do in the loudness itself.
        for (int i = 0; i < n; ++i)
            mean += std::pow(10.0, (values[static_cast<size_t>(i)] + loudnessOffset) / 10.0);
        mean /= n;
        const float gate = static_cast<float>(10.0 * std::log10(mean) - loudnessOffset - 20.0);
        int kept = 0;
        // Compacts in place: kept cannot run ahead of i, so no value is overwritten before it has
        // been read.
        for (int i = 0; i < n; ++i)
            if (values[static_cast<size_t>(i)] > gate)
                values[static_cast<size_t>(kept++)] = values[static_cast<size_t>(i)];
        if (kept >= 10)
        {
            std::sort(values.begin(), values.begin() + kept);
            // Turns the rank into an index from zero: with 50 values the 10 % point is rank 5,
            // index 4, and the 95 % point is rank 48, index 47.
            const int lo = std::clamp(static_cast<int>(std::ceil(0.1 * kept)) - 1, 0, kept - 1);
            const int hi = std::clamp(static_cast<int>(std::ceil(0.95 * kept)) - 1, 0, kept - 1);
            spread = std::max(0.0f, values[static_cast<size_t>(hi)] - values[static_cast<size_t>(lo)]);
        }
    }
    recentSpread.store(spread, relaxed);
}

//==============================================================================
void BusAnalyzer::processSpectral(const float* const* channels, int numSamples, int numChannels) noexcept
{
    const int used = std::min(2, numChannels);
    const bool stereo = numChannels >= 2;
    const bool fine = fineFft != nullptr;
    const size_t floatSize = sizeof(float);

    for (int pos = 0; pos < numSamples;)
    {
        // Takes no more than fits in both the frame and the fine ring, so neither can overrun.
        // Both fill positions drop below their size as soon as a frame completes, so the count is
        // at least 1.
        int count = std::min(numSamples - pos, frameSize - framePos);
        if (fine)
            count = std::min(count, fineSize - fineFill);

        std::memcpy(frameL.data() + framePos, channels[0] + pos, static_cast<size_t>(count) * floatSize);
        if (stereo)
            std::memcpy(frameR.data() + framePos, channels[1] + pos, static_cast<size_t>(count) * floatSize);
        if (fine)
        {
            std::memcpy(ringL.data() + fineFill, channels[0] + pos, static_cast<size_t>(count) * floatSize);
            if (stereo)
                std::memcpy(ringR.data() + fineFill, channels[1] + pos,
                            static_cast<size_t>(count) * floatSize);
            fineFill += count;
            // Moves fineFill back to the middle of the ring, whether or not the frame was
            // measured.
            if (fineFill == fineSize)
                analyseFineFrame(used);
        }
        framePos += count;
        pos += count;
        if (framePos == frameSize)
        {
            framePos = 0;
            // A frame with audio from before a restart or a change of channel count is dropped
            // whole. The next one starts at position 0 with new audio only.
            if (staleFrame)
                staleFrame = false;
            else
                analyseFrame(used);
        }
    }
}

// Measures one full fine ring and then shifts it by half. It expects fineFill to have reached
// fineSize.
void BusAnalyzer::analyseFineFrame(int channelsUsed) noexcept
{
    const int n = fineSize;
    const int half = n / 2;
    double sum = sumOfSquares(ringL.data(), n);
    if (channelsUsed > 1)
        sum += sumOfSquares(ringR.data(), n);
    const double rms = std::sqrt(sum / (static_cast<double>(n) * channelsUsed));

    // With a ring of 4096 and 3000 old samples, this frame is skipped and 952 remain after the
    // shift of 2048. The next frame is skipped too, and the third is measured.
    if (staleFineSamples > 0)
        staleFineSamples = std::max(0, staleFineSamples - half);
    else if (rms >= levelGateRms && std::isfinite(rms))
    {
        std::fill(finePower.begin(), finePower.end(), 0.0f);
        for (int ch = 0; ch < channelsUsed; ++ch)
        {
            const float* src = ch == 0 ? ringL.data() : ringR.data();
            juce::FloatVectorOperations::multiply(fineBuf->time(), src, fineWindow.data(), n);
            fineFft->forward(*fineBuf);
            const auto* x = fineBuf->bins();
            // Adds the channels' powers and not their samples, so content in opposite phase does
            // not cancel.
            for (int j = 0; j <= half; ++j)
                finePower[static_cast<size_t>(j)] += std::norm(x[j]);
        }

        fineCount += 1;
        double w = 1.0 / static_cast<double>(fineCount);
        // A new frame comes every half ring, so this forgets with a time constant of 30 s. Until
        // about 30 s have been measured 1 / fineCount is larger and the average is a plain mean.
        if (rolling)
            w = std::max(1.0 - std::exp(-static_cast<double>(half) / (30.0 * sampleRate)), w);
        // The power of noise in a bin grows with n, so dividing by n keeps its level the same at
        // different ring lengths. For 16384 points and two channels the factor is 0.25.
        const double scale = 8192.0 / (static_cast<double>(n) * channelsUsed);
        for (int i = 0; i < numFineBands; ++i)
        {
            const auto& b = fineBands[static_cast<size_t>(i)];
            double p;
            // A band narrower than two bins is read between the bins at its centre: 10.25 takes
            // 0.75 of bin 10 and 0.25 of bin 11. Wider bands take the mean of their bins.
            if (b.end - b.first < 2)
            {
                const int lo = static_cast<int>(b.centre);
                const float frac = b.centre - static_cast<float>(lo);
                p = finePower[static_cast<size_t>(lo)] * (1.0f - frac) +
                    finePower[static_cast<size_t>(lo + 1)] * frac;
            }
            else
            {
                p = sumOf(finePower.data() + b.first, b.end - b.first) / (b.end - b.first);
            }
            auto& avg = fineAverage[static_cast<size_t>(i)];
            avg += (p * scale - avg) * w;
            fineDb[static_cast<size_t>(i)].store(averageToDb(avg, fineFloorDb), relaxed);
        }
    }

    // Fine frames overlap by half, analysed or not.
    std::memmove(ringL.data(), ringL.data() + half, static_cast<size_t>(half) * sizeof(float));
    std::memmove(ringR.data(), ringR.data() + half, static_cast<size_t>(half) * sizeof(float));
    // The next frame is complete after another half ring of new samples.
    fineFill = half;
}

// Works on a full frame from processSpectral: tests the level, transforms, sums the bands and
// updates the averages and published values.
void BusAnalyzer::analyseFrame(int channelsUsed) noexcept
{
    const bool stereo = channelsUsed > 1;
    double sum = sumOfSquares(frameL.data(), frameSize);
    if (stereo)
        sum += sumOfSquares(frameR.data(), frameSize);
    const double rms = std::sqrt(sum / (static_cast<double>(frameSize) * channelsUsed));
    // A quiet frame returns before any count goes up, so pauses do not pull the averages down.
    // Frames with non-finite samples end here as well, since the framers copy the samples
    // unchecked.
    if (!(rms >= levelGateRms) || !std::isfinite(rms))
        return;

    lastActiveMs.store(juce::Time::getMillisecondCounter(), relaxed);

    juce::FloatVectorOperations::multiply(frameTransform->input(), frameL.data(), window.data(), frameSize);
    frameTransform->forward(binsL.data());
    if (stereo)
    {
        juce::FloatVectorOperations::multiply(frameTransform->input(), frameR.data(), window.data(),
                                              frameSize);
        frameTransform->forward(binsR.data());
    }
    // The standard lets an array of std::complex be read as floats, real and imaginary part in
    // turn, so bin j is at 2j and 2j + 1.
    const float* l = reinterpret_cast<const float*>(binsL.data());
    const float* r = reinterpret_cast<const float*>(binsR.data());
    for (int j = 0; j < frameBins; ++j)
    {
        float p = l[2 * j] * l[2 * j] + l[2 * j + 1] * l[2 * j + 1];
        if (stereo)
            p += r[2 * j] * r[2 * j] + r[2 * j + 1] * r[2 * j + 1];
        framePower[static_cast<size_t>(j)] = p;
    }

    std::array<double, numLtasBands> band {};
    for (int b = 0; b < numLtasBands; ++b)
    {
        const auto range = ltasBins[static_cast<size_t>(b)];
        const double s = sumOf(framePower.data() + range.first, range.end - range.first);
        // The mean per bin and per channel, so the level depends neither on the band's width nor
        // on mono or stereo input.
        band[static_cast<size_t>(b)] = s / (static_cast<double>(range.end - range.first) * channelsUsed);
    }

    std::array<double, numWidthBands> mid {}, side {};
    if (stereo)
    {
        std::array<int, numWidthBands> count {};
        for (int j = 1; j < frameBins; ++j)
        {
            const int wb = widthOfBin[static_cast<size_t>(j)];
            if (wb < 0)
                continue;
            // Mid is half the sum and side half the difference. A signal in the left channel alone
            // has equal power in both, which is a width of 0 dB.
            const float mr = 0.5f * (l[2 * j] + r[2 * j]), mi = 0.5f * (l[2 * j + 1] + r[2 * j + 1]);
            const float sr = 0.5f * (l[2 * j] - r[2 * j]), si = 0.5f * (l[2 * j + 1] - r[2 * j + 1]);
            mid[static_cast<size_t>(wb)] += mr * mr + mi * mi;
            side[static_cast<size_t>(wb)] += sr * sr + si * si;
            count[static_cast<size_t>(wb)] += 1;
        }
        for (int b = 0; b < numWidthBands; ++b)
            if (count[static_cast<size_t>(b)] > 0)
            {
                mid[static_cast<size_t>(b)] /= count[static_cast<size_t>(b)];
                side[static_cast<size_t>(b)] /= count[static_cast<size_t>(b)];
            }
    }

    frameCount += 1;
    const double f = static_cast<double>(frameCount);
    // The weight for an 8 s time constant. A frame of 2048 samples at 44.1 kHz gives about 0.0058,
    // which 1 / f falls below after some 170 frames.
    const double r8 = 1.0 - std::exp(-static_cast<double>(frameSize) / (8.0 * sampleRate));
    // A plain mean since the restart, then exponential forgetting once the mean would weigh
    // a frame less than the forgetting does (about 8 s). A mean kept only over the first few
    // frames would stand for most of a measurement of several seconds.
    const double w = rolling ? std::max(1.0 / f, r8) : 1.0 / f;
    for (int b = 0; b < numLtasBands; ++b)
        ltasAverage[static_cast<size_t>(b)] +=
            (band[static_cast<size_t>(b)] - ltasAverage[static_cast<size_t>(b)]) * w;

    if (stereo)
    {
        stereoFrameCount += 1;
        // Stereo frames have their own count because mono ones raise frameCount too. When rolling,
        // a small weight on averages starting from zero scales mid and side alike, so their ratio
        // still holds.
        const double ws = rolling ? w : 1.0 / static_cast<double>(stereoFrameCount);
        for (int b = 0; b < numWidthBands; ++b)
        {
            widthMidAverage[static_cast<size_t>(b)] +=
                (mid[static_cast<size_t>(b)] - widthMidAverage[static_cast<size_t>(b)]) * ws;
            widthSideAverage[static_cast<size_t>(b)] +=
                (side[static_cast<size_t>(b)] - widthSideAverage[static_cast<size_t>(b)]) * ws;
        }
        // Reads the spectra of both channels from this frame, so it may only run when binsR has
        // just been filled.
        updateWidthPrint();
    }

    for (int b = 0; b < numLtasBands; ++b)
        ltasDb[static_cast<size_t>(b)].store(averageToDb(ltasAverage[static_cast<size_t>(b)], ltasFloorDb),
                                             relaxed);
    for (int b = 0; b < numWidthBands; ++b)
    {
        const double m = widthMidAverage[static_cast<size_t>(b)],
                     s = widthSideAverage[static_cast<size_t>(b)];
        // Two identical channels have no side power and take the floor, as does an input that has
        // had no stereo frame.
        const bool measured = stereoFrameCount > 0 && m > 1e-12 && s > 0.0;
        widthDb[static_cast<size_t>(b)].store(measured ? ratioDb(s, m, -60.0f, 12.0f) : widthFloorDb,
                                              relaxed);
    }
}

// Updates the octave powers, transient sums and phase averages from the current spectra, then
// publishes what follows from them. widthPrintCount has its own life, since resetWidths can clear
// it while the band averages run on.
void BusAnalyzer::updateWidthPrint() noexcept
{
    const uint64_t p = widthPrintCount;
    const double r8 = 1.0 - std::exp(-static_cast<double>(frameSize) / (8.0 * sampleRate));
    const double v =
        rolling ? std::max(1.0 / static_cast<double>(p + 1), r8) : 1.0 / static_cast<double>(p + 1);

    const float* l = reinterpret_cast<const float*>(binsL.data());
    const float* r = reinterpret_cast<const float*>(binsR.data());
    std::array<double, numOctaveBands> octMid {}, octSide {}, octCross {};
    double curMid = 0.0, curSide = 0.0;
    for (int j = 1; j < frameBins; ++j)
    {
        const float lr = l[2 * j], li = l[2 * j + 1], rr = r[2 * j], ri = r[2 * j + 1];
        const float mr = 0.5f * (lr + rr), mi = 0.5f * (li + ri);
        const float sr = 0.5f * (lr - rr), si = 0.5f * (li - ri);
        const double pM = mr * mr + mi * mi;
        const double pS = sr * sr + si * si;
        const int o = octaveOfBin[static_cast<size_t>(j)];
        if (o >= 0)
        {
            octMid[static_cast<size_t>(o)] += pM;
            octSide[static_cast<size_t>(o)] += pS;
            // The real part of mid times the conjugate of side. It is large when the side follows
            // the mid and averages towards zero when they are unrelated.
            octCross[static_cast<size_t>(o)] += static_cast<double>(mr) * sr + static_cast<double>(mi) * si;
        }
        if (j >= transientBins.first && j < transientBins.end)
        {
            curMid += pM;
            curSide += pS;
        }
        if (j >= delayBins.first && j < delayBins.end)
        {
            // Phase of L·conj(R), one unit vector per bin, averaged over frames.
            const double qr = static_cast<double>(lr) * rr + static_cast<double>(li) * ri;
            const double qi = static_cast<double>(li) * rr - static_cast<double>(lr) * ri;
            const double mag = std::sqrt(qr * qr + qi * qi);
            // A bin with next to no power has no usable phase and adds a zero vector, which
            // shortens its average instead of turning it.
            const double cosine = mag > 1e-12 ? qr / mag : 0.0;
            const double sine = mag > 1e-12 ? qi / mag : 0.0;
            // The averaged vector stays near length 1 if the bin's phase holds from frame to frame
            // and shrinks if it wanders. Steady delays thus stand out in measureDelay.
            phaseCos[static_cast<size_t>(j)] += (cosine - phaseCos[static_cast<size_t>(j)]) * v;
            phaseSin[static_cast<size_t>(j)] += (sine - phaseSin[static_cast<size_t>(j)]) * v;
        }
    }
    for (int o = 0; o < numOctaveBands; ++o)
    {
        const auto i = static_cast<size_t>(o);
        octMidAverage[i] += (octMid[i] - octMidAverage[i]) * v;
        octSideAverage[i] += (octSide[i] - octSideAverage[i]) * v;
        octCrossAverage[i] += (octCross[i] - octCrossAverage[i]) * v;
    }

    // The transient sums start forgetting when the averages do, at the same rate.
    if (rolling && v <= r8)
    {
        attackMid *= 1.0 - r8;
        attackSide *= 1.0 - r8;
        decayMid *= 1.0 - r8;
        decaySide *= 1.0 - r8;
    }
    if (previousMid > 0.0 && curMid > 0.0)
    {
        // A change counts from a factor of 1.41 in power, about 1.5 dB. After a frame of 1.0, one
        // of 1.5 is an attack, one of 0.7 a decay, and one of 0.8 goes into neither sum.
        if (curMid > 1.41 * previousMid)
        {
            attackMid += curMid;
            attackSide += curSide;
        }
        else if (previousMid > 1.41 * curMid)
        {
            decayMid += curMid;
            decaySide += curSide;
        }
    }
    // Updated whichever way the comparison went. Frames stopped by the level gate do not get here,
    // so after a pause the comparison is with the last frame that was loud enough.
    previousMid = curMid;
    widthPrintCount = p + 1;

    publishWidthPrint();
    measureDelay();
    // The set counts as valid from the fourth stereo frame after a restart.
    widthPrintValid.store(widthPrintCount > 3, relaxed);
}

// The octave widths, the side's coherence with the mid and the tails' width, from the averages.
void BusAnalyzer::publishWidthPrint() noexcept
{
    for (int o = 0; o < numOctaveBands; ++o)
    {
        const auto i = static_cast<size_t>(o);
        const bool measured = octMidAverage[i] > 1e-12 && octSideAverage[i] > 0.0;
        octaveWidthDb[i].store(
            measured ? ratioDb(octSideAverage[i], octMidAverage[i], -60.0f, 12.0f) : widthFloorDb, relaxed);
    }

    {
        // Share of the side power that is a scaled copy of the mid: panned sources
        // rather than decorrelated ones.
        double num = 0.0, den = 0.0;
        // Only octave bands 2 to 6 count here, so the band arrays must hold at least seven
        // entries.
        for (size_t i = 2; i <= 6; ++i)
        {
            if (!(octMidAverage[i] > 1e-12))
                continue;
            // For one source with left 1 and right 0.5, mid is 0.75, side 0.25 and cross 0.1875.
            // The squared cross over the mid power is 0.0625, equal to the side power, so the
            // share is 1. The minimum stops rounding from lifting it above that.
            num += std::min(octCrossAverage[i] * octCrossAverage[i] / octMidAverage[i], octSideAverage[i]);
            den += octSideAverage[i];
        }
        sideCoherence.store(den > 1e-12 ? static_cast<float>(std::clamp(num / den, 0.0, 1.0)) : 0.0f,
                            relaxed);
    }

    {
        const bool measured = attackMid > 1e-12 && decayMid > 1e-12 && attackSide > 0.0 && decaySide > 0.0;
        // Compares the side-to-mid ratio of decaying frames with that of attacks: 0.2 against 0.1
        // gives about +3 dB, so the tails are wider. Without both kinds of frame it stays at 0.
        tailWidthDb.store(
            measured ? static_cast<float>(std::clamp(
                           10.0 * std::log10((decaySide / decayMid) / (attackSide / attackMid)), -30.0, 30.0))
                     : 0.0f,
            relaxed);
    }
}

// Phase-transform correlation: the inverse transform of the averaged unit cross-spectrum peaks
// at the inter-channel delay. The bins are those of 44.1 kHz, so lags count 44.1 kHz samples at
// every rate.
void BusAnalyzer::measureDelay() noexcept
{
    auto* spectrum = delayBuf->bins();
    // Clears the whole spectrum first, because the buffer is reused and the bins outside the delay
    // range have to be zero.
    std::fill(spectrum, spectrum + frameBins, std::complex<float>());
    for (int j = delayBins.first; j < delayBins.end; ++j)
        spectrum[j] = { static_cast<float>(phaseCos[static_cast<size_t>(j)]),
                        static_cast<float>(phaseSin[static_cast<size_t>(j)]) };
    frameFft->inverse(*delayBuf);
    const float* y = delayBuf->time();
    constexpr int size = analysisFftSize;
    // Searches lags 27 to 882. Shorter ones are left out because content common to both channels
    // peaks around lag 0 and would hide a real delay.
    const int minLag = std::max(1, static_cast<int>(std::ceil(0.0006 * gridRate)));
    const int maxLag = std::min(size / 2 - 1, static_cast<int>(std::trunc(0.02 * gridRate)));
    float best = 0.0f;
    int bestLag = 0;
    for (int lag = minLag; lag <= maxLag; ++lag)
    {
        if (y[lag] > best)
        {
            best = y[lag];
            bestLag = lag;
        }
        // Negative lags sit at the end of the transform's output, so lag -100 is at size - 100.
        // Only the distance is kept, so the result does not tell which channel comes later.
        if (y[size - lag] > best)
        {
            best = y[size - lag];
            bestLag = lag;
        }
    }
    delayCorrelation.store(std::clamp(best / delayNormaliser, 0.0f, 1.0f), relaxed);
    // Lag 441 reads as 10 ms. If no lag had a positive value, both the delay and the correlation
    // are 0.
    delayMs.store(bestLag > 0 ? static_cast<float>(bestLag * 1000.0 / gridRate) : 0.0f, relaxed);
}

//==============================================================================
void BusAnalyzer::fillStemProfile(StemProfile& out) const noexcept
{
    // Set without a test: fields that have had no measurement hold their floor or unknown values,
    // and a reader has to look at those.
    out.valid = 1;
    out.lufs = integratedLufs.load(relaxed);
    out.peak = maxPeak.load(relaxed);
    out.crest = crestDb.load(relaxed);
    for (int b = 0; b < numLtasBands; ++b)
        out.ltas[b] = ltasDb[static_cast<size_t>(b)].load(relaxed);
    for (int b = 0; b < numWidthBands; ++b)
        out.width[b] = widthDb[static_cast<size_t>(b)].load(relaxed);
    out.spread = loudnessSpread.load(relaxed);
    out.hit = hitLufs.load(relaxed);
}

void BusAnalyzer::fillWidthPrint(WidthPrint& out) const noexcept
{
    // Unlike the other two fill methods, this one passes on a real state. The fields below are
    // filled even when it is 0.
    out.valid = widthPrintValid.load(relaxed) ? 1u : 0u;
    for (int o = 0; o < numOctaveBands; ++o)
        out.octaveWidthDb[o] = octaveWidthDb[static_cast<size_t>(o)].load(relaxed);
    out.sideCoherence = sideCoherence.load(relaxed);
    out.delayMs = delayMs.load(relaxed);
    out.delayCorrelation = delayCorrelation.load(relaxed);
    out.tailWidthDb = tailWidthDb.load(relaxed);
    // Written so that the reserved fields do not carry whatever the caller's memory held.
    for (auto& w : out.reserved)
        w = 0;
}

void BusAnalyzer::fillFinePrint(FinePrint& out) const noexcept
{
    // Also set when spectral analysis is off, in which case the bands keep the floor values given
    // in the constructor.
    out.valid = 1;
    for (int i = 0; i < numFineBands; ++i)
        out.fineDb[i] = fineDb[static_cast<size_t>(i)].load(relaxed);
}
