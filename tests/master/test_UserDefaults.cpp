/*
 * Checks how stored defaults become usable values and how they are written back. Text is parsed to
 * a var, then fromVar fills gaps with built-in values, upgrades what older versions stored and
 * limits the ranges; load and save add the file below the home folder. Tests of fromVar alone need
 * no disk, while those that load or save create a TempHome first, since the file is looked for
 * inside it.
 */
#include "master/match/UserDefaults.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using tq::test::TempHome;

namespace
{
UserDefaults::Values parse(const char* json)
{
    return UserDefaults::fromVar(juce::JSON::parse(juce::String(json)));
}
} // namespace

TEST(UserDefaults, MissingFileGivesTheBuiltInValues)
{
    TempHome home;
    const auto v = UserDefaults::load();
    EXPECT_EQ(v.match, 1.0f);
    EXPECT_EQ(v.eq, 1.0f);
    EXPECT_EQ(v.balance, 1.0f);
    EXPECT_EQ(v.width, 1.0f);
    EXPECT_EQ(v.smoothing, 0.5f);
    EXPECT_EQ(v.widthAlgo, 3);
    EXPECT_TRUE(v.eqAuto);
    EXPECT_EQ(v.eqAutoMode, 0);
    for (size_t g = 0; g < 7; ++g)
    {
        for (size_t a = 0; a < 6; ++a)
            EXPECT_EQ(v.groups[g].amounts[a], (g == 5 && a == 2) ? -0.85f : 0.0f) << g << "/" << a;
        EXPECT_EQ(v.groups[g].hpHz, 0.0f);
        EXPECT_EQ(v.groups[g].lpHz, 0.0f);
        EXPECT_EQ(v.groups[g].trimDb, 0.0f);
        EXPECT_EQ(v.groups[g].widthAlgo, -1);
    }
    EXPECT_FALSE(fs::exists(home.path() / ".config/Tonequill/defaults.json")) << "loading never writes";
}

TEST(UserDefaults, GlobalValuesUpgradesAndClamps)
{
    // A missing version counts as older than 2. Below version 2 a smoothing of 0 becomes 0.5, and
    // below version 3 a widthAlgo of 0 becomes 3; from those versions on, 0 is kept. A negative
    // widthAlgo acts like 0, so -2 gives 3 in version 2 but 0 in version 3. The text "loud"
    // converts to 0, while 1e999 ends at 1.
    struct Case
    {
        const char* json;
        float match, eq, smoothing;
        int widthAlgo;
    } cases[] = {
        { R"({"version":4,"global":{"match":2,"eq":-1}})", 1, 0, 0.5f, 3 },
        { R"({"global":{"smoothing":0}})", 1, 1, 0.5f, 3 },
        { R"({"version":1,"global":{"smoothing":0}})", 1, 1, 0.5f, 3 },
        { R"({"version":2,"global":{"smoothing":0}})", 1, 1, 0.0f, 3 },
        { R"({"version":2,"global":{"widthAlgo":0}})", 1, 1, 0.5f, 3 },
        { R"({"version":3,"global":{"widthAlgo":0}})", 1, 1, 0.5f, 0 },
        { R"({"version":4,"global":{"widthAlgo":7}})", 1, 1, 0.5f, 3 },
        { R"({"version":3,"global":{"widthAlgo":-2}})", 1, 1, 0.5f, 0 },
        { R"({"version":2,"global":{"widthAlgo":-2}})", 1, 1, 0.5f, 3 },
        { R"({"version":4,"global":{"match":"loud","eq":1e999}})", 0, 1, 0.5f, 3 },
        { R"({"version":4,"global":7})", 1, 1, 0.5f, 3 },
        { R"(not json)", 1, 1, 0.5f, 3 },
    };
    for (const auto& c : cases)
    {
        const auto v = parse(c.json);
        EXPECT_EQ(v.match, c.match) << c.json;
        EXPECT_EQ(v.eq, c.eq) << c.json;
        EXPECT_EQ(v.smoothing, c.smoothing) << c.json;
        EXPECT_EQ(v.widthAlgo, c.widthAlgo) << c.json;
    }
    EXPECT_EQ(parse(R"({"global":{"eqAutoMode":3,"eqAuto":false}})").eqAutoMode, 1);
    EXPECT_FALSE(parse(R"({"global":{"eqAutoMode":3,"eqAuto":false}})").eqAuto);
    EXPECT_EQ(parse(R"({"global":{"eqAutoMode":-1}})").eqAutoMode, 0);
}

TEST(UserDefaults, GroupValuesAndClamps)
{
    // A negative hpHz becomes 0, but a positive one is held within 20..2000, so 10 becomes 20. A
    // given lpHz is held within 500..20000 and trimDb within 24 either way. An out-of-range
    // widthAlgo falls back to -1, not to the nearest valid number.
    struct Case
    {
        const char* group;
        float hpHz, lpHz, trimDb;
        int widthAlgo;
    } cases[] = {
        { R"({"hpHz":10,"lpHz":100,"trimDb":30,"widthAlgo":4})", 20, 500, 24, -1 },
        { R"({"hpHz":-5,"lpHz":30000,"trimDb":-30,"widthAlgo":-3})", 0, 20000, -24, -1 },
        { R"({"hpHz":3000,"widthAlgo":2})", 2000, 0, 0, 2 },
        { R"({})", 0, 0, 0, -1 },
        { R"(5)", 0, 0, 0, -1 },
    };
    for (const auto& c : cases)
    {
        const auto v = parse((std::string(R"({"version":4,"groups":[)") + c.group + "]}").c_str());
        EXPECT_EQ(v.groups[0].hpHz, c.hpHz) << c.group;
        EXPECT_EQ(v.groups[0].lpHz, c.lpHz) << c.group;
        EXPECT_EQ(v.groups[0].trimDb, c.trimDb) << c.group;
        EXPECT_EQ(v.groups[0].widthAlgo, c.widthAlgo) << c.group;
    }
}

TEST(UserDefaults, AmountsArraysAndTheVocalsWidthUpgrade)
{
    const auto eight = parse(R"({"version":4,"groups":[{"amounts":[0.1,0.2,0.3,-0.5,0.5,2,9,9]}]})");
    // Slot 3 has a floor of 0, so -0.5 becomes 0; slot 5 is cut from 2 to 1, and the seventh and
    // eighth entries are ignored.
    const std::array<float, 6> expected { 0.1f, 0.2f, 0.3f, 0.0f, 0.5f, 1.0f };
    EXPECT_EQ(eight.groups[0].amounts, expected);

    const auto two = parse(R"({"version":4,"groups":[{"amounts":[0.4,0.6]}]})");
    EXPECT_EQ(two.groups[0].amounts[0], 0.4f);
    EXPECT_EQ(two.groups[0].amounts[1], 0.6f);
    EXPECT_EQ(two.groups[0].amounts[2], 0.0f);

    std::string nine = R"({"version":4,"groups":[)";
    // Entry i gets trim i + 1, so the seventh and last group shows 7. The two further entries must
    // not be stored past the array.
    for (int i = 0; i < 9; ++i)
        nine += std::string(i ? "," : "") + R"({"trimDb":)" + std::to_string(i + 1) + "}";
    nine += "]}";
    const auto v9 = parse(nine.c_str());
    EXPECT_EQ(v9.groups[6].trimDb, 7.0f);

    // The version argument is a whole JSON member with its comma, so an empty string leaves the
    // version out. Five empty groups put the amounts at index 5. A stored width of 0 becomes -0.85
    // below version 4; the nonzero -0.3 is kept whatever the version.
    auto vocals = [](const char* version, const char* width)
    {
        const std::string json =
            std::string("{") + version + R"("groups":[{},{},{},{},{},{"amounts":[0,0,)" + width + "]}]}";
        return parse(json.c_str()).groups[5].amounts[2];
    };
    EXPECT_EQ(vocals(R"("version":3,)", "0"), -0.85f);
    EXPECT_EQ(vocals("", "0"), -0.85f);
    EXPECT_EQ(vocals(R"("version":4,)", "0"), 0.0f);
    for (const char* version : { "", R"("version":3,)", R"("version":4,)" })
        EXPECT_EQ(vocals(version, "-0.3"), -0.3f) << version;
}

TEST(UserDefaults, SaveThenLoadRoundTripsWithCrlfLines)
{
    TempHome home;
    UserDefaults::Values v;
    v.match = 0.25f;
    v.smoothing = 0.75f;
    v.widthAlgo = 1;
    v.eqAuto = false;
    v.eqAutoMode = 1;
    // The negative amounts stay out of slot 3, because reading raises a negative value there to 0.
    v.groups[2].amounts = { -0.5f, 0.5f, 0.25f, 0.75f, -1.0f, 1.0f };
    v.groups[3].hpHz = 40.0f;
    v.groups[3].lpHz = 9000.0f;
    v.groups[4].trimDb = -6.5f;
    v.groups[6].widthAlgo = 2;

    ASSERT_TRUE(UserDefaults::save(v));
    const auto back = UserDefaults::load();
    EXPECT_EQ(juce::JSON::toString(UserDefaults::toVar(back)), juce::JSON::toString(UserDefaults::toVar(v)));

    const juce::String text = UserDefaults::file().loadFileAsString();
    EXPECT_TRUE(text.contains("\r\n"));
    EXPECT_FALSE(text.replace("\r\n", "").contains("\n"));
    EXPECT_EQ(static_cast<int>(juce::JSON::parse(text)["version"]), 4);
}

TEST(UserDefaults, FailedWritesAreReportedAndKeepTheOldFile)
{
    {
        TempHome home;
        // A folder at the file's own path makes the write fail without relying on permissions,
        // which would not stop a test run as root.
        fs::create_directories(home.path() / ".config/Tonequill/defaults.json");
        EXPECT_FALSE(UserDefaults::save({}));
        EXPECT_EQ(UserDefaults::load().match, 1.0f) << "a folder in place of the file reads as built-in";
    }
    {
        TempHome home;
        fs::create_directories(home.path() / "elsewhere");
        fs::create_directories(home.path() / ".config");
        // The settings folder is now a symlink to an existing folder. The save has to fail and
        // leave nothing behind at the link's target.
        fs::create_directory_symlink(home.path() / "elsewhere", home.path() / ".config/Tonequill");
        EXPECT_FALSE(UserDefaults::save({}));
        EXPECT_TRUE(fs::is_empty(home.path() / "elsewhere"));
    }
}
