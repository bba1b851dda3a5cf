#pragma once
// Advisory file locks of the helper: the single-instance lock (which also names the
// holder's pid, so the master's audio-access repair can check /proc before it signals)
// and the per-block locks that keep two helpers off one block.

#include <string>

namespace helper
{
enum class LockResult
{
    taken, // the lock is ours for the life of the process
    heldByOther,
    unavailable, // no lock can be had (no folder, a link, fifo or folder at the path, no write access)
};

class FileLock
{
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    /** Opens `path` (created 0600, close-on-exec, never through a symlink, never waiting on
        a fifo; only a regular file of ours is used) and takes an
        exclusive non-blocking flock. With `writePid` the holder's pid replaces the file's
        content. */
    LockResult take(const std::string& path, bool writePid);
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

/** "audio-helper.lock" in `folder`; empty when the folder is empty. */
std::string instanceLockPath(const std::string& folder);
} // namespace helper
