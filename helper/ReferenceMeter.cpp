/*
 * Measures audio block by block. processBlockAudio updates the peaks, runs each sample through two
 * K-weighting filters and adds its square to a running sum per channel. After every 100 ms of
 * frames storeSubBlock moves those sums into a 30-slot ring, from which momentary, short-term and,
 * through a histogram, integrated loudness follow. The spectrum path is separate: samples gather
 * in 2048-frame buffers, and spectrumBlock folds each full buffer into long-term band averages.
 * prepare has to run first, since it sizes the buffers and designs the filters for the sample
 * rate.
 */
#include "ReferenceMeter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace helper
{
namespace
{
// Indexed by channel position. Channel 3 has weight zero, so it adds nothing to loudness although
// its peaks still count.
constexpr double channelWeights[ReferenceMeter::maxChannels] = { 1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.0, 1.0 };

// Four times oversampling: the three phases between the two middle samples of eight.
constexpr float phase1[8] = { -0.00582638988f, 0.0401947685f,  -0.139824897f, 0.890230119f,
                              0.274374247f,    -0.0767304227f, 0.0181583092f, -0.000575719983f };
// The halfway phase is symmetric. The three-quarter phase is phase1 read backwards, so two tables
// serve all three phases.
constexpr float phase2[8] = { -0.00345092011f, 0.0391804203f, -0.146262407f, 0.61053288f,
                              0.61053288f,     -0.146262407f, 0.0391804203f, -0.00345092011f };

// Turns a weighted mean square into LUFS with a floor of -120: 1.0 gives -0.691 and 0.01 gives
// -20.691. The negated comparison also sends NaN to the floor.
float loudnessOf(double z) noexcept
{
    if (!(z > 0.0) || !std::isfinite(z))
        return -120.0f;
    return static_cast<float>(std::max(-0.691 + 10.0 * std::log10(z), -120.0));
}
} // namespace

// Both stages come from a bilinear transform, with K the prewarped corner frequency. Coefficients
// are divided by a0 because runBiquad assumes a0 is 1. The high-pass numerator stays at 1, -2, 1,
// which sums to zero and so removes any constant offset.
void designKWeighting(double fs, Biquad& shelf, Biquad& highPass) noexcept
{
    {
        const double f0 = 1681.974450955533, Q = 0.7071752369554196;
        const double Vh = 1.5848647011308556, Vb = 1.2587209302325617;
        const double K = std::tan(M_PI * f0 / fs);
        const double a0 = 1.0 + K / Q + K * K;
        shelf.b0 = (Vh + Vb * K / Q + K * K) / a0;
        shelf.b1 = 2.0 * (K * K - Vh) / a0;
        shelf.b2 = (Vh - Vb * K / Q + K * K) / a0;
        shelf.a1 = 2.0 * (K * K - 1.0) / a0;
        shelf.a2 = (1.0 - K / Q + K * K) / a0;
    }
    {
        const double f0 = 38.13547087602444, Q = 0.5003270373238773;
        const double K = std::tan(M_PI * f0 / fs);
        const double a0 = 1.0 + K / Q + K * K;
        highPass.b0 = 1.0;
        highPass.b1 = -2.0;
        highPass.b2 = 1.0;
        highPass.a1 = 2.0 * (K * K - 1.0) / a0;
        highPass.a2 = (1.0 - K / Q + K * K) / a0;
    }
}

// Works in two passes: the first averages what clears the absolute gate, the second averages again
// above a gate 10 below that mean. With equal numbers of blocks at -20 and -50, the first mean is
// about -23, the gate about -33, and only the -20 blocks count. Gates are compared with bin
// centres, but the stored energies keep the averages free of bin rounding.
std::optional<float> gatedLoudness(const GatingHistogram& h, float g) noexcept
{
    const double absoluteGate = -70.0 - g;
    uint64_t n = 0;
    double e = 0.0;
    for (int i = 0; i < GatingHistogram::bins; ++i)
        if (-110.0 + 0.1 * (i + 0.5) > absoluteGate)
        {
            n += h.counts[static_cast<size_t>(i)];
            e += h.energies[static_cast<size_t>(i)];
        }
    if (n == 0)
        return std::nullopt;
    const double mean = e / static_cast<double>(n);
    // A mean that has no usable logarithm yields -130, which leaves the absolute gate in charge
    // for ordinary values of g.
    const double relative = mean > 0.0 && std::isfinite(mean)
                                ? std::max(-0.691 + 10.0 * std::log10(mean), -120.0) - 10.0
                                : -130.0;
    const double gate = std::max(relative, absoluteGate);
    n = 0;
    e = 0.0;
    for (int i = 0; i < GatingHistogram::bins; ++i)
        if (-110.0 + 0.1 * (i + 0.5) > gate)
        {
            n += h.counts[static_cast<size_t>(i)];
            e += h.energies[static_cast<size_t>(i)];
        }
    if (n == 0)
        return std::nullopt;
    const double L = -0.691 + 10.0 * std::log10(e / static_cast<double>(n));
    if (!std::isfinite(L))
        return std::nullopt;
    return static_cast<float>(L);
}

ReferenceMeter::ReferenceMeter()
{
    bandDb.fill(-80.0f);
}

void ReferenceMeter::prepare(double sampleRate, int)
{
    rate = sampleRate;
    designKWeighting(rate, shelf, highPass);
    subBlockSize = std::max(1, static_cast<int>(std::lround(0.1 * rate)));
    // These sizes depend only on fftSize, so a later prepare with another rate keeps the buffers
    // and merely resets the measurements.
    if (fft == nullptr)
    {
        fft = std::make_unique<TonequillShared::RealFft>(fftOrder);
        work = std::make_unique<TonequillShared::FftBuffer>(fftSize);
        window.resize(fftSize);
        double sum = 0.0;
        for (int i = 0; i < fftSize; ++i)
        {
            window[static_cast<size_t>(i)] =
                static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / static_cast<double>(fftSize - 1)));
            sum += window[static_cast<size_t>(i)];
        }
        // Normalised so the window's samples average 1.
        const float scale = static_cast<float>(fftSize / sum);
        for (auto& w : window)
            w *= scale;
        input[0].assign(fftSize, 0.0f);
        input[1].assign(fftSize, 0.0f);
        power.assign(fftSize / 2 + 1, 0.0f);
    }
    resetLoudnessAndPeaks();
    resetSpectrum();
}

void ReferenceMeter::resetLoudnessAndPeaks() noexcept
{
    resetShortTerm();
    gating.clear();
    integratedLufs = -120.0f;
    maxPeakLinear = 0.0f;
    maxTruePeakLinear = 0.0f;
    blockPeakLinear = 0.0f;
    hold = 0.0f;
    peakDb = -100.0f;
}

// Leaves the histogram, integrated loudness and maximum peaks alone. Setting filled to zero makes
// the windows count as empty until new sub-blocks arrive.
void ReferenceMeter::resetShortTerm() noexcept
{
    for (auto& s : states)
        std::fill(std::begin(s), std::end(s), 0.0);
    std::fill(std::begin(sums), std::end(sums), 0.0);
    for (auto& r : ring)
        std::fill(std::begin(r), std::end(r), 0.0);
    for (auto& h : history)
        std::fill(std::begin(h), std::end(h), 0.0f);
    sampleCounter = filled = ringIndex = 0;
    shortTermLufs = momentaryLufs = -120.0f;
    blockTruePeakLinear.store(0.0f);
}

void ReferenceMeter::resetSpectrum() noexcept
{
    bandSums.fill(0.0);
    spectrumBlocks = 0;
    bandDb.fill(-80.0f);
    fillPosition = 0;
}

void ReferenceMeter::processBlockAudio(const float* const* channels, int numChannels, int frames,
                                       bool withSpectrum) noexcept
{
    blocks.fetch_add(1);
    const int used = std::min(numChannels, maxChannels);
    float peak = 0.0f;
    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < frames; ++i)
            peak = std::max(peak, std::abs(channels[c][i]));
    // std::max keeps the old peak when compared with NaN, so NaN samples have already dropped out
    // and this catches infinity.
    if (!std::isfinite(peak))
        peak = 0.0f;
    blockPeakLinear = peak;
    maxPeakLinear = std::max(maxPeakLinear, peak);

    // Rises at once and decays exponentially with a 0.22 s time constant, whatever the block
    // length: 441 frames at 44100 Hz multiply hold by about 0.956.
    if (peak > hold)
        hold = peak;
    else
        hold *= static_cast<float>(std::exp(std::max(frames, 1) / (rate * -0.22)));
    peakDb = hold > 0.0f ? std::max(20.0f * std::log10(hold), -100.0f) : -100.0f;

    if (used >= 1 && frames >= 1)
    {
        float blockTrue = 0.0f;
        channelsInUse = used;
        for (int i = 0; i < frames; ++i)
        {
            for (int c = 0; c < used; ++c)
            {
                const float raw = channels[c][i];
                float* h = history[c];
                // history carries over between blocks, so interpolation has no seam. The points
                // computed lie between h[3] and h[4], a few samples behind the newest one.
                std::memmove(h, h + 1, 7 * sizeof(float));
                h[7] = raw;
                float p1 = 0.0f, p2 = 0.0f, p3 = 0.0f;
                for (int k = 0; k < 8; ++k)
                {
                    p1 += phase1[k] * h[k];
                    p2 += phase2[k] * h[k];
                    p3 += phase1[7 - k] * h[k];
                }
                const float tp = std::max({ std::abs(raw), std::abs(p1), std::abs(p2), std::abs(p3) });
                if (std::isfinite(tp))
                {
                    blockTrue = std::max(blockTrue, tp);
                    maxTruePeakLinear = std::max(maxTruePeakLinear, tp);
                }
                // A NaN or infinity would stay in the recursive filter states for good, so it
                // enters as silence.
                const double x = std::isfinite(raw) ? static_cast<double>(raw) : 0.0;
                // The first two states of a channel belong to the shelf and the last two to the
                // high-pass.
                const double y = runBiquad(highPass, states[c] + 2, runBiquad(shelf, states[c], x));
                sums[c] += y * y;
            }
            // The count runs across calls: at 48000 Hz a sub-block is 4800 frames, so with
            // 512-frame blocks it ends inside the tenth.
            if (++sampleCounter >= subBlockSize)
            {
                sampleCounter = 0;
                storeSubBlock();
            }
        }
        blockTruePeakLinear.store(blockTrue);
    }
    if (withSpectrum)
    {
        const int sc = std::min(numChannels, 2);
        for (int i = 0; i < frames && sc > 0; ++i)
        {
            for (int c = 0; c < sc; ++c)
                input[c][static_cast<size_t>(fillPosition)] = channels[c][i];
            if (++fillPosition == fftSize)
            {
                fillPosition = 0;
                spectrumChannels = sc;
                spectrumBlock();
            }
        }
    }
}

// count must lie in 1 to 30. Adding 30 before the modulo keeps the index from going negative: with
// ringIndex 0, the newest slot is 29.
double ReferenceMeter::meanSquareOfLast(int count) const noexcept
{
    double z = 0.0;
    for (int c = 0; c < channelsInUse; ++c)
    {
        double s = 0.0;
        for (int k = 1; k <= count; ++k)
            s += ring[c][(ringIndex - k + 30) % 30];
        z += channelWeights[c] * s;
    }
    return z / (static_cast<double>(count) * subBlockSize);
}

float ReferenceMeter::shortTermQuietest() const noexcept
{
    if (filled < 30)
        return -120.0f;
    // Sums of squares are never negative, so -1 can mark that no sub-block has been seen yet.
    double quietest = -1.0;
    for (int k = 0; k < 30; ++k)
    {
        double z = 0.0;
        for (int c = 0; c < channelsInUse; ++c)
            z += channelWeights[c] * ring[c][k];
        quietest = quietest < 0.0 ? z : std::min(quietest, z);
    }
    return loudnessOf(quietest / subBlockSize);
}

void ReferenceMeter::storeSubBlock() noexcept
{
    // Storing all channels writes zero for those not fed, instead of leaving a value from 30
    // sub-blocks ago.
    for (int c = 0; c < maxChannels; ++c)
    {
        ring[c][ringIndex] = sums[c];
        sums[c] = 0.0;
    }
    ringIndex = (ringIndex + 1) % 30;
    const int before = filled;
    if (filled < 30)
        ++filled;
    // The fourth sub-block completes the first 400 ms window. From then on each new one yields a
    // window overlapping the previous by 300 ms.
    if (before < 3)
        return;

    const double z = meanSquareOfLast(4);
    momentaryLufs = loudnessOf(z);

    if (z > 0.0 && std::isfinite(z))
    {
        const double Lb = std::max(-0.691 + 10.0 * std::log10(z), -120.0);
        if (Lb > -110.0)
        {
            // A loudness of -22.95 gives 870.5 and lands in bin 870. The clamp puts anything above
            // the top bin into the last one.
            const int bin = std::clamp(static_cast<int>((Lb + 110.0) / 0.1), 0, GatingHistogram::bins - 1);
            gating.counts[static_cast<size_t>(bin)] += 1;
            gating.energies[static_cast<size_t>(bin)] += z;
        }
    }
    const auto L = gatedLoudness(gating, 0.0f);
    // Once the first window is complete, -70 stands for both an empty gate result and anything
    // lower.
    integratedLufs = L && *L > -70.0f ? *L : -70.0f;

    if (filled >= 30)
        shortTermLufs = loudnessOf(meanSquareOfLast(30));
}

void ReferenceMeter::spectrumBlock() noexcept
{
    const int sc = spectrumChannels;
    double squares = 0.0;
    for (int c = 0; c < sc; ++c)
        for (float v : input[c])
            squares += static_cast<double>(v) * v;
    const double rms = std::sqrt(squares / (sc * fftSize));
    // Near-silent buffers, below about -70 dB RMS, return before spectrumBlocks is raised, so
    // pauses do not pull the average down.
    if (!(rms >= 0.000316) || !std::isfinite(rms))
        return;
    std::fill(power.begin(), power.end(), 0.0f);
    for (int c = 0; c < sc; ++c)
    {
        float* t = work->time();
        for (int i = 0; i < fftSize; ++i)
            t[i] = input[c][static_cast<size_t>(i)] * window[static_cast<size_t>(i)];
        fft->forward(*work);
        const auto* bins = work->bins();
        for (int k = 0; k <= fftSize / 2; ++k)
            power[static_cast<size_t>(k)] += std::norm(bins[k]);
    }
    ++spectrumBlocks;
    for (int b = 0; b < numBands; ++b)
    {
        const float lower = TonequillShared::ltasBandEdgeHz(b);
        const float upper = TonequillShared::ltasBandEdgeHz(b + 1);
        // A bin is rate / 2048 wide, about 21.5 Hz at 44100, so an edge at 100 Hz falls in bin 4.
        // Narrow low bands can have both edges in one bin and are then given that single bin.
        int lo = std::clamp(static_cast<int>(lower * fftSize / static_cast<float>(rate)), 0, fftSize / 2);
        int hi = std::clamp(static_cast<int>(upper * fftSize / static_cast<float>(rate)), 0, fftSize / 2);
        if (hi <= lo)
            hi = lo + 1;
        double s = 0.0;
        for (int k = lo; k < hi && k <= fftSize / 2; ++k)
            s += power[static_cast<size_t>(k)];
        // Dividing by bins and channels makes this a mean power per bin, so wide bands and stereo
        // input do not read higher.
        bandSums[static_cast<size_t>(b)] += s / ((hi - lo) * sc);
        const double mean = bandSums[static_cast<size_t>(b)] / static_cast<double>(spectrumBlocks);
        bandDb[static_cast<size_t>(b)] =
            mean > 0.0 ? std::max(static_cast<float>(10.0 * std::log10(mean)), -80.0f) : -80.0f;
    }
}
} // namespace helper
