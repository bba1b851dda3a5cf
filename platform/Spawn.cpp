#include "Spawn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

bool isExecutableFile(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

/** `name` itself when it holds a '/', else the first executable of that name on PATH (as
    posix_spawnp looks); empty when there is none. */
std::string programPath(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
    for (size_t from = 0; from <= folders.size();)
    {
        const size_t colon = std::min(folders.find(':', from), folders.size());
        const std::string folder = colon > from ? folders.substr(from, colon - from) : ".";
        if (const std::string candidate = folder + "/" + name; isExecutableFile(candidate))
            return candidate;
        from = colon + 1;
    }
    return {};
}

// A host that closed its standard streams hands their numbers to the next descriptors it
// opens; the child's set-up would then overwrite one with another. Moves `fd` above them.
int aboveStandardStreams(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// In a forked child: closes every descriptor from `first` up except `keep` (close-on-exec
// ones close at the exec anyway). Async-signal-safe.
void closeDescriptorsFrom(int first, int keep)
{
    if (keep > first)
        ::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0u);
    if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0)
        for (int fd = keep + 1; fd < 65536; ++fd)
            ::close(fd);
}

// In a forked child whose exec failed: one byte on `failure` tells the parent.
[[noreturn]] void childFailed(int failure)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(failure, &byte, 1);
    ::_exit(127);
}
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
    // Everything the child needs is made before the fork: after it, in a copy of a process
    // with threads, only async-signal-safe calls are allowed (no allocation, no PATH search).
    const std::string program = programPath(args[0]);
    if (program.empty())
        return false;
    auto argv = argvOf(args);
    int output[2], failure[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(failure, O_CLOEXEC) != 0)
    {
        ::close(output[0]);
        ::close(output[1]);
        return false;
    }
    output[1] = aboveStandardStreams(output[1]);
    failure[1] = aboveStandardStreams(failure[1]);
    const int devNull = aboveStandardStreams(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const pid_t parent = ::getpid();
    // No handler of ours may run in the child before its exec.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // A child never outlives the host: it is killed when the thread that started it ends,
        // with the whole process or not (a host that crashed or was killed included). The
        // check after it catches a parent that ended before the request was made.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        if (output[1] < 0 || failure[1] < 0 || devNull < 0 || ::dup2(devNull, 0) < 0 ||
            ::dup2(output[1], 1) < 0 || ::dup2(output[1], 2) < 0)
            childFailed(failure[1]);
        closeDescriptorsFrom(3, failure[1]);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::execve(program.c_str(), argv.data(), environ);
        childFailed(failure[1]);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (devNull >= 0)
        ::close(devNull);
    ::close(output[1]);
    ::close(failure[1]);
    if (pid < 0)
    {
        ::close(output[0]);
        ::close(failure[0]);
        return false;
    }
    // The failure pipe closes at the exec; a byte on it means the program never ran.
    char failed = 0;
    ssize_t n;
    do
        n = ::read(failure[0], &failed, 1);
    while (n < 0 && errno == EINTR);
    ::close(failure[0]);
    if (n > 0)
    {
        ::close(output[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        return false;
    }
    childPid = pid;
    exitStatus = -1;
    readFd = output[0];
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
