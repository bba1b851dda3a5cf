// Publication of the corrections: the effective amounts, the slot records under their
// counters, and when the tick recomputes.

#include "LearnHarness.h"
#include "MasterShellSupport.h"

#include "master/match/CorrectionPublication.h"
#include "master/match/MatchMath.h"
#include "tests/master/MatchFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace learntest;
namespace ts = TonequillShared;

namespace
{
using Amounts = CorrectionPublication::Amounts;

using GroupSettings = CorrectionPublication::GroupSettings;

// An effective amount is the group's offset added to its knob, times the overall amount, which is
// itself knob plus offset held to 0..1. Dynamics has no knob of its own here: its stem value is
// multiplied by the overall amount directly.
TEST(SlotCorrectionAmounts, CombinedAndClampedToZeroToOne)
{
    // NaN compares false with everything, so an ordinary clamp can let it through. The last row
    // expects 0 for the amounts it touches and leaves balance and width at 1.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row
    {
        const char* what;
        // In the order overall, EQ, balance, width, unlike the stem array below, which has its
        // overall offset last.
        Amounts amounts;
        std::array<float, 6> stem; // eq, balance, width, dynamics, smoothing, overall
        float eq, balance, width, dynamics;
    };
    // Second row: overall is 0.8 + 0.3, held to 1; EQ is 0.6 - 0.9, held to 0; balance is 0.5 +
    // 0.2 = 0.7. Third row: overall is 0.5, so width is (1 - 0.25) * 0.5 = 0.375. The smoothing
    // entry stays 0 throughout, as it has no effective amount among the four checked.
    const Row rows[] = {
        { "plain", { 1, 1, 1, 1 }, { 0, 0, 0, 0.5f, 0, 0 }, 1, 1, 1, 0.5f },
        { "overall clamps to 1",
          { 0.8f, 0.6f, 0.5f, 0.4f },
          { -0.9f, 0.2f, 0, 0.25f, 0, 0.3f },
          0,
          0.7f,
          0.4f,
          0.25f },
        { "overall scales all four",
          { 0.5f, 1, 0.5f, 1 },
          { 0, 0, -0.25f, 1, 0, 0 },
          0.5f,
          0.25f,
          0.375f,
          0.5f },
        { "overall clamps to 0", { 0.2f, 1, 1, 1 }, { 0, 0, 0, 1, 0, -0.5f }, 0, 0, 0, 0 },
        // Values no control can set, as a damaged or foreign saved state may hold them.
        { "restored out of range", { 1, 1, 1, 1 }, { 2, -3, 0.5f, 5, 0, 0 }, 1, 0, 1, 1 },
        { "restored negative dynamics", { 1, 1, 1, 1 }, { 0, 0, 0, -2, 0, 0 }, 1, 1, 1, 0 },
        { "not a number", { 1, 1, 1, 1 }, { nan, 0, 0, nan, 0, 0 }, 0, 1, 1, 0 },
    };
    for (const auto& row : rows)
    {
        GroupSettings s;
        s.stemAmounts = row.stem;
        const auto c = CorrectionPublication::slotCorrection({}, {}, {}, s, row.amounts);
        EXPECT_NEAR(c.eqAmount, row.eq, 1e-6f) << row.what;
        EXPECT_NEAR(c.balanceAmount, row.balance, 1e-6f) << row.what;
        EXPECT_NEAR(c.widthAmount, row.width, 1e-6f) << row.what;
        EXPECT_NEAR(c.dynamicsAmount, row.dynamics, 1e-6f) << row.what;
    }
}

// The peak is a magnitude: a cut of 6 dB counts as 6, and the fine curve is added with its sign
// before the size is taken.
TEST(EqScalePeak, PeakOfCurvePlusFineWithinTheAudibleRange)
{
    LearnedGroup g;
    MatchMath::FineCurve fine {};
    EXPECT_EQ(CorrectionPublication::eqScalePeakDb(g, fine), 0.0f); // no valid record

    g.valid = 1;
    g.correction.eqGainDb[8] = -6.0f;
    // A peaking band reaches its gain at its centre; the fine points straddle it closely.
    EXPECT_NEAR(CorrectionPublication::eqScalePeakDb(g, fine), 6.0f, 0.05f);
    // The fine curve deepens the cut: -6 - 1 = -7 dB, so the peak is 7. A sum of separate
    // magnitudes would give the same here, but a boost in the fine curve would not.
    fine.fill(-1.0f);
    EXPECT_NEAR(CorrectionPublication::eqScalePeakDb(g, fine), 7.0f, 0.05f);
    // A huge fine value outside 25..18000 Hz does not count.
    fine[0] = -40.0f;
    // One extreme of each sign at the two ends of the curve, so the test fails whichever end or
    // sign slips into the range.
    fine[223] = 40.0f;
    EXPECT_NEAR(CorrectionPublication::eqScalePeakDb(g, fine), 7.0f, 0.05f);
}

/** A learned processor with records set by hand and receivers claimed by hand. */
struct Published : ::testing::Test
{
    // Declared before p, because members are initialised in order and p refers into the harness.
    Harness h;
    MasterProcessor& p = *h.processor;

    // Claims a slot for a fresh owner and resolves it to the same stem at once, standing in for a
    // receiver. Passing ts::automatic leaves the slot unresolved. Returns the slot's index.
    int claim(int32_t stem)
    {
        // Static, so owner ids stay distinct across claims and across the tests in this process.
        static int32_t owner = 500;
        const int s = ts::claimSlot(block(), ++owner, stem, ts::heartbeatNowMs());
        ts::store(block().slots[s].resolvedStem, stem);
        return s;
    }

    // Fills the record and the outputs of group g with values that differ by field, so a field
    // copied to the wrong place shows up in the published slot.
    void learnGroup(int g)
    {
        const auto gi = static_cast<size_t>(g);
        matchtest::changeLearned(p.matchSession(),
                                 [&](Learned& l)
                                 {
                                     auto& r = l.groupRecords[gi];
                                     r.valid = 1;
                                     // The value encodes group and band: band 5 of group 3 is 305,
                                     // which the publication test looks for.
                                     for (int k = 0; k < 16; ++k)
                                         r.correction.eqGainDb[static_cast<size_t>(k)] =
                                             static_cast<float>(g * 100 + k);
                                     r.correction.groupGainDb = 1.5f;
                                     r.correction.widthGainDb[1] = 2.0f;
                                     r.correction.decorrelationDb[2] = -20.0f;
                                     r.correction.dynamicsDb = 3.0f;
                                     r.correction.spreadDb = 4.0f;
                                     // The session-wide flag that lets corrections be published at
                                     // all; a valid group record is not enough without it.
                                     l.learned = true;
                                 });
        matchtest::changeOutputs(p.matchSession(),
                                 [&](CorrectionPublication::Outputs& out)
                                 {
                                     out.groupFineDb[gi].fill(0.25f * static_cast<float>(g));
                                     out.widthDecisions[gi].autoTech = WidthDecision::doubled;
                                     out.widthDecisions[gi].autoParamMs = 12.0f;
                                     out.widthDecisions[gi].autoSideEqDb[7] = -2.0f;
                                 });
    }
};

// Publication goes by the group a slot resolves to and whether that group is learned, not by how
// recent the slot's heartbeat is.
TEST_F(Published, EveryClaimedSlotOfALearnedGroupGetsItsBlock)
{
    learnGroup(ts::bass);
    p.matchSession().changeSettings(
        [](MatchSettings::Members& m)
        {
            m.hpHz[ts::bass] = 40.0f;
            m.lpHz[ts::bass] = 9000.0f;
            m.trimDb[ts::bass] = -1.5f;
            // -1 makes the group follow the global widthAlgo set on the next line; a value of its
            // own overrides it, as the end of this test checks.
            m.groupWidthAlgo[ts::bass] = -1;
            m.widthAlgo = 2;
            m.sideEq = false;
        });

    const int live = claim(ts::bass);
    const int stale = claim(ts::bass);
    const int unresolved = claim(ts::automatic);
    const int unlearned = claim(ts::vocals);
    ts::store(block().slots[stale].heartbeatMs, ts::heartbeatNowMs() - 60000); // no heartbeat for a minute
    // Both slots start out marked as holding corrections, so the push has something to withdraw.
    // The even, nonzero counter would reveal any record write.
    for (int s : { unresolved, unlearned })
    {
        ts::store(block().slots[s].correctionsPresent, 1);
        ts::store(block().slots[s].correctionSeq, 8u);
    }
    ts::store(block().slots[live].correctionSeq, 7u); // left odd by a writer that died

    p.matchSession().pushCorrectionsToSlots();

    for (int s : { live, stale })
    {
        const auto& slot = block().slots[s];
        const auto& c = slot.correction;
        EXPECT_EQ(slot.correctionsPresent, 1);
        EXPECT_EQ(c.corrEqDb[5], 305.0f);
        EXPECT_EQ(c.corrFineDb[100], 0.75f);
        EXPECT_EQ(c.corrGainDb, 1.5f);
        EXPECT_EQ(c.corrSideDb[1], 2.0f);
        EXPECT_EQ(c.corrSynthDb[2], -20.0f);
        // Band 0 was not set by learnGroup, so it publishes the -60 dB it holds by default.
        EXPECT_EQ(c.corrSynthDb[0], -60.0f);
        EXPECT_EQ(c.corrDynamicsDb, 3.0f);
        EXPECT_EQ(c.corrSpreadDb, 4.0f);
        EXPECT_EQ(c.hpHz, 40.0f);
        EXPECT_EQ(c.lpHz, 9000.0f);
        EXPECT_EQ(c.trimDb, -1.5f);
        EXPECT_EQ(c.widthAlgo, 2); // the group follows the global algorithm
        EXPECT_EQ(c.autoTech, WidthDecision::doubled);
        EXPECT_EQ(c.autoParamMs, 12.0f);
        EXPECT_EQ(c.autoSideEqDb[7], -2.0f);
        EXPECT_EQ(c.sideEq, 0);
    }
    // The odd counter is made even first, then the write moves it by two.
    EXPECT_EQ(block().slots[live].correctionSeq, 10u);
    EXPECT_EQ(block().slots[stale].correctionSeq, 2u);
    ts::SlotCorrection read {};
    // The guarded read succeeds only on an even counter that stays the same during the copy, so
    // this shows that a reader can use the slot again after the repair.
    EXPECT_TRUE(ts::readGuarded(block().slots[live].correctionSeq, &block().slots[live].correction, &read,
                                sizeof read));

    // Clearing the presence flag is enough to withdraw a record, so the counter stays at 8.
    for (int s : { unresolved, unlearned })
    {
        EXPECT_EQ(block().slots[s].correctionsPresent, 0);
        EXPECT_EQ(block().slots[s].correctionSeq, 8u); // nothing written
    }

    p.matchSession().changeSettings([](MatchSettings::Members& m) { m.groupWidthAlgo[ts::bass] = 1; });
    p.matchSession().pushCorrectionsToSlots();
    EXPECT_EQ(block().slots[live].correction.widthAlgo, 1);
    // One more push adds two again, from 10 to 12.
    EXPECT_EQ(block().slots[live].correctionSeq, 12u);
}

TEST_F(Published, NothingBeforeTheFirstLearn)
{
    learnGroup(ts::kick);
    // The group's record stays valid; clearing the session flag alone must hold back both the
    // direct push and the one made by the tick.
    matchtest::changeLearned(p.matchSession(), [&](Learned& l) { l.learned = false; });
    const int s = claim(ts::kick);
    p.matchSession().pushCorrectionsToSlots();
    p.timerCallback();
    EXPECT_EQ(block().slots[s].correctionsPresent, 0);
    EXPECT_EQ(block().slots[s].correctionSeq, 0u);
}

// Smoothing shapes the computed curves, so moving it needs a new computation. The other amounts
// only scale the published result and reach the slots without one.
TEST_F(Published, TheTickRecomputesOnlyWhenASmoothingAmountMoved)
{
    learnGroup(ts::kick);
    matchtest::changeLearned(p.matchSession(), [&](Learned& l) { l.learnedMixLtasValid = true; });
    p.learnDriver().restored(); // finished, as a restored learned state is
    const int s = claim(ts::kick);
    p.matchSession().recomputeCorrections(); // brings the checksum in line
    // Taken after the recomputation above, so that the setup's own runs are not counted.
    const int base = h.recomputes;

    struct Row
    {
        const char* what;
        std::function<void()> change;
        bool recomputes;
    };
    // The rows run in order on one processor and their changes add up; each is judged against the
    // state the row before left.
    const Row rows[] = {
        { "nothing changed", [] {}, false },
        { "eq offset",
          [&] {
              p.matchSession().changeSettings([&](MatchSettings::Members& m)
                                              { m.stemAmounts[3][0] += 0.2f; });
          },
          false },
        { "amount knob", [&] { shelltest::parameter(p, "amountEq").setValueNotifyingHost(0.4f); }, false },
        { "group 6 smoothing by 0.001",
          [&] {
              // Index 4 is the smoothing offset. A step this small must still move the checksum
              // beyond whatever tolerance the comparison allows.
              p.matchSession().changeSettings([&](MatchSettings::Members& m)
                                              { m.stemAmounts[6][4] += 0.001f; });
          },
          true },
        { "eqSmoothing", [&] { shelltest::parameter(p, "eqSmoothing").setValueNotifyingHost(0.3f); }, true },
    };
    int expected = base;
    for (const auto& row : rows)
    {
        row.change();
        p.timerCallback();
        expected += row.recomputes ? 1 : 0;
        EXPECT_EQ(h.recomputes, expected) << row.what;
        // Without the stored checksum the difference would remain and the tick would recompute
        // every time.
        p.timerCallback(); // the recomputation stored the new checksum
        EXPECT_EQ(h.recomputes, expected) << row.what;
    }
    // The header and the slot follow the knob without a recomputation.
    EXPECT_NEAR(block().amountEq, 0.4f, 1e-4f);
    // The kick's own EQ offset is untouched, since the row above moved group 3, so its effective
    // amount is the knob's 0.4.
    EXPECT_NEAR(block().slots[s].correction.eqAmount, 0.4f, 1e-4f);

    p.learnDriver().start(-1); // a learn under way: no recomputation
    ASSERT_FALSE(p.learnDriver().isIdle());
    // This change would trigger a recomputation if the driver were idle, as the smoothing rows
    // above show.
    p.matchSession().changeSettings([](MatchSettings::Members& m) { m.stemAmounts[0][4] += 0.5f; });
    // The tick's own check: a whole tick would step the learn this phase only pretends.
    p.matchSession().recomputeWhenSmoothingMoved();
    EXPECT_EQ(h.recomputes, expected);
}

TEST_F(Published, RecomputeRunsTheDriverTwiceAndKeepsTheFirstRunsPeak)
{
    // With no reference loaded the driver leaves the corrections neutral, so the peak of
    // a valid group is 0 and the checksum is the user's.
    learnGroup(ts::snare);
    matchtest::changeLearned(p.matchSession(), [&](Learned& l) { l.learnedMixLtasValid = true; });
    // A marker that a recomputation has to overwrite; if it survived, the peak was not stored.
    matchtest::changeOutputs(p.matchSession(), [](CorrectionPublication::Outputs& out)
                             { out.eqScalePeakDb[ts::snare] = 99.0f; });
    // Gives the checksum a contribution from a group offset, so the comparison below does not rest
    // on the global smoothing alone.
    p.matchSession().changeSettings([](MatchSettings::Members& m) { m.stemAmounts[2][4] = 0.5f; });
    p.matchSession().recomputeCorrections();
    EXPECT_NEAR(p.matchSession().correctionsChecksum(), p.matchSession().smoothingChecksumNow(), 1e-6f);
    // -1 means no override, so the smoothing comes from the user's settings again once the
    // recomputation is over.
    EXPECT_EQ(p.matchSession().correctionOutputs().smoothingOverride, -1.0f);
    EXPECT_NE(p.matchSession().correctionOutputs().eqScalePeakDb[ts::snare], 99.0f);
}
} // namespace
