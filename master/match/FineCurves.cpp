/*
 * Turns a group's smoothing amount into one of two curves on the fine grid, or into zeros. Above
 * 0.5 the result is the group's own EQ response blurred by a Gaussian, minus the response itself,
 * so that adding it to the EQ gives the blurred curve. Below 0.5, and only without nested groups,
 * it is the reference-minus-learned difference averaged narrowly minus the same difference
 * averaged widely, which leaves the detail and drops the broad shape. No state is kept between
 * calls.
 */
#include "master/match/FineCurves.h"

#include <algorithm>
#include <cmath>

namespace MatchMath
{
namespace
{
constexpr int numPoints = numFinePoints;
constexpr int numBands = TonequillShared::numLtasBands;
constexpr int maxSmoothingReach = 34; // ceil(3 x 0.5 octave / fineStepOctaves)

FineCurve smoothedEqCurve(const EqGains& gains, double sigma) noexcept
{
    const int reach = static_cast<int>(std::ceil(3.0 * sigma / fineStepOctaves));
    // Sampled past both ends of the grid, so every point gets a full window. At the largest sigma,
    // 0.5 octave, reach is ceil(33.7) = 34, which just fits.
    std::array<double, numPoints + 2 * maxSmoothingReach> response {};
    for (int x = -reach; x < numPoints + reach; ++x)
    {
        const float hz = fineBandCentreHz(x);
        response[static_cast<size_t>(x + reach)] = eqResponseDb(gains, hz);
    }

    FineCurve curve {};
    for (int j = 0; j < numPoints; ++j)
    {
        double sum = 0.0;
        double weights = 0.0;
        for (int d = -reach; d <= reach; ++d)
        {
            const double z = d * fineStepOctaves / sigma;
            const double w = std::exp(-0.5 * z * z);
            sum += w * response[static_cast<size_t>(j + d + reach)];
            weights += w;
        }
        curve[j] = static_cast<float>(sum / weights - response[static_cast<size_t>(j + reach)]);
    }
    return curve;
}

void spectrumOnFineGrid(const float* ltas, float* out) noexcept
{
    for (int j = 0; j < numPoints; ++j)
    {
        // Eight fine points share one band. Point 4 lands at 0.0625, almost on band 0; points 0 to
        // 3 fall below band 0 and the clamps hold them at its value.
        const float x = (static_cast<float>(j) + 0.5f) * 0.125f - 0.5f;
        const int i0 = std::clamp(static_cast<int>(std::floor(x)), 0, numBands - 1);
        const int upper = std::min(i0, numBands - 2) + 1;
        const float t = std::clamp(x - static_cast<float>(i0), 0.0f, 1.0f);
        out[j] = (1.0f - t) * ltas[i0] + t * ltas[upper];
    }
}

struct GaussianSums
{
    double plain = 0.0;    // sum of window weights
    double covered = 0.0;  // sum of window weights at usable points
    double weighted = 0.0; // sum of window weights x difference at usable points
};

GaussianSums gaussianSums(int j, double sigma, const float* diff, const float* usable) noexcept
{
    const int half = std::max(1, static_cast<int>(std::ceil(3.0 * sigma / fineStepOctaves)));
    GaussianSums s;
    for (int k = std::max(0, j - half); k <= std::min(j + half, numPoints - 1); ++k)
    {
        const double z = (k - j) * fineStepOctaves / sigma;
        const double w = std::exp(-0.5 * z * z);
        s.plain += w;
        s.covered += w * usable[k];
        s.weighted += w * usable[k] * diff[k];
    }
    return s;
}

double usableMean(const GaussianSums& s) noexcept
{
    return s.covered > 1.0e-6 ? s.weighted / s.covered : 0.0;
}

FineCurve detailCurve(const FineCurveInput& in) noexcept
{
    FineCurve curve {};
    float r[numPoints];
    float l[numPoints];
    // Both prints or neither: a fine print set against an interpolated spectrum would show false
    // detail.
    if (in.referenceFine != nullptr && in.learnedFine != nullptr && in.referenceFine->valid != 0 &&
        in.learnedFine->valid != 0)
    {
        std::copy_n(in.referenceFine->fineDb, numPoints, r);
        std::copy_n(in.learnedFine->fineDb, numPoints, l);
    }
    else
    {
        spectrumOnFineGrid(in.referenceLtas, r);
        spectrumOnFineGrid(in.learnedLtas, l);
    }

    const float maxR = std::max(-200.0f, *std::max_element(r, r + numPoints));
    const float maxL = std::max(-200.0f, *std::max_element(l, l + numPoints));

    float diff[numPoints];
    float usable[numPoints];
    int usableCount = 0;
    for (int j = 0; j < numPoints; ++j)
    {
        const bool ok = fineBandCentreHz(j) >= 25.0f && r[j] > -70.0f && r[j] > maxR - 80.0f &&
                        l[j] > -70.0f && l[j] > maxL - 80.0f;
        diff[j] = ok ? r[j] - l[j] : 0.0f;
        usable[j] = ok ? 1.0f : 0.0f;
        usableCount += ok ? 1 : 0;
    }
    if (usableCount < 32)
        return curve;

    // Grows from 0.02 octave at smoothing 0 to 0.6 at 0.5. There it equals the wide window, so the
    // detail fades to zero instead of jumping.
    float narrowFloor = 0.02f * std::pow(0.6f / 0.02f, 2.0f * in.smoothing);
    if (in.busSourced)
        narrowFloor =
            std::max(narrowFloor, 0.08f); // a bus pass is a sum of tracks: its fine detail is less its own

    for (int j = 0; j < numPoints; ++j)
    {
        const float hz = fineBandCentreHz(j);
        // Finer than about 3 Hz the analysis cannot resolve anything.
        const double resolution = std::max(std::log2(1.0 + 3.0 / hz), 0.12);

        // Fades the detail out near unusable points: full coverage gives 1, three quarters gives
        // 0.5, half or less gives 0.
        const GaussianSums local = gaussianSums(j, resolution, diff, usable);
        double c =
            local.plain > 1.0e-6 ? std::clamp(2.0 * (local.covered / local.plain - 0.5), 0.0, 1.0) : 0.0;
        c *= eqRangeWeight(hz, in.eqFromHz, in.eqToHz);
        if (c <= 0.0)
            continue;

        const double narrow =
            usableMean(gaussianSums(j, std::max(resolution, static_cast<double>(narrowFloor)), diff, usable));
        const double wide = usableMean(gaussianSums(j, std::max(resolution, 0.6), diff, usable));
        curve[j] = static_cast<float>(std::clamp(c * (narrow - wide), -24.0, 24.0));
    }
    return curve;
}
} // namespace

FineCurve fineCorrectionCurve(const FineCurveInput& in) noexcept
{
    if (!in.groupValid || !in.referenceValid)
        return {};

    // Smoothing 0.75 gives 0.25 octave and 1 gives 0.5, the limit that maxSmoothingReach is sized
    // for. Exactly 0.5 takes neither path and returns zeros.
    const double sigma = std::clamp((static_cast<double>(in.smoothing) - 0.5) * 2.0, 0.0, 1.0) * 0.5;
    if (sigma > 0.0)
        return smoothedEqCurve(in.eqGainDb, sigma);
    if (in.smoothing < 0.5f && !in.hasNestedGroups)
        return detailCurve(in);
    return {};
}
} // namespace MatchMath
