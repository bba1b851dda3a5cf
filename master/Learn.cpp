/*
 * Measures the mix and then each receiver group on its own, by muting the other receivers and
 * reading the master's analyzer. A start builds a queue of groups; repeated calls to advance then
 * wait for audio, check that the muted master is silent, measure the whole mix and run one pass
 * per group. A group that plays but is not heard is probed for the receivers whose buses carry it.
 * Results gather in the run's pending records and replace the processor's own only when the learn
 * finishes, or stops with something to keep. Stage times count audio heard, not wall time.
 */
#include "Learn.h"

#include "MasterProcessor.h"

#include "platform/Folders.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

namespace
{
namespace ts = TonequillShared;

constexpr float silentDb = -60.0f;      // the master's meter below this: nothing plays
constexpr float membersPlayDb = -50.0f; // a pass's own receivers above this: its tracks play
constexpr float hearsLufs = -55.0f;     // the mix bus's momentary loudness above this: the pass is heard

// One log clock for every master instance in the process, so two instances on one mix do
// not double the log.
std::atomic<int64_t> lastLogMs { 0 };

// A monotonic clock, so setting the computer's time neither floods nor stalls the log.
int64_t steadyMs() noexcept
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool bit(uint32_t mask, int i) noexcept
{
    return (mask >> i) & 1u;
}

void requestBothResets(BusAnalyzer& a) noexcept
{
    // These only raise flags; nothing is cleared here, so a reading taken right afterwards can
    // still be the old one.
    a.loudnessResetRequested.store(true);
    a.averagesResetRequested.store(true);
}

// Clears what a pass fills in. A pending group whose `valid` is still 0 is what cancel takes as
// not measured.
void resetPending(LearnRun& run, int g) noexcept
{
    const auto i = static_cast<size_t>(g);
    run.pendingGroupRecords[i] = LearnedGroup {};
    run.pendingPassRecords[i] = LearnedPass {};
    std::memset(static_cast<void*>(&run.pendingMemberWidthPrints[i]), 0, sizeof(ts::WidthPrint));
    std::memset(static_cast<void*>(&run.pendingBusWidthPrints[i]), 0, sizeof(ts::WidthPrint));
    std::memset(static_cast<void*>(&run.pendingMemberFinePrints[i]), 0, sizeof(ts::FinePrint));
    std::memset(static_cast<void*>(&run.pendingBusFinePrints[i]), 0, sizeof(ts::FinePrint));
}

juce::String nameOf(int g)
{
    return MasterProcessor::groupName(g);
}
} // namespace

// --- MasterSeams' default: the real step --------------------------------------------------

void MasterSeams::advanceLearn(MasterProcessor& p)
{
    Learn::advance(p);
}

// --- decisions -------------------------------------------------------------------------------

uint32_t Learn::liveMask(const ts::State& block, int64_t nowMs) noexcept
{
    // Bit i stands for slot i: with slots 0 and 3 alive the mask is 1 + 8 = 9.
    uint32_t mask = 0;
    for (int i = 0; i < ts::numSlots; ++i)
        if (ts::slotAlive(block.slots[i], nowMs))
            mask |= 1u << i;
    return mask;
}

// Works like liveMask, but keeps only the slots whose resolved stem is this group. Zero means the
// group has no live receiver, and start leaves such a group out of the queue.
uint32_t Learn::memberMask(const ts::State& block, int group, int64_t nowMs) noexcept
{
    uint32_t mask = 0;
    for (int i = 0; i < ts::numSlots; ++i)
        if (ts::slotAlive(block.slots[i], nowMs) && ts::load(block.slots[i].resolvedStem) == group)
            mask |= 1u << i;
    return mask;
}

// A receiver's meter falls at most about 40 dB a second once its input is silent. Its own
// timer takes up to 100 ms to mute its output, and our ticks come late on a busy message
// thread, so over the 900 ms of the muted stage a carrier falls well over 20 dB, and by
// the stage's later ticks clearly, even from a hit that got through while the mute took hold. While soloed it
// reads its members' signal through a fixed gain. A track's own source cannot follow all of that in every
// round: hits, rests and struck chords come back within the stage, a chord decays too
// slowly, and none keeps step with another group's members.
constexpr float probeFallDb = 20.0f;    // soloed level to the end of the muted stage
constexpr float probeHoldDb = 10.0f;    // soloed level to the highest level of the later ticks
// A stage lasts 900 ms, so the ticks after 550 ms up to its end are the ones that count for the
// hold and the offset.
constexpr float probeSettleMs = 550.0f; // ticks before this still show the switch under way
constexpr float probeFollowDb = 10.0f;  // spread of the level relative to the members while soloed

// A carrier's meter must fall in all three rounds, so the smallest drop decides. Drops of 30, 26
// and 28 dB with a smallest hold of 14 and an offset spread of 4 make a carrier. Drops of 30, 5
// and 28 do not: the 5 shows a source that plays on while the pass is muted.
uint32_t Learn::probeCarriers(const LearnRun& run, uint32_t liveSlots) noexcept
{
    uint32_t carriers = 0;
    for (int m = 0; m < ts::numSlots; ++m)
    {
        // Members and carriers already in the pass are no candidates: they were switched together
        // with it.
        if (!bit(liveSlots, m) || bit(run.passMask, m))
            continue;
        const auto i = static_cast<size_t>(m);
        if (run.probeMinDrop[i] >= probeFallDb && run.probeMinHold[i] >= probeHoldDb &&
            run.probeOffsetMax[i] - run.probeOffsetMin[i] <= probeFollowDb &&
            run.probeSumDrop[i] / 3.0f > 3.0f && run.probeLevels[i] > -60.0f)
            carriers |= 1u << m;
    }
    return carriers;
}

// "Kick" followed by an unnamed track gives "Kick + Untitled".
void Learn::appendMemberName(std::string& text, const std::string& name)
{
    if (!text.empty())
        text += " + ";
    text += name.empty() ? std::string("Untitled") : name;
}

void Learn::storeLearnedNames(LearnedGroup& group, const std::string& text) noexcept
{
    // A cut inside a multi-byte character would leave text no reader can decode.
    const size_t n = ts::utf8PrefixLength(text, LearnedGroup::namesBytes - 1);
    // The whole field is zeroed and at most namesBytes - 1 bytes are copied, so the text always
    // ends in a zero byte and no rest of a longer, older name remains.
    std::memset(group.learnedNames, 0, sizeof(group.learnedNames));
    std::memcpy(group.learnedNames, text.data(), n);
}

// Builds the text from the given values alone, without reading the clock or the processor. The
// hour is not padded, so five past nine and seven seconds prints as 9:05:07; the pass mask is in
// hexadecimal.
juce::String Learn::formatLogLine(const LogLine& l)
{
    const auto level = [](float v) { return juce::String(v, 1); };
    const auto two = [](int v) { return juce::String(v).paddedLeft('0', 2); };
    char waitText[32];
    std::snprintf(waitText, sizeof(waitText), "%g", static_cast<double>(l.waitMs));

    juce::String s;
    s << juce::String(l.hour) << ":" << two(l.minute) << ":" << two(l.second) << " " << l.groupName;
    s << " phase=" << l.passStage << " playing=" << (l.playing ? 1 : 0)
      << " momLUFS=" << level(l.momentaryLufs) << " meterDb=" << level(l.meterDb)
      << " residual=" << level(l.residualDb) << " hears=" << (l.hears ? 1 : 0)
      << " membersDb=" << level(l.membersDb) << " silentMs=" << waitText << " probed=" << (l.probed ? 1 : 0)
      << " passMask=" << juce::String::toHexString(static_cast<int64_t>(l.passMask)) << " slots:";
    for (const auto& slot : l.slots)
        s << " [" << slot.index << " stem=" << slot.stem << " in=" << level(slot.meterDb)
          << " mute=" << slot.mute << "]";
    return s;
}

void Learn::appendLogLine(const juce::String& line, const std::string& folder)
{
    // Logging is optional: without a folder, or when the file cannot be opened, the line is
    // dropped and the learn goes on.
    if (folder.empty())
        return;
    std::ofstream out(folder + "/learn-log.txt", std::ios::binary | std::ios::app);
    if (!out)
        return;
    out << line.toStdString() << "\r\n";
}

// --- the steps -----------------------------------------------------------------------------

void Learn::start(MasterProcessor& p, int group)
{
    if (p.block == nullptr || !p.isLearnIdle())
        return;
    auto& block = *p.block;
    auto& run = p.learnRun;
    const int64_t now = ts::heartbeatNowMs();

    // The groups are checked before anything is stopped or reset, so a start without a live
    // receiver leaves the earlier result and any audition as they were.
    bool anyGroup = false;
    for (int g = 0; g < MasterProcessor::numGroups; ++g)
        anyGroup = anyGroup || memberMask(block, g, now) != 0;
    if (!anyGroup)
    {
        p.learnMessage = "Put a Tonequill Receiver on a track or bus to get started.";
        return;
    }

    // The audition, the preview and old mutes would all colour the measurement, so they end before
    // the run is set up.
    p.stopAudition();
    p.preview.previewPlaying.store(false);
    p.muteReceivers(-1);

    p.comparing.store(false);
    p.restartLevelMatch();
    p.learnMessage.clear();

    // A relearn needs a valid group with a live receiver and an earlier learn to build on. If one
    // of these is missing, the call becomes a full learn, as it does for group -1.
    const bool relearn = group >= 0 && group < MasterProcessor::numGroups &&
                         memberMask(block, group, now) != 0 && p.learned && p.learnedMixLtasValid;
    if (relearn)
    {
        run.singleGroupRelearn = true;
        // The pending set starts as a copy of the present records with only this group cleared,
        // because finishLearn replaces the whole set. The other groups come through unchanged.
        run.pendingGroupRecords = p.groupRecords;
        run.pendingPassRecords = p.passRecords;
        run.pendingMemberWidthPrints = p.memberWidthPrints;
        run.pendingBusWidthPrints = p.busWidthPrints;
        run.pendingMemberFinePrints = p.memberFinePrints;
        run.pendingBusFinePrints = p.busFinePrints;
        resetPending(run, group);
        // Only this group's carriers are searched for again. The other groups' masks stay, since
        // beginGroupPass needs them to see which groups this one carries.
        run.carrierMasks[static_cast<size_t>(group)] = 0;
        // A relearn skips the mix measurement, but finishLearn still copies the pending mix values
        // back, so they are filled from the last learn.
        p.pendingMixLufs = p.learnedMixLufs;
        p.pendingMixLtas = p.learnedMixLtas;
    }
    else
    {
        run.singleGroupRelearn = false;
        for (int g = 0; g < MasterProcessor::numGroups; ++g)
            resetPending(run, g);
        run.carrierMasks.fill(0);
        run.residualDb = -100.0f;
    }

    run.skippedGroups.clear();
    p.learnNotice.clear();
    // advance compares the receivers with this signature on each step and cancels when they
    // differ.
    p.learnStartSignature = p.receiverSignature();
    run.silenceCheckMs = run.silentRunMs = run.waitMs = 0.0f;
    // Starts the time count at the present, so the first step does not add audio heard before the
    // learn.
    p.lastAudioMs = p.audioMs.load();

    // The queue holds the groups that have a live receiver, in ascending order. With groups 0, 2
    // and 5 live it is {0, 2, 5}; a relearn of group 2 makes it {2}.
    run.learnQueueCount = 0;
    for (int g = 0; g < MasterProcessor::numGroups; ++g)
    {
        if (memberMask(block, g, now) == 0)
            continue;
        if (!run.singleGroupRelearn || g == group)
            run.learnQueue[static_cast<size_t>(run.learnQueueCount++)] = g;
    }
    if (run.learnQueueCount == 0)
        return;

    // Corrections go off before measuring, so that the learn hears the tracks without what an
    // earlier match applied to them.
    ts::store(block.correctionsActive, 0);
    if (!run.singleGroupRelearn)
        ts::word(block.learnGeneration).fetch_add(1u);

    requestBothResets(p.mixAnalyzer);
    p.muteReceivers(-1);
    run.learnQueuePos = 0;
    run.passMs = 0.0f;
    run.passLengthMs = 0.0f;

    // A relearn goes straight to its group's pass. A full learn first waits for audio, then passes
    // the silence check and measures the mix.
    if (run.singleGroupRelearn)
    {
        p.learnPhase = MasterProcessor::measuringGroups;
        beginGroupPass(p);
    }
    else
    {
        p.learnPhase = MasterProcessor::waitingForAudio;
    }
}

// Stops in one of two ways. If no pass has ended yet, the pending records are dropped and the
// earlier result stands; otherwise the groups measured so far are committed.
void Learn::cancel(MasterProcessor& p)
{
    auto& run = p.learnRun;
    run.waitingGroup = -1;
    if (p.learnPhase == MasterProcessor::notLearning)
        return;

    // The queue position counts the passes that have ended. A relearn still at position 0 takes
    // the second way on purpose: the loop below gives its group the earlier records back, and
    // finishLearn then commits the same set as before.
    const bool nothingMeasured = p.learnPhase != MasterProcessor::measuringGroups ||
                                 (run.learnQueuePos == 0 && !run.singleGroupRelearn);
    if (nothingMeasured)
    {
        p.learnPhase = MasterProcessor::notLearning;
        p.learnMessage.clear();
        p.muteReceivers(-1);
        if (p.block != nullptr)
        {
            // The flag is read under the processor's lock, and the lock is released before the
            // shared block is written. Corrections come back only with an earlier learn, a loaded
            // reference and no comparison under way.
            bool loaded = false;
            {
                const juce::ScopedLock lock(p.processorLock);
                loaded = p.referenceLoaded;
            }
            ts::store(p.block->correctionsActive,
                      static_cast<int32_t>(p.learned && loaded && !p.comparing.load()));
        }
        return;
    }

    // Groups not measured in this learn keep what an earlier learn measured of them.
    juce::StringArray notMeasured;
    const int64_t now = ts::heartbeatNowMs();
    for (int g = 0; g < MasterProcessor::numGroups; ++g)
    {
        const auto i = static_cast<size_t>(g);
        if (run.pendingGroupRecords[i].valid != 0 || p.block == nullptr || memberMask(*p.block, g, now) == 0)
            continue;
        if (p.groupRecords[i].valid != 0)
        {
            run.pendingGroupRecords[i] = p.groupRecords[i];
            run.pendingPassRecords[i] = p.passRecords[i];
            run.pendingMemberWidthPrints[i] = p.memberWidthPrints[i];
            run.pendingBusWidthPrints[i] = p.busWidthPrints[i];
            run.pendingMemberFinePrints[i] = p.memberFinePrints[i];
            run.pendingBusFinePrints[i] = p.busFinePrints[i];
        }
        else
        {
            notMeasured.add(nameOf(g));
        }
    }
    // finishLearn clears the notice, so the list of groups not measured is set after it. Passing
    // false keeps the user's settings and the match memory.
    finishLearn(p, false);
    if (!notMeasured.isEmpty())
        p.learnNotice = "Stopped early. Not measured: " + notMeasured.joinIntoString(", ") + ".";
}

void Learn::waitForGroup(MasterProcessor& p, int group, const juce::String& name)
{
    // This asks the user for help but does not change the pass's stage, so advance keeps
    // listening. It is called again on later steps, because advance clears the message each time.
    p.learnRun.waitingGroup = group;
    p.learnMessage =
        "Play a section where " + name + " is playing, please. Learn carries on as soon as it hears it.";
}

void Learn::beginGroupPass(MasterProcessor& p)
{
    auto& run = p.learnRun;
    const int g = run.learnQueue[static_cast<size_t>(run.learnQueuePos)];
    const auto gi = static_cast<size_t>(g);
    const int64_t now = ts::heartbeatNowMs();

    run.memberMask = p.block != nullptr ? memberMask(*p.block, g, now) : 0u;
    // Carriers found earlier are opened together with the members, since without them the group
    // would not reach the master.
    run.passMask = run.memberMask | run.carrierMasks[gi];

    // A member of this group that carries another group (a drum bus carrying the kick)
    // plays that group too, so its tracks must play in this pass.
    uint32_t included = 0;
    // Say the kick is group 0 in slot 1 and the drum bus is group 1 in slot 4, carrying it. In the
    // drum pass memberMask is 16 and shares that bit with the kick's carrier mask. The pass mask
    // becomes 16 | 2 = 18, and `included` gets bit 0, which is 1.
    for (int h = 0; h < MasterProcessor::numGroups; ++h)
    {
        const auto hi = static_cast<size_t>(h);
        if (h == g || (run.carrierMasks[hi] & run.memberMask) == 0)
            continue;
        run.passMask |= (p.block != nullptr ? memberMask(*p.block, h, now) : 0u) | run.carrierMasks[hi];
        included |= 1u << h;
    }
    run.pendingPassRecords[gi].includedGroups = included;

    run.waitMs = 0.0f;
    run.passStage = PassStage::listening;
    run.stageMs = 0.0f;
    run.probeRound = 0;
    run.probed = run.heardInPass = false;
    run.waitingGroup = -1;
    run.passMs = 0.0f;
    // The length counts heard time and includes the 500 ms that settle, so about 4.5 seconds are
    // measured.
    run.passLengthMs = 5000.0f;

    // The mutes change only now that the mask is complete, so the members, the carriers and the
    // tracks they carry open together.
    p.muteAllExcept(run.passMask);
    p.mixAnalyzer.loudnessResetRequested.store(true);
}

// Begins three rounds of soloing the pass and then muting it. The minima start at 1000 and the
// maxima at -1000 or -100, beyond real levels, so the first reading replaces them. Clearing
// heardInPass makes it tell, at the end, whether the pass was heard while probing.
void Learn::startProbe(MasterProcessor& p)
{
    auto& run = p.learnRun;
    run.passStage = PassStage::probingSolo;
    run.stageMs = 0.0f;
    run.probeRound = 0;
    run.heardInPass = false;
    run.probeMinDrop.fill(1000.0f);
    run.probeSumDrop.fill(0.0f);
    run.probeMinHold.fill(1000.0f);
    run.probeOffsetMin.fill(1000.0f);
    run.probeOffsetMax.fill(-1000.0f);
    run.probeSoloPeak.fill(-100.0f);
    p.muteAllExcept(run.passMask);
}

// Takes one step of the learn, and does nothing in a phase that is not measuring. It has to be
// called again and again; between calls the state lives in the processor and its run.
void Learn::advance(MasterProcessor& p)
{
    const int phase = p.learnPhase;
    if (phase != MasterProcessor::waitingForAudio && phase != MasterProcessor::measuringMix &&
        phase != MasterProcessor::measuringGroups && phase != MasterProcessor::checkingSilence)
        return;
    if (p.block == nullptr)
        return;
    auto& block = *p.block;
    auto& run = p.learnRun;
    auto& mix = p.mixAnalyzer;

    const double audioMs = p.audioMs.load();
    // Time is the audio processed since the last step. If the host sends no audio it stands still,
    // and a step that comes 1200 ms late counts as 500, so one late call cannot skip most of a
    // stage.
    const float dt = static_cast<float>(std::clamp(audioMs - p.lastAudioMs, 0.0, 500.0));
    p.lastAudioMs = audioMs;

    // The masks and the queue name slots, so they hold only for the receivers present at the
    // start. The message is set after cancel, which clears it.
    if (p.receiverSignature() != p.learnStartSignature)
    {
        cancel(p);
        p.learnMessage = "Receivers changed while Learn was running. Press Learn my mix again.";
        return;
    }

    // A host that has reported no transport is not treated as paused; then the meter alone tells
    // whether something plays.
    const bool paused = p.hostTransportKnown.load() && !p.hostPlaying.load();
    bool playing = false;
    if (paused)
    {
        p.learnMessage = "Playback is paused. Press play in your DAW to continue.";
    }
    else
    {
        p.learnMessage.clear();
        playing = mix.meterDb.load() > silentDb;
    }

    const int64_t now = ts::heartbeatNowMs();

    if (phase == MasterProcessor::waitingForAudio)
    {
        if (playing)
        {
            p.learnPhase = MasterProcessor::checkingSilence;
            run.silenceCheckMs = run.silentRunMs = 0.0f;
            // With all receivers muted the master should fall silent. What still sounds comes from
            // a track without a receiver and would leak into each group's measurement.
            p.muteReceivers(-2);
        }
        return;
    }

    if (phase == MasterProcessor::checkingSilence)
    {
        // At least one receiver must have signal at its input. Otherwise the silence would come
        // from a quiet song and prove nothing about the routing.
        bool heard = false;
        for (int i = 0; i < ts::numSlots; ++i)
            heard =
                heard || (ts::slotAlive(block.slots[i], now) && ts::load(block.slots[i].meterDb) > silentDb);

        bool passed = false, failed = false;
        if (!paused && heard)
        {
            // The first 2 seconds let the mutes take hold, then 1.2 unbroken seconds below -60 dB
            // are needed, so the check passes after about 3.2 seconds at the earliest. A sound at
            // 3 seconds restarts the run and moves that to about 4.2. After 12 seconds without
            // such a run it fails.
            run.silenceCheckMs += dt;
            if (run.silenceCheckMs >= 2000.0f)
            {
                if (mix.meterDb.load() < silentDb)
                    run.silentRunMs += dt;
                else
                    run.silentRunMs = 0.0f;
                passed = run.silentRunMs >= 1200.0f;
                failed = !passed && run.silenceCheckMs >= 12000.0f;
            }
        }
        if (!paused)
        {
            if (heard)
                p.learnMessage.clear();
            else
                p.learnMessage = "Waiting for audio in your tracks. Keep a busy section playing.";
        }
        if (failed)
        {
            cancel(p);
            p.learnMessage =
                "Something is still playing with every receiver muted. Put a Tonequill Receiver on "
                "every track that plays (Everything else is fine for anything that has no instrument "
                "of its own), then press Learn my mix again.";
        }
        else if (passed)
        {
            run.residualDb = -100.0f;
            p.muteReceivers(-1);
            p.learnPhase = MasterProcessor::measuringMix;
            // Starting at -1000 gives one second to settle; with a length of 4000 the mix phase
            // takes five seconds of playing audio, of which four are measured.
            run.passMs = -1000.0f;
            run.passLengthMs = 4000.0f;
            requestBothResets(mix);
            ts::word(block.learnGeneration).fetch_add(1u);
        }
        return;
    }

    if (phase == MasterProcessor::measuringMix)
    {
        if (run.passMs < 0.0f) // the first heard second settles and is not measured
            mix.loudnessResetRequested.store(true);
        if (playing)
            run.passMs += dt;
        if (run.passMs >= run.passLengthMs)
        {
            // The values are copied out before beginGroupPass resets the analyzer's loudness and
            // changes the mutes.
            p.pendingMixLufs = mix.integratedLufs.load();
            for (size_t b = 0; b < p.pendingMixLtas.size(); ++b)
                p.pendingMixLtas[b] = mix.ltasDb[b].load();
            run.learnQueuePos = 0;
            p.learnPhase = MasterProcessor::measuringGroups;
            beginGroupPass(p);
        }
        return;
    }

    // measuringGroups
    const int g = run.learnQueue[static_cast<size_t>(run.learnQueuePos)];
    const juce::String name = nameOf(g);
    // The loudest live member tells whether the group's tracks play, and `hears` whether the
    // master receives them. Members playing with nothing heard points to another receiver's bus;
    // neither means that the group rests here.
    float membersDb = -100.0f;
    for (int i = 0; i < ts::numSlots; ++i)
        if (bit(run.memberMask, i) && ts::slotAlive(block.slots[i], now))
            membersDb = std::max(membersDb, ts::load(block.slots[i].meterDb));
    const bool hears = mix.momentaryLufs.load() > hearsLufs;

    const int64_t logNow = steadyMs();
    int64_t last = lastLogMs.load();
    // The exchange succeeds for only one instance when two reach it with the same old time, so a
    // single line is written per interval.
    if (logNow - last > 500 && lastLogMs.compare_exchange_strong(last, logNow))
        writeLogLine(p, g, paused, hears, membersDb);

    switch (run.passStage)
    {
    case PassStage::listening:
    {
        if (!paused)
            run.stageMs += dt;
        mix.loudnessResetRequested.store(true);
        if (paused)
            return;
        // The first 600 ms are ignored, as the loudness can still hold sound from before the mutes
        // changed. The decision falls at 1500 ms, even if the group was heard earlier.
        if (run.stageMs > 600.0f && hears)
            run.heardInPass = true;
        if (run.stageMs < 1500.0f)
            return;
        if (run.heardInPass)
        {
            run.waitingGroup = -1;
            run.passStage = PassStage::measuringRun;
            run.passMs = 0.0f;
            run.waitMs = 0.0f;
            mix.averagesResetRequested.store(true);
            return;
        }
        // Three waits follow. Members that play unheard start a probe after 2.5 seconds; if a
        // probe has already run, the group is skipped after 10. Members that are silent lead to a
        // request to play them after 7 seconds, and the pass goes on waiting.
        run.waitMs += dt;
        if (membersDb > membersPlayDb && run.probed)
        {
            p.learnMessage = "No audio from " + name + " is reaching the master.";
            if (run.waitMs > 10000.0f)
            {
                run.skippedGroups.add(name);
                finishGroupPass(p, false);
            }
        }
        else if (membersDb > membersPlayDb)
        {
            if (run.waitMs > 2500.0f)
                startProbe(p);
        }
        else
        {
            p.learnMessage = "Waiting for " + name + ".";
            if (run.waitMs > 7000.0f)
                waitForGroup(p, g, name);
        }
        return;
    }

    case PassStage::probingSolo:
    case PassStage::probingMuted:
    {
        // A pause freezes the probe, since meters falling because the host stopped would look like
        // carriers.
        if (paused)
            return;
        p.learnMessage = name + " runs through another receiver's bus. Finding which one.";
        run.stageMs += dt;
        if (run.passStage == PassStage::probingSolo && hears && run.stageMs > 300.0f)
            run.heardInPass = true;
        if (run.passStage == PassStage::probingSolo)
            for (int m = 0; m < ts::numSlots; ++m)
                if (ts::slotAlive(block.slots[m], now))
                    run.probeSoloPeak[static_cast<size_t>(m)] =
                        std::max(run.probeSoloPeak[static_cast<size_t>(m)], ts::load(block.slots[m].meterDb));
        if (run.passStage == PassStage::probingSolo && run.stageMs > probeSettleMs &&
            membersDb > membersPlayDb)
            for (int m = 0; m < ts::numSlots; ++m)
                if (ts::slotAlive(block.slots[m], now))
                {
                    const auto i = static_cast<size_t>(m);
                    // A carrier keeps its distance from the members: -18 against -12 and later -26
                    // against -21 give -6 and -5, a spread of 1 dB. A separate track that stays at
                    // -15 while the members go from -12 to -30 gives -3 and 15, a spread of 18,
                    // which is over the limit of 10.
                    const float offset = ts::load(block.slots[m].meterDb) - membersDb;
                    run.probeOffsetMin[i] = std::min(run.probeOffsetMin[i], offset);
                    run.probeOffsetMax[i] = std::max(run.probeOffsetMax[i], offset);
                }
        if (run.passStage == PassStage::probingMuted && run.stageMs > probeSettleMs)
            for (int m = 0; m < ts::numSlots; ++m)
                if (ts::slotAlive(block.slots[m], now))
                    run.probeMutedPeak[static_cast<size_t>(m)] = std::max(
                        run.probeMutedPeak[static_cast<size_t>(m)], ts::load(block.slots[m].meterDb));
        if (run.stageMs < 900.0f)
            return;
        run.stageMs = 0.0f;

        if (run.passStage == PassStage::probingSolo)
        {
            // The muted half means something only if the members were still playing at the end of
            // the solo half, because otherwise the meters would fall by themselves.
            if (membersDb > membersPlayDb)
            {
                // The soloed level is the highest of the stage: a carrier's meter can
                // catch a hit that its output still passes while its mute takes hold.
                for (int m = 0; m < ts::numSlots; ++m)
                    run.probeLevels[static_cast<size_t>(m)] = ts::slotAlive(block.slots[m], now)
                                                                  ? run.probeSoloPeak[static_cast<size_t>(m)]
                                                                  : -100.0f;
                run.probeMutedPeak.fill(-100.0f);
                run.passStage = PassStage::probingMuted;
                // An empty mask mutes all the receivers, the pass included.
                p.muteAllExcept(0);
            }
            else
            {
                // The probe is given up without setting `probed`, so another can start. waitMs
                // keeps its value, so that happens soon after the members play again.
                run.passStage = PassStage::listening;
                p.muteAllExcept(run.passMask);
            }
            return;
        }

        const uint32_t live = liveMask(block, now);
        for (int m = 0; m < ts::numSlots; ++m)
        {
            if (!bit(live, m) || bit(run.passMask, m))
                continue;
            const auto i = static_cast<size_t>(m);
            // A soloed peak of -15 that ends at -45 is a drop of 30. If the highest later tick was
            // -28, the hold is 13. Keeping the smallest of both over the rounds means that one
            // round without a fall rules the slot out.
            const float drop = run.probeLevels[i] - ts::load(block.slots[m].meterDb);
            run.probeMinDrop[i] = std::min(run.probeMinDrop[i], drop);
            run.probeSumDrop[i] += drop;
            run.probeMinHold[i] = std::min(run.probeMinHold[i], run.probeLevels[i] - run.probeMutedPeak[i]);
        }
        ++run.probeRound;
        // Three rounds of two 900 ms stages take about 5.4 seconds. The solo peak is cleared for
        // each round, so a loud hit in one does not raise the next one's level.
        if (run.probeRound < 3)
        {
            run.probeSoloPeak.fill(-100.0f);
            run.passStage = PassStage::probingSolo;
            p.muteAllExcept(run.passMask);
            return;
        }

        const uint32_t carriers = probeCarriers(run, live);
        run.probed = true;
        run.passStage = PassStage::listening;
        // The wait starts again from zero, which gives the newly opened carriers the full 10
        // seconds before the group is skipped.
        run.waitMs = 0.0f;
        if (carriers != 0)
        {
            // The carriers are also stored per group, so later passes know that these receivers
            // bring this group with them.
            run.carrierMasks[static_cast<size_t>(g)] |= carriers;
            run.passMask |= carriers;
            p.muteAllExcept(run.passMask);
        }
        else if (run.heardInPass)
        {
            // The probe's last stage muted everything, so the pass has to be opened again before
            // it is measured. No carrier is needed here, because the pass was heard by itself
            // while soloed.
            p.muteAllExcept(run.passMask);
            run.waitingGroup = -1;
            run.passStage = PassStage::measuringRun;
            run.passMs = 0.0f;
            mix.averagesResetRequested.store(true);
        }
        else
        {
            // The group plays but was neither heard nor found on another receiver, so it is left
            // out and named in the notice at the end.
            run.skippedGroups.add(name);
            finishGroupPass(p, false);
        }
        return;
    }

    case PassStage::measuringRun:
    {
        // The value before this step shows when the 500 ms mark is crossed, so the resets are
        // asked for once. Going from 480 to 520 triggers them; the next step starts at 520 and
        // does not.
        const float before = run.passMs;
        if (!paused && hears)
        {
            // Only heard time counts, so a rest in the music stops the pass without throwing away
            // what it has measured.
            run.passMs += dt;
            run.waitMs = 0.0f;
            run.waitingGroup = -1;
        }
        if (!paused && !hears)
        {
            run.waitMs += dt;
            if (run.waitMs > 1000.0f)
                p.learnMessage = "Waiting for " + name + ".";
            // A group can fall silent at the master while its tracks still play. That starts the
            // probe too, but at most one completed probe per pass.
            if (run.waitMs > 3000.0f && membersDb > membersPlayDb && !run.probed)
            {
                startProbe(p);
                return;
            }
            if (run.waitMs > 7000.0f)
                waitForGroup(p, g, name);
        }
        // The first 500 heard milliseconds settle and are not measured.
        if (before <= 500.0f && run.passMs > 500.0f)
            requestBothResets(mix);
        if (run.passMs >= run.passLengthMs)
            finishGroupPass(p, true);
        return;
    }
    }
}

// Closes the present pass, stores what it measured and moves on. With `measured` false a full
// learn leaves the group's pending records cleared.
void Learn::finishGroupPass(MasterProcessor& p, bool measured)
{
    auto& run = p.learnRun;
    const int g = run.learnQueue[static_cast<size_t>(run.learnQueuePos)];
    const auto gi = static_cast<size_t>(g);
    auto& mix = p.mixAnalyzer;

    if (measured && p.block != nullptr)
    {
        auto& G = run.pendingGroupRecords[gi];
        auto& P = run.pendingPassRecords[gi];
        G.soloLufs = mix.integratedLufs.load();
        P.hitLufs = mix.hitLufs.load();

        std::string names;
        int members = 0;
        for (int s = 0; s < ts::numSlots; ++s)
        {
            if (!bit(run.memberMask, s))
                continue;
            const auto& slot = p.block->slots[s];
            // Spectrum, width, crest and spread come from the first member only, the one in the
            // lowest slot. The other members add their names and the count.
            if (members == 0)
            {
                ts::SlotAnalysis a {};
                ts::readGuardedLenient(slot.analysisSeq, &slot.analysis, &a, sizeof(a));
                std::copy(std::begin(a.ltas), std::end(a.ltas), G.memberLtas);
                std::copy(std::begin(a.width), std::end(a.width), G.memberWidth);
                run.pendingMemberWidthPrints[gi] = a.widthPrint;
                auto& fine = run.pendingMemberFinePrints[gi];
                std::copy(std::begin(a.fineDb), std::end(a.fineDb), fine.fineDb);
                // The print is valid if at least one band lies above -79 dB. A receiver that has
                // analysed nothing louder than that leaves it marked as not valid.
                fine.valid =
                    std::any_of(std::begin(a.fineDb), std::end(a.fineDb), [](float v) { return v > -79.0f; })
                        ? 1u
                        : 0u;
                G.memberCrestDb = ts::load(slot.crestDb);
                P.memberSpreadDb = ts::load(slot.recentSpread);
            }
            appendMemberName(names, ts::readTrackName(slot));
            ++members;
        }
        storeLearnedNames(G, names);
        G.valid = 1;

        P.memberCount = std::max(members, 1);
        // Turns carrier slots into the groups they belong to: a carrier in slot 4 that belongs to
        // group 1 sets bit 1, which is 2. A carrier without a valid group is left out.
        uint32_t carrierGroups = 0;
        for (int s = 0; s < ts::numSlots; ++s)
        {
            if (!bit(run.carrierMasks[gi], s))
                continue;
            const int32_t stem = ts::load(p.block->slots[s].resolvedStem);
            if (stem >= 0 && stem < MasterProcessor::numGroups && stem != g)
                carrierGroups |= 1u << stem;
        }
        P.carrierGroups = carrierGroups;

        for (size_t b = 0; b < std::size(P.busLtas); ++b)
            P.busLtas[b] = mix.ltasDb[b].load();
        for (size_t b = 0; b < std::size(P.busWidth); ++b)
            P.busWidth[b] = mix.widthDb[b].load();
        P.busCrestDb = mix.crestDb.load();
        P.busSpreadDb = mix.recentSpread.load();
        P.busValid = 1;

        mix.fillWidthPrint(run.pendingBusWidthPrints[gi]);
        mix.fillFinePrint(run.pendingBusFinePrints[gi]);
        run.pendingBusFinePrints[gi].valid = 1;
    }

    if (!measured && run.singleGroupRelearn)
    {
        // A relearn that never heard its group has nothing better than what the group had:
        // its earlier records stay rather than being wiped.
        run.pendingGroupRecords[gi] = p.groupRecords[gi];
        run.pendingPassRecords[gi] = p.passRecords[gi];
        run.pendingMemberWidthPrints[gi] = p.memberWidthPrints[gi];
        run.pendingBusWidthPrints[gi] = p.busWidthPrints[gi];
        run.pendingMemberFinePrints[gi] = p.memberFinePrints[gi];
        run.pendingBusFinePrints[gi] = p.busFinePrints[gi];
    }

    // The position moves on after a skipped pass too. Past the last entry the learn is complete,
    // and finishLearn has to allow for the position being one too far.
    ++run.learnQueuePos;
    if (run.learnQueuePos < run.learnQueueCount)
        beginGroupPass(p);
    else
        finishLearn(p, true);
}

// Makes the pending records the processor's own. `complete` is true when the queue ran to its end
// and false when cancel keeps a partial result; only a complete learn changes the user's settings.
void Learn::finishLearn(MasterProcessor& p, bool complete)
{
    auto& run = p.learnRun;

    p.groupRecords = run.pendingGroupRecords;
    p.passRecords = run.pendingPassRecords;
    p.memberWidthPrints = run.pendingMemberWidthPrints;
    p.busWidthPrints = run.pendingBusWidthPrints;
    p.memberFinePrints = run.pendingMemberFinePrints;
    p.busFinePrints = run.pendingBusFinePrints;
    p.learnedMixLufs = p.pendingMixLufs;
    p.learnedMixLtas = p.pendingMixLtas;
    p.learnedMixLtasValid = true;

    p.learnedSignature = p.receiverSignature();
    p.learnMessage.clear();
    p.learnNotice.clear();
    if (!run.skippedGroups.isEmpty())
        p.learnNotice =
            "Learned, except " + run.skippedGroups.joinIntoString(", ") +
            ": it plays, but none of it reaches the master, even through the other receivers. Check "
            "its routing and learn again.";

    // After a full learn the old settings belong to another measurement, so they and the
    // remembered matches are dropped. A relearn resets only its own group, further down.
    if (complete && !run.singleGroupRelearn)
    {
        p.matchMemory.clear();
        p.resetSettingsToDefaults();
    }
    // finishGroupPass has already moved past the last entry, so the position is held to the queue:
    // a relearn with count 1 and position 1 reads entry 0.
    const int g =
        run.learnQueueCount > 0
            ? run.learnQueue[static_cast<size_t>(std::min(run.learnQueuePos, run.learnQueueCount - 1))]
            : -1;
    if (complete && run.singleGroupRelearn && g >= 0 && g < MasterProcessor::numGroups)
    {
        p.currentDefaults = UserDefaults::load();
        const auto& d = p.currentDefaults.groups[static_cast<size_t>(g)];
        const auto gi = static_cast<size_t>(g);
        for (int k = 0; k < 6; ++k)
        {
            // The amount at index 3 cannot go below 0, while the others reach down to -1. A
            // default of -0.4 becomes 0 at index 3 and stays -0.4 elsewhere.
            const float lo = k == 3 ? 0.0f : -1.0f;
            p.stemAmounts[gi][static_cast<size_t>(k)] =
                std::clamp(d.amounts[static_cast<size_t>(k)], lo, 1.0f);
        }
        p.hpHz[gi] = d.hpHz;
        p.lpHz[gi] = d.lpHz;
        p.trimDb[gi] = d.trimDb;
        p.groupWidthAlgo[gi] = d.widthAlgo;
        p.eqFromHz[gi] = 0.0f;
        p.eqToHz[gi] = 0.0f;
        p.appliedEqOffsets[gi] = d.amounts[0];

        // The remembered matches hold settings for this group as well. They get the same defaults,
        // so that returning to one does not bring back values set for the old measurement.
        for (auto& [id, settings] : p.matchMemory)
        {
            auto* groups = settings.getProperty("groups", {}).getArray();
            if (groups == nullptr || groups->size() <= g)
                continue;
            juce::Array<juce::var> amounts;
            for (float v : d.amounts)
                amounts.add(v);
            auto* entry = new juce::DynamicObject();
            entry->setProperty("amounts", amounts);
            entry->setProperty("trimDb", d.trimDb);
            entry->setProperty("hpHz", d.hpHz);
            entry->setProperty("lpHz", d.lpHz);
            entry->setProperty("eqFromHz", 0);
            entry->setProperty("eqToHz", 0);
            entry->setProperty("widthAlgo", d.widthAlgo);
            entry->setProperty("appliedEqOffset", d.amounts[0]);
            groups->set(g, juce::var(entry));
        }
        ++p.settingsVersion;
        // No parameter has changed, so the host is told separately that the saved state is
        // different.
        p.updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true));
    }

    // Cleared only here, because the two settings branches above still need to know which kind of
    // learn this was.
    run.singleGroupRelearn = false;
    p.restartLevelMatch();

    p.muteReceivers(-1);
    // The corrections are computed from the records committed above and only then pushed to the
    // receivers, so the receivers do not get values from the last learn.
    p.recomputeCorrections();
    p.learned = true;
    p.learnPhase = MasterProcessor::learnFinished;
    p.pushCorrectionsToSlots();

    if (p.block != nullptr)
    {
        bool loaded = false;
        {
            const juce::ScopedLock lock(p.processorLock);
            loaded = p.referenceLoaded;
        }
        // Without a reference there is nothing to match, so corrections stay off although the mix
        // is learned.
        ts::store(p.block->correctionsActive, static_cast<int32_t>(loaded));
    }
}

// The caller must have checked the shared block, which is read here without a test; advance does
// so before it logs.
void Learn::writeLogLine(MasterProcessor& p, int group, bool paused, bool hears, float membersDb)
{
    const auto& run = p.learnRun;
    LogLine l;
    const std::time_t t = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&t, &local);
    l.hour = local.tm_hour;
    l.minute = local.tm_min;
    l.second = local.tm_sec;
    l.groupName = nameOf(group);
    l.passStage = static_cast<int>(run.passStage);
    // In the log "playing" means only that the host is not paused. In advance it also needs the
    // master's meter above -60 dB.
    l.playing = !paused;
    l.momentaryLufs = p.mixAnalyzer.momentaryLufs.load();
    l.meterDb = p.mixAnalyzer.meterDb.load();
    l.residualDb = run.residualDb;
    l.hears = hears;
    l.membersDb = membersDb;
    l.waitMs = run.waitMs;
    l.probed = run.probed;
    l.passMask = run.passMask;
    const int64_t now = ts::heartbeatNowMs();
    for (int i = 0; i < ts::numSlots; ++i)
    {
        const auto& slot = p.block->slots[i];
        if (ts::slotAlive(slot, now))
            l.slots.push_back(
                { i, ts::load(slot.resolvedStem), ts::load(slot.meterDb), ts::load(slot.mute) });
    }
    appendLogLine(formatLogLine(l), tq::platform::settingsFolder());
}
