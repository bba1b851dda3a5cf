/*
 * Keeps a small process-wide table of instance ids and their blocks, which a signal handler walks
 * to give slots back before it passes the signal on. The handler can interrupt `watch` or `forget`
 * between two stores, so the entries are atomics and a half-filled one is skipped.
 */
#include "SlotReleaseOnSignal.h"

#include <array>
#include <atomic>
#include <csignal>
#include <mutex>

namespace SlotReleaseOnSignal
{
namespace
{
// An id of 0 marks a free entry.
struct Watched
{
    std::atomic<int32_t> instanceId { 0 };
    std::atomic<TonequillShared::State*> block { nullptr };
};
// A Standalone program holds one receiver; a few spare entries cost nothing.
std::array<Watched, 8> watched;

struct sigaction previousTerm
{
}, previousInt {};

void onSignal(int signal)
{
    // Before anything is passed on, since the earlier handler or the default action may end the
    // process.
    releaseWatchedSlots();
    const struct sigaction& previous = signal == SIGTERM ? previousTerm : previousInt;
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr &&
        (previous.sa_flags & SA_SIGINFO) == 0)
    {
        previous.sa_handler(signal);
        return;
    }
    // Otherwise the default action is restored and the signal raised again. It stays blocked while
    // this handler runs, so it takes effect on return.
    if (previous.sa_handler == SIG_IGN)
        return;
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}
} // namespace

void install()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       struct sigaction action
                       {
                       };
                       action.sa_handler = onSignal;
                       sigemptyset(&action.sa_mask);
                       action.sa_flags = SA_RESTART;
                       ::sigaction(SIGTERM, &action, &previousTerm);
                       ::sigaction(SIGINT, &action, &previousInt);
                   });
}

void watch(TonequillShared::State* block, int32_t instanceId) noexcept
{
    if (instanceId == 0)
        return;
    for (auto& w : watched)
    {
        // Set anew for each entry, because a failed exchange overwrites it with the id it found.
        int32_t expected = 0;
        if (w.instanceId.load() == instanceId || w.instanceId.compare_exchange_strong(expected, instanceId))
        {
            w.block.store(block);
            return;
        }
    }
}

void forget(int32_t instanceId) noexcept
{
    for (auto& w : watched)
        if (w.instanceId.load() == instanceId)
        {
            // Block before id, so a freed entry does not carry an old block over to its next
            // owner.
            w.block.store(nullptr);
            w.instanceId.store(0);
        }
}

void releaseWatchedSlots() noexcept
{
    for (auto& w : watched)
    {
        const int32_t id = w.instanceId.load();
        auto* block = w.block.load();
        if (id == 0 || block == nullptr)
            continue;
        // The table holds no slot index, so a receiver that moves to another slot is still found
        // by its owner id.
        for (int j = 0; j < TonequillShared::numSlots; ++j)
            if (TonequillShared::load(block->slots[j].ownerId) == id)
                TonequillShared::releaseSlot(*block, j, id);
    }
}
} // namespace SlotReleaseOnSignal
