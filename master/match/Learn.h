#pragma once
// Learn: measures the user's own mix while the host plays. It mutes every receiver to
// check that nothing else plays, measures the whole mix, then solos one stem group's
// receivers at a time and measures what that group brings to the mix bus.
//
// The decisions are one step function over plain records. Each timer tick the processor
// reads the receivers' slots and its mix analyzer into a `LearnInput`, calls `Learn::step`
// with the run record, and carries out the `LearnActions` it returns. Time is the rendered
// audio the caller hands in as `dtMs`, so a stalled host stalls Learn too, and a test drives
// the machine with a table of level traces instead of a studio.

#include "master/match/LearnedRecords.h"
#include "shared/SharedBlock.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** Learn's phases; Learn is idle in notLearning and learnFinished. The values are part of
    the host control's answer. */
enum LearnPhase : int32_t
{
    notLearning = 0,
    waitingForAudio = 1,
    measuringMix = 2,
    measuringGroups = 3,
    learnFinished = 4,
    checkingSilence = 5,
};

/** Stage of the pass under way while Learn measures the groups. */
enum class PassStage : int32_t
{
    listening = 0,
    probingSolo = 1,
    probingMuted = 2,
    measuringRun = 3,
};

/** How long each wait of the machine lasts, in milliseconds of rendered audio. */
namespace LearnTiming
{
/** A longer gap between two steps (a host that stalled) counts as this much. */
inline constexpr float maxStepMs = 500.0f;

// Silence check: every receiver muted, the mix bus must fall silent.
inline constexpr float silenceSettleMs = 2000.0f; // the mutes take effect and the meter falls
inline constexpr float silenceNeededMs = 1200.0f; // this long silent in a row passes
inline constexpr float silenceGiveUpMs = 12000.0f;

// The whole mix.
inline constexpr float mixSettleMs = 1000.0f; // heard but not measured
inline constexpr float mixRunMs = 4000.0f;

// One group's pass.
inline constexpr float passRunMs = 5000.0f;
inline constexpr float listenIgnoreMs = 600.0f; // the solo's first audio may be the mix's tail
inline constexpr float listenMs = 1500.0f;
inline constexpr float probeAfterMs = 2500.0f; // members play but the bus stays silent
inline constexpr float askToPlayMs = 7000.0f;  // members silent: ask for a section where they play
inline constexpr float skipUnheardMs = 10000.0f;
inline constexpr float runSettleMs = 500.0f; // the run's first heard audio is not measured
inline constexpr float runWaitNoticeMs = 1000.0f;
inline constexpr float runProbeAfterMs = 3000.0f;

// Routing probe.
inline constexpr float probeHearIgnoreMs = 300.0f;
inline constexpr float probeStageMs = 900.0f;
inline constexpr int probeRounds = 3;
// Ticks of a probe stage before this still show the switch under way: a receiver mutes on
// its own timer, up to 100 ms later, and our ticks come late on a busy message thread.
inline constexpr float probeSettleMs = 550.0f;

/** The learn log takes at most one line this often (on its throttle's clock). */
inline constexpr int64_t logIntervalMs = 500;
} // namespace LearnTiming

/** The levels the machine compares against. */
namespace LearnLevels
{
inline constexpr float silentDb = -60.0f;      // a meter below this: nothing plays
inline constexpr float membersPlayDb = -50.0f; // a pass's own receivers above this: its tracks play
inline constexpr float hearsLufs = -55.0f; // the mix bus's momentary loudness above this: the pass is heard
// A receiver's meter falls at most about 40 dB a second once its input is silent, so over
// a muted probe stage a carrier falls well over 20 dB, and by the stage's later ticks
// clearly, even from a hit that got through while its mute took hold. While soloed it
// reads its members' signal through a fixed gain. A track's own source cannot follow all
// of that in every round: hits, rests and struck chords come back within the stage, a
// chord decays too slowly, and none keeps step with another group's members.
inline constexpr float probeFallDb = 20.0f;   // soloed level to the end of the muted stage
inline constexpr float probeHoldDb = 6.0f;    // soloed level to the highest of the muted stage's later ticks
inline constexpr float probeFollowDb = 10.0f; // spread of the level relative to the members while soloed
} // namespace LearnLevels

/** One receiver slot as Learn reads it. */
struct LearnSlot
{
    bool alive = false;
    int32_t ownerId = 0;
    int32_t stem = -1;
    float meterDb = -100.0f;
    int32_t mute = 0;
    std::string trackName;
    // Read only for the first member of a measured group.
    TonequillShared::SlotAnalysis analysis {};
    float crestDb = TonequillShared::crestUnknown;
    float recentSpread = TonequillShared::spreadUnknown;
};

/** The master's mix analyzer as Learn reads it. */
struct LearnMix
{
    float meterDb = -100.0f;
    float momentaryLufs = TonequillShared::lufsFloor;
    float integratedLufs = TonequillShared::lufsFloor;
    float hitLufs = TonequillShared::hitUnknown;
    float crestDb = TonequillShared::crestUnknown;
    // Loudness spread since the analyzer's loudness last restarted: over a measuring run,
    // that run alone. (Its recent spread covers the last 10 s, whatever passes they held.)
    float loudnessSpread = TonequillShared::spreadUnknown;
    std::array<float, TonequillShared::numLtasBands> ltasDb {};
    std::array<float, TonequillShared::numWidthBands> widthDb {};
    TonequillShared::WidthPrint widthPrint {};
    TonequillShared::FinePrint finePrint {};
};

/** What one step reads. */
struct LearnInput
{
    float dtMs = 0.0f;   // rendered audio since the last step, 0..maxStepMs
    bool paused = false; // the host says its transport is stopped
    std::array<LearnSlot, TonequillShared::numSlots> slots {};
    LearnMix mix;
};

/** The learn-log line's parts (the time of day is the writer's). */
struct LearnLogLine
{
    int hour = 0, minute = 0, second = 0;
    juce::String groupName;
    int passStage = 0;
    bool playing = true;
    float momentaryLufs = -70.0f, meterDb = -100.0f, residualDb = -100.0f;
    bool hears = false;
    float membersDb = -100.0f;
    float waitMs = 0.0f;
    bool probed = false;
    uint32_t passMask = 0;
    struct Slot
    {
        int index = 0;
        int32_t stem = -1;
        float meterDb = -100.0f;
        int32_t mute = 0;
    };
    std::vector<Slot> slots;
};

/** What the caller carries out after a step, in this order. */
struct LearnActions
{
    /** The monitoring stops before a learn: audition, preview and comparison end, and the
        level match starts over. */
    bool stopMonitoring = false;
    /** The receivers' corrections switch off while Learn measures. */
    bool correctionsOff = false;
    /** Claimed slots whose bit is set play; every other claimed slot is muted. */
    std::optional<uint32_t> unmuted;
    bool resetLoudness = false; // the mix analyzer's loudness measures start over
    bool resetAverages = false; // its long-term averages start over
    bool newGeneration = false; // the receivers restart their averages
    std::optional<LearnLogLine> log;

    enum class End
    {
        none,
        /** Cancelled before anything was measured: the committed records stand as they were. */
        abandoned,
        /** The run's records replace the committed ones. */
        finished,
    };
    End end = End::none;
    /** With `finished`: the learn ran to its end (not cancelled). */
    bool complete = false;
    /** With a complete relearn: the group whose settings go back to the defaults. */
    int relearnedGroup = -1;
};

/** A running learn: the machine's whole state, and what it measured so far. */
struct LearnRun
{
    static constexpr int numGroups = TonequillShared::numStemGroups;
    static constexpr int numSlots = TonequillShared::numSlots;

    LearnPhase phase = notLearning;
    juce::String message; // what Learn tells the user now
    juce::String notice;  // what the last learn left to say
    juce::String startSignature;

    /** What the learn under way measured; the committed records once it finishes. */
    Learned pending;

    std::array<int32_t, numGroups> learnQueue {};
    int32_t learnQueueCount = 0;
    int32_t learnQueuePos = 0;
    bool singleGroupRelearn = false;

    PassStage passStage = PassStage::listening;
    float stageMs = 0.0f;
    uint32_t memberMask = 0;
    uint32_t passMask = 0;
    std::array<uint32_t, numGroups> carrierMasks {};
    int32_t probeRound = 0;
    bool probed = false;
    bool heardInPass = false;
    std::array<float, numSlots> probeLevels {};
    std::array<float, numSlots> probeMinDrop {};
    std::array<float, numSlots> probeSumDrop {};
    // Highest level of the soloed stage and of the muted stage's later ticks, and the
    // smallest margin, over the rounds, between the two.
    std::array<float, numSlots> probeSoloPeak {};
    std::array<float, numSlots> probeMutedPeak {};
    std::array<float, numSlots> probeMinHold {};
    // Lowest and highest level relative to the loudest member while soloed: a bus that
    // carries the group moves with its members.
    std::array<float, numSlots> probeOffsetMin {};
    std::array<float, numSlots> probeOffsetMax {};
    float probeLastMembersDb = -100.0f; // the loudest member at the probe's previous tick

    float residualDb = -100.0f;
    float passMs = 0.0f;
    float passLengthMs = 0.0f;
    float silenceCheckMs = 0.0f;
    float silentRunMs = 0.0f;
    float waitMs = 0.0f;
    int32_t waitingGroup = -1;
    juce::StringArray skippedGroups;

    bool idle() const noexcept { return phase == notLearning || phase == learnFinished; }
    /** The group of the pass under way. */
    int currentGroup() const noexcept { return learnQueue[static_cast<size_t>(learnQueuePos)]; }
};

namespace Learn
{
/** Starts a learn: -1 learns every group, 0..6 relearns that group when it was learned
    before. Does nothing unless the run is idle. */
LearnActions start(LearnRun& run, const LearnInput& in, int group, const Learned& committed);
/** Stops a running learn, keeping what it measured. */
LearnActions cancel(LearnRun& run, const LearnInput& in, const Learned& committed);
/** One tick of a running learn. */
LearnActions step(LearnRun& run, const LearnInput& in, const Learned& committed);

/** "slot:owner:stem;" for every live slot, in slot order. */
juce::String receiverSignature(const std::array<LearnSlot, TonequillShared::numSlots>& slots);

/** Slot bits of the live slots whose resolved stem is `group`. */
uint32_t memberMask(const LearnInput& in, int group) noexcept;
/** Slot bits of the live slots. */
uint32_t liveMask(const LearnInput& in) noexcept;

/** The slots the routing probe found to carry the soloed group: live, outside the
    pass, loud while soloed and moving with the group's members then, and in every round
    following the switch to all muted over the whole muted stage - falling far below
    their soloed level and staying down, as a meter whose input went silent does and a
    track's own hits, decays and rests do not. */
uint32_t probeCarriers(const LearnRun& run, uint32_t liveSlots) noexcept;

/** Appends a member's track name to the names text (" + " between names; an empty
    name is "Untitled"). */
void appendMemberName(std::string& text, const std::string& name);
/** Writes the names text into a learned record's 64 bytes: at most 63 bytes that end
    on a whole UTF-8 character, NUL-terminated, the rest zero. */
void storeLearnedNames(LearnedGroup& group, const std::string& text) noexcept;

using LogLine = LearnLogLine;
/** The learn-log line (without its line end) from its parts. */
juce::String formatLogLine(const LogLine& line);
/** Appends `line` with CR LF to "learn-log.txt" in `folder`; dropped when the file
    cannot be opened. */
void appendLogLine(const juce::String& line, const std::string& folder);
} // namespace Learn
