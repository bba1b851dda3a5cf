// The automatic EQ amount: how strong the solved EQ is, the amount it leaves, and the
// log line that records the decision.

#include "master/match/AutoEq.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>

using MatchMath::AutoEqDefaults;

namespace
{
using Groups = std::array<LearnedGroup, 7>;

// Sets one level in all bands, so they weigh the same and the strength comes out as gainDb itself.
void learn(LearnedGroup& g, float gainDb, float soloLufs = -20.0f)
{
    g.valid = 1;
    g.soloLufs = soloLufs;
    std::fill(std::begin(g.memberLtas), std::end(g.memberLtas), -30.0f);
    g.correction.eqGainDb.fill(gainDb);
}

// Cuts the time off at the first double space, which stays in the result, because its text depends
// on the machine's time zone.
std::string afterTime(const std::string& line)
{
    return line.substr(line.find("  "));
}
} // namespace

TEST(AutoEq, ReductionFactor)
{
    // The factor is 1 up to 2 dB and 0.3 from 8 dB on, with a straight line between: 5 dB gives 1
    // - 0.7 * 3 / 6 = 0.65.
    const struct
    {
        float strength;
        float factor;
    } cases[] = { { 0.0f, 1.0f }, { 2.0f, 1.0f }, { 5.0f, 0.65f }, { 8.0f, 0.3f }, { 12.0f, 0.3f } };
    for (const auto& c : cases)
        EXPECT_NEAR(MatchMath::autoEqFactor(c.strength), c.factor, 1e-6f) << c.strength;
}

TEST(AutoEq, StrengthWeighsBandsByTheGroupsEnergy)
{
    LearnedGroup uniform;
    learn(uniform, 5.0f);
    EXPECT_NEAR(MatchMath::eqStrengthDb(uniform), 5.0f, 1e-5f);

    // 10 dB at 16 kHz only, where the group lies 40 dB under its peak: weight 0.01 against
    // fifteen bands of weight 1 and gain 0.
    LearnedGroup quietTop;
    learn(quietTop, 0.0f);
    quietTop.correction.eqGainDb[15] = 10.0f;
    quietTop.memberLtas[26] = quietTop.memberLtas[27] = -70.0f;
    // The strength is a weighted root mean square, with 10^(-40/20) = 0.01 as the weight of the
    // quiet band, so its 10 dB count for only about 0.26 dB.
    EXPECT_NEAR(MatchMath::eqStrengthDb(quietTop), std::sqrt(0.01f * 100.0f / 15.01f), 1e-4f);

    // A group that has nothing above -79 dB at any EQ centre has no strength.
    LearnedGroup silent;
    learn(silent, 12.0f);
    std::fill(std::begin(silent.memberLtas), std::end(silent.memberLtas), -80.0f);
    EXPECT_EQ(MatchMath::eqStrengthDb(silent), 0.0f);
}

TEST(AutoEq, GlobalModeLowersTheAmount)
{
    Groups groups;
    learn(groups[0], 5.0f);
    AutoEqDefaults defaults;
    defaults.eq = 1.0f;
    defaults.eqOffsets[0] = 0.2f;
    defaults.eqOffsets[4] = -0.3f;

    const auto d = MatchMath::decideAutoEq(groups, defaults);
    ASSERT_TRUE(d.has_value());
    // One group at 5 dB makes the overall strength 5 dB, and the factor 0.65 scales the default
    // amount of 1. In this mode the offsets pass through unchanged.
    EXPECT_NEAR(d->amount, 0.65f, 1e-6f);
    for (int g = 0; g < 7; ++g)
        EXPECT_EQ(d->offsets[g], defaults.eqOffsets[g]) << g;

    const int64_t now = 1781600645123;
    const std::string line = MatchMath::autoEqLogLine(*d, "Night Drive", now);
    EXPECT_EQ(line.rfind(juce::Time(now).toString(true, true, true, false).toStdString(), 0), 0u) << line;
    EXPECT_EQ(afterTime(line), "  Night Drive  [global]  overall 5.00dB -> 65%  Kick 5.00dB");
}

TEST(AutoEq, LouderGroupsWeighMore)
{
    Groups groups;
    learn(groups[3], 2.0f, -10.0f);
    learn(groups[5], 8.0f, -20.0f);
    learn(groups[6], 30.0f, -200.0f); // counted as -70 LUFS: all but silent
    AutoEqDefaults defaults;
    defaults.eq = 0.9f;
    const auto d = MatchMath::decideAutoEq(groups, defaults);
    ASSERT_TRUE(d.has_value());
    // The weights are 10^(LUFS/10), from -10, -20 and the floor of -70. The average is then about
    // 2.55 dB, close to the loud group's 2 dB in spite of the 30 dB in the silent one, and the
    // amount is about 0.936 * 0.9 = 0.843.
    const double q[3] = { 0.1, 0.01, 1e-7 };
    const double avg = (2.0 * q[0] + 8.0 * q[1] + 30.0 * q[2]) / (q[0] + q[1] + q[2]);
    EXPECT_NEAR(d->overallDb, avg, 1e-4);
    EXPECT_NEAR(d->amount, (1.0 - 0.7 * (avg - 2.0) / 6.0) * 0.9, 1e-5);
}

TEST(AutoEq, GroupModeSetsOffsets)
{
    Groups groups;
    learn(groups[0], 8.0f);
    learn(groups[3], 1.0f);
    AutoEqDefaults defaults;
    defaults.eq = 0.8f;
    defaults.eqAutoMode = 1;
    defaults.eqOffsets[1] = 0.1f; // snare not learned: keeps the defaults' offset

    const auto d = MatchMath::decideAutoEq(groups, defaults);
    ASSERT_TRUE(d.has_value());
    // In group mode the overall amount stays at the default and the reduction goes into the
    // offsets. 8 dB has the factor 0.3, so the kick should end at 0.8 * 0.3 = 0.24, an offset of
    // -0.56. The bass, at 1 dB, is under the 2 dB threshold and gets 0.
    EXPECT_FLOAT_EQ(d->amount, 0.8f);
    EXPECT_NEAR(d->offsets[0], -0.56f, 1e-6f);
    EXPECT_EQ(d->offsets[3], 0.0f);
    EXPECT_EQ(d->offsets[1], 0.1f);
    EXPECT_EQ(afterTime(MatchMath::autoEqLogLine(*d, "Ref", 0)),
              "  Ref  [group]  overall 4.50dB -> 80%  Kick 8.00dB -> 24%  Bass 1.00dB -> 80%");
}

TEST(AutoEq, NothingLearnedNothingDecided)
{
    Groups groups;
    // With no valid group the result is empty, not the defaults, so callers must test it before
    // use.
    EXPECT_FALSE(MatchMath::decideAutoEq(groups, AutoEqDefaults {}).has_value());
}

TEST(AutoEq, LogIsAppendedWithCrLfAndItsFolderIsMade)
{
    // Only a path so far: the first append has to create every folder on the way to the log.
    const auto base = juce::File::createTempFile("autoeq");
    const auto folder = base.getChildFile("Tonequill").getChildFile("logs");
    ASSERT_TRUE(MatchMath::appendAutoEqLog("first line", folder.getFullPathName().toStdString()));
    ASSERT_TRUE(MatchMath::appendAutoEqLog("second line", folder.getFullPathName().toStdString()));
    // Read as raw bytes, so that the carriage returns are compared too.
    juce::MemoryBlock bytes;
    ASSERT_TRUE(folder.getChildFile("auto-eq-log.txt").loadFileAsData(bytes));
    EXPECT_EQ(bytes.toString().toStdString(), "first line\r\nsecond line\r\n");
    base.deleteRecursively();
}
