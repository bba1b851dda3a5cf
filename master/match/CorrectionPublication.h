#pragma once
// Bringing the per-group corrections to the receivers: the two runs of the corrections
// driver over a match session's records, and the push of every claimed slot's correction
// block under its sequence counter.

#include "master/match/FineCurves.h"
#include "master/match/LearnedRecords.h"
#include "shared/SharedBlock.h"

#include <array>

class BlockLink;
class MatchSession;
namespace MatchMath
{
struct CorrectionsResult;
}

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

    /** How the match reaches the corrections: it recomputes them from its records and
        pushes them to the receivers' slots through this. Tests substitute it to see when
        the match asks, or to ask without the work. */
    class Driver
    {
    public:
        virtual ~Driver() = default;
        virtual void recompute(MatchSession& s) { CorrectionPublication::recompute(s); }
        virtual void push(const MatchSession& s, BlockLink& block) { CorrectionPublication::push(s, block); }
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

    /** Runs the corrections driver on the match's records, the reference and the settings. */
    static MatchMath::CorrectionsResult computeCorrections(const MatchSession& s, bool withSettings);
    /** The match's own recomputation (MatchSession::refreshCorrections). */
    static void recompute(MatchSession& s);
    static void push(const MatchSession& s, BlockLink& block);
};
