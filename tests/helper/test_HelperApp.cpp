// The service tick's decisions: starting and stopping the stream, statuses, the capture
// level, the idle exit and termination, with a capture backend driven by hand.

#include "HelperTestSupport.h"
#include "helper/HelperApp.h"

#include <gtest/gtest.h>

using namespace TonequillShared;
using helper::test::FakeBackend;
using helper::test::FakePermission;
using helper::test::HelperFixtureFolders;

namespace
{
// The globals and fakes are declared before the app that is given them, so they outlive it. The
// block is mapped after the app is built but before any test calls start, so the app finds it
// there from its first look.
class HelperAppTest : public ::testing::Test, protected HelperFixtureFolders
{
protected:
    helper::MainLoop loop;
    FakeBackend backend;
    FakePermission permission;
    helper::HelperDefaults defaults { logFolder };
    helper::HelperApp app { globals, loop, backend, permission, defaults, data };
    State* s = makeBlock();

    // Plays a living plug-in that wants capture for the next 3 s of test time. Without another
    // beat the want lapses as the clock moves on, so longer tests beat again or store the fields
    // themselves.
    void beat()
    {
        store(s->pluginHeartbeatMs, clock);
        store(s->monitorUntilMs, clock + 3000);
    }
    // The clock moves before the tick, so each tick already sees the new second.
    void second(int n = 1)
    {
        for (int i = 0; i < n; ++i)
        {
            clock += 1000;
            app.tick();
        }
    }
    uint32_t status() const { return load(s->helperStatus); }
};

TEST_F(HelperAppTest, AWantedStreamStartsAndTheMasterIsServedCapturing)
{
    beat();
    // A failed take left in the block, so the check below shows that it is back to idle once the
    // stream runs.
    store(s->recordState, static_cast<uint32_t>(RecordState::failed));
    app.start(false);
    ASSERT_EQ(backend.starts, 1);
    // The start is only asked for at this point. The app counts as starting, not capturing, until
    // the listener hears onStarted.
    EXPECT_NE(globals.startingSinceMs, 0);
    backend.listener->onStarted();
    EXPECT_TRUE(globals.capturing.load());
    EXPECT_EQ(status(), static_cast<uint32_t>(HelperStatus::capturing));
    EXPECT_EQ(load(s->recordState), static_cast<uint32_t>(RecordState::idle));
    EXPECT_TRUE(app.master().served);

    // The want lapses: idle after the 20 s hold, and the stream stops in that tick. (A
    // take being written keeps the process running meanwhile; without it the helper
    // would quit 10 s after the last want.)
    globals.writersInFlight.store(1);
    store(s->monitorUntilMs, int64_t { 0 });
    // 25 ticks leave room for the 20 s hold. The heartbeat is renewed each time, so it is the want
    // alone that lapses and not the plug-in.
    for (int i = 0; i < 25 && globals.capturing.load(); ++i)
    {
        store(s->pluginHeartbeatMs, clock);
        second();
    }
    EXPECT_FALSE(globals.capturing.load());
    EXPECT_EQ(status(), static_cast<uint32_t>(HelperStatus::idle));
    EXPECT_NE(logText().find("[tonequill] idle -- no recording for 20s"), std::string::npos);
    EXPECT_NE(logText().find("capture stream stopped (idle -- no client wants capture)"), std::string::npos);
    globals.writersInFlight.store(0);
}

TEST_F(HelperAppTest, FailuresReachTheWaitingMasterAsTheirStatusAndAreRetried)
{
    struct Case
    {
        // What the permission gate's preflight answers.
        bool permitted;
        // Picks which of the listener's two failure calls reports the status: the content step's
        // or the stream start's.
        bool contentStep;
        HelperStatus status;
    };
    for (const Case c :
         { Case { false, false, HelperStatus::noPermission }, Case { true, true, HelperStatus::noPermission },
           Case { true, true, HelperStatus::noContent }, Case { true, false, HelperStatus::failed } })
    {
        // Each case has a folder, block and app of its own, so no status or retry time carries
        // over from the case before.
        HelperFixtureFolders f;
        helper::MainLoop l;
        FakeBackend b;
        FakePermission p;
        p.allowed = c.permitted;
        helper::HelperDefaults d(f.logFolder);
        helper::HelperApp a(f.globals, l, b, p, d, f.data);
        State* block = f.makeBlock();
        store(block->pluginHeartbeatMs, f.clock);
        // Wanted for 60 s, far beyond the 3 s a case lasts, so the retry delay alone decides when
        // a start comes.
        store(block->monitorUntilMs, f.clock + 60000);
        a.start(false);
        if (c.permitted)
        {
            ASSERT_EQ(b.starts, 1);
            if (c.contentStep)
                b.listener->onContentFailed(c.status, "test");
            else
                b.listener->onStartFailed(c.status, "test");
            EXPECT_EQ(f.globals.startingSinceMs, 0);
        }
        EXPECT_EQ(load(block->helperStatus), static_cast<uint32_t>(c.status));
        EXPECT_FALSE(f.globals.capturing.load());
        // Retried no sooner than 3 s after the attempt.
        const int startsBefore = b.starts;
        // 2 s after the attempt is too early and 3 s is due. With permission refused the count of
        // starts moves at neither time.
        f.clock += 2000;
        store(block->pluginHeartbeatMs, f.clock);
        a.tick();
        EXPECT_EQ(b.starts, startsBefore);
        f.clock += 1000;
        a.tick();
        EXPECT_EQ(b.starts, startsBefore + (c.permitted ? 1 : 0));
        if (!c.permitted)
        {
            // The loop `l` is never run, so the delayed request stays pending, while the note that
            // permission was asked for is already stored.
            EXPECT_EQ(p.requests, 0) << "the request waits 200 ms on the main loop";
            EXPECT_TRUE(d.getBool("ScreenRecordingPermissionRequested"));
        }
    }
}

TEST_F(HelperAppTest, ATakeAskedForWhileTheStreamCannotStartFailsAtOnce)
{
    // No sound server: every start fails. The take fails with the start, not 10 s later
    // when its arming would time out.
    beat();
    app.start(false);
    ASSERT_EQ(backend.starts, 1);
    store(s->recordMaxSeconds, 10);
    store(s->pendingRequestMs, clock);
    // The counter is raised last, when the take's length and the time of the request are already
    // in the block.
    word(s->recordRequest).fetch_add(1);
    app.tick();
    ASSERT_EQ(load(s->recordState), static_cast<uint32_t>(RecordState::recording));

    // The start made by app.start is still unanswered here, so the take was armed on a stream that
    // does not run yet.
    backend.listener->onStartFailed(HelperStatus::failed, "Connection refused");
    EXPECT_EQ(load(s->recordState), static_cast<uint32_t>(RecordState::failed));
    EXPECT_EQ(load(s->pendingRequestMs), 0);
    EXPECT_EQ(status(), static_cast<uint32_t>(HelperStatus::failed));
    // It stays failed for the master to see; the stream is retried, the take is not.
    beat();
    // Four ticks run past the 3 s retry delay, so a new attempt at the stream has had its chance
    // to disturb the failed state.
    second(4);
    EXPECT_EQ(load(s->recordState), static_cast<uint32_t>(RecordState::failed));
}

TEST_F(HelperAppTest, AStreamThatStopsByItselfFailsTheTakeAndReportsAFailure)
{
    beat();
    app.start(false);
    backend.listener->onStarted();
    store(s->recordMaxSeconds, 10);
    word(s->recordRequest).fetch_add(1);
    // 480 frames are 10 ms at 48 kHz, far short of the 10 s asked for, so the take is still open
    // when the stream stops.
    std::vector<float> l(480, 0.1f), r(480, 0.1f);
    const float* ch[2] = { l.data(), r.data() };
    backend.listener->onBuffer(ch, 2, 480, 48000);
    ASSERT_TRUE(app.master().recordingNow());

    backend.listener->onStreamStopped("Connection terminated");
    EXPECT_FALSE(globals.capturing.load());
    EXPECT_FALSE(app.master().recordingNow());
    EXPECT_EQ(status(), static_cast<uint32_t>(HelperStatus::failed));
    // The take is lost: the master hears that it failed, not that it ended.
    EXPECT_EQ(load(s->recordState), static_cast<uint32_t>(RecordState::failed));
    for (int i = 0; i < 3; ++i)
    {
        // One beat's want lasts 3 s, so it is renewed before every tick; the second start must
        // come within these three.
        beat();
        second();
    }
    EXPECT_EQ(backend.starts, 2) << "started again while still wanted";
}

TEST_F(HelperAppTest, AHelperNobodyAdoptsQuitsAfterAMinute)
{
    // The class's own fixture has mapped a block, so this case needs a second one whose data
    // folder stays empty.
    HelperFixtureFolders f;
    helper::MainLoop l;
    FakeBackend b;
    FakePermission p;
    helper::HelperDefaults d(f.logFolder);
    helper::HelperApp a(f.globals, l, b, p, d, f.data); // no block at all
    a.start(false);
    // The limit is passed only after 60 s: the tick at exactly 60 s keeps the helper running, the
    // one at 61 s ends it.
    for (int i = 0; i < 60; ++i)
    {
        f.clock += 1000;
        a.tick();
    }
    EXPECT_FALSE(f.globals.shouldQuit.load());
    f.clock += 1000;
    a.tick();
    EXPECT_TRUE(f.globals.shouldQuit.load());
    EXPECT_NE(f.logText().find(
                  "exiting: no plugin ever adopted this helper (kestrun: no block; tonequill: no block)"),
              std::string::npos);
}

TEST_F(HelperAppTest, ATakeStillBeingWrittenHoldsTheExitAndTheDeferralIsLoggedAtMostEveryFiveSeconds)
{
    beat();
    app.start(false);
    globals.writersInFlight.store(1);
    store(s->monitorUntilMs, int64_t { 0 });
    // Thirty seconds without a want, well past the 10 s after which the helper would quit if no
    // take were being written.
    for (int i = 0; i < 30; ++i)
    {
        store(s->pluginHeartbeatMs, clock);
        second();
    }
    EXPECT_FALSE(globals.shouldQuit.load());
    // The keep-alive holds while the writer runs; the exit itself defers too.
    app.exitHelper("test");
    // The three calls fall at 0, 1 and 6 s. The first is logged, the second comes too soon after
    // it, and the third is more than 5 s later, which makes two lines.
    clock += 1000;
    app.exitHelper("test");
    clock += 5000;
    app.exitHelper("test");
    const std::string log = logText();
    size_t count = 0;
    for (size_t at = log.find("exit (test) deferred"); at != std::string::npos;
         at = log.find("exit (test) deferred", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    globals.writersInFlight.store(0);
    app.exitHelper("test");
    EXPECT_TRUE(globals.shouldQuit.load());
}

TEST_F(HelperAppTest, TerminationWaitsUntilTheTakeIsWhole)
{
    // No writer exists; the count alone stands for one, and the test ends it by storing 0.
    globals.writersInFlight.store(1);
    std::atomic<bool> ended { false };
    // run() returns only when the loop ends, so it needs a thread of its own while the test
    // watches from this one.
    std::thread runner(
        [&]
        {
            loop.run();
            ended = true;
        });
    // A timer of the test's own, at the termination poll's interval and scheduled after it:
    // once it has run a few times, so has the poll, and the loop still runs.
    std::atomic<int> ticks { 0 };
    // Posted rather than called here, so that the request and the test's timer are set up on the
    // loop's thread, in this order.
    loop.post(
        [&]
        {
            app.requestTermination();
            loop.schedule(50, true, [&ticks] { ++ticks; });
        });
    const auto deadline = std::chrono::steady_clock::now() + tq::test::hangGuard;
    while (ticks.load() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(ticks.load(), 4);
    // Quitting takes two steps: shouldQuit is set at once, but the loop goes on until the writer
    // count has fallen to 0.
    EXPECT_FALSE(ended.load());
    EXPECT_TRUE(globals.shouldQuit.load());
    globals.writersInFlight.store(0);
    const int ticksAtWrite = ticks.load();
    while (!ended.load() && std::chrono::steady_clock::now() < deadline + tq::test::hangGuard)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ended.load());
    EXPECT_LE(ticks.load() - ticksAtWrite, 2) << "ends at the poll after the writer";
    runner.join();
    EXPECT_NE(logText().find("terminate deferred until the take has been written"), std::string::npos);
}

TEST_F(HelperAppTest, AMultichannelOutputIsLiftedUntilALoudBufferWithdrawsTheCorrection)
{
    struct Case
    {
        int channels;
        bool aggregate;
        float gain;
    };
    // The gain is half the channel count: 4 / 2 = 2 and 6 / 2 = 3, with 1 for plain stereo. The
    // aggregate device gets no lift although it has six channels.
    for (const Case c : { Case { 2, false, 1.0f }, Case { 4, false, 2.0f }, Case { 6, false, 3.0f },
                          Case { 6, true, 1.0f } })
    {
        backend.device = helper::OutputDevice { 7, c.channels, c.aggregate, "Out" };
        app.refreshCaptureCorrection();
        EXPECT_NEAR(globals.captureGain.load(), c.gain, 1e-5) << c.channels;
    }
    // The last case left the aggregate device in place, so the plain six-channel one is set again
    // to have a correction that can be withdrawn.
    backend.device = helper::OutputDevice { 7, 6, false, "Out" };
    app.refreshCaptureCorrection();
    ASSERT_NEAR(globals.captureGain.load(), 3.0f, 1e-5);
    // The limit lies between these two levels as captured. With the gain of 3 the quiet buffer
    // would already reach 1.2, so passing full scale after the lift is not what withdraws it.
    std::vector<float> quiet(64, 0.4f), loud(64, 0.6f);
    const float* q[2] = { quiet.data(), quiet.data() };
    app.onBuffer(q, 2, 64, 48000);
    EXPECT_NEAR(globals.captureGain.load(), 3.0f, 1e-5);
    const float* ld[2] = { loud.data(), loud.data() };
    app.onBuffer(ld, 2, 64, 48000);
    EXPECT_EQ(globals.captureGain.load(), 1.0f);
    app.refreshCaptureCorrection();
    EXPECT_EQ(globals.captureGain.load(), 1.0f) << "withdrawn while the output stays the same";
    // The withdrawal belongs to the device it was heard on: another id and name start afresh, and
    // six channels give 3 again.
    backend.device = helper::OutputDevice { 8, 6, false, "Other" };
    app.refreshCaptureCorrection();
    EXPECT_NEAR(globals.captureGain.load(), 3.0f, 1e-5);
}
} // namespace
