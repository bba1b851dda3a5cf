// Learn end to end over the simulated studio: what it measures, how it mutes, and how it
// fails, one scenario per row.

#include "LearnHarness.h"
#include "master/MasterProcessor.h"

#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace learntest;
namespace ts = TonequillShared;
using Studio = tq::test::SimulatedStudio;

namespace
{
// Runs Learn in simulated time against a studio of noise tracks, buses and receivers, and compares
// how it ends with a table. For a row, the test creates a Session, lets build lay out the tracks,
// lets drive start Learn and disturb it, then compares phase, valid groups, message and notice
// before the row's own check. Harness advances the studio and keeps the phases and messages seen
// on the way, while receivers and Learn meet in the shared block that block() returns. Tracks must
// exist before start(), because the checks look up their slots by name.
constexpr const char* stillPlaying = "Something is still playing with every receiver muted. Put a Tonequill "
                                     "Receiver on every track that plays "
                                     "(Everything else is fine for anything that has no instrument of its "
                                     "own), then press Learn my mix again.";
// Two rows end with this text but in different phases: with a group already measured Learn
// finishes and keeps it, during the mix run nothing is kept.
constexpr const char* receiversChanged =
    "Receivers changed while Learn was running. Press Learn my mix again.";

/** A session: the harness plus the names of its tracks and receivers. */
struct Session
{
    Harness h;
    // Both are keyed by the track's short name. A node addresses the sound source in the studio, a
    // slot is the receiver's index in the shared block and its bit in the masks. A bus is entered
    // in slot alone, under "bus".
    std::map<std::string, int> node, slot;
    // Taken anew by start(), so a check counts the restarts of the latest learn and not those of
    // an earlier one in the same row.
    uint32_t generationAtStart = 0;

    MasterProcessor& p() { return *h.processor; }
    // The seed grows with the number of tracks (17 for the first, 7936 for the second), so the
    // noises are uncorrelated and their powers add. An empty title falls back to the short name.
    void track(const std::string& name, float db, int stem, int dest = Studio::mixBus,
               const std::string& title = "")
    {
        node[name] = h.studio.addTrack(db, static_cast<uint32_t>(node.size() * 7919 + 17), dest);
        slot[name] = h.studio.addReceiver(node[name], stem, title.empty() ? name : title);
    }
    // at() throws for an unknown name, where operator[] would quietly insert slot 0 and make the
    // check look at the wrong receiver.
    uint32_t bit(const std::string& name) { return 1u << slot.at(name); }
    // The generation is read before Learn can raise it. The first phase is noted by hand because
    // start() sets it at once, before the studio has run; a relearn expects to find it first in
    // the list.
    void start(int group = -1)
    {
        generationAtStart = ts::load(block().learnGeneration);
        p().learnDriver().start(group);
        h.phases.push_back(p().learnDriver().progress().phase);
    }
    // Idle covers failure as well as success, so true means that Learn ended, not that it learned.
    // False means the simulated time ran out.
    bool runToIdle(double maxMs = 120000.0)
    {
        return h.runUntil([this] { return h.idle(); }, maxMs);
    }
    // Positions count from 0, so runToPass(1) stops in the second pass, when the first group's
    // record has been committed.
    bool runToPass(int queuePos)
    {
        return h.runUntil(
            [this, queuePos]
            {
                return p().learnDriver().progress().phase == LearnPhase::measuringGroups &&
                       p().learnDriver().progress().learnQueuePos == queuePos;
            });
    }
    // Searches the messages gathered during the run, since a passing message has been replaced by
    // the time Learn ends.
    bool saw(const juce::String& message) const
    {
        return std::find(h.messages.begin(), h.messages.end(), message) != h.messages.end();
    }
};

/** Kick, bass and two vocals, each with its receiver, all to the mix. */
void band(Session& s)
{
    s.track("kick", -20.0f, ts::kick, Studio::mixBus, "Kick In");
    s.track("bass", -22.0f, ts::bass, Studio::mixBus, "Bass DI");
    s.track("lead", -24.0f, ts::vocals, Studio::mixBus, "Lead Vox");
    s.track("backing", -24.0f, ts::vocals, Studio::mixBus, "-");
    // track() replaces an empty title with the short name, so a receiver without a name can only
    // be made by clearing the name in the shared block afterwards. It is learned as "Untitled".
    ts::writeTrackName(block().slots[s.slot["backing"]], ""); // a track without a name
}

// The smallest session with two passes, kick first and then bass, which lets a row stop between
// them. Fully learned, it gives the mask 0b0001001.
void kickAndBass(Session& s)
{
    s.track("kick", -20.0f, ts::kick);
    s.track("bass", -22.0f, ts::bass);
}

// A failed ASSERT_TRUE leaves just this helper; the test body looks for it before it compares
// anything.
void fullLearn(Session& s)
{
    s.start();
    ASSERT_TRUE(s.runToIdle());
}

struct Scenario
{
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::function<void(Session&)> build;
    std::function<void(Session&)> drive;
    int phase;            // Learn's phase at the end
    uint32_t validGroups; // groups whose committed record is valid
    const char* message;
    // Tells which groups were left out when Learn finishes with part of its work. It is separate
    // from the message, and both can be set, as when a receiver changes its group after the first
    // pass.
    const char* notice;
    // May be null when the four compared values say enough.
    std::function<void(Session&)> check; // what else the row is about
};

// Bit g stands for group g, so records 0 and 3 being valid give 1 + 8, written 0b0001001 in the
// table.
uint32_t validGroups(const MasterProcessor& p)
{
    uint32_t mask = 0;
    for (int g = 0; g < MasterProcessor::numGroups; ++g)
        if (p.matchSession().learned().groupRecords[static_cast<size_t>(g)].valid != 0)
            mask |= 1u << g;
    return mask;
}

// Stops Learn at the first moment the condition holds. No studio time runs after cancel(), so the
// phase, the records and the mutes must be right as soon as it returns.
void cancelAt(Session& s, const std::function<bool(const MasterProcessor&)>& when)
{
    s.start();
    ASSERT_TRUE(s.h.runUntil([&] { return when(s.p()); }));
    s.p().learnDriver().cancel();
}

// The rows share one rule about stopping: before a first group is committed Learn falls back to
// notLearning with nothing valid, afterwards it ends in learnFinished, keeps what it has and names
// the rest in the notice.
const Scenario scenarios[] = {
    { "HappyPath",
      [](Session& s)
      {
          band(s);
          // Moves two settings off their defaults and remembers a match, so that the check can see
          // a full learn clear them.
          s.p().matchSession().changeSettings(
              [](MatchSettings::Members& m)
              {
                  m.stemAmounts[ts::bass][1] = 0.4f;
                  m.hpHz[ts::kick] = 120.0f;
              });
          s.p().matchSession().rememberMatch("user-1", juce::var(new juce::DynamicObject()));
      },
      fullLearn, LearnPhase::learnFinished, 0b0101001, "", "",
      [](Session& s)
      {
          auto& p = s.p();
          // Waiting for audio, silence check, mix run, group passes, finished.
          EXPECT_EQ(s.h.phases, (std::vector<int> { 1, 5, 2, 3, 4 }));
          EXPECT_TRUE(p.matchSession().learned().learned);
          // Each pass solos exactly its own receivers.
          EXPECT_EQ(s.h.measuredUnmuted[ts::kick], s.bit("kick"));
          EXPECT_EQ(s.h.measuredUnmuted[ts::bass], s.bit("bass"));
          EXPECT_EQ(s.h.measuredUnmuted[ts::vocals], s.bit("lead") | s.bit("backing"));
          // The mutes of the passes must be gone once Learn ends.
          EXPECT_EQ(s.h.unmutedSlots(), s.bit("kick") | s.bit("bass") | s.bit("lead") | s.bit("backing"));
          // Two restarts of the receivers' averages: at the start and after the silence check.
          EXPECT_EQ(ts::load(block().learnGeneration), s.generationAtStart + 2);

          EXPECT_STREQ(p.matchSession().learned().groupRecords[ts::kick].learnedNames, "Kick In");
          EXPECT_STREQ(p.matchSession().learned().groupRecords[ts::vocals].learnedNames,
                       "Lead Vox + Untitled");
          EXPECT_EQ(p.matchSession().learned().passRecords[ts::vocals].memberCount, 2);
          EXPECT_EQ(p.matchSession().learned().passRecords[ts::kick].memberCount, 1);
          // The kick reaches the master directly, so its pass needs no carrier and contains no
          // other group.
          EXPECT_EQ(p.matchSession().learned().passRecords[ts::kick].carrierGroups, 0u);
          EXPECT_EQ(p.matchSession().learned().passRecords[ts::kick].includedGroups, 0u);

          // Uncorrelated noise of one shape: solo loudness follows the track levels, the
          // whole mix their power sum.
          const float kickLufs = p.matchSession().learned().groupRecords[ts::kick].soloLufs;
          EXPECT_NEAR(kickLufs - p.matchSession().learned().groupRecords[ts::bass].soloLufs, 2.0f, 0.3f);
          // Two uncorrelated vocals at -24 dB add up to about -21 dB, which is 4 - 3.01 = 0.99 dB
          // below the kick at -20 dB.
          EXPECT_NEAR(kickLufs - p.matchSession().learned().groupRecords[ts::vocals].soloLufs, 4.0f - 3.01f,
                      0.3f);
          // Powers relative to the kick: 1 for itself, 0.63 for the bass 2 dB lower and 0.40 for
          // each vocal 4 dB lower. The sum is 2.43, so the mix should read about 3.85 dB above the
          // kick.
          const double sum = 1.0 + std::pow(10.0, -0.2) + 2.0 * std::pow(10.0, -0.4);
          EXPECT_NEAR(p.matchSession().learned().learnedMixLufs - kickLufs, 10.0 * std::log10(sum), 0.3);
          EXPECT_TRUE(p.matchSession().learned().learnedMixLtasValid);

          for (int g : { ts::kick, ts::bass, ts::vocals })
          {
              // A pass leaves two views of a group: the bus values as the master heard it, and the
              // member values from the receivers. Both must be filled.
              const auto& pass = p.matchSession().learned().passRecords[static_cast<size_t>(g)];
              EXPECT_EQ(pass.busValid, 1);
              EXPECT_GT(pass.busCrestDb, 0.0f);
              EXPECT_GT(pass.busLtas[20], -80.0f);
              EXPECT_EQ(p.matchSession().learned().busFinePrints[static_cast<size_t>(g)].valid, 1u);
              EXPECT_EQ(p.matchSession().learned().memberFinePrints[static_cast<size_t>(g)].valid,
                        1u); // from the receiver's analysis
              EXPECT_GT(p.matchSession().learned().groupRecords[static_cast<size_t>(g)].memberLtas[20],
                        -80.0f);
              EXPECT_GT(p.matchSession().learned().groupRecords[static_cast<size_t>(g)].memberCrestDb, 0.0f);
          }
          // Published to every member of a learned group.
          for (const char* name : { "kick", "bass", "lead", "backing" })
              EXPECT_EQ(ts::load(block().slots[s.slot[name]].correctionsPresent), 1) << name;
          EXPECT_EQ(ts::load(block().correctionsActive), 0); // no reference loaded
          EXPECT_FALSE(p.learnDriver().learnedSignature().isEmpty());
          // A new learn starts a new match from the user defaults.
          EXPECT_TRUE(p.matchSession().rememberedMatches().empty());
          EXPECT_EQ(p.matchSession().settingsMembers().stemAmounts[ts::bass][1], 0.0f);
          EXPECT_EQ(p.matchSession().settingsMembers().hpHz[ts::kick], 0.0f);
          // This default is not zero, which shows that the settings return to the defaults and are
          // not merely cleared.
          EXPECT_EQ(p.matchSession().settingsMembers().stemAmounts[ts::vocals][2], -0.85f);

          const auto log = juce::File(tq::platform::settingsFolder()).getChildFile("learn-log.txt");
          const juce::String text = log.loadFileAsString();
          EXPECT_TRUE(text.endsWith("\r\n"));
          // The phase in a log line is the stage within the pass, not a LearnPhase, so 0 here does
          // not mean that Learn is off.
          EXPECT_TRUE(text.contains(" Kick phase=0 playing=1 momLUFS=")) << text;
          EXPECT_TRUE(text.contains(" stem=0 in=")) << text;
      } },

    { "TransportPaused", kickAndBass,
      [](Session& s)
      {
          s.h.studio.setTransportPlaying(false);
          s.start();
          // Three seconds of paused transport must neither move Learn on nor make it give up.
          s.h.studio.run(3000.0);
          EXPECT_EQ(s.p().learnDriver().progress().phase, LearnPhase::waitingForAudio);
          EXPECT_EQ(s.p().learnDriver().progress().message,
                    "Playback is paused. Press play in your DAW to continue.");
          s.h.studio.setTransportPlaying(true);
          s.h.studio.run(600.0); // the analyzer's meter needs a moment, then one tick
          EXPECT_EQ(s.p().learnDriver().progress().phase, LearnPhase::checkingSilence);
          ASSERT_TRUE(s.runToIdle());
      },
      LearnPhase::learnFinished, 0b0001001, "", "", nullptr },

    { "ResidualAudioWhileMuted",
      [](Session& s)
      {
          kickAndBass(s);
          // Without a receiver nothing can mute this track, so the master still hears it in the
          // silence check. The 99 is its noise seed.
          s.h.studio.addTrack(-20.0f, 99u); // a synth without a receiver
      },
      [](Session& s)
      {
          s.start();
          ASSERT_TRUE(s.runToIdle());
      },
      LearnPhase::notLearning, 0, stillPlaying, "",
      [](Session& s)
      {
          EXPECT_FALSE(s.p().matchSession().learned().learned);
          // Learn stops right after the silence check: the mix run, phase 2, is never entered.
          EXPECT_EQ(s.h.phases, (std::vector<int> { 1, 5, 0 }));
          EXPECT_EQ(s.h.unmutedSlots(), s.bit("kick") | s.bit("bass"));
      } },

    { "KickOnlyThroughDrumBus",
      [](Session& s)
      {
          // The bus must exist before the kick can be sent to it. With the bus's receiver muted
          // the kick's own pass is silent at the master, and that is what sets off the search for
          // a carrier.
          const int bus = s.h.studio.addBus();
          s.slot["bus"] = s.h.studio.addReceiver(bus, ts::drumBus, "Drums");
          s.track("kick", -20.0f, ts::kick, bus);
      },
      fullLearn, LearnPhase::learnFinished, (1u << ts::kick) | (1u << ts::drumBus), "", "",
      [](Session& s)
      {
          auto& p = s.p();
          EXPECT_TRUE(s.saw("Kick runs through another receiver's bus. Finding which one."));
          // carrierMasks holds receiver slots, while carrierGroups in the pass record holds
          // groups; includedGroups is the same link seen from the bus.
          EXPECT_EQ(p.learnDriver().progress().carrierMasks[ts::kick], s.bit("bus"));
          EXPECT_EQ(p.matchSession().learned().passRecords[ts::kick].carrierGroups, 1u << ts::drumBus);
          EXPECT_EQ(p.matchSession().learned().passRecords[ts::drumBus].includedGroups, 1u << ts::kick);
          // The carrier stays open in the kick's pass or nothing would reach the master, and the
          // kick stays open in the bus's pass or the bus would have nothing to play.
          EXPECT_EQ(s.h.measuredUnmuted[ts::kick], s.bit("kick") | s.bit("bus"));
          EXPECT_EQ(s.h.measuredUnmuted[ts::drumBus], s.bit("kick") | s.bit("bus"));
          EXPECT_GT(p.matchSession().learned().groupRecords[ts::kick].soloLufs, -40.0f);
      } },

    // A drum bus hears only the kick in the kick pass, only the quiet snare and hats in
    // theirs, and all three in its own: what its receiver publishes for its pass is the
    // three together, as its pieces measured them, with nothing of the earlier passes.
    { "DrumBusReceiverMeasuresOnlyItsOwnPass",
      [](Session& s)
      {
          const int bus = s.h.studio.addBus();
          s.slot["bus"] = s.h.studio.addReceiver(bus, ts::drumBus, "Drums");
          // The kick is 20 dB above the snare and hats, so a bus average that also held their
          // passes would come out clearly too low.
          s.track("kick", -12.0f, ts::kick, bus);
          s.track("snare", -32.0f, ts::snare, bus);
          s.track("hats", -32.0f, ts::cymHats, bus);
      },
      fullLearn, LearnPhase::learnFinished,
      (1u << ts::kick) | (1u << ts::snare) | (1u << ts::cymHats) | (1u << ts::drumBus), "", "",
      [](Session& s)
      {
          const auto& r = s.p().matchSession().learned();
          EXPECT_EQ(r.passRecords[ts::drumBus].includedGroups,
                    (1u << ts::kick) | (1u << ts::snare) | (1u << ts::cymHats));
          // The receivers restart at the start, after the silence check and for the bus's
          // measuring run; the pieces' receivers, which hear only their own tracks, are not
          // restarted for their passes.
          EXPECT_EQ(ts::load(block().learnGeneration), s.generationAtStart + 3);
          const auto db = [](double p) { return 10.0 * std::log10(p); };
          const auto power = [](float db) { return std::pow(10.0, db / 10.0); };
          // Bands of four bins and more: a 4.5 s run of noise reads each within about 0.2 dB
          // (one standard deviation over runs) of what its pieces read. A bus that kept the
          // earlier passes, each holding only part of the kit, would read about 3 dB low.
          for (int b = 10; b < ts::numLtasBands; ++b)
          {
              // Levels are added as powers: -30, -50 and -50 dB give 0.001 + 0.00001 + 0.00001 =
              // 0.00102, or about -29.9 dB.
              double pieces = 0.0;
              for (int g : { ts::kick, ts::snare, ts::cymHats })
                  pieces += power(r.groupRecords[static_cast<size_t>(g)].memberLtas[b]);
              EXPECT_NEAR(r.groupRecords[ts::drumBus].memberLtas[b], db(pieces), 0.8) << "band " << b;
              EXPECT_NEAR(r.passRecords[ts::drumBus].busLtas[b], db(pieces), 0.8) << "band " << b;
          }
          // The bus's run plays three steady noises, so its loudness spread is the kick's
          // own (a fraction of a LU). Taken over the last 10 s it read 20 LU: the hats-only
          // pass 20 dB down and the probe's silences counted in.
          EXPECT_NEAR(r.passRecords[ts::drumBus].busSpreadDb, r.passRecords[ts::kick].memberSpreadDb, 0.5);
      } },

    { "SilentGroupWaitsForItsTracks",
      [](Session& s)
      {
          kickAndBass(s);
          s.h.studio.setTrackPlaying(s.node["bass"], false);
      },
      [](Session& s)
      {
          s.start();
          // The bass is paused at its source, so its receiver hears nothing. That makes Learn
          // wait, unlike a track that plays but never reaches the master, which is skipped.
          ASSERT_TRUE(s.h.runUntil([&] { return s.p().learnDriver().progress().waitingGroup == ts::bass; }));
          // This short message came first; by now the longer request below has replaced it.
          EXPECT_TRUE(s.saw("Waiting for Bass."));
          EXPECT_EQ(s.p().learnDriver().progress().message,
                    "Play a section where Bass is playing, please. Learn carries on as soon "
                    "as it hears it.");
          s.h.studio.run(20000.0); // waits as long as it takes
          EXPECT_EQ(s.p().learnDriver().progress().phase, LearnPhase::measuringGroups);
          s.h.studio.setTrackPlaying(s.node["bass"], true);
          ASSERT_TRUE(s.runToIdle());
          // -1 means that no group is being waited for.
          EXPECT_EQ(s.p().learnDriver().progress().waitingGroup, -1);
      },
      LearnPhase::learnFinished, 0b0001001, "", "", nullptr },

    { "ReceiverChangesGroupAfterFirstPass", band,
      [](Session& s)
      {
          s.start();
          ASSERT_TRUE(s.runToPass(1));
          // The kick is already committed and the bass pass has begun. The notice follows the new
          // assignment, so it lists Everything else and not Bass.
          s.h.studio.setReceiverStem(s.slot["bass"], ts::everythingElse);
          s.h.studio.run(300.0);
      },
      LearnPhase::learnFinished, 1u << ts::kick, receiversChanged,
      "Stopped early. Not measured: Everything else, Vocals.", nullptr },

    { "ReceiverRemovedDuringMixRun", band,
      [](Session& s)
      {
          s.start();
          ASSERT_TRUE(
              s.h.runUntil([&] { return s.p().learnDriver().progress().phase == LearnPhase::measuringMix; }));
          // Only the mix has been under way, so there is no finished group to keep and Learn ends
          // as if it had never run.
          s.h.studio.removeReceiver(s.slot["bass"]);
          s.h.studio.run(300.0);
      },
      LearnPhase::notLearning, 0, receiversChanged, "",
      [](Session& s) { EXPECT_FALSE(s.p().matchSession().learned().learned); } },

    { "CancelWhileWaitingForAudio", kickAndBass,
      [](Session& s)
      {
          s.h.studio.setTransportPlaying(false);
          s.start();
          s.h.studio.run(900.0);
          s.p().learnDriver().cancel();
      },
      LearnPhase::notLearning, 0, "", "", nullptr },

    { "CancelDuringSilenceCheck", kickAndBass,
      [](Session& s) {
          // At this point the receivers are muted for the check, so cancelling must open them
          // again.
          cancelAt(s,
                   [](auto& p) { return p.learnDriver().progress().phase == LearnPhase::checkingSilence; });
      },
      LearnPhase::notLearning, 0, "", "",
      [](Session& s) { EXPECT_EQ(s.h.unmutedSlots(), s.bit("kick") | s.bit("bass")); } },

    { "CancelDuringMixRun", kickAndBass,
      [](Session& s)
      { cancelAt(s, [](auto& p) { return p.learnDriver().progress().phase == LearnPhase::measuringMix; }); },
      LearnPhase::notLearning, 0, "", "", nullptr },

    { "CancelInFirstPass", kickAndBass,
      [](Session& s) {
          cancelAt(s,
                   [](auto& p) { return p.learnDriver().progress().phase == LearnPhase::measuringGroups; });
      },
      LearnPhase::notLearning, 0, "", "", nullptr },

    { "CancelInSecondPassKeepsTheFirst", kickAndBass,
      [](Session& s)
      {
          // Position 1 is the bass pass. The kick's record stays valid and the session counts as
          // learned.
          cancelAt(s,
                   [](auto& p)
                   {
                       return p.learnDriver().progress().phase == LearnPhase::measuringGroups &&
                              p.learnDriver().progress().learnQueuePos == 1;
                   });
      },
      LearnPhase::learnFinished, 1u << ts::kick, "", "Stopped early. Not measured: Bass.",
      [](Session& s)
      {
          EXPECT_TRUE(s.p().matchSession().learned().learned);
          EXPECT_EQ(s.h.unmutedSlots(), s.bit("kick") | s.bit("bass"));
      } },

    { "GroupThatNeverReachesTheMasterIsSkipped",
      [](Session& s)
      {
          s.track("kick", -20.0f, ts::kick);
          // The receiver hears the bass, but no route leads to the master. The probe runs, finds
          // no carrier and leaves the mask at 0, so the group is skipped instead of holding up
          // Learn.
          s.track("bass", -22.0f, ts::bass, Studio::nowhere);
      },
      fullLearn, LearnPhase::learnFinished, 1u << ts::kick, "",
      "Learned, except Bass: it plays, but none of it reaches the master, even through the other receivers. "
      "Check its routing and learn again.",
      [](Session& s)
      {
          EXPECT_TRUE(s.saw("Bass runs through another receiver's bus. Finding which one."));
          EXPECT_EQ(s.p().matchSession().learned().passRecords[ts::bass].busValid, 0);
          EXPECT_EQ(s.p().learnDriver().progress().carrierMasks[ts::bass], 0u);
      } },

    { "SingleGroupRelearn", kickAndBass,
      [](Session& s)
      {
          fullLearn(s);
          const float kickBefore = s.p().matchSession().learned().groupRecords[ts::kick].soloLufs;
          // A copy, not a reference, so that it still holds the old values after the relearn.
          const LearnedGroup bass = s.p().matchSession().learned().groupRecords[ts::bass];
          // Drops the phases of the full learn, leaving those of the relearn to compare.
          s.h.phases.clear();
          auto& p = s.p();
          p.matchSession().changeSettings(
              [](MatchSettings::Members& m)
              {
                  m.stemAmounts[ts::kick] = { 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f };
                  m.hpHz[ts::kick] = 120.0f;
                  m.hpHz[ts::bass] = 50.0f;
              });
          // The entries follow the group index: the first is the kick's, the second belongs to a
          // group that is not relearned and must keep its trim.
          const auto memory =
              juce::JSON::parse(R"({"groups": [{"amounts": [1, 1, 1, 1, 1, 1]}, {"trimDb": 2}]})");
          p.matchSession().rememberMatch("user-1", memory);
          // Raised from -20 to -14 dB, so the new solo loudness must lie 6 dB above the old one.
          s.h.studio.setTrackLevel(s.node["kick"], -14.0f);
          s.start(ts::kick);
          // A single group skips the wait, the silence check and the mix run.
          EXPECT_EQ(s.p().learnDriver().progress().phase, LearnPhase::measuringGroups);
          ASSERT_TRUE(s.runToIdle());
          EXPECT_EQ(s.h.phases, (std::vector<int> { 3, 4 }));
          EXPECT_EQ(ts::load(block().learnGeneration), s.generationAtStart); // receivers keep their averages
          EXPECT_NEAR(s.p().matchSession().learned().groupRecords[ts::kick].soloLufs - kickBefore, 6.0f,
                      0.3f);
          // Compares the record byte for byte, so a change in any field of the bass would show.
          EXPECT_EQ(std::memcmp(&s.p().matchSession().learned().groupRecords[ts::bass], &bass, sizeof bass),
                    0);

          // Only the relearned group's settings go back to the defaults, here and in the
          // remembered matches.
          EXPECT_EQ(p.matchSession().settingsMembers().stemAmounts[ts::kick], (std::array<float, 6> {}));
          EXPECT_EQ(p.matchSession().settingsMembers().hpHz[ts::kick], 0.0f);
          EXPECT_EQ(p.matchSession().settingsMembers().hpHz[ts::bass], 50.0f);
          const auto groups = p.matchSession().rememberedMatches().at("user-1")["groups"];
          // The remembered entry had amounts alone; the reset writes the full set of defaults,
          // including the fields it lacked.
          EXPECT_EQ(juce::JSON::toString(groups[0], true),
                    R"({"amounts": [0.0, 0.0, 0.0, 0.0, 0.0, 0.0], "trimDb": 0.0, "hpHz": 0.0, "lpHz": 0.0, )"
                    R"("eqFromHz": 0, "eqToHz": 0, "widthAlgo": -1, "appliedEqOffset": 0.0})");
          EXPECT_EQ(static_cast<int>(groups[1]["trimDb"]), 2);
      },
      LearnPhase::learnFinished, 0b0001001, "", "", nullptr },

    { "RelearnOfAGroupNeverHeardKeepsItsRecords", kickAndBass,
      [](Session& s)
      {
          fullLearn(s);
          const LearnedGroup bass = s.p().matchSession().learned().groupRecords[ts::bass];
          const LearnedPass bassPass = s.p().matchSession().learned().passRecords[ts::bass];
          // Unplugged after a good learn, so the relearn finds neither a direct path nor a
          // carrier. The old records must survive: the bass still counts as valid although the
          // notice names it.
          s.h.studio.setDestination(s.node["bass"], Studio::nowhere);
          s.start(ts::bass);
          ASSERT_TRUE(s.runToIdle());
          EXPECT_EQ(std::memcmp(&s.p().matchSession().learned().groupRecords[ts::bass], &bass, sizeof bass),
                    0);
          EXPECT_EQ(
              std::memcmp(&s.p().matchSession().learned().passRecords[ts::bass], &bassPass, sizeof bassPass),
              0);
      },
      LearnPhase::learnFinished, 0b0001001, "",
      "Learned, except Bass: it plays, but none of it reaches the master, even through the other receivers. "
      "Check its routing and learn again.",
      nullptr },
};

// GoogleTest finds this through the namespace of Scenario, so the two must stay together. Without
// it a failure would print the raw bytes of the row.
void PrintTo(const Scenario& s, std::ostream* os)
{
    *os << s.name;
}

class LearnScenario : public ::testing::TestWithParam<Scenario>
{
};

TEST_P(LearnScenario, EndsAsExpected)
{
    const Scenario& row = GetParam();
    Session s;
    row.build(s);
    row.drive(s);
    // Fatal failures inside build or drive only return from those functions. Stopping here keeps
    // the comparisons from adding misleading errors about a half-finished run.
    if (HasFatalFailure())
        return;
    auto& p = s.p();
    EXPECT_EQ(p.learnDriver().progress().phase, row.phase);
    EXPECT_EQ(validGroups(p), row.validGroups);
    EXPECT_EQ(p.learnDriver().progress().message, juce::String(row.message));
    EXPECT_EQ(p.learnDriver().progress().notice, juce::String(row.notice));
    if (row.check)
        row.check(s);
}

// Names the tests after the rows, as in Studio/LearnScenario.EndsAsExpected/HappyPath, so that one
// scenario can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Studio, LearnScenario, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
