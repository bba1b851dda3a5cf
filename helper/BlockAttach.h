#pragma once
// What the helper's two block services share while they attach to a block file and watch
// the plug-in that uses it.

#include <cstdint>
#include <string>

namespace helper
{
/** Takes the lock file an older helper holds beside the block, once: true when this helper
    may serve the block (the lock is held in `fd`, or no lock file could be made), false while
    another helper holds it (said once in the log as `busyMessage`). */
bool takeHelperLock(const std::string& lockPath, int& fd, bool& loggedBusy, const char* busyMessage);

/** True when the file at `path` is gone or is no longer the file mapped (device, inode). */
bool blockReplaced(const std::string& path, uint64_t device, uint64_t inode);

/** The plug-in's heartbeat seen at `now`: fresh when it beat within `freshMs`; live when
    fresh, or, when it never beat, for `graceMs` after the helper attached. */
struct Liveness
{
    bool fresh = false;
    bool live = false;
};
Liveness pluginLiveness(int64_t heartbeatMs, int64_t now, int64_t attachedAtMs, int64_t freshMs,
                        int64_t graceMs);
} // namespace helper
