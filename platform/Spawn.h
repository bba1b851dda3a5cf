#pragma once
// Starting other programs without a shell: detached background programs that outlive us,
// and children whose output we read, with a time-out after which they are killed, and which
// never outlive us.

#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tq::platform
{
/** True when `path` may be launched on the user's behalf: a regular file (not a symlink),
    owned by root or this user, executable, and writable by nobody else. `reason` says why
    not. */
bool isTrustedExecutable(const std::string& path, std::string* reason = nullptr);

/** Starts `path` with `args` in a session of its own (setsid), standard streams on
    /dev/null. It is not waited for; reapDetached() collects it once it has ended so it
    does not linger as a zombie. Returns the pid, or -1. */
pid_t spawnDetached(const std::string& path, const std::vector<std::string>& args);
/** Reaps, without blocking, detached children that have ended. */
void reapDetached();

/** A child process whose standard output and standard error share one pipe. The child ends
    with the thread that started it (SIGKILL), so a host that crashes or is killed leaves no
    child running on: start it on the thread that waits for it. */
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess(); // kills and reaps a child that still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /** Starts argv[0] (an absolute path, or a name looked up in PATH) with argv. False when
        the program could not be run. */
    bool start(const std::vector<std::string>& argv);
    /** Reads everything the child writes until the pipe closes or `timeoutMs` passes; on
        time-out the child is killed. Then reaps it. Returns false on time-out. */
    bool readAll(std::string& output, int timeoutMs);
    /** Reads what is available within `timeoutMs`, appending to `output`. False once the
        pipe has closed and nothing more will come. */
    bool readSome(std::string& output, int timeoutMs);
    /** Sends SIGKILL to a running child. */
    void kill();
    /** Sends `sig` to the child while it has not been reaped, from any thread. */
    void signal(int sig);
    /** Reaps the child if it ends within `timeoutMs` (0: only looks); true when no child
        is left to wait for. The pipe stays open for wait() to close. */
    bool tryWait(int timeoutMs);
    /** Waits for the child to end; its exit status, or -1 when it was killed or never ran. */
    int wait();
    bool running() const;
    pid_t pid() const;

private:
    mutable std::mutex lock; // the pid and its reaping
    pid_t childPid = -1;
    int exitStatus = -1;
    int readFd = -1;
};
} // namespace tq::platform
