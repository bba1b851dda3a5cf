/*
 * Runs a learn as a state machine, stepped once per tick with the receivers' meters and the mix's
 * measurements, that answers with actions for the caller to carry out. A full learn waits for
 * sound, mutes every receiver to check that nothing else reaches the master, measures the whole
 * mix, then unmutes and measures one group at a time. Relearning a single group goes straight to
 * its pass. LearnRun carries the state between ticks, including the pending records, while the
 * committed records are only read. Learn::start comes first, then Learn::step on each tick, with
 * Learn::cancel to stop early.
 */
#include "master/match/Learn.h"

#include "shared/BusAnalyzer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace
{
namespace ts = TonequillShared;
using namespace LearnTiming;
using namespace LearnLevels;

bool bit(uint32_t mask, int i) noexcept
{
    return (mask >> i) & 1u;
}

constexpr uint32_t everySlot = ~0u;

juce::String nameOf(int g)
{
    return ts::stemGroupName(g);
}

void resetBoth(LearnActions& a) noexcept
{
    a.resetLoudness = true;
    a.resetAverages = true;
}

// Zeroed rather than default-constructed: a group not measured in this learn leaves
// zero prints, which is what the corrections and the saved state have always seen.
void resetGroup(Learned& pending, int g) noexcept
{
    const auto i = static_cast<size_t>(g);
    pending.groupRecords[i] = LearnedGroup {};
    pending.passRecords[i] = LearnedPass {};
    std::memset(static_cast<void*>(&pending.memberWidthPrints[i]), 0, sizeof(ts::WidthPrint));
    std::memset(static_cast<void*>(&pending.busWidthPrints[i]), 0, sizeof(ts::WidthPrint));
    std::memset(static_cast<void*>(&pending.memberFinePrints[i]), 0, sizeof(ts::FinePrint));
    std::memset(static_cast<void*>(&pending.busFinePrints[i]), 0, sizeof(ts::FinePrint));
}

/** The loudest live member of the pass under way. */
float membersLevel(const LearnRun& run, const LearnInput& in) noexcept
{
    // The result stays at -100 dB when no member is alive.
    float db = -100.0f;
    for (int i = 0; i < ts::numSlots; ++i)
        if (bit(run.memberMask, i) && in.slots[static_cast<size_t>(i)].alive)
            db = std::max(db, in.slots[static_cast<size_t>(i)].meterDb);
    return db;
}

void beginGroupPass(LearnRun& run, const LearnInput& in, LearnActions& a)
{
    const int g = run.currentGroup();
    const auto gi = static_cast<size_t>(g);

    run.memberMask = Learn::memberMask(in, g);
    run.passMask = run.memberMask | run.carrierMasks[gi];

    // A member of this group that carries another group (a drum bus carrying the kick)
    // plays that group too, so its tracks must play in this pass.
    uint32_t included = 0;
    for (int h = 0; h < LearnRun::numGroups; ++h)
    {
        const auto hi = static_cast<size_t>(h);
        if (h == g || (run.carrierMasks[hi] & run.memberMask) == 0)
            continue;
        // All of the carried group's carriers are opened, not only the member that matched, so
        // that a path through several buses is not cut by a muted one.
        run.passMask |= Learn::memberMask(in, h) | run.carrierMasks[hi];
        included |= 1u << h;
    }
    run.pending.passRecords[gi].includedGroups = included;

    run.waitMs = 0.0f;
    run.passStage = PassStage::listening;
    run.stageMs = 0.0f;
    run.probeRound = 0;
    run.probed = run.heardInPass = false;
    run.waitingGroup = -1;
    run.passMs = 0.0f;
    run.passLengthMs = passRunMs;

    a.unmuted = run.passMask;
    // Only the loudness restarts here. The averages restart when the measuring run begins, and
    // both restart once that run has settled.
    a.resetLoudness = true;
}

void startProbe(LearnRun& run, LearnActions& a)
{
    run.passStage = PassStage::probingSolo;
    run.stageMs = 0.0f;
    run.probeRound = 0;
    run.heardInPass = false;
    // The extremes start far outside the range of real levels, so the first sample replaces them.
    // probeLevels and probeMutedPeak need no reset here, because the end of each solo stage writes
    // both before the muted stage uses them.
    run.probeMinDrop.fill(1000.0f);
    run.probeSumDrop.fill(0.0f);
    run.probeMinHold.fill(1000.0f);
    run.probeOffsetMin.fill(1000.0f);
    run.probeOffsetMax.fill(-1000.0f);
    run.probeSoloPeak.fill(-100.0f);
    run.probeLastMembersDb = -100.0f;
    a.unmuted = run.passMask;
}

void startMeasuringRun(LearnRun& run, LearnActions& a)
{
    run.waitingGroup = -1;
    // waitMs is left alone here; both callers clear it themselves, and a new caller must do the
    // same or the run starts with an old wait.
    run.passStage = PassStage::measuringRun;
    run.passMs = 0.0f;
    a.resetAverages = true;
}

void waitForGroup(LearnRun& run, int group, const juce::String& name)
{
    // Only informs the user: the pass stays in its stage and goes on by itself when the group is
    // heard.
    run.waitingGroup = group;
    run.message =
        "Play a section where " + name + " is playing, please. Learn carries on as soon as it hears it.";
}

void finishLearn(LearnRun& run, bool complete, LearnActions& a)
{
    run.pending.learned = true;
    run.pending.learnedMixLtasValid = true;
    run.message.clear();
    run.notice.clear();
    if (!run.skippedGroups.isEmpty())
        run.notice = "Learned, except " + run.skippedGroups.joinIntoString(", ") +
                     ": it plays, but none of it reaches the master, even through the other receivers. Check "
                     "its routing and learn again.";

    // After the last group learnQueuePos has moved past the end of the queue, so it is pulled back
    // by one. In a relearn with one queued group, position 1 becomes index 0.
    const int g =
        run.learnQueueCount > 0
            ? run.learnQueue[static_cast<size_t>(std::min(run.learnQueuePos, run.learnQueueCount - 1))]
            : -1;
    a.end = LearnActions::End::finished;
    a.complete = complete;
    // Must be worked out before singleGroupRelearn is cleared below. A cancelled relearn reports
    // -1, as does a full learn.
    a.relearnedGroup = complete && run.singleGroupRelearn && g >= 0 && g < LearnRun::numGroups ? g : -1;
    a.unmuted = everySlot;

    run.singleGroupRelearn = false;
    run.phase = learnFinished;
}

/** Takes what the pass measured into the run's records. */
void measurePass(LearnRun& run, const LearnInput& in, int g)
{
    const auto gi = static_cast<size_t>(g);
    auto& G = run.pending.groupRecords[gi];
    auto& P = run.pending.passRecords[gi];
    const auto& mix = in.mix;
    // Measured at the master, so this level includes whatever the carriers on the way do to the
    // group.
    G.soloLufs = mix.integratedLufs;
    P.hitLufs = mix.hitLufs;

    std::string names;
    int members = 0;
    for (int s = 0; s < ts::numSlots; ++s)
    {
        if (!bit(run.memberMask, s))
            continue;
        const auto& slot = in.slots[static_cast<size_t>(s)];
        // The member in the lowest slot supplies the member-side analysis; further members add
        // only their names and the count. The sound of the whole group is in the bus records
        // filled from the mix below.
        if (members == 0)
        {
            const auto& analysis = slot.analysis;
            std::copy(std::begin(analysis.ltas), std::end(analysis.ltas), G.memberLtas);
            std::copy(std::begin(analysis.width), std::end(analysis.width), G.memberWidth);
            run.pending.memberWidthPrints[gi] = analysis.widthPrint;
            auto& fine = run.pending.memberFinePrints[gi];
            std::copy(std::begin(analysis.fineDb), std::end(analysis.fineDb), fine.fineDb);
            // A print with no value above -79 dB holds no spectrum. Marking it invalid lets
            // detailCurve fall back to the coarse spectra.
            fine.valid = std::any_of(std::begin(analysis.fineDb), std::end(analysis.fineDb),
                                     [](float v) { return v > -79.0f; })
                             ? 1u
                             : 0u;
            G.memberCrestDb = slot.crestDb;
            P.memberSpreadDb = slot.recentSpread;
        }
        Learn::appendMemberName(names, slot.trackName);
        ++members;
    }
    Learn::storeLearnedNames(G, names);
    G.valid = 1;

    P.memberCount = std::max(members, 1);
    uint32_t carrierGroups = 0;
    for (int s = 0; s < ts::numSlots; ++s)
    {
        if (!bit(run.carrierMasks[gi], s))
            continue;
        const int32_t stem = in.slots[static_cast<size_t>(s)].stem;
        // Turns carrier slots into carrier groups: a carrier in slot 5 whose stem is 2 sets bit 2.
        // Carriers of the same group, or with a stem outside the group range, are left out.
        if (stem >= 0 && stem < LearnRun::numGroups && stem != g)
            carrierGroups |= 1u << stem;
    }
    P.carrierGroups = carrierGroups;

    std::copy(mix.ltasDb.begin(), mix.ltasDb.end(), P.busLtas);
    std::copy(mix.widthDb.begin(), mix.widthDb.end(), P.busWidth);
    P.busCrestDb = mix.crestDb;
    P.busSpreadDb = mix.loudnessSpread;
    P.busValid = 1;

    run.pending.busWidthPrints[gi] = mix.widthPrint;
    run.pending.busFinePrints[gi] = mix.finePrint;
    run.pending.busFinePrints[gi].valid = 1;
}

void finishGroupPass(LearnRun& run, const LearnInput& in, const Learned& committed, bool measured,
                     LearnActions& a)
{
    // Read before learnQueuePos moves on, since beginGroupPass then asks for the current group
    // again and must get the next one. A group that goes unmeasured in a full learn keeps the
    // zeroed records that start gave it.
    const int g = run.currentGroup();
    if (measured)
        measurePass(run, in, g);

    // A relearn that never heard its group has nothing better than what the group had:
    // its earlier records stay rather than being wiped.
    if (!measured && run.singleGroupRelearn)
        run.pending.copyGroup(committed, g);

    ++run.learnQueuePos;
    if (run.learnQueuePos < run.learnQueueCount)
        beginGroupPass(run, in, a);
    else
        finishLearn(run, true, a);
}

LearnLogLine logLine(const LearnRun& run, const LearnInput& in, bool hears, float membersDb)
{
    // No time of day is set, as the machine reads no clock. formatLogLine prints hour, minute and
    // second, so they have to be filled in before it is called.
    LearnLogLine l;
    l.groupName = nameOf(run.currentGroup());
    l.passStage = static_cast<int>(run.passStage);
    l.playing = !in.paused;
    l.momentaryLufs = in.mix.momentaryLufs;
    l.meterDb = in.mix.meterDb;
    l.residualDb = run.residualDb;
    l.hears = hears;
    l.membersDb = membersDb;
    l.waitMs = run.waitMs;
    l.probed = run.probed;
    l.passMask = run.passMask;
    for (int i = 0; i < ts::numSlots; ++i)
    {
        const auto& slot = in.slots[static_cast<size_t>(i)];
        if (slot.alive)
            l.slots.push_back({ i, slot.stem, slot.meterDb, slot.mute });
    }
    return l;
}

void stepCheckingSilence(LearnRun& run, const LearnInput& in, const Learned& committed, LearnActions& a)
{
    // Looks at the receivers' own meters, which show whether the tracks are playing while their
    // outputs are muted. Without this, a stopped or empty section would pass as a silent master.
    const bool heard = std::any_of(in.slots.begin(), in.slots.end(),
                                   [](const LearnSlot& s) { return s.alive && s.meterDb > silentDb; });

    bool passed = false, failed = false;
    if (!in.paused && heard)
    {
        run.silenceCheckMs += in.dtMs;
        if (run.silenceCheckMs >= silenceSettleMs)
        {
            // The master must stay quiet without a break: one louder tick starts the count again.
            // silenceCheckMs keeps growing meanwhile, so a master that never stays quiet for long
            // enough ends in failure at silenceGiveUpMs. When both limits are reached on the same
            // tick, passing wins.
            if (in.mix.meterDb < silentDb)
                run.silentRunMs += in.dtMs;
            else
                run.silentRunMs = 0.0f;
            passed = run.silentRunMs >= silenceNeededMs;
            failed = !passed && run.silenceCheckMs >= silenceGiveUpMs;
        }
    }
    if (!in.paused)
    {
        if (heard)
            run.message.clear();
        else
            run.message = "Waiting for audio in your tracks. Keep a busy section playing.";
    }
    if (failed)
    {
        // cancel clears the message, so the explanation has to be set after it. In this phase
        // cancel drops the run and unmutes every receiver.
        a = Learn::cancel(run, in, committed);
        run.message = "Something is still playing with every receiver muted. Put a Tonequill Receiver on "
                      "every track that plays (Everything else is fine for anything that has no instrument "
                      "of its own), then press Learn my mix again.";
    }
    else if (passed)
    {
        run.residualDb = -100.0f;
        a.unmuted = everySlot;
        run.phase = measuringMix;
        // Starting below zero puts the settling time in front of the run: stepMeasuringMix keeps
        // restarting the loudness until passMs reaches 0, and mixRunMs is then counted from there.
        run.passMs = -mixSettleMs;
        run.passLengthMs = mixRunMs;
        resetBoth(a);
        a.newGeneration = true;
    }
}

void stepMeasuringMix(LearnRun& run, const LearnInput& in, bool playing, LearnActions& a)
{
    if (run.passMs < 0.0f) // the first heard second settles and is not measured
        a.resetLoudness = true;
    // Paused or silent ticks do not advance the run, so a gap in the music makes it longer instead
    // of ending it with too little sound.
    if (playing)
        run.passMs += in.dtMs;
    if (run.passMs >= run.passLengthMs)
    {
        run.pending.learnedMixLufs = in.mix.integratedLufs;
        std::copy(in.mix.ltasDb.begin(), in.mix.ltasDb.end(), run.pending.learnedMixLtas.begin());
        run.learnQueuePos = 0;
        run.phase = measuringGroups;
        beginGroupPass(run, in, a);
    }
}

void stepListening(LearnRun& run, const LearnInput& in, const Learned& committed, bool hears, float membersDb,
                   LearnActions& a)
{
    const int g = run.currentGroup();
    const juce::String name = nameOf(g);
    if (!in.paused)
        run.stageMs += in.dtMs;
    // Repeated on every listening tick, paused ones included, so that nothing heard before the
    // measuring run counts towards its loudness.
    a.resetLoudness = true;
    if (in.paused)
        return;
    // One tick above the hearing level is enough, and it is remembered until the stage ends. The
    // first listenIgnoreMs are left out because the meter can still show what played before the
    // mutes switched.
    if (run.stageMs > listenIgnoreMs && hears)
        run.heardInPass = true;
    if (run.stageMs < listenMs)
        return;
    if (run.heardInPass)
    {
        startMeasuringRun(run, a);
        run.waitMs = 0.0f;
        return;
    }
    run.waitMs += in.dtMs;
    // Three cases remain when the group is not heard. Members that play although a probe was
    // already made have no known way to the master, and the group is skipped after skipUnheardMs.
    // Members that play without a probe so far get one after probeAfterMs. Members that do not
    // play lead to a request to play them.
    if (membersDb > membersPlayDb && run.probed)
    {
        run.message = "No audio from " + name + " is reaching the master.";
        if (run.waitMs > skipUnheardMs)
        {
            run.skippedGroups.add(name);
            finishGroupPass(run, in, committed, false, a);
        }
    }
    else if (membersDb > membersPlayDb)
    {
        if (run.waitMs > probeAfterMs)
            startProbe(run, a);
    }
    else
    {
        run.message = "Waiting for " + name + ".";
        if (run.waitMs > askToPlayMs)
            waitForGroup(run, g, name);
    }
}

// Finds the receivers that carry the group by switching its tracks on and off and watching the
// other meters. Each round has a solo stage, with the pass unmuted, and a muted stage, with
// everything muted. A carrier loses level when the tracks are muted and moves with them while they
// play. After probeRounds rounds probeCarriers decides, and the pass goes on with the carriers
// opened, starts measuring, or gives the group up.
void stepProbing(LearnRun& run, const LearnInput& in, const Learned& committed, bool hears, float membersDb,
                 LearnActions& a)
{
    if (in.paused)
        return;
    const int g = run.currentGroup();
    const juce::String name = nameOf(g);
    run.message = name + " runs through another receiver's bus. Finding which one.";
    run.stageMs += in.dtMs;
    // Heard at the master in a solo stage, the group needs no carrier; the end of the last round
    // then goes straight to measuring.
    if (run.passStage == PassStage::probingSolo && hears && run.stageMs > probeHearIgnoreMs)
        run.heardInPass = true;
    // Each stage is judged over its ticks, not at one instant.
    const bool settled = run.stageMs > probeSettleMs;
    // A member whose meter falls at the meter's full release has had no new peak since the
    // last tick: it still shows a hit that may have come while the stage's switch was under
    // way, which a carrier muted then never heard. Only ticks that show the members' current
    // audio compare a carrier's level with theirs.
    const float fullFallDb = 8.6859f * in.dtMs / (1000.0f * BusAnalyzer::meterReleaseSeconds);
    // A fall smaller than 80 percent of the full release means that a new peak came in since the
    // last tick. A rise gives a negative difference and so counts as current too.
    const bool membersCurrent = run.probeLastMembersDb - membersDb < 0.8f * fullFallDb;
    run.probeLastMembersDb = membersDb;
    for (int m = 0; m < ts::numSlots; ++m)
    {
        const auto i = static_cast<size_t>(m);
        const auto& slot = in.slots[i];
        if (!slot.alive)
            continue;
        if (run.passStage == PassStage::probingSolo)
        {
            run.probeSoloPeak[i] = std::max(run.probeSoloPeak[i], slot.meterDb);
            if (settled && membersCurrent && membersDb > membersPlayDb)
            {
                // A carrier keeps a steady distance from the members. With members at -20 and then
                // -30 dB, a carrier at -24 and then -34 has the offset -4 both times, a spread of
                // 0. An unrelated track that stays at -24 has -4 and +6, a spread of 10.
                run.probeOffsetMin[i] = std::min(run.probeOffsetMin[i], slot.meterDb - membersDb);
                run.probeOffsetMax[i] = std::max(run.probeOffsetMax[i], slot.meterDb - membersDb);
            }
        }
        else if (settled)
        {
            run.probeMutedPeak[i] = std::max(run.probeMutedPeak[i], slot.meterDb);
        }
    }
    if (run.stageMs < probeStageMs)
        return;
    run.stageMs = 0.0f;

    if (run.passStage == PassStage::probingSolo)
    {
        if (membersDb > membersPlayDb)
        {
            // The soloed level is the highest of the stage: a carrier's meter can catch a
            // hit that its output still passes while its mute takes hold.
            for (int m = 0; m < ts::numSlots; ++m)
            {
                const auto i = static_cast<size_t>(m);
                run.probeLevels[i] = in.slots[i].alive ? run.probeSoloPeak[i] : -100.0f;
            }
            run.probeMutedPeak.fill(-100.0f);
            run.passStage = PassStage::probingMuted;
            a.unmuted = 0u;
        }
        else
        {
            // The members fell silent, so a muted stage would prove nothing. probed stays false,
            // which lets stepListening start another probe when they play again.
            run.passStage = PassStage::listening;
            a.unmuted = run.passMask;
        }
        return;
    }

    const uint32_t live = Learn::liveMask(in);
    for (int m = 0; m < ts::numSlots; ++m)
    {
        // Only receivers outside the pass are candidates, since those inside it are already open.
        if (!bit(live, m) || bit(run.passMask, m))
            continue;
        const auto i = static_cast<size_t>(m);
        const float drop = run.probeLevels[i] - in.slots[i].meterDb;
        // Keeping the smallest value over all rounds means that a track which happened to go quiet
        // in one muted stage does not look like a carrier. The drop uses the last tick of the
        // stage, the hold its highest level after settling, so a short burst also counts against
        // the candidate.
        run.probeMinDrop[i] = std::min(run.probeMinDrop[i], drop);
        run.probeSumDrop[i] += drop;
        run.probeMinHold[i] = std::min(run.probeMinHold[i], run.probeLevels[i] - run.probeMutedPeak[i]);
    }
    ++run.probeRound;
    if (run.probeRound < probeRounds)
    {
        // Only the solo peak starts afresh for the next round; the drops, holds and offsets are
        // gathered over the whole probe.
        run.probeSoloPeak.fill(-100.0f);
        run.passStage = PassStage::probingSolo;
        a.unmuted = run.passMask;
        return;
    }

    const uint32_t carriers = Learn::probeCarriers(run, live);
    // Limits the pass to one completed probe. If the group still goes unheard, stepListening
    // reports it and then skips it.
    run.probed = true;
    run.passStage = PassStage::listening;
    run.waitMs = 0.0f;
    if (carriers != 0)
    {
        // Kept beyond this pass. If the kick is found to run through a drum bus in slot 5, its
        // mask gets bit 5, and the pass of the group that owns slot 5 then unmutes the kick's
        // tracks as well.
        run.carrierMasks[static_cast<size_t>(g)] |= carriers;
        run.passMask |= carriers;
        a.unmuted = run.passMask;
    }
    else if (run.heardInPass)
    {
        a.unmuted = run.passMask;
        startMeasuringRun(run, a);
    }
    else
    {
        run.skippedGroups.add(name);
        finishGroupPass(run, in, committed, false, a);
    }
}

// Uses the same condition as beginGroupPass does for includedGroups, so the two must change
// together.
bool membersCarryOtherGroups(const LearnRun& run) noexcept
{
    const int g = run.currentGroup();
    for (int h = 0; h < LearnRun::numGroups; ++h)
        if (h != g && (run.carrierMasks[static_cast<size_t>(h)] & run.memberMask) != 0)
            return true;
    return false;
}

void stepMeasuringRun(LearnRun& run, const LearnInput& in, const Learned& committed, bool hears,
                      float membersDb, LearnActions& a)
{
    const int g = run.currentGroup();
    const float before = run.passMs;
    // Only ticks in which the group is heard count towards the pass length. A rest in the part
    // makes the pass longer, and the first sound after it ends the wait.
    if (!in.paused && hears)
    {
        run.passMs += in.dtMs;
        run.waitMs = 0.0f;
        run.waitingGroup = -1;
    }
    if (!in.paused && !hears)
    {
        run.waitMs += in.dtMs;
        if (run.waitMs > runWaitNoticeMs)
            run.message = "Waiting for " + nameOf(g) + ".";
        // The group can be lost after measuring began. The probe then leaves this run, and
        // startMeasuringRun later begins a new one from 0, so the time counted so far is dropped.
        if (run.waitMs > runProbeAfterMs && membersDb > membersPlayDb && !run.probed)
        {
            startProbe(run, a);
            return;
        }
        if (run.waitMs > askToPlayMs)
            waitForGroup(run, g, nameOf(g));
    }
    // True only on the tick that carries passMs across runSettleMs, which is why its earlier value
    // was kept. Everything measured before that point is thrown away once, and the rest of the run
    // is what gets recorded.
    if (before <= runSettleMs && run.passMs > runSettleMs)
    {
        resetBoth(a);
        // A member that carries other groups (a drum bus) hears whatever each pass unmutes:
        // the receivers restart with the master, so that what it publishes for this pass is
        // this pass's audio, not a blend with the kick alone, then the snare alone. A track's
        // receiver hears its own track in every pass and keeps its longer average.
        a.newGeneration = membersCarryOtherGroups(run);
    }
    if (run.passMs >= run.passLengthMs)
        finishGroupPass(run, in, committed, true, a);
}
} // namespace

// --- the machine ---------------------------------------------------------------------------

LearnActions Learn::start(LearnRun& run, const LearnInput& in, int group, const Learned& committed)
{
    LearnActions a;
    if (!run.idle())
        return a;

    bool anyGroup = false;
    for (int g = 0; g < LearnRun::numGroups; ++g)
        anyGroup = anyGroup || memberMask(in, g) != 0;
    if (!anyGroup)
    {
        run.message = "Put a Tonequill Receiver on a track or bus to get started.";
        return a;
    }

    a.stopMonitoring = true;
    a.unmuted = everySlot;
    run.message.clear();

    // A relearn needs a live receiver in the group and an earlier learn with a valid mix spectrum.
    // If either is lacking, the request becomes a full learn.
    const bool relearn = group >= 0 && group < LearnRun::numGroups && memberMask(in, group) != 0 &&
                         committed.learned && committed.learnedMixLtasValid;
    if (relearn)
    {
        run.singleGroupRelearn = true;
        // Starting from the committed records keeps the other groups and the mix measurement,
        // which a relearn does not take again.
        run.pending = committed;
        resetGroup(run.pending, group);
        // Only this group's carriers are forgotten. Those of the other groups stay, because
        // beginGroupPass needs them to find the groups that this one carries.
        run.carrierMasks[static_cast<size_t>(group)] = 0;
    }
    else
    {
        run.singleGroupRelearn = false;
        for (int g = 0; g < LearnRun::numGroups; ++g)
            resetGroup(run.pending, g);
        run.carrierMasks.fill(0);
        run.residualDb = -100.0f;
    }

    run.skippedGroups.clear();
    run.notice.clear();
    // Learn::step compares against this on every tick and stops the run when it differs.
    run.startSignature = receiverSignature(in.slots);
    run.silenceCheckMs = run.silentRunMs = run.waitMs = 0.0f;

    run.learnQueueCount = 0;
    for (int g = 0; g < LearnRun::numGroups; ++g)
    {
        if (memberMask(in, g) == 0)
            continue;
        // Groups are measured in index order, and those without a live receiver never enter the
        // queue.
        if (!run.singleGroupRelearn || g == group)
            run.learnQueue[static_cast<size_t>(run.learnQueueCount++)] = g;
    }
    if (run.learnQueueCount == 0)
        return a;

    a.correctionsOff = true;
    // A relearn asks for no new generation here; stepMeasuringRun does so later if the members
    // carry other groups.
    a.newGeneration = !run.singleGroupRelearn;
    resetBoth(a);
    run.learnQueuePos = 0;
    run.passMs = 0.0f;
    run.passLengthMs = 0.0f;

    if (run.singleGroupRelearn)
    {
        run.phase = measuringGroups;
        beginGroupPass(run, in, a);
    }
    else
    {
        run.phase = waitingForAudio;
    }
    return a;
}

LearnActions Learn::cancel(LearnRun& run, const LearnInput& in, const Learned& committed)
{
    LearnActions a;
    run.waitingGroup = -1;
    if (run.phase == notLearning)
        return a;

    // In a full learn nothing is worth keeping until the queue has moved past its first group, so
    // an earlier cancel drops the run. A relearn always goes on to the part below, because its
    // pending records still hold every other group and the loop restores the one that was cleared.
    const bool nothingMeasured =
        run.phase != measuringGroups || (run.learnQueuePos == 0 && !run.singleGroupRelearn);
    if (nothingMeasured)
    {
        run.phase = notLearning;
        run.message.clear();
        a.unmuted = everySlot;
        a.end = LearnActions::End::abandoned;
        return a;
    }

    // Groups not measured in this learn keep what an earlier learn measured of them.
    juce::StringArray notMeasured;
    for (int g = 0; g < LearnRun::numGroups; ++g)
    {
        const auto i = static_cast<size_t>(g);
        if (run.pending.groupRecords[i].valid != 0 || memberMask(in, g) == 0)
            continue;
        if (committed.groupRecords[i].valid != 0)
            run.pending.copyGroup(committed, g);
        else
            notMeasured.add(nameOf(g));
    }
    finishLearn(run, false, a);
    // Must follow finishLearn, which clears the notice and writes its own; this one replaces it.
    if (!notMeasured.isEmpty())
        run.notice = "Stopped early. Not measured: " + notMeasured.joinIntoString(", ") + ".";
    return a;
}

LearnActions Learn::step(LearnRun& run, const LearnInput& in, const Learned& committed)
{
    LearnActions a;
    if (run.idle())
        return a;

    // The masks and the queue refer to slot numbers, so they no longer fit once a receiver comes,
    // goes or changes its group. The message is set after cancel, which would otherwise clear it.
    if (receiverSignature(in.slots) != run.startSignature)
    {
        a = cancel(run, in, committed);
        run.message = "Receivers changed while Learn was running. Press Learn my mix again.";
        return a;
    }

    bool playing = false;
    if (in.paused)
    {
        run.message = "Playback is paused. Press play in your DAW to continue.";
    }
    else
    {
        // Cleared on every tick that is not paused, and written again by the stage functions while
        // their reason lasts. A message set only once would vanish on the next tick.
        run.message.clear();
        playing = in.mix.meterDb > silentDb;
    }

    switch (run.phase)
    {
    case waitingForAudio:
        if (playing)
        {
            run.phase = checkingSilence;
            run.silenceCheckMs = run.silentRunMs = 0.0f;
            // Mutes every receiver, so that whatever the master still plays in the next phase
            // comes from outside them.
            a.unmuted = 0u;
        }
        return a;
    case checkingSilence:
        stepCheckingSilence(run, in, committed, a);
        return a;
    case measuringMix:
        stepMeasuringMix(run, in, playing, a);
        return a;
    case measuringGroups:
        break;
    case notLearning:
    case learnFinished:
        return a;
    }

    const float membersDb = membersLevel(run, in);
    const bool hears = in.mix.momentaryLufs > hearsLufs;
    // Taken before the stage function runs, so the line shows the stage and mask that this tick's
    // levels belong to, not those it switches to.
    a.log = logLine(run, in, hears, membersDb);

    switch (run.passStage)
    {
    case PassStage::listening:
        stepListening(run, in, committed, hears, membersDb, a);
        break;
    case PassStage::probingSolo:
    case PassStage::probingMuted:
        stepProbing(run, in, committed, hears, membersDb, a);
        break;
    case PassStage::measuringRun:
        stepMeasuringRun(run, in, committed, hears, membersDb, a);
        break;
    }
    return a;
}

// --- decisions -------------------------------------------------------------------------------

juce::String Learn::receiverSignature(const std::array<LearnSlot, ts::numSlots>& slots)
{
    // Slot 0 with owner 17 and stem 2 gives "0:17:2;". Names and levels are left out, so renaming
    // a track does not stop a learn.
    juce::String signature;
    for (int i = 0; i < ts::numSlots; ++i)
    {
        const auto& slot = slots[static_cast<size_t>(i)];
        if (slot.alive)
            signature << i << ":" << slot.ownerId << ":" << slot.stem << ";";
    }
    return signature;
}

uint32_t Learn::liveMask(const LearnInput& in) noexcept
{
    // One bit per slot in 32 bits, so numSlots must not go above 32.
    uint32_t mask = 0;
    for (int i = 0; i < ts::numSlots; ++i)
        if (in.slots[static_cast<size_t>(i)].alive)
            mask |= 1u << i;
    return mask;
}

uint32_t Learn::memberMask(const LearnInput& in, int group) noexcept
{
    uint32_t mask = 0;
    for (int i = 0; i < ts::numSlots; ++i)
    {
        const auto& slot = in.slots[static_cast<size_t>(i)];
        if (slot.alive && slot.stem == group)
            mask |= 1u << i;
    }
    return mask;
}

uint32_t Learn::probeCarriers(const LearnRun& run, uint32_t liveSlots) noexcept
{
    uint32_t carriers = 0;
    for (int m = 0; m < ts::numSlots; ++m)
    {
        if (!bit(liveSlots, m) || bit(run.passMask, m))
            continue;
        const auto i = static_cast<size_t>(m);
        // A carrier has to meet every condition: its smallest drop and hold over the rounds, a
        // steady offset to the members, a mean drop above 3 dB and a soloed level above -60 dB.
        // Drops of 4, 5 and 6 dB sum to 15, a mean of 5. The division by 3 counts on three rounds,
        // so it has to change together with probeRounds.
        if (run.probeMinDrop[i] >= LearnLevels::probeFallDb &&
            run.probeMinHold[i] >= LearnLevels::probeHoldDb &&
            run.probeOffsetMax[i] - run.probeOffsetMin[i] <= LearnLevels::probeFollowDb &&
            run.probeSumDrop[i] / 3.0f > 3.0f && run.probeLevels[i] > -60.0f)
            carriers |= 1u << m;
    }
    return carriers;
}

void Learn::appendMemberName(std::string& text, const std::string& name)
{
    if (!text.empty())
        text += " + ";
    // Members "Kick In" and one without a name give "Kick In + Untitled".
    text += name.empty() ? std::string("Untitled") : name;
}

void Learn::storeLearnedNames(LearnedGroup& group, const std::string& text) noexcept
{
    // A cut inside a multi-byte character would leave text no reader can decode.
    const size_t n = ts::utf8PrefixLength(text, LearnedGroup::namesBytes - 1);
    // Zeroing the whole field first removes a longer earlier name and ends the text with a zero,
    // since at most namesBytes - 1 bytes are copied.
    std::memset(group.learnedNames, 0, sizeof(group.learnedNames));
    std::memcpy(group.learnedNames, text.data(), n);
}

juce::String Learn::formatLogLine(const LogLine& l)
{
    const auto level = [](float v) { return juce::String(v, 1); };
    // Pads minutes and seconds only; the hour is printed as it is, as in 9:05:07.
    const auto two = [](int v) { return juce::String(v).paddedLeft('0', 2); };
    char waitText[32];
    std::snprintf(waitText, sizeof(waitText), "%g", static_cast<double>(l.waitMs));

    juce::String s;
    s << juce::String(l.hour) << ":" << two(l.minute) << ":" << two(l.second) << " " << l.groupName;
    // The label phase= shows the number of the pass stage, and silentMs= shows waitMs.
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
    if (folder.empty())
        return;
    // Opened and closed for each line, so that what was written survives if the host ends
    // suddenly. Binary mode keeps Windows from turning the "\r\n" into "\r\r\n". A file that
    // cannot be opened is passed over, and the learn goes on without its log.
    std::ofstream out(folder + "/learn-log.txt", std::ios::binary | std::ios::app);
    if (!out)
        return;
    out << line.toStdString() << "\r\n";
}
