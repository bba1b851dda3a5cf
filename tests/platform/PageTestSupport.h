#pragma once
// Page bridge tests run the message thread themselves: the test's own thread is the message
// thread, and requests go out from other threads while it dispatches.

#include "tests/support/HangGuard.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages); // JUCE's own, not in a header
}

namespace tq::test
{
inline void ensureMessageThread()
{
    static juce::ScopedJuceInitialiser_GUI juce;
}

/** The hang guard (tests/support/HangGuard.h) in milliseconds. */
inline constexpr int hangGuardMs = static_cast<int>(std::chrono::milliseconds(hangGuard).count());

/** Dispatches messages until `done` holds or `timeoutMs` pass; false on the time-out. */
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = hangGuardMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/** Dispatches until every message posted before this call has run (messages run in the
    order they were posted): what a step posted has had its effect, on any machine. */
inline bool pumpPosted()
{
    auto ran = std::make_shared<bool>(false);
    juce::MessageManager::callAsync([ran] { *ran = true; });
    return pumpUntil([ran] { return *ran; });
}

/** Runs `f` on another thread while this one dispatches, and gives its result. */
template <class F> auto whileDispatching(F f, int timeoutMs = hangGuardMs)
{
    auto future = std::async(std::launch::async, std::move(f));
    pumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              timeoutMs);
    return future.get();
}
} // namespace tq::test
