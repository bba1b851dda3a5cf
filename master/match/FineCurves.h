#pragma once
// A group's fine correction curve on the 224-point fine grid. With little smoothing it
// adds the narrow spectral detail that sixteen broad bands cannot follow; with strong
// smoothing it smooths the group's EQ curve instead.

#include "master/match/MatchMath.h"

namespace MatchMath
{
inline constexpr int numFinePoints = TonequillShared::numFineBands;
using FineCurve = std::array<float, numFinePoints>;

/** Octave distance between neighbouring fine points: log2(1000) / 224. */
inline constexpr double fineStepOctaves = 0.0444901;

struct FineCurveInput
{
    bool groupValid = false;
    bool referenceValid = false;
    EqGains eqGainDb {};                                     // the group's final EQ
    const TonequillShared::FinePrint* learnedFine = nullptr; // by the group's source
    const float* learnedLtas = nullptr;                      // 28 values, by the group's source
    const TonequillShared::FinePrint* referenceFine = nullptr;
    const float* referenceLtas = nullptr; // 28 values
    bool hasNestedGroups = false;
    bool busSourced = false;
    float smoothing = 0.5f; // 0..1, without the EQ's lower limit of 0.5
    float eqFromHz = 0.0f;  // 0 = open
    float eqToHz = 1.0e9f;  // 1e8 and above = open
};

/** The curve in dB; all zero when there is nothing to add. */
FineCurve fineCorrectionCurve(const FineCurveInput& in) noexcept;
} // namespace MatchMath
