#include "Spawn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tq::platform
{
namespace
{
std::vector<char*> argvOf(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

/** The host's own descriptors (its audio devices, sockets, lock files) are none of a
    child's business, and a long-lived child would keep them open after the host let go. */
void closeInheritedDescriptors(posix_spawn_file_actions_t& actions)
{
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

std::mutex detachedLock;
std::vector<pid_t> detachedChildren;
} // namespace

bool isTrustedExecutable(const std::string& path, std::string* reason)
{
    auto refuse = [reason](const char* why)
    {
        if (reason != nullptr)
            *reason = why;
        return false;
    };
    struct stat st
    {
    };
    if (path.empty() || ::lstat(path.c_str(), &st) != 0)
        return refuse("it does not exist");
    if (!S_ISREG(st.st_mode))
        return refuse("it is not a regular file");
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return refuse("it belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse("others may write to it");
    if ((st.st_mode & S_IXUSR) == 0)
        return refuse("it is not executable");
    return true;
}

pid_t spawnDetached(const std::string& path, const std::vector<std::string>& args)
{
    reapDetached();
    std::vector<std::string> full { path };
    full.insert(full.end(), args.begin(), args.end());
    auto argv = argvOf(full);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    closeInheritedDescriptors(actions);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return -1;
    std::lock_guard<std::mutex> g(detachedLock);
    detachedChildren.push_back(pid);
    return pid;
}

void reapDetached()
{
    std::lock_guard<std::mutex> g(detachedLock);
    std::erase_if(detachedChildren,
                  [](pid_t pid)
                  {
                      int status = 0;
                      const pid_t r = ::waitpid(pid, &status, WNOHANG);
                      return r == pid || (r < 0 && errno == ECHILD);
                  });
}

// ---------------------------------------------------------------------------------------

ChildProcess::~ChildProcess()
{
    kill();
    wait();
}

bool ChildProcess::start(const std::vector<std::string>& args)
{
    std::lock_guard<std::mutex> g(lock);
    if (childPid > 0 || args.empty())
        return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    closeInheritedDescriptors(actions);
    auto argv = argvOf(args);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0)
    {
        ::close(fds[0]);
        return false;
    }
    childPid = pid;
    exitStatus = -1;
    readFd = fds[0];
    return true;
}

bool ChildProcess::readSome(std::string& output, int timeoutMs)
{
    int fd;
    {
        std::lock_guard<std::mutex> g(lock);
        fd = readFd;
    }
    if (fd < 0)
        return false;
    pollfd p { fd, POLLIN, 0 };
    const int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0)
        return r == 0 || errno == EINTR;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
    {
        output.append(buffer, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR)
        return true;
    std::lock_guard<std::mutex> g(lock);
    ::close(readFd);
    readFd = -1;
    return false;
}

bool ChildProcess::readAll(std::string& output, int timeoutMs)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
        {
            kill();
            wait();
            return false;
        }
        if (!readSome(output, static_cast<int>(std::min<long long>(left, 1000))))
            break;
    }
    wait();
    return true;
}

void ChildProcess::kill()
{
    signal(SIGKILL);
}

void ChildProcess::signal(int sig)
{
    std::lock_guard<std::mutex> g(lock);
    // Only a child we have not reaped yet: its pid cannot have been reused.
    if (childPid > 0)
        ::kill(childPid, sig);
}

bool ChildProcess::tryWait(int timeoutMs)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            if (childPid <= 0)
                return true;
            int status = 0;
            const pid_t r = ::waitpid(childPid, &status, WNOHANG);
            if (r == childPid || (r < 0 && errno == ECHILD))
            {
                exitStatus = (r == childPid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
                childPid = -1;
                return true;
            }
        }
        if (clock::now() >= deadline)
            return false;
        ::usleep(10000);
    }
}

int ChildProcess::wait()
{
    // The blocking wait leaves the child unreaped and holds no lock, so signal() from
    // another thread (a cancel on the message thread) never waits behind it; the reaping
    // itself is then quick, under the lock.
    pid_t pid;
    {
        std::lock_guard<std::mutex> g(lock);
        pid = childPid;
    }
    if (pid > 0)
    {
        siginfo_t info {};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
        {
        }
    }
    std::lock_guard<std::mutex> g(lock);
    if (childPid > 0)
    {
        int status = 0;
        pid_t r;
        do
            r = ::waitpid(childPid, &status, 0);
        while (r < 0 && errno == EINTR);
        exitStatus = (r == childPid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
        childPid = -1;
    }
    if (readFd >= 0)
    {
        ::close(readFd);
        readFd = -1;
    }
    return exitStatus;
}

bool ChildProcess::running() const
{
    std::lock_guard<std::mutex> g(lock);
    return childPid > 0;
}

pid_t ChildProcess::pid() const
{
    std::lock_guard<std::mutex> g(lock);
    return childPid;
}
} // namespace tq::platform
