// The stages of the master's audio path on their own: gain smoothing, audition fades and
// loops, preview region playback, and the buffer hand-over to the render thread.

#include "MasterShellSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace shelltest;

namespace
{
constexpr double rate = 48000.0;
const float a48 = 1.0f - std::exp(-1.0f / (0.01f * static_cast<float>(rate)));

// The level of a one-pole with a 10 ms time constant, t seconds after a step from `from`
// to `to`: the closed form the per-sample recursion must follow.
double onePole(double from, double to, double t)
{
    return to + (from - to) * std::exp(-t / 0.01);
}

/** Runs the gain stage over `samples` of a constant 1 and returns the last output. */
float runGain(GainStage& stage, int samples, int mode, float levelDb)
{
    auto b = constant(2, samples, 1.0f);
    stage.process(b, mode, levelDb, a48);
    EXPECT_EQ(b.getSample(0, samples - 1), b.getSample(1, samples - 1));
    return b.getSample(0, samples - 1);
}
} // namespace

TEST(GainStage, FollowsTheTenMillisecondOnePole)
{
    struct Case
    {
        const char* what;
        int mode;
        float levelDb;
        double target;
    };
    const Case cases[] = {
        { "level match to -6 dB", 0, -6.0f, std::pow(10.0, -6.0 / 20.0) },
        { "mute", 1, 0.0f, 0.0 },
        { "level at the silence floor", 0, -100.0f, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        GainStage stage;
        // 10 ms: 63 percent of the way; 5 time constants: settled.
        EXPECT_NEAR(runGain(stage, 480, c.mode, c.levelDb), onePole(1.0, c.target, 480 / rate), 2e-3);
        EXPECT_NEAR(runGain(stage, 480 * 9, c.mode, c.levelDb), c.target, 2e-3);
        // And back: returning to normal at 0 dB fades in along the same curve.
        const double from = runGain(stage, 4800, c.mode, c.levelDb);
        EXPECT_NEAR(runGain(stage, 480, 0, 0.0f), onePole(from, 1.0, 480 / rate), 2e-3);
    }
}

TEST(GainStage, PassesTheMixBitExactAtUnity)
{
    GainStage stage;
    auto b = noise(2, 4096, 7);
    const auto in = b;
    stage.process(b, 0, 0.0f, a48);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4096; ++i)
            ASSERT_EQ(b.getSample(c, i), in.getSample(c, i)) << c << "/" << i;
}

TEST(AuditionStage, FadesEachSegmentInAndOutOverTenMilliseconds)
{
    // A constant stem makes the output the fade itself (times the gain).
    struct Case
    {
        const char* what;
        int length;
        std::vector<std::pair<int, float>> expected; // offset in the segment -> fade
    };
    const Case cases[] = {
        { "3 s segment",
          144000,
          { { 0, 0.0f },
            { 1, 1 / 480.0f },
            { 240, 0.5f },
            { 479, 479 / 480.0f },
            { 480, 1.0f },
            { 72000, 1.0f },
            { 144000 - 480, 1.0f },
            { 144000 - 479, 479 / 480.0f },
            { 144000 - 1, 1 / 480.0f } } },
        { "segment shorter than 20 ms: the rising ramp wins",
          600,
          { { 0, 0.0f },
            { 300, 300 / 480.0f },
            { 479, 479 / 480.0f },
            { 480, 120 / 480.0f },
            { 599, 1 / 480.0f } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        AuditionStage stage;
        auto stem = std::make_shared<AuditionAudio>();
        stem->audio = constant(2, c.length, 0.5f);
        stem->segments = { { 0, c.length } };
        stage.stems.publish(stem);
        stage.auditionGainDb = -6.0f;
        const float g = std::pow(10.0f, -6.0f / 20.0f);

        auto out = constant(2, c.length, 9.0f); // the input must not leak through
        stage.process(out, rate);
        for (const auto& [offset, fade] : c.expected)
        {
            EXPECT_NEAR(out.getSample(0, offset), 0.5f * g * fade, 1e-6f) << "offset " << offset;
            EXPECT_NEAR(out.getSample(1, offset), 0.5f * g * fade, 1e-6f) << "offset " << offset;
        }
    }
}

TEST(AuditionStage, PlaysSegmentsInOrderAndLoopsAcrossBlocks)
{
    AuditionStage stage;
    stage.stems.publish(indexStem(2, 4000, { { 1000, 2200 }, { 3000, 3100 } }));

    // Each output sample carries its source index (times the fade), across block borders.
    std::vector<float> played;
    for (int block = 0; block < 8; ++block)
    {
        auto out = constant(2, 333, 0.0f);
        stage.process(out, rate);
        for (int i = 0; i < 333; ++i)
            played.push_back(out.getSample(0, i));
    }
    // One lap: 1200 samples of the first segment, 100 of the second.
    EXPECT_EQ(played[500], 1500.0f);
    EXPECT_EQ(played[1300 + 500], 1500.0f);
    EXPECT_NEAR(played[1250], 3050.0f * 50.0f / 480.0f, 0.05f); // inside the short segment's rising fade
    EXPECT_EQ(played[1200], 0.0f);                              // the first sample of a segment is silent
    EXPECT_EQ(played[1300], 0.0f);
}

TEST(AuditionStage, MonoStemIsHeardOnBothChannels)
{
    AuditionStage stage;
    stage.stems.publish(indexStem(1, 2000, { { 0, 2000 } }));
    auto out = constant(2, 2000, 0.0f);
    stage.process(out, rate);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(out.getSample(0, i), out.getSample(1, i)) << i;
    EXPECT_EQ(out.getSample(0, 1000), 1000.0f);
}

TEST(AuditionStage, SilentWithoutAudioOrAtTheSilenceFloor)
{
    struct Case
    {
        const char* what;
        bool publish;
        float gainDb;
    };
    for (const auto& c :
         { Case { "nothing published", false, 0.0f }, Case { "gain at -100 dB", true, -100.0f } })
    {
        SCOPED_TRACE(c.what);
        AuditionStage stage;
        if (c.publish)
            stage.stems.publish(indexStem(2, 2000, { { 0, 2000 } }));
        stage.auditionGainDb = c.gainDb;
        auto out = noise(2, 1024, 3);
        stage.process(out, rate);
        EXPECT_EQ(out.getMagnitude(0, 1024), 0.0f);
    }
}

TEST(AuditionStage, PublishRefusesSegmentsOutsideTheAudio)
{
    std::atomic<int32_t> mode { 1 };
    AuditionStage stage;
    EXPECT_FALSE(stage.publishAndStart(indexStem(2, 100, { { 50, 101 } }), 0, mode));
    EXPECT_FALSE(stage.publishAndStart(indexStem(2, 100, { { 60, 60 } }), 0, mode));
    EXPECT_EQ(stage.stems.changes(), 0);
}

TEST(PreviewStage, PlaysTheRegionOnceThenRewindsAndFadesBack)
{
    PreviewStage stage;
    auto buffer = std::make_shared<juce::AudioBuffer<float>>(2, 10000);
    for (int i = 0; i < 10000; ++i)
    {
        buffer->setSample(0, i, 0.5f);
        buffer->setSample(1, i, -0.25f);
    }
    stage.previewBuffer.publish(buffer);
    stage.previewRegionStart = 1000;
    stage.previewRegionLength = 2400; // 50 ms
    stage.previewPosition = 1000;
    stage.previewPlaying = true;

    // 50 ms of region, then 100 ms for the fade-out.
    std::vector<float> left, right;
    for (int block = 0; block < 15; ++block)
    {
        auto io = constant(2, 480, 0.1f);
        stage.process(io, -1, a48);
        for (int i = 0; i < 480; ++i)
        {
            left.push_back(io.getSample(0, i));
            right.push_back(io.getSample(1, i));
        }
    }
    EXPECT_FALSE(stage.previewPlaying.load());
    EXPECT_EQ(stage.previewPosition.load(), 1000);
    // After 10 ms: 63 percent of the preview over the input.
    const double mixAt10ms = 1.0 - std::exp(-480 / rate / 0.01);
    EXPECT_NEAR(left[479], 0.1 + (0.5 - 0.1) * mixAt10ms, 2e-3);
    EXPECT_NEAR(right[479], 0.1 + (-0.25 - 0.1) * mixAt10ms, 2e-3);
    // Past the region end the preview is silent and fades out of the mix.
    EXPECT_LT(std::abs(left[2400 + 4800 - 1] - 0.1f * (1.0f - stage.previewMix)), 1e-5f);
    EXPECT_LT(stage.previewMix, 0.001f);
    EXPECT_FALSE(stage.isActive());
}

TEST(PreviewStage, SeekBeyondTheBufferLandsOnItsLastSample)
{
    PreviewStage stage;
    stage.previewBuffer.publish(std::make_shared<juce::AudioBuffer<float>>(constant(1, 500, 0.5f)));
    auto io = constant(2, 64, 0.0f);
    stage.process(io, 100000, a48);
    EXPECT_EQ(stage.previewPosition.load(), 499);
}

TEST(BufferHandOver, RenderThreadNeverReleasesTheLastReference)
{
    BufferHandOver<int> handOver;
    auto first = std::make_shared<const int>(1);
    std::weak_ptr<const int> firstAlive = first;
    handOver.publish(std::move(first));
    ASSERT_TRUE(handOver.tryTake());
    EXPECT_EQ(*handOver.current(), 1);

    handOver.clear(); // the writer lets go; the render thread now holds the only reference
    ASSERT_TRUE(handOver.tryTake());
    EXPECT_EQ(handOver.current(), nullptr);
    EXPECT_FALSE(firstAlive.expired()) << "the render thread freed the buffer";

    handOver.collectRetired(); // the message thread frees it
    EXPECT_TRUE(firstAlive.expired());
}

TEST(BufferHandOver, BusyLockOrUncollectedBufferDefersTheHandOver)
{
    BufferHandOver<int> handOver;
    handOver.publish(std::make_shared<const int>(1));
    ASSERT_TRUE(handOver.tryTake());
    handOver.publish(std::make_shared<const int>(2));
    ASSERT_TRUE(handOver.tryTake());                  // 1 is parked
    handOver.publish(std::make_shared<const int>(3)); // collects 1

    // Without a further publish or collection, a second parked buffer would have to be
    // released on the render thread: the hand-over waits instead.
    handOver.publish(std::make_shared<const int>(4));
    ASSERT_TRUE(handOver.tryTake()); // takes 4, parks 2
    handOver.clear();
    handOver.collectRetired();
    ASSERT_TRUE(handOver.tryTake()); // drops 4 into the now empty slot
    EXPECT_EQ(handOver.current(), nullptr);

    // A writer holding the lock defers the hand-over to a later block.
    handOver.publish(std::make_shared<const int>(5));
    std::atomic<bool> locked { false }, release { false };
    std::thread writer(
        [&]
        {
            handOver.whileLocked(
                [&]
                {
                    locked = true;
                    while (!release)
                        std::this_thread::yield();
                });
        });
    while (!locked)
        std::this_thread::yield();
    EXPECT_FALSE(handOver.tryTake());
    release = true;
    writer.join();
    handOver.collectRetired();
    EXPECT_TRUE(handOver.tryTake());
    EXPECT_EQ(*handOver.current(), 5);
}
