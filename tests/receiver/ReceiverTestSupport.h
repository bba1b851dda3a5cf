#pragma once
// Receivers under test: an in-memory shared block and a heartbeat clock the test moves.
// The timer is driven by calling timerCallback directly; no message loop runs it.

#include <receiver/ReceiverProcessor.h>

#include <cstring>
#include <memory>

namespace tq::test
{
inline constexpr int64_t startOfTime = 1'700'000'000'000; // whole seconds in ms

struct FakeWorld
{
    FakeWorld() : block(std::make_unique<TonequillShared::State>())
    {
        std::memset(static_cast<void*>(block.get()), 0, sizeof(TonequillShared::State));
        TonequillShared::initialise(*block);
    }

    std::unique_ptr<TonequillShared::State> block;
    int64_t nowMs = startOfTime;
    bool mappable = true;

    /** The master's side: alive, corrections on. */
    void masterIsHere()
    {
        block->masterHeartbeatMs = nowMs;
        block->correctionsActive = 1;
    }
};

/** A receiver on `world`'s block, or with no block at all. */
std::unique_ptr<ReceiverProcessor> makeReceiver(FakeWorld* world = nullptr);

/** The receiver's parameter `id`, as a host finds it; null when it has none. */
juce::RangedAudioParameter* parameter(ReceiverProcessor& processor, const char* id);
} // namespace tq::test
