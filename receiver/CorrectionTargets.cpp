/*
 * Scales a slot's correction words by their amounts, clamps them and passes them to the match
 * engine. The width and side EQ targets are worked out before the trim, because the loudness
 * compensation reads them. storeTargets then copies the result into the engine's atomics, except
 * for the fine curve, the applied gain and the two push values, which stay in the struct for the
 * caller. Those pushes are the kind of input stepDynamicsLoop takes: it keeps its thresholds in a
 * state struct between calls and moves them by a fraction of the measured error.
 */
#include "CorrectionTargets.h"

#include "MatchEngine.h"

#include <algorithm>
#include <cmath>

namespace
{
// The correction block is outside input: a non-finite word counts as its neutral value.
float finiteOr(float v, float neutral) noexcept
{
    return std::isfinite(v) ? v : neutral;
}

// Lies below the -50 dB cut used further down, so this value always ends as a decorrelation level
// of exactly 0.
constexpr float decorrelationOffDb = -60.0f;
constexpr float maxFineDb = 24.0f;
constexpr float maxLimiterPushDb = 6.0f;
constexpr float maxCompressorPushDb = 8.0f;
} // namespace

CorrectionTargets computeCorrectionTargets(const TonequillShared::SlotCorrection& correction,
                                           float localAmount, const TonequillShared::SlotAnalysis& analysis,
                                           double sampleRate) noexcept
{
    using namespace TonequillShared;
    CorrectionTargets t;
    const float eq = finiteOr(correction.eqAmount, 0.0f) * localAmount;
    const float bal = finiteOr(correction.balanceAmount, 0.0f) * localAmount;
    const float wid = finiteOr(correction.widthAmount, 0.0f) * localAmount;
    const float dyn = finiteOr(correction.dynamicsAmount, 0.0f) * localAmount;

    // The master's curves stay within +-24 dB and its amounts within 0..1; a damaged word far
    // beyond would overflow the detail filter's design and the loudness compensation.
    for (int m = 0; m < numFineBands; ++m)
        t.fineCurveDb[m] = std::clamp(finiteOr(correction.corrFineDb[m], 0.0f) * eq, -maxFineDb, maxFineDb);

    float eqGains[numEqBands];
    for (int k = 0; k < numEqBands; ++k)
    {
        // Kept without the clamp for the loudness compensation. A 10 dB band at an amount of 0.5
        // gives 5 dB in both arrays; only beyond 30 dB do they differ.
        eqGains[k] = finiteOr(correction.corrEqDb[k], 0.0f) * eq;
        t.eqTargetDb[k] = std::clamp(eqGains[k], -30.0f, 30.0f);
    }

    // The automatic sources are taken only for exactly 3; the table index is clamped apart.
    const bool automatic = correction.widthAlgo == 3;
    const float* side = automatic ? correction.autoSideDb : correction.corrSideDb;
    const float* synth = automatic ? correction.autoSynthDb : correction.corrSynthDb;
    for (int b = 0; b < numWidthBands; ++b)
    {
        // The clamp works in dB, so the linear gain stays within about 0.5 to 2. A 4 dB word at an
        // amount of 0.5 becomes 2 dB, a gain of 1.26.
        t.widthGainTarget[b] =
            std::pow(10.0f, std::clamp(finiteOr(side[b], 0.0f) * wid, -6.0f, 6.0f) / 20.0f);
        // The amount scales the level, so in dB it is added: -12 dB at 0.5 gives about -18 dB, a
        // level of 0.126. The test on `wid` also keeps zero and negative amounts out of the
        // logarithm.
        const float synthDb = finiteOr(synth[b], decorrelationOffDb);
        const float db =
            (wid > 0.01f && synthDb > -50.0f) ? synthDb + 20.0f * std::log10(wid) : decorrelationOffDb;
        // Tested again because the amount may have pushed the level under the cut: -45 dB at an
        // amount of 0.1 is -65 dB, hence 0. The upper limit keeps the level at 1 or below.
        t.decorrelationTarget[b] = db > -50.0f ? std::pow(10.0f, std::min(db, 0.0f) / 20.0f) : 0.0f;
    }

    for (int k = 0; k < numSideEqBands; ++k)
        t.sideEqTargetDb[k] =
            (automatic && correction.sideEq != 0)
                ? std::clamp(finiteOr(correction.autoSideEqDb[k], 0.0f) * wid, -12.0f, 12.0f)
                : 0.0f;
    // A word of 7 selects table 3 here, yet its gains came from the manual arrays above, since 7
    // is not exactly 3.
    t.widthAlgoTarget = std::clamp(correction.widthAlgo, 0, 3);

    // The trim takes back what every loudness-changing stage adds: EQ, detail filter and
    // width (a wider side is a louder stereo signal).
    WidthStageChange change;
    for (int b = 0; b < numWidthBands; ++b)
    {
        change.sideToMidDb[b] = finiteOr(analysis.width[b], widthFloorDb);
        change.sideGain[b] = t.widthGainTarget[b];
        // Without a decorrelation table of its own the low band is never decorrelated.
        change.decorrelation[b] = (b == 0 && t.widthAlgoTarget == 0) ? 0.0f : t.decorrelationTarget[b];
    }
    for (int k = 0; k < numSideEqBands; ++k)
    {
        change.sideEqDb[k] = t.sideEqTargetDb[k];
        // A NaN fails the comparison below and leaves the entry at its NaN default, for which
        // widthPowerRatio falls back to the coarser width band.
        const float octave = analysis.widthPrint.octaveWidthDb[k];
        if (analysis.widthPrint.valid != 0 && octave > -55.0f)
            change.octaveSideToMidDb[k] = octave;
    }
    const float compensation =
        loudnessCompensationDb(eqGains, analysis.ltas, analysis.fineDb, t.fineCurveDb, change, sampleRate);
    // The manual trim is not scaled by any amount, the balance gain is. Trim 2 dB, gain -4 dB at
    // 0.5 and compensation 3 dB add up to 2 - 2 - 3 = -3 dB.
    const float trimSum = std::clamp(finiteOr(correction.trimDb, 0.0f), -24.0f, 24.0f) +
                          finiteOr(correction.corrGainDb, 0.0f) * bal - compensation;
    t.trimTargetDb = std::clamp(trimSum, -24.0f, 24.0f);
    t.appliedGainDb = trimSum;

    t.autoTech = correction.autoTech;
    t.autoParamMs = finiteOr(correction.autoParamMs, 0.0f);

    // Zero, negative and non-finite words switch a filter off; a small positive one is raised to
    // the range, so 5 Hz becomes a 20 Hz high-pass.
    const float hp = finiteOr(correction.hpHz, 0.0f);
    const float lp = finiteOr(correction.lpHz, 0.0f);
    t.highPassTargetHz = hp > 0.0f ? std::clamp(hp, 20.0f, 2000.0f) : 0.0f;
    t.lowPassTargetHz = lp > 0.0f ? std::clamp(lp, 500.0f, 20000.0f) : 0.0f;

    // The master's dynamics and spread targets lie in 0..6 and 0..8 dB.
    t.limiterPushDb = std::clamp(finiteOr(correction.corrDynamicsDb, 0.0f) * dyn, 0.0f, maxLimiterPushDb);
    // A negative product becomes 0, which stepDynamicsLoop reads as compressor off.
    t.compressorPushDb = std::clamp(finiteOr(correction.corrSpreadDb, 0.0f) * dyn, 0.0f, maxCompressorPushDb);
    return t;
}

// The fields are stored one by one, not as a set: a block that starts meanwhile may see some new
// and some old values.
void storeTargets(const CorrectionTargets& t, MatchEngine& engine) noexcept
{
    for (int k = 0; k < MatchEngine::numEqBands; ++k)
        engine.eqTargetDb[k].store(t.eqTargetDb[k]);
    engine.trimTargetDb.store(t.trimTargetDb);
    for (int b = 0; b < MatchEngine::numWidthBands; ++b)
    {
        engine.widthGainTarget[b].store(t.widthGainTarget[b]);
        engine.decorrelationTarget[b].store(t.decorrelationTarget[b]);
    }
    engine.autoTech.store(t.autoTech);
    engine.autoParamMs.store(t.autoParamMs);
    for (int k = 0; k < MatchEngine::numSideEqBands; ++k)
        engine.sideEqTargetDb[k].store(t.sideEqTargetDb[k]);
    engine.widthAlgoTarget.store(t.widthAlgoTarget);
    engine.highPassTargetHz.store(t.highPassTargetHz);
    engine.lowPassTargetHz.store(t.lowPassTargetHz);
}

DynamicsThresholds stepDynamicsLoop(const DynamicsLoopInput& in, DynamicsLoopState& state) noexcept
{
    DynamicsThresholds out;
    const float ls = in.shortTermLufs;

    const float p = in.limiterPushDb;
    if (p < 0.2f || ls < -60.0f)
    {
        // Off also resets the state, so the next start begins at -20 dB and not at a threshold
        // learned from earlier material.
        out.limiterThresholdDb = 0.0f;
        state.limiterThresholdDb = -20.0f;
    }
    else
    {
        // A post crest above pre crest minus the target lowers the threshold.
        if (in.fresh && in.preCrestDb > 0.0f && in.postCrestDb > 0.0f)
            state.limiterThresholdDb += -0.25f * (p + in.postCrestDb - in.preCrestDb);
        // The floor follows the loudness: at -10 LUFS the threshold stays within -16 to -1 dB.
        // With push 2, pre crest 12 and post crest 11 the error is 1 dB, and one step lowers the
        // threshold by 0.25 dB.
        const float lower = std::max(ls - 6.0f, -40.0f);
        state.limiterThresholdDb = std::max(std::min(state.limiterThresholdDb, -1.0f), lower);
        out.limiterThresholdDb = state.limiterThresholdDb;
    }

    const float q = in.compressorPushDb;
    if (q < 0.3f || ls < -60.0f)
    {
        out.compressorThresholdDb = 0.0f;
        state.compressorThresholdDb = 0.0f;
    }
    else
    {
        // A first step starts at the current loudness, since 0 or above means not started.
        if (state.compressorThresholdDb >= 0.0f)
            state.compressorThresholdDb = ls;
        // Negative spreads mean not measured and leave the threshold alone. Push 2, pre 6 and post
        // 5 lower it by 0.15 dB.
        if (in.fresh && in.preSpread >= 0.0f && in.postSpread >= 0.0f)
            state.compressorThresholdDb += -0.15f * (q + in.postSpread - in.preSpread);
        // At -14 LUFS the threshold may move between -26 and -8 dB, so a push that cannot be
        // reached does not make it run away.
        const float lower = ls - 12.0f;
        const float upper = std::min(ls + 6.0f, -1.0f);
        state.compressorThresholdDb = std::max(std::min(state.compressorThresholdDb, upper), lower);
        out.compressorThresholdDb = state.compressorThresholdDb;
    }
    return out;
}
