/*
 * Runs work on detached threads and counts them in one shared Owner, whose lock guards the counts
 * and whose condition variable wakes waiters as workers end. The last Holder to go raises
 * `stopping`, which workers have to poll themselves, and then waits for the count to reach zero or
 * the time limit.
 */
#include "DetachedWorkers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace tq::platform::DetachedWorkers
{
namespace
{
struct Owner
{
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
    int holders = 0;
    std::atomic<bool> stopping { false };
};

Owner& owner()
{
    // Never destroyed: a worker may still end while static objects go.
    static Owner* o = new Owner();
    return *o;
}
} // namespace

bool start(std::function<void()> work)
{
    auto& o = owner();
    {
        // Counted before the thread exists, so that waitForAll cannot see zero while a worker is
        // just starting.
        const std::lock_guard g(o.lock);
        ++o.running;
    }
    try
    {
        std::thread(
            [work = std::move(work)]
            {
                work();
                auto& o = owner();
                const std::lock_guard g(o.lock);
                --o.running;
                o.ended.notify_all();
            })
            .detach();
        return true;
    }
    catch (const std::system_error&)
    {
        // No thread will run to take the count back, so it is done here; otherwise waiters would
        // sit out their full time limit.
        const std::lock_guard g(o.lock);
        --o.running;
        o.ended.notify_all();
        return false;
    }
}

bool stopping() noexcept
{
    return owner().stopping.load();
}

bool waitForAll(int timeoutMs)
{
    auto& o = owner();
    std::unique_lock g(o.lock);
    // The predicate is tested first, so with no workers this returns at once.
    return o.ended.wait_for(g, std::chrono::milliseconds(timeoutMs), [&o] { return o.running == 0; });
}

Holder::Holder(int limitMs) : waitLimitMs(limitMs)
{
    auto& o = owner();
    const std::lock_guard g(o.lock);
    ++o.holders;
}

Holder::~Holder()
{
    auto& o = owner();
    {
        const std::lock_guard g(o.lock);
        if (--o.holders > 0)
            return;
        o.stopping = true;
    }
    waitForAll(waitLimitMs);
    // A worker started later (a new instance, a test) waits in full again.
    const std::lock_guard g(o.lock);
    if (o.holders == 0)
        o.stopping = false;
}
} // namespace tq::platform::DetachedWorkers
