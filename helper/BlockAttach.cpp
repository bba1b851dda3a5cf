/*
 * Locks with flock, compares a path's device and inode with stored ones, and judges a heartbeat's
 * age; the caller keeps all state between calls.
 */
#include "BlockAttach.h"

#include "HelperLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper
{
bool takeHelperLock(const std::string& lockPath, int& fd, bool& loggedBusy, const char* busyMessage)
{
    if (fd >= 0)
        return true;
    const int opened = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0)
        return true;
    // LOCK_NB makes a held lock fail at once instead of stalling the caller.
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(opened);
        if (!loggedBusy)
        {
            loggedBusy = true;
            helperLog("%s", busyMessage);
        }
        return false;
    }
    // Stays open, since closing it would release the lock.
    fd = opened;
    return true;
}

bool blockReplaced(const std::string& path, uint64_t device, uint64_t inode)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) != 0 || st.st_dev != device || st.st_ino != inode;
}

Liveness pluginLiveness(int64_t heartbeatMs, int64_t now, int64_t attachedAtMs, int64_t freshMs,
                        int64_t graceMs)
{
    Liveness l;
    l.fresh = heartbeatMs != 0 && now - heartbeatMs <= freshMs;
    // Grace needs a heartbeat of exactly 0: with freshMs 10000, a beat 10001 ms old is not live,
    // even just after attaching.
    l.live = l.fresh || (heartbeatMs == 0 && now - attachedAtMs <= graceMs);
    return l;
}
} // namespace helper
