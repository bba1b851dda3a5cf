/*
 * Pins down with exact numbers how a slot correction becomes engine targets, and how the dynamics
 * thresholds move by one step. The target tests start from a neutral correction, change some
 * fields and pass it with a local amount and an analysis to computeCorrectionTargets; one goes on
 * through storeTargets into a MatchEngine. An unmeasured analysis keeps the loudness compensation
 * out of the trim, so the tests that want it at work fill in band levels. The dynamics test calls
 * stepDynamicsLoop once per case and compares both the state it changes and the thresholds it
 * returns.
 */
#include <receiver/CorrectionTargets.h>
#include <receiver/MatchEngine.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace
{
using TonequillShared::SlotAnalysis;
using TonequillShared::SlotCorrection;

// A correction that asks for nothing: amounts of 1 pass each word through unscaled, and the synth
// levels sit at -60 dB, which counts as off. Left at zero they would mean 0 dB, which is full
// decorrelation.
SlotCorrection plainCorrection()
{
    SlotCorrection c;
    std::memset(&c, 0, sizeof c);
    c.eqAmount = c.balanceAmount = c.widthAmount = c.dynamicsAmount = 1.0f;
    for (int b = 0; b < 3; ++b)
        c.corrSynthDb[b] = c.autoSynthDb[b] = -60.0f;
    return c;
}

// Nothing measured: the loudness compensation is 0.
SlotAnalysis unmeasured()
{
    // Bands left at zero would read as measured at 0 dB. At -80 a band drops out of the loudness
    // sum, so a case can set EQ or fine-curve words without moving the expected trim.
    SlotAnalysis a {};
    std::fill(std::begin(a.ltas), std::end(a.ltas), -80.0f);
    std::fill(std::begin(a.fineDb), std::end(a.fineDb), -80.0f);
    return a;
}

TEST(CorrectionTargets, LocalAmountZeroKeepsOnlyTrimAndFilterCorners)
{
    // Each word is set away from neutral, so the zero amount has something to cancel.
    SlotCorrection c = plainCorrection();
    std::fill(std::begin(c.corrEqDb), std::end(c.corrEqDb), 5.0f);
    std::fill(std::begin(c.corrFineDb), std::end(c.corrFineDb), 2.0f);
    std::fill(std::begin(c.corrSideDb), std::end(c.corrSideDb), 3.0f);
    std::fill(std::begin(c.corrSynthDb), std::end(c.corrSynthDb), -6.0f);
    c.corrGainDb = 4.0f;
    c.corrDynamicsDb = 3.0f;
    c.corrSpreadDb = 3.0f;
    c.trimDb = -3.0f;
    c.hpHz = 80.0f;
    c.lpHz = 12000.0f;
    // The local amount scales the EQ, fine curve, width, decorrelation and both pushes down to
    // neutral. Trim and filter corners bypass it, so -3 dB, 80 Hz and 12000 Hz arrive unchanged.
    const CorrectionTargets t = computeCorrectionTargets(c, 0.0f, unmeasured());
    for (float v : t.eqTargetDb)
        EXPECT_EQ(v, 0.0f);
    for (float v : t.fineCurveDb)
        EXPECT_EQ(v, 0.0f);
    // Neutral differs by target: the width gain is a linear factor, so unchanged is 1, while
    // decorrelation is an added level, so nothing added is 0.
    for (int b = 0; b < 3; ++b)
    {
        EXPECT_EQ(t.widthGainTarget[b], 1.0f);
        EXPECT_EQ(t.decorrelationTarget[b], 0.0f);
    }
    EXPECT_EQ(t.trimTargetDb, -3.0f);
    EXPECT_EQ(t.limiterPushDb, 0.0f);
    EXPECT_EQ(t.compressorPushDb, 0.0f);
    EXPECT_EQ(t.highPassTargetHz, 80.0f);
    EXPECT_EQ(t.lowPassTargetHz, 12000.0f);
}

TEST(CorrectionTargets, ScalingAndClampingRules)
{
    // A case edits a neutral correction through set, and check looks only at the targets that the
    // edit concerns. The other targets go unchecked in that case.
    struct Case
    {
        const char* name;
        std::function<void(SlotCorrection&)> set;
        float localAmount;
        std::function<void(const CorrectionTargets&)> check;
    };
    const Case cases[] = {
        { "trim clamps after the balance gain; applied gain does not",
          [](SlotCorrection& c)
          {
              c.trimDb = 30.0f;
              c.corrGainDb = 10.0f;
              c.balanceAmount = 0.5f;
          },
          1.0f,
          [](const CorrectionTargets& t)
          {
              // The balance gain adds 10 * 0.5 = 5 dB. The applied gain of 29 is 24 + 5, not 30 +
              // 5, so the trim word is already limited to 24 before the sum; the trim target is
              // then limited to 24 again.
              EXPECT_EQ(t.trimTargetDb, 24.0f);
              EXPECT_EQ(t.appliedGainDb, 29.0f);
          } },
        { "EQ scaled by both amounts and clamped to +-30",
          [](SlotCorrection& c)
          {
              c.corrEqDb[0] = 40.0f;
              c.corrEqDb[1] = -8.0f;
              c.eqAmount = 0.75f;
          },
          0.5f,
          [](const CorrectionTargets& t)
          {
              // 40 * 0.75 * 0.5 = 15 and -8 * 0.75 * 0.5 = -3. Scaling comes before the clamp:
              // clamping 40 to 30 first would give 11.25.
              EXPECT_FLOAT_EQ(t.eqTargetDb[0], 15.0f);
              EXPECT_FLOAT_EQ(t.eqTargetDb[1], -3.0f);
          } },
        { "EQ clamp", [](SlotCorrection& c) { c.corrEqDb[7] = -50.0f; }, 1.0f,
          [](const CorrectionTargets& t) { EXPECT_EQ(t.eqTargetDb[7], -30.0f); } },
        { "filter corners",
          [](SlotCorrection& c)
          {
              c.hpHz = 10.0f;
              c.lpHz = 30000.0f;
          },
          0.3f,
          [](const CorrectionTargets& t)
          {
              // The corners are held within 20 Hz to 20 kHz. The local amount of 0.3 leaves no
              // mark on them.
              EXPECT_EQ(t.highPassTargetHz, 20.0f);
              EXPECT_EQ(t.lowPassTargetHz, 20000.0f);
          } },
        { "filters off",
          [](SlotCorrection& c)
          {
              c.hpHz = 0.0f;
              c.lpHz = -5.0f;
          },
          1.0f,
          [](const CorrectionTargets& t)
          {
              // Zero or a negative corner switches the filter off and must stay 0, not be raised
              // to the 20 Hz lower limit.
              EXPECT_EQ(t.highPassTargetHz, 0.0f);
              EXPECT_EQ(t.lowPassTargetHz, 0.0f);
          } },
        { "width gains scaled and clamped to +-6 dB",
          [](SlotCorrection& c)
          {
              c.corrSideDb[0] = 4.0f;
              c.corrSideDb[1] = -20.0f;
              c.corrSideDb[2] = 20.0f;
              c.widthAmount = 0.5f;
          },
          1.0f,
          [](const CorrectionTargets& t)
          {
              // The dB values are halved first, giving 2, -10 and 10, and then clamped to 2, -6
              // and 6. Only after that do they become linear gains.
              EXPECT_NEAR(t.widthGainTarget[0], std::pow(10.0, 2.0 / 20.0), 1e-6);
              EXPECT_NEAR(t.widthGainTarget[1], std::pow(10.0, -6.0 / 20.0), 1e-6);
              EXPECT_NEAR(t.widthGainTarget[2], std::pow(10.0, 6.0 / 20.0), 1e-6);
          } },
        { "decorrelation level follows the width amount",
          [](SlotCorrection& c)
          {
              c.corrSynthDb[0] = -6.0f;
              c.corrSynthDb[1] = 3.0f;
              c.corrSynthDb[2] = -55.0f;
              c.widthAmount = 0.5f;
          },
          1.0f,
          [](const CorrectionTargets& t)
          {
              // The level turns linear before the amount is applied: -6 dB is 0.501, halved to
              // 0.251, and 3 dB is 1.413, halved to 0.706. The upper limit of 1 must act on the
              // product, or the second would come out as 0.5. At -55 dB the result is exactly 0,
              // not a faint residue.
              EXPECT_NEAR(t.decorrelationTarget[0], 0.5011872 * 0.5, 1e-5);
              EXPECT_NEAR(t.decorrelationTarget[1], 1.4125375 * 0.5, 1e-5);
              EXPECT_EQ(t.decorrelationTarget[2], 0.0f);
          } },
        { "decorrelation level stops at 0 dB", [](SlotCorrection& c) { c.corrSynthDb[1] = 3.0f; }, 1.0f,
          [](const CorrectionTargets& t) { EXPECT_EQ(t.decorrelationTarget[1], 1.0f); } },
        { "decorrelation off with a tiny width amount",
          [](SlotCorrection& c)
          {
              // Full level times 0.01 is so small that it is cut to exactly 0.
              c.corrSynthDb[0] = 0.0f;
              c.widthAmount = 0.01f;
          },
          1.0f, [](const CorrectionTargets& t) { EXPECT_EQ(t.decorrelationTarget[0], 0.0f); } },
        { "automatic width takes the automatic sources and side EQ",
          [](SlotCorrection& c)
          {
              c.widthAlgo = 3;
              c.sideEq = 1;
              c.autoSideDb[1] = 2.0f;
              c.corrSideDb[1] = -4.0f;
              c.autoSynthDb[2] = 0.0f;
              c.autoSideEqDb[0] = 20.0f;
              c.autoSideEqDb[5] = -4.0f;
              c.autoTech = 2;
              c.autoParamMs = 7.5f;
          },
          1.0f,
          [](const CorrectionTargets& t)
          {
              // With algorithm 3 the automatic words replace the ordinary ones: band 1 follows the
              // 2 dB of autoSideDb and ignores the -4 dB in corrSideDb. The side EQ has its own,
              // narrower clamp of 12 dB, so 20 becomes 12 while -4 passes.
              EXPECT_EQ(t.widthAlgoTarget, 3);
              EXPECT_NEAR(t.widthGainTarget[1], std::pow(10.0, 2.0 / 20.0), 1e-6);
              EXPECT_EQ(t.decorrelationTarget[2], 1.0f);
              EXPECT_EQ(t.sideEqTargetDb[0], 12.0f);
              EXPECT_EQ(t.sideEqTargetDb[5], -4.0f);
              EXPECT_EQ(t.autoTech, 2);
              EXPECT_EQ(t.autoParamMs, 7.5f);
          } },
        { "automatic width without side EQ",
          [](SlotCorrection& c)
          {
              // The side EQ needs both the algorithm and its own switch; with the switch at 0 the
              // 5 dB word is dropped.
              c.widthAlgo = 3;
              c.sideEq = 0;
              c.autoSideEqDb[0] = 5.0f;
          },
          1.0f, [](const CorrectionTargets& t) { EXPECT_EQ(t.sideEqTargetDb[0], 0.0f); } },
        { "algorithm 7 clamps to 3 but keeps the ordinary sources",
          [](SlotCorrection& c)
          {
              c.widthAlgo = 7;
              c.sideEq = 1;
              c.autoSideDb[0] = 6.0f;
              c.autoSideEqDb[0] = 5.0f;
              c.autoTech = 1;
          },
          1.0f,
          [](const CorrectionTargets& t)
          {
              // The choice of sources looks at the raw word, which must equal 3, while the target
              // gets the clamped one. The automatic 6 dB and 5 dB words therefore have no effect,
              // though autoTech is still passed on.
              EXPECT_EQ(t.widthAlgoTarget, 3);
              EXPECT_EQ(t.widthGainTarget[0], 1.0f);
              EXPECT_EQ(t.sideEqTargetDb[0], 0.0f);
              EXPECT_EQ(t.autoTech, 1);
          } },
        { "negative algorithm", [](SlotCorrection& c) { c.widthAlgo = -4; }, 1.0f,
          [](const CorrectionTargets& t) { EXPECT_EQ(t.widthAlgoTarget, 0); } },
        { "dynamics pushes",
          [](SlotCorrection& c)
          {
              c.corrDynamicsDb = 4.0f;
              c.corrSpreadDb = 2.0f;
              c.dynamicsAmount = 0.5f;
          },
          0.5f,
          [](const CorrectionTargets& t)
          {
              // Both amounts multiply: 4 * 0.5 * 0.5 = 1 for the limiter and 2 * 0.5 * 0.5 = 0.5
              // for the compressor.
              EXPECT_EQ(t.limiterPushDb, 1.0f);
              EXPECT_EQ(t.compressorPushDb, 0.5f);
          } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh correction for each case keeps one case's edits from leaking into the next.
        SlotCorrection correction = plainCorrection();
        c.set(correction);
        c.check(computeCorrectionTargets(correction, c.localAmount, unmeasured()));
    }
}

TEST(CorrectionTargets, FineCurveLoudnessIsTakenOutOfTheTrim)
{
    // A fine curve of 6 dB at half amount is a flat 3 dB lift. With the fine bands measured, that
    // lift raises the loudness by 3 dB, so the trim of 1 dB ends at 1 - 3 = -2. The coarse
    // spectrum stays unmeasured, which leaves the fine curve as the sole source of compensation.
    SlotCorrection c = plainCorrection();
    std::fill(std::begin(c.corrFineDb), std::end(c.corrFineDb), 6.0f);
    c.trimDb = 1.0f;
    SlotAnalysis a = unmeasured();
    std::fill(std::begin(a.fineDb), std::end(a.fineDb), -30.0f);
    const CorrectionTargets t = computeCorrectionTargets(c, 0.5f, a);
    EXPECT_FLOAT_EQ(t.fineCurveDb[17], 3.0f);
    EXPECT_NEAR(t.trimTargetDb, 1.0f - 3.0f, 1e-4);
    EXPECT_NEAR(t.appliedGainDb, 1.0f - 3.0f, 1e-4);
}

TEST(CorrectionTargets, NonFiniteWordsCountAsNeutral)
{
    // NaN needs its own run beside the infinities: comparisons with NaN are false, so a plain min
    // or max clamp can let it through where it would stop an infinity.
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity() })
    {
        SCOPED_TRACE(bad);
        SlotCorrection c = plainCorrection();
        // Algorithm 3 with side EQ on makes the automatic words count; otherwise bad values in
        // them would be ignored and prove nothing.
        c.widthAlgo = 3;
        c.sideEq = 1;
        c.autoTech = 3;
        const auto fill = [bad](auto& array) { std::fill(std::begin(array), std::end(array), bad); };
        fill(c.corrEqDb);
        fill(c.corrFineDb);
        fill(c.corrSideDb);
        fill(c.corrSynthDb);
        fill(c.autoSideDb);
        fill(c.autoSynthDb);
        fill(c.autoSideEqDb);
        c.corrGainDb = c.corrDynamicsDb = c.corrSpreadDb = c.hpHz = c.lpHz = c.trimDb = c.autoParamMs = bad;
        // A measured spectrum keeps the loudness compensation running, so a bad EQ or fine word
        // could reach the trim through it.
        SlotAnalysis measured = unmeasured();
        std::fill(std::begin(measured.ltas), std::end(measured.ltas), -20.0f);
        std::fill(std::begin(measured.fineDb), std::end(measured.fineDb), -30.0f);

        // The first input has bad words under good amounts, the second has good words under bad
        // amounts. Both must end neutral: a non-finite amount counts as 0, so the 6 dB EQ, 2 dB
        // gain and 3 dB side words disappear rather than pass at full strength.
        for (const SlotCorrection& input : { c, [&]
                                             {
                                                 SlotCorrection d = plainCorrection();
                                                 d.eqAmount = d.balanceAmount = d.widthAmount =
                                                     d.dynamicsAmount = bad;
                                                 d.corrEqDb[3] = 6.0f;
                                                 d.corrGainDb = 2.0f;
                                                 d.corrSideDb[0] = 3.0f;
                                                 return d;
                                             }() })
        {
            const CorrectionTargets t = computeCorrectionTargets(input, 1.0f, measured);
            for (float v : t.eqTargetDb)
                EXPECT_EQ(v, 0.0f);
            for (float v : t.fineCurveDb)
                EXPECT_EQ(v, 0.0f);
            for (float v : t.sideEqTargetDb)
                EXPECT_EQ(v, 0.0f);
            for (int b = 0; b < 3; ++b)
            {
                EXPECT_EQ(t.widthGainTarget[b], 1.0f);
                EXPECT_EQ(t.decorrelationTarget[b], 0.0f);
            }
            EXPECT_EQ(t.trimTargetDb, 0.0f);
            EXPECT_EQ(t.appliedGainDb, 0.0f);
            EXPECT_EQ(t.highPassTargetHz, 0.0f);
            EXPECT_EQ(t.lowPassTargetHz, 0.0f);
            EXPECT_EQ(t.limiterPushDb, 0.0f);
            EXPECT_EQ(t.compressorPushDb, 0.0f);
            // Only finiteness is required here, because the second input carries an ordinary value
            // in this field.
            EXPECT_TRUE(std::isfinite(t.autoParamMs));
        }
    }
}

TEST(CorrectionTargets, FineCurveAndDynamicsWordsAreClamped)
{
    // Each case puts one word and one amount into the fine curve and both dynamics targets, then
    // lists the three limited results.
    struct Case
    {
        const char* what;
        float word;   // every fine band, the dynamics and the spread target
        float amount; // eq and dynamics amounts (the master keeps them within 0..1)
        float fine;
        float limiter;
        float compressor;
    };
    // The ranges are -24 to 24 dB for the fine curve, 0 to 6 for the limiter push and 0 to 8 for
    // the compressor push, so a negative push ends at 0. The clamp acts after scaling: 5 * 1.0e6
    // still ends at the limits, and 3 * 0.5 gives 1.5 in all three.
    for (const Case& k : { Case { "huge", 1.0e30f, 1.0f, 24.0f, 6.0f, 8.0f },
                           Case { "hugely negative", -1.0e30f, 1.0f, -24.0f, 0.0f, 0.0f },
                           Case { "amount beyond one", 5.0f, 1.0e6f, 24.0f, 6.0f, 8.0f },
                           Case { "in range", 3.0f, 0.5f, 1.5f, 1.5f, 1.5f } })
    {
        SCOPED_TRACE(k.what);
        SlotCorrection c = plainCorrection();
        std::fill(std::begin(c.corrFineDb), std::end(c.corrFineDb), k.word);
        c.corrDynamicsDb = c.corrSpreadDb = k.word;
        c.eqAmount = c.dynamicsAmount = k.amount;
        SlotAnalysis measured = unmeasured();
        std::fill(std::begin(measured.ltas), std::end(measured.ltas), -20.0f);
        std::fill(std::begin(measured.fineDb), std::end(measured.fineDb), -30.0f);
        const CorrectionTargets t = computeCorrectionTargets(c, 1.0f, measured);
        for (float v : t.fineCurveDb)
            EXPECT_EQ(v, k.fine);
        EXPECT_EQ(t.limiterPushDb, k.limiter);
        EXPECT_EQ(t.compressorPushDb, k.compressor);
        // Huge words also feed the compensation, where turning them into power could overflow, so
        // the gains are checked for finiteness.
        EXPECT_TRUE(std::isfinite(t.trimTargetDb));
        EXPECT_TRUE(std::isfinite(t.appliedGainDb));
    }
}

TEST(CorrectionTargets, StoredIntoTheEngine)
{
    // Distinct values at separate indices would show a field or band stored in the wrong place.
    SlotCorrection c = plainCorrection();
    c.corrEqDb[15] = 4.0f;
    c.widthAlgo = 3;
    c.sideEq = 1;
    c.autoSideEqDb[7] = -2.0f;
    c.autoTech = 1;
    c.autoParamMs = 9.0f;
    c.hpHz = 50.0f;
    MatchEngine engine;
    storeTargets(computeCorrectionTargets(c, 1.0f, unmeasured()), engine);
    // The engine's targets are atomics, hence the load on each read.
    EXPECT_EQ(engine.eqTargetDb[15].load(), 4.0f);
    EXPECT_EQ(engine.sideEqTargetDb[7].load(), -2.0f);
    EXPECT_EQ(engine.widthAlgoTarget.load(), 3);
    EXPECT_EQ(engine.autoTech.load(), 1);
    EXPECT_EQ(engine.autoParamMs.load(), 9.0f);
    EXPECT_EQ(engine.highPassTargetHz.load(), 50.0f);
}

// ---------------------------------------------------------------------------------------
TEST(DynamicsLoop, Steps)
{
    // One call is one step. The state is compared as well as the output, because it is what the
    // next step starts from; when the stage is off the two differ, with the output at 0 and the
    // state at its restart values.
    struct Case
    {
        const char* name;
        DynamicsLoopInput in;
        DynamicsLoopState before;
        DynamicsLoopState after;
        DynamicsThresholds out;
    };
    // The arguments run limiter push, compressor push, short-term loudness, freshness, then crest
    // before and after, then spread before and after.
    const auto input = [](float p, float q, float ls, bool fresh, float preCrest, float postCrest,
                          float preSpread, float postSpread)
    {
        DynamicsLoopInput in;
        in.limiterPushDb = p;
        in.compressorPushDb = q;
        in.shortTermLufs = ls;
        in.fresh = fresh;
        in.preCrestDb = preCrest;
        in.postCrestDb = postCrest;
        in.preSpread = preSpread;
        in.postSpread = postSpread;
        return in;
    };
    // With a 2 dB push and the crest still at 12, the limiter drops by 0.5; with a push of 1 and
    // the spread still at 5, the compressor drops by 0.15. A compressor state of 0 means not
    // started, so it first jumps to the loudness: -20 - 0.15 = -20.15. A negative crest or spread
    // means unknown and holds the threshold. At loudness 8 the limiter's lower bound is 8 - 6 = 2
    // and the compressor's is 8 - 12 = -4; the limiter's beats its ceiling of -1.
    const Case cases[] = {
        { "pushes too small: both off and reset",
          input(0.1f, 0.2f, -20, true, 12, 12, 5, 5),
          { -7, -25 },
          { -20, 0 },
          { 0, 0 } },
        { "silent track: both off", input(3, 3, -61, true, 12, 12, 5, 5), { -7, -25 }, { -20, 0 }, { 0, 0 } },
        { "crest too high lowers the limiter; compressor starts at the loudness",
          input(2, 1, -20, true, 12, 12, 5, 5),
          { -10, 0 },
          { -10.5f, -20.15f },
          { -10.5f, -20.15f } },
        { "stale analysis: thresholds only clamped",
          input(2, 1, -20, false, 12, 20, 5, 9),
          { -10, -18 },
          { -10, -18 },
          { -10, -18 } },
        { "unknown crest and spread: no step",
          input(2, 1, -20, true, -1, 12, -1, 5),
          { -10, -18 },
          { -10, -18 },
          { -10, -18 } },
        { "limiter clamps to -1 and to six below the loudness",
          input(2, 1, -20, true, 12, 0.5f, 5, 5),
          { -1.5f, -18 },
          { -1, -18.15f },
          { -1, -18.15f } },
        { "limiter floor at -40",
          input(2, 1, -50, true, 12, 30, 5, 5),
          { -39, -50 },
          { -40, -50.15f },
          { -40, -50.15f } },
        { "lower bounds win over -1",
          input(2, 1, 8, true, 12, 12, 5, 5),
          { -10, -18 },
          { 2, -4 },
          { 2, -4 } },
        { "compressor clamps to twelve below and six above the loudness",
          input(2, 1, -30, true, 12, 12, 5, 50),
          { -30, -41 },
          { -30.5f, -42 },
          { -30.5f, -42 } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The step changes its state argument in place, so it works on a copy and the case table
        // stays constant.
        DynamicsLoopState state = c.before;
        const DynamicsThresholds out = stepDynamicsLoop(c.in, state);
        EXPECT_NEAR(state.limiterThresholdDb, c.after.limiterThresholdDb, 1e-5);
        EXPECT_NEAR(state.compressorThresholdDb, c.after.compressorThresholdDb, 1e-5);
        EXPECT_NEAR(out.limiterThresholdDb, c.out.limiterThresholdDb, 1e-5);
        EXPECT_NEAR(out.compressorThresholdDb, c.out.compressorThresholdDb, 1e-5);
    }
}
} // namespace
