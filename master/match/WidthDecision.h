#pragma once
// The automatic width treatment: which decorrelation technique imitates the way the
// reference stem is wide, and the side gains, synthesised side levels and side EQ that
// go with it.

#include "master/match/LearnedRecords.h"
#include "shared/MeasurementRecords.h"

namespace MatchMath
{
/** Side-EQ band i runs between these edges (Hz); shared with the receivers' side EQ. */

/** The width band (0 low, 1 mid, 2 high) that side-EQ band i belongs to, by its
    geometric centre. */
int widthBandOfSideBand(int i) noexcept;

/** The technique that describes how `print` is wide, with its time in ms. */
struct Technique
{
    int32_t tech = WidthDecision::none;
    float timeMs = 0.0f;
};
Technique techniqueOf(const TonequillShared::WidthPrint& print) noexcept;

/** One group's automatic width decision. `referenceWidth` and `learnedWidth` hold the
    three width-band values (dB); `correction` is the group's computed correction. */
WidthDecision computeAutoWidth(const TonequillShared::WidthPrint& referencePrint, const float* referenceWidth,
                               const TonequillShared::WidthPrint& learnedPrint, const float* learnedWidth,
                               const Correction& correction) noexcept;
} // namespace MatchMath
