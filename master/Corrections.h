#pragma once
// The corrections driver: from the learned records of the seven stem groups and the
// loaded reference's records, every group's correction, width decision and fine curve,
// and once per reset of the match settings the automatic EQ amount. A plain function
// over one input record, so it runs without a processor, a host or a clock; the
// processor copies its members in, and the result back.

#include "master/AutoEq.h"
#include "master/FineCurves.h"
#include "master/LearnedRecords.h"
#include "master/MatchMath.h"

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

struct CorrectionsInput
{
    // The loaded reference: the mix, then groups 0..6.
    TonequillShared::StemProfile referenceProfile[1 + numGroups];
    TonequillShared::WidthPrint referenceWidth[numGroups];
    TonequillShared::FinePrint referenceFine[numGroups];

    // What Learn committed.
    LearnedGroup groupRecords[numGroups];
    LearnedPass passRecords[numGroups];
    TonequillShared::WidthPrint memberWidthPrints[numGroups];
    TonequillShared::WidthPrint busWidthPrints[numGroups];
    TonequillShared::FinePrint memberFinePrints[numGroups];
    TonequillShared::FinePrint busFinePrints[numGroups];
    float learnedMixLufs = TonequillShared::lufsFloor;
    float learnedMixLtas[TonequillShared::numLtasBands] = {};
    bool learnedMixLtasValid = false;

    // Match settings.
    bool withSettings = false;       // false: no EQ ranges and never the automatic EQ
    float smoothingOverride = -1.0f; // 0 or more replaces every group's smoothing
    float eqSmoothing = 0.5f;        // the eqSmoothing parameter
    float stemAmounts[numGroups][numStemAmounts] = {};
    float eqFromHz[numGroups] = {}; // 0 or less = open
    float eqToHz[numGroups] = {};   // 0 or less = open
    bool lowEndBalance = false;

    // Automatic EQ, run once after the settings were reset to the user defaults.
    bool autoEqPending = false;
    AutoEqDefaults defaults;
    std::string referenceName;
    int64_t nowMs = 0; // wall-clock milliseconds for the log line
};

struct CorrectionsResult
{
    /** Every group's correction; groups without a valid record keep the one they had. */
    Correction corrections[numGroups];
    /** The group's level step compared hit loudness. */
    bool hitMatched[numGroups] = {};
    WidthDecision widthDecisions[numGroups];
    FineCurve groupFineDb[numGroups] = {};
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
float smoothingChecksum(float eqSmoothing, const float (&stemAmounts)[numGroups][numStemAmounts]) noexcept;

/** Bit g of element h: group g is nested in group h (a receiver of h carries g). */
std::array<uint32_t, numGroups> nestedMasks(const LearnedGroup (&groups)[numGroups],
                                            const LearnedPass (&passes)[numGroups]) noexcept;

CorrectionsResult computeCorrections(const CorrectionsInput& in);
} // namespace MatchMath
