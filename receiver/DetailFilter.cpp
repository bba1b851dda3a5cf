#include "DetailFilter.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double pi = 3.14159265358979323846;
} // namespace

int DetailFilter::orderFor(double rate) noexcept
{
    return 14 + (rate > 50000.0 ? 1 : 0) + (rate > 100000.0 ? 1 : 0);
}

std::unique_ptr<juce::AudioBuffer<float>> DetailFilter::design(const float (&curveDb)[numBands], double rate)
{
    sampleRate = rate;
    const int newOrder = orderFor(rate);
    if (fft == nullptr || newOrder != order)
    {
        order = newOrder;
        irLength = 1 << order;
        fftSize = 4 * irLength;
        fft = std::make_unique<TonequillShared::RealFft>(order + 2);
        workspace = std::make_unique<TonequillShared::FftBuffer>(fftSize);
    }
    const int F = fftSize;
    const int half = F / 2;
    const float scale = 1.0f / static_cast<float>(F); // the transforms are unnormalised
    std::complex<float>* bins = workspace->bins();
    float* time = workspace->time();

    // Natural log of the wanted amplitude on the FFT grid, read off the band curve by
    // linear interpolation in band index; it fades to 0 within half an octave outside it.
    constexpr float log2Of1000 = 9.965784f;
    constexpr float dbToNeper = 0.11512925f; // ln(10) / 20
    for (int k = 0; k <= half; ++k)
    {
        const double f = k * rate / F;
        float value = 0.0f;
        if (f > 1.0)
        {
            const float x = TonequillShared::fineBandPosition(static_cast<float>(f));
            const float t = std::clamp(x, 0.0f, static_cast<float>(numBands - 1));
            const int i = std::min(static_cast<int>(t), numBands - 2);
            const float frac = t - static_cast<float>(i);
            const float v = (1.0f - frac) * curveDb[i] + frac * curveDb[i + 1];
            const float fade = std::clamp(1.0f - 2.0f * std::abs(x - t) * log2Of1000 / numBands, 0.0f, 1.0f);
            value = fade * v * dbToNeper;
        }
        bins[k] = { value, 0.0f };
    }

    // The log magnitude is real and even, so its cepstrum is real.
    fft->inverse(*workspace);

    // Fold the real cepstrum into a causal one: its transform is the log spectrum of the
    // minimum-phase filter with the same magnitude.
    time[0] *= scale;
    time[half] *= scale;
    for (int n = 1; n < half; ++n)
        time[n] *= 2.0f * scale;
    std::fill(time + half + 1, time + F, 0.0f);

    fft->forward(*workspace);
    for (int k = 0; k <= half; ++k)
        bins[k] = std::exp(bins[k]);
    fft->inverse(*workspace);

    // Keep the first N samples; a raised-cosine over the last eighth ends the response
    // without a step.
    const int N = irLength;
    const int tail = N / 8;
    const int keep = N - tail;
    auto ir = std::make_unique<juce::AudioBuffer<float>>(1, N);
    float* out = ir->getWritePointer(0);
    for (int n = 0; n < N; ++n)
    {
        const float window =
            n < keep ? 1.0f
                     : static_cast<float>(0.5 + 0.5 * std::cos(pi * (n - keep) / static_cast<double>(tail)));
        out[n] = time[n] * scale * window;
    }
    return ir;
}

DetailDecision decideDetailDesign(const float (&curveDb)[DetailFilter::numBands],
                                  const float (&lastCurveDb)[DetailFilter::numBands], bool enginePrepared,
                                  std::atomic<bool>& designRequested) noexcept
{
    float diff = 0.0f;
    float peak = 0.0f;
    for (int m = 0; m < DetailFilter::numBands; ++m)
    {
        diff = std::max(diff, std::abs(curveDb[m] - lastCurveDb[m]));
        peak = std::max(peak, std::abs(curveDb[m]));
    }
    DetailDecision d;
    if (!(peak > 0.05f) || !enginePrepared)
        return d;
    d.design = diff > 0.05f || designRequested.exchange(false);
    d.active = true;
    return d;
}

namespace
{
// Loudness weight: the K-weighting power response, approximated.
double kWeight(double f) noexcept
{
    const double f2 = f * f;
    const double hp = f2 / (f2 + 1444.0);
    return hp * hp * std::pow(10.0, 0.4 * f2 / (f2 + 2825761.0));
}

// Power response (dB) at `f` of one peaking band at `f0`. With a sample rate it is the
// engine's own digital band, whose boost falls away toward the Nyquist frequency faster
// than the analog prototype's: bright material would otherwise be compensated for gain
// it never gets.
double peakingPowerDb(double f0, double gainDb, double q, double f, double rate) noexcept
{
    const double a = std::pow(10.0, gainDb / 40.0);
    if (rate > 0.0)
    {
        f0 = std::min(f0, 0.45 * rate);
        if (f >= 0.5 * rate)
            return 0.0;
        const double w0 = 2.0 * pi * f0 / rate;
        const double alpha = std::sin(w0) / (2.0 * q);
        const double c = std::cos(w0);
        const std::complex<double> z1 = std::polar(1.0, -2.0 * pi * f / rate);
        const std::complex<double> z2 = z1 * z1;
        const auto num = (1.0 + alpha * a) - 2.0 * c * z1 + (1.0 - alpha * a) * z2;
        const auto den = (1.0 + alpha / a) - 2.0 * c * z1 + (1.0 - alpha / a) * z2;
        return 20.0 * std::log10(std::abs(num) / std::abs(den));
    }
    const double x = f / f0;
    const double re = 1.0 - x * x;
    const double num = std::sqrt(re * re + (a * x / q) * (a * x / q));
    const double den = std::sqrt(re * re + (x / (a * q)) * (x / (a * q)));
    return 20.0 * std::log10(num / den);
}

// Sum of the peaking responses of the bands, in dB.
double eqResponseDb(const float (&gainsDb)[TonequillShared::numEqBands], double f, double rate) noexcept
{
    const auto q = static_cast<double>(TonequillShared::eqBandQ);
    double sum = 0.0;
    for (int l = 0; l < TonequillShared::numEqBands; ++l)
    {
        const double g = gainsDb[l];
        if (!(std::abs(g) > 0.001))
            continue;
        sum += peakingPowerDb(TonequillShared::eqBandCentreHz(l), g, q, f, rate);
    }
    return sum;
}
} // namespace

double widthPowerRatio(const WidthStageChange& width, double hz, double rate) noexcept
{
    using TonequillShared::sideBandEdges;
    const int band = TonequillShared::widthBandOf(hz);
    double sideEq = 0.0;
    for (int k = 0; k < TonequillShared::numSideEqBands; ++k)
    {
        const double g = width.sideEqDb[k];
        if (!(std::abs(g) > 0.001))
            continue;
        sideEq +=
            peakingPowerDb(TonequillShared::sideBandCentreHz(k), g, TonequillShared::sideEqBandQ, hz, rate);
    }
    int octave = 0;
    while (octave < TonequillShared::numSideEqBands - 1 && hz >= sideBandEdges[octave + 1])
        ++octave;
    const bool inside = hz >= sideBandEdges[0] && hz < sideBandEdges[TonequillShared::numSideEqBands];
    const float octaveDb = width.octaveSideToMidDb[octave];
    const double ratio =
        std::pow(10.0, (inside && std::isfinite(octaveDb) ? octaveDb : width.sideToMidDb[band]) / 10.0);
    const double g = width.sideGain[band];
    const double d = width.decorrelation[band];
    // The decorrelated side is the mid through a unit-energy filter: the mid's power.
    const double side = std::pow(10.0, sideEq / 10.0) * (g * g * ratio + d * d);
    return (1.0 + side) / (1.0 + ratio);
}

float loudnessCompensationDb(const float (&eqGainsDb)[TonequillShared::numEqBands],
                             const float (&ltas)[TonequillShared::numLtasBands],
                             const float (&fineDb)[TonequillShared::numFineBands],
                             const float (&fineCurveDb)[TonequillShared::numFineBands],
                             const WidthStageChange& width, double rate) noexcept
{
    double num = 0.0;
    double den = 0.0;
    for (int k = 0; k < TonequillShared::numLtasBands; ++k)
    {
        if (!(ltas[k] > -79.0f))
            continue;
        const double f = TonequillShared::ltasBandCentreHz(k);
        const double w = kWeight(f) * f * std::pow(10.0, ltas[k] / 10.0);
        num += std::pow(10.0, eqResponseDb(eqGainsDb, f, rate) / 10.0) * widthPowerRatio(width, f, rate) * w;
        den += w;
    }
    const double c28 = den > 0.0 ? std::clamp(10.0 * std::log10(num / den), -12.0, 12.0) : 0.0;

    bool anyFine = false;
    for (float v : fineDb)
        anyFine = anyFine || v > -79.0f;
    if (!anyFine)
        return static_cast<float>(c28);

    double num2 = 0.0;
    double den2 = 0.0;
    for (int m = 0; m < TonequillShared::numFineBands; ++m)
    {
        if (!(fineDb[m] > -79.0f))
            continue;
        const double f = TonequillShared::fineBandCentreHz(m);
        const double v = kWeight(f) * f * widthPowerRatio(width, f, rate) *
                         std::pow(10.0, (fineDb[m] + eqResponseDb(eqGainsDb, f, rate)) / 10.0);
        num2 += std::pow(10.0, fineCurveDb[m] / 10.0) * v;
        den2 += v;
    }
    const double cFine = (num2 > 0.0 && den2 > 0.0) ? 10.0 * std::log10(num2 / den2) : 0.0;
    return static_cast<float>(std::clamp(c28 + cFine, -12.0, 12.0));
}
