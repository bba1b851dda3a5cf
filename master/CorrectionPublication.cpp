/*
 * Turns the learned records into per-group corrections and hands them to the slots reached through
 * `p.link`. `recompute` runs the computation twice and leaves the fine curves, width decisions and
 * peaks in `p.published`, while the corrections go back into the learned records. `push` reads
 * both, blends in the user's amounts and writes one packed correction per owned slot. `refresh`
 * ties them together: it recomputes when the smoothing amounts have moved, then stores the global
 * amounts and pushes.
 */
#include "CorrectionPublication.h"

#include "Corrections.h"
#include "MasterProcessor.h"

#include "shared/ParameterIds.h"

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

CorrectionPublication::Outputs& CorrectionPublication::Driver::outputs(MasterProcessor& p) noexcept
{
    return p.published;
}

void MasterProcessor::refreshCorrections()
{
    CorrectionPublication::refresh(*this);
}

ts::SlotCorrection CorrectionPublication::slotCorrection(const MatchMath::Correction& correction,
                                                         const MatchMath::FineCurve& fineDb,
                                                         const WidthDecision& width, const GroupSettings& s,
                                                         const Amounts& amounts) noexcept
{
    using MatchMath::StemAmount;
    // Value-initialised because `push` copies the whole struct out byte by byte, so no field may
    // be left indeterminate.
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

    // Each sum is clamped before the product, so an excess in one amount cannot make up for a low
    // overall. With global 0.8 and an overall offset of -0.3, overall is 0.5; EQ 0.9 plus an
    // offset of 0.3 clamps to 1, giving an `eqAmount` of 0.5.
    const float overall = clamp01(amounts.global + s.stemAmounts[MatchMath::overallOffset]);
    c.eqAmount = clamp01(amounts.eq + s.stemAmounts[MatchMath::eqOffset]) * overall;
    c.balanceAmount = clamp01(amounts.balance + s.stemAmounts[MatchMath::balanceOffset]) * overall;
    c.widthAmount = clamp01(amounts.width + s.stemAmounts[MatchMath::widthOffset]) * overall;
    // Dynamics has no global counterpart in `Amounts`: the group's value is the amount itself, not
    // an offset.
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
        // Points outside 25 Hz to 18 kHz are left out, so a large value at the extremes does not
        // set the peak.
        if (hz < 25.0f || hz > 18000.0f)
            continue;
        // The two curves are summed before the absolute value is taken, so opposite signs cancel:
        // +4 dB and -1 dB count as 3, while a cut of -6 dB counts as 6.
        const double v =
            MatchMath::eqResponseDb(group.correction.eqGainDb, hz) + fineDb[static_cast<size_t>(j)];
        peak = std::max(peak, std::abs(v));
    }
    return static_cast<float>(peak);
}

void CorrectionPublication::computeCorrections(MasterProcessor& p, bool withSettings)
{
    // `recompute` already holds this lock when it calls in; JUCE's critical section is re-entrant,
    // so taking it again on the same thread does not deadlock.
    const juce::ScopedLock lock(p.processorLock);

    MatchMath::CorrectionsInput in;
    in.withSettings = withSettings;
    in.smoothingOverride = p.published.smoothingOverride;
    in.eqSmoothing = p.eqSmoothingValue->load();
    in.stemAmounts = p.matchSettings.stemAmounts;
    in.eqFromHz = p.matchSettings.eqFromHz;
    in.eqToHz = p.matchSettings.eqToHz;
    in.lowEndBalance = p.lowEndBalance;
    in.autoEqPending = p.autoEqPending;
    in.defaults.eq = p.currentDefaults.eq;
    in.defaults.eqAuto = p.currentDefaults.eqAuto;
    in.defaults.eqAutoMode = p.currentDefaults.eqAutoMode;
    for (size_t g = 0; g < in.defaults.eqOffsets.size(); ++g)
        in.defaults.eqOffsets[g] = p.currentDefaults.groups[g].amounts[0];
    in.nowMs = juce::Time::currentTimeMillis();
    in.sampleRate = p.monitor.renderSampleRate();

    const auto result = MatchMath::computeCorrections(p.reference, p.learnedRecords, in);

    for (size_t g = 0; g < p.learnedRecords.groupRecords.size(); ++g)
        p.learnedRecords.groupRecords[g].correction = result.corrections[g];
    p.published.hitMatched = result.hitMatched;
    p.published.widthDecisions = result.widthDecisions;
    p.published.groupFineDb = result.groupFineDb;
    // Only a run with settings returns a checksum. The plain pass leaves the stored one alone, so
    // `refresh` compares against the settings the corrections really follow.
    if (result.smoothingChecksum)
        p.smoothingChecksum = *result.smoothingChecksum;
    if (result.autoEqConsumed)
        p.autoEqPending = false;
    if (result.autoEq)
    {
        // The decision lands in the live settings and also in the `applied` fields, which keep
        // what was set automatically. `slotCorrection` later adds each offset to the EQ amount:
        // 0.6 with an offset of -0.1 gives 0.5 before the overall factor.
        const auto& decision = *result.autoEq;
        p.setParameter(TonequillShared::ParameterIds::amountEq, decision.amount);
        p.matchSettings.appliedEq = decision.amount;
        for (size_t g = 0; g < decision.offsets.size(); ++g)
            p.matchSettings.stemAmounts[g][MatchMath::eqOffset] = decision.offsets[g];
        p.matchSettings.appliedEqOffsets = decision.offsets;
        ++p.settingsVersion;
        MatchMath::appendAutoEqLog(result.autoEqLogLine);
    }
}

void CorrectionPublication::recompute(MasterProcessor& p)
{
    // Held across both passes, so other code taking this lock never sees the plain result of the
    // first one.
    const juce::ScopedLock lock(p.processorLock);

    // First plainly, to know how large each group's curve is before the user's ranges
    // and smoothing shape it; then with the user's settings.
    p.published.smoothingOverride = 0.0f;
    computeCorrections(p, false);
    // The peaks must be read between the passes, because the second one overwrites the corrections
    // and fine curves they come from.
    for (size_t g = 0; g < p.learnedRecords.groupRecords.size(); ++g)
        p.published.eqScalePeakDb[g] =
            eqScalePeakDb(p.learnedRecords.groupRecords[g], p.published.groupFineDb[g]);

    // A negative value means no override. Left at 0, it would replace every group's smoothing in
    // the second pass too.
    p.published.smoothingOverride = -1.0f;
    computeCorrections(p, true);
}

void CorrectionPublication::refresh(MasterProcessor& p)
{
    if (p.link.get() == nullptr || !p.learnedRecords.learned || !p.learn.isIdle())
        return;
    // Only smoothing is watched here, as it shapes the curves themselves. The other amounts need
    // no recomputation, since `push` blends them in afresh each time.
    if (std::abs(p.smoothingChecksumNow() - p.smoothingChecksum) > 1e-5f)
        p.recomputeCorrections();
    ts::store(p.link.get()->amountGlobal, p.amountGlobalValue->load());
    ts::store(p.link.get()->amountEq, p.amountEqValue->load());
    ts::store(p.link.get()->amountBalance, p.amountBalanceValue->load());
    ts::store(p.link.get()->amountWidth, p.amountWidthValue->load());
    p.pushCorrectionsToSlots();
}

void CorrectionPublication::push(MasterProcessor& p)
{
    if (p.link.get() == nullptr || !p.learnedRecords.learned)
        return;

    // Read once before the loop, so all slots written in this pass share the same global amounts.
    const Amounts amounts { p.amountGlobalValue->load(), p.amountEqValue->load(),
                            p.amountBalanceValue->load(), p.amountWidthValue->load() };
    for (auto& slot : p.link.get()->slots)
    {
        if (ts::load(slot.ownerId) == 0)
            continue;
        const int32_t g = ts::load(slot.resolvedStem);
        // The range test comes first because `g` indexes the records. A slot without a usable
        // group has its flag cleared, and its old correction stays in place behind it.
        if (g < 0 || g >= MasterProcessor::numGroups ||
            p.learnedRecords.groupRecords[static_cast<size_t>(g)].valid == 0)
        {
            ts::store(slot.correctionsPresent, 0);
            continue;
        }
        const auto gi = static_cast<size_t>(g);
        GroupSettings s;
        s.stemAmounts = p.matchSettings.stemAmounts[gi];
        s.hpHz = p.matchSettings.hpHz[gi];
        s.lpHz = p.matchSettings.lpHz[gi];
        s.trimDb = p.matchSettings.trimDb[gi];
        // A negative group value means the group follows the common setting; 0 is already a choice
        // of its own.
        s.widthAlgo = p.matchSettings.groupWidthAlgo[gi] >= 0 ? p.matchSettings.groupWidthAlgo[gi]
                                                              : p.matchSettings.widthAlgo;
        s.sideEq = p.matchSettings.sideEq;
        const auto c =
            slotCorrection(p.learnedRecords.groupRecords[gi].correction, p.published.groupFineDb[gi],
                           p.published.widthDecisions[gi], s, amounts);
        // The correction is written before the flag is raised, so a slot getting its first one is
        // not marked present while still empty.
        ts::writeGuarded(slot.correctionSeq, &slot.correction, &c, sizeof(c));
        if (ts::load(slot.correctionsPresent) == 0)
            ts::store(slot.correctionsPresent, 1);
    }
}
