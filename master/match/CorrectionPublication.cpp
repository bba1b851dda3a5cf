/*
 * Turns the learned corrections, the width decisions and the user's settings into the block each
 * receiver slot reads. For every claimed slot, push looks up the group the slot resolved to,
 * gathers that group's settings and has slotCorrection build the block, which it then writes into
 * shared memory. Slots that share a group get equal blocks. eqScalePeakDb stands apart from that
 * path and measures how far a group's EQ and fine curve together reach from 0 dB.
 */
#include "master/match/CorrectionPublication.h"

#include "master/link/BlockLink.h"
#include "master/match/Corrections.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace
{
namespace ts = TonequillShared;

// Non-finite values count as 0: a receiver must never be handed a NaN amount.
float clamp01(float v) noexcept
{
    return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
}
} // namespace

ts::SlotCorrection CorrectionPublication::slotCorrection(const MatchMath::Correction& correction,
                                                         const MatchMath::FineCurve& fineDb,
                                                         const WidthDecision& width, const GroupSettings& s,
                                                         const Amounts& amounts) noexcept
{
    using MatchMath::StemAmount;
    // Value-initialised because push copies the struct out whole: a field left unset below goes
    // out as zero.
    ts::SlotCorrection c {};
    std::copy(correction.eqGainDb.begin(), correction.eqGainDb.end(), c.corrEqDb);
    std::copy(fineDb.begin(), fineDb.end(), c.corrFineDb);
    c.corrGainDb = correction.groupGainDb;
    std::copy(std::begin(correction.widthGainDb), std::end(correction.widthGainDb), c.corrSideDb);
    std::copy(std::begin(correction.decorrelationDb), std::end(correction.decorrelationDb), c.corrSynthDb);
    c.corrDynamicsDb = correction.dynamicsDb;
    c.corrSpreadDb = correction.spreadDb;
    c.hpHz = s.hpHz;
    c.lpHz = s.lpHz;
    c.widthAlgo = s.widthAlgo;
    c.trimDb = s.trimDb;

    // Each sum is clamped before the product, so an offset cannot win back what the overall amount
    // takes away. With global 0.8 and an overall offset of -0.3, overall is 0.5; eq 1.0 plus an
    // offset of 0.2 clamps to 1.0, giving 0.5 and not 0.6.
    const float overall = clamp01(amounts.global + s.stemAmounts[MatchMath::overallOffset]);
    c.eqAmount = clamp01(amounts.eq + s.stemAmounts[MatchMath::eqOffset]) * overall;
    c.balanceAmount = clamp01(amounts.balance + s.stemAmounts[MatchMath::balanceOffset]) * overall;
    c.widthAmount = clamp01(amounts.width + s.stemAmounts[MatchMath::widthOffset]) * overall;
    // Dynamics has no global parameter: the group's value is the amount itself, not an offset, and
    // only overall scales it.
    c.dynamicsAmount = clamp01(s.stemAmounts[MatchMath::dynamicsAmount]) * overall;

    std::copy(std::begin(width.autoSideDb), std::end(width.autoSideDb), c.autoSideDb);
    std::copy(std::begin(width.autoSynthDb), std::end(width.autoSynthDb), c.autoSynthDb);
    c.autoTech = width.autoTech;
    c.autoParamMs = width.autoParamMs;
    std::copy(std::begin(width.autoSideEqDb), std::end(width.autoSideEqDb), c.autoSideEqDb);
    c.sideEq = s.sideEq ? 1 : 0;
    return c;
}

float CorrectionPublication::eqScalePeakDb(const LearnedGroup& group,
                                           const MatchMath::FineCurve& fineDb) noexcept
{
    if (group.valid == 0)
        return 0.0f;
    double peak = 0.0;
    for (int j = 0; j < MatchMath::numFinePoints; ++j)
    {
        const float hz = MatchMath::fineBandCentreHz(j);
        if (hz < 25.0f || hz > 18000.0f)
            continue;
        // Summed with sign before the absolute value is taken, so opposing curves cancel: +4 dB
        // and -3 dB count as 1 dB.
        const double v =
            MatchMath::eqResponseDb(group.correction.eqGainDb, hz) + fineDb[static_cast<size_t>(j)];
        peak = std::max(peak, std::abs(v));
    }
    return static_cast<float>(peak);
}

void CorrectionPublication::push(const Learned& learned, const Outputs& out,
                                 const MatchSettings::Members& settings, const Amounts& amounts,
                                 BlockLink& block)
{
    if (block.get() == nullptr || !learned.learned)
        return;

    for (auto& slot : block.get()->slots)
    {
        if (ts::load(slot.ownerId) == 0)
            continue;
        const int32_t g = ts::load(slot.resolvedStem);
        // The range check must come first, since g indexes the records.
        if (g < 0 || g >= ts::numStemGroups || learned.groupRecords[static_cast<size_t>(g)].valid == 0)
        {
            // Only the flag is cleared; the old block stays in place.
            ts::store(slot.correctionsPresent, 0);
            continue;
        }
        const auto gi = static_cast<size_t>(g);
        GroupSettings gs;
        gs.stemAmounts = settings.stemAmounts[gi];
        gs.hpHz = settings.hpHz[gi];
        gs.lpHz = settings.lpHz[gi];
        gs.trimDb = settings.trimDb[gi];
        // A negative group value means the group follows the global algorithm.
        gs.widthAlgo = settings.groupWidthAlgo[gi] >= 0 ? settings.groupWidthAlgo[gi] : settings.widthAlgo;
        gs.sideEq = settings.sideEq;
        const auto c = slotCorrection(learned.groupRecords[gi].correction, out.groupFineDb[gi],
                                      out.widthDecisions[gi], gs, amounts);
        ts::writeGuarded(slot.correctionSeq, &slot.correction, &c, sizeof(c));
        // Raised only after the block is written, so a slot's first correction is in place before
        // it is announced.
        if (ts::load(slot.correctionsPresent) == 0)
            ts::store(slot.correctionsPresent, 1);
    }
}
