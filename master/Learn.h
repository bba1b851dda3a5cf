#pragma once
// Learn: measures the user's own mix while the host plays. It mutes every receiver to
// check that nothing else plays, measures the whole mix, then solos one stem group's
// receivers at a time and measures what that group brings to the mix bus. Its clocks run
// on rendered audio time, so a stalled host stalls Learn too.
//
// The state of a running learn lives in `LearnRun`, a member of the processor; the steps
// work on the processor (its block, mix analyzer and mute operations) and are reached
// through the processor's startLearn, cancelLearn and advanceLearn.

#include "master/LearnedRecords.h"
#include "shared/SharedBlock.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <string>

class MasterProcessor;

/** Stage of the pass under way while Learn measures the groups. */
enum class PassStage : int32_t
{
    listening = 0,
    probingSolo = 1,
    probingMuted = 2,
    measuringRun = 3,
};

/** Everything a running learn keeps besides the processor's committed records. */
struct LearnRun
{
    static constexpr int numGroups = TonequillShared::numStemGroups;
    static constexpr int numSlots = TonequillShared::numSlots;

    // What the learn under way measured; finishLearn copies it over the committed records.
    std::array<LearnedGroup, numGroups> pendingGroupRecords {};
    std::array<LearnedPass, numGroups> pendingPassRecords {};
    std::array<TonequillShared::WidthPrint, numGroups> pendingMemberWidthPrints {};
    std::array<TonequillShared::WidthPrint, numGroups> pendingBusWidthPrints {};
    std::array<TonequillShared::FinePrint, numGroups> pendingMemberFinePrints {};
    std::array<TonequillShared::FinePrint, numGroups> pendingBusFinePrints {};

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
    // Highest level of the soloed stage and of the muted stage once the meters had time to
    // fall, and the smallest margin, over the rounds, between the two.
    std::array<float, numSlots> probeSoloPeak {};
    std::array<float, numSlots> probeMutedPeak {};
    std::array<float, numSlots> probeMinHold {};
    // Lowest and highest level relative to the loudest member while soloed: a bus that
    // carries the group moves with its members.
    std::array<float, numSlots> probeOffsetMin {};
    std::array<float, numSlots> probeOffsetMax {};

    float residualDb = -100.0f;
    float passMs = 0.0f;
    float passLengthMs = 0.0f;
    float silenceCheckMs = 0.0f;
    float silentRunMs = 0.0f;
    float waitMs = 0.0f;
    int32_t waitingGroup = -1;
    juce::StringArray skippedGroups;
};

/** The steps of Learn. A friend of the processor: it drives the processor's members. */
class Learn
{
public:
    static void start(MasterProcessor& p, int group);
    static void cancel(MasterProcessor& p);
    static void advance(MasterProcessor& p);
    static void beginGroupPass(MasterProcessor& p);
    static void waitForGroup(MasterProcessor& p, int group, const juce::String& name);
    static void finishGroupPass(MasterProcessor& p, bool measured);
    static void finishLearn(MasterProcessor& p, bool complete);

    // --- decisions over plain records ----------------------------------------------------
    /** Slot bits of the live slots whose resolved stem is `group`. */
    static uint32_t memberMask(const TonequillShared::State& block, int group, int64_t nowMs) noexcept;
    /** Slot bits of the live slots. */
    static uint32_t liveMask(const TonequillShared::State& block, int64_t nowMs) noexcept;

    /** The slots the routing probe found to carry the soloed group: live, outside the
        pass, loud while soloed and moving with the group's members then, and in every
        round following the switch to all muted over the whole muted stage - falling far
        below their soloed level and staying down, as a meter whose input went silent does
        and a track's own hits, decays and rests do not. */
    static uint32_t probeCarriers(const LearnRun& run, uint32_t liveSlots) noexcept;

    /** Appends a member's track name to the names text (" + " between names; an empty
        name is "Untitled"). */
    static void appendMemberName(std::string& text, const std::string& name);
    /** Writes the names text into a learned record's 64 bytes: at most 63 bytes that end
        on a whole UTF-8 character, NUL-terminated, the rest zero. */
    static void storeLearnedNames(LearnedGroup& group, const std::string& text) noexcept;

    /** The learn-log line (without its line end) from its parts. */
    struct LogLine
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
    static juce::String formatLogLine(const LogLine& line);
    /** Appends `line` with CR LF to "learn-log.txt" in `folder`; dropped when the file
        cannot be opened. */
    static void appendLogLine(const juce::String& line, const std::string& folder);

private:
    static void startProbe(MasterProcessor& p);
    static void writeLogLine(MasterProcessor& p, int group, bool paused, bool hears, float membersDb);
};
