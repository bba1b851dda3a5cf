#include "platform/NowPlaying.h"
#include "platform/Spawn.h"
#include "tests/support/HangGuard.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using tq::test::TempHome;

namespace
{
// The mode is set by chmod after the write because a created file's mode is cut by the umask: 0775
// under a umask of 022 would become 0755 and the group-writable case would vanish.
fs::path writeScript(const fs::path& dir, const std::string& name, const std::string& body,
                     mode_t mode = 0755)
{
    const fs::path p = dir / name;
    // The stream is a temporary, closed at the end of this statement. Kept open, it could leave
    // text unflushed and make running the script fail as a busy file.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), mode);
    return p;
}
} // namespace

TEST(Spawn, TrustedExecutables)
{
    TempHome home;
    const fs::path ok = writeScript(home.path(), "ok", "exit 0");
    const fs::path groupWritable = writeScript(home.path(), "gw", "exit 0", 0775);
    const fs::path otherWritable = writeScript(home.path(), "ow", "exit 0", 0757);
    const fs::path notExecutable = writeScript(home.path(), "nx", "exit 0", 0644);
    // The link points at the accepted script, so its refusal can only come from being a link.
    const fs::path link = home.path() / "link";
    fs::create_symlink(ok, link);

    struct Case
    {
        fs::path path;
        bool trusted;
    } cases[] = {
        { ok, true },
        { groupWritable, false },
        { otherWritable, false },
        { notExecutable, false },
        { link, false },
        { home.path(), false },
        { home.path() / "missing", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(tq::platform::isTrustedExecutable(c.path.string()), c.trusted) << c.path;

    // Only root may give a file away, so the ownership case runs for root alone. The script keeps
    // mode 0755, which leaves the owner as its one difference from the accepted one.
    if (::geteuid() == 0)
    {
        const fs::path theirs = writeScript(home.path(), "theirs", "exit 0");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(tq::platform::isTrustedExecutable(theirs.string()));
    }
}

TEST(Spawn, DetachedProgramRunsInASessionOfItsOwn)
{
    TempHome home;
    const fs::path out = home.path() / "out.txt";
    // Prints its own pid and session id; anything on its standard output must go nowhere.
    const fs::path script =
        writeScript(home.path(), "detached", "echo noise; echo $$ $(ps -o sid= -p $$) > \"$1\"");
    const pid_t pid = tq::platform::spawnDetached(script.string(), { out.string() });
    ASSERT_GT(pid, 0);
    // The shell makes the file before it writes the line: wait for both numbers.
    pid_t self = 0, session = 0;
    const auto end = std::chrono::steady_clock::now() + tq::test::hangGuard;
    while (std::chrono::steady_clock::now() < end)
    {
        // The file is opened afresh on each pass, since it may not exist yet or may still be
        // empty. Both extractions must succeed before the loop ends.
        std::ifstream in(out);
        if (in >> self >> session)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The shell's own pid must equal the returned one, so the caller holds the pid of the program
    // itself and not of some process in between.
    EXPECT_EQ(self, pid);
    EXPECT_EQ(session, pid) << "the program leads a new session";
    tq::platform::reapDetached();
}

// Every row writes its script to the same path, replacing the previous fake player. The playing
// row pads its title with spaces to show that the answer comes back trimmed; paused, failing and
// hanging players all give an empty answer.
TEST(NowPlaying, AnswersOfAPlayer)
{
    TempHome home;
    struct Case
    {
        const char* what;
        std::string script;
        std::string answer;
    } cases[] = {
        { "playing", R"(case "$1" in status) echo Playing;; metadata) echo "  Artist - Title  ";; esac)",
          "Artist - Title" },
        { "paused", R"(case "$1" in status) echo Paused;; metadata) echo "Artist - Title";; esac)", "" },
        { "no player", "echo 'No players found' >&2; exit 1", "" },
        { "hangs", "exec sleep 600", "" },
    };
    // A player that answers has all the time a busy machine needs; one that hangs is cut off
    // at a short time-out, long before it would end by itself.
    const int answerMs = static_cast<int>(std::chrono::milliseconds(tq::test::hangGuard).count());
    for (const auto& c : cases)
    {
        // The hanging script uses exec, so sleep takes over the shell's pid and no second process
        // is left behind when it is cut off. The 400 ms limit is far below its 600 s sleep, and
        // the 60 s bound below tells the two apart even on a slow machine.
        const bool hangs = std::string(c.what) == "hangs";
        const fs::path fake = writeScript(home.path(), "playerctl", c.script);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(tq::platform::queryNowPlaying(hangs ? 400 : answerMs, fake.string()), c.answer) << c.what;
        if (hangs)
        {
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << c.what;
        }
    }
    EXPECT_EQ(tq::platform::queryNowPlaying(answerMs, (home.path() / "missing").string()), "");
}

TEST(Spawn, ChildrenInheritNoDescriptorAboveTheStandardThree)
{
    TempHome home;
    // A descriptor the host holds open without close-on-exec (a device, a socket, a lock).
    const int opened = ::open("/dev/null", O_RDONLY);
    // F_DUPFD takes the lowest free number from 57 up and leaves close-on-exec off. If 57 is taken
    // the result is 58 or more, which is why the probe is built from the number returned.
    const int planted = ::fcntl(opened, F_DUPFD, 57);
    ::close(opened);
    ASSERT_GE(planted, 57);
    // Here $$ is the probing shell's own pid, so it looks in its own descriptor table.
    const std::string probe =
        "[ -e /proc/$$/fd/" + std::to_string(planted) + " ] && echo open || echo closed";

    tq::platform::ChildProcess child;
    ASSERT_TRUE(child.start({ "/bin/sh", "-c", probe }));
    std::string output;
    ASSERT_TRUE(
        child.readAll(output, static_cast<int>(std::chrono::milliseconds(tq::test::hangGuard).count())));
    EXPECT_EQ(output, "closed\n");

    const fs::path out = home.path() / "detached.txt";
    // With sh -c, the first argument after the command text becomes $0, which carries the output
    // path here.
    ASSERT_GT(tq::platform::spawnDetached("/bin/sh", { "-c", probe + " > \"$0\"", out.string() }), 0);
    std::string answer;
    for (const auto end = std::chrono::steady_clock::now() + tq::test::hangGuard;
         answer.empty() && std::chrono::steady_clock::now() < end;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream(out) >> answer;
    }
    EXPECT_EQ(answer, "closed");
    ::close(planted);
    tq::platform::reapDetached();
}

TEST(Spawn, SignallingNeverWaitsBehindAThreadWaitingForTheChild)
{
    // A child that has closed its output but runs on: the waiting thread blocks on it.
    tq::platform::ChildProcess child;
    ASSERT_TRUE(child.start({ "/bin/sh", "-c", "exec >/dev/null 2>&1; exec sleep 600" }));
    // Starts at -2 so that a wait that never stored a result can't be mistaken for the -1 expected
    // of a killed child.
    std::atomic<int> status { -2 };
    std::atomic<pid_t> waiterThread { 0 };
    std::thread waiter(
        [&]
        {
            waiterThread = static_cast<pid_t>(::syscall(SYS_gettid));
            status = child.wait();
        });
    // The waiter blocks once the kernel shows its thread inside waitid.
    const auto blocked = [&waiterThread]
    {
        // The first field of this proc file is the number of the system call the thread is blocked
        // in. A running thread shows a word instead, which doesn't parse as a number and so
        // doesn't match waitid.
        long number = -1;
        std::ifstream("/proc/self/task/" + std::to_string(waiterThread.load()) + "/syscall") >> number;
        return waiterThread.load() != 0 && number == SYS_waitid;
    };
    const auto deadline = std::chrono::steady_clock::now() + tq::test::hangGuard;
    while (!blocked() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // This must not be an ASSERT: returning here would destroy a joinable thread and terminate the
    // whole test program.
    EXPECT_TRUE(blocked()) << "the waiting thread never blocked in waitid";

    const auto before = std::chrono::steady_clock::now();
    // Timed before the join, so only the signal call itself is measured. The kill is also what
    // lets the waiter return.
    child.signal(SIGKILL);
    const auto took = std::chrono::steady_clock::now() - before;
    waiter.join();
    // The child would end by itself only after ten minutes.
    EXPECT_LT(took, std::chrono::seconds(60)) << "signal() waited for the child's end";
    EXPECT_EQ(status.load(), -1); // killed
    EXPECT_FALSE(child.running());
}

TEST(Spawn, ChildrenEndWithTheProcessThatStartedThemAndOnlyTheHelperLivesOn)
{
    // Orphans come back to this process, so it can see how each one ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempHome home;
    const fs::path go = home.path() / "go";
    // Tells its pid, then runs until told to go: killed on the way, or ending with 0.
    const fs::path program = writeScript(home.path(), "program",
                                         "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\n"
                                         "while [ ! -e \"" +
                                             go.string() + "\" ]; do sleep 0.05; done\nexit 0");
    struct Row
    {
        const char* what;
        std::function<void(const std::string& pidFile)> start; // runs in the host, which then waits
        bool livesOn;
    };
    const Row rows[] = {
        { "a child whose output is read",
          [&](const std::string& pidFile)
          {
              tq::platform::ChildProcess child;
              if (child.start({ program.string(), pidFile }))
                  child.wait();
          },
          false },
        { "a child started on a worker thread",
          [&](const std::string& pidFile)
          {
              // The child is started by a thread other than the host's main one. That thread stays
              // in wait(), so it is still alive when the host is killed.
              std::thread worker(
                  [&]
                  {
                      tq::platform::ChildProcess child;
                      if (child.start({ program.string(), pidFile }))
                          child.wait();
                  });
              worker.join();
          },
          false },
        { "the now-playing query",
          [&](const std::string& pidFile)
          {
              // The exec keeps the pid, so the pid file names the very process the query started.
              const fs::path playerctl = writeScript(fs::path(pidFile).parent_path(), "playerctl",
                                                     "exec \"" + program.string() + "\" \"" + pidFile + "\"");
              // Ten minutes, well past the 60 s limit below, so the query's own time-out can't be
              // what ends the child.
              tq::platform::queryNowPlaying(600000, playerctl.string());
          },
          false },
        { "the audio helper, detached on purpose",
          [&](const std::string& pidFile)
          {
              // This returns while the program runs on, so the host has to pause to be there for
              // the kill.
              tq::platform::spawnDetached(program.string(), { pidFile });
              ::pause();
          },
          true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        // Both files are cleared before the fork: a leftover go file would end the new program at
        // once, and a leftover pid file would point at the previous row's process.
        std::filesystem::remove(go);
        const fs::path pidFile = home.path() / "pid";
        std::filesystem::remove(pidFile);
        const pid_t host = ::fork();
        ASSERT_GE(host, 0);
        if (host == 0)
        {
            // The forked copy leaves through _exit, which skips destructors and exit handlers.
            // Otherwise it could clean up the temporary home that the test still uses.
            row.start(pidFile.string());
            ::_exit(0);
        }
        // Hang guards only: each wait is for a state, ended by a generous limit.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        pid_t child = 0;
        while (child == 0 && std::chrono::steady_clock::now() < until)
        {
            std::ifstream(pidFile) >> child;
            if (child == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(child, 0) << "the child never started";

        ::kill(host, SIGKILL); // the host crashes or is killed
        int status = 0;
        // Once the host has been reaped, its orphan belongs to this process, and the waitpid on
        // the child below can work.
        ASSERT_EQ(::waitpid(host, &status, 0), host);
        // Created only after the host's death, so the status tells the cases apart: a survivor
        // sees the file and exits with 0, while one that went down with the host shows SIGKILL.
        std::ofstream(go) << "go";

        pid_t ended = 0;
        // Zero means still running, the pid means ended, and -1 means it is not this process's
        // child. The last also leaves the loop and fails the check below.
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended != child)
            ::kill(child, SIGKILL);
        ASSERT_EQ(ended, child) << "the child did not end";
        if (row.livesOn)
        {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "it did not outlive the host";
        }
        else
        {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "it outlived the host";
        }
    }
    // The programs' own children (each `sleep`) came back here too.
    while (::waitpid(-1, nullptr, WNOHANG) > 0)
    {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Spawn, AProgramThatCannotRunIsNoChild)
{
    TempHome home;
    const fs::path notExecutable = writeScript(home.path(), "nx", "exit 0", 0644);
    // Three ways to fail: a file without execute permission, a path that doesn't exist, and a bare
    // name not found on PATH. In each, start() itself must report the failure rather than leave a
    // child that exits early.
    for (const std::string& program : { notExecutable.string(), (home.path() / "missing").string(),
                                        std::string("no-such-program-anywhere") })
    {
        tq::platform::ChildProcess child;
        EXPECT_FALSE(child.start({ program })) << program;
        EXPECT_FALSE(child.running()) << program;
    }
    tq::platform::ChildProcess fromPath; // a bare name is looked up on PATH
    ASSERT_TRUE(fromPath.start({ "sh", "-c", "echo found" }));
    std::string output;
    ASSERT_TRUE(fromPath.readAll(output, 60000));
    EXPECT_EQ(output, "found\n");
}
