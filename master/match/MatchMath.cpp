/*
 * Turns the measured difference between a reference stem and a learned group into a correction.
 * compute() is the entry point: eqTargets() compares the two spectra with their levels removed and
 * smooths the result, solveEqGains() turns those targets into gains for overlapping peaking bands,
 * and level, width, dynamics and spread follow from plain differences. A step whose inputs are
 * missing or too quiet leaves its part of the default Correction untouched. No state is kept
 * between calls.
 */
#include "master/match/MatchMath.h"

#include <algorithm>
#include <cmath>

namespace MatchMath
{
namespace
{
constexpr int n = numEqBands;
constexpr int numBands = TonequillShared::numLtasBands;
constexpr double pivotEpsilon = 1.0e-9;
// Bands at or below this gain are skipped when responses are summed, which saves the square roots
// and logarithms for a contribution too small to matter.
constexpr float activeGainDb = 0.001f;
// ln(sqrt(2)): an EQ range edge fades in over a factor of 1.41 in frequency.
constexpr float rangeFadeLn = 0.3435897f;
// ln(1000): the 28-band grid spans 20 Hz to 20 kHz.

using Matrix = std::array<std::array<double, n + 1>, n>;

float clampGain(double x) noexcept
{
    const auto g = static_cast<float>(x);
    return g < -30.0f ? -30.0f : std::min(g, 30.0f);
}

// The +1 dB response matrix; symmetric, since the bands sit evenly on a log axis.
std::array<std::array<double, n>, n> unitResponseMatrix() noexcept
{
    // Row i, column k is the response at centre i of band k at +1 dB. The diagonal is 1, since a
    // band reaches its full gain at its own centre; the other entries are the spill into
    // neighbouring bands that the solver has to undo.
    const double unitGain = 1.0;
    std::array<std::array<double, n>, n> m {};
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k)
            m[i][k] = static_cast<float>(peakingResponseDb(eqBandCentreHz(i), eqBandCentreHz(k), unitGain));
    return m;
}

// Gauss-Jordan with partial pivoting; a column without a usable pivot yields 0.
std::array<double, n> solveLinear(const std::array<std::array<double, n>, n>& m,
                                  const std::array<double, n>& rhs) noexcept
{
    // The right-hand side travels as an extra column n, so row swaps and eliminations apply to it
    // as well.
    Matrix a {};
    for (int i = 0; i < n; ++i)
    {
        for (int k = 0; k < n; ++k)
            a[i][k] = m[i][k];
        a[i][n] = rhs[i];
    }

    for (int k = 0; k < n; ++k)
    {
        int pivot = k;
        for (int r = k + 1; r < n; ++r)
            if (std::abs(a[r][k]) > std::abs(a[pivot][k]))
                pivot = r;
        if (pivot != k)
            std::swap(a[pivot], a[k]);

        if (std::abs(a[k][k]) < pivotEpsilon)
            continue;

        for (int l = 0; l < n; ++l)
        {
            if (l == k)
                continue;
            // The column is cleared above the pivot as well as below it, so no back substitution
            // is needed and each unknown is a single division at the end.
            const double factor = -a[l][k] / a[k][k];
            for (int c = k; c <= n; ++c)
                a[l][c] += factor * a[k][c];
        }
    }

    std::array<double, n> x {};
    for (int k = 0; k < n; ++k)
        x[k] = std::abs(a[k][k]) < pivotEpsilon ? 0.0 : a[k][n] / a[k][k];
    return x;
}

float maxOf(const float* v, int count) noexcept
{
    // Also the result for an empty array or one whose values all lie below -200.
    float m = -200.0f;
    for (int i = 0; i < count; ++i)
        m = std::max(m, v[i]);
    return m;
}
} // namespace

double peakingResponseDb(float hz, float centreHz, double gainDb) noexcept
{
    const double w = static_cast<double>(hz / centreHz);
    const double q = static_cast<double>(eqBandQ);
    // The 40 makes this the square root of the amplitude gain. At the centre w is 1 and d is 0, so
    // the magnitude is a * a: +6 dB gives a = 1.413, magnitude 1.995 and 6 dB again. With 0 dB, up
    // equals down and the response is 0 dB at every frequency.
    const double a = std::pow(10.0, gainDb / 40.0);
    const double d = (1.0 - w * w) * (1.0 - w * w);
    const double up = w * a / q;
    const double down = w / (a * q);
    const double magnitude = std::sqrt(d + up * up) / std::sqrt(d + down * down);
    return 20.0 * std::log10(magnitude);
}

double eqResponseDb(const EqGains& gains, float hz) noexcept
{
    double sum = 0.0;
    for (int k = 0; k < n; ++k)
        if (std::abs(gains[k]) > activeGainDb)
            sum += peakingResponseDb(hz, eqBandCentreHz(k), gains[k]);
    return sum;
}

float eqRangeWeight(float hz, float fromHz, float toHz) noexcept
{
    float w = 1.0f;
    // Testing the edge first keeps the logarithm away from ratios of 1 or less. With fromHz = 100,
    // 120 Hz gives ln(1.2) / 0.3436 = 0.53, and from about 141 Hz up the weight is 1.
    if (fromHz > 0.0f)
        w = hz <= fromHz ? 0.0f : std::clamp(std::log(hz / fromHz) / rangeFadeLn, 0.0f, 1.0f);
    if (toHz < 1.0e8f)
        w *= hz >= toHz ? 0.0f : std::clamp(std::log(toHz / hz) / rangeFadeLn, 0.0f, 1.0f);
    return w;
}

double loudnessWeight(double hz) noexcept
{
    const double f2 = hz * hz;
    // At 38 Hz f2 is 1444, so highPass is 0.5 and its square 0.25, about -6 dB. Far above the
    // second corner the exponent nears 0.4, a power factor of 2.5 or about +4 dB. At 0 Hz the
    // weight is 0.
    const double highPass = f2 / (f2 + 1444.0);
    return highPass * highPass * std::pow(10.0, 0.4 * f2 / (f2 + 2825761.0));
}

EqGains solveEqGains(const EqGains& targets) noexcept
{
    const auto m = unitResponseMatrix();

    std::array<double, n> rhs {};
    for (int k = 0; k < n; ++k)
        rhs[k] = targets[k];
    // x keeps the unclamped solution through the passes below, while g is what the bands can
    // really deliver.
    auto x = solveLinear(m, rhs);

    EqGains g {};
    for (int k = 0; k < n; ++k)
        g[k] = clampGain(x[k]);

    // The dB response of a peaking band is not proportional to its gain: measure what
    // the clamped gains really give and solve again for the remainder.
    for (int pass = 0; pass < 2; ++pass)
    {
        std::array<double, n> residual {};
        for (int j = 0; j < n; ++j)
        {
            float reached = 0.0f;
            for (int k = 0; k < n; ++k)
                if (std::abs(g[k]) > activeGainDb)
                    reached +=
                        static_cast<float>(peakingResponseDb(eqBandCentreHz(j), eqBandCentreHz(k), g[k]));
            residual[j] = static_cast<double>(targets[j] - reached);
        }
        const auto d = solveLinear(m, residual);
        for (int k = 0; k < n; ++k)
        {
            x[k] += d[k];
            g[k] = clampGain(x[k]);
        }
    }
    return g;
}

std::optional<EqGains> eqTargets(const TonequillShared::StemProfile& reference, const float* learnedLtas,
                                 const Context& context) noexcept
{
    const float* ref = reference.ltas;
    // Bands more than 50 dB under the spectrum's own peak are ignored, so the test follows the
    // material's level; the fixed -65 limit below catches spectra that are quiet throughout.
    const float refFloor = maxOf(ref, numBands) - 50.0f;
    const float learnedFloor = maxOf(learnedLtas, numBands) - 50.0f;

    bool refCounts[numBands];
    bool learnedCounts[numBands];
    int both = 0;
    double refSum = 0.0;
    double learnedSum = 0.0;
    for (int i = 0; i < numBands; ++i)
    {
        const bool audible = ltasBandCentreHz(i) >= 25.0f;
        // With a mix spectrum, a stem band also has to lie within 24 dB of the mix; below that it
        // hardly shapes what is heard.
        refCounts[i] = audible && ref[i] > refFloor && ref[i] > -65.0f &&
                       (context.refMixLtas == nullptr || ref[i] > context.refMixLtas[i] - 24.0f);
        learnedCounts[i] = audible && learnedLtas[i] > learnedFloor && learnedLtas[i] > -65.0f;
        if (refCounts[i] && learnedCounts[i])
        {
            ++both;
            refSum += ref[i];
            learnedSum += learnedLtas[i];
        }
    }
    // Besides being too little to compare, a count of 0 would divide by zero in the means below.
    if (both < 4)
        return std::nullopt;

    // Both means cover the same bands, so subtracting them removes the level difference and leaves
    // only shape. Reference -20 with mean -25 is +5, learned -30 with mean -32 is +2: the band
    // asks for +3 dB.
    const auto meanRef = static_cast<float>(refSum / both);
    const auto meanLearned = static_cast<float>(learnedSum / both);

    float d[numBands];
    for (int i = 0; i < numBands; ++i)
    {
        const float c = ltasBandCentreHz(i);
        const float diff = (ref[i] - meanRef) - (learnedLtas[i] - meanLearned);
        if (refCounts[i] && learnedCounts[i])
            d[i] = diff;
        else if (learnedCounts[i] && c >= 25.0f && ref[i] > -65.0f)
            d[i] = std::min(0.0f, diff); // the reference has little here: only ever cut
        else
            d[i] = 0.0f;
        // The range is applied before smoothing, so the smoothed curve can still reach a little
        // past a closed edge.
        d[i] *= eqRangeWeight(c, context.eqFromHz, context.eqToHz);
    }

    // Half-width in bands, from 1 to 4. Smoothing 0.5 gives 2.5: two full neighbours on each side
    // plus a third at weight 0.5, a total weight of 6 away from the ends.
    const float width =
        context.curveSmoothing < 0.0f ? 1.0f : 1.0f + 3.0f * std::min(1.0f, context.curveSmoothing);
    const int whole = static_cast<int>(width);
    const float frac = width - static_cast<float>(whole);

    float s[numBands];
    for (int j = 0; j < numBands; ++j)
    {
        float sum = 0.0f;
        float weights = 0.0f;
        for (int k = std::max(j - whole - 1, 0); k <= std::min(j + whole + 1, numBands - 1); ++k)
        {
            const float w = std::abs(k - j) <= whole ? 1.0f : frac;
            if (w == 0.0f)
                continue;
            sum += w * d[k];
            weights += w;
        }
        // Dividing by the weights actually used keeps the average right at both ends of the grid,
        // where the window is cut short.
        s[j] = weights > 0.0f ? sum / weights : 0.0f;
    }

    EqGains targets {};
    for (int k = 0; k < n; ++k)
    {
        // The position is fractional on the 28-band grid: 5.25 takes 0.75 of band 5 and 0.25 of
        // band 6. Positions outside the grid take the end band, because t is held to 0..1 and
        // upper never passes the last index.
        const float x = TonequillShared::ltasBandPosition(eqBandCentreHz(k));
        const int i0 = std::clamp(static_cast<int>(std::floor(x)), 0, numBands - 1);
        const float t = std::clamp(x - static_cast<float>(i0), 0.0f, 1.0f);
        const int upper = std::min(i0, numBands - 2) + 1;
        targets[k] = std::clamp((1.0f - t) * s[i0] + t * s[upper], -30.0f, 30.0f);
    }
    return targets;
}

bool usesHitLoudness(float referenceHitLufs, float learnedHitLufs) noexcept
{
    // Both limits are exclusive, and a NaN fails the comparisons, so it falls back to integrated
    // loudness.
    const auto inside = [](float v) { return v > -60.0f && v < -1.0f; };
    return inside(referenceHitLufs) && inside(learnedHitLufs);
}

Correction compute(const TonequillShared::StemProfile& reference, float referenceMixLufs,
                   const float* learnedLtas, const float* learnedWidth, float learnedLufs,
                   float learnedMixLufs, const Context& context) noexcept
{
    Correction out;
    if (reference.valid == 0)
        return out;

    if (const auto targets = eqTargets(reference, learnedLtas, context))
        out.eqGainDb = solveEqGains(*targets);

    if (referenceMixLufs > -60.0f && reference.lufs > -60.0f && learnedLufs > -60.0f &&
        learnedMixLufs > -60.0f)
    {
        // Hits describe a drum's level better than its integrated loudness, which the
        // gaps between hits pull down.
        const bool hits = usesHitLoudness(reference.hit, context.learnedHitLufs);
        const float refLevel = hits ? reference.hit : reference.lufs;
        const float learnedLevel = hits ? context.learnedHitLufs : learnedLufs;
        // Compares how each group sits in its own mix. Reference -20 in a -14 mix is -6, learned
        // -25 in a -15 mix is -10, so the group gets +4 dB. The mix side stays integrated loudness
        // even when hits are compared.
        out.groupGainDb =
            std::clamp((refLevel - referenceMixLufs) - (learnedLevel - learnedMixLufs), -24.0f, 24.0f);
    }

    for (int m = 0; m < numWidthBands; ++m)
    {
        const float r = reference.width[m];
        if (r <= -50.0f)
            continue;
        // A learned side signal above -35 can be scaled: -10 wanted against -16 learned gives +6
        // dB. Below that, only a reference wider than -30 asks for decorrelation; anything
        // narrower is left alone.
        if (learnedWidth[m] > -35.0f)
            out.widthGainDb[m] = std::clamp(r - learnedWidth[m], -12.0f, 12.0f);
        else if (r > -30.0f)
            out.decorrelationDb[m] = std::min(r, 0.0f); // near mono: raising the side would only raise noise
    }

    // The first 1.5 dB of extra crest is tolerated: 14 learned against 10 in the reference gives
    // 2.5. A learned group with less crest than the reference gets 0, never a negative value.
    if (context.learnedCrestDb > 0.0f && reference.crest > 0.0f)
        out.dynamicsDb = std::clamp(context.learnedCrestDb - reference.crest - 1.5f, 0.0f, 6.0f);

    // Unlike crest, a spread of 0 counts as measured. The tolerance is 1 dB, so 7 against 4 gives
    // 2.
    if (context.learnedSpreadDb >= 0.0f && reference.spread >= 0.0f)
        out.spreadDb = std::clamp(context.learnedSpreadDb - reference.spread - 1.0f, 0.0f, 8.0f);

    return out;
}
} // namespace MatchMath
