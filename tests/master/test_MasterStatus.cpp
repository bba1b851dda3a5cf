// The status object and the meter poll, called through the page's function table against a
// shared block the test writes slot by slot, hostile slots among them.

#include "MasterShellSupport.h"
#include "master/MasterProcessor.h"

#include "master/MasterPage.h"
#include "master/MasterStatus.h"
#include "tests/master/MatchFixtures.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

using namespace shelltest;
namespace ts = TonequillShared;

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Owns a processor and the function table built from it. The table's initializer dereferences p,
// so p must stay declared first. Destruction runs in reverse, so the table goes before the
// processor it was made from.
struct Page
{
    std::unique_ptr<MasterProcessor> p = makeProcessor();
    NativeFunctionTable table = MasterPage::makeFunctions(*p);

    juce::var call(const char* name) { return table.callNow(name, {}); }

    // Writes straight into the shared block, as a receiver in another process would, so the block
    // must be mapped when this is called. A group code of -1 means none. The slot comes back by
    // reference so that a test can spoil single fields afterwards, such as the heartbeat that is
    // stamped with the current time here.
    ts::ReceiverSlot& receiver(int index, int32_t resolved, int32_t assigned, int32_t guessed)
    {
        auto& s = p->blockLink().get()->slots[index];
        s.ownerId = 500 + index;
        s.heartbeatMs = ts::heartbeatNowMs();
        s.resolvedStem = resolved;
        s.assignedStem = assigned;
        s.guessedStem = guessed;
        return s;
    }
};

/** Raw name bytes as another process may leave them: no NUL needed. */
void rawName(ts::ReceiverSlot& slot, const std::string& bytes)
{
    // Covers the whole array, so no byte of an earlier name survives. A shorter string is padded
    // with NULs, while one of 64 bytes or more leaves no terminator at all.
    for (size_t i = 0; i < sizeof slot.trackName; ++i)
        slot.trackName[i] = i < bytes.size() ? bytes[i] : '\0';
    // The even value 2 stands for a finished write, so the raw bytes above are read as a name.
    // Slot 10 below gets the odd value 3 for the opposite case.
    slot.nameSeq = 2;
}

// Lists the property names in the order they were added, which is also the order they are written
// as JSON. A var that is no object gives an empty list, so a missing section fails the comparison
// instead of crashing.
juce::StringArray keysOf(const juce::var& object)
{
    juce::StringArray keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& property : o->getProperties())
            keys.add(property.name.toString());
    return keys;
}

} // namespace

// Fills seven slots, takes one status from them and checks it section by section, then polls the
// meters from the same block. Slots 0, 2, 5, 9 and 10 are alive and must be listed. Slots 7 and 8
// have old heartbeats and must vanish from the receiver list, the panels and the meters.
TEST(MasterStatus, EveryKeyInOrderAndHostileSlotsReadSafely)
{
    Page page;
    auto& bass = page.receiver(0, 3, -1, 3);
    ts::writeTrackName(bass, "Bass DI");
    bass.meterDb = -12.0f;
    // Differs from meterDb on purpose: the receiver list must show -12 and the meter poll -15, so
    // a mix-up of the two fields would be seen.
    bass.postMeterDb = -15.0f;
    bass.appliedGainDb = 1.5f;

    // Hostile: no NUL in 64 bytes of two-byte characters, every float non-finite,
    // excluded by the user.
    auto& wide = page.receiver(2, -1, 7, -1);
    // Each pass adds two bytes, so the loop stops at exactly 64 after 32 characters. The name then
    // fills the field to its last byte, and a reader that looks for a NUL would run on into the
    // next field.
    std::string accents;
    while (accents.size() < 64)
        accents += "\xc3\xa9";
    rawName(wide, accents);
    // The three bad values land on different floors: this one becomes -100 in the receiver list,
    // the infinite output meter becomes -100 in the meter poll, and the infinite gain becomes 0.
    wide.meterDb = notANumber;
    wide.postMeterDb = inf;
    wide.appliedGainDb = -inf;

    // The group's second member, assigned by the user: it represents the group.
    auto& bassBus = page.receiver(5, 3, 3, -1);
    // The bytes ff and fe can't occur in UTF-8. The name is expected to end before the first of
    // them, so the readable tail is dropped as well and "Bus" remains.
    rawName(bassBus, "Bus\xff\xfe tail");
    // Loudness, spectrum and width have floors of their own: the Bass panel must show -70 for this
    // value, -80 for the infinite spectrum and -60 for the width band set below.
    bassBus.shortTermLufs = notANumber;
    for (auto& v : bassBus.analysis.ltas)
        v = -inf;
    bassBus.analysis.width[1] = notANumber;

    page.receiver(7, 2, -1, 2).heartbeatMs = ts::heartbeatNowMs() - 10000; // gone quiet
    // For a clock at or above zero, now minus INT64_MIN doesn't fit in 64 bits. An age worked out
    // by plain signed subtraction would overflow and could come out negative, which would pass for
    // fresh.
    page.receiver(8, 2, -1, 2).heartbeatMs = INT64_MIN;                    // far past: never alive
    // The name set next is 63 letters plus the first byte of a two-byte character, 64 bytes in
    // all. The lone lead byte must be dropped, leaving the 63 letters.
    auto& odd = page.receiver(9, 99, -1, -1);                              // a code no group has
    rawName(odd, std::string(63, 'a') + "\xc3");                           // cut inside a character
    page.receiver(10, 1, -1, 1).nameSeq = 3;                               // a writer that never finished

    const auto status = page.call("getStatus");
    // The comparison covers order as well as names, so adding, renaming or moving a status key
    // fails here until the list is changed to match.
    EXPECT_EQ(keysOf(status), juce::StringArray({ "phase",
                                                  "progress",
                                                  "error",
                                                  "profileValid",
                                                  "sourceName",
                                                  "jobName",
                                                  "mixLufs",
                                                  "mixMeterDb",
                                                  "masterLtas",
                                                  "separatorInstalled",
                                                  "importUnavailable",
                                                  "build",
                                                  "widthAlgo",
                                                  "settingsDirty",
                                                  "settingsVersion",
                                                  "autoEqMode",
                                                  "sideEq",
                                                  "knobDefaults",
                                                  "tunedMatches",
                                                  "tunedGroups",
                                                  "currentMatchId",
                                                  "mixProfile",
                                                  "stems",
                                                  "preview",
                                                  "capturePending",
                                                  "capturePendingName",
                                                  "helper",
                                                  "setup",
                                                  "comparison",
                                                  "learn",
                                                  "audition",
                                                  "panels",
                                                  "receivers" }));
    EXPECT_EQ(keysOf(status["knobDefaults"]), juce::StringArray({ "amountGlobal", "amountEq", "amountBalance",
                                                                  "amountWidth", "eqSmoothing" }));
    EXPECT_EQ(keysOf(status["mixProfile"]),
              juce::StringArray({ "valid", "lufs", "peak", "crest", "spread", "hit", "ltas", "width" }));
    EXPECT_EQ(status["stems"].size(), 7);
    EXPECT_EQ(keysOf(status["preview"]), juce::StringArray({ "state", "name", "durationSec", "selStartSec",
                                                             "selLenSec", "posSec", "playing", "error" }));
    EXPECT_EQ(keysOf(status["helper"]),
              juce::StringArray({ "alive", "status", "recordState", "recordSeconds", "meterDb" }));
    EXPECT_EQ(keysOf(status["setup"]),
              juce::StringArray({ "confirmed", "problem", "drumMode", "absentMask" }));
    EXPECT_EQ(keysOf(status["comparison"]), juce::StringArray({ "before", "levelMatch", "ready", "gainDb" }));
    EXPECT_EQ(
        keysOf(status["learn"]),
        juce::StringArray({ "state", "message", "stageIndex", "stageCount", "stageProgress", "stageName",
                            "learned", "stale", "activeStem", "waitingStem", "notice", "mixLufs" }));
    EXPECT_EQ(keysOf(status["audition"]),
              juce::StringArray({ "stem", "mode", "loading", "mixAvailable", "preset" }));
    // An assertion that ends the test, since the checks below index into the panels. There is one
    // panel for each group, 0 to 6, whether or not it has a receiver.
    ASSERT_EQ(status["panels"].size(), 7);
    EXPECT_EQ(keysOf(status["panels"][0]),
              juce::StringArray(
                  { "stem",          "stemName",      "hasReceiver",  "slotIndex",      "receiverName",
                    "busLufs",       "learnedValid",  "corrEqDb",     "corrFineDb",     "eqScalePeakDb",
                    "busFineDb",     "refFineDb",     "corrGainDb",   "corrDynamicsDb", "corrSpreadDb",
                    "hpHz",          "lpHz",          "widthAlgo",    "trimDb",         "eqFromHz",
                    "eqToHz",        "corrSideDb",    "soloLufs",     "hitLufs",        "amounts",
                    "memberCount",   "memberNames",   "memberSlots",  "learnedMembers", "nested",
                    "busLtas",       "busWidth",      "learnedWidth", "learnedCrestDb", "learnedSpreadDb",
                    "busPrintValid", "refPrintValid", "busSideDb",    "refSideDb",      "corrSynthDb",
                    "autoTech",      "autoParamMs",   "autoSideDb",   "autoSynthDb" }));

    // Receivers: live slots only, in slot order, every name well-formed and within 64 bytes.
    const auto& receivers = *status["receivers"].getArray();
    // Seven slots were written, but the two with old heartbeats are left out. The loop below pairs
    // rows by position, so the count has to be right first.
    ASSERT_EQ(receivers.size(), 5);
    EXPECT_EQ(keysOf(receivers[0]),
              juce::StringArray({ "slotIndex", "name", "resolvedStem", "override", "categoryKnown",
                                  "stemName", "appliedGainDb", "meterDb" }));
    // One row per live slot. The field called override holds the user's own assignment, with -1
    // for none, and known tells whether the group code is one the program has.
    struct Expected
    {
        int slot;
        juce::String name;
        int resolved, override;
        bool known;
        const char* stemName;
        double gain, meter;
    };
    // Excluded and unknown are told apart here. Slot 2 carries the user's choice 7 and no resolved
    // group, which counts as known though it is named "None". Slot 9 passes its code 99 through
    // unchanged but is flagged unknown. Slots 5, 9 and 10 had no gain or meter written, so they
    // read 0.
    const std::vector<Expected> expected {
        { 0, "Bass DI", 3, -1, true, "Bass", 1.5, -12.0 },
        { 2, juce::String::fromUTF8(accents.data(), 64), -1, 7, true, "None", 0.0, -100.0 },
        { 5, "Bus", 3, 3, true, "Bass", 0.0, 0.0 },
        { 9, juce::String(std::string(63, 'a')), 99, -1, false, "None", 0.0, 0.0 },
        { 10, "", 1, -1, true, "Snare", 0.0, 0.0 },
    };
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto& e = expected[i];
        const auto& r = receivers[static_cast<int>(i)];
        SCOPED_TRACE(e.slot);
        EXPECT_EQ(static_cast<int>(r["slotIndex"]), e.slot);
        EXPECT_EQ(r["name"].toString(), e.name);
        // Counts bytes, not characters: the name in slot 2 is 32 characters long but takes the
        // full 64 bytes.
        EXPECT_LE(r["name"].toString().getNumBytesAsUTF8(), 64u);
        EXPECT_EQ(static_cast<int>(r["resolvedStem"]), e.resolved);
        EXPECT_EQ(static_cast<int>(r["override"]), e.override);
        EXPECT_EQ(static_cast<bool>(r["categoryKnown"]), e.known);
        EXPECT_EQ(r["stemName"].toString(), e.stemName);
        EXPECT_DOUBLE_EQ(static_cast<double>(r["appliedGainDb"]), e.gain);
        EXPECT_DOUBLE_EQ(static_cast<double>(r["meterDb"]), e.meter);
    }

    // The Bass panel: both members in slot order; the user's assignment picks the higher slot.
    const auto bassPanel = status["panels"][3];
    EXPECT_EQ(bassPanel["stemName"].toString(), "Bass");
    EXPECT_EQ(static_cast<int>(bassPanel["memberCount"]), 2);
    // Comparing the one-line JSON text checks the values, their number and their order in one go.
    EXPECT_EQ(juce::JSON::toString(bassPanel["memberSlots"], true), "[0, 5]");
    EXPECT_EQ(juce::JSON::toString(bassPanel["memberNames"], true), R"(["Bass DI", "Bus"])");
    // Slot 0 comes first and is in the same group, but only through a guess. Slot 5 was assigned
    // by the user, so it supplies the panel's slot, name, loudness and curves.
    EXPECT_EQ(static_cast<int>(bassPanel["slotIndex"]), 5);
    EXPECT_EQ(bassPanel["receiverName"].toString(), "Bus");
    EXPECT_DOUBLE_EQ(static_cast<double>(bassPanel["busLufs"]), -70.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(bassPanel["busLtas"][0]), -80.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(bassPanel["busWidth"][1]), -60.0);
    EXPECT_FALSE(static_cast<bool>(status["panels"][2]["hasReceiver"])); // its slots are not alive
    EXPECT_EQ(status["setup"]["problem"].toString(), "");

    // The page parses what it gets: no NaN or infinity reaches the text.
    const auto text = juce::JSON::toString(status, true);
    // This is a plain substring search that ignores case, so names and keys count too. A receiver
    // called "Tenant" would fail it, because the word contains "nan".
    EXPECT_FALSE(text.containsIgnoreCase("nan")) << text;
    EXPECT_FALSE(text.containsIgnoreCase("inf")) << text;

    // The meter poll: the same live slots, the output meter, floors for non-finite values.
    EXPECT_EQ(juce::JSON::toString(page.call("getMeters"), true),
              R"([{"slotIndex": 0, "meterDb": -15.0}, {"slotIndex": 2, "meterDb": -100.0}, )"
              R"({"slotIndex": 5, "meterDb": 0.0}, {"slotIndex": 9, "meterDb": 0.0}, )"
              R"({"slotIndex": 10, "meterDb": 0.0}])");
}

// Walks the set-up message through its states: no receiver, only an excluded one, one with a
// group, and no shared block at all. Being listed is not enough to clear the message; a receiver
// must belong to a group.
TEST(MasterStatus, SetUpProblemFollowsTheReceivers)
{
    Page page;
    // Asks for a new status on each call, so every check sees the slots as they are at that
    // moment.
    auto problem = [&] { return page.call("getStatus")["setup"]["problem"].toString(); };
    const juce::String none = "Put a Tonequill Receiver on a track or bus to get started.";
    EXPECT_EQ(problem(), none);

    page.receiver(4, -1, 7, -1); // excluded: listed, but nothing to match
    EXPECT_EQ(problem(), none);
    EXPECT_EQ(page.call("getStatus")["receivers"].size(), 1);

    page.receiver(6, 5, -1, 5);
    EXPECT_EQ(problem(), "");

    // Kept so that the same block can be put back at the end, after the link has been pointed at
    // nothing.
    auto* block = page.p->blockLink().get();
    page.p->blockLink().use(nullptr);
    const auto unmapped = page.call("getStatus");
    // Without a block the message differs from the one for an empty block, and the slot 6 receiver
    // that had just cleared it no longer counts.
    EXPECT_EQ(unmapped["setup"]["problem"].toString(), "Waiting for receivers.");
    EXPECT_EQ(unmapped["receivers"].size(), 0);
    EXPECT_FALSE(static_cast<bool>(unmapped["panels"][5]["hasReceiver"]));
    EXPECT_EQ(page.call("getMeters").size(), 0);
    // Puts the saved block back, so the processor is torn down with the block it started with.
    page.p->blockLink().use(block);
}

// Feeds hand-made run states straight to gatherLearn, without a processor, and checks the stage
// number, name and progress that come out.
TEST(MasterStatus, LearnStagesOfFullAndSingleGroupLearns)
{
    LearnRun run;
    // The fields from phase to lengthMs are written into the run; those from index on are what the
    // snapshot must then hold.
    struct Case
    {
        LearnPhase phase;
        std::vector<int32_t> queue;
        int pos;
        bool single;
        PassStage stage;
        float passMs, lengthMs;
        int index, count;
        const char* name;
        double progress;
        int active;
    };
    // In a full Learn the mix is stage 0, so four queued groups make five stages and queue
    // position 1 is stage 2. A single-group Learn has no mix stage: stage 0 of 1. Progress is
    // passMs over lengthMs, held within 0 and 1: 2500 of 5000 gives 0.5, 9000 of 5000 gives 1,
    // -500 gives 0, and a zero length gives 0. While a group pass is still listening it stays 0. A
    // position past the queue's end gives stage 0, no name and group -1.
    const std::vector<Case> cases {
        { measuringGroups,
          { 0, 1, 3, 5 },
          1,
          false,
          PassStage::measuringRun,
          2500,
          5000,
          2,
          5,
          "Snare",
          0.5,
          1 },
        { measuringGroups,
          { 0, 1, 3, 5 },
          3,
          false,
          PassStage::listening,
          2500,
          5000,
          4,
          5,
          "Vocals",
          0.0,
          5 },
        { measuringGroups, { 0, 1, 3, 5 }, 4, false, PassStage::measuringRun, 0, 5000, 0, 5, "", 0.0, -1 },
        { measuringGroups,
          { 4 },
          0,
          true,
          PassStage::measuringRun,
          9000,
          5000,
          0,
          1,
          "Everything else",
          1.0,
          4 },
        { checkingSilence, { 0, 1 }, 0, false, PassStage::listening, 0, 0, 0, 3, "your routing", 0.0, -1 },
        { measuringMix, { 0, 1 }, 0, false, PassStage::listening, -500, 4000, 0, 3, "your mix", 0.0, -1 },
        { measuringMix, { 0, 1 }, 0, false, PassStage::listening, 1000, 4000, 0, 3, "your mix", 0.25, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.name) + " " + juce::String(c.pos));
        run.phase = c.phase;
        // The run is reused for every case, so the queue is cleared first. Otherwise the one-entry
        // queue { 4 } would keep the tail of the four-entry queue before it.
        run.learnQueue = {};
        std::copy(c.queue.begin(), c.queue.end(), run.learnQueue.begin());
        run.learnQueueCount = static_cast<int32_t>(c.queue.size());
        run.learnQueuePos = c.pos;
        run.singleGroupRelearn = c.single;
        run.passStage = c.stage;
        run.passMs = c.passMs;
        run.passLengthMs = c.lengthMs;
        // Set in every case, yet it may show only while groups are being measured. In the other
        // phases the snapshot must say -1.
        run.waitingGroup = 2;
        MasterStatus::Snapshot learn;
        MasterStatus::gatherLearn(run, learn);
        EXPECT_EQ(learn.learnPhase, static_cast<int>(c.phase));
        EXPECT_EQ(learn.stageIndex, c.index);
        EXPECT_EQ(learn.stageCount, c.count);
        EXPECT_EQ(learn.stageName, c.name);
        EXPECT_DOUBLE_EQ(static_cast<double>(learn.stageProgress), c.progress);
        EXPECT_EQ(learn.activeStem, c.active);
        EXPECT_EQ(learn.waitingStem, c.phase == measuringGroups ? 2 : -1);
    }
}

// Checks which record each panel figure is taken from. Member values and pass values are set
// apart, so the number in the status tells its source.
TEST(MasterStatus, LearnedPanelsTakeTheirSourcesAndRoundTheirCurves)
{
    Page page;
    auto& p = *page.p;
    EXPECT_EQ(juce::JSON::toString(page.call("getEqCurves"), true),
              "[null, null, null, null, null, null, null]"); // before any Learn

    // A copy, so the edits below don't reach the session until adoptLearned is called.
    auto learned = p.matchSession().learned();
    learned.learned = true;
    // Kick (0): one member, but it also sounds in the Drum bus pass (6 carries bit 0).
    // Bass (3): learned with two receivers. Snare (1): one member, a flat correction.
    for (int g : { 0, 1, 3, 6 })
    {
        auto& r = learned.groupRecords[static_cast<size_t>(g)];
        r.valid = 1;
        r.correction.eqGainDb.fill(0.5f * g);
        // Member spectra start at -30 and pass spectra at -10, each lowered by the group index.
        // Snare reading -31 therefore comes from its member, and Bass reading -13 from its pass.
        r.memberLtas[0] = -30.0f - g;
        r.memberWidth[0] = -20.0f - g;
        r.memberCrestDb = 9.0f;
        auto& pass = learned.passRecords[static_cast<size_t>(g)];
        pass.busValid = 1;
        // Only Bass has two receivers. One member can stand for its whole group; with two, the
        // figures must come from the pass.
        pass.memberCount = g == 3 ? 2 : 1;
        pass.busLtas[0] = -10.0f - g;
        pass.busWidth[0] = -5.0f - g;
        pass.busCrestDb = 12.0f;
        pass.memberSpreadDb = 3.0f;
        pass.busSpreadDb = 4.0f;
        learned.busFinePrints[static_cast<size_t>(g)].valid = 1;
        learned.memberFinePrints[static_cast<size_t>(g)].valid = 1;
        learned.busWidthPrints[static_cast<size_t>(g)].valid = 1;
    }
    learned.passRecords[6].carrierGroups = 1u << 0;
    learned.busFinePrints[0].fineDb[0] = 0.125f; // halves away from zero at the 0.1 step
    learned.busFinePrints[0].fineDb[1] = -0.05f;
    // A non-finite point must not break the curve: it is sent as the floor, -80.
    learned.busFinePrints[0].fineDb[2] = notANumber;
    p.matchSession().adoptLearned(learned);
    // Taken as a copy once the learned data is in place, then changed and handed back, so the
    // session ends up with the hand-made curves.
    auto outputs = p.matchSession().correctionOutputs();
    outputs.groupFineDb[0].fill(0.0f);
    // One point above the flat limit keeps the whole curve, zeros included. Correction curves are
    // rounded to two decimals, giving 1.23, while the bus curve above has one.
    outputs.groupFineDb[0][5] = 1.23456f;
    outputs.groupFineDb[1].fill(0.004f); // flat within 0.005 dB
    outputs.eqScalePeakDb[0] = 6.0f;
    p.matchSession().adoptCorrectionOutputs(outputs);

    // One status serves all the checks below, so the panels are compared within a single snapshot.
    const auto panels = MasterStatus::makeStatusVar(p)["panels"];
    const auto kick = panels[0], snare = panels[1], bass = panels[3];
    EXPECT_TRUE(static_cast<bool>(kick["learnedValid"]));
    EXPECT_DOUBLE_EQ(static_cast<double>(kick["busLtas"][0]), -10.0);      // from the pass
    EXPECT_DOUBLE_EQ(static_cast<double>(kick["learnedWidth"][0]), -20.0); // from its member
    // Crest and spread follow the member here, 9 and 3, although the spectrum above is the pass's.
    // Bass shows the pass's 12 and 4 instead.
    EXPECT_DOUBLE_EQ(static_cast<double>(kick["learnedCrestDb"]), 9.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(kick["learnedSpreadDb"]), 3.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(kick["busFineDb"][0]), 0.1);
    EXPECT_DOUBLE_EQ(static_cast<double>(kick["busFineDb"][1]), -0.1);
    EXPECT_DOUBLE_EQ(static_cast<double>(kick["busFineDb"][2]), -80.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(kick["corrFineDb"][5]), 1.23);
    EXPECT_DOUBLE_EQ(static_cast<double>(kick["corrFineDb"][6]), 0.0);
    EXPECT_EQ(kick["refFineDb"].size(), 0); // no reference loaded
    EXPECT_FALSE(static_cast<bool>(kick["nested"]));
    EXPECT_TRUE(static_cast<bool>(panels[6]["nested"]));

    EXPECT_DOUBLE_EQ(static_cast<double>(snare["busLtas"][0]), -31.0); // its member's analysis
    // Every point is 0.004, so the curve counts as flat and is sent as an empty array. The 16 EQ
    // gains are still sent.
    EXPECT_EQ(snare["corrFineDb"].size(), 0);
    EXPECT_EQ(snare["corrEqDb"].size(), 16);

    EXPECT_DOUBLE_EQ(static_cast<double>(bass["busLtas"][0]), -13.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(bass["learnedWidth"][0]), -8.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(bass["learnedCrestDb"]), 12.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(bass["learnedSpreadDb"]), 4.0);
    EXPECT_EQ(static_cast<int>(bass["learnedMembers"]), 2);
    // Group 2 was left out of the loop above, so its panel is not valid and its curves are empty.
    // In getEqCurves the same group is a null entry.
    EXPECT_FALSE(static_cast<bool>(panels[2]["learnedValid"]));
    EXPECT_EQ(panels[2]["busFineDb"].size(), 0);

    // The curves the knobs redraw from follow the same rounding and the same empty rule.
    const auto curves = page.call("getEqCurves");
    EXPECT_TRUE(curves[2].isVoid());
    EXPECT_EQ(juce::JSON::toString(curves[0]["fine"], true), juce::JSON::toString(kick["corrFineDb"], true));
    EXPECT_EQ(curves[1]["fine"].size(), 0);
    EXPECT_DOUBLE_EQ(static_cast<double>(curves[0]["peak"]), 6.0);
    // The gain was filled as 0.5 times the group index, so group 6 gives 3.
    EXPECT_DOUBLE_EQ(static_cast<double>(curves[6]["eq"][3]), 3.0);
}

// Checks that tuning is collected from the live settings and the remembered matches alike, then
// the preview times, the stale flag and the search for the reference mix.
TEST(MasterStatus, SummaryFlagsTunedGroupsAndMatches)
{
    Page page;
    auto& p = *page.p;
    auto status = [&] { return MasterStatus::makeStatusVar(p); };
    EXPECT_EQ(static_cast<int>(status()["tunedGroups"]), 0);

    p.matchSession().enterMatch("user-a");
    // Captures the settings anew on each call. Objects in a juce::var are shared by reference, so
    // reusing one capture for both matches would carry the trim change of "user-b" into "user-a".
    const auto untouched = [&] {
        return MatchSettings::capture(p.matchSession().parameterValues(), p.matchSession().settingsMembers());
    };
    auto remembered = untouched();
    remembered["groups"][4].getDynamicObject()->setProperty("trimDb", 3.0);
    p.matchSession().rememberMatch("user-b", remembered);
    // Stored before the live EQ range is changed, so the remembered copy of "user-a" stays
    // untouched. Its place among the tuned matches must then come from the live settings.
    p.matchSession().rememberMatch("user-a", untouched());
    // A limited EQ range is tuned, whatever the amounts.
    p.matchSession().changeSettings([](MatchSettings::Members& m) { m.eqFromHz[2] = 300.0f; });
    auto defaults = p.matchSession().userDefaults();
    defaults.eqAuto = false;
    // A mode is set although auto EQ is off. The status must give -1, not this leftover 2.
    defaults.eqAutoMode = 2;
    p.matchSession().setUserDefaults(defaults);

    const auto s = status();
    // Bit 2 comes from the live EQ range and bit 4 from the trim remembered for "user-b": 4 + 16 =
    // 20.
    EXPECT_EQ(static_cast<int>(s["tunedGroups"]), (1 << 2) | (1 << 4));
    EXPECT_EQ(static_cast<int>(s["autoEqMode"]), -1);
    EXPECT_EQ(juce::JSON::toString(s["tunedMatches"], true), R"(["user-a", "user-b"])"); // no id twice

    // Preview positions are seconds at the host rate; before the host prepared us, 44100.
    p.monitoring().previewStage().previewRegionStart = 88200;
    // At 44100 samples a second, 22050 samples are 0.5 s and the start at 88200 is 2 s.
    p.monitoring().previewStage().previewRegionLength = 22050;
    const auto preview = status()["preview"];
    EXPECT_DOUBLE_EQ(static_cast<double>(preview["selStartSec"]), 2.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(preview["selLenSec"]), 0.5);

    // Stale: a receiver came since the last Learn.
    page.receiver(3, 5, -1, 5);
    matchtest::changeLearned(p.matchSession(), [&](Learned& l) { l.learned = true; });
    // Records the receivers as they are with slot 3 in place, which is what stale is judged
    // against. Writing slot 4 afterwards changes the signature and turns the flag on.
    p.learnDriver().setLearnedSignature(p.blockLink().receiverSignature());
    EXPECT_FALSE(static_cast<bool>(status()["learn"]["stale"]));
    page.receiver(4, 1, -1, 1);
    EXPECT_TRUE(static_cast<bool>(status()["learn"]["stale"]));

    // The data folder's "stems" holds the reference mix to audition.
    EXPECT_FALSE(static_cast<bool>(status()["audition"]["mixAvailable"]));
    const auto mix = p.monitoring().auditionStemsDir().getChildFile("mix.wav");
    ASSERT_TRUE(mix.getParentDirectory().createDirectory());
    // Four letters are no playable audio, but they will do: the flag must turn true because the
    // file is there.
    ASSERT_TRUE(mix.replaceWithText("RIFF"));
    EXPECT_TRUE(static_cast<bool>(status()["audition"]["mixAvailable"]));
    // The file would outlive the processor, and this part of the test starts by expecting no mix.
    mix.deleteFile();
}
