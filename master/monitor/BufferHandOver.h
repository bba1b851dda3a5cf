#pragma once
// Hands whole audio objects from a worker or the message thread to the render thread.
//
// The writer swaps the pending pointer and bumps the change counter under the lock; the
// render thread only ever tries the lock, and only when the counter moved. The render
// thread must not free a large buffer, so the object it lets go of is parked in `retired`
// (under the same lock) and released by the next writer or by collectRetired() on the
// message thread. While something is parked, the render thread defers its next hand-over,
// so it never drops the last reference itself.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

template <typename T> class BufferHandOver
{
public:
    using Ptr = std::shared_ptr<const T>;

    // --- writer side (any thread but the render thread) ---------------------------------

    /** Replaces the pending object (null clears it) and counts the change. The objects let
        go of here are released on the calling thread, after the lock. */
    void publish(Ptr next)
    {
        Ptr oldPending, oldRetired;
        {
            std::lock_guard<std::mutex> guard(lock);
            oldPending = std::exchange(pending, std::move(next));
            oldRetired = std::move(retired);
            changeCount.fetch_add(1, std::memory_order_release);
        }
    }

    void clear() { publish(nullptr); }

    /** Releases the object the render thread parked, if any (message thread, each tick). */
    void collectRetired()
    {
        Ptr old;
        std::lock_guard<std::mutex> guard(lock);
        old = std::move(retired);
        // `old` is released after the guard: declared first, destroyed last.
    }

    /** Runs `f` with the lock held, for a writer that must look and replace in one step.
        The render thread's hand-over waits for a later block meanwhile. */
    template <typename F> void whileLocked(F&& f)
    {
        std::lock_guard<std::mutex> guard(lock);
        f();
    }

    int32_t changes() const noexcept { return changeCount.load(std::memory_order_acquire); }

    // --- render side ----------------------------------------------------------------------

    /** Takes the pending object when it changed and the lock is free. True when the render
        object was replaced (also by null). Never waits, allocates or frees. */
    bool tryTake() noexcept
    {
        if (changeCount.load(std::memory_order_acquire) == takenCount)
            return false;
        std::unique_lock<std::mutex> guard(lock, std::try_to_lock);
        if (!guard.owns_lock() || retired != nullptr)
            return false;
        retired = std::move(rendered);
        rendered = pending; // a reference-count increment, no allocation
        takenCount = changeCount.load(std::memory_order_relaxed);
        return true;
    }

    /** The object the render thread plays (render thread only). */
    const T* current() const noexcept { return rendered.get(); }

private:
    std::mutex lock;
    Ptr pending;
    std::atomic<int32_t> changeCount { 0 };
    Ptr retired;

    // render thread only
    Ptr rendered;
    int32_t takenCount = 0;
};
