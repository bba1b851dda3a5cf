/*
 * Applies a group's correction to its audio, block by block. Other threads write atomic targets;
 * process copies them once per block and sends the buffer through EQ, detail convolution, width,
 * side EQ, compressor, limiter, high- and low-pass and output gain, each stage gliding or fading
 * so that a changed target makes no step. prepare sizes the buffers and resets most of the running
 * state, and must come before process, which does nothing until then. Impulse responses take their
 * own path: handOverImpulseResponse builds a kernel on the caller's thread and the audio thread
 * swaps it in under a lock it only tries.
 */
#include "MatchEngine.h"

#include "DetailFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr double pi = 3.14159265358979323846;

// Every target comes from the shared block through the timer: a non-finite value must
// never reach a filter, a gain or a tap offset, so it counts as the neutral value.
float finiteOr(float v, float neutral) noexcept
{
    return std::isfinite(v) ? v : neutral;
}

float dbToGain(float db) noexcept
{
    return std::pow(10.0f, db / 20.0f);
}

// Per-sample level and gain conversions through exp and log, which are cheaper than
// log10 and pow: 20 log10(x) = 8.6858896 ln(x).
constexpr float decibelsPerNeper = 8.6858896f;
constexpr float nepersPerDecibel = 0.11512925f;

// Largest number of samples the EQ and side EQ work on at once in their double-precision
// scratch.
constexpr int eqScratchSize = 256;

using MatchEngineFilters::double2;
} // namespace

// Designs a peaking band with its leading denominator coefficient scaled to 1. `a` is the square
// root of the centre gain, hence callers pass 10^(dB/40): for 6 dB it is 1.41, and the centre gain
// a * a is 2. At a = 1 numerator and denominator are equal and the band passes its input
// unchanged.
Biquad peakingBiquad(double cosW, double alpha, double a) noexcept
{
    const double norm = 1.0 / (1.0 + alpha / a);
    Biquad q;
    q.b0 = (1.0 + alpha * a) * norm;
    q.b1 = -2.0 * cosW * norm;
    q.b2 = (1.0 - alpha * a) * norm;
    q.a1 = q.b1;
    q.a2 = (1.0 - alpha / a) * norm;
    return q;
}

// Fills a table with sparse random-sign taps of decaying gain, one in each of `taps` equal slots
// of `span` seconds from `t0`. The seed fixes the sequence, so the same arguments give the same
// table at every prepare. lowPassHz is left to the caller.
void buildVelvetTable(VelvetTable& table, double sampleRate, int taps, int64_t seed, double t0, double span,
                      double decay) noexcept
{
    // The local gains and the table's arrays have room for maxTaps entries only.
    taps = std::clamp(taps, 0, VelvetTable::maxTaps);
    juce::Random rng(seed);
    double gains[VelvetTable::maxTaps] = {};
    double sumSquares = 0.0;
    for (int i = 0; i < taps; ++i)
    {
        const double u = rng.nextDouble();
        const double sign = rng.nextBool() ? 1.0 : -1.0;
        // With a 10 ms span and 24 taps a slot is 0.417 ms long; tap 3 with u = 0.5 lands at 1.458
        // ms, which is 70 samples at 48 kHz. No tap comes earlier than 0.4 ms.
        const double t = std::max(t0 + (i + u) * span / taps, 0.0004);
        table.offsets[i] = static_cast<int32_t>(std::max<long long>(std::llround(sampleRate * t), 1));
        gains[i] = std::exp(-t / decay) * sign;
        sumSquares += gains[i] * gains[i];
    }
    // Scales the taps to unit energy, so the decorrelated signal has about the power of the mid it
    // is made from. widthPowerRatio counts on this. An empty table would divide by zero, hence the
    // fallback to 1.
    const double norm = sumSquares > 0.0 ? 1.0 / std::sqrt(sumSquares) : 1.0;
    for (int i = 0; i < taps; ++i)
        table.gains[i] = static_cast<float>(gains[i] * norm);
    table.count = taps;
}

float autoVelvetSignature(int32_t autoTech, float autoParamMs) noexcept
{
    const double tenths = std::clamp(static_cast<double>(finiteOr(autoParamMs, 0.0f)) * 10.0, -1.0e9, 1.0e9);
    return static_cast<float>(static_cast<double>(autoTech) * 1000.0 +
                              static_cast<double>(std::llround(tenths)) / 10.0);
}

// -----------------------------------------------------------------------------------------
MatchEngine::MatchEngine()
{
    // The neutral side gain is 1, unlike the dB targets, whose neutral value is 0.
    for (auto& g : widthGainTarget)
        g.store(1.0f);
}

MatchEngine::~MatchEngine() = default;

// Allocates and rewrites the state process works on, so the two must not run at the same time.
void MatchEngine::prepare(double newSampleRate, int newBlockCapacity, int newNumChannels)
{
    sampleRate = newSampleRate;
    numChannels = std::clamp(newNumChannels, 1, 2);
    blockCapacity = std::max(newBlockCapacity, 16);

    // Kernels built for an earlier preparation no longer fit; the owner asks for a new
    // design after every prepare.
    // The response grows with the rate; so do its largest partitions, which keeps the
    // multiply-adds per sample where they are at 48 kHz. Measured: at 48 kHz larger
    // partitions than 1024 cost more in transforms than they save.
    const int irLength = 1 << DetailFilter::orderFor(sampleRate);
    // The largest partition is 1024 at 48 kHz with a head of 64: both 16 * 64 and 16384 / 16 give
    // it. At 96 kHz the response has 32768 samples and the second term rises to 2048.
    const int headSize = PartitionedConvolution::partitionSizeFor(blockCapacity);
    convolution.prepare(blockCapacity, irLength, static_cast<int>(std::lround(0.05 * sampleRate)),
                        std::max(16 * headSize, irLength / 16));
    // Published as atomics because handOverImpulseResponse reads them on another thread to build
    // kernels that fit this preparation.
    detailPartitionSize.store(convolution.partitionSize());
    detailLargestPartition.store(convolution.largestPartition());
    dryBuffer.setSize(2, blockCapacity);
    // Starting dry makes the detail stage fade in again after each prepare.
    detailWet = 0.0f;
    convolutionPrimed = false;

    eqBandsInRange = numEqBands;
    for (int k = 0; k < numEqBands; ++k)
    {
        // A peaking band at or above half the rate turns its poles outwards. Such a band is
        // held at 0 dB; it is designed below that limit so a glide back to 0 dB after a rate
        // change stays stable too.
        const double centre = TonequillShared::eqBandCentreHz(k);
        // Keeps the index of the first band whose centre is too high; processEq holds that band
        // and those above it at 0 dB. At 44.1 kHz the limit is 19845 Hz.
        if (centre > 0.45 * sampleRate)
            eqBandsInRange = std::min(eqBandsInRange, k);
        const double f = std::min(centre, 0.45 * sampleRate);
        const double w = 2.0 * pi * f / sampleRate;
        eqCos[k] = std::cos(w);
        eqAlpha[k] = std::sin(w) / static_cast<double>(2.0f * TonequillShared::eqBandQ);
        // Only the designed gain goes back to 0 dB. eqSmoothedDb keeps its value, so a band in use
        // is redesigned for the new rate in the first block, as soon as the two differ by more
        // than 0.02 dB.
        eqDesignedDb[k] = 0.0f;
        eqCoefficients[k] = peakingBiquad(eqCos[k], eqAlpha[k], 1.0);
    }
    // Two channels, each with two state values per band, cleared as one flat run.
    std::fill(&eqState[0][0][0], &eqState[0][0][0] + 2 * numEqBands * 2, 0.0);

    // Width and side EQ.
    buildVelvetTable(velvetTables[0], sampleRate, 24, 1101, 0.0, 0.010, 0.003);
    velvetTables[0].lowPassHz = 0.0f;
    buildVelvetTable(velvetTables[1], sampleRate, 48, 2202, 0.0, 0.030, 0.010);
    velvetTables[1].lowPassHz = 0.0f;
    // The tables differ in reach: table 0 ends by 10 ms, table 1 by 30 ms, and this one runs from
    // 8 to 70 ms and is the only one of the three with a low-pass.
    buildVelvetTable(velvetTables[2], sampleRate, 64, 3303, 0.008, 0.062, 0.025);
    velvetTables[2].lowPassHz = 5000.0f;
    std::fill(std::begin(decorrelationLowPassState), std::end(decorrelationLowPassState), 0.0f);

    maxTapOffset = 1;
    for (const auto& table : velvetTables)
        for (int j = 0; j < table.count; ++j)
            maxTapOffset = std::max(maxTapOffset, table.offsets[j]);
    // Holds at least 100 ms, because buildAutoVelvet may later put taps at up to 90 ms without a
    // new allocation. The extra 64 samples are one run of processWidth. At 48 kHz this gives 4800
    // + 64 = 4864 samples.
    const int lineLength = std::max(maxTapOffset, static_cast<int32_t>(std::ceil(0.1 * sampleRate))) + 64;
    for (auto& line : bandDelay)
    {
        line.samples.assign(static_cast<size_t>(lineLength), 0.0f);
        line.writeIndex = 0;
    }

    // With no earlier sound to fade from, the wanted table is taken at once and at full level.
    currentWidthAlgo = std::clamp(widthAlgoTarget.load(std::memory_order_relaxed), 0, 3);
    autoSignature = -1.0f;
    if (currentWidthAlgo == 3)
        buildAutoVelvet();
    algoFade = 1.0f;

    for (int k = 0; k < numSideEqBands; ++k)
    {
        const double f = std::min(TonequillShared::sideBandCentreHz(k), 0.45 * sampleRate);
        const double w = 2.0 * pi * f / sampleRate;
        sideEqCos[k] = std::cos(w);
        sideEqAlpha[k] = std::sin(w) / (2.0 * TonequillShared::sideEqBandQ);
        sideEqCoefficients[k] = peakingBiquad(sideEqCos[k], sideEqAlpha[k], 1.0);
        sideEqState[k][0] = sideEqState[k][1] = 0.0;
        sideEqGainDb[k] = 0.0f;
        // Far from any real gain, so the first processSideEq designs each band afresh.
        sideEqDesignedDb[k] = 1000.0f;
    }
    sideEqRan = false;

    widthRan = false;
    widthBlend = 0.0f;
    // Makes the first block start the width stage fully wet instead of fading in from dry.
    audioSincePrepare = false;
    std::fill(std::begin(widthGain), std::end(widthGain), 1.0f);
    std::fill(std::begin(decorrelationAmount), std::end(decorrelationAmount), 0.0f);

    crossover.prepare(sampleRate, TonequillShared::widthBandEdgesHz[1], TonequillShared::widthBandEdgesHz[2]);
    for (auto& band : bandBuffers)
        band.setSize(2, blockCapacity);

    std::fill(&filterState[0][0][0], &filterState[0][0][0] + 8, 0.0);
    // 10 Hz and 22 kHz are the resting places that processFilters treats as off, and its glides
    // start from them.
    currentHighPassHz = 10.0f;
    currentLowPassHz = 22000.0f;
    // A negative design frequency is raised to 1 in processFilters, so the first comparison always
    // finds a large change and designs the filter.
    designedHighPassHz = designedLowPassHz = -1.0f;
    highPassOn = lowPassOn = false;
    outputGain = 1.0f;

    // Set last, once everything that process touches has its size and start value.
    prepared = true;
}

// Builds the kernel before taking the lock, so the lock covers only pointer moves. A response
// handed over before the audio thread took the last one replaces it. Before the first prepare the
// partition size is not positive and the response is dropped.
void MatchEngine::handOverImpulseResponse(std::unique_ptr<juce::AudioBuffer<float>> ir)
{
    const int partitionSize = detailPartitionSize.load();
    const int largestPartition = detailLargestPartition.load();
    if (ir == nullptr || ir->getNumChannels() < 1 || ir->getNumSamples() < 1 || partitionSize <= 0)
        return;
    auto kernel =
        buildConvolutionKernel(ir->getReadPointer(0), ir->getNumSamples(), partitionSize, largestPartition);
    // Declared outside the locked scope so that the old kernel is freed after the lock is
    // released.
    std::unique_ptr<ConvolutionKernel> takenOut;
    {
        // This thread may spin briefly here; the audio thread only tries the lock and never waits
        // for it.
        const juce::SpinLock::ScopedLockType lock(irLock);
        takenOut = std::move(pendingIr);
        pendingIr = std::move(kernel);
        irPending.store(true, std::memory_order_release);
    }
    // takenOut is freed here, on the caller's (timer) thread.
}

// Rebuilds table 3 in place from the automatic targets. It runs from prepare, and from
// processWidthStage at a moment when the decorrelation is faded out.
void MatchEngine::buildAutoVelvet() noexcept
{
    auto& table = velvetTables[3];
    // Starts from a default table, so no taps of the previous technique remain for a technique
    // without a branch below.
    table = VelvetTable {};
    const int32_t tech = autoTech.load(std::memory_order_relaxed);
    const float paramMs = finiteOr(autoParamMs.load(std::memory_order_relaxed), 0.0f);
    // Made from the same two values the table is built from. If the timer stores new ones
    // meanwhile, the next block sees a different signature and changes the table again.
    autoSignature = autoVelvetSignature(tech, paramMs);
    const double d = std::clamp(static_cast<double>(paramMs), 0.5, 60.0) / 1000.0;
    if (tech == 1)
    {
        // Haas delay: one delayed tap.
        table.count = 1;
        // 12 ms at 48 kHz is a delay of 576 samples. The delay is limited to 60 ms, well inside
        // the 100 ms line.
        table.offsets[0] = static_cast<int32_t>(std::max<long long>(std::llround(d * sampleRate), 1));
        table.gains[0] = 1.0f;
    }
    else if (tech == 2 || tech == 3)
    {
        // The taps span three decay times, by which the gain has fallen to about 5 percent: 10 ms
        // of decay gives a 30 ms span. The 90 ms limit keeps every tap inside the delay lines.
        buildVelvetTable(table, sampleRate, tech == 2 ? 24 : 64, 4404, 0.0, std::clamp(3.0 * d, 0.01, 0.09),
                         d);
    }
}

// Takes one snapshot per block so that all stages work from the same values, even when the timer
// stores new ones halfway. Relaxed loads are enough because each field stands alone.
MatchEngine::BlockTargets MatchEngine::readTargets() const noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    BlockTargets t;
    t.active = active.load(relaxed);
    t.mute = mute.load(relaxed);
    t.detailActive = detailActive.load(relaxed);
    for (int k = 0; k < numEqBands; ++k)
        t.eqDb[k] = finiteOr(eqTargetDb[k].load(relaxed), 0.0f);
    t.trimDb = finiteOr(trimTargetDb.load(relaxed), 0.0f);
    for (int b = 0; b < numWidthBands; ++b)
    {
        t.widthGain[b] = finiteOr(widthGainTarget[b].load(relaxed), 1.0f);
        t.decorrelation[b] = finiteOr(decorrelationTarget[b].load(relaxed), 0.0f);
    }
    t.widthAlgo = std::clamp(widthAlgoTarget.load(relaxed), 0, 3);
    for (int k = 0; k < numSideEqBands; ++k)
        t.sideEqDb[k] = finiteOr(sideEqTargetDb[k].load(relaxed), 0.0f);
    // A track alone in one of two channels has no side to shape: the stereo stages would
    // only move its level and leak it into the silent pin.
    t.oneChannel = oneChannelInput;
    if (t.oneChannel)
    {
        // Neutral targets, not a skipped stage: the smoothing then glides out of a correction that
        // was running when the input became one-sided.
        std::fill(std::begin(t.widthGain), std::end(t.widthGain), 1.0f);
        std::fill(std::begin(t.decorrelation), std::end(t.decorrelation), 0.0f);
        std::fill(std::begin(t.sideEqDb), std::end(t.sideEqDb), 0.0f);
    }
    t.highPassHz = finiteOr(highPassTargetHz.load(relaxed), 0.0f);
    t.lowPassHz = finiteOr(lowPassTargetHz.load(relaxed), 0.0f);
    // For both thresholds 0 means off, so a non-finite value switches the stage off.
    t.limiterThresholdDb = finiteOr(limiterThresholdDb.load(relaxed), 0.0f);
    t.compressorThresholdDb = finiteOr(compressorThresholdDb.load(relaxed), 0.0f);
    return t;
}

void MatchEngine::process(juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumSamples();
    if (!prepared || n <= 0)
        return;
    // Channels beyond the second pass through untouched.
    const int ch = std::min(buffer.getNumChannels(), 2);
    const BlockTargets t = readTargets();
    // The smoothing coefficient for a whole block, with a time constant of 0.35 s. Being worked
    // out from the block length, it makes glides equally fast at any block size: 480 samples at 48
    // kHz give 0.028.
    const float c = static_cast<float>(1.0 - std::exp(-n / (0.35 * sampleRate)));

    processEq(buffer, ch, n, t, c);
    processDetail(buffer, ch, n, t);
    if (ch == 2)
    {
        processWidthStage(buffer, n, t, c);
        processSideEq(buffer, n, t, c);
    }
    processCompressor(buffer, ch, n, t);
    processLimiter(buffer, ch, n, t);
    processFilters(buffer, ch, n, t, c);
    // Comes last so that a mute also silences whatever the filters and the convolution still ring
    // out.
    processOutputGain(buffer, ch, n, t);
    audioSincePrepare = true;
}

// -----------------------------------------------------------------------------------------
void MatchEngine::processEq(juce::AudioBuffer<float>& buffer, int ch, int n, const BlockTargets& t,
                            float c) noexcept
{
    int bands[numEqBands];
    int numBands = 0;
    for (int k = 0; k < numEqBands; ++k)
    {
        // Inactive engines and bands out of range glide back to 0 dB instead of stopping at once.
        const float target = t.active && k < eqBandsInRange ? t.eqDb[k] : 0.0f;
        eqSmoothedDb[k] += (target - eqSmoothedDb[k]) * c;
        if (std::abs(eqSmoothedDb[k] - eqDesignedDb[k]) > 0.02f)
        {
            // Redesigned only when the gain has moved by more than 0.02 dB, so a settled EQ costs
            // no pow call.
            eqCoefficients[k] = peakingBiquad(eqCos[k], eqAlpha[k], std::pow(10.0, eqSmoothedDb[k] / 40.0));
            eqDesignedDb[k] = eqSmoothedDb[k];
        }
        // Bands near 0 dB are skipped and keep their state untouched.
        if (std::abs(eqSmoothedDb[k]) >= 0.05f)
            bands[numBands++] = k;
    }
    // With every band near 0 dB the buffer stays bit for bit as it was.
    if (numBands == 0 || ch == 0)
        return;

    // Both channels travel in one vector through the bands, the bands four at a time
    // (MatchEngineFilters), over a short double scratch.
    const Biquad* coefficients[numEqBands];
    for (int j = 0; j < numBands; ++j)
        coefficients[j] = &eqCoefficients[bands[j]];
    float* data[2] = { buffer.getWritePointer(0), ch > 1 ? buffer.getWritePointer(1) : nullptr };
    if (ch == 2)
    {
        // The stored state is grouped by channel, the vector form needs left and right side by
        // side, so the state is gathered here and scattered back after the last chunk.
        double2 state[numEqBands][2];
        double2* states[numEqBands];
        for (int j = 0; j < numBands; ++j)
        {
            const int k = bands[j];
            state[j][0] = double2 { eqState[0][k][0], eqState[1][k][0] };
            state[j][1] = double2 { eqState[0][k][1], eqState[1][k][1] };
            states[j] = state[j];
        }
        double2 scratch[eqScratchSize];
        // A block of 600 samples runs as 256, 256 and 88; the state carries over from chunk to
        // chunk.
        for (int start = 0; start < n; start += eqScratchSize)
        {
            const int len = std::min(eqScratchSize, n - start);
            for (int i = 0; i < len; ++i)
                scratch[i] = double2 { data[0][start + i], data[1][start + i] };
            MatchEngineFilters::runSeries(scratch, len, coefficients, states, numBands);
            for (int i = 0; i < len; ++i)
            {
                data[0][start + i] = static_cast<float>(scratch[i][0]);
                data[1][start + i] = static_cast<float>(scratch[i][1]);
            }
        }
        // The last index picks the vector lane, which is the channel. Without this copy the next
        // block would filter on from old state.
        for (int j = 0; j < numBands; ++j)
            for (int chan = 0; chan < 2; ++chan)
                for (int v = 0; v < 2; ++v)
                    eqState[chan][bands[j]][v] = state[j][v][chan];
        return;
    }

    // In mono the pointers lead straight into eqState, so nothing needs copying back.
    double* states[numEqBands];
    for (int j = 0; j < numBands; ++j)
        states[j] = eqState[0][bands[j]];
    double scratch[eqScratchSize];
    for (int start = 0; start < n; start += eqScratchSize)
    {
        const int len = std::min(eqScratchSize, n - start);
        for (int i = 0; i < len; ++i)
            scratch[i] = data[0][start + i];
        MatchEngineFilters::runSeries(scratch, len, coefficients, states, numBands);
        for (int i = 0; i < len; ++i)
            data[0][start + i] = static_cast<float>(scratch[i]);
    }
}

// -----------------------------------------------------------------------------------------
void MatchEngine::takePendingImpulseResponse() noexcept
{
    // A crossfade under way finishes first; irPending stays set meanwhile.
    if (!irPending.load(std::memory_order_acquire) || convolution.fading())
        return;
    if (!irLock.tryEnter())
        return;                      // busy: irPending stays set, the next block tries again
    std::swap(pendingIr, currentIr); // what was given back last time goes to the timer
    // Cleared while the lock is held: the flag is also set under it, so the flag of a kernel that
    // arrives in between cannot be wiped out.
    irPending.store(false, std::memory_order_relaxed);
    // From here on currentIr belongs to the audio thread. Whatever it holds at the end, a replaced
    // or a refused kernel, waits for the next swap and is then freed by the thread that hands over
    // a new one.
    irLock.exit();
    // A kernel built for another preparation is given back unused.
    if (currentIr != nullptr && convolution.accepts(*currentIr))
        currentIr = convolution.install(std::move(currentIr));
}

void MatchEngine::processDetail(juce::AudioBuffer<float>& buffer, int ch, int n,
                                const BlockTargets& t) noexcept
{
    takePendingImpulseResponse();

    // Wanted only when both the engine and the detail stage are active; otherwise the stage ramps
    // down to dry first and stops after that.
    const float target = (t.active && t.detailActive) ? 1.0f : 0.0f;
    if (target == 0.0f && detailWet <= 0.0f)
    {
        // Once fully dry the convolution gets no more input, so its history goes stale and must be
        // cleared before the next start.
        convolutionPrimed = false;
        return;
    }
    if (!convolutionPrimed)
    {
        // Without this the tail of audio from before the pause would sound again.
        convolution.reset();
        convolutionPrimed = true;
    }

    // A full ramp takes 30 ms, 1440 samples at 48 kHz.
    const float step = static_cast<float>(1.0 / (0.03 * sampleRate));
    const auto towardTarget = [target, step](float w) noexcept
    {
        // The min and max stop the ramp exactly on the target, which the equality test for the
        // settled case below relies on.
        w = w < target ? std::min(w + step, target) : std::max(w - step, target);
        return std::clamp(w, 0.0f, 1.0f);
    };
    // The convolution was prepared for numChannels; a wider buffer has its extra channel left dry.
    const int convChannels = std::min(ch, static_cast<int>(numChannels));

    for (int start = 0; start < n; start += blockCapacity)
    {
        const int len = std::min(blockCapacity, n - start);
        const float wetAtStart = detailWet;
        float wet = wetAtStart;
        // With no channel to work on, the ramp still advances, so the fade state stays in step
        // with time.
        if (convChannels == 0)
        {
            for (int i = 0; i < len; ++i)
                wet = towardTarget(wet);
            detailWet = wet;
            continue;
        }

        // Read before getWritePointer is called below, because that call resets the buffer's
        // cleared flag.
        const bool wasClear = buffer.hasBeenCleared();
        for (int chan = 0; chan < convChannels; ++chan)
        {
            if (wasClear)
                dryBuffer.clear(chan, 0, len);
            else
                dryBuffer.copyFrom(chan, 0, buffer, chan, start, len);
        }
        // The convolution works in place, which is why the dry signal was copied first.
        float* chunk[2] = { buffer.getWritePointer(0, start),
                            convChannels > 1 ? buffer.getWritePointer(1, start) : nullptr };
        convolution.process(chunk, convChannels, len);

        for (int chan = 0; chan < convChannels; ++chan)
        {
            const float* dry = dryBuffer.getReadPointer(chan);
            float* out = buffer.getWritePointer(chan, start);
            // Each channel replays the same ramp from the start of the chunk, so both are equally
            // wet at every sample.
            wet = wetAtStart;
            if (wet == target)
            {
                // Settled: the ramp stays where it is.
                for (int i = 0; i < len; ++i)
                    out[i] = dry[i] + wet * (out[i] - dry[i]);
                continue;
            }
            for (int i = 0; i < len; ++i)
            {
                wet = towardTarget(wet);
                out[i] = dry[i] + wet * (out[i] - dry[i]);
            }
        }
        detailWet = wet;
    }
}

// -----------------------------------------------------------------------------------------
void MatchEngine::processWidthStage(juce::AudioBuffer<float>& buffer, int n, const BlockTargets& t,
                                    float c) noexcept
{
    bool needed = false;
    for (int b = 0; b < numWidthBands; ++b)
    {
        // An inactive engine glides to gain 1 and no decorrelation, and the stage switches itself
        // off once it gets there.
        widthGain[b] += ((t.active ? t.widthGain[b] : 1.0f) - widthGain[b]) * c;
        decorrelationAmount[b] += ((t.active ? t.decorrelation[b] : 0.0f) - decorrelationAmount[b]) * c;
        needed = needed || std::abs(widthGain[b] - 1.0f) > 0.005f || decorrelationAmount[b] > 0.003f;
    }
    // The band split sums to an all-pass of the input, not the input: the stage starts and
    // stops with a short crossfade from and to the dry signal, or the waveform would step
    // (whenever a width correction starts or ends, and when a mono track turns stereo).
    // Before any audio went through since the prepare there is nothing to fade from.
    if (!needed && widthBlend <= 0.0f)
    {
        widthRan = false;
        return;
    }
    if (!widthRan)
    {
        // The crossover has seen no input since the stage stopped, so its old state is cleared
        // before it runs again.
        crossover.reset();
        widthBlend = audioSincePrepare ? 0.0f : 1.0f;
    }
    const float blendTarget = needed ? 1.0f : 0.0f;
    const float blendStep = static_cast<float>(1.0 / (widthFadeSeconds * sampleRate));

    // A new table fades the decorrelation out, switches, and fades it in again.
    const float fadeStep = static_cast<float>(n / (0.015 * sampleRate));
    // The signature matters only for table 3, the one table whose content depends on targets.
    const bool changed = t.widthAlgo != currentWidthAlgo ||
                         (t.widthAlgo == 3 &&
                          autoVelvetSignature(autoTech.load(std::memory_order_relaxed),
                                              autoParamMs.load(std::memory_order_relaxed)) != autoSignature);
    if (changed)
    {
        algoFade = std::max(algoFade - fadeStep, 0.0f);
        if (algoFade <= 0.0f)
        {
            // Switched only at zero level. This block still runs with algoFade at 0, so the new
            // taps are first heard in the next one, when the fade rises.
            currentWidthAlgo = t.widthAlgo;
            if (currentWidthAlgo == 3)
                buildAutoVelvet();
        }
    }
    else
    {
        algoFade = std::min(algoFade + fadeStep, 1.0f);
    }

    // The band buffers hold blockCapacity samples: longer host blocks go through in chunks.
    auto& lowBand = bandBuffers[0];
    auto& midBand = bandBuffers[1];
    auto& highBand = bandBuffers[2];
    for (int start = 0; start < n; start += blockCapacity)
    {
        const int len = std::min(blockCapacity, n - start);
        // False only when the stage is fully wet and stays so; the dry copy and the mix are then
        // saved.
        const bool blending = widthBlend != blendTarget || blendTarget < 1.0f;
        if (blending)
            for (int chan = 0; chan < 2; ++chan)
                dryBuffer.copyFrom(chan, 0, buffer, chan, start, len);
        float* const bands[3][2] = { { lowBand.getWritePointer(0), lowBand.getWritePointer(1) },
                                     { midBand.getWritePointer(0), midBand.getWritePointer(1) },
                                     { highBand.getWritePointer(0), highBand.getWritePointer(1) } };
        // Must read the chunk before processWidth writes the output over the same samples.
        crossover.process(buffer.getReadPointer(0, start), buffer.getReadPointer(1, start), bands, len);
        // The low band goes first because it overwrites the chunk, while the other two add to it.
        processWidth(lowBand, 0, true, buffer, start, len);
        processWidth(midBand, 1, false, buffer, start, len);
        processWidth(highBand, 2, false, buffer, start, len);
        if (!blending)
            continue;
        float* out[2] = { buffer.getWritePointer(0, start), buffer.getWritePointer(1, start) };
        const float* dry[2] = { dryBuffer.getReadPointer(0), dryBuffer.getReadPointer(1) };
        // The ramp advances once per sample for both channels together, and carries over to the
        // next chunk.
        float blend = widthBlend;
        for (int i = 0; i < len; ++i)
        {
            blend = blend < blendTarget ? std::min(blend + blendStep, blendTarget)
                                        : std::max(blend - blendStep, blendTarget);
            for (int chan = 0; chan < 2; ++chan)
                out[chan][i] = dry[chan][i] + blend * (out[chan][i] - dry[chan][i]);
        }
        widthBlend = blend;
    }
    // Stays true until the fade-out has reached 0, so a correction that returns during the fade
    // goes on from there without a reset.
    widthRan = needed || widthBlend > 0.0f;
}

// Widens one band: the side is scaled by its gain, and a copy of the mid spread through the
// table's taps is added to it. Each band has its own delay line and low-pass state. The band is
// read from its own buffer at 0, the output written at `start`.
void MatchEngine::processWidth(const juce::AudioBuffer<float>& band, int b, bool low,
                               juce::AudioBuffer<float>& out, int start, int n) noexcept
{
    const VelvetTable& table = velvetTables[std::clamp(currentWidthAlgo, 0, 3)];
    DelayLine& line = bandDelay[b];
    float* delay = line.samples.data();
    const int length = static_cast<int>(line.samples.size());

    // The table fade multiplies the level for the whole call, so it moves in block steps.
    float amount = decorrelationAmount[b] * algoFade;
    if (low && currentWidthAlgo == 0)
        amount = 0.0f; // table 0 decorrelates only the mid and high bands
    const float g = widthGain[b];
    const bool lowPass = table.lowPassHz > 0.0f;
    // The coefficient of a one-pole low-pass: 5000 Hz at 48 kHz gives 0.52, so each sample moves
    // the state by 0.48 of the difference.
    const float k = lowPass ? static_cast<float>(std::exp(-2.0 * pi * table.lowPassHz / sampleRate)) : 0.0f;
    float lowPassState = decorrelationLowPassState[b];
    const bool decorrelate = amount > 0.0003f;

    const float* inL = band.getReadPointer(0);
    const float* inR = band.getReadPointer(1);
    float* outL = out.getWritePointer(0, start);
    float* outR = out.getWritePointer(1, start);

    // Runs of 64 samples: the mid signal of a run goes into the line first, then each tap
    // adds one contiguous stretch of the line. Every offset is at most the line length
    // minus 64, so a run never reads what it has just written over.
    constexpr int run = 64;
    float mid[run], side[run], dec[run];
    for (int done = 0; done < n; done += run)
    {
        const int len = std::min(run, n - done);
        // The position before this run's samples were written; the tap offsets count back from it.
        const int w = line.writeIndex;
        for (int i = 0; i < len; ++i)
        {
            mid[i] = (inL[done + i] + inR[done + i]) * 0.5f;
            side[i] = (inL[done + i] - inR[done + i]) * 0.5f;
            int at = w + i;
            if (at >= length)
                at -= length;
            delay[at] = mid[i]; // written even without decorrelation, so a table switch finds a filled line
        }
        line.writeIndex = (w + len) % length;

        if (decorrelate)
        {
            // With many receivers the lines fall out of the caches between blocks: ask for
            // every tap's stretch at once instead of waiting for each in turn. A stretch
            // that wraps around the end of the line is copied out whole.
            const float* stretch[VelvetTable::maxTaps];
            float wrapped[VelvetTable::maxTaps][run];
            for (int j = 0; j < table.count; ++j)
            {
                // Example with a line of 4864: w = 10 and an offset of 70 give -60, which wraps to
                // 4804.
                int from = w - table.offsets[j];
                if (from < 0)
                    from += length;
                // Steps of 16 floats are 64 bytes, a common cache line size.
                for (int i = 0; i < len && from + i < length; i += 16)
                    __builtin_prefetch(delay + from + i);
                // From 4804 only 60 samples remain before the end of the line, so in a run of 64
                // the last 4 come from its beginning.
                const int first = std::min(len, length - from);
                stretch[j] = delay + from;
                if (first < len)
                {
                    std::copy(delay + from, delay + length, wrapped[j]);
                    std::copy(delay, delay + (len - first), wrapped[j] + first);
                    stretch[j] = wrapped[j];
                }
            }
            MatchEngineFilters::sumTaps(stretch, table.gains, table.count, len, dec);
            if (lowPass)
            {
                for (int i = 0; i < len; ++i)
                {
                    lowPassState += (dec[i] - lowPassState) * (1.0f - k);
                    dec[i] = lowPassState;
                }
            }
            // Only the side changes, so left plus right stays twice the mid and the mono sum is
            // unaffected. With left 1, right 0 and a gain of 2 the result is 1.5 and -0.5, still 1
            // in sum.
            for (int i = 0; i < len; ++i)
                side[i] = dec[i] * amount + side[i] * g;
        }
        else
        {
            for (int i = 0; i < len; ++i)
                side[i] *= g;
        }

        // The low band replaces what is in the output, the other bands add to it; any other order
        // of calls would lose a band.
        if (low)
        {
            for (int i = 0; i < len; ++i)
            {
                outL[done + i] = mid[i] + side[i];
                outR[done + i] = mid[i] - side[i];
            }
        }
        else
        {
            for (int i = 0; i < len; ++i)
            {
                outL[done + i] += mid[i] + side[i];
                outR[done + i] += mid[i] - side[i];
            }
        }
    }
    decorrelationLowPassState[b] = lowPassState;
}

void MatchEngine::processSideEq(juce::AudioBuffer<float>& buffer, int n, const BlockTargets& t,
                                float c) noexcept
{
    bool any = false;
    for (int k = 0; k < numSideEqBands; ++k)
    {
        // Inactive engines glide back to 0 dB here as well.
        const float target = t.active ? t.sideEqDb[k] : 0.0f;
        sideEqGainDb[k] += (target - sideEqGainDb[k]) * c;
        if (std::abs(sideEqGainDb[k] - sideEqDesignedDb[k]) > 0.02f)
        {
            sideEqCoefficients[k] =
                peakingBiquad(sideEqCos[k], sideEqAlpha[k], std::pow(10.0, sideEqGainDb[k] / 40.0));
            sideEqDesignedDb[k] = sideEqGainDb[k];
        }
        any = any || std::abs(sideEqGainDb[k]) > 0.03f;
    }
    // sideEqRan gives the filters one more block after the last gain has come within 0.03 dB of
    // zero.
    if (any || sideEqRan)
    {
        // A band designed at exactly 0 dB, with its state at rest, gives out its input and
        // stays at rest: leaving it out changes nothing.
        const Biquad* coefficients[numSideEqBands];
        double* states[numSideEqBands];
        int count = 0;
        for (int k = 0; k < numSideEqBands; ++k)
        {
            // Skips bands that would hand back their input, so only those with gain or with state
            // still to run out cost time.
            if (MatchEngineFilters::isIdentity(sideEqCoefficients[k], sideEqState[k]))
                continue;
            coefficients[count] = &sideEqCoefficients[k];
            states[count++] = sideEqState[k];
        }
        float* left = buffer.getWritePointer(0);
        float* right = buffer.getWritePointer(1);
        double side[eqScratchSize];
        for (int start = 0; start < n; start += eqScratchSize)
        {
            const int len = std::min(eqScratchSize, n - start);
            float* l = left + start;
            float* r = right + start;
            for (int i = 0; i < len; ++i)
                side[i] = (static_cast<double>(l[i]) - r[i]) * 0.5;
            MatchEngineFilters::runSeries(side, len, coefficients, states, count);
            for (int i = 0; i < len; ++i)
            {
                // The mid is formed before l[i] and r[i] are overwritten, and passes around the
                // filters unchanged.
                const double mid = (static_cast<double>(l[i]) + r[i]) * 0.5;
                l[i] = static_cast<float>(mid + side[i]);
                r[i] = static_cast<float>(mid - side[i]);
            }
        }
    }
    sideEqRan = any;
}

// -----------------------------------------------------------------------------------------
void MatchEngine::processCompressor(juce::AudioBuffer<float>& buffer, int ch, int n,
                                    const BlockTargets& t) noexcept
{
    const float threshold = t.compressorThresholdDb;
    if (!(t.active && threshold < -0.1f))
    {
        // Off forgets the level and the reduction, so the next start begins without any gain
        // reduction.
        compressorMeanSquare = 0.0f;
        compressorReductionDb = 0.0f;
        return;
    }
    // `a` is the 30 ms attack, also used to smooth the level, and `r` the 500 ms release.
    const float a = static_cast<float>(std::exp(-1.0 / (0.03 * sampleRate)));
    const float r = static_cast<float>(std::exp(-1.0 / (0.5 * sampleRate)));
    // A one-sided input is averaged over one channel; dividing by two would count the silent
    // channel and read 3 dB too low.
    const float divisor = ch == 2 && !t.oneChannel ? 2.0f : 1.0f;
    float* data[2] = { nullptr, nullptr };
    for (int chan = 0; chan < ch; ++chan)
        data[chan] = buffer.getWritePointer(chan);

    float meanSquare = compressorMeanSquare;
    float reduction = compressorReductionDb;
    for (int i = 0; i < n; ++i)
    {
        float sum = 0.0f;
        for (int chan = 0; chan < ch; ++chan)
            sum += data[chan][i] * data[chan][i];
        meanSquare += (sum / divisor - meanSquare) * (1.0f - a);
        // Half the factor because the value is a power, not an amplitude. The floor of 1e-12, -120
        // dB, keeps the logarithm finite in silence.
        const float level = decibelsPerNeper * 0.5f * std::log(std::max(meanSquare, 1.0e-12f));
        // A ratio of 2 to 1: with a threshold of -20 dB a level of -12 dB asks for 4 dB of
        // reduction, a gain of 0.63.
        const float wanted = level > threshold ? (level - threshold) * 0.5f : 0.0f;
        const float k = wanted > reduction ? a : r;
        reduction += (wanted - reduction) * (1.0f - k);
        const float gain = reduction < 100.0f ? std::exp(-reduction * nepersPerDecibel) : 0.0f;
        // Both channels get the same gain, so the stereo image does not move.
        for (int chan = 0; chan < ch; ++chan)
            data[chan][i] *= gain;
    }
    compressorMeanSquare = meanSquare;
    compressorReductionDb = reduction;
}

void MatchEngine::processLimiter(juce::AudioBuffer<float>& buffer, int ch, int n,
                                 const BlockTargets& t) noexcept
{
    const float threshold = t.limiterThresholdDb;
    if (!(t.active && threshold < -0.1f))
    {
        limiterEnvelope = 0.0f;
        return;
    }
    // Converted once per block; the envelope is then compared in linear terms and a logarithm is
    // needed only above the threshold.
    const float thr = threshold > -100.0f ? dbToGain(threshold) : 0.0f;
    // 8 ms of attack and 150 ms of release on the envelope. There is no look-ahead, so peaks much
    // shorter than the attack pass with little reduction.
    const float attack = static_cast<float>(1.0 - std::exp(-1.0 / (0.008 * sampleRate)));
    const float release = static_cast<float>(1.0 - std::exp(-1.0 / (0.15 * sampleRate)));
    float* data[2] = { nullptr, nullptr };
    for (int chan = 0; chan < ch; ++chan)
        data[chan] = buffer.getWritePointer(chan);

    float envelope = limiterEnvelope;
    for (int i = 0; i < n; ++i)
    {
        // The louder channel drives the shared envelope.
        float peak = 0.0f;
        for (int chan = 0; chan < ch; ++chan)
            peak = std::max(peak, std::abs(data[chan][i]));
        envelope += (peak - envelope) * (peak > envelope ? attack : release);
        if (envelope > thr)
        {
            // Takes away two thirds of the excess, a ratio of 3 to 1: an envelope 6 dB over the
            // threshold is reduced by 4 dB and ends 2 dB over.
            const float reduction =
                std::max(decibelsPerNeper * std::log(envelope / thr), -100.0f) * 0.6666666f;
            const float gain = reduction < 100.0f ? std::exp(-reduction * nepersPerDecibel) : 0.0f;
            for (int chan = 0; chan < ch; ++chan)
                data[chan][i] *= gain;
        }
    }
    limiterEnvelope = envelope;
}

// -----------------------------------------------------------------------------------------
void MatchEngine::processFilters(juce::AudioBuffer<float>& buffer, int ch, int n, const BlockTargets& t,
                                 float c) noexcept
{
    float high = 10.0f;
    float low = 22000.0f;
    if (t.active)
    {
        // 0 means off and sends the glide to the resting frequency, so a filter sweeps out of the
        // range before it stops.
        high = t.highPassHz > 0.0f ? t.highPassHz : 10.0f;
        low = t.lowPassHz > 0.0f ? std::min(t.lowPassHz, 22000.0f) : 22000.0f;
    }
    // The glide multiplies, so it covers equal musical intervals in equal times: from 10 toward
    // 1000 Hz with c = 0.028 the first block reaches about 11.4 Hz. Both frequencies must be above
    // 0.
    currentHighPassHz *= std::pow(high / currentHighPassHz, c);
    currentLowPassHz *= std::pow(low / currentLowPassHz, c);
    // The glide only approaches its resting frequency, so a margin of 2 percent decides when a
    // filter counts as off.
    highPassOn = currentHighPassHz > 10.2f;
    lowPassOn = currentLowPassHz < 21560.0f;

    const auto design = [this](float current, bool highPass) noexcept
    {
        const double f = current < 10.0f ? 10.0 : std::min(static_cast<double>(current), 0.45 * sampleRate);
        const double w = 2.0 * pi * f / sampleRate;
        const double cosW = std::cos(w);
        // sin(w) / (2 Q) with Q = 0.7071, the Butterworth response without a peak at the corner.
        const double alpha = std::sin(w) / 1.41421356;
        Biquad q;
        if (highPass)
        {
            q.b0 = q.b2 = (1.0 + cosW) / 2.0 / (1.0 + alpha);
            q.b1 = -(1.0 + cosW) / (1.0 + alpha);
        }
        else
        {
            q.b0 = q.b2 = (1.0 - cosW) / 2.0 / (1.0 + alpha);
            q.b1 = (1.0 - cosW) / (1.0 + alpha);
        }
        q.a1 = -2.0 * cosW / (1.0 + alpha);
        q.a2 = (1.0 - alpha) / (1.0 + alpha);
        return q;
    };
    // A new design is made only after a move of more than 0.4 percent, so a settled filter is not
    // designed again.
    if (highPassOn && std::abs(currentHighPassHz / std::max(1.0f, designedHighPassHz) - 1.0f) > 0.004f)
    {
        highPassCoefficients = design(currentHighPassHz, true);
        designedHighPassHz = currentHighPassHz;
    }
    if (lowPassOn && std::abs(currentLowPassHz / std::max(1.0f, designedLowPassHz) - 1.0f) > 0.004f)
    {
        lowPassCoefficients = design(currentLowPassHz, false);
        designedLowPassHz = currentLowPassHz;
    }

    // A filter that is off has its state cleared, so it starts from rest when it comes back.
    for (int chan = 0; chan < ch; ++chan)
    {
        if (!highPassOn)
            filterState[chan][0][0] = filterState[chan][0][1] = 0.0;
        if (!lowPassOn)
            filterState[chan][1][0] = filterState[chan][1][1] = 0.0;
    }
    if (ch == 0 || (!highPassOn && !lowPassOn))
        return;

    const Biquad* coefficients[2];
    int filters[2];
    int count = 0;
    if (highPassOn)
    {
        coefficients[count] = &highPassCoefficients;
        filters[count++] = 0;
    }
    if (lowPassOn)
    {
        coefficients[count] = &lowPassCoefficients;
        filters[count++] = 1;
    }
    float* left = buffer.getWritePointer(0);
    if (ch == 1)
    {
        // With one filter running, count - 1 is 0 and the second entry repeats the first;
        // filters[1], which was never set then, is not read.
        double* states[2] = { filterState[0][filters[0]], filterState[0][filters[count - 1]] };
        double scratch[eqScratchSize];
        for (int start = 0; start < n; start += eqScratchSize)
        {
            const int len = std::min(eqScratchSize, n - start);
            for (int i = 0; i < len; ++i)
                scratch[i] = left[start + i];
            MatchEngineFilters::runSeries(scratch, len, coefficients, states, count);
            for (int i = 0; i < len; ++i)
                left[start + i] = static_cast<float>(scratch[i]);
        }
        return;
    }

    float* right = buffer.getWritePointer(1);
    double2 state[2][2];
    double2* states[2] = { state[0], state[1] };
    // Left and right share a vector as in processEq, and only the filters that run are gathered
    // and written back.
    for (int j = 0; j < count; ++j)
        for (int v = 0; v < 2; ++v)
            state[j][v] = double2 { filterState[0][filters[j]][v], filterState[1][filters[j]][v] };
    double2 scratch[eqScratchSize];
    for (int start = 0; start < n; start += eqScratchSize)
    {
        const int len = std::min(eqScratchSize, n - start);
        for (int i = 0; i < len; ++i)
            scratch[i] = double2 { left[start + i], right[start + i] };
        MatchEngineFilters::runSeries(scratch, len, coefficients, states, count);
        for (int i = 0; i < len; ++i)
        {
            left[start + i] = static_cast<float>(scratch[i][0]);
            right[start + i] = static_cast<float>(scratch[i][1]);
        }
    }
    for (int j = 0; j < count; ++j)
        for (int chan = 0; chan < 2; ++chan)
            for (int v = 0; v < 2; ++v)
                filterState[chan][filters[j]][v] = state[j][v][chan];
}

void MatchEngine::processOutputGain(juce::AudioBuffer<float>& buffer, int ch, int n,
                                    const BlockTargets& t) noexcept
{
    float target = 1.0f;
    if (t.active)
        target = t.trimDb > -100.0f ? dbToGain(t.trimDb) : 0.0f;
    // Applied after the trim, so mute wins over it, and works on an inactive engine too.
    if (t.mute)
        target = 0.0f;

    if (outputGain == target && target == 1.0f)
        return; // unity and settled: every sample would be multiplied by exactly 1

    float* data[2] = { nullptr, nullptr };
    for (int chan = 0; chan < ch; ++chan)
        data[chan] = buffer.getWritePointer(chan);
    float gain = outputGain;
    // In float arithmetic the glide stalls a little short of its target, where a step is smaller
    // than the rounding; near 1 that happens within about 0.00004. Testing the step itself finds
    // this point, which a comparison with the target would miss.
    if (gain + (target - gain) * 0.0008f == gain)
    {
        // Settled: every step leaves the gain as it is.
        for (int chan = 0; chan < ch; ++chan)
            for (int i = 0; i < n; ++i)
                data[chan][i] *= gain;
        return;
    }
    for (int i = 0; i < n; ++i)
    {
        // Smoothed per sample with a time constant of 1250 samples, 26 ms at 48 kHz and shorter at
        // higher rates.
        gain += (target - gain) * 0.0008f;
        for (int chan = 0; chan < ch; ++chan)
            data[chan][i] *= gain;
    }
    outputGain = gain;
}
