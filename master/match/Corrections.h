#pragma once
// The corrections driver: from the learned records of the seven stem groups and the
// loaded reference's records, every group's correction, width decision and fine curve,
// and once per reset of the match settings the automatic EQ amount. A plain function
// over the master's two record sets and the match settings, so it runs without a
// processor, a host or a clock.

#include "master/match/AutoEq.h"
#include "master/match/FineCurves.h"
#include "master/match/LearnedRecords.h"
#include "master/match/MatchMath.h"

#include <cstdint>
#include <optional>
#include <string>

namespace MatchMath
{
inline constexpr int numGroups = TonequillShared::numStemGroups;

/** Indices of the six per-group amounts. */
enum StemAmount
{
    eqOffset = 0,
    balanceOffset = 1,
    widthOffset = 2,
    dynamicsAmount = 3,
    smoothingOffset = 4,
    overallOffset = 5,
    numStemAmounts = 6,
};

/** Per group the six amounts, indexed by `StemAmount`. */
using StemAmounts = std::array<std::array<float, numStemAmounts>, numGroups>;

/** The match settings and the moment the corrections are computed with. */
struct CorrectionsInput
{
    // Match settings.
    bool withSettings = false;       // false: no EQ ranges and never the automatic EQ
    float smoothingOverride = -1.0f; // 0 or more replaces every group's smoothing
    float eqSmoothing = 0.5f;        // the eqSmoothing parameter
    StemAmounts stemAmounts {};
    std::array<float, numGroups> eqFromHz {}; // 0 or less = open
    std::array<float, numGroups> eqToHz {};   // 0 or less = open
    bool lowEndBalance = false;

    // Automatic EQ, run once after the settings were reset to the user defaults.
    bool autoEqPending = false;
    AutoEqDefaults defaults;
    int64_t nowMs = 0; // wall-clock milliseconds for the log line

    // Sample rate the receivers analysed at; tells which transform bins each spectrum band
    // read. 0 = unknown: each band is taken to span its centre frequency.
    double sampleRate = 0.0;
};

struct CorrectionsResult
{
    /** Every group's correction; groups without a valid record keep the one they had. */
    std::array<Correction, numGroups> corrections {};
    /** The group's level step compared hit loudness. */
    std::array<bool, numGroups> hitMatched {};
    std::array<WidthDecision, numGroups> widthDecisions {};
    std::array<FineCurve, numGroups> groupFineDb {};
    /** Set only by a run with settings: the smoothing amounts the corrections now follow. */
    std::optional<float> smoothingChecksum;
    /** The pending automatic EQ was consumed (clear `autoEqPending`). */
    bool autoEqConsumed = false;
    /** Present when the automatic EQ ran: apply its amount and offsets, bump the settings
        version and append `autoEqLogLine` to the auto-EQ log. */
    std::optional<AutoEqDecision> autoEq;
    std::string autoEqLogLine;
};

/** The weighted sum of the smoothing amounts that tells when a recomputation is due. */
float smoothingChecksum(float eqSmoothing, const StemAmounts& stemAmounts) noexcept;

/** Bit g of element h: group g is nested in group h (a receiver of h carries g). */
std::array<uint32_t, numGroups> nestedMasks(const std::array<LearnedGroup, numGroups>& groups,
                                            const std::array<LearnedPass, numGroups>& passes) noexcept;

CorrectionsResult computeCorrections(const Reference& reference, const Learned& learned,
                                     const CorrectionsInput& in);
} // namespace MatchMath
