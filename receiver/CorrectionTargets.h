#pragma once
// Turning a group's correction, as the master wrote it into the slot, into targets of the
// match engine: scaled by the master's amounts and the receiver's own amount, clamped into
// safe ranges, with the EQ's loudness change compensated in the trim. Also the slow closed
// loop that sets the limiter and compressor thresholds from the measured crest and spread.

#include "DetailFilter.h"

#include <shared/SharedBlock.h>

#include <cstdint>

class MatchEngine;

struct CorrectionTargets
{
    float eqTargetDb[TonequillShared::numEqBands] = {};
    float trimTargetDb = 0.0f;
    float appliedGainDb = 0.0f; // the slot's appliedGainDb: the trim sum before its last clamp
    float widthGainTarget[TonequillShared::numWidthBands] = { 1.0f, 1.0f, 1.0f };
    float decorrelationTarget[TonequillShared::numWidthBands] = {};
    int32_t widthAlgoTarget = 0;
    int32_t autoTech = 0;
    float autoParamMs = 0.0f;
    float sideEqTargetDb[TonequillShared::numSideEqBands] = {};
    float highPassTargetHz = 0.0f;                         // 0 = off
    float lowPassTargetHz = 0.0f;                          // 0 = off
    float fineCurveDb[TonequillShared::numFineBands] = {}; // the scaled fine curve (no clamp)
    float limiterPushDb = 0.0f;                            // corrDynamicsDb x dynamics amount
    float compressorPushDb = 0.0f;                         // corrSpreadDb x dynamics amount
};

/** Targets from one read of the slot's correction, the receiver's `localAmount` (0..1) and
    the analysis it published this tick (its ltas and fineDb weight the loudness
    compensation; `sampleRate`, when above 0, is the engine's). Non-finite words of the
    correction count as their neutral values. */
CorrectionTargets computeCorrectionTargets(const TonequillShared::SlotCorrection& correction,
                                           float localAmount, const TonequillShared::SlotAnalysis& analysis,
                                           double sampleRate = 0.0) noexcept;

/** Stores the targets into the engine's target fields, each as one whole 32-bit store. */
void storeTargets(const CorrectionTargets& targets, MatchEngine& engine) noexcept;

/** What the dynamics loop reads on its tick. */
struct DynamicsLoopInput
{
    float limiterPushDb = 0.0f;    // p
    float compressorPushDb = 0.0f; // q
    float shortTermLufs = -70.0f;  // pre analyzer
    bool fresh = false;            // the pre analyzer analysed a frame within the last second
    float preCrestDb = -1.0f, postCrestDb = -1.0f;
    float preSpread = -1.0f, postSpread = -1.0f;
};

/** The receiver's loop state: limiter threshold (starts at -20) and compressor threshold
    (0 or above = not started). */
struct DynamicsLoopState
{
    float limiterThresholdDb = -20.0f;
    float compressorThresholdDb = 0.0f;
};

/** The engine thresholds one loop step asks for (0 = stage off). */
struct DynamicsThresholds
{
    float limiterThresholdDb = 0.0f;
    float compressorThresholdDb = 0.0f;
};

/** One step of the closed loop: drives the post-correction crest and spread toward the
    pre-correction values minus the targets by moving the thresholds a little each step. */
DynamicsThresholds stepDynamicsLoop(const DynamicsLoopInput& in, DynamicsLoopState& state) noexcept;
