#include "BlockUpkeep.h"

#include "HelperLog.h"
#include "shared/OwnFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper
{
namespace
{
constexpr int64_t freshMs = 10000;
constexpr int64_t graceMs = 60000;
constexpr int64_t recoveryMs = 60000;

/** Takes the lock file an older helper holds beside the block, once: true when this helper
    may serve the block (the lock is held in `fd`, or no lock file could be made), false while
    another helper holds it (said once in the log). */
bool takeOlderLock(const std::string& lockPath, int& fd, bool& loggedBusy, const char* busyMessage)
{
    if (fd >= 0)
        return true;
    const int opened = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0)
        return true;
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
    fd = opened;
    return true;
}

/** True when the file at `path` is gone or is no longer the file mapped. */
bool replaced(const std::string& path, const BlockFile& file)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) != 0 || st.st_dev != file.device || st.st_ino != file.inode;
}
} // namespace

void* BlockUpkeep::mapExisting(BlockFile& out) const
{
    // The block is outside input: only a regular file of this user, of the full size.
    const auto own = TonequillShared::openOwnFile(blockFile, O_RDWR);
    if (own.fd < 0)
        return nullptr;
    void* p = own.info.st_size >= static_cast<off_t>(kind.size)
                  ? ::mmap(nullptr, kind.size, PROT_READ | PROT_WRITE, MAP_SHARED, own.fd, 0)
                  : MAP_FAILED;
    ::close(own.fd);
    if (p == MAP_FAILED)
        return nullptr;
    out = BlockFile { p, true, own.info.st_dev, own.info.st_ino };
    return p;
}

void BlockUpkeep::tryAttach(int64_t now)
{
    if (attached || blockFile.empty())
        return;
    const bool inRecovery = recovering(now);
    struct stat st
    {
    };
    if (!inRecovery && ::lstat(blockFile.c_str(), &st) != 0)
        return;
    if (!takeOlderLock(lockPath(), olderLockFd, loggedOlderBusy, kind.olderBusy))
        return;

    BlockFile m;
    void* block = nullptr;
    if (inRecovery)
    {
        block = mapForRecovery();
        if (block == nullptr)
            return;
        if (::stat(blockFile.c_str(), &st) == 0)
            m = BlockFile { nullptr, true, st.st_dev, st.st_ino };
    }
    else
    {
        block = mapExisting(m);
        if (block == nullptr)
            return;
        if (!current(block))
        {
            ::munmap(block, kind.size);
            if (!loggedWaiting)
            {
                loggedWaiting = true;
                helperLog("%s block exists but is not initialised as v%u yet -- waiting", kind.tag,
                          kind.version);
            }
            return;
        }
    }

    m.block = block;
    file = m;
    attached = true;
    attachedAtMs = now;
    recoverUntilMs = 0;
    loggedWaiting = false;
    fresh = live = false;
    forgetWants();
    attachedTo(block);
    helperLog("%s attached %s%s", kind.tag, blockFile.c_str(), inRecovery ? " (recovered)" : "");
}

void BlockUpkeep::upkeep(int64_t now)
{
    tryAttach(now);
    if (attached && file.identityValid && replaced(blockFile, file))
    {
        detach("shm file replaced", now, live);
        tryAttach(now);
    }
    if (!attached)
        return;
    void* block = file.block;

    if (!current(block))
    {
        if (!live)
        {
            detach("shm version mismatch", now, false);
            return;
        }
        helperLog("%s shm version mismatch -- re-initialising it, as a relaunched helper would", kind.tag);
        reinitialise(block);
        attachedAtMs = now;
        fresh = live = false;
        forgetWants();
    }

    beat(block, now);
    const int64_t hb = pluginHeartbeat(block);
    // Fresh when the plug-in beat within 10 s; live when fresh, or, when it never beat, for
    // a grace minute after the helper attached.
    const bool nowFresh = hb != 0 && now - hb <= freshMs;
    const bool nowLive = nowFresh || (hb == 0 && now - attachedAtMs <= graceMs);
    if (!live && nowLive)
        liveStarted(block, now, nowFresh);
    else if (live && !nowLive)
    {
        helperLog("%s %s -- client dormant", kind.tag,
                  hb != 0 ? "plugin heartbeat stale" : "no plugin adopted this block");
        wentDormant(block);
        forgetWants();
    }
    live = nowLive;
    fresh = nowFresh;
}

void BlockUpkeep::detach(const char* reason, int64_t now, bool recreate)
{
    releaseBlock();
    helperLog("%s detached: %s%s", kind.tag, reason,
              recreate ? " -- will recreate it as a relaunched helper would" : "");
    file = BlockFile {};
    attached = fresh = live = false;
    forgetWants();
    recoverUntilMs = recreate ? now + recoveryMs : 0;
}
} // namespace helper
