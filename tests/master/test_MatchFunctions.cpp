// The page's Learn, comparison, group-setting and defaults functions, called through the
// same table the page calls, against a processor with a mapped block in a private data folder.

#include "MasterShellSupport.h"
#include "master/MasterProcessor.h"

#include "master/MasterPage.h"
#include "tests/master/MatchFixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

using namespace shelltest;
using TonequillShared::heartbeatNowMs;

namespace
{
// The processor is declared before the table because members are initialised in that order and the
// table is built from `*p`. On destruction the table goes first, so its functions do not outlive
// the processor.
struct Page
{
    std::unique_ptr<MasterProcessor> p = makeProcessor();
    NativeFunctionTable table = MasterPage::makeFunctions(*p);

    juce::var call(const char* name, juce::Array<juce::var> args = {}) { return table.callNow(name, args); }

    void liveReceiver(int slot, int32_t stem)
    {
        auto& s = p->blockLink().get()->slots[slot];
        // The owner is non-zero and differs from slot to slot, and the heartbeat is the present
        // time, so the slot counts as claimed and live.
        s.ownerId = 900 + slot;
        s.heartbeatMs = heartbeatNowMs();
        s.resolvedStem = stem;
    }
};
} // namespace

// Every setter answers true, whether it stored the value, limited it or ignored the call, so the
// answer tells a page nothing about what was kept. The stored settings are what has to be checked.
TEST(MatchFunctions, GroupSettersClampSkipBadGroupsAndAlwaysAnswerTrue)
{
    Page page;
    auto& p = *page.p;
    struct Case
    {
        const char* name;
        juce::Array<juce::var> args;
        std::function<float()> stored;
        float expected;
    };
    // The limits depend on the place. Amount kind 3 stops at 0 while kind 0 goes down to -1; a low
    // cut of 10 rises to 20, but 0 or less is stored as 0. The two ends of an EQ range are limited
    // separately, so 5000 to 200 is kept. An unknown algorithm becomes -1 for a group, while the
    // global one goes to its nearest end, 0 or 3.
    const std::vector<Case> cases {
        { "setStemAmount",
          { 2, 3, -0.5 },
          [&] { return p.matchSession().settingsMembers().stemAmounts[2][3]; },
          0.0f },
        { "setStemAmount",
          { 2, 0, -3.0 },
          [&] { return p.matchSession().settingsMembers().stemAmounts[2][0]; },
          -1.0f },
        { "setStemAmount",
          { 1, 4, 0.25 },
          [&] { return p.matchSession().settingsMembers().stemAmounts[1][4]; },
          0.25f },
        { "setStemFilter", { 0, 10, 0 }, [&] { return p.matchSession().settingsMembers().hpHz[0]; }, 20.0f },
        { "setStemFilter", { 0, 10, 0 }, [&] { return p.matchSession().settingsMembers().lpHz[0]; }, 0.0f },
        { "setStemFilter",
          { 4, -5, 30000 },
          [&] { return p.matchSession().settingsMembers().hpHz[4]; },
          0.0f },
        { "setStemFilter",
          { 4, -5, 30000 },
          [&] { return p.matchSession().settingsMembers().lpHz[4]; },
          20000.0f },
        { "setStemEqRange",
          { 1, 6000, 100 },
          [&] { return p.matchSession().settingsMembers().eqFromHz[1]; },
          5000.0f },
        { "setStemEqRange",
          { 1, 6000, 100 },
          [&] { return p.matchSession().settingsMembers().eqToHz[1]; },
          200.0f },
        { "setStemTrim", { 3, 40 }, [&] { return p.matchSession().settingsMembers().trimDb[3]; }, 24.0f },
        { "setStemWidthAlgo",
          { 4, 4 },
          [&] { return float(p.matchSession().settingsMembers().groupWidthAlgo[4]); },
          -1.0f },
        { "setStemWidthAlgo",
          { 5, 2 },
          [&] { return float(p.matchSession().settingsMembers().groupWidthAlgo[5]); },
          2.0f },
        { "setWidthAlgo", { 9 }, [&] { return float(p.matchSession().settingsMembers().widthAlgo); }, 3.0f },
        { "setWidthAlgo", { -1 }, [&] { return float(p.matchSession().settingsMembers().widthAlgo); }, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.name) + " " + juce::JSON::toString(juce::var(c.args), true));
        EXPECT_EQ(page.call(c.name, c.args), juce::var(true));
        // `stored` is a function and not a value because it has to read the setting after the
        // call. Setters with two results appear twice in the table, once for each stored field.
        EXPECT_FLOAT_EQ(c.stored(), c.expected);
    }

    // Stems outside 0..6, bad kinds and missing arguments change nothing.
    const auto before = p.matchSession().settingsMembers().stemAmounts;
    for (const auto& args :
         std::vector<juce::Array<juce::var>> { { 7, 0, 0.5 }, { -1, 0, 0.5 }, { 0, 6, 0.5 }, { 0, 0 } })
        EXPECT_EQ(page.call("setStemAmount", args), juce::var(true));
    // The whole table is compared, so a bad index that landed in some other group or kind would
    // show as well.
    EXPECT_EQ(p.matchSession().settingsMembers().stemAmounts, before);

    // A trim restarts the level match.
    p.monitoring().words().levelMatchGainDb = 3.0f;
    // The gain drops to 0 within the call itself; no timer tick runs between the setter and the
    // check.
    page.call("setStemTrim", { 0, 1.5 });
    EXPECT_FLOAT_EQ(p.monitoring().levelMatchGain(), 0.0f);
}

// The stem is limited to -1..7, so 9 and the largest integer both become 7 and -7 becomes -1. The
// slot is treated differently: one outside the range is refused, because moving it to the nearest
// slot would reassign a receiver the page did not name.
TEST(MatchFunctions, AssignReceiverWritesOnlyAGroupCodeIntoARealSlot)
{
    Page page;
    auto& slots = page.p->blockLink().get()->slots;
    struct Case
    {
        int slot, stem, expected;
    };
    for (const auto& c : std::vector<Case> { { 0, 9, 7 }, { 1, 3, 3 }, { 2, -7, -1 }, { 3, 2147483647, 7 } })
    {
        EXPECT_EQ(page.call("assignReceiver", { c.slot, c.stem }), juce::var(true));
        EXPECT_EQ(slots[c.slot].assignedStem, c.expected) << c.slot;
    }
    slots[23].assignedStem = -1;
    // If 24 were limited to the last slot, the 3 would turn up in slot 23. The third call leaves
    // out the stem, which must not be read as a 0.
    page.call("assignReceiver", { 24, 3 });
    page.call("assignReceiver", { -1, 3 });
    page.call("assignReceiver", { 23 });
    EXPECT_EQ(slots[23].assignedStem, -1);
}

TEST(MatchFunctions, AnAuditionModeTheRenderThreadDoesNotKnowIsNeverStored)
{
    Page page;
    auto& p = *page.p;
    page.liveReceiver(0, 5);
    page.liveReceiver(1, 3);

    // The arguments are stem and mode. Mode 1 solos a group of live receivers, and mode 2, used
    // further down, plays a stem file.
    page.call("setAudition", { 5, 1 });
    EXPECT_EQ(p.monitoring().auditionStage().auditionState.load(), AuditionStage::soloGroup);
    EXPECT_EQ(p.monitoring().auditionStage().auditionStem.load(), 5);

    // The first two pairs have a mode outside the known ones, the last two a stem outside the
    // range.
    for (const auto& args : std::vector<juce::Array<juce::var>> { { 5, 3 }, { 5, -4 }, { 9, 1 }, { -2, 2 } })
    {
        SCOPED_TRACE(juce::JSON::toString(juce::var(args), true));
        // A valid audition is started before each bad call. Without it, `off` could simply be left
        // over from the pass before; with it, the check proves that the bad call stops what was
        // running.
        page.call("setAudition", { 5, 1 });
        EXPECT_EQ(page.call("setAudition", args), juce::var(true));
        EXPECT_EQ(p.monitoring().auditionStage().auditionState.load(), AuditionStage::off);
        EXPECT_EQ(p.monitoring().currentOutputMode(), Monitoring::normalOutput);
    }

    // A stem file that is missing ends the audition at once and keeps the stem.
    page.call("setAudition", { 3, 2 });
    EXPECT_EQ(p.monitoring().auditionStage().auditionState.load(), AuditionStage::off);
    EXPECT_EQ(p.monitoring().currentOutputMode(), Monitoring::normalOutput);
    EXPECT_EQ(p.monitoring().auditionStage().auditionStem.load(), 3);
}

TEST(MatchFunctions, ASoloKeepsRoutedGroupsAndAStemFileGetsTheLearnedLevel)
{
    Page page;
    auto& p = *page.p;
    page.liveReceiver(0, 5); // vocals
    page.liveReceiver(1, 4); // other, routed through the vocals
    page.liveReceiver(2, 3); // bass
    // Bit 5 in the record of group 4 says that group 5 was included in its pass. Soloing group 5
    // must therefore leave group 4's receiver open too, or the path the vocals take would be
    // silent.
    matchtest::changeLearned(p.matchSession(),
                             [&](Learned& l) { l.passRecords[4].includedGroups = 1u << 5; });

    page.call("setAudition", { 5, 1 });
    EXPECT_EQ(p.blockLink().get()->slots[0].mute, 0);
    EXPECT_EQ(p.blockLink().get()->slots[1].mute, 0);
    EXPECT_NE(p.blockLink().get()->slots[2].mute, 0);

    const auto stems = p.monitoring().auditionStemsDir();
    ASSERT_TRUE(stems.createDirectory());
    // The file exists but cannot be decoded. That is enough here, because the checks concern the
    // gain and the mutes and not the sound.
    ASSERT_TRUE(stems.getChildFile("mix.wav").replaceWithText("not audio"));
    matchtest::changeLearned(p.matchSession(),
                             [&](Learned& l)
                             {
                                 l.learned = true;
                                 l.learnedMixLufs = -10.0f;
                             });
    p.matchSession().editReference(
        [](Reference& r)
        {
            r.profile[0].valid = 1;
            r.profile[0].lufs = -40.0f;
        });
    // Stem 7 uses mix.wav and the level in profile[0]. The gain lifts the file to the learned mix:
    // -10 minus -40 is 30 dB, limited to 24.
    page.call("setAudition", { 7, 2 });
    EXPECT_FLOAT_EQ(p.monitoring().auditionStage().auditionGainDb.load(), 24.0f);
    // The solo above had muted this slot; starting a file audition lifts that mute.
    EXPECT_EQ(p.blockLink().get()->slots[2].mute, 0);

    matchtest::changeLearned(p.matchSession(), [&](Learned& l) { l.learned = false; });
    // With nothing learned there is no level to match, so the same file gets a gain of 0 although
    // the loudness figures are still in place.
    page.call("setAudition", { 7, 2 });
    EXPECT_FLOAT_EQ(p.monitoring().auditionStage().auditionGainDb.load(), 0.0f);
    page.call("setAudition", { -1, 0 });
}

TEST(MatchFunctions, SetupIsConfiguredWhileIdleAndConfirmedOnlyWithALiveReceiver)
{
    Page page;
    auto& p = *page.p;
    // Both values are out of range: drum mode 2 comes down to 1, and the nine bits of 0x1FF come
    // down to 0x7F, one bit for each of the groups 0 to 6.
    page.call("configureSetup", { 2, 0x1FF });
    EXPECT_EQ(p.learnDriver().setupDrumMode(), 1);
    EXPECT_EQ(p.learnDriver().setupAbsentMask(), 0x7F);
    EXPECT_FALSE(p.learnDriver().isSetupConfirmed());

    // Unlike the setters, this function reports its outcome: false while no receiver is live, true
    // once one is.
    EXPECT_EQ(page.call("confirmSetup"), juce::var(false));
    EXPECT_FALSE(p.learnDriver().isSetupConfirmed());

    page.liveReceiver(4, 1);
    EXPECT_EQ(page.call("confirmSetup"), juce::var(true));
    EXPECT_TRUE(p.learnDriver().isSetupConfirmed());
}

TEST(MatchFunctions, StartLearnLearnsWithLiveReceiversAndOtherwiseOnlySaysWhy)
{
    Page page;
    auto& p = *page.p;
    // The answer is true even though no learn starts. The page learns the reason from the progress
    // message, so the message must not be empty.
    EXPECT_EQ(page.call("startLearn"), juce::var(true));
    EXPECT_TRUE(p.learnDriver().isIdle());
    EXPECT_TRUE(p.learnDriver().progress().message.isNotEmpty());

    page.liveReceiver(0, 0);
    page.liveReceiver(1, 3);
    EXPECT_EQ(page.call("startLearn"), juce::var(true));
    EXPECT_FALSE(p.learnDriver().isIdle());

    // While a learn runs the setup stays as it is.
    page.call("configureSetup", { 1, 3 });
    // The refused call asked for a mask of 3, so the 0 shows that the earlier setup was kept.
    EXPECT_EQ(p.learnDriver().setupAbsentMask(), 0);

    EXPECT_EQ(page.call("cancelLearn"), juce::var(true));
    EXPECT_TRUE(p.learnDriver().isIdle());
}

TEST(MatchFunctions, UserDefaultsAreReadSavedAndRestored)
{
    Page page;
    auto& p = *page.p;
    // The defaults are kept in a file that outlives a processor, so any left by an earlier test
    // are removed before the built-in ones are read.
    page.call("resetUserDefaults");
    const auto builtIn = page.call("getUserDefaults");
    EXPECT_EQ(juce::JSON::toString(builtIn),
              juce::JSON::toString(UserDefaults::toVar(UserDefaults::Values())));
    // One known number is checked after the trip through the JSON form. The text comparison above
    // would also pass if both sides carried the same wrong value.
    EXPECT_FLOAT_EQ(UserDefaults::fromVar(builtIn).groups[5].amounts[2], -0.85f);

    auto edited = UserDefaults::Values();
    edited.smoothing = 0.2f;
    EXPECT_EQ(page.call("setUserDefaults", { UserDefaults::toVar(edited) }), juce::var(true));
    EXPECT_FLOAT_EQ(p.matchSession().userDefaults().smoothing, 0.2f);
    EXPECT_FLOAT_EQ(UserDefaults::fromVar(page.call("getUserDefaults")).smoothing, 0.2f);

    // The mode is folded into two fields: a negative value turns automatic EQ off and stores mode
    // 0, and 2 turns it on with the mode limited to 1. Reading through load() shows that each call
    // has already saved its result.
    page.call("setAutoEqMode", { -1 });
    EXPECT_FALSE(UserDefaults::load().eqAuto);
    EXPECT_EQ(UserDefaults::load().eqAutoMode, 0);
    page.call("setAutoEqMode", { 2 });
    EXPECT_TRUE(UserDefaults::load().eqAuto);
    EXPECT_EQ(UserDefaults::load().eqAutoMode, 1);

    const auto reset = page.call("resetUserDefaults");
    // Resetting removes the file instead of writing the built-in values into it, and the answer
    // carries those values so the page can show them without a second call.
    EXPECT_FALSE(UserDefaults::file().exists());
    EXPECT_EQ(juce::JSON::toString(reset), juce::JSON::toString(builtIn));
}

TEST(MatchFunctions, UnloadKeepsTheLearnAndClearForgetsIt)
{
    Page page;
    auto& p = *page.p;
    for (const auto* fn : { "unloadMatch", "clearReference" })
    {
        SCOPED_TRACE(fn);
        // Set again in each pass, so that both functions start from a learned state with a loaded
        // reference and can be told apart by what they leave behind.
        matchtest::changeLearned(p.matchSession(), [&](Learned& l) { l.learned = true; });
        p.matchSession().editReference(
            [](Reference& r)
            {
                r.loaded = true;
                r.name = "Song";
                r.libraryId = "1700000000000";
            });
        // Corrections and comparison are switched on by hand, so the zeros below are the work of
        // the call and not just the initial state. No tick runs in between.
        p.blockLink().get()->correctionsActive = 1;
        p.monitoring().words().comparing = true;
        EXPECT_EQ(page.call(fn), juce::var(true));
        EXPECT_FALSE(p.matchSession().isReferenceLoaded());
        EXPECT_TRUE(p.matchSession().loadedReference().libraryId.isEmpty());
        EXPECT_EQ(p.blockLink().get()->correctionsActive, 0);
        EXPECT_FALSE(p.monitoring().isComparing());
        // The one difference between the two: after `unloadMatch` the learned state is still
        // there, after `clearReference` it is gone.
        EXPECT_EQ(p.matchSession().learned().learned, juce::String(fn) == "unloadMatch");
    }
}

TEST(MatchFunctions, NumbersPastTheIntegerRangeLandAtItsEndsNeverWrap)
{
    // What a page's body can hold where an integer is due: infinities (1e400 parses to one),
    // NaN as text, and whole numbers past 32 bits. Each column is one of these values.
    const juce::var hostile[] = { std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), "NaN",
                                  static_cast<juce::int64>(1) << 40, -(static_cast<juce::int64>(1) << 40) };
    Page page;
    auto& p = *page.p;
    // Counts groups instead of looking at one, so a write that lands in an unexpected group is
    // noticed. The values searched for, 5.25 and 0.375 among them, are exact in binary, which
    // makes comparing with == reliable.
    const auto groupsWhere = [&](auto test)
    {
        int n = 0;
        for (size_t g = 0; g < MasterProcessor::numGroups; ++g)
            n += test(g) ? 1 : 0;
        return n;
    };
    struct Case
    {
        const char* what;
        std::function<juce::Array<juce::var>(const juce::var&)> args;
        std::function<int()> observed;
        std::array<int, 5> expected;
    };
    // Where the value is an index, the expected row is 0, 0, 1, 0, 0: the NaN text reads as 0 and
    // changes the first entry, while the others fall outside the range and change nothing. A
    // wrapped 2 to the power of 40 would also hit entry 0 and give a 1 in the fourth column.
    const Case cases[] = {
        { "setWidthAlgo(v): the algorithm",
          [](const juce::var& v) { return juce::Array<juce::var> { v }; },
          [&] { return p.matchSession().settingsMembers().widthAlgo; },
          { 3, 0, 0, 3, 0 } },
        { "setStemWidthAlgo(2, v): group 2's algorithm",
          [](const juce::var& v) {
              return juce::Array<juce::var> { 2, v };
          },
          [&] { return p.matchSession().settingsMembers().groupWidthAlgo[2]; },
          { -1, -1, 0, -1, -1 } },
        { "setStemWidthAlgo(v, 1): groups changed",
          [](const juce::var& v) {
              return juce::Array<juce::var> { v, 1 };
          },
          [&] {
              return groupsWhere([&](size_t g)
                                 { return p.matchSession().settingsMembers().groupWidthAlgo[g] == 1; });
          },
          { 0, 0, 1, 0, 0 } },
        { "setStemTrim(v, 5.25): groups changed",
          [](const juce::var& v) {
              return juce::Array<juce::var> { v, 5.25 };
          },
          [&] {
              return groupsWhere([&](size_t g)
                                 { return p.matchSession().settingsMembers().trimDb[g] == 5.25f; });
          },
          { 0, 0, 1, 0, 0 } },
        { "setStemAmount(1, v, 0.375): kinds changed",
          [](const juce::var& v) {
              return juce::Array<juce::var> { 1, v, 0.375 };
          },
          [&]
          {
              int n = 0;
              for (const float a : p.matchSession().settingsMembers().stemAmounts[1])
                  n += a == 0.375f ? 1 : 0;
              return n;
          },
          { 0, 0, 1, 0, 0 } },
        { "assignReceiver(v, 2): slots changed",
          [](const juce::var& v) {
              return juce::Array<juce::var> { v, 2 };
          },
          [&]
          {
              int n = 0;
              for (const auto& s : p.blockLink().get()->slots)
                  n += s.assignedStem == 2 ? 1 : 0;
              return n;
          },
          { 0, 0, 1, 0, 0 } },
    };
    // The function's name is cut from the label, so a label has to begin with the exact name
    // followed by an opening bracket.
    const auto name = [](const char* what)
    { return juce::String(what).upToFirstOccurrenceOf("(", false, false); };
    for (const auto& c : cases)
        for (size_t i = 0; i < std::size(hostile); ++i)
        {
            SCOPED_TRACE(juce::String(c.what) + " with " + hostile[i].toString());
            // Both resets are needed before each value: the settings return to their defaults, and
            // the assignments, which lie in the block's slots, are set to -1. Otherwise a change
            // made by an earlier value would be counted again.
            page.call("resetSettings");
            for (int slot = 0; slot < TonequillShared::numSlots; ++slot)
                page.call("assignReceiver", { slot, -1 });
            EXPECT_EQ(page.call(name(c.what).toRawUTF8(), c.args(hostile[i])), juce::var(true));
            EXPECT_EQ(c.observed(), c.expected[i]);
        }

    // Real numbers: NaN reads as 0, infinities clamp; a stored NaN would reach the audio.
    const std::pair<juce::var, float> amounts[] = { { "NaN", 0.0f },
                                                    { std::numeric_limits<double>::infinity(), 1.0f },
                                                    { -std::numeric_limits<double>::infinity(), -1.0f },
                                                    { 1e300, 1.0f } };
    for (const auto& [value, expected] : amounts)
    {
        SCOPED_TRACE(value.toString());
        // 0.5 here and 3.0 for the trim differ from every expected result, so a call that was
        // ignored would be noticed, even where 0 is expected.
        page.call("setStemAmount", { 1, 0, 0.5 });
        page.call("setStemAmount", { 1, 0, value });
        EXPECT_EQ(p.matchSession().settingsMembers().stemAmounts[1][0], expected);
        page.call("setStemTrim", { 1, 3.0 });
        page.call("setStemTrim", { 1, value });
        // The trim has the same shape with ends at 24 dB, so one expected column serves both: 1
        // becomes 24, -1 becomes -24 and 0 stays 0.
        EXPECT_EQ(p.matchSession().settingsMembers().trimDb[1], expected * 24.0f);
    }

    // Every function that takes an integer answers whatever stands in any of its places.
    const std::pair<const char*, int> takers[] = {
        { "configureSetup", 2 }, { "relearnGroup", 1 },     { "setAudition", 2 },    { "assignReceiver", 2 },
        { "setStemAmount", 3 },  { "setStemFilter", 3 },    { "setStemEqRange", 3 }, { "setStemTrim", 2 },
        { "setAutoEqMode", 1 },  { "setStemWidthAlgo", 2 }, { "setWidthAlgo", 1 },
    };
    for (const auto& [function, places] : takers)
        for (const auto& v : hostile)
            for (int at = 0; at < places; ++at)
            {
                juce::Array<juce::var> args;
                // One place gets the bad value and the others get 1, which is valid everywhere, so
                // the bad one is not hidden behind another refused argument. For `setStemFilter`
                // with the value in place 1, the call is (1, v, 1). The 22 places and five values
                // make 110 calls.
                for (int k = 0; k < places; ++k)
                    args.add(k == at ? v : juce::var(1));
                SCOPED_TRACE(juce::String(function) + " " + juce::String(at) + " " + v.toString());
                EXPECT_EQ(page.call(function, args), juce::var(true));
            }
    // The calls above may have left a learn or an audition running, so both are ended before the
    // rest of the test.
    page.call("cancelLearn");
    page.call("setAudition", { -1, 0 });

    // The defaults a page saves go through the same conversions.
    for (size_t i = 0; i < std::size(hostile); ++i)
    {
        // The objects are created with a plain `new` because juce::var takes over the
        // reference-counted object when it is wrapped, so nothing has to be deleted here.
        auto* global = new juce::DynamicObject();
        global->setProperty("widthAlgo", hostile[i]);
        auto* group = new juce::DynamicObject();
        group->setProperty("widthAlgo", hostile[i]);
        auto* root = new juce::DynamicObject();
        root->setProperty("version", 3);
        root->setProperty("global", juce::var(global));
        root->setProperty("groups", juce::Array<juce::var> { juce::var(group) });
        const auto values = UserDefaults::fromVar(juce::var(root));
        SCOPED_TRACE(hostile[i].toString());
        // The same five results as for `setWidthAlgo`, so a saved file cannot bring in a global
        // algorithm that the page's own setter would not store.
        EXPECT_EQ(values.widthAlgo, (std::array { 3, 0, 0, 3, 0 })[i]);
        // A group's value ends at -1 for all five, the NaN text included, whereas
        // `setStemWidthAlgo` stores 0 for that text.
        EXPECT_EQ(values.groups[0].widthAlgo, -1);
    }
}
