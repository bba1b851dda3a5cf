// The master's side of the helper: attach, liveness, re-initialisation, arming and the
// take recorder's state machine, against a real block file and a hand-moved clock.

#include "HelperTestSupport.h"
#include "helper/TqService.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace TonequillShared;
using helper::test::HelperFixtureFolders;

namespace
{
// Nothing runs in the background here: a test moves `clock` itself and calls tick() or feed().
// `queue` has to be declared before `service`, which is constructed with it.
class TqServiceTest : public ::testing::Test, protected HelperFixtureFolders
{
protected:
    helper::InlineQueue queue;
    tq::Service service { globals, queue, data };

    // One pass in this order is enough to attach, arm a waiting request and raise the flags that
    // follow from it; several tests rely on a single tick() doing all three.
    void tick()
    {
        service.maintain(clock);
        service.tickArming(clock, globals.capturing.load());
        service.updateWants(clock);
    }
    // The stamp does not follow the clock, so a test that moves the clock and wants the master to
    // stay live has to beat again.
    void beat(State* s) { store(s->pluginHeartbeatMs, clock); }
    uint32_t state(State* s) { return load(s->recordState); }

    // A buffer of `frames` frames: left = +value, right = -value.
    void feed(int frames, float value = 0.25f, int channels = 2, double rate = 100.0)
    {
        // At the default 100 frames a second a ten-second take is just 1000 frames, which keeps
        // buffers small. With channels = 1 the right buffer is still passed, but the count says to
        // use the left alone.
        std::vector<float> l(static_cast<size_t>(frames), value), r(static_cast<size_t>(frames), -value);
        const float* ch[2] = { l.data(), r.data() };
        service.process(ch, channels, frames, rate, 1.0f);
    }
    // The limit and the time are stored before the counter goes up, because the changed counter is
    // what announces a request and its details must be in place by then.
    void request(State* s, int seconds)
    {
        store(s->recordMaxSeconds, seconds);
        store(s->pendingRequestMs, clock);
        word(s->recordRequest).fetch_add(1);
    }
};

TEST_F(TqServiceTest, WaitsQuietlyForTheBlockThenAttachesAndServes)
{
    // No block file exists yet. That is a normal state, so it leaves no line in the log.
    tick();
    EXPECT_FALSE(service.attached);
    EXPECT_EQ(logText(), "");

    State* s = makeBlock();
    beat(s);
    tick();
    ASSERT_TRUE(service.attached);
    EXPECT_TRUE(service.live);
    EXPECT_EQ(load(s->helperHeartbeatMs), clock);
    EXPECT_EQ(load(s->helperStatus), static_cast<uint32_t>(HelperStatus::starting));
    EXPECT_NE(logText().find("[tonequill] plugin present (heartbeat fresh) -- serving it"),
              std::string::npos);
}

TEST_F(TqServiceTest, ABlockOfAnotherVersionIsLeftAloneWhileNoPluginIsLive)
{
    State* s = makeBlock();
    store(s->version, 13u);
    // A marker: re-initialising the block would reset this owner to 0, so finding 77 afterwards
    // shows that nothing was touched.
    store(s->slots[3].ownerId, 77);
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_FALSE(service.attached);
    EXPECT_EQ(load(s->version), 13u);
    EXPECT_EQ(load(s->slots[3].ownerId), 77);
    const std::string log = logText();
    const std::string line = "[tonequill] block exists but is not initialised as v14 yet -- waiting";
    EXPECT_NE(log.find(line), std::string::npos);
    // The first and last occurrence coincide only if the line appears once, although three ticks
    // met the same block.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";

    // Once the block is in the current format the same service picks it up on its next tick, with
    // no restart.
    initialise(*s);
    tick();
    EXPECT_TRUE(service.attached);
}

TEST_F(TqServiceTest, AVersionChangeUnderALiveMasterCancelsTheTakeAndReinitialisesInPlace)
{
    State* s = makeBlock();
    beat(s);
    tick();
    request(s, 10);
    // 50 of the 1000 frames allowed, so the take is still running when the version changes.
    feed(50);
    ASSERT_TRUE(service.recordingNow());

    store(s->version, 13u);
    store(s->slots[0].ownerId, 5);
    // The last heartbeat is now one second old, which still counts as live. That is what permits
    // the re-initialisation, unlike in the test before.
    clock += 1000;
    tick();
    EXPECT_TRUE(hasCurrentFormat(*s));
    // The slot is wiped along with the version, so the whole block was initialised again rather
    // than just its version number corrected.
    EXPECT_EQ(load(s->slots[0].ownerId), 0);
    EXPECT_FALSE(service.recordingNow());
    EXPECT_EQ(state(s), static_cast<uint32_t>(RecordState::idle));
    EXPECT_TRUE(service.attached);
    EXPECT_TRUE(service.live) << "served again within the attach grace";
}

TEST_F(TqServiceTest, ABlockFileReplacedUnderALiveMasterIsRecreatedAndAttachedAgain)
{
    State* s = makeBlock();
    beat(s);
    tick();
    ASSERT_TRUE(service.live);

    ::unlink(blockPath().c_str());
    {
        // A new file under the old name: the service's existing mapping still belongs to the
        // unlinked one, so the change can be noticed only by looking at the path again.
        std::ofstream garbage(blockPath());
        garbage << "not a block";
    }
    clock += 1000;
    tick();
    ASSERT_TRUE(service.attached);
    EXPECT_TRUE(hasCurrentFormat(*service.block()));
    EXPECT_NE(service.block(), s);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(blockPath().c_str(), &st), 0);
    // The 11 bytes of garbage have given way to a file of full block size.
    EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(State)));
    const std::string log = logText();
    EXPECT_NE(
        log.find("[tonequill] detached: shm file replaced -- will recreate it as a relaunched helper would"),
        std::string::npos);
    EXPECT_NE(log.find(" (recovered)"), std::string::npos);
}

TEST_F(TqServiceTest, AMasterThatVanishesGoesDormantAndItsTakeIsDropped)
{
    State* s = makeBlock();
    beat(s);
    tick();
    request(s, 30);
    feed(10);
    ASSERT_TRUE(service.recordingNow());

    // Eleven seconds without a beat is past the limit for a live master, while the one-second gaps
    // in the tests above are not.
    clock += 11000; // no heartbeat since
    tick();
    EXPECT_FALSE(service.live);
    EXPECT_FALSE(service.receives.load());
    EXPECT_FALSE(service.recordingNow());
    // Each of the three flags must be down for this to hold; one left set would keep making
    // demands for a master that is gone.
    EXPECT_FALSE(service.keepsAlive || service.strict || service.hold);
    EXPECT_NE(logText().find("[tonequill] plugin heartbeat stale -- client dormant"), std::string::npos);
}

TEST_F(TqServiceTest, ArmedRequestsFailAfterTenSecondsWithoutStreamOrReturnToIdleOnCancel)
{
    State* s = makeBlock();
    beat(s);
    tick();
    // No buffer is fed in this test, so the request can only be armed by the tick and then wait
    // for a stream.
    request(s, 10);
    tick();
    EXPECT_TRUE(service.armed);
    EXPECT_TRUE(service.strict);
    EXPECT_EQ(state(s), static_cast<uint32_t>(RecordState::recording));

    // A cancel as the master gives it: the pending time is cleared first, then the counter raised.
    store(s->pendingRequestMs, int64_t { 0 });
    word(s->recordCancel).fetch_add(1);
    tick();
    EXPECT_FALSE(service.armed);
    EXPECT_EQ(state(s), static_cast<uint32_t>(RecordState::idle));

    request(s, 10);
    tick();
    // The master beats in every round, so it stays live and the failure can come only from the ten
    // seconds without a stream.
    for (int i = 0; i < 11; ++i)
    {
        clock += 1000;
        beat(s);
        tick();
    }
    EXPECT_EQ(state(s), static_cast<uint32_t>(RecordState::failed));
    // The failed request is also cleared, so it cannot be taken up again later.
    EXPECT_EQ(load(s->pendingRequestMs), 0);
    EXPECT_FALSE(service.strict);
}

TEST_F(TqServiceTest, ARequestMadeBeforeTheHelperServedIsAdoptedWithinFifteenSeconds)
{
    // The request is stamped in milliseconds, the helper's own clock counts whole seconds:
    // 700 ms into the second the age is still measured on the request's clock.
    for (const int64_t age : { 300, 14000, 15000 })
    {
        // Each age gets its own folders, block and service, because adoption concerns a request
        // that was there before the service first attached.
        HelperFixtureFolders other;
        other.preciseOffsetMs = 700;
        helper::InlineQueue q;
        tq::Service svc(other.globals, q, other.data);
        State* s = other.makeBlock();
        store(s->pluginHeartbeatMs, other.clock);
        // For age 15000 the stamp is clock - 14300. Measured on the whole-second clock it would
        // seem 14300 ms old and be adopted; on the precise clock it is 15000 and refused, as the
        // limit itself is already too old.
        store(s->pendingRequestMs, other.clock + 700 - age);
        word(s->recordRequest).fetch_add(1);
        svc.maintain(other.clock);
        svc.tickArming(other.clock, false);
        svc.updateWants(other.clock);
        EXPECT_EQ(svc.armed, age < 15000) << age;
        EXPECT_EQ(load(s->pendingRequestMs) == 0, age >= 15000) << age;
        const bool logged = other.logText().find("adopting a record request made " + std::to_string(age) +
                                                 "ms before") != std::string::npos;
        EXPECT_EQ(logged, age < 15000) << other.logText();
    }
}

TEST_F(TqServiceTest, TakeLimitsFollowTheClampedMaximumAndAMonoCaptureIsDuplicated)
{
    struct Case
    {
        int maxSeconds, channels, expectedFrames;
    };
    // At 100 frames a second, 3 seconds is raised to 5 (500 frames), 90 is lowered to 60 (6000
    // frames), and 30 lies within the range and stays at 3000.
    for (const Case c : { Case { 3, 2, 500 }, Case { 90, 2, 6000 }, Case { 30, 1, 3000 } })
    {
        HelperFixtureFolders f;
        helper::InlineQueue q;
        tq::Service svc(f.globals, q, f.data);
        State* s = f.makeBlock();
        store(s->pluginHeartbeatMs, f.clock);
        svc.maintain(f.clock);
        store(s->recordMaxSeconds, c.maxSeconds);
        word(s->recordRequest).fetch_add(1);
        std::vector<float> l(700, 0.5f), r(700, -0.5f);
        const float* ch[2] = { l.data(), r.data() };
        svc.process(ch, c.channels, 700, 100.0, 1.0f);
        // Together with the call above this offers up to 14700 frames, more than the longest take
        // needs, and the fixed count ends the loop even if the take never stops.
        for (int i = 0; i < 20 && svc.recordingNow(); ++i)
            svc.process(ch, c.channels, 700, 100.0, 1.0f);
        f.waitForWriters();
        ASSERT_EQ(load(s->recordState), static_cast<uint32_t>(RecordState::done)) << c.maxSeconds;
        std::ifstream in(f.data + "/captures/capture.wav", std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        // Eight bytes per stereo frame, so the first case gives 44 + 4000 = 4044. Its first buffer
        // held 700 frames, and the 200 beyond the limit must not be written.
        ASSERT_EQ(bytes.size(), 44u + 8u * static_cast<size_t>(c.expectedFrames)) << c.maxSeconds;
        float right = 0;
        // Offset 48 is the 44-byte header plus the first left sample, so this reads the first
        // right one. It is -0.5 from a stereo capture and a copy of the left 0.5 from a mono one.
        std::memcpy(&right, bytes.data() + 48, 4);
        EXPECT_EQ(right, c.channels == 1 ? 0.5f : -0.5f);
    }
}

TEST_F(TqServiceTest, RecordingCountersActAsTheMasterMeansThem)
{
    State* s = makeBlock();
    beat(s);
    tick();

    // A stop given before the take does not end it.
    word(s->recordStop).fetch_add(1);
    request(s, 10);
    feed(10);
    EXPECT_TRUE(service.recordingNow());
    EXPECT_EQ(load(s->pendingRequestMs), 0) << "the helper took the request up";

    // Cancel and a new request in one buffer: the old take goes, the new one starts.
    word(s->recordCancel).fetch_add(1);
    request(s, 10);
    feed(10);
    EXPECT_TRUE(service.recordingNow());
    // Ten frames are 20 interleaved samples. Had the cancelled take lived on, there would be 40.
    EXPECT_EQ(service.rec.samples.size(), 20u);

    // A new request restarts the take.
    request(s, 10);
    feed(7);
    EXPECT_EQ(service.rec.samples.size(), 14u);

    // Stopped before any sample arrived: nothing is written, the state is idle.
    request(s, 10);
    // An empty buffer lets the service take the request up without giving it a sample. The stop is
    // then seen at the start of the next buffer, before its five frames could be added.
    feed(0);
    word(s->recordStop).fetch_add(1);
    feed(5);
    EXPECT_FALSE(service.recordingNow());
    EXPECT_EQ(state(s), static_cast<uint32_t>(RecordState::idle));
    // An empty take must not even start a writer.
    EXPECT_EQ(globals.writersInFlight.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(data + "/captures/capture.wav"));
}

TEST_F(TqServiceTest, AnOddPathCounterLeftByADeadWriterIsRepairedAtAttach)
{
    State* s = makeBlock();
    // Odd, as if a writer had died halfway. Attaching moves it on by one to 4, the next even
    // value, so readers no longer take the path for one being written.
    store(s->recordSeq, 3u);
    beat(s);
    tick();
    EXPECT_EQ(load(s->recordSeq), 4u);
    EXPECT_NE(logText().find("[tonequill] shared state: repaired odd recordSeq counter"), std::string::npos);
}
} // namespace
