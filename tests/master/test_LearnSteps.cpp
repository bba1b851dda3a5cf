// Learn's step function over level traces: what it measures, whom it solos and how it
// ends, one session per row, without a processor, a block or a clock.

#include "LearnTraces.h"

#include <gtest/gtest.h>

using namespace learntrace;

namespace
{
// Table-driven traces of a whole learn, followed by single-step tests of the same machine. Each
// row of the table adds tracks and receivers to a TraceSession, which is started and run until
// idle; the phases passed, the committed groups and the notice are then compared with the row. The
// later tests bring a session to a known phase, copy its input, change one field and pass the copy
// to Learn::step directly. Both kinds read the session's run and its committed result, so
// receivers have to be added before start().
constexpr const char* stillPlaying = "Something is still playing with every receiver muted. Put a Tonequill "
                                     "Receiver on every track that plays "
                                     "(Everything else is fine for anything that has no instrument of its "
                                     "own), then press Learn my mix again.";

// One session with its expected outcome. build runs before the start, and check runs last and may
// be empty.
struct Row
{
    const char* name;
    std::function<void(TraceSession&)> build;
    uint32_t validGroups; // groups whose record the learn committed
    // Begins with the phase that start() itself leaves, which the test puts in front of the
    // recorded ones.
    std::vector<int> phases;
    // An empty string means that the learn must end without any notice.
    const char* notice;
    std::function<void(TraceSession&)> check; // what else the row is about
};

// Folds the records into one mask, bit g for group g, so a single comparison catches a missing
// group as well as one that should not have been committed.
uint32_t validGroups(const Learned& l)
{
    uint32_t mask = 0;
    for (int g = 0; g < ts::numStemGroups; ++g)
        if (l.groupRecords[static_cast<size_t>(g)].valid != 0)
            mask |= 1u << g;
    return mask;
}

// Has to stand above rows, which copies it during static initialisation; within one file that runs
// in order of definition. A learn that skips a group passes through the same phases.
const std::vector<int> fullRun { waitingForAudio, checkingSilence, measuringMix, measuringGroups,
                                 learnFinished };

const Row rows[] = {
    { "SteadyTracks",
      [](TraceSession& s)
      {
          s.receiver(s.track("kick", steady(-20.0f)), ts::kick);
          s.receiver(s.track("bass", steady(-22.0f)), ts::bass);
          s.receiver(s.track("lead", steady(-24.0f)), ts::vocals);
          // The empty name is deliberate: this track shares a group with "lead" and must show up
          // as "Untitled" in the learned names.
          s.receiver(s.track("", steady(-24.0f)), ts::vocals);
      },
      (1u << ts::kick) | (1u << ts::bass) | (1u << ts::vocals), fullRun, "",
      [](TraceSession& s)
      {
          EXPECT_EQ(s.measuredUnmuted[ts::kick], s.bit("kick"));
          EXPECT_EQ(s.measuredUnmuted[ts::vocals], s.bit("lead") | s.bit(""));
          const auto& g = s.committed.groupRecords;
          // Only differences between groups are checked here: -20 less -22 gives 2.
          EXPECT_NEAR(g[ts::kick].soloLufs - g[ts::bass].soloLufs, 2.0f, 0.1f);
          // Two equal tracks at -24 add up in power to 3.01 dB more, about -20.99, which leaves
          // the kick 0.99 above the vocals.
          EXPECT_NEAR(g[ts::kick].soloLufs - g[ts::vocals].soloLufs, 4.0f - 3.01f, 0.1f);
          EXPECT_STREQ(g[ts::vocals].learnedNames, "lead + Untitled");
          EXPECT_EQ(s.committed.passRecords[ts::vocals].memberCount, 2);
          // Powers relative to the kick: 1 for itself, 0.631 for the bass 2 dB below and twice
          // 0.398 for the vocals 4 dB below. The sum of 2.427 puts the mix about 3.85 dB above the
          // kick.
          const double sum = 1.0 + std::pow(10.0, -0.2) + 2.0 * std::pow(10.0, -0.4);
          EXPECT_NEAR(s.committed.learnedMixLufs - g[ts::kick].soloLufs, 10.0 * std::log10(sum), 0.1);
          EXPECT_EQ(s.unmuted, ~0u); // every receiver plays again
      } },

    { "DecayingDrums",
      [](TraceSession& s)
      {
          s.receiver(s.track("kick", decaying(-10.0f, 500.0, 60.0f)), ts::kick);
          s.receiver(s.track("snare", decaying(-14.0f, 1000.0, 40.0f)), ts::snare);
          s.receiver(s.track("bass", steady(-22.0f)), ts::bass);
      },
      (1u << ts::kick) | (1u << ts::snare) | (1u << ts::bass), fullRun, "",
      [](TraceSession& s)
      {
          // Equality with a single bit fails if the other drum or the bass was open during the
          // measurement.
          EXPECT_EQ(s.measuredUnmuted[ts::kick], s.bit("kick"));
          EXPECT_EQ(s.measuredUnmuted[ts::snare], s.bit("snare"));
      } },

    { "PhrasedVoice",
      [](TraceSession& s)
      {
          s.receiver(s.track("bass", steady(-22.0f)), ts::bass);
          s.receiver(s.track("voice", phrased(-18.0f, 2500.0, 1500.0)), ts::vocals);
      },
      (1u << ts::bass) | (1u << ts::vocals), fullRun, "",
      [](TraceSession& s) { EXPECT_EQ(s.measuredUnmuted[ts::vocals], s.bit("voice")); } },

    { "KickOnlyThroughDrumBus",
      [](TraceSession& s)
      {
          const int drums = s.bus("drums");
          s.receiver(drums, ts::drumBus);
          // The third argument routes the kick into the bus, so it reaches the master only while
          // the bus receiver is open too.
          s.receiver(s.track("kick", steady(-20.0f), drums), ts::kick);
      },
      (1u << ts::kick) | (1u << ts::drumBus), fullRun, "",
      [](TraceSession& s)
      {
          EXPECT_TRUE(s.saw("Kick runs through another receiver's bus. Finding which one."));
          // This mask holds receiver bits, whereas the carrierGroups and includedGroups below hold
          // group bits.
          EXPECT_EQ(s.run.carrierMasks[ts::kick], s.bit("drums"));
          EXPECT_EQ(s.committed.passRecords[ts::kick].carrierGroups, 1u << ts::drumBus);
          EXPECT_EQ(s.committed.passRecords[ts::drumBus].includedGroups, 1u << ts::kick);
          // Soloing the kick's receiver alone would give silence, so the bus that carries it stays
          // open during the measurement.
          EXPECT_EQ(s.measuredUnmuted[ts::kick], s.bit("kick") | s.bit("drums"));
          EXPECT_NEAR(s.committed.groupRecords[ts::kick].soloLufs, -20.0f, 0.5f);
      } },

    { "ResidualAudioWhileMuted",
      [](TraceSession& s)
      {
          s.receiver(s.track("kick", steady(-20.0f)), ts::kick);
          // Without a receiver nothing can mute this track, so it is still heard during the
          // silence check and the learn stops there with no group committed.
          s.track("synth", steady(-20.0f)); // no receiver
      },
      0,
      { waitingForAudio, checkingSilence, notLearning },
      "",
      [](TraceSession& s)
      {
          // The reason for giving up goes into the message, while the row expects the notice to
          // stay empty.
          EXPECT_EQ(s.run.message, stillPlaying);
          EXPECT_EQ(s.lastEnd, LearnActions::End::abandoned);
          EXPECT_EQ(s.unmuted, ~0u);
      } },

    { "GroupThatNeverReachesTheMasterIsSkipped",
      [](TraceSession& s)
      {
          s.receiver(s.track("kick", steady(-20.0f)), ts::kick);
          s.receiver(s.track("bass", steady(-22.0f), TraceSession::nowhere), ts::bass);
      },
      1u << ts::kick, fullRun,
      "Learned, except Bass: it plays, but none of it reaches the master, even through the other receivers. "
      "Check its routing and learn again.",
      [](TraceSession& s)
      {
          // The search for a carrying bus comes before the group is given up, even though here no
          // bus can be found.
          EXPECT_TRUE(s.saw("Bass runs through another receiver's bus. Finding which one."));
          EXPECT_EQ(s.committed.passRecords[ts::bass].busValid, 0);
      } },

    { "SilentGroupWaitsForItsTracks",
      [](TraceSession& s)
      {
          s.receiver(s.track("kick", steady(-20.0f)), ts::kick);
          // Silent for the first 40 s of the session, then playing.
          s.receiver(s.track("bass", [](double ms) { return ms < 40000.0 ? -100.0f : -22.0f; }), ts::bass);
      },
      (1u << ts::kick) | (1u << ts::bass), fullRun, "",
      [](TraceSession& s)
      {
          EXPECT_TRUE(s.saw("Waiting for Bass."));
          EXPECT_TRUE(s.saw("Play a section where Bass is playing, please. Learn carries on as soon as it "
                            "hears it."));
          // Once the bass has been heard, no group may be left marked as waited for.
          EXPECT_EQ(s.run.waitingGroup, -1);
      } },
};

class LearnTrace : public ::testing::TestWithParam<Row>
{
};

TEST_P(LearnTrace, EndsAsExpected)
{
    const Row& row = GetParam();
    TraceSession s;
    row.build(s);
    s.start();
    // Must happen before runToIdle(), which moves run.phase on; otherwise waitingForAudio would be
    // missing from the front of the list.
    s.phases.insert(s.phases.begin(), s.run.phase);
    ASSERT_TRUE(s.runToIdle());
    EXPECT_EQ(s.phases, row.phases);
    EXPECT_EQ(validGroups(s.committed), row.validGroups);
    EXPECT_EQ(s.run.notice, juce::String(row.notice));
    if (row.check)
        row.check(s);
}

// Row names become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Traces, LearnTrace, ::testing::ValuesIn(rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LearnStep, TimeIsTheRenderedTimeHandedIn)
{
    // A host that stops rendering hands in no time: the machine waits, whatever the
    // wall clock does.
    TraceSession s;
    s.receiver(s.track("kick", steady(-20.0f)), ts::kick);
    s.start();
    s.tick(); // audio heard: the silence check starts
    ASSERT_EQ(s.run.phase, checkingSilence);
    LearnInput stalled = s.input;
    // All else in the input stays as it was when audio was heard, so only the missing time can
    // hold the machine back.
    stalled.dtMs = 0.0f;
    for (int i = 0; i < 100; ++i)
        Learn::step(s.run, stalled, s.committed);
    EXPECT_EQ(s.run.phase, checkingSilence);
    // Exactly zero: neither the tick that entered the check nor the hundred stalled steps added
    // any time.
    EXPECT_EQ(s.run.silenceCheckMs, 0.0f);
}

TEST(LearnStep, PausedTransportHoldsAndSays)
{
    TraceSession s;
    s.receiver(s.track("kick", steady(-20.0f)), ts::kick);
    s.start();
    s.tick();
    LearnInput paused = s.input;
    paused.paused = true;
    const auto a = Learn::step(s.run, paused, s.committed);
    EXPECT_EQ(s.run.message, "Playback is paused. Press play in your DAW to continue.");
    // An empty optional means the step asks for no change to which receivers are muted.
    EXPECT_FALSE(a.unmuted.has_value());
    EXPECT_EQ(s.run.silenceCheckMs, 0.0f);
}

TEST(LearnStep, ReceiversChangingCancels)
{
    TraceSession s;
    s.receiver(s.track("kick", steady(-20.0f)), ts::kick);
    s.receiver(s.track("bass", steady(-22.0f)), ts::bass);
    s.start();
    s.tick();
    LearnInput changed = s.input;
    // The number of receivers stays the same; moving one of them to another group is enough to
    // abandon the learn.
    changed.slots[1].stem = ts::everythingElse;
    const auto a = Learn::step(s.run, changed, s.committed);
    EXPECT_EQ(a.end, LearnActions::End::abandoned);
    EXPECT_EQ(s.run.phase, notLearning);
    EXPECT_EQ(s.run.message, "Receivers changed while Learn was running. Press Learn my mix again.");
}

TEST(LearnStep, StartWithoutReceiversSaysHow)
{
    LearnRun run;
    const auto a = Learn::start(run, LearnInput {}, -1, Learned {});
    EXPECT_FALSE(a.stopMonitoring);
    EXPECT_EQ(run.phase, notLearning);
    EXPECT_EQ(run.message, "Put a Tonequill Receiver on a track or bus to get started.");
}

TEST(LearnStep, RelearnKeepsTheOtherGroups)
{
    TraceSession s;
    s.receiver(s.track("kick", steady(-20.0f)), ts::kick);
    s.receiver(s.track("bass", steady(-22.0f)), ts::bass);
    s.start();
    ASSERT_TRUE(s.runToIdle());
    // Copied by value, because the second run works on the same committed result.
    const LearnedGroup bass = s.committed.groupRecords[ts::bass];

    s.start(ts::kick);
    EXPECT_EQ(s.run.phase, measuringGroups); // straight to the group's pass
    EXPECT_EQ(s.unmuted, s.bit("kick"));
    ASSERT_TRUE(s.runToIdle());
    EXPECT_EQ(std::memcmp(&s.committed.groupRecords[ts::bass], &bass, sizeof bass), 0);
    // One finish for the full learn and one for the kick alone.
    EXPECT_EQ(s.finishedCount, 2);
}
} // namespace
