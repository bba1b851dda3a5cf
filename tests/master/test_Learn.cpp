// Learn's decisions over plain records: learned names, the routing probe and the log.
#include "master/learn/LearnLogThrottle.h"
#include "master/match/Learn.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// Feeds hand-made values to the name, probe and log functions and compares what comes back,
// without running a learn. Names are joined, then stored in a record whose bytes were first set to
// 'z', so a missing terminator or an uncleared tail shows. The probe rows start from one clear
// carrier and worsen one aspect at a time. The log is covered in three steps that do not depend on
// each other: the text of a line, the throttle under a hand-set clock, and appending to a file in
// a temporary folder.
TEST(LearnedNames, JoinedAndCutOnWholeCharacters)
{
    struct Row
    {
        std::vector<std::string> names;
        std::string expected;
    };
    const std::string sixty(60, 'a');
    const Row rows[] = {
        { { "Kick In" }, "Kick In" },
        { { "Lead", "", "Double" }, "Lead + Untitled + Double" },
        { { std::string(63, 'x') }, std::string(63, 'x') },
        { { std::string(70, 'x') }, std::string(63, 'x') },
        // "é" is two bytes and "🥁" four: a cut inside either keeps the whole character out.
        { { sixty + "ab\xc3\xa9" }, sixty + "ab" },
        { { sixty + "\xf0\x9f\xa5\x81" }, sixty },
        { { sixty, "x" }, sixty + " + " },
    };
    for (const auto& row : rows)
    {
        std::string text;
        for (const auto& n : row.names)
            Learn::appendMemberName(text, n);
        LearnedGroup g;
        std::memset(g.learnedNames, 'z', sizeof g.learnedNames);
        Learn::storeLearnedNames(g, text);
        EXPECT_EQ(std::string(g.learnedNames), row.expected);
        for (size_t i = row.expected.size(); i < sizeof g.learnedNames; ++i)
            ASSERT_EQ(g.learnedNames[i], 0) << "byte " << i;
    }
}

TEST(RoutingProbe, CarriersFallClearlyInEveryRound)
{
    // The last four numbers are written to slot 3 as drops and hold in dB and as a spread above an
    // offset minimum of -8: a spread of 3 gives the range -8 to -5, a spread of 14 gives -8 to 6.
    struct Row
    {
        const char* what;
        float level, minDrop, sumDrop, minHold, offsetSpread;
        bool carrier;
    };
    const Row rows[] = {
        { "bus whose meter falls freely each round", -20.0f, 30.0f, 95.0f, 20.0f, 3.0f, true },
        { "one round fell only as a decay does", -20.0f, 12.0f, 72.0f, 20.0f, 3.0f, false },
        { "fell by the end but came back within the stage", -20.0f, 30.0f, 95.0f, 3.0f, 3.0f, false },
        { "did not move with the members while soloed", -20.0f, 30.0f, 95.0f, 20.0f, 14.0f, false },
        { "too quiet while soloed", -60.0f, 30.0f, 95.0f, 20.0f, 3.0f, false },
    };
    for (const auto& row : rows)
    {
        LearnRun run;
        run.passMask = 1u << 0; // the soloed member
        run.probeLevels[3] = row.level;
        run.probeMinDrop[3] = row.minDrop;
        run.probeSumDrop[3] = row.sumDrop;
        run.probeMinHold[3] = row.minHold;
        run.probeOffsetMin[3] = -8.0f;
        run.probeOffsetMax[3] = -8.0f + row.offsetSpread;
        // Slot 0 is in the pass and slot 5 is not live: neither is ever a carrier.
        for (int s : { 0, 5 })
        {
            run.probeLevels[static_cast<size_t>(s)] = -10.0f;
            run.probeMinDrop[static_cast<size_t>(s)] = 40.0f;
            run.probeSumDrop[static_cast<size_t>(s)] = 120.0f;
            run.probeMinHold[static_cast<size_t>(s)] = 40.0f;
            run.probeOffsetMin[static_cast<size_t>(s)] = run.probeOffsetMax[static_cast<size_t>(s)] = 0.0f;
        }
        // Slots 0 and 3 are live, so the mask is 9. Slots 0 and 5 have figures better than the
        // carrier row's, which leaves the pass mask and the live mask as the reasons to refuse
        // them. The result is 8 or 0.
        const uint32_t live = (1u << 0) | (1u << 3);
        EXPECT_EQ(Learn::probeCarriers(run, live), row.carrier ? 1u << 3 : 0u) << row.what;
    }
}

TEST(LearnLog, LineFormat)
{
    Learn::LogLine l;
    l.hour = 9;
    l.minute = 5;
    l.second = 7;
    l.groupName = "Drum bus";
    l.passStage = 3;
    l.playing = false;
    l.momentaryLufs = -23.456f;
    l.meterDb = -18.04f;
    l.residualDb = -100.0f;
    l.hears = true;
    l.membersDb = -12.34f;
    l.waitMs = 1234.5678f;
    l.probed = true;
    l.passMask = 0x1a0;
    l.slots = { { 2, 6, -12.34f, 0 }, { 17, -1, -100.0f, 1 } };
    EXPECT_EQ(Learn::formatLogLine(l).toStdString(),
              "9:05:07 Drum bus phase=3 playing=0 momLUFS=-23.5 meterDb=-18.0 residual=-100.0 hears=1 "
              "membersDb=-12.3 silentMs=1234.57 probed=1 passMask=1a0 slots: [2 stem=6 in=-12.3 mute=0] "
              "[17 stem=-1 in=-100.0 mute=1]");
}

TEST(LearnLog, ThrottleTakesOneLinePerIntervalOfItsClock)
{
    int64_t now = 0;
    // The clock is read through a reference to now, so the loop moves time by assigning to it.
    Learn::LogThrottle throttle([&now] { return now; });
    // (clock ms, admitted): the first line always passes; the interval must pass in full.
    const std::pair<int64_t, bool> steps[] = {
        { 0, true },    { 0, false },    { 500, false }, { 501, true },
        { 900, false }, { 1001, false }, { 1002, true }, { 5000, true }
    };
    // A line passes when more than 500 ms lie behind the last admitted one: 1001 - 501 is 500 and
    // is refused, 1002 passes. The refusal at 900 does not restart the interval.
    for (const auto& [ms, admitted] : steps)
    {
        now = ms;
        EXPECT_EQ(throttle.admit(), admitted) << ms;
    }
}

TEST(LearnLog, AppendsCrLfLinesAndDropsWhatItCannotWrite)
{
    const auto dir = juce::File::createTempFile("learn-log");
    ASSERT_TRUE(dir.createDirectory());
    Learn::appendLogLine("first", dir.getFullPathName().toStdString());
    Learn::appendLogLine("second", dir.getFullPathName().toStdString());
    EXPECT_EQ(dir.getChildFile("learn-log.txt").loadFileAsString(), "first\r\nsecond\r\n");
    // The parent folder does not exist, so the line is dropped without an error and the folder is
    // not created.
    Learn::appendLogLine("lost", dir.getChildFile("missing").getFullPathName().toStdString());
    EXPECT_FALSE(dir.getChildFile("missing").exists());
    dir.deleteRecursively();
}
} // namespace
