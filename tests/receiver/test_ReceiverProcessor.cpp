#include "ReceiverTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace TonequillShared;
using tq::test::FakeWorld;
using tq::test::makeReceiver;
using tq::test::parameter;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

juce::AudioBuffer<float> noise(int n, float level, int seed)
{
    juce::Random r(seed);
    juce::AudioBuffer<float> b(2, n);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample(c, i, level * (2.0f * r.nextFloat() - 1.0f));
    return b;
}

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
    EXPECT_EQ(amount->getDefaultValue(), 1.0f);
}

TEST(ReceiverProcessor, UnpreparedReceiverLeavesAudioAloneAndMeasuresNothing)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    p->timerCallback();
    world.block->slots[0].meterDb = 1.0f;
    world.block->slots[0].postMeterDb = 1.0f;
    auto b = noise(blockSize, 0.5f, 3);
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
        auto p = makeReceiver();
        EXPECT_NE(p->instance(), 0);
        ids.insert(p->instance());
    }
    EXPECT_EQ(ids.size(), 8u);
}

TEST(ReceiverProcessor, ClaimsOnTheFirstTickAndReleasesOnDestruction)
{
    FakeWorld world;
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
        auto neverHeld = makeReceiver(&world);
    }
    EXPECT_EQ(world.block->slots[0].ownerId, p->instance()) << "a receiver without a slot touches none";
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

    setName(*a, "Kick");
    setName(*b, "Lead Vox");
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
    setName(*p, "");
    p->timerCallback();
    auto& slot = world.block->slots[0];
    EXPECT_STREQ(slot.trackName, "Kick In");
    EXPECT_EQ(slot.guessedStem, 0);
    EXPECT_EQ(slot.resolvedStem, 0);
    EXPECT_EQ(p->pageStatus().resolvedStem, 0);

    const struct
    {
        int32_t slotValue;
        int resolved;
    } cases[] = { { 7, -1 }, { 3, 3 }, { 0, 0 }, { 8, 0 }, { -1, 0 }, { 1000, 0 }, { -9, 0 } };
    for (const auto& c : cases)
    {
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

    slot.assignedStem = 5; // the master assigns the receiver
    p->timerCallback();
    EXPECT_EQ(p->assignedStem(), 5);

    slot.assignedStem = 99; // a damaged word in the block
    p->timerCallback();
    EXPECT_EQ(p->assignedStem(), 7);
    juce::MemoryBlock saved;
    p->getStateInformation(saved);
    EXPECT_TRUE(
        juce::String::fromUTF8(static_cast<const char*>(saved.getData()) + 8).contains("assignedStem=\"7\""));

    // A state loaded while the master writes another assignment: the loaded one goes in.
    auto other = makeReceiver();
    other->setAssignedStem(2);
    juce::MemoryBlock state;
    other->getStateInformation(state);
    p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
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
        const bool any = p->inputAnalyzer().averagesResetRequested.exchange(false) |
                         p->inputAnalyzer().loudnessResetRequested.exchange(false) |
                         p->outputAnalyzer().averagesResetRequested.exchange(false) |
                         p->outputAnalyzer().loudnessResetRequested.exchange(false);
        return any;
    };
    p->timerCallback();
    EXPECT_FALSE(flags());
    world.block->learnGeneration = 3;
    p->timerCallback();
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
    slot.mute = 1;
    slot.correctionsPresent = 1;
    world.block->correctionsActive = 1;

    world.block->masterHeartbeatMs = world.nowMs - 4000;
    p->timerCallback();
    EXPECT_TRUE(p->pageStatus().masterAlive);
    EXPECT_TRUE(p->matchEngine().mute.load());
    EXPECT_TRUE(p->pageStatus().correcting);

    world.block->masterHeartbeatMs = world.nowMs - 5000;
    p->timerCallback();
    EXPECT_FALSE(p->pageStatus().masterAlive);
    EXPECT_FALSE(p->matchEngine().mute.load());
    EXPECT_FALSE(p->pageStatus().correcting);
    EXPECT_FALSE(p->matchEngine().active.load());
}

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
    c.autoTech = 123456;
    c.autoParamMs = nan;
    c.autoSideEqDb[3] = inf;
    c.sideEq = 1;
    publishCorrection(world.block->slots[0], c);

    juce::MidiBuffer midi;
    for (int i = 0; i < 60; ++i)
    {
        world.masterIsHere();
        p->timerCallback();
        auto b = noise(blockSize, 0.5f, i);
        p->processBlock(b, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < blockSize; ++s)
                ASSERT_TRUE(std::isfinite(b.getSample(ch, s))) << "tick " << i << " sample " << s;
    }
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
    const float trim = p->matchEngine().trimTargetDb.load();

    // The master is stuck in the middle of a write: every try meets an odd counter.
    c.corrEqDb[4] = -9.0f;
    std::memcpy(&slot.correction, &c, sizeof c);
    slot.correctionSeq |= 1u;
    p->timerCallback();
    EXPECT_FLOAT_EQ(p->matchEngine().eqTargetDb[4].load(), 6.0f);
    EXPECT_EQ(p->matchEngine().trimTargetDb.load(), trim);
    EXPECT_EQ(slot.appliedGainDb, 0.0f);
    EXPECT_FALSE(p->matchEngine().detailActive.load()) << "the fine curve counts as flat that tick";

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
    EXPECT_FLOAT_EQ(p->matchEngine().trimTargetDb.load(), -3.0f);
    EXPECT_FLOAT_EQ(p->matchEngine().highPassTargetHz.load(), 20.0f);
    EXPECT_FALSE(p->matchEngine().detailActive.load());
}

TEST(ReceiverProcessor, PublishesLevelsAndAnalysisWhilePlaying)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    p->prepareToPlay(rate, blockSize);
    setName(*p, "Snare Top");
    p->timerCallback();
    play(*p, 400); // about 4 s
    p->timerCallback();
    const auto& slot = world.block->slots[0];
    EXPECT_GT(slot.meterDb, -30.0f);
    EXPECT_GT(slot.postMeterDb, -30.0f);
    EXPECT_GT(slot.shortTermLufs, -40.0f);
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
            b.setSize(out.size(), blockSize, true);
            const auto input = b;
            p->processBlock(b, midi);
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
} // namespace
