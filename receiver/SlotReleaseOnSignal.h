#pragma once
// The Standalone receiver gives its slot back when SIGTERM or SIGINT stops it, instead of
// holding it until its heartbeat goes stale. The handler only clears owner words in the
// mapped block (lock-free atomics, safe in a signal handler), then the signal does what it
// did before: JUCE's SIGINT handler quits the application normally, SIGTERM ends the process.
// Plug-ins inside a host never install it: the host owns its process's signals.

#include <shared/SharedBlock.h>

#include <cstdint>

namespace SlotReleaseOnSignal
{
/** Installs the SIGTERM and SIGINT handlers once per process. */
void install();

/** The slots `instanceId` owns in `block` are released on a signal. Repeatable; lock-free. */
void watch(TonequillShared::State* block, int32_t instanceId) noexcept;

/** Stops watching `instanceId` (the receiver is going away and releases its slot itself). */
void forget(int32_t instanceId) noexcept;

/** What the handler does for one signal, before passing it on: release every watched slot. */
void releaseWatchedSlots() noexcept;
} // namespace SlotReleaseOnSignal
