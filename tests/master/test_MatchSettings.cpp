// Match settings: the comparison with its tolerances, capture and apply, the defaults
// baseline, saved settings on disk and the match memory.

#include "MasterShellSupport.h"

#include "master/match/MatchSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using shelltest::makeProcessor;
using shelltest::parameter;

// Text that does not parse yields a void var, so a typing error in a test literal shows up as a
// missing value and not as a parse error.
juce::var json(const char* text)
{
    return juce::JSON::parse(juce::String(text));
}

// The returned var shares ownership of the new object through its reference count, so callers have
// nothing to delete.
juce::var objectWith(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        o->setProperty(name, value);
    return juce::var(o);
}

// A library whose folder each test picks itself and whose list has a single factory entry. That
// entry is what lets LibraryIds::classify tell a known factory id from one that merely looks like
// it.
struct DiskLibrary : ReferenceLibrary
{
    juce::File dir;
    juce::File libraryDir() const override { return dir; }
    std::vector<LibraryEntry> getLibraryEntries() const override
    {
        return { { "factory-pt-00000000aa", "Factory", 0, true, "pop" } };
    }
};
} // namespace

// The comparison is not symmetric: a property found only in the second value is ignored, one found
// only in the first counts as a difference. Swapping the arguments would therefore change the
// answer. The numeric tolerance grows with the values: 0.9 passes at 1000, while 0.002 is already
// a difference at 0.
TEST(MatchSettings, SettingsDifferTolerancesAndKinds)
{
    const juce::var arr6 = json("[1,2,3,4,5,6]");
    const juce::var arr5 = json("[1,2,3,4,5]");
    const struct
    {
        const char* what;
        juce::var a, b;
        bool differ;
    } cases[] = {
        { "1 vs 1.0005", 1, 1.0005, false },
        { "1000 vs 1000.9 (relative)", 1000.0, 1000.9, false },
        { "1000 vs 1001.1", 1000.0, 1001.1, true },
        { "0 vs 0.002", 0.0, 0.002, true },
        { "true vs 1 (one bool)", true, 1, false },
        { "true vs 0", true, 0, true },
        { "extra property only in b", json("{\"x\":1}"), json("{\"x\":1,\"y\":2}"), false },
        { "extra property only in a", json("{\"x\":1,\"y\":2}"), json("{\"x\":1}"), true },
        { "arrays 6 vs 5", arr6, arr5, true },
        { "equal arrays", arr6, json("[1,2,3,4,5,6.0001]"), false },
        { "arrays differing in one item", arr6, json("[1,2,3,4,5,7]"), true },
        { "nested difference", json("{\"g\":[{\"a\":[0,0.5]}]}"), json("{\"g\":[{\"a\":[0,0.4]}]}"), true },
        { "text without a number vs number", "abc", 1, true },
        { "same text", "abc", "abc", false },
        { "void vs void", juce::var(), juce::var(), false },
        { "number vs void", 1.0, juce::var(), true },
    };
    // The order a, b matters for the two cases with an extra property.
    for (const auto& c : cases)
        EXPECT_EQ(MatchSettings::settingsDiffer(c.a, c.b), c.differ) << c.what;
}

// Applying a fresh capture must be a round trip: the settings and parameters come back as they
// were, the revision moves by one and a pending auto EQ is dropped.
TEST(MatchSettings, CaptureThenApplyChangesOnlyVersionAndAutoEq)
{
    auto p = makeProcessor();
    // The values lie inside the limits that apply enforces, otherwise clamping would change them
    // on the way back. The applied EQ figures differ from the live amounts, so a capture that
    // mixed the two up would be noticed.
    p->matchSession().changeSettings(
        [](MatchSettings::Members& m)
        {
            m.stemAmounts[2] = { 0.25f, -0.5f, 0.75f, 0.3f, -0.2f, 0.1f };
            m.trimDb[4] = -3.5f;
            m.hpHz[1] = 80.0f;
            m.lpHz[1] = 12000.0f;
            m.eqFromHz[3] = 60.0f;
            m.eqToHz[3] = 900.0f;
            m.groupWidthAlgo[5] = 2;
            m.widthAlgo = 1;
            m.sideEq = false;
            m.appliedEq = 0.6f;
            m.appliedEqOffsets[2] = 0.1f;
        });
    // This amount is a host parameter and not one of the Members, so it checks the other half of
    // what a capture has to hold.
    parameter(*p, "amountBalance").setValueNotifyingHost(0.3f);
    // Must be set before the apply, or the later check that it was cleared would prove nothing.
    p->matchSession().setAutoEqPending(true);
    const bool custom = p->matchSession().hasCustomSettings();
    // Plain auto takes copies, so the apply below cannot alter what it is compared with.
    const auto before = p->matchSession().settingsMembers();
    const auto params = p->matchSession().parameterValues();
    const int version = p->matchSession().settingsRevision();

    p->matchSession().applySettings(p->matchSession().captureSettings());

    const auto after = p->matchSession().settingsMembers();
    EXPECT_EQ(after.stemAmounts, before.stemAmounts);
    EXPECT_EQ(after.trimDb, before.trimDb);
    EXPECT_EQ(after.hpHz, before.hpHz);
    EXPECT_EQ(after.lpHz, before.lpHz);
    EXPECT_EQ(after.eqFromHz, before.eqFromHz);
    EXPECT_EQ(after.eqToHz, before.eqToHz);
    EXPECT_EQ(after.groupWidthAlgo, before.groupWidthAlgo);
    EXPECT_EQ(after.widthAlgo, before.widthAlgo);
    EXPECT_EQ(after.sideEq, before.sideEq);
    EXPECT_EQ(after.appliedEq, before.appliedEq);
    EXPECT_EQ(after.appliedEqOffsets, before.appliedEqOffsets);
    EXPECT_EQ(p->matchSession().parameterValues().values, params.values);
    // Exactly one step, although the apply writes many members.
    EXPECT_EQ(p->matchSession().settingsRevision(), version + 1);
    EXPECT_FALSE(p->matchSession().isAutoEqPending());
    EXPECT_EQ(p->matchSession().hasCustomSettings(), custom);
}

TEST(MatchSettings, ApplyReadsPartialAndHostileObjects)
{
    // The six amounts all differ, so a value that was kept can be told from one that was written
    // or taken from another slot.
    MatchSettings::Members m;
    m.stemAmounts[0] = { 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f };
    m.trimDb[1] = 5.0f;
    m.appliedEq = 0.4f;

    // Only amountEq: clamped, everything else kept.
    auto values = MatchSettings::apply(objectWith({ { "amountEq", 1.7 } }), m);
    // Slot 1 of the result carries amountEq, with 1.7 held to 1.0. The other slots stay empty,
    // which tells the caller to leave those parameters alone.
    ASSERT_TRUE(values[1].has_value());
    EXPECT_EQ(*values[1], 1.0f);
    EXPECT_FALSE(values[0] || values[2] || values[3] || values[4]);
    EXPECT_EQ(m.stemAmounts[0][5], 0.6f);
    EXPECT_EQ(m.trimDb[1], 5.0f);
    EXPECT_EQ(m.appliedEq, 0.4f);

    // Not an object: nothing changes.
    const auto before = m.stemAmounts;
    values = MatchSettings::apply(json("[1,2,3]"), m);
    EXPECT_FALSE(values[1].has_value());
    EXPECT_EQ(m.stemAmounts, before);

    const double inf = std::numeric_limits<double>::infinity();
    juce::Array<juce::var> amounts { 0.5, inf, 7.0 }; // three items: amounts 3..5 untouched
    // Only the first two groups are given. The first has values outside their limits, the second
    // leaves out most properties, which is not the same as leaving out the whole group list: the
    // earlier call without groups kept the trim of 5 dB, while this one resets it to 0.
    juce::Array<juce::var> groups { objectWith({ { "amounts", amounts },
                                                 { "hpHz", 5.0 },
                                                 { "lpHz", 99999.0 },
                                                 { "eqFromHz", inf },
                                                 { "eqToHz", 150.0 },
                                                 { "trimDb", -80.0 },
                                                 { "widthAlgo", 4 } }),
                                    objectWith({ { "widthAlgo", 1e30 }, { "appliedEqOffset", -3.0 } }) };
    MatchSettings::apply(objectWith({ { "groups", groups }, { "widthAlgo", 9 }, { "appliedEq", inf } }), m);
    EXPECT_EQ(m.stemAmounts[0][0], 0.5f);
    EXPECT_EQ(m.stemAmounts[0][1], 0.2f); // not a finite number: kept
    EXPECT_EQ(m.stemAmounts[0][2], 1.0f);
    EXPECT_EQ(m.stemAmounts[0][3], 0.4f);
    EXPECT_EQ(m.hpHz[0], 20.0f); // held to the limits the plug-in state keeps
    EXPECT_EQ(m.lpHz[0], 20000.0f);
    // Infinity is handled per field: here it opens the lower edge, while an amount or the global
    // applied EQ keeps its old value.
    EXPECT_EQ(m.eqFromHz[0], 0.0f);
    EXPECT_EQ(m.eqToHz[0], 200.0f);
    EXPECT_EQ(m.trimDb[0], -24.0f);
    // An unknown algorithm falls back to -1 for a group, whereas the global one is held to its
    // highest value, so 9 becomes 3 below.
    EXPECT_EQ(m.groupWidthAlgo[0], -1);
    EXPECT_EQ(m.appliedEqOffsets[0], 0.5f); // missing: the group's new EQ offset
    // 1e30 does not fit an int, so the range has to be checked before the conversion.
    EXPECT_EQ(m.groupWidthAlgo[1], -1);
    EXPECT_EQ(m.appliedEqOffsets[1], -1.0f);
    EXPECT_EQ(m.trimDb[1], 0.0f); // missing trim is 0
    EXPECT_EQ(m.widthAlgo, 3);
    EXPECT_EQ(m.appliedEq, 0.4f);
}

// Two baselines are tested. Against the defaults, small cut moves and the side EQ do not make the
// settings custom; once they are saved, the comparison is with the saved copy and the side EQ
// counts too.
TEST(MatchSettings, CustomSettingsAgainstTheDefaultsBaselineAndSavedSettings)
{
    auto p = makeProcessor();
    p->matchSession().resetSettingsToDefaults();
    ASSERT_FALSE(p->matchSession().hasCustomSettings());

    // The high-pass cases enclose the threshold: 0.4 Hz passes as unchanged, 0.6 Hz does not. Trim
    // is judged much more finely, as 0.02 dB already counts.
    const struct
    {
        const char* what;
        std::function<void(MasterProcessor&)> change;
        bool custom;
    } cases[] = {
        { "hp moved 0.4 Hz",
          [](MasterProcessor& q)
          { q.matchSession().changeSettings([&](MatchSettings::Members& m) { m.hpHz[2] = 0.4f; }); },
          false },
        { "hp moved 0.6 Hz",
          [](MasterProcessor& q)
          { q.matchSession().changeSettings([&](MatchSettings::Members& m) { m.hpHz[2] = 0.6f; }); },
          true },
        { "an EQ range opened",
          [](MasterProcessor& q)
          { q.matchSession().changeSettings([&](MatchSettings::Members& m) { m.eqFromHz[6] = 30.0f; }); },
          true },
        { "side EQ toggled",
          [](MasterProcessor& q)
          { q.matchSession().changeSettings([&](MatchSettings::Members& m) { m.sideEq = !m.sideEq; }); },
          false },
        { "applied EQ moved with amountEq",
          [](MasterProcessor& q)
          {
              // Both figures end at 0.5, so the applied EQ still agrees with the amount and the
              // settings do not count as custom.
              q.matchSession().changeSettings([](MatchSettings::Members& m) { m.appliedEq = 0.5f; });
              parameter(q, "amountEq").setValueNotifyingHost(0.5f);
          },
          false },
        { "EQ offset away from its baseline",
          [](MasterProcessor& q) {
              q.matchSession().changeSettings([&](MatchSettings::Members& m)
                                              { m.stemAmounts[1][0] = 0.01f; });
          },
          true },
        { "trim by 0.02 dB",
          [](MasterProcessor& q)
          { q.matchSession().changeSettings([&](MatchSettings::Members& m) { m.trimDb[0] = 0.02f; }); },
          true },
        { "global width algorithm",
          [](MasterProcessor& q)
          { q.matchSession().changeSettings([&](MatchSettings::Members& m) { m.widthAlgo = 1; }); },
          true },
    };
    for (const auto& c : cases)
    {
        // One processor serves all cases, so each has to start from the defaults again, or the
        // change before it would leak into the result.
        p->matchSession().resetSettingsToDefaults();
        c.change(*p);
        EXPECT_EQ(p->matchSession().hasCustomSettings(), c.custom) << c.what;
    }

    p->matchSession().resetSettingsToDefaults();
    // Saving the current state makes it the new baseline, so nothing is custom right afterwards.
    p->matchSession().matchSavedAs("1700000000000", "Saved", p->matchSession().captureSettings());
    EXPECT_FALSE(p->matchSession().hasCustomSettings());
    // The same toggle was ignored against the defaults in the table above, but it differs from the
    // saved settings.
    p->matchSession().changeSettings([](MatchSettings::Members& m) { m.sideEq = !m.sideEq; });
    EXPECT_TRUE(p->matchSession().hasCustomSettings());
}

// An id becomes part of a path, so it must have the plain digit form of a user entry before the
// disk is touched. Even then the file may be a folder, hold no object or fail to parse, and each
// of these has to end in a value that is not an object.
TEST(MatchSettings, SavedSettingsOnlyThroughValidUserIds)
{
    auto lib = std::make_unique<DiskLibrary>();
    const juce::TemporaryFile root;
    lib->dir = root.getFile();
    // The only entry that may load. Its widthAlgo of 2 differs from the 1 in the file outside the
    // library, so the source of a loaded value can be told.
    ASSERT_TRUE(lib->dir.getChildFile("1700000000000").createDirectory());
    ASSERT_TRUE(lib->dir.getChildFile("1700000000000/settings.json").replaceWithText("{\"widthAlgo\":2}"));
    ASSERT_TRUE(lib->dir.getChildFile("1700000000001/settings.json").createDirectory()); // a folder
    ASSERT_TRUE(lib->dir.getChildFile("1700000000002").createDirectory());
    // Valid JSON, but an array where an object is needed.
    ASSERT_TRUE(lib->dir.getChildFile("1700000000002/settings.json").replaceWithText("[1,2]"));
    ASSERT_TRUE(lib->dir.getChildFile("1700000000003").createDirectory());
    ASSERT_TRUE(lib->dir.getChildFile("1700000000003/settings.json").replaceWithText("{not json"));
    ASSERT_TRUE(lib->dir.getChildFile("1700000000004").createDirectory());
    // 100000 open brackets would take a recursive parser equally deep, so the text must be turned
    // down without using up the stack.
    ASSERT_TRUE(lib->dir.getChildFile("1700000000004/settings.json")
                    .replaceWithText(juce::String::repeatedString("[", 100000)));
    // A settings file reachable only by walking out of the library.
    ASSERT_TRUE(root.getFile().getSiblingFile("settings.json").replaceWithText("{\"widthAlgo\":1}"));
    // The id \"..\" would lead exactly here, one level above the library folder.
    const juce::File outside = root.getFile().getSiblingFile("settings.json");

    // \"../1700000000000\" and the form with a trailing slash resemble the one good id but are
    // refused for their extra characters. \"17000.0\" and \"0x10\" look like numbers without being
    // plain digits.
    const struct
    {
        juce::String id;
        bool found;
    } cases[] = {
        { "1700000000000", true },
        { "", false },
        { "..", false },
        { "../1700000000000", false },
        { "1700000000001", false },
        { "1700000000002", false },
        { "1700000000003", false },
        { "1700000000004", false },
        { "factory-pt-00000000aa", false },
        { "17000.0", false },
        { "/tmp", false },
        { "1700000000000/", false },
        { "0x10", false },
    };
    for (const auto& c : cases)
    {
        const auto v = MatchSettings::loadSavedSettings(c.id, *lib);
        EXPECT_EQ(v.isObject(), c.found) << c.id;
        if (c.found)
        {
            EXPECT_EQ(static_cast<int>(v["widthAlgo"]), 2);
        }
    }
    // The form of a factory id is not enough: the one ending in ab is built the same way but is
    // not in the library's list, so it is invalid.
    EXPECT_EQ(LibraryIds::classify("factory-pt-00000000aa", *lib), LibraryIds::Kind::factory);
    EXPECT_EQ(LibraryIds::classify("factory-pt-00000000ab", *lib), LibraryIds::Kind::invalid);
    EXPECT_EQ(LibraryIds::classify("12345678901234567890", *lib), LibraryIds::Kind::invalid); // 20 digits
    // The file lies beside the temporary folder and not in it, so it needs its own removal.
    outside.deleteFile();
}

// A match is remembered under its owner's id, and only while its settings are custom. Remembering
// it again at the baseline must also remove the older entry, or entering that match later could
// bring back settings the user has undone.
TEST(MatchSettings, RememberStoresOnlyCustomSettings)
{
    auto p = makeProcessor();
    p->matchSession().resetSettingsToDefaults();
    p->matchSession().rememberCurrentMatch(); // no owner: nothing
    EXPECT_TRUE(p->matchSession().rememberedMatches().empty());

    // Gives the session an owner, which the call above lacked.
    p->matchSession().enterMatch("1700000000000");
    p->matchSession().changeSettings([](MatchSettings::Members& m) { m.trimDb[3] = 2.0f; });
    p->matchSession().rememberCurrentMatch();
    // Has to stop the test on failure, because at() below throws for a missing key.
    ASSERT_EQ(p->matchSession().rememberedMatches().count("1700000000000"), 1u);
    EXPECT_FLOAT_EQ(
        static_cast<float>(p->matchSession().rememberedMatches().at("1700000000000")["groups"][3]["trimDb"]),
        2.0f);

    p->matchSession().changeSettings([](MatchSettings::Members& m)
                                     { m.trimDb[3] = 0.0f; }); // back at the baseline: the old entry goes
    p->matchSession().rememberCurrentMatch();
    EXPECT_TRUE(p->matchSession().rememberedMatches().empty());
}

// The reset must take amounts, cuts, trims and algorithms from the user's file, open the EQ
// ranges, which the file does not set, and leave the side EQ as it was.
TEST(MatchSettings, ResetAppliesTheUserDefaultsFile)
{
    UserDefaults::Values d;
    d.match = 0.8f;
    d.eq = 0.6f;
    d.smoothing = 0.25f;
    d.widthAlgo = 2;
    d.eqAuto = false;
    d.groups[1].amounts = { 0.5f, 0.1f, -0.2f, 0.7f, 0.0f, -0.3f };
    d.groups[1].hpHz = 40.0f;
    d.groups[1].trimDb = -2.0f;
    d.groups[1].widthAlgo = 1;
    ASSERT_TRUE(UserDefaults::save(d));

    auto p = makeProcessor();
    // Changes one setting that the reset has to undo and one that it must not touch.
    p->matchSession().changeSettings(
        [](MatchSettings::Members& m)
        {
            m.eqFromHz[1] = 300.0f;
            m.sideEq = false;
        });
    const int version = p->matchSession().settingsRevision();
    p->matchSession().resetSettingsToDefaults();
    // Removed straight after the reset so that later tests do not read it. As a result
    // hasCustomSettings at the end has no file to consult and must work from the baseline taken
    // during the reset.
    UserDefaults::file().deleteFile();

    const auto v = p->matchSession().parameterValues();
    EXPECT_FLOAT_EQ(v.amountGlobal(), 0.8f);
    EXPECT_FLOAT_EQ(v.amountEq(), 0.6f);
    EXPECT_FLOAT_EQ(v.eqSmoothing(), 0.25f);
    EXPECT_EQ(p->matchSession().settingsMembers().stemAmounts[1], d.groups[1].amounts);
    EXPECT_EQ(p->matchSession().settingsMembers().hpHz[1], 40.0f);
    EXPECT_EQ(p->matchSession().settingsMembers().trimDb[1], -2.0f);
    EXPECT_EQ(p->matchSession().settingsMembers().groupWidthAlgo[1], 1);
    EXPECT_EQ(p->matchSession().settingsMembers().eqFromHz[1], 0.0f); // ranges always open
    // The applied offset follows the first amount of the group, 0.5, just as the global applied EQ
    // follows the 0.6 from the file. With both in step, the fresh defaults do not count as custom.
    EXPECT_EQ(p->matchSession().settingsMembers().appliedEqOffsets[1], 0.5f);
    EXPECT_EQ(p->matchSession().settingsMembers().appliedEq, 0.6f);
    EXPECT_EQ(p->matchSession().settingsMembers().widthAlgo, 2);
    EXPECT_FALSE(p->matchSession().settingsMembers().sideEq); // left to the caller
    EXPECT_FALSE(p->matchSession().isAutoEqPending());
    EXPECT_EQ(p->matchSession().settingsRevision(), version + 1);
    EXPECT_FALSE(p->matchSession().hasCustomSettings());
}

// A file that cannot be read as a whole must not be used in part: the match of 0.5 stands before
// the broken nesting, yet the built-in 1.0 is expected.
TEST(MatchSettings, DefaultsFileNestedBeyondAnyDefaultsGivesTheBuiltInValues)
{
    // The text is written directly and not through UserDefaults::save, so the folder has to be
    // made here.
    ASSERT_TRUE(UserDefaults::file().getParentDirectory().createDirectory());
    ASSERT_TRUE(UserDefaults::file().replaceWithText("{\"global\":{\"match\":0.5},\"x\":" +
                                                     juce::String::repeatedString("[", 200000)));
    const auto d = UserDefaults::load();
    // Deleted before the check, so a failure does not leave the broken file for other tests.
    UserDefaults::file().deleteFile();
    EXPECT_EQ(d.match, 1.0f);
}
