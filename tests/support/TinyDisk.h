#pragma once
// A full disk for one piece of code, without touching the machine's disks: the code runs in
// a child process that sees a fresh tmpfs of a few kilobytes mounted over a folder. The mount
// needs a mount namespace of its own: as root that is at hand; otherwise an unprivileged user
// namespace gives one where the kernel allows it. Where neither can be had, the caller is
// told why and skips.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tq::test
{
struct TinyDiskRun
{
    /** Why no tiny disk could be made; empty when `body` ran. */
    std::string unavailable;
    /** The child's wait status (WIFEXITED, WIFSIGNALED...) when `body` ran. */
    int status = 0;
};

namespace tinydisk
{
inline bool writeText(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// In the child: a mount namespace of its own, where `folder` can be mounted over.
inline bool privateMounts(std::string& why)
{
    if (::unshare(CLONE_NEWNS) != 0)
    {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        {
            why = std::string("no mount namespace can be made here: ") + std::strerror(errno);
            return false;
        }
        // The same ids inside, so files made on the tiny disk belong to this user.
        writeText("/proc/self/setgroups", "deny");
        if (!writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        {
            why = "the user namespace's ids cannot be mapped";
            return false;
        }
    }
    // Nothing mounted here may show in the machine's namespace.
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    return true;
}
} // namespace tinydisk

/** Runs `body` in a child process whose `folder` (an existing folder) is a tmpfs of `bytes`
    bytes (whole pages), and waits for it. `body`'s answer is the child's exit status. */
inline TinyDiskRun runOnTinyDisk(const std::string& folder, size_t bytes, const std::function<int()>& body)
{
    TinyDiskRun run;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        run.unavailable = "no pipe";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        run.unavailable = "no child process";
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return run;
    }
    if (pid == 0)
    {
        ::close(pipeFds[0]);
        std::string why;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (tinydisk::privateMounts(why) &&
            ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            why = std::string("no tmpfs can be mounted here: ") + std::strerror(errno);
        if (!why.empty())
        {
            [[maybe_unused]] const auto n = ::write(pipeFds[1], why.data(), why.size());
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        ::_exit(body());
    }
    ::close(pipeFds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            run.unavailable.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR)
    {
    }
    return run;
}
} // namespace tq::test
