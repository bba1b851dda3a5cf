/*
 * Decides, band by band, how to bring a learned stem's stereo width to the reference's.
 * techniqueOf() reduces a print to one technique and time; computeAutoWidth() uses it to choose
 * between scaling the existing side and synthesising a new one, then derives the side EQ from what
 * those two will yield. Without a valid reference print, the correction's own values pass through.
 */
#include "master/match/WidthDecision.h"

#include <algorithm>
#include <cmath>

namespace MatchMath
{
int widthBandOfSideBand(int i) noexcept
{
    return TonequillShared::widthBandOf(static_cast<float>(TonequillShared::sideBandCentreHz(i)));
}

// The first test that matches wins, so a coherent side is never given a delay, and a print that
// matches none falls back to doubling at 4 ms.
Technique techniqueOf(const TonequillShared::WidthPrint& p) noexcept
{
    if (p.sideCoherence >= 0.6f)
        return { WidthDecision::none, 0.0f }; // panned sources: plain side gain suffices
    if (p.delayCorrelation >= 0.25f && p.delayMs > 0.0f)
        return { WidthDecision::haasDelay, p.delayMs };
    // Tails of 3 to 12 dB map linearly to 12 to 45 ms: 6 dB gives 3 * 33 / 9 + 12 = 23 ms.
    if (p.tailWidthDb >= 3.0f)
        return { WidthDecision::bloom, (std::min(p.tailWidthDb, 12.0f) - 3.0f) * 33.0f / 9.0f + 12.0f };
    return { WidthDecision::doubled, 4.0f };
}

WidthDecision computeAutoWidth(const TonequillShared::WidthPrint& referencePrint, const float* referenceWidth,
                               const TonequillShared::WidthPrint& learnedPrint, const float* learnedWidth,
                               const Correction& correction) noexcept
{
    WidthDecision out;
    if (referencePrint.valid == 0)
    {
        out.autoTech = WidthDecision::doubled;
        out.autoParamMs = 4.0f;
        for (int m = 0; m < numWidthBands; ++m)
        {
            out.autoSideDb[m] = correction.widthGainDb[m];
            out.autoSynthDb[m] = correction.decorrelationDb[m];
        }
        return out;
    }

    const Technique reference = techniqueOf(referencePrint);
    out.autoTech = reference.tech;
    out.autoParamMs = reference.timeMs;

    // Widening a side signal made another way than the reference's would copy the wrong
    // kind of width: synthesise the missing side energy with the reference's technique.
    const bool techniquesDiffer = learnedPrint.valid != 0 && techniqueOf(learnedPrint).tech != reference.tech;

    for (int m = 0; m < numWidthBands; ++m)
    {
        const float r = referenceWidth[m];
        const float l = learnedWidth[m];
        if (r <= -50.0f)
            continue;
        if (r < l)
        {
            out.autoSideDb[m] = std::max(r - l, -12.0f);
            continue;
        }
        if (reference.tech == WidthDecision::none)
        {
            if (l > -35.0f)
                out.autoSideDb[m] = std::min(r - l, 12.0f);
            continue;
        }
        if (l > -35.0f && !techniquesDiffer)
        {
            out.autoSideDb[m] = std::min(r - l, 12.0f);
            continue;
        }
        if (m == 0)
            continue; // a decorrelated low end smears the bass: never synthesise there
        // Subtracted as powers, since dB values do not add: a reference of -10 dB over a learned
        // -13 dB leaves 0.100 - 0.050, about -13 dB to synthesise. Equal widths leave 0, which
        // must not reach the logarithm.
        const double missing = std::pow(10.0, r / 10.0) - (l > -35.0f ? std::pow(10.0, l / 10.0) : 0.0);
        if (missing > 0.0)
        {
            const auto synthDb = static_cast<float>(10.0 * std::log10(missing));
            if (synthDb > -30.0f)
                out.autoSynthDb[m] = std::min(synthDb, 0.0f);
        }
    }

    if (learnedPrint.valid != 0)
    {
        for (int i = 0; i < numSideEqBands; ++i)
        {
            const float refOctave = referencePrint.octaveWidthDb[i];
            const float learnedOctave = learnedPrint.octaveWidthDb[i];
            if (refOctave <= -50.0f || learnedOctave <= -55.0f)
                continue;
            const int m = widthBandOfSideBand(i);
            // What the side will hold once this band's side gain and synthesis are applied.
            double u = std::pow(10.0, (learnedOctave + out.autoSideDb[m]) / 10.0);
            if (out.autoSynthDb[m] > -50.0f)
                u += std::pow(10.0, out.autoSynthDb[m] / 10.0);
            const auto w = static_cast<float>(10.0 * std::log10(std::max(u, 1.0e-9)));
            // The EQ closes the remaining gap by at most 6 dB either way: a learned octave at -20
            // dB with 6 dB of side gain and no synthesis lands at -14 dB, so a reference of -10 dB
            // gets +4 dB.
            if (w > -50.0f)
                out.autoSideEqDb[i] = std::clamp(refOctave - w, -6.0f, 6.0f);
        }
    }
    return out;
}
} // namespace MatchMath
