#pragma once
// Files of ours at names others could plant something at (block files, logs, lock files): one
// check for all of them.

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace TonequillShared
{
struct OwnFile
{
    int fd = -1;          // open when the file is ours, else -1
    bool foreign = false; // something was there, but not a regular file of this user
    struct stat info
    {
    };
};

/** Opens `path` with `flags` (never through a symlink, close-on-exec; `mode` when it creates
    the file) and keeps it only when it is a regular file of this user: a fifo, a device or
    another user's file at that name is closed again and marked foreign. When the open itself
    fails, errno tells why. */
OwnFile openOwnFile(const std::string& path, int flags, mode_t mode = 0600);
} // namespace TonequillShared
