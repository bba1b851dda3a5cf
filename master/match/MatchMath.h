#pragma once
// The EQ solver and the per-group match: pure functions over the measurement records.
// Everything here is fixed-size arithmetic on the stack, so it may be called as often
// as the corrections driver likes.

#include "master/match/LearnedRecords.h"
#include "shared/MeasurementRecords.h"

#include <array>
#include <optional>

namespace MatchMath
{
using EqGains = std::array<float, numEqBands>;

using TonequillShared::eqBandCentreHz;
using TonequillShared::eqBandQ;
using TonequillShared::fineBandCentreHz;
using TonequillShared::ltasBandCentreHz;

/** Response in dB at `hz` of one analog peaking band at `centreHz` with `gainDb`. */
double peakingResponseDb(float hz, float centreHz, double gainDb) noexcept;
/** Summed response in dB at `hz` of the sixteen bands; bands within +-0.001 dB are left out. */
double eqResponseDb(const EqGains& gains, float hz) noexcept;
/** The K-weighting curve as a power weight, used wherever band powers are summed into a
    loudness. */
double loudnessWeight(double hz) noexcept;

/** Weight 0..1 of frequency `hz` inside an EQ range (`fromHz` 0 or less = open below,
    `toHz` 1e8 or more = open above), fading over a factor of 1.41 inside each closed edge. */
float eqRangeWeight(float hz, float fromHz, float toHz) noexcept;

/** Gains of the sixteen peaking bands whose summed response meets `targets` (dB at the
    band centres); each gain within -30..+30. */
EqGains solveEqGains(const EqGains& targets) noexcept;

/** Per-group inputs of `compute` that are not measurements of one record. */
struct Context
{
    const float* refMixLtas = nullptr; // reference mix spectrum (28 values), null when none
    float curveSmoothing = 0.5f;       // 0..1, width of the spectrum smoothing
    float eqFromHz = 0.0f;             // lower edge of the EQ range, 0 = open
    float eqToHz = 1.0e9f;             // upper edge, 1e8 and above = open
    float learnedCrestDb = TonequillShared::crestUnknown;
    float learnedSpreadDb = TonequillShared::spreadUnknown;
    float learnedHitLufs = TonequillShared::hitUnknown;
};

/** The sixteen EQ targets (dB, before solving) of a group whose learned spectrum is
    `learnedLtas` (28 values); empty when fewer than four bands can be compared. */
std::optional<EqGains> eqTargets(const TonequillShared::StemProfile& reference, const float* learnedLtas,
                                 const Context& context) noexcept;

/** True when both hit loudness values are measured and sensible, so the level step compares
    hits instead of integrated loudness. */
bool usesHitLoudness(float referenceHitLufs, float learnedHitLufs) noexcept;

/** One group's correction from its reference stem and what Learn measured of it.
    `learnedLtas` has 28 values, `learnedWidth` 3. */
Correction compute(const TonequillShared::StemProfile& reference, float referenceMixLufs,
                   const float* learnedLtas, const float* learnedWidth, float learnedLufs,
                   float learnedMixLufs, const Context& context) noexcept;
} // namespace MatchMath
