// The master's timer tick and its operations on the receivers, against a mapped block in
// the test's own data folder.

#include "MasterShellSupport.h"

#include "master/match/Corrections.h"
#include "platform/Folders.h"
#include "tests/master/MatchFixtures.h"
#include "tests/support/HangGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace shelltest;
using TonequillShared::heartbeatNowMs;

namespace
{
// Fills the slot's fields directly, so the master finds a receiver there without one running.
// Owner 0 stands for a free slot, and the heartbeat comes from the caller so that a test can age
// it. `mute` and `assignedStem` keep whatever they held.
void claim(TonequillShared::State& s, int slot, int32_t owner, int32_t stem, int64_t heartbeat)
{
    auto& sl = s.slots[slot];
    sl.ownerId = owner;
    sl.heartbeatMs = heartbeat;
    sl.resolvedStem = stem;
}

/** Sets up a learned, idle master with a loaded reference. */
void learnedWithReference(MasterProcessor& p)
{
    matchtest::changeLearned(p.matchSession(), [&](Learned& l) { l.learned = true; });
    p.learnDriver().restored();           // finished, as a restored learned state is
    MatchMath::CorrectionsResult current; // the corrections are current
    // The checksum is taken from the session as it stands, so the timer finds no smoothing change
    // to react to. A test that wants a recompute from smoothing must change one after this helper
    // has run.
    current.smoothingChecksum = p.matchSession().smoothingChecksumNow();
    p.matchSession().adoptCorrections(current);
    p.matchSession().editReference(
        [](Reference& r)
        {
            r.loaded = true;
            // The back-fill pick-up compares a finished entry's ID with this one, so the tests
            // below repeat the same digits where they mean the loaded reference.
            r.libraryId = "1700000000000";
        });
}

// Level-match fixture values: the mix plays (a block at about -12 dB goes through, under
// the host's play head if one is set), the monitor hears `monitorLufs` integrated.
void hear(MasterProcessor& p, float monitorLufs)
{
    // The order matters: the processor is prepared before it gets a block, and the meter reading
    // is written last, so that neither preparing nor the block itself can replace the value the
    // test wants heard.
    p.prepareToPlay(48000.0, 512);
    auto block = constant(2, 512, 0.25f);
    juce::MidiBuffer midi;
    p.processBlock(block, midi);
    p.monitoring().monitorMeter().integratedLufs = monitorLufs;
}

/** Waits for the fine back-fill's worker to finish. */
bool fineBackfillDone(MasterProcessor& p)
{
    // Polls every 2 ms against a steady-clock deadline. A worker that hangs gives false, which
    // fails the caller's assertion instead of blocking the whole test run.
    const auto deadline = std::chrono::steady_clock::now() + tq::test::hangGuard;
    while (!p.importService().isBackfillDone())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Calls the timer's callback directly, so no real time passes. Each call counts as 300 ms of
// listening, which is how the level-match tests turn tick counts into milliseconds.
void ticks(MasterProcessor& p, int n)
{
    for (int i = 0; i < n; ++i)
        p.timerCallback();
}
} // namespace

// One tick is given work for every step at once, and each logged step carries a snapshot of the
// block. The snapshots prove the order: a field that is still 0 in one entry and 1 in the next was
// written between those two steps.
TEST(MasterTimer, RunsEveryStepInItsOrder)
{
    std::vector<std::string> log;
    uint32_t generationAtStart = 0;
    auto p = makeProcessor(&log,
                           [&](MasterProcessor& m)
                           {
                               // Evaluated at the moment a step logs itself, not at the end of the
                               // tick. The generation is shown relative to the start, so `ref=1`
                               // means exactly one publication whatever number the block began
                               // with.
                               const auto& b = *m.blockLink().get();
                               return std::string(" hb=") + (b.masterHeartbeatMs != 0 ? "1" : "0") +
                                      " ref=" + std::to_string(b.referenceGeneration - generationAtStart) +
                                      " active=" + std::to_string(b.correctionsActive) +
                                      " pid=" + (b.excludePid != 0 ? "1" : "0");
                           });
    ASSERT_NE(p->blockLink().get(), nullptr);
    // The probe captures this variable by reference, so setting it after construction is early
    // enough: the first entry is logged by the tick further down.
    generationAtStart = p->blockLink().get()->referenceGeneration;
    learnedWithReference(*p);
    p->matchSession().markProfileDirty();
    p->matchSession().markFineMissing();
    // A group's smoothing moved since the corrections were made.
    p->matchSession().changeSettings([](MatchSettings::Members& m) { m.stemAmounts[2][4] = 0.5f; });
    // Changed through the host parameter and not in the block, so the 0.5 found in the block
    // afterwards must have been carried there by the tick.
    parameter(*p, "amountEq").setValueNotifyingHost(0.5f);

    p->timerCallback();

    const std::vector<std::string> expected = {
        "recompute hb=1 ref=1 active=0 pid=0", // header and reference come first
        "push hb=1 ref=1 active=0 pid=0",      // corrections
        "capture hb=1 ref=1 active=1 pid=0",   // after the corrections switch
    };
    EXPECT_EQ(log, expected);
    EXPECT_NE(p->blockLink().get()->excludePid, 0); // written by the capture area
    // The fine back-fill started: still running, or (with no stems to measure) already done.
    EXPECT_FALSE(p->matchSession().isFineMissing());
    EXPECT_TRUE(p->importService().backfillEntry() == "1700000000000" || p->importService().isBackfillDone());
    EXPECT_FLOAT_EQ(p->blockLink().get()->amountEq, 0.5f);
    EXPECT_FLOAT_EQ(p->blockLink().get()->amountGlobal, 1.0f);
    EXPECT_FALSE(p->matchSession().isProfileDirty());
    // The heartbeat is a multiple of 1000 ms, so it moves in whole seconds. Two readings on either
    // side of a second boundary can differ by a full step even when little time has passed, hence
    // the tolerance of 1000.
    EXPECT_LE(std::abs(p->blockLink().get()->masterHeartbeatMs - heartbeatNowMs()), 1000);
    EXPECT_EQ(p->blockLink().get()->masterHeartbeatMs % 1000, 0);
}

TEST(MasterTimer, WithoutABlockOnlyRetriesTheMapping)
{
    // A folder where the block file should be makes every mapping fail.
    const auto blockPath = dataFolder().getChildFile("shared-v14.shm");
    // A directory cannot be created where a file of that name exists, so a block file left by an
    // earlier test has to go first. JUCE's deleteFile also returns true when there was no file.
    ASSERT_TRUE(blockPath.deleteFile());
    ASSERT_TRUE(blockPath.createDirectory());

    std::vector<std::string> log;
    auto p = makeProcessor(&log);
    EXPECT_EQ(p->blockLink().get(), nullptr);
    learnedWithReference(*p);
    // The state is learned and has a reference, so the steps would have work to do. The empty log
    // shows that a tick stops after a failed mapping and does not go on to use the null block.
    ticks(*p, 3);
    EXPECT_TRUE(log.empty());

    ASSERT_TRUE(blockPath.deleteRecursively());
    // The same tick that maps the block also runs on to its last step, the capture. A successful
    // retry therefore costs no extra tick.
    p->timerCallback();
    ASSERT_NE(p->blockLink().get(), nullptr);
    EXPECT_EQ(p->blockLink().get()->magic, TonequillShared::blockMagic);
    EXPECT_EQ(log.back(), "capture");
}

// The difference is the monitor's loudness minus the learned mix's, limited to 12 dB, and the
// louder side is lowered by it. At -14 against -20 After is 6 dB louder, so After gets -6 and
// Before 0; at -26 the roles swap. At 0 the difference of 20 is cut to 12.
TEST(MasterTimer, LevelMatchListensFiveSecondsThenTurnsTheLouderSideDown)
{
    struct Case
    {
        const char* what;
        float monitorLufs;
        bool levelMatchOn;
        float afterGainDb, beforeGainDb;
    };
    // learnedMixLufs is -20 (Before); the monitor hears After.
    const Case cases[] = {
        { "After 6 dB louder", -14.0f, true, -6.0f, 0.0f },
        { "After 6 dB quieter", -26.0f, true, 0.0f, -6.0f },
        { "difference clamped to 12 dB", 0.0f, true, -12.0f, 0.0f },
        { "level matching off still measures", -14.0f, false, 0.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto p = makeProcessor();
        learnedWithReference(*p);
        matchtest::changeLearned(p->matchSession(), [&](Learned& l) { l.learnedMixLufs = -20.0f; });
        p->monitoring().words().levelMatchOn = c.levelMatchOn;
        hear(*p, c.monitorLufs);

        ticks(*p, 3); // 900 ms: the first second is discarded
        // Reads and clears the request in one step. Because it is cleared here, the later check
        // for false shows that the following 13 ticks did not ask for a second reset, which would
        // have thrown the measurement away.
        EXPECT_TRUE(p->monitoring().words().monitorResetRequested.exchange(false));
        // Sixteen ticks make 4800 ms, just under the five seconds; the seventeenth makes 5100 and
        // is the first that can finish the measurement.
        ticks(*p, 13); // 4800 ms
        EXPECT_FALSE(p->monitoring().levelMatchState().ready);
        EXPECT_FALSE(p->monitoring().words().monitorResetRequested.load());
        p->timerCallback(); // 5100 ms
        EXPECT_TRUE(p->monitoring().levelMatchState().ready);
        EXPECT_FLOAT_EQ(p->monitoring().levelMatchGain(), c.afterGainDb);

        // Switching to Before swaps the gain to the other side at once, without another tick,
        // because both sides follow from the one difference already measured.
        p->monitoring().setComparison(true);
        if (c.levelMatchOn)
            EXPECT_FLOAT_EQ(p->monitoring().levelMatchGain(), c.beforeGainDb);
        else
            EXPECT_FLOAT_EQ(p->monitoring().levelMatchGain(), 0.0f);
    }
}

TEST(MasterTimer, LevelMatchWaitsForPlayAndRestartsWhenTheAmountsChange)
{
    auto p = makeProcessor();
    learnedWithReference(*p);
    matchtest::changeLearned(p->matchSession(), [&](Learned& l) { l.learnedMixLufs = -20.0f; });
    FixedPlayHead head; // the host says it is stopped
    head.playing = false;
    p->setPlayHead(&head);
    hear(*p, -14.0f);

    // Twenty ticks would be 6000 ms, more than enough to finish, so a listening time of exactly 0
    // shows that ticks do not count while the host is stopped.
    ticks(*p, 20);
    EXPECT_FALSE(p->monitoring().levelMatchState().ready);
    EXPECT_EQ(p->monitoring().levelMatchState().listenMs, 0.0f);

    head.playing = true;
    // The block is sent again after the head starts, so that one has gone through under a playing
    // head before the ticks begin.
    hear(*p, -14.0f);
    ticks(*p, 17);
    ASSERT_TRUE(p->monitoring().levelMatchState().ready);

    parameter(*p, "amountEq").setValueNotifyingHost(0.3f);
    p->timerCallback();
    EXPECT_FALSE(p->monitoring().levelMatchState().ready);
    EXPECT_EQ(p->monitoring().levelMatchGain(), 0.0f);
    // The tick that notices the changed amount drops the old result and already counts itself
    // towards the new one, so the time is 300 ms and not 0. The next 17 ticks bring it to 5400,
    // past the five seconds.
    EXPECT_FLOAT_EQ(p->monitoring().levelMatchState().listenMs, 300.0f);

    // A trim moves the key as well.
    ticks(*p, 17);
    ASSERT_TRUE(p->monitoring().levelMatchState().ready);
    p->matchSession().changeSettings([](MatchSettings::Members& m) { m.trimDb[6] = 1.0f; });
    p->timerCallback();
    EXPECT_FALSE(p->monitoring().levelMatchState().ready);
}

TEST(MasterTimer, ComparisonSwitchesCorrectionsAndTheTimerHoldsIt)
{
    auto p = makeProcessor();
    ASSERT_NE(p->blockLink().get(), nullptr);
    p->monitoring().setComparison(true); // nothing learned: nothing happens
    EXPECT_FALSE(p->monitoring().isComparing());

    learnedWithReference(*p);
    p->timerCallback();
    EXPECT_EQ(p->blockLink().get()->correctionsActive, 1);

    // The switch writes `correctionsActive` itself, so it is checked before any tick. The ticks
    // that follow guard the other half: the timer, which turned corrections on above, must not
    // turn them back on during a comparison.
    p->monitoring().setComparison(true);
    EXPECT_TRUE(p->monitoring().isComparing());
    EXPECT_EQ(p->blockLink().get()->correctionsActive, 0);
    ticks(*p, 3);
    EXPECT_EQ(p->blockLink().get()->correctionsActive, 0);

    p->monitoring().setComparison(false);
    EXPECT_EQ(p->blockLink().get()->correctionsActive, 1);
    ticks(*p, 3);
    EXPECT_EQ(p->blockLink().get()->correctionsActive, 1);
}

TEST(MasterTimer, ComparisonStopsARunningAudition)
{
    auto p = makeProcessor();
    learnedWithReference(*p);
    claim(*p->blockLink().get(), 0, 11, 0, heartbeatNowMs());
    p->blockLink().get()->slots[0].mute = 1;
    p->monitoring().auditionStage().auditionState = AuditionStage::referenceStem;
    p->monitoring().auditionStage().auditionStem = 2;
    p->monitoring().words().outputMode = Monitoring::auditionOutput;
    const int changes = p->monitoring().auditionStage().stems.changes();

    // No comparison is running, yet the call still ends the audition: state, stem and output mode
    // go back to their idle values, and the receiver muted by hand above is unmuted.
    p->monitoring().setComparison(false);
    EXPECT_EQ(p->monitoring().auditionStage().auditionState.load(), AuditionStage::off);
    EXPECT_EQ(p->monitoring().auditionStage().auditionStem.load(), -1);
    EXPECT_EQ(p->monitoring().currentOutputMode(), Monitoring::normalOutput);
    // Compared with "not equal" because only the fact of a change counts; by how much the counter
    // moves is left open.
    EXPECT_NE(p->monitoring().auditionStage().stems.changes(), changes);
    EXPECT_EQ(p->blockLink().get()->slots[0].mute, 0);
}

// Each live slot adds "slot:owner:stem;". Slot 3 is claimed before slot 1 but listed after it, so
// the order is that of the slots and not of the claims, and the string stays the same however the
// receivers arrived.
TEST(MasterTimer, ReceiverSignatureListsLiveSlotsInOrder)
{
    auto p = makeProcessor();
    auto& s = *p->blockLink().get();
    EXPECT_EQ(p->blockLink().receiverSignature(), "");
    const int64_t now = heartbeatNowMs();
    claim(s, 3, -77, 5, now);        // live, negative owner
    claim(s, 1, 12, -1, now - 5000); // live at exactly 5 s
    claim(s, 2, 13, 0, now - 6000);  // too old
    claim(s, 4, 14, 0, 0);           // no heartbeat
    claim(s, 5, 0, 0, now);          // not owned
    EXPECT_EQ(p->blockLink().receiverSignature(), "1:12:-1;3:-77:5;");
    // A new stem alone changes the signature, although owner and heartbeat stay as they were, so
    // comparing two signatures also reveals a receiver that moved to another group.
    s.slots[3].resolvedStem = 4;
    EXPECT_EQ(p->blockLink().receiverSignature(), "1:12:-1;3:-77:4;");
}

TEST(MasterTimer, LearnedSignatureIsTakenOnceTheDelayRunsOut)
{
    auto p = makeProcessor();
    claim(*p->blockLink().get(), 0, 5, 1, heartbeatNowMs());
    learnedWithReference(*p);
    // The delay counts ticks. With 2 the first tick leaves the signature empty and the second
    // takes it, giving slot 0, owner 5, stem 1.
    p->learnDriver().setSignatureDelay(2);
    p->timerCallback();
    EXPECT_TRUE(p->learnDriver().learnedSignature().isEmpty());
    p->timerCallback();
    EXPECT_EQ(p->learnDriver().learnedSignature(), "0:5:1;");
}

TEST(MasterTimer, MuteOperationsWriteOnlyClaimedSlots)
{
    auto p = makeProcessor();
    auto& s = *p->blockLink().get();
    claim(s, 0, 1, 0, 0); // claimed, stopped receiver: written too
    claim(s, 2, 3, 0, heartbeatNowMs());
    claim(s, 5, 6, 0, heartbeatNowMs());

    // -2 mutes every claimed receiver and -1 further down unmutes them. Slot 1 has no owner and
    // must keep its 0, since the operations leave free slots alone.
    p->blockLink().muteReceivers(-2);
    EXPECT_EQ(s.slots[0].mute, 1);
    EXPECT_EQ(s.slots[1].mute, 0);
    EXPECT_EQ(s.slots[2].mute, 1);

    // The bits are slot numbers, not groups: all three claimed slots have stem 0, yet slot 2 alone
    // is unmuted. Bit 1 names a free slot and has no effect.
    p->blockLink().muteAllExcept((1u << 2) | (1u << 1));
    EXPECT_EQ(s.slots[0].mute, 1);
    EXPECT_EQ(s.slots[1].mute, 0);
    EXPECT_EQ(s.slots[2].mute, 0);
    EXPECT_EQ(s.slots[5].mute, 1);

    p->blockLink().muteReceivers(-1);
    for (int i : { 0, 2, 5 })
        EXPECT_EQ(s.slots[i].mute, 0);

    // Destroying the master unmutes every claimed receiver; its own mapping goes with it, so
    // the receivers' side is read through a mapping of the test's own.
    p->blockLink().muteReceivers(-2);
    const TonequillShared::MappedBlock receivers(
        TonequillShared::mapShared(TonequillShared::blockPath(tq::platform::processDataFolder())));
    ASSERT_NE(receivers, nullptr);
    p.reset();
    for (int i : { 0, 2, 5 })
        EXPECT_EQ(receivers->slots[i].mute, 0);
}

// A finished entry is taken over only if its ID is that of the loaded reference. Then the old fine
// prints are dropped whatever the file holds, a file of the right size replaces them, and the
// corrections are recomputed if something is learned.
TEST(MasterTimer, FineBackfillPickUp)
{
    struct Case
    {
        const char* what;
        juce::String finishedId;
        size_t fileBytes;
        bool learned;
        bool expectZeroed, expectCopied, expectRecompute;
    };
    const Case cases[] = {
        { "valid file for the loaded reference", "1700000000000", 6300, true, true, true, true },
        { "valid file, nothing learned", "1700000000000", 6300, false, true, true, false },
        { "wrong size", "1700000000000", 6299, true, true, false, false },
        { "another library entry", "1600000000000", 6300, true, false, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<std::string> log;
        auto p = makeProcessor(&log);
        learnedWithReference(*p);
        matchtest::changeLearned(p->matchSession(), [&](Learned& l) { l.learned = c.learned; });
        p->matchSession().editReference(
            [](Reference& r)
            {
                // An old print in a place the file leaves invalid. Its disappearance shows that
                // the set is replaced as a whole and not merged print by print.
                r.fine[3].valid = 1;
                r.fine[3].fineDb[0] = 5.0f;
            });

        std::vector<TonequillShared::FinePrint> prints(7);
        prints[1].valid = 1;
        prints[1].fineDb[7] = -12.5f;
        juce::MemoryBlock bytes(prints.data(), sizeof(TonequillShared::FinePrint) * 7);
        // Seven prints fill the 6300 bytes of a valid file. The wrong-size case cuts off the last
        // byte, which is enough for the whole file to be refused.
        bytes.setSize(c.fileBytes, true);
        auto entry = p->importService().libraryDir().getChildFile(c.finishedId);
        ASSERT_TRUE(entry.createDirectory());
        ASSERT_TRUE(entry.getChildFile("fine.bin").replaceWithData(bytes.getData(), bytes.getSize()));

        // The entry has no stems to measure: the back-fill leaves its "fine.bin" as it is.
        p->importService().startFineBackfill(c.finishedId);
        ASSERT_TRUE(fineBackfillDone(*p));
        p->timerCallback();

        // The entry is cleared in all four cases, including a refused file and a foreign ID, so
        // the next tick does not pick up the same result again.
        EXPECT_TRUE(p->importService().backfillEntry().isEmpty());
        const bool recomputed = std::find(log.begin(), log.end(), "recompute") != log.end();
        EXPECT_EQ(recomputed, c.expectRecompute);
        EXPECT_EQ(p->matchSession().loadedReference().fine[3].valid == 0, c.expectZeroed);
        EXPECT_EQ(p->matchSession().loadedReference().fine[1].valid == 1 &&
                      p->matchSession().loadedReference().fine[1].fineDb[7] == -12.5f,
                  c.expectCopied);
        if (c.expectZeroed && !c.expectCopied)
        {
            EXPECT_EQ(p->matchSession().loadedReference().fine[1].fineDb[7], 0.0f);
        }
        // Three of the cases use the same ID, so the folder is removed to keep one case's file
        // from reaching the next.
        entry.deleteRecursively();
    }
}

TEST(MasterTimer, AsyncUpdateRepublishesAndRestartsTheMatchOnlyWhenLearned)
{
    for (const bool learned : { false, true })
    {
        SCOPED_TRACE(learned ? "learned" : "not learned");
        std::vector<std::string> log;
        auto p = makeProcessor(&log);
        const auto generation = p->blockLink().get()->referenceGeneration;
        matchtest::changeLearned(p->matchSession(), [&](Learned& l) { l.learned = learned; });
        // A finished match with a gain of -3 dB and no pending reset is planted, so that a restart
        // shows in all three values and its absence leaves all three as they are.
        p->monitoring().levelMatchState().ready = true;
        p->monitoring().words().levelMatchGainDb = -3.0f;
        p->monitoring().words().monitorResetRequested = false;

        // Called directly, so the update runs at once without a message loop. The reference is
        // republished in both passes; the recompute and the restart of the level match depend on
        // `learned`.
        p->handleAsyncUpdate();
        EXPECT_EQ(p->blockLink().get()->referenceGeneration, generation + 1);
        EXPECT_EQ(log, learned ? std::vector<std::string> { "recompute" } : std::vector<std::string> {});
        EXPECT_EQ(p->monitoring().levelMatchState().ready, !learned);
        EXPECT_EQ(p->monitoring().levelMatchGain(), learned ? 0.0f : -3.0f);
        EXPECT_EQ(p->monitoring().words().monitorResetRequested.load(), learned);
    }
}
