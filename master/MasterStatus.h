#pragma once
// The status object the master page polls every 400 ms, and the light meter poll: what the
// page shows of the import, the reference, the levels, the settings, the preview, the audio
// helper, Learn, the auditions, the seven group panels and every live receiver.
//
// Values that other threads write, or that belong together, are first copied into one
// snapshot; the object is then built from it. Everything read from the shared block is
// other processes' bytes: names are checked UTF-8 and cut to their field, non-finite floats
// become the field's floor.

#include "master/match/LearnedRecords.h"

#include <platform/NativeFunctionTable.h>
#include <shared/SharedBlock.h>

#include <juce_core/juce_core.h>

#include <array>
#include <vector>

class MasterProcessor;
struct LearnRun;

namespace MasterStatus
{
inline constexpr int numGroups = TonequillShared::numStemGroups;
inline constexpr int numFine = TonequillShared::numFineBands;
inline constexpr int numLtas = TonequillShared::numLtasBands;
inline constexpr int numWidth = TonequillShared::numWidthBands;
inline constexpr int numSide = TonequillShared::numOctaveBands;

struct ReceiverEntry
{
    bool categoryKnown = false;
    int slotIndex = 0;
    juce::String name;
    int resolvedStem = -1;
    int assignedStem = -1;
    float appliedGainDb = 0.0f;
    float meterDb = -100.0f;
};

/** One stem group's panel. */
struct Panel
{
    bool hasReceiver = false;
    int slotIndex = -1;
    juce::String receiverName;
    std::array<float, numLtas> busLtas {};
    std::array<float, numWidth> busWidth {};
    float busLufs = TonequillShared::lufsFloor;
    bool learned = false, busFineValid = false, refFineValid = false;
    std::array<float, numFine> busFine {};
    std::array<float, numFine> refFine {};
    std::array<float, MatchMath::numEqBands> eqGainDb {};
    std::array<float, numFine> fineCorrection {};
    float correctionPeakDb = 0.0f;
    float levelGainDb = 0.0f;
    std::array<float, numWidth> bandWidthGainDb {};
    float dynamicsTarget = 0.0f, spreadTarget = 0.0f;
    float soloLufs = TonequillShared::lufsFloor;
    float hitLufs = -100.0f;
    std::array<float, 6> amounts { 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f };
    float hpHz = 0.0f, lpHz = 0.0f;
    int widthAlgo = -1;
    float trimDb = 0.0f, eqFromHz = 0.0f, eqToHz = 0.0f;
    int memberCount = 0;
    juce::StringArray memberNames;
    std::vector<int> memberSlots;
    int learnedMembers = 0;
    bool nested = false;
    std::array<float, numWidth> learnedWidth { -60.0f, -60.0f, -60.0f };
    float learnedCrestDb = -1.0f, learnedSpreadDb = -1.0f;
    bool busPrintValid = false, refPrintValid = false;
    std::array<float, numSide> busSideDb {};
    std::array<float, numSide> refSideDb {};
    std::array<float, numWidth> decorrelationDb { -60.0f, -60.0f, -60.0f };
    int autoTech = 0;
    float autoParamMs = 0.0f;
    std::array<float, numWidth> autoSideDb {};
    std::array<float, numWidth> autoSynthDb { -60.0f, -60.0f, -60.0f };
};

/** The processor's values as one consistent copy. */
struct Snapshot
{
    int jobStage = 0;
    float jobProgress = 0.0f;
    juce::String importMessage, importName;
    bool referenceLoaded = false;
    juce::String referenceName;
    std::array<TonequillShared::StemProfile, 1 + numGroups> referenceProfiles {};
    int learnPhase = 0;
    juce::String learnMessage;
    juce::String setupProblem;
    bool setupConfirmed = false, comparing = false, levelMatch = true, levelMatchMeasured = false;
    int drumMode = 0, absentMask = 0;
    float levelMatchGainDb = 0.0f;
    bool stale = false;
    int activeStem = -1, waitingStem = -1;
    juce::String learnNotice;
    int stageIndex = 0, stageCount = 1;
    float stageProgress = 0.0f;
    juce::String stageName;
    bool learned = false;
    float learnedMixLufs = TonequillShared::lufsFloor;
    int auditionStem = -1, auditionMode = 0;
    bool auditionLoading = false, mixAvailable = false;
    float mixLufs = TonequillShared::lufsFloor, mixMeterDb = -100.0f;
    bool separatorInstalled = false;
    juce::String importUnavailable; // why nothing can be imported; empty when it can
    bool helperAlive = false;
    int helperStatus = 0, recordState = 0;
    float recordSeconds = 0.0f, capturePeakDb = -100.0f;
    std::array<Panel, numGroups> panels {};
    std::vector<ReceiverEntry> receivers;
};

/** The learn's phase, stage and messages from its run. */
void gatherLearn(const LearnRun& run, Snapshot& s);
/** Copies the processor's values; `nowMs` is the heartbeat clock (wall seconds x 1000). */
Snapshot gather(MasterProcessor& p, int64_t nowMs);
/** The status object from a snapshot, with the values read from the processor at once. */
juce::var build(MasterProcessor& p, const Snapshot& s);
/** gather, then build, at the current time. */
juce::var makeStatusVar(MasterProcessor& p);

/** The light poll: {"slotIndex", "meterDb"} per live slot, in slot order; the meter is the
    receiver's output meter. Empty without a block. */
juce::var meters(const TonequillShared::State* block, int64_t nowMs);

/** getStatus (corrections refreshed first), getEqCurves and getMeters. */
void add(NativeFunctionTable& table, MasterProcessor& p);
} // namespace MasterStatus
