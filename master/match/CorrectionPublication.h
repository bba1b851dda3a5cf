#pragma once
// Bringing the per-group corrections to the receivers: each group's correction block with
// its effective amounts, and the push of every claimed slot's block under its sequence
// counter.

#include "master/match/FineCurves.h"
#include "master/match/LearnedRecords.h"
#include "master/match/MatchSettings.h"
#include "shared/SharedBlock.h"

#include <array>

class BlockLink;

class CorrectionPublication
{
public:
    /** The four amount parameters at their current values. */
    struct Amounts
    {
        float global = 1.0f, eq = 1.0f, balance = 1.0f, width = 1.0f;
    };

    /** One group's settings as the receivers apply them. */
    struct GroupSettings
    {
        std::array<float, 6> stemAmounts {}; // eq, balance, width, dynamics, smoothing, overall
        float hpHz = 0.0f, lpHz = 0.0f, trimDb = 0.0f;
        int32_t widthAlgo = 3; // already resolved: the group's own, or the global one
        bool sideEq = true;
    };

    /** What a corrections run leaves for the match to keep besides the corrections,
        which go into the learned records. */
    struct Outputs
    {
        std::array<MatchMath::FineCurve, TonequillShared::numStemGroups> groupFineDb {};
        std::array<float, TonequillShared::numStemGroups> eqScalePeakDb {};
        std::array<WidthDecision, TonequillShared::numStemGroups> widthDecisions {};
        std::array<bool, TonequillShared::numStemGroups> hitMatched {};
        // The smoothing the refresh uses while it measures the EQ scale; -1: the settings'.
        float smoothingOverride = -1.0f;
    };

    /** The correction block of one group, with its effective amounts. Every amount lands
        in 0..1 whatever a restored state held. */
    static TonequillShared::SlotCorrection slotCorrection(const MatchMath::Correction& correction,
                                                          const MatchMath::FineCurve& fineDb,
                                                          const WidthDecision& width,
                                                          const GroupSettings& settings,
                                                          const Amounts& amounts) noexcept;

    /** Peak |EQ + fine curve| over the fine points within 25..18000 Hz; 0 for an invalid
        record. */
    static float eqScalePeakDb(const LearnedGroup& group, const MatchMath::FineCurve& fineDb) noexcept;

    /** Writes each claimed slot's correction block from what Learn committed, the corrections
        run's outputs, the settings and the amounts; nothing before the first learn. */
    static void push(const Learned& learned, const Outputs& outputs, const MatchSettings::Members& settings,
                     const Amounts& amounts, BlockLink& block);
};
