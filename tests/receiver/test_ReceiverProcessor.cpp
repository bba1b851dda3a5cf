/*
 * Runs a receiver without a host or a master: the tests play both parts, over a fake world that
 * holds the shared block and the clock. A typical test names the track, ticks the timer so that
 * the receiver claims a slot, writes into that slot what a master would write, and ticks again to
 * have it read. It then looks at the slot, the page status or the match engine's targets. Where
 * audio matters, prepareToPlay comes first and blocks go through processBlock. Ticks, slot writes
 * and blocks are ordered by hand, and many of the checks depend on that order.
 */
#include "ReceiverTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>

using namespace TonequillShared;
using tq::test::FakeWorld;
using tq::test::makeReceiver;
using tq::test::parameter;

namespace
{
constexpr double rate = 48000.0;
// At 48000 Hz a block lasts 10.7 ms, so 400 blocks are about 4.3 s and nine are 96 ms.
constexpr int blockSize = 512;

// One generator runs on from the first channel into the second, so the two channels differ. The
// same seed gives the same buffer again, which lets tests compare two receivers on equal input.
juce::AudioBuffer<float> noise(int n, float level, int seed)
{
    juce::Random r(seed);
    juce::AudioBuffer<float> b(2, n);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample(c, i, level * (2.0f * r.nextFloat() - 1.0f));
    return b;
}

// Does not tick the timer, so a test that wants the results published must do that itself. The
// processed audio is dropped.
void play(ReceiverProcessor& p, int blocks, float level = 0.3f)
{
    juce::MidiBuffer midi;
    for (int i = 0; i < blocks; ++i)
    {
        auto b = noise(blockSize, level, i + 1);
        p.processBlock(b, midi);
    }
}

void setName(ReceiverProcessor& p, const char* name)
{
    juce::AudioProcessor::TrackProperties props;
    props.name = juce::String::fromUTF8(name);
    p.updateTrackProperties(props);
}

// Stereo in and mono out is refused: Ardour's VST3 hosting asks for it on a mono track and
// sends two output channels all the same (the VST3 wrapper would answer with silence).
TEST(ReceiverProcessor, StereoAndMonoTracksAreSupported)
{
    auto p = makeReceiver();
    using Set = juce::AudioChannelSet;
    const struct
    {
        Set in, out;
        bool ok;
    } cases[] = {
        { Set::stereo(), Set::stereo(), true },    { Set::mono(), Set::mono(), true },
        { Set::mono(), Set::stereo(), true },      { Set::stereo(), Set::mono(), false },
        { Set::disabled(), Set::stereo(), false }, { Set::create5point1(), Set::create5point1(), false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(p->checkBusesLayoutSupported(layout), c.ok) << c.in.getDescription();
    }
}

TEST(ReceiverProcessor, FixedAnswers)
{
    auto p = makeReceiver();
    EXPECT_EQ(p->getName(), "Tonequill Receiver");
    EXPECT_EQ(p->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(p->acceptsMidi());
    EXPECT_FALSE(p->producesMidi());
    EXPECT_EQ(p->getNumPrograms(), 1);
    EXPECT_EQ(p->getLatencySamples(), 0);
    auto* amount = parameter(*p, "localAmount");
    ASSERT_NE(amount, nullptr);
    EXPECT_EQ(amount->getName(64), "Amount");
    // JUCE gives parameter values on a 0 to 1 scale, so 1 means that the correction applies in
    // full unless the user turns it down.
    EXPECT_EQ(amount->getDefaultValue(), 1.0f);
}

TEST(ReceiverProcessor, UnpreparedReceiverLeavesAudioAloneAndMeasuresNothing)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    p->timerCallback();
    // Marks both meters with a value that silence or this noise would not produce, so that any
    // write shows. The tick before has claimed slot 0, so the receiver does have a place to write
    // to.
    world.block->slots[0].meterDb = 1.0f;
    world.block->slots[0].postMeterDb = 1.0f;
    auto b = noise(blockSize, 0.5f, 3);
    // A copy of the samples, needed because processBlock works in place.
    const auto original = b;
    juce::MidiBuffer midi;
    p->processBlock(b, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < blockSize; ++i)
            ASSERT_EQ(b.getSample(c, i), original.getSample(c, i));
    EXPECT_EQ(p->inputAnalyzer().meterDb.load(), -100.0f);
    EXPECT_EQ(world.block->slots[0].meterDb, 1.0f) << "nothing written before prepare";
    EXPECT_EQ(world.block->slots[0].postMeterDb, 1.0f);
}

TEST(ReceiverProcessor, InstanceIdsDifferAndAreNeverZero)
{
    std::set<int32_t> ids;
    for (int i = 0; i < 8; ++i)
    {
        // Each receiver is destroyed before the next one is made, so the ids must differ even when
        // a new object takes the memory of the last.
        auto p = makeReceiver();
        EXPECT_NE(p->instance(), 0);
        ids.insert(p->instance());
    }
    EXPECT_EQ(ids.size(), 8u);
}

TEST(ReceiverProcessor, ClaimsOnTheFirstTickAndReleasesOnDestruction)
{
    FakeWorld world;
    // The block is out of reach at first. The tick must cope with that, and the next tick must try
    // again.
    world.mappable = false;
    auto p = makeReceiver(&world);
    p->timerCallback();
    EXPECT_EQ(p->slot(), -1) << "no block, no slot";
    EXPECT_FALSE(p->pageStatus().valid);

    world.mappable = true;
    p->timerCallback();
    ASSERT_EQ(p->slot(), 0);
    EXPECT_EQ(world.block->slots[0].ownerId, p->instance());
    EXPECT_EQ(world.block->slots[0].heartbeatMs, world.nowMs);
    EXPECT_TRUE(p->pageStatus().valid);

    {
        // Destroyed without a single tick, so it has no slot. Its release must not fall back on
        // slot 0, which belongs to p.
        auto neverHeld = makeReceiver(&world);
    }
    EXPECT_EQ(world.block->slots[0].ownerId, p->instance()) << "a receiver without a slot touches none";
    // Destroying the receiver clears the owner and the heartbeat, so the slot is free at once and
    // need not go stale first.
    p.reset();
    EXPECT_EQ(world.block->slots[0].ownerId, 0);
    EXPECT_EQ(world.block->slots[0].heartbeatMs, 0);
}

TEST(ReceiverProcessor, AfterATakeOverTheOldOwnerMovesToAnotherSlot)
{
    FakeWorld world;
    auto a = makeReceiver(&world);
    a->timerCallback();
    ASSERT_EQ(a->slot(), 0);

    // A stalls for 16 s (its host stopped calling the timer); B takes its slot over.
    world.nowMs += 16000;
    auto b = makeReceiver(&world);
    b->timerCallback();
    ASSERT_EQ(b->slot(), 0);

    // Both names are set before either receiver ticks. If A still wrote to slot 0, its name or id
    // would turn up there.
    setName(*a, "Kick");
    setName(*b, "Lead Vox");
    // A still remembers slot 0 but finds another id in it. It has to give the slot up and claim
    // the next free one, not write over B.
    a->timerCallback(); // A wakes up
    b->timerCallback();
    EXPECT_EQ(a->slot(), 1);
    EXPECT_EQ(world.block->slots[0].ownerId, b->instance());
    EXPECT_EQ(world.block->slots[1].ownerId, a->instance());
    EXPECT_STREQ(world.block->slots[0].trackName, "Lead Vox");
    EXPECT_STREQ(world.block->slots[1].trackName, "Kick");

    a.reset();
    EXPECT_EQ(world.block->slots[0].ownerId, b->instance()) << "A's release leaves B's slot alone";
}

TEST(ReceiverProcessor, StemFromNameAndAssignment)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    EXPECT_EQ(p->resolveStem(), 4) << "no name, no slot: everything else";
    setName(*p, "Kick In");
    // An empty name after a real one is ignored, so the checks below still see "Kick In".
    setName(*p, "");
    p->timerCallback();
    auto& slot = world.block->slots[0];
    EXPECT_STREQ(slot.trackName, "Kick In");
    EXPECT_EQ(slot.guessedStem, 0);
    EXPECT_EQ(slot.resolvedStem, 0);
    EXPECT_EQ(p->pageStatus().resolvedStem, 0);

    // 3 is taken as it stands and 7 resolves to no stem. The values outside the range, 8, 1000, -1
    // and -9, fall back to the stem from the name, which is 0 for "Kick In".
    const struct
    {
        int32_t slotValue;
        int resolved;
    } cases[] = { { 7, -1 }, { 3, 3 }, { 0, 0 }, { 8, 0 }, { -1, 0 }, { 1000, 0 }, { -9, 0 } };
    for (const auto& c : cases)
    {
        // Written straight into the slot with no tick after it, so resolveStem has to read the
        // slot itself and not a value kept from the last tick.
        slot.assignedStem = c.slotValue;
        EXPECT_EQ(p->resolveStem(), c.resolved) << c.slotValue;
    }
}

TEST(ReceiverProcessor, AssignmentFromStateWinsAndMasterAssignmentIsAdoptedInRange)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    p->timerCallback();
    auto& slot = world.block->slots[0];

    // Nothing was assigned on the receiver's side, so the tick takes the master's value over.
    slot.assignedStem = 5; // the master assigns the receiver
    p->timerCallback();
    EXPECT_EQ(p->assignedStem(), 5);

    slot.assignedStem = 99; // a damaged word in the block
    p->timerCallback();
    // An assignment adopted from the block is held to the range, so 99 becomes 7 and the state
    // saved below holds a valid value.
    EXPECT_EQ(p->assignedStem(), 7);
    juce::MemoryBlock saved;
    p->getStateInformation(saved);
    // The text starts 8 bytes in, after the header that precedes the XML in the saved state.
    EXPECT_TRUE(
        juce::String::fromUTF8(static_cast<const char*>(saved.getData()) + 8).contains("assignedStem=\"7\""));

    // A state loaded while the master writes another assignment: the loaded one goes in.
    auto other = makeReceiver();
    // This receiver serves only to produce a saved state that holds assignment 2.
    other->setAssignedStem(2);
    juce::MemoryBlock state;
    other->getStateInformation(state);
    p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    // Written after the state was loaded and before the tick, so both sides have a new value at
    // once. The loaded 2 must replace this 6 in the slot; adopting the 6 would lose what the
    // project had saved.
    slot.assignedStem = 6;
    p->timerCallback();
    EXPECT_EQ(slot.assignedStem, 2);
    EXPECT_EQ(p->assignedStem(), 2);
    EXPECT_EQ(p->resolveStem(), 2);
}

TEST(ReceiverProcessor, NewLearnGenerationResetsTheAnalyzersOnce)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    auto flags = [&]
    {
        // The single | matters: || would stop at the first flag that is set and leave the rest
        // standing for the next call. Each exchange reads a flag and clears it.
        const bool any = p->inputAnalyzer().averagesResetRequested.exchange(false) |
                         p->inputAnalyzer().loudnessResetRequested.exchange(false) |
                         p->outputAnalyzer().averagesResetRequested.exchange(false) |
                         p->outputAnalyzer().loudnessResetRequested.exchange(false);
        return any;
    };
    p->timerCallback();
    EXPECT_FALSE(flags());
    // The generation jumps straight to 3, and that must lead to one reset, not to one for each
    // step.
    world.block->learnGeneration = 3;
    p->timerCallback();
    // These two only look at the flags. The call after them clears all four, so the last check
    // sees just what the final tick requests.
    EXPECT_TRUE(p->inputAnalyzer().averagesResetRequested.load());
    EXPECT_TRUE(p->outputAnalyzer().loudnessResetRequested.load());
    EXPECT_TRUE(flags());
    p->timerCallback();
    EXPECT_FALSE(flags());
}

TEST(ReceiverProcessor, MasterAwayMeansNoMuteAndNoCorrection)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    setName(*p, "Bass");
    p->timerCallback();
    auto& slot = world.block->slots[0];
    // The master's wishes stay in the block for the whole test. Only its heartbeat changes below.
    slot.mute = 1;
    slot.correctionsPresent = 1;
    world.block->correctionsActive = 1;

    // 4 s without a heartbeat still counts as present and exactly 5 s as gone, so the limit lies
    // above 4 s and no higher than 5 s.
    world.block->masterHeartbeatMs = world.nowMs - 4000;
    p->timerCallback();
    EXPECT_TRUE(p->pageStatus().masterAlive);
    EXPECT_TRUE(p->matchEngine().mute.load());
    EXPECT_TRUE(p->pageStatus().correcting);

    world.block->masterHeartbeatMs = world.nowMs - 5000;
    p->timerCallback();
    EXPECT_FALSE(p->pageStatus().masterAlive);
    // The slot still says mute, but the receiver stops obeying it. Otherwise a master that was
    // closed would leave the track silent for good.
    EXPECT_FALSE(p->matchEngine().mute.load());
    EXPECT_FALSE(p->pageStatus().correcting);
    EXPECT_FALSE(p->matchEngine().active.load());
}

// A correction that changes nothing: every amount is full and every level change is 0 dB. The
// synth levels are the exception, because 0 dB there would mean full level, so they go down to -60
// dB, a factor of 0.001.
SlotCorrection neutralCorrection()
{
    SlotCorrection c {};
    c.eqAmount = c.balanceAmount = c.widthAmount = c.dynamicsAmount = 1.0f;
    for (auto& v : c.corrSynthDb)
        v = -60.0f;
    for (auto& v : c.autoSynthDb)
        v = -60.0f;
    return c;
}

// Publishes as a master would: writeGuarded copies the data under the sequence counter, and the
// flag is set after it, so that the flag does not announce a correction that is not there yet.
void publishCorrection(ReceiverSlot& slot, const SlotCorrection& c)
{
    writeGuarded(slot.correctionSeq, &slot.correction, &c, sizeof c);
    slot.correctionsPresent = 1;
}

TEST(ReceiverProcessor, DamagedCorrectionLeavesTheAudioFinite)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    p->prepareToPlay(rate, blockSize);
    setName(*p, "Keys");
    world.masterIsHere();
    p->timerCallback();

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    SlotCorrection c {};
    // Mixes NaN, huge and infinite values because they fail in different ways. Limiting with
    // comparisons stops 1e30 and infinity, but a NaN compares false with everything and can slip
    // through.
    for (int k = 0; k < 16; ++k)
        c.corrEqDb[k] = (k % 3 == 0) ? nan : (k % 3 == 1 ? 1e30f : -inf);
    for (int m = 0; m < numFineBands; ++m)
        c.corrFineDb[m] = (m % 2 == 0) ? nan : 1e9f;
    c.corrGainDb = inf;
    c.corrSideDb[0] = nan;
    c.corrSideDb[1] = 1e20f;
    c.corrSynthDb[2] = inf;
    c.corrDynamicsDb = nan;
    c.corrSpreadDb = 1e30f;
    c.hpHz = nan;
    c.lpHz = -inf;
    c.widthAlgo = 3;
    c.trimDb = nan;
    c.eqAmount = 1e30f;
    c.balanceAmount = nan;
    c.widthAmount = inf;
    c.dynamicsAmount = 1e10f;
    c.autoSideDb[0] = nan;
    c.autoSynthDb[1] = 1e30f;
    // A choice and not a level, set far beyond the small numbers used elsewhere, so it must not be
    // used as an index unchecked.
    c.autoTech = 123456;
    c.autoParamMs = nan;
    c.autoSideEqDb[3] = inf;
    c.sideEq = 1;
    publishCorrection(world.block->slots[0], c);

    juce::MidiBuffer midi;
    // The damaged correction is read again before each block, 60 times. The long run matters
    // because a NaN that once enters a filter's state or a smoothed gain stays there and spoils
    // all later output.
    for (int i = 0; i < 60; ++i)
    {
        // Keeps the master alive. If it counted as gone, the correction would be dropped and the
        // audio would be finite for the wrong reason.
        world.masterIsHere();
        p->timerCallback();
        auto b = noise(blockSize, 0.5f, i);
        p->processBlock(b, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < blockSize; ++s)
                ASSERT_TRUE(std::isfinite(b.getSample(ch, s))) << "tick " << i << " sample " << s;
    }
    // Shows that the correction was in use and not just rejected as a whole.
    EXPECT_TRUE(p->pageStatus().correcting);
    EXPECT_TRUE(std::isfinite(world.block->slots[0].appliedGainDb));
}

TEST(ReceiverProcessor, UnreadableCorrectionKeepsTheTargets)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    p->prepareToPlay(rate, blockSize);
    setName(*p, "Vox");
    world.masterIsHere();
    p->timerCallback();
    auto& slot = world.block->slots[0];

    // A sound correction goes in first, so that there are targets to keep. The fine curve gets one
    // band that is not flat, which is what switches the detail filter on.
    auto c = neutralCorrection();
    c.corrEqDb[4] = 6.0f;
    c.corrGainDb = 2.0f;
    c.corrFineDb[100] = 3.0f;
    publishCorrection(slot, c);
    p->timerCallback();
    ASSERT_TRUE(p->pageStatus().correcting);
    EXPECT_FLOAT_EQ(p->matchEngine().eqTargetDb[4].load(), 6.0f);
    EXPECT_NE(slot.appliedGainDb, 0.0f);
    EXPECT_TRUE(p->matchEngine().detailActive.load());
    // Remembered so that the unreadable tick can be compared with it exactly.
    const float trim = p->matchEngine().trimTargetDb.load();

    // The master is stuck in the middle of a write: every try meets an odd counter.
    c.corrEqDb[4] = -9.0f;
    std::memcpy(&slot.correction, &c, sizeof c);
    // An odd counter means that a write is under way. After a finished write it is even, so
    // setting the lowest bit raises it by one, for example from 2 to 3.
    slot.correctionSeq |= 1u;
    p->timerCallback();
    EXPECT_FLOAT_EQ(p->matchEngine().eqTargetDb[4].load(), 6.0f);
    EXPECT_EQ(p->matchEngine().trimTargetDb.load(), trim);
    // Unlike the EQ and trim targets, which stay, the reported gain falls back to 0 for this tick.
    EXPECT_EQ(slot.appliedGainDb, 0.0f);
    EXPECT_FALSE(p->matchEngine().detailActive.load()) << "the fine curve counts as flat that tick";

    // The counter is even again, as at the end of a write, so the next tick takes the -9 dB that
    // has been in the slot since the copy above.
    slot.correctionSeq += 1;
    p->timerCallback();
    EXPECT_FLOAT_EQ(p->matchEngine().eqTargetDb[4].load(), -9.0f);
    EXPECT_TRUE(p->matchEngine().detailActive.load());
}

TEST(ReceiverProcessor, LocalAmountZeroSilencesTheScaledStages)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    p->prepareToPlay(rate, blockSize);
    // Turns the user's Amount down to zero, while the master's own amounts in the correction stay
    // at 1.
    parameter(*p, "localAmount")->setValueNotifyingHost(0.0f);
    setName(*p, "Gtr");
    world.masterIsHere();
    p->timerCallback();
    auto c = neutralCorrection();
    c.corrEqDb[2] = 8.0f;
    c.corrFineDb[50] = 4.0f;
    c.trimDb = -3.0f;
    c.corrGainDb = 5.0f;
    c.hpHz = 10.0f;
    publishCorrection(world.block->slots[0], c);
    p->timerCallback();
    EXPECT_EQ(p->matchEngine().eqTargetDb[2].load(), 0.0f);
    // The trim comes through in full, and the 5 dB of corrGainDb adds nothing to it: the local
    // amount scales the gain but not the trim.
    EXPECT_FLOAT_EQ(p->matchEngine().trimTargetDb.load(), -3.0f);
    // The 10 Hz in the correction ends up as 20 Hz in the engine.
    EXPECT_FLOAT_EQ(p->matchEngine().highPassTargetHz.load(), 20.0f);
    EXPECT_FALSE(p->matchEngine().detailActive.load());
}

TEST(ReceiverProcessor, PublishesLevelsAndAnalysisWhilePlaying)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    p->prepareToPlay(rate, blockSize);
    setName(*p, "Snare Top");
    // The slot has to be claimed before any audio plays, or the levels would have nowhere to go.
    // The tick after playing lets the receiver publish what it measured.
    p->timerCallback();
    play(*p, 400); // about 4 s
    p->timerCallback();
    const auto& slot = world.block->slots[0];
    // Even noise between -0.3 and 0.3 has an RMS of 0.3 / sqrt(3) = 0.17, about -15 dB, so -30
    // leaves ample room. The short-term loudness covers 3 s, which the 4 s of playing fill.
    EXPECT_GT(slot.meterDb, -30.0f);
    EXPECT_GT(slot.postMeterDb, -30.0f);
    EXPECT_GT(slot.shortTermLufs, -40.0f);
    // An even counter means that no write is left half done, and one above zero that at least one
    // was made.
    EXPECT_EQ(slot.analysisSeq % 2, 0u);
    EXPECT_GT(slot.analysisSeq, 0u);
    EXPECT_GT(slot.analysis.ltas[14], -79.0f);
    EXPECT_GT(slot.analysis.fineDb[150], -79.0f);
    EXPECT_EQ(slot.resolvedStem, 1);
}
// A mono track, whether the host wants one output channel or two: the receiver measures it as
// mono (no width at all, where a silent second input would read as fully one-sided) and
// passes it through unchanged, on both sides when the output is stereo.
TEST(ReceiverProcessor, MonoTrackIsMeasuredAsMonoAndPassesUnchanged)
{
    using Set = juce::AudioChannelSet;
    for (const auto& out : { Set::mono(), Set::stereo() })
    {
        SCOPED_TRACE(out.getDescription().toStdString());
        FakeWorld world;
        auto p = makeReceiver(&world);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(Set::mono());
        layout.outputBuses.add(out);
        ASSERT_TRUE(p->setBusesLayout(layout));
        p->prepareToPlay(rate, blockSize);
        p->timerCallback();
        juce::MidiBuffer midi;
        for (int i = 0; i < 400; ++i) // about 4 s
        {
            auto b = noise(blockSize, 0.3f, i + 1); // the second channel: what the host left there
            // For a mono output this cuts the buffer to one channel and keeps its samples. For
            // stereo the size stays and the second channel still holds unrelated noise.
            b.setSize(out.size(), blockSize, true);
            const auto input = b;
            p->processBlock(b, midi);
            // Both outputs are compared with the first input channel, so the noise in the second
            // must be overwritten and not mixed in or measured.
            for (int c = 0; c < out.size(); ++c)
                for (int k = 0; k < blockSize; ++k)
                    ASSERT_EQ(b.getSample(c, k), input.getSample(0, k)) << "channel " << c << " block " << i;
        }
        p->timerCallback();
        const auto& slot = world.block->slots[0];
        for (int band = 0; band < numWidthBands; ++band)
            EXPECT_LE(slot.analysis.width[band], -59.0f) << "band " << band;
        EXPECT_GT(slot.meterDb, -30.0f);
        EXPECT_GT(slot.analysis.ltas[14], -79.0f);
    }
}

// A correction that changes every stereo stage (side gains both ways, decorrelation with
// its own table, side EQ) besides EQ, the detail filter and the gain.
SlotCorrection correctionWithWidth()
{
    auto c = neutralCorrection();
    c.corrEqDb[5] = 4.0f;
    c.corrFineDb[120] = 3.0f;
    c.corrGainDb = 3.0f;
    c.widthAlgo = 3;
    // 6 dB doubles the side signal in bands 1 and 2, while -12 dB cuts it to a quarter in band 0.
    // The tests below rely on band 1 being raised.
    const float side[] = { -12.0f, 6.0f, 6.0f };
    const float synth[] = { -60.0f, -6.0f, -6.0f };
    std::copy(std::begin(side), std::end(side), c.autoSideDb);
    std::copy(std::begin(synth), std::end(synth), c.autoSynthDb);
    c.autoTech = 2;
    c.autoParamMs = 4.0f;
    // Alternates between +3 and -3 dB, so that neighbouring bands pull against each other and the
    // side EQ cannot pass for a plain gain.
    for (int k = 0; k < numSideEqBands; ++k)
        c.autoSideEqDb[k] = k % 2 == 0 ? 3.0f : -3.0f;
    c.sideEq = 1;
    return c;
}

// A receiver with `in` and `out` on a block of its own, its analyzers' frames placed as
// every other rig's, the master there and `correction` in its slot.
struct Rig
{
    // Declared before the receiver and therefore destroyed after it. The receiver releases its
    // slot in its destructor, and the block must still exist then.
    FakeWorld world;
    std::unique_ptr<ReceiverProcessor> p;
    // Counts the blocks played, to time the ticks.
    int blocks = 0;

    Rig(const juce::AudioChannelSet& in, const juce::AudioChannelSet& out, const SlotCorrection& correction)
    {
        // Comes before the receiver is made, so that its analyzers take their frame positions from
        // this seed. Two rigs then cut the same audio into the same frames, and their analyses can
        // be compared exactly.
        BusAnalyzer::seedFrameOffsets(5);
        p = makeReceiver(&world);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(in);
        layout.outputBuses.add(out);
        EXPECT_TRUE(p->setBusesLayout(layout));
        p->prepareToPlay(rate, blockSize);
        setName(*p, "Vox");
        world.masterIsHere();
        // Claims the slot, so that the correction published next has a place. The receiver first
        // reads that correction at the tick in the first call of play.
        p->timerCallback();
        publishCorrection(world.block->slots[0], correction);
    }

    /** One block; the timer ticks every ninth (about every 100 ms). */
    void play(juce::AudioBuffer<float>& b)
    {
        juce::MidiBuffer midi;
        // Ticks before blocks 0, 9, 18 and so on, so the correction is already read when the first
        // block is processed. The heartbeat is renewed with each tick, which keeps the master from
        // counting as gone.
        if (blocks++ % 9 == 0)
        {
            world.masterIsHere();
            p->timerCallback();
        }
        p->processBlock(b, midi);
    }

    const ReceiverSlot& slot() const { return world.block->slots[0]; }
};

// The level as a linear value, not in dB.
double rms(const juce::AudioBuffer<float>& b, int channel)
{
    return b.getRMSLevel(channel, 0, b.getNumSamples());
}

// A mono track on two pins, the second wired to nothing (Ardour's strict I/O): measured and
// corrected exactly as the same track on a mono input bus. Width, decorrelation and side EQ
// leave it alone; EQ, detail filter and gain reach the channel the host keeps; the silent
// pin stays silent.
TEST(ReceiverProcessor, MonoTrackOnTwoPinsIsMeasuredAndCorrectedAsOnAMonoBus)
{
    using Set = juce::AudioChannelSet;
    const auto correction = correctionWithWidth();
    // Two receivers run side by side, each on a block of its own, so both hold slot 0 and cannot
    // see each other.
    Rig pins(Set::stereo(), Set::stereo(), correction);
    Rig bus(Set::mono(), Set::stereo(), correction);
    double inLevel = 0.0, outLevel = 0.0;
    for (int i = 0; i < 400; ++i) // about 4 s
    {
        auto onPins = noise(blockSize, 0.3f, i + 1);
        // Silences the second pin only. The first channel keeps the same noise as in onBus, since
        // both buffers come from the same seed.
        onPins.clear(1, 0, blockSize);
        auto onBus = noise(blockSize, 0.3f, i + 1); // its second channel: what the host left there
        // Taken before play, which writes its output over the buffer.
        inLevel = rms(onPins, 0);
        pins.play(onPins);
        bus.play(onBus);
        for (int k = 0; k < blockSize; ++k)
        {
            // Exact equality: the receiver must treat the silent pin as no channel at all, since
            // mixing it in as one half would already change the level.
            ASSERT_EQ(onPins.getSample(0, k), onBus.getSample(0, k)) << "block " << i << " sample " << k;
            ASSERT_EQ(onPins.getSample(1, k), 0.0f) << "block " << i << " sample " << k;
        }
        outLevel = rms(onPins, 0);
    }
    // Without this, the comparison would also hold if neither receiver corrected anything. The
    // levels come from the last block, when the gains have had 4 s to settle.
    EXPECT_GT(20.0 * std::log10(outLevel / inLevel), 2.0) << "the gain reaches the kept channel";

    pins.p->timerCallback();
    bus.p->timerCallback();
    const auto& a = pins.slot().analysis;
    const auto& b = bus.slot().analysis;
    for (int band = 0; band < numWidthBands; ++band)
        EXPECT_EQ(a.width[band], widthFloorDb) << "band " << band;
    EXPECT_EQ(a.widthPrint.valid, 0u);
    // Compares the analyses byte for byte, so every field must match, including the ones not
    // checked by name.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "the same analysis as on a mono bus";
    EXPECT_EQ(pins.slot().shortTermLufs, bus.slot().shortTermLufs);
    EXPECT_EQ(pins.slot().appliedGainDb, bus.slot().appliedGainDb);
}

// The second pin starts carrying audio: the track is stereo from that block, measures its
// width and takes the width correction; a second after the pin falls silent again it is
// mono: no width published, the stereo stages back at rest. Through both switches the
// channel the host keeps glides, it never steps: a step would stand out of the smooth
// tone's second difference.
TEST(ReceiverProcessor, SecondPinThatCarriesAudioMakesTheTrackStereoUntilASecondOfSilence)
{
    using Set = juce::AudioChannelSet;
    Rig rig(Set::stereo(), Set::stereo(), correctionWithWidth());
    const auto& engine = rig.p->matchEngine();
    // Takes the running sample number and not the position in the block, so a tone goes on without
    // a jump from block to block and from phase to phase.
    const auto tone = [](double hz, float level, int n)
    { return level * static_cast<float>(std::sin(2.0 * M_PI * hz * n / rate)); };

    // The phases last about 1.6, 3.2 and 3.7 s. The last has to hold the second of silence that
    // ends stereo, and then the time for the stages to glide back to rest.
    struct Phase
    {
        const char* name;
        int blocks;
        bool secondPin;
        bool stereo; // published at the phase's end
    } phases[] = {
        { "second pin silent", 150, false, false },
        { "second pin carries audio", 300, true, true },
        { "second pin silent again", 350, false, false },
    };
    int n = 0;
    float previous[2] = { 0.0f, 0.0f };
    double largestStep = 0.0;
    for (const auto& phase : phases)
    {
        SCOPED_TRACE(phase.name);
        for (int i = 0; i < phase.blocks; ++i)
        {
            juce::AudioBuffer<float> b(2, blockSize);
            for (int k = 0; k < blockSize; ++k, ++n)
            {
                b.setSample(0, k, tone(220.0, 0.4f, n));
                b.setSample(1, k, phase.secondPin ? tone(330.0, 0.3f, n) : 0.0f);
            }
            rig.play(b);
            for (int k = 0; k < blockSize; ++k)
            {
                const float y = b.getSample(0, k);
                // The second difference is nearly zero for a slow tone: for 220 Hz at 0.4 it is at
                // most 0.4 x (2 pi 220 / 48000) squared, about 0.0003. A jump in the output enters
                // it at full size.
                const double step = std::abs(y - 2.0 * previous[0] + previous[1]);
                // n has already moved past this block, so it equals blockSize after the first one,
                // and just that block is left out. The history runs on through the phases, so the
                // switches themselves are measured.
                if (n > blockSize) // the tones' own start aside
                    largestStep = std::max(largestStep, step);
                previous[1] = previous[0];
                previous[0] = y;
            }
        }
        // Publishes the state at the phase's end, which may lie up to eight blocks after the last
        // tick.
        rig.p->timerCallback();
        const float width = rig.slot().analysis.width[1];
        if (phase.stereo)
        {
            EXPECT_GT(width, -10.0f);
            // The correction asks for 6 dB in this band, a factor of 2, so 1.5 shows that most of
            // it has arrived.
            EXPECT_GT(engine.widthGain[1], 1.5f) << "the side is raised";
        }
        else
        {
            EXPECT_EQ(width, widthFloorDb);
            EXPECT_EQ(rig.slot().analysis.widthPrint.valid, 0u);
            // At rest the side passes at a gain of 1 with no decorrelated signal added. The gains
            // approach these values gradually, hence the small tolerances.
            EXPECT_NEAR(engine.widthGain[1], 1.0f, 0.005f);
            EXPECT_NEAR(engine.decorrelationAmount[1], 0.0f, 0.003f);
        }
    }
    // The stages glide block by block, which moves a 0.4 tone by under a hundredth from one
    // block to the next; the band split switched in or out at once moved it by a quarter.
    EXPECT_LT(largestStep, 0.04);
}
} // namespace
