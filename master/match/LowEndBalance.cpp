/*
 * Predicts the mix that the groups' current EQ and level changes would give, measures its low end
 * against its mids relative to the reference mix, and alters the EQ until that gap is within 0.5
 * dB or the tries run out. Each band is split into group shares by bus power, and a share moves
 * with its group's and its carriers' corrections. The incoming gains are saved once; each trial
 * starts from them and is written into the caller's input, where the next prediction reads it, so
 * the last trial applied is the result.
 */
#include "master/match/LowEndBalance.h"

#include <algorithm>
#include <cmath>

namespace MatchMath
{
namespace
{
constexpr int numGroups = TonequillShared::numStemGroups;
constexpr int numBands = TonequillShared::numLtasBands;
constexpr float gapTolerance = 0.5f;
constexpr int maxOffsetSteps = 6;

using Shares = std::array<std::array<double, numBands>, numGroups>;

bool canCarryLowEnd(int g) noexcept
{
    return g == 0 || g >= 3; // never the snare or the cymbals
}

double power(float db) noexcept
{
    return std::pow(10.0, static_cast<double>(db) / 10.0);
}

// Splits each band into the groups' fractions of the summed bus power. A band's fractions add up
// to 1, or are all 0 when no group has power there: powers of 3 and 1 give 0.75 and 0.25.
Shares mixShares(const LowEndInput& in) noexcept
{
    Shares own {};
    for (int g = 0; g < numGroups; ++g)
    {
        const auto& group = in.groups[g];
        if (!group.valid || !group.busValid)
            continue;
        for (int k = 0; k < numBands; ++k)
            own[g][k] = group.busLtas[k] <= -79.0f ? 0.0 : power(group.busLtas[k]);
        // A bus pass that also sounded its nested groups must not count them twice.
        for (int h = 0; h < numGroups; ++h)
        {
            const auto& inner = in.groups[h];
            const uint32_t bit = 1u << h;
            if ((group.nested & bit) == 0 || (group.includedGroups & bit) == 0 || !inner.valid ||
                !inner.busValid)
                continue;
            for (int k = 0; k < numBands; ++k)
                own[g][k] = std::max(0.0, own[g][k] - power(inner.busLtas[k]));
        }
    }

    Shares share {};
    for (int k = 0; k < numBands; ++k)
    {
        double total = 0.0;
        for (int g = 0; g < numGroups; ++g)
            total += own[g][k];
        for (int g = 0; g < numGroups; ++g)
            share[g][k] = total > 0.0 ? own[g][k] / total : 0.0;
    }
    return share;
}

// Level change (dB) of the group's corrected signal once the EQ's own loudness change is
// taken out, as the receivers compensate it: each band weighed by its power, its mean bin
// power times its width (which grows with its centre).
float levelShiftDb(const LowEndGroup& group) noexcept
{
    double weighted = 0.0;
    double plain = 0.0;
    for (int k = 0; k < numBands; ++k)
    {
        if (group.spectrum[k] <= -79.0f)
            continue;
        const float hz = ltasBandCentreHz(k);
        const double wp = loudnessWeight(hz) * power(group.spectrum[k]) * hz;
        weighted += power(static_cast<float>(eqResponseDb(group.eqGainDb, hz))) * wp;
        plain += wp;
    }
    // An EQ that raises every band by 3 dB gives 3 here, so with a group gain of 0 the shift is -3
    // and the group's level ends where it began.
    const double eqLoud = plain > 0.0 ? std::clamp(10.0 * std::log10(weighted / plain), -12.0, 12.0) : 0.0;
    return group.groupGainDb - static_cast<float>(eqLoud);
}

// Needs one band from 25 up to 70 Hz less than 24 dB below the learned mix: with the mix at -30
// dB, a bus at -50 passes and one at -54 does not.
bool hasLowContent(const LowEndInput& in, int g) noexcept
{
    const auto& group = in.groups[g];
    if (!canCarryLowEnd(g) || !group.valid || !group.busValid)
        return false;
    for (int k = 0; k < numBands; ++k)
    {
        const float c = ltasBandCentreHz(k);
        if (c >= 25.0f && c < 70.0f && group.busLtas[k] > in.learnedMixLtas[k] - 24.0f)
            return true;
    }
    return false;
}

struct Search
{
    LowEndInput& in;
    // Must be filled before the first apply, which overwrites the computed gains in the caller's
    // groups.
    EqGains saved[numGroups];
    bool lowContent[numGroups];

    explicit Search(LowEndInput& input) noexcept : in(input)
    {
        for (int g = 0; g < numGroups; ++g)
        {
            saved[g] = in.groups[g].eqGainDb;
            lowContent[g] = hasLowContent(in, g);
        }
    }

    // Scales low boosts by `scale` and adds `offset` to groups with low content, fading
    // out towards 95 Hz; every trial starts again from the computed gains.
    void apply(float scale, float offset) noexcept
    {
        const float fadeLn = std::log(95.0f / 45.0f);
        for (int g = 0; g < numGroups; ++g)
        {
            auto& group = in.groups[g];
            if (!canCarryLowEnd(g) || !group.valid)
                continue;
            EqGains target {};
            bool changed = false;
            for (int j = 0; j < numEqBands; ++j)
            {
                const float f = eqBandCentreHz(j);
                const auto r = static_cast<float>(eqResponseDb(saved[g], f));
                // h falls evenly over log frequency and is 0.5 near 65.4 Hz. There a 4 dB boost
                // with scale 0 keeps 4 * (1 - 0.5) = 2 dB.
                const float h = f <= 45.0f ? 1.0f : (f >= 95.0f ? 0.0f : 1.0f - std::log(f / 45.0f) / fadeLn);
                float t = r > 0.0f ? r * (1.0f - h * (1.0f - scale)) : r; // cuts are never scaled
                if (lowContent[g])
                    t += h * offset;
                target[j] = t;
                changed = changed || std::abs(t - r) > 1.0e-4f;
            }
            // A group whose response does not change gets its saved gains back exactly, which also
            // undoes an earlier trial.
            group.eqGainDb = changed ? solveEqGains(target) : saved[g];
        }
    }

    float gap() const noexcept { return lowEndGapDb(in); }
};
} // namespace

// Averages predicted minus reference over the lows and over the mids, and returns the difference.
// An overall level offset therefore cancels: 2 dB too much in both gives 0. Bands from 70 up to
// 100 Hz count for neither side.
float lowEndGapDb(const LowEndInput& in) noexcept
{
    const Shares share = mixShares(in);
    float shift[numGroups] = {};
    for (int g = 0; g < numGroups; ++g)
        if (in.groups[g].valid)
            shift[g] = levelShiftDb(in.groups[g]);

    double predictedLow = 0.0, referenceLow = 0.0, predictedMid = 0.0, referenceMid = 0.0;
    int lowCount = 0, midCount = 0;
    for (int k = 0; k < numBands; ++k)
    {
        const float c = ltasBandCentreHz(k);
        if (c < 25.0f || in.learnedMixLtas[k] <= -79.0f || in.referenceMixLtas[k] <= -79.0f)
            continue;
        double sumNew = 0.0;
        double sumShare = 0.0;
        for (int j = 0; j < numGroups; ++j)
        {
            const auto& group = in.groups[j];
            if (!group.valid || share[j][k] <= 0.0)
                continue;
            double d = eqResponseDb(group.eqGainDb, c) + shift[j];
            // A bus's correction acts on the signal of every group it carries.
            for (int l = 0; l < numGroups; ++l)
                if (l != j && in.groups[l].valid && (group.carrierGroups & (1u << l)) != 0)
                    d += eqResponseDb(in.groups[l].eqGainDb, c) + shift[l];
            sumNew += std::pow(10.0, d / 10.0) * share[j][k];
            sumShare += share[j][k];
        }
        // Power that no group accounts for passes unchanged. Two groups with shares of 0.5, one
        // raised by 3 dB, give about 1.5 times the power, or 1.8 dB more. The lower limit keeps
        // log10 away from 0.
        const double predicted =
            10.0 * std::log10(std::max(1.0e-6, sumNew + 1.0 - sumShare)) + in.learnedMixLtas[k];
        if (c < 70.0f)
        {
            predictedLow += predicted;
            referenceLow += in.referenceMixLtas[k];
            ++lowCount;
        }
        else if (c >= 100.0f && c <= 5000.0f)
        {
            predictedMid += predicted;
            referenceMid += in.referenceMixLtas[k];
            ++midCount;
        }
    }
    if (lowCount == 0 || midCount == 0)
        return 0.0f;
    return static_cast<float>((predictedLow - referenceLow) / lowCount -
                              (predictedMid - referenceMid) / midCount);
}

void balanceLowEnd(LowEndInput& in) noexcept
{
    Search search(in);
    const float gap0 = search.gap();

    if (gap0 > gapTolerance)
    {
        // First take back the low boosts, just as far as needed.
        float scale = 0.0f;
        // If the gap is still too large without any low boost, scale stays 0 and the offset below
        // does the rest.
        search.apply(0.0f, 0.0f);
        if (search.gap() <= gapTolerance)
        {
            search.apply(0.5f, 0.0f);
            // lo is a scale that passed and hi one that failed; scale 1 failed as gap0. Seven
            // halvings narrow the width of 0.5 to about 0.004.
            float lo = 0.5f, hi = 1.0f;
            if (search.gap() > gapTolerance)
            {
                lo = 0.0f;
                hi = 0.5f;
            }
            for (int i = 0; i < 7; ++i)
            {
                const float mid = 0.5f * (lo + hi);
                search.apply(mid, 0.0f);
                (search.gap() > gapTolerance ? hi : lo) = mid;
            }
            scale = lo; // always a scale whose gap was within tolerance
            // The last trial may have failed, so the kept scale is applied again.
            search.apply(scale, 0.0f);
        }
        float offset = 0.0f;
        for (int step = 0; step < maxOffsetSteps; ++step)
        {
            const float gap = search.gap();
            if (gap <= gapTolerance)
                break;
            // Offsets add up over the steps: a gap of 2 gives -2, and a remaining 0.8 then gives
            // -2.8. At -6 dB the cut stops, even if the gap is still open.
            offset = std::clamp(offset - gap, -6.0f, 0.0f);
            search.apply(scale, offset);
        }
    }
    else if (gap0 < -gapTolerance)
    {
        float offset = 0.0f;
        for (int step = 0; step < maxOffsetSteps; ++step)
        {
            const float gap = search.gap();
            if (gap >= -gapTolerance)
                break;
            offset = std::clamp(offset - gap, 0.0f, 4.0f);
            search.apply(1.0f, offset);
        }
    }
}
} // namespace MatchMath
