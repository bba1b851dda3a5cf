#pragma once
// State the helper's parts share across threads. One instance per helper; tests make
// their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace helper
{
struct HelperGlobals
{
    std::atomic<bool> shouldQuit { false };
    std::atomic<bool> capturing { false };
    std::atomic<int32_t> writersInFlight { 0 };
    std::atomic<float> captureGain { 1.0f };
    std::atomic<bool> correctionWithdrawn { false };

    // Main thread only.
    int64_t startingSinceMs = 0;
    int64_t lastAttemptMs = 0;
    int64_t permissionAskedMs = 0;
    std::vector<int32_t> filterExcludes;

    /** Wall-clock seconds times 1000: the helper's clock for heartbeats and its own times. */
    std::function<int64_t()> now;
    /** Wall-clock milliseconds: the clock the master stamps a pending record request with,
        so the only clock to measure that request's age against. */
    std::function<int64_t()> preciseNow;

    HelperGlobals();
};
} // namespace helper
