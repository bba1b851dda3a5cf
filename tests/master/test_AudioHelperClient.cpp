/*
 * Ticks an AudioHelperClient by hand and checks what it writes to the mapped state block, when it
 * launches the helper and which finished takes it offers. Each test's Studio holds a temporary
 * home, a block and a client, whose clock, launcher and now-playing answer come from
 * FakeEnvironment and so from the FakeWorld that the test changes. A test plays the helper's part
 * by storing into the block, ticks, then reads the block and the client's public fields. Time
 * stands still until a test moves it, so minutes of back-off pass at once.
 */
#include "master/link/AudioHelperClient.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace TonequillShared;
using tq::test::TempHome;

namespace
{
// A whole second, so that the heartbeat, which is rounded down to seconds, equals it exactly on
// the first tick.
constexpr int64_t start = 1'700'000'000'000;

// A clock that tests move by hand, a launcher that only counts, a fixed now-playing answer.
struct FakeWorld
{
    int64_t precise = start;
    uint32_t counter = 100000;
    int launches = 0;
    std::string helper = "/opt/fake/brontiva-audio-helper";
    std::string nowPlaying;
    std::string takePath;

    // Moves both clocks by the same step; moving one alone would let wall time and the millisecond
    // counter disagree.
    void advance(int64_t ms)
    {
        precise += ms;
        counter += static_cast<uint32_t>(ms);
    }
};

struct FakeEnvironment final : AudioHelperClient::Environment
{
    explicit FakeEnvironment(FakeWorld& w) : world(w) {}
    // Rounded down to whole seconds: at start + 1300 this gives start + 1000, while preciseNowMs
    // gives start + 1300.
    int64_t heartbeatNowMs() override { return world.precise / 1000 * 1000; }
    int64_t preciseNowMs() override { return world.precise; }
    uint32_t millisecondCounter() override { return world.counter; }
    std::string findHelperExecutable() override { return world.helper; }
    void launchHelper(const std::string&) override { ++world.launches; }
    std::string queryNowPlaying() override { return world.nowPlaying; }
    std::string canonicalTakePath() override { return world.takePath; }
    int processId() override { return 4321; }
    // A reference, so the client sees changes made after it was built. The world must outlive the
    // client.
    FakeWorld& world;
};

struct Studio
{
    // The order of these members matters: the block's path needs the home folder, and the client's
    // environment refers to the world. Destruction in reverse order ends the client before either.
    TempHome home;
    FakeWorld world;
    State* block = mapAndInitialise((home.path() / "block.shm").string());
    AudioHelperClient master { std::make_unique<FakeEnvironment>(world) };

    Studio()
    {
        fs::create_directories(home.path() / "captures");
        world.takePath = (home.path() / "captures/capture.wav").string();
    }

    void helperBeats() { store(block->helperHeartbeatMs, world.precise / 1000 * 1000); }

    // What the helper does when a take is written.
    void helperPublishesTake(const std::string& path, bool createFile = true)
    {
        // Tests of forged paths pass false, since opening the stream would overwrite the very file
        // they watch.
        if (createFile)
            std::ofstream(path) << "RIFF";
        char buffer[recordingPathBytes] = {};
        std::snprintf(buffer, sizeof buffer, "%s", path.c_str());
        writeGuarded(block->recordSeq, block->lastRecordingPath, buffer, sizeof buffer);
        // Stored after the path, so a reader that sees "done" finds the path already in place.
        store(block->recordState, static_cast<uint32_t>(RecordState::done));
    }

    void setFileAge(const std::string& path, int64_t ageMs)
    {
        // The age is counted back from the fake clock, as the file's real write time has no
        // relation to it. The remainder goes into nanoseconds: 500 ms become 500,000,000.
        const int64_t t = world.precise - ageMs;
        timespec times[2] = { { t / 1000, (t % 1000) * 1000000 }, { t / 1000, (t % 1000) * 1000000 } };
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
};
} // namespace

TEST(AudioHelperClient, TickWritesHeartbeatAndProcessId)
{
    Studio st;
    st.master.tick(st.block, false, false);
    EXPECT_EQ(st.block->pluginHeartbeatMs, start);
    EXPECT_EQ(st.block->excludePid, 4321);
}

TEST(AudioHelperClient, LaunchBackOffDoublesToAMinuteAndResets)
{
    Studio st;
    store(st.block->monitorUntilMs, start + 10'000'000); // the record view stays open

    std::vector<int64_t> launchTimes;
    for (int64_t t = 0; t <= 200'000; t += 300)
    {
        const int before = st.world.launches;
        st.master.tick(st.block, false, false);
        if (st.world.launches != before)
            launchTimes.push_back(t);
        st.world.advance(300);
    }
    // Six launches give the five gaps compared below.
    ASSERT_GE(launchTimes.size(), 6u);
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < launchTimes.size(); ++i)
        gaps.push_back(launchTimes[i] - launchTimes[i - 1]);
    // each gap is the first tick past the back-off in force
    const int64_t expected[] = { 8100, 16200, 32100, 60300, 60300 };
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(gaps[i], expected[i]) << i;
    EXPECT_EQ(st.master.helperLaunchBackoffMs, 60000);

    // One heartbeat is enough to bring the back-off to its starting value.
    st.helperBeats();
    st.master.tick(st.block, false, false);
    EXPECT_EQ(st.master.helperLaunchBackoffMs, 4000);
}

TEST(AudioHelperClient, NothingIsLaunchedWhileNotWantedOrDuringTheRepair)
{
    Studio st;
    // 30 s of ticks in which nothing asks for the helper: no launch, and the back-off stays where
    // it was.
    for (int i = 0; i < 100; ++i, st.world.advance(300))
        st.master.tick(st.block, false, false);
    EXPECT_EQ(st.world.launches, 0);
    EXPECT_EQ(st.master.helperLaunchBackoffMs, 4000);

    store(st.block->monitorUntilMs, start + 10'000'000);
    for (int i = 0; i < 100; ++i, st.world.advance(300))
        st.master.tick(st.block, false, true);
    EXPECT_EQ(st.world.launches, 0);
    EXPECT_EQ(st.master.helperLaunchBackoffMs, 60000) << "the back-off still grows";
}

TEST(AudioHelperClient, RequestReadsAsRecordingThenFailsAfterFifteenSeconds)
{
    Studio st;
    store(st.block->pendingRequestMs, st.world.precise);
    // A leftover length from an earlier take; while the request is pending, read must report 0 and
    // not this 7.
    store(st.block->recordSeconds, 7.0f);

    // Includes t = 15000, at which the request still reads as recording.
    for (int64_t t = 0; t <= 15000; t += 300, st.world.advance(300))
    {
        st.master.tick(st.block, false, false);
        const CaptureStatus cs =
            st.master.captureClient.read(st.world.precise / 1000 * 1000, st.world.precise);
        ASSERT_EQ(cs.recordState, 1u) << t;
        ASSERT_EQ(cs.recordSeconds, 0.0f) << t;
        ASSERT_FALSE(cs.alive);
    }
    // The loop left the clock at 15300 ms; it is set back to 15001, the first millisecond past the
    // limit.
    st.world.precise = st.block->pendingRequestMs + 15001;
    st.master.tick(st.block, false, false);
    EXPECT_EQ(st.block->pendingRequestMs, 0);
    EXPECT_EQ(st.block->recordState, 3u);
    // The request alone makes the helper wanted: launches fall at 0 and 8100 ms, within the 15 s.
    EXPECT_GE(st.world.launches, 2);
}

TEST(AudioHelperClient, DeadHelperFailsTheTakeItWasRecording)
{
    // A helper killed mid-take: the take is lost, and the page must hear that it failed.
    Studio st;
    store(st.block->recordState, 1u);
    st.master.tick(st.block, false, false);
    EXPECT_EQ(st.block->recordState, 3u);
    EXPECT_EQ(st.world.launches, 1) << "a recording counts as wanted";
}

TEST(AudioHelperClient, TakePickUp)
{
    // The age limit lies between the rows of 119000 and 120000 ms. A take that is too old is not
    // offered but stays on disk, while one that arrives in the cancel window is deleted.
    struct Case
    {
        const char* what;
        int64_t ageMs;
        bool cancelled;
        bool importRunning;
        std::string nowPlaying;
        bool offered;
        bool fileKept;
        std::string name;
    } cases[] = {
        { "fresh take, song playing", 1000, false, false, "Artist - Title", true, true, "Artist - Title" },
        { "fresh take, nothing playing", 1000, false, false, "", true, true, "Captured" },
        { "119 s old", 119000, false, false, "", true, true, "Captured" },
        { "two minutes old", 120000, false, false, "", false, true, "" },
        { "arrives within the cancel window", 1000, true, false, "", false, false, "" },
        { "an import is running", 1000, false, true, "", false, true, "" },
    };
    for (const auto& c : cases)
    {
        Studio st;
        st.world.nowPlaying = c.nowPlaying;
        st.master.queryNowPlayingAsync();
        // Waits for the answer, so that the tick below cannot run before the name is known.
        st.master.joinNowPlaying();
        if (c.cancelled)
            st.master.captureCancelUntilMs = st.world.precise + 8000;
        st.helperPublishesTake(st.world.takePath);
        st.setFileAge(st.world.takePath, c.ageMs);

        st.master.tick(st.block, c.importRunning, false);

        EXPECT_EQ(!st.master.pendingCapturePath.empty(), c.offered) << c.what;
        EXPECT_EQ(fs::exists(st.world.takePath), c.fileKept) << c.what;
        // Only the beginning is compared, because a date follows "Captured".
        EXPECT_EQ(st.master.pendingCaptureName.substr(0, c.name.size()), c.name) << c.what;
        // A running import leaves the take at 2, still waiting; in the other rows the tick sets
        // the state back to 0.
        EXPECT_EQ(st.block->recordState, c.importRunning ? 2u : 0u) << c.what;
        if (c.cancelled)
        {
            // The first take to arrive uses the cancel window up, so it does not swallow the next
            // one.
            EXPECT_EQ(st.master.captureCancelUntilMs, 0) << c.what;
        }
    }
}

TEST(AudioHelperClient, StaleNowPlayingAnswerFallsBackToTheDate)
{
    Studio st;
    st.world.nowPlaying = "Old - Song";
    st.master.queryNowPlayingAsync();
    st.master.joinNowPlaying();
    // Five minutes make the song title too old to use, though the take itself is new.
    st.world.advance(300000);
    st.helperPublishesTake(st.world.takePath);
    st.setFileAge(st.world.takePath, 0);
    st.master.tick(st.block, false, false);
    EXPECT_EQ(st.master.pendingCaptureName, AudioHelperClient::datedName(st.world.precise));
}

TEST(AudioHelperClient, ForgedTakePathsAreNeverTouched)
{
    Studio st;
    const fs::path victim = st.home.path() / "precious.wav";
    std::ofstream(victim) << "keep";

    struct Case
    {
        const char* what;
        std::function<std::string()> prepare;
    } cases[] = {
        { "another file", [&] { return victim.string(); } },
        { "a path that climbs out", [&] { return st.world.takePath + "/../../precious.wav"; } },
        { "a symlink at the take path",
          [&]
          {
              fs::remove(st.world.takePath);
              fs::create_symlink(victim, st.world.takePath);
              return st.world.takePath;
          } },
    };
    // The second path begins with the genuine take path and then climbs to precious.wav, so
    // comparing beginnings would not be enough to refuse it.
    for (const auto& c : cases)
    {
        const std::string path = c.prepare();
        st.helperPublishesTake(path, false);
        st.master.captureCancelUntilMs = st.world.precise + 8000; // would delete a real take
        st.master.tick(st.block, false, false);
        EXPECT_TRUE(st.master.pendingCapturePath.empty()) << c.what;
        EXPECT_TRUE(fs::exists(victim)) << c.what;
        // A refused path is still acknowledged, so later ticks do not meet it again.
        EXPECT_EQ(st.block->recordState, 0u) << c.what;
    }
}

TEST(AudioHelperClient, OfTwoMastersOnlyOneOffersATake)
{
    Studio st;
    // A copy with the same clock and take path: the two clients share nothing but the block and
    // the file.
    FakeWorld otherWorld = st.world;
    AudioHelperClient other { std::make_unique<FakeEnvironment>(otherWorld) };
    st.helperPublishesTake(st.world.takePath);
    st.setFileAge(st.world.takePath, 0);

    st.master.tick(st.block, false, false);
    // The first tick has already set the record state back to 0, so this client finds no finished
    // take although the file is still there.
    other.tick(st.block, false, false);
    EXPECT_FALSE(st.master.pendingCapturePath.empty());
    EXPECT_TRUE(other.pendingCapturePath.empty());
}

TEST(AudioHelperClient, StatusWithoutABlock)
{
    const CaptureStatus cs = CaptureClient {}.read();
    EXPECT_FALSE(cs.alive);
    EXPECT_EQ(cs.recordState, 0u);
    EXPECT_EQ(cs.capturePeakDb, -100.0f);
}

TEST(AudioHelperClient, DatedNameFormat)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2026-12-16 09:05:30 UTC
    EXPECT_EQ(AudioHelperClient::datedName(1797411930000), "Captured 16 Dec 2026 9:05");
}
