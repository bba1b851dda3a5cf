// The render callback must not allocate or free memory, including while buffers are
// handed over and replaced ones are let go of.

#include "MasterShellSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
thread_local bool watching = false;
std::atomic<int> allocations { 0 };
std::atomic<int> releases { 0 };
} // namespace

void* operator new(std::size_t size)
{
    if (watching)
        ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

namespace
{
[[gnu::noinline]] void release(void* p) noexcept
{
    if (watching && p != nullptr)
        ++releases;
    std::free(p);
}
} // namespace

void operator delete(void* p) noexcept
{
    release(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}

using namespace shelltest;

TEST(MasterRealtime, RenderCallbackNeitherAllocatesNorFrees)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 512);
    juce::MidiBuffer midi;
    auto input = noise(2, 512, 9);

    auto renderBlocks = [&](int n)
    {
        for (int i = 0; i < n; ++i)
        {
            auto b = input; // copied outside the watch
            watching = true;
            p->processBlock(b, midi);
            watching = false;
        }
    };

    // Preview: published, played, replaced, cancelled.
    p->monitoring().previewStage().previewBuffer.publish(
        std::make_shared<juce::AudioBuffer<float>>(noise(2, 48000, 1)));
    p->monitoring().previewStage().previewRegionLength = 48000;
    p->monitoring().previewStage().previewPlaying = true;
    renderBlocks(10);
    p->monitoring().previewStage().previewBuffer.publish(
        std::make_shared<juce::AudioBuffer<float>>(noise(2, 48000, 2)));
    renderBlocks(10);
    p->monitoring().previewStage().previewBuffer.clear(); // the render thread now holds the last reference
    p->monitoring().previewStage().previewPlaying = false;
    renderBlocks(30);

    // Audition: loaded, replaced, stopped.
    p->monitoring().auditionStage().auditionState = AuditionStage::referenceStem;
    p->monitoring().auditionStage().auditionStem = 1;
    p->monitoring().words().outputMode = Monitoring::muteOutput;
    ASSERT_TRUE(
        p->monitoring().publishAuditionStem(indexStem(2, 48000, { { 0, 20000 }, { 30000, 48000 } }), 1));
    renderBlocks(10);
    ASSERT_TRUE(p->monitoring().publishAuditionStem(indexStem(1, 48000, { { 0, 48000 } }), 1));
    renderBlocks(10);
    p->monitoring().stopAudition();
    renderBlocks(10);

    // A mix whose second pin falls silent (measured as one channel) and carries audio again.
    input.clear(1, 0, 512);
    renderBlocks(120);
    input = noise(2, 512, 9);
    renderBlocks(10);

    // Level match and mute.
    p->monitoring().words().levelMatchGainDb = -6.0f;
    p->monitoring().words().outputMode = Monitoring::muteOutput;
    p->monitoring().words().monitorResetRequested = true;
    renderBlocks(10);

    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(releases.load(), 0);

    // The message thread frees what the render thread let go of.
    p->timerCallback();
}
