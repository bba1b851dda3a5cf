// The audio-access repair: the lock file's pid, the /proc checks (fake /proc folders), and
// stop-and-restart against real child processes that stand in for the helper (a copy of
// sleep under the helper's name).

#include "master/page/AudioAccess.h"

#include "platform/Spawn.h"
#include "tests/support/HangGuard.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
/** A folder of its own with a fake /proc, a helper program (a copy of sleep) and a lock. */
struct Fixture
{
    juce::File root = juce::File::createTempFile("tq-audio-access");
    juce::File helper, lock, proc;

    // Neither the lock file nor the fake /proc folder exists after this; a test that needs them
    // calls writeLock or fakeProcess.
    Fixture()
    {
        root.createDirectory();
        helper = root.getChildFile("bin").getChildFile("brontiva-audio-helper");
        helper.getParentDirectory().createDirectory();
        juce::File("/bin/sleep").copyFileTo(helper);
        helper.setExecutePermission(true);
        lock = root.getChildFile("audio-helper.lock");
        proc = root.getChildFile("proc");
    }
    /** A fake /proc entry for `pid`: its exe link and its status' Uid line. */
    void fakeProcess(int pid, const juce::String& exeTarget, const juce::String& uidLine)
    {
        const auto dir = proc.getChildFile(juce::String(pid));
        dir.createDirectory();
        ::symlink(exeTarget.toRawUTF8(), dir.getChildFile("exe").getFullPathName().toRawUTF8());
        // An empty uidLine leaves the status file out altogether, which gives a process whose user
        // cannot be read.
        if (uidLine.isNotEmpty())
            dir.getChildFile("status").replaceWithText("Name:\tbrontiva-audio\n" + uidLine +
                                                       "\nGid:\t0\t0\t0\t0\n");
    }

    void writeLock(pid_t pid) { lock.replaceWithText(juce::String(pid) + "\n"); }

    // The spawn callback holds `this`, so the environment must not outlive the fixture. The fake
    // /proc is not part of it: entries from fakeProcess count only where a test passes that folder
    // itself.
    AudioAccess::Environment environment()
    {
        AudioAccess::Environment env;
        env.executable = helper.getFullPathName().toStdString();
        env.lockFile = lock.getFullPathName().toStdString();
        // killTries below divides by the same 20, so that tries times wait comes to the hang
        // guard. Change the two numbers together.
        env.tryMs = 20;
        // Ten tries of 20 ms: a helper gets about 200 ms to end on SIGTERM, which keeps the test
        // of a stubborn one short.
        env.termTries = 10;
        // A process that got SIGKILL, and a new helper, show up as soon as the machine lets
        // them; only a hang takes the test's guard.
        env.killTries = static_cast<int>(std::chrono::milliseconds(tq::test::hangGuard).count() / 20);
        env.startWaitMs = static_cast<int>(std::chrono::milliseconds(tq::test::hangGuard).count());
        // The stand-in writes no lock of its own: the spawn does it for it, as the helper
        // does at its start.
        env.spawn = [this](const std::string& exe, const std::vector<std::string>& args)
        {
            // The arguments are kept for the test to compare and not passed on: the program is a
            // copy of sleep, which would exit at once on an option it does not know. It gets 600
            // seconds instead, longer than a test should last.
            spawnedArgs = args;
            const pid_t pid = tq::platform::spawnDetached(exe, { "600" });
            if (pid > 0)
                writeLock(pid);
            // A failed spawn is recorded too, so the size of the list counts attempts; the
            // destructor skips pids that are not positive.
            started.push_back(pid);
            return pid;
        };
        return env;
    }

    // Holds the arguments of the latest spawn only.
    std::vector<std::string> spawnedArgs;
    // Every child to clean up, in order of start. Tests add the ones they launch themselves, so
    // with an old helper at index 0 the replacement is at index 1.
    std::vector<pid_t> started;

    ~Fixture();
};

// SIGKILL cannot be ignored, so the blocking waitpid ends even for the child that ignores SIGTERM.
// For a child already reaped, waitpid returns -1 straight away. The check for a positive pid
// matters, since kill with 0 or -1 addresses whole sets of processes.
Fixture::~Fixture()
{
    for (const auto pid : started)
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    root.deleteRecursively();
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still counts as
// existing, so false for one of our children means that it has ended and has been reaped.
bool alive(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

// Builds the four fields in the kernel's order: real, effective, saved and filesystem uid. The
// last two repeat the real one, so a case with a different effective uid differs in the second
// field alone.
juce::String uid(int real, int effective)
{
    return "Uid:\t" + juce::String(real) + "\t" + juce::String(effective) + "\t" + juce::String(real) + "\t" +
           juce::String(real);
}
} // namespace

TEST(AudioAccess, TheLockFileNamesAPidOnlyAsPlainDigits)
{
    // Spaces and a line end around the digits are accepted; signs, letters and a second number are
    // not. 9999999999 does not fit a 32-bit pid (at most 2147483647) and must give 0 instead of a
    // wrapped number. 0 doubles as the answer for "no pid".
    const struct
    {
        const char* text;
        pid_t pid;
    } cases[] = { { "1234\n", 1234 }, { "  77 ", 77 }, { "", 0 },           { "0\n", 0 }, { "-5", 0 },
                  { "12ab", 0 },      { "1 2", 0 },    { "9999999999", 0 }, { "+12", 0 }, { "\n", 0 } };
    for (const auto& c : cases)
        EXPECT_EQ(AudioAccess::pidFromLockText(c.text), c.pid) << c.text;

    Fixture f;
    const auto target = f.root.getChildFile("elsewhere");
    // The target holds a pid that would be valid, so the 0 expected below can come only from the
    // refusal to follow the link.
    target.replaceWithText("4321");
    ::symlink(target.getFullPathName().toRawUTF8(), f.lock.getFullPathName().toRawUTF8());
    EXPECT_EQ(AudioAccess::readLockPid(f.lock.getFullPathName().toStdString()), 0) << "never through a link";
}

TEST(AudioAccess, OnlyTheHelperProgramOfThisUserIsRecognised)
{
    Fixture f;
    const int me = static_cast<int>(::geteuid());
    const auto exe = f.helper.getFullPathName();
    // Pid 100 is the plain match, and each entry after it changes one thing. 102 carries the
    // suffix that the kernel adds to the exe link once the program file has been removed or
    // replaced, and still counts. 104 and 105 show that the real and the effective uid must both
    // match. 107 has the helper's path only as a prefix, and 108 gets no entry at all.
    f.fakeProcess(100, exe, uid(me, me));
    f.fakeProcess(101, "/usr/bin/sleep", uid(me, me));
    f.fakeProcess(102, exe + " (deleted)", uid(me, me));
    f.fakeProcess(103, exe, uid(me + 1, me + 1));
    f.fakeProcess(104, exe, uid(me, me + 1));
    f.fakeProcess(105, exe, uid(me + 1, me));
    f.fakeProcess(106, exe, "");
    f.fakeProcess(107, exe + "2", uid(me, me));
    const struct
    {
        int pid;
        bool helper;
    } cases[] = { { 100, true },  { 101, false }, { 102, true },  { 103, false }, { 104, false },
                  { 105, false }, { 106, false }, { 107, false }, { 108, false } };
    const auto root = f.proc.getFullPathName().toStdString();
    for (const auto& c : cases)
        EXPECT_EQ(AudioAccess::isHelperProcess(c.pid, exe.toStdString(), root), c.helper) << c.pid;
    // Pid 100 passes with the real path, so the refusal here is due to the empty path alone.
    EXPECT_FALSE(AudioAccess::isHelperProcess(100, "", root));
}

TEST(AudioAccess, ActionsThatCannotRunAnswerWithTheirMessage)
{
    Fixture f;
    auto env = f.environment();
    // With no helper program, "status" still answers in full: supported, not available, the meter
    // at -100 dB and no error. The other actions in the table below turn the same state into an
    // error.
    env.executable.clear();
    const auto status = AudioAccess::perform("status", false, env);
    EXPECT_TRUE(static_cast<bool>(status["supported"]));
    EXPECT_FALSE(static_cast<bool>(status["available"]));
    EXPECT_FALSE(status.hasProperty("error"));
    EXPECT_EQ(static_cast<double>(status["meterDb"]), -100.0);
    for (const auto* key : { "alive", "status", "recording" })
        EXPECT_TRUE(status.hasProperty(key)) << key;

    // Each row leaves one reason to refuse. "Reconnect" is confirmed and has its program, so only
    // the capital letter can be at fault; the unconfirmed "reset" has its program too, so only the
    // confirmation is missing.
    const struct
    {
        const char* action;
        bool confirmed, executable;
        const char* error;
    } cases[] = {
        { "Reconnect", true, true, "Unknown audio-access action." },
        { "STATUS", false, true, "Unknown audio-access action." },
        { "reset", false, true, "Confirm the Tonequill audio permission reset first." },
        { "inspect", false, false, "Audio helper is missing. Reinstall Tonequill." },
        { "reconnect", false, false, "Audio helper is missing. Reinstall Tonequill." },
    };
    for (const auto& c : cases)
    {
        auto e = f.environment();
        if (!c.executable)
            e.executable.clear();
        const auto r = AudioAccess::perform(c.action, c.confirmed, e);
        EXPECT_EQ(r["error"].toString(), c.error) << c.action;
        EXPECT_TRUE(f.started.empty()) << c.action << ": nothing is started";
    }
    // The refusal of an unconfirmed reset says nothing about the helper's state, even here where
    // the program is missing.
    EXPECT_FALSE(AudioAccess::perform("reset", false, env).hasProperty("available"));

    auto untrusted = f.environment();
    untrusted.executable.clear();
    // An empty path together with this flag means that a helper was found but not accepted: the
    // answer has it present, with no valid signature, and not available.
    untrusted.untrustedFound = true;
    const auto r = AudioAccess::perform("inspect", false, untrusted);
    EXPECT_TRUE(static_cast<bool>(r["helperPresent"]));
    EXPECT_FALSE(static_cast<bool>(r["signatureValid"]));
    EXPECT_FALSE(static_cast<bool>(r["available"]));

    // Linux has no privacy pane: it says nothing needs doing, and is no failure.
    auto present = f.environment();
    const auto privacy = AudioAccess::perform("privacy", false, present);
    EXPECT_FALSE(privacy.hasProperty("error"));
    EXPECT_TRUE(static_cast<bool>(privacy["available"]));
    EXPECT_EQ(privacy["message"].toString(), AudioAccess::privacyNothingToDo);
}

TEST(AudioAccess, ReconnectStopsAndReapsTheHelperAndStartsANewOne)
{
    Fixture f;
    // The running helper is our own child, as when this process launched it: it stays a
    // zombie, still answering kill(pid, 0), until it is reaped.
    const pid_t old = tq::platform::spawnDetached(f.helper.getFullPathName().toStdString(), { "600" });
    ASSERT_GT(old, 0);
    f.started.push_back(old);
    // The lock is how the repair learns which process to stop.
    f.writeLock(old);
    auto env = f.environment();
    const auto r = AudioAccess::perform("reconnect", false, env);
    EXPECT_FALSE(r.hasProperty("error")) << r["error"].toString();
    EXPECT_TRUE(static_cast<bool>(r["reconnecting"]));
    EXPECT_FALSE(alive(old)) << "stopped and reaped";
    // An assertion, since the next lines index the second entry.
    ASSERT_EQ(f.started.size(), 2u);
    EXPECT_TRUE(alive(f.started[1]));
    EXPECT_EQ(f.spawnedArgs, std::vector<std::string> { "--retry-audio-permission" });
    // A flag left set would make the next perform answer that a repair is already running.
    EXPECT_FALSE(AudioAccess::repairing.load());

    // "reset": the same restart, and it says that no permission needed resetting.
    auto again = f.environment();
    // The spawn above wrote the new helper's pid into the lock, so this restart has to stop
    // started[1].
    const auto reset = AudioAccess::perform("reset", true, again);
    EXPECT_TRUE(static_cast<bool>(reset["reconnecting"]));
    EXPECT_EQ(reset["message"].toString(), AudioAccess::resetNothingToDo);
    EXPECT_FALSE(alive(f.started[1]));
}

TEST(AudioAccess, AHelperThatIgnoresSigtermIsKilledAfterTheGraceTime)
{
    Fixture f;
    const pid_t stubborn = ::fork();
    ASSERT_GE(stubborn, 0);
    // In the child, execl returns only on failure. _exit then ends it without running the exit
    // handlers or flushing the buffers that it inherited from the test process.
    if (stubborn == 0)
    {
        ::signal(SIGTERM, SIG_IGN); // kept across exec
        const std::string exe = f.helper.getFullPathName().toStdString();
        ::execl(exe.c_str(), exe.c_str(), "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    f.started.push_back(stubborn);
    // Until the child has exec'd, /proc still shows this test's program.
    const auto exe = f.helper.getFullPathName().toStdString();
    // Polls every 10 ms and gives up at the hang guard, so a child that never execs fails the test
    // instead of blocking it.
    for (const auto end = std::chrono::steady_clock::now() + tq::test::hangGuard;
         !AudioAccess::isHelperProcess(stubborn, exe, "/proc") && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Written only once the exec shows: before that the pid belongs to the test's own program, and
    // the repair would leave it alone instead of killing it.
    f.writeLock(stubborn);
    auto env = f.environment();
    const auto r = AudioAccess::perform("reconnect", false, env);
    EXPECT_FALSE(r.hasProperty("error")) << r["error"].toString();
    int status = 0;
    // -1 means that no such child is left to wait for. 0 would mean that it still runs, and its
    // pid that it was left as a zombie.
    EXPECT_EQ(::waitpid(stubborn, &status, WNOHANG), -1) << "reaped by the repair";
}

TEST(AudioAccess, APidThatIsNotTheHelperIsNeverSignalled)
{
    Fixture f;
    // Another program of ours under the lock's pid (a stale lock, a reused pid).
    const pid_t other = tq::platform::spawnDetached("/bin/sleep", { "600" });
    ASSERT_GT(other, 0);
    f.started.push_back(other);
    // Until the child has exec'd, /proc still shows this test's program.
    const auto sleepProgram = std::filesystem::canonical("/bin/sleep");
    // With the error_code form, an entry that cannot be read gives an empty path, which simply
    // fails the comparison, instead of throwing.
    const auto exeOf = [other]
    {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(other) + "/exe", ec);
    };
    for (const auto end = std::chrono::steady_clock::now() + tq::test::hangGuard;
         exeOf() != sleepProgram && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Without this the test could pass for the wrong reason, with the pid refused because it still
    // showed the test's program.
    ASSERT_EQ(exeOf(), sleepProgram);
    f.writeLock(other);
    auto env = f.environment();
    const auto r = AudioAccess::perform("reconnect", false, env);
    // A stale lock does not stop the restart: a new helper is started beside the unrelated
    // process.
    EXPECT_TRUE(static_cast<bool>(r["reconnecting"]));
    EXPECT_TRUE(alive(other));
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "still running, not signalled";

    // While a repair runs, another answers at once and stops nothing.
    AudioAccess::repairing = true;
    auto second = f.environment();
    const auto busy = AudioAccess::perform("reconnect", false, second);
    // Cleared before the checks, because the flag is shared by the whole process and would block
    // repairs in later tests.
    AudioAccess::repairing = false;
    EXPECT_EQ(busy["error"].toString(), AudioAccess::alreadyRunning);
    // The last entry is the helper that the first reconnect started. The lock names it, so a
    // second repair that went ahead would have stopped it.
    EXPECT_TRUE(alive(f.started.back()));
}

TEST(AudioAccess, WithoutASoundServerNothingIsSupportedAndNothingIsTouched)
{
    Fixture f;
    auto env = f.environment();
    // The program is present and every action is confirmed, so the sound server is the only thing
    // that can hold them back.
    env.soundServerAnswers = [] { return false; };
    for (const auto* action : { "status", "inspect", "reconnect", "reset" })
    {
        const auto r = AudioAccess::perform(action, true, env);
        EXPECT_FALSE(static_cast<bool>(r["supported"])) << action;
        ASSERT_NE(r.getDynamicObject(), nullptr);
        EXPECT_EQ(r.getDynamicObject()->getProperties().size(), 1) << action << ": \"supported\" alone";
    }
    EXPECT_TRUE(f.started.empty());
}

TEST(AudioAccess, TheSoundServerAnswersOnlyWhenItsSocketTakesAConnection)
{
    const auto folder = juce::File::createTempFile("tq-pulse");
    ASSERT_TRUE(folder.createDirectory());
    const auto socketPath = folder.getChildFile("native").getFullPathName().toStdString();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, and the copy below leaves out the last byte, so the path is always terminated.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Nobody calls accept: the kernel completes a connection as soon as it is queued. The backlog
    // of 4 has room for the three cases below that reach this socket.
    ASSERT_EQ(::listen(listener, 4), 0);

    const char* const saved = std::getenv("PULSE_SERVER");
    // Copied at once, because the setenv calls below may overwrite or free what getenv pointed to.
    const std::string before = saved != nullptr ? saved : "";
    const struct
    {
        std::string server;
        bool answers;
    } cases[] = {
        { "unix:" + socketPath, true },
        { socketPath, true },
        { "unix:" + folder.getChildFile("none").getFullPathName().toStdString(), false },
        { "unix:/nowhere/native " + socketPath, true }, // the first that answers
        { "tcp:localhost:4713", true },                 // over the network: not judged here
    };
    for (const auto& c : cases)
    {
        ::setenv("PULSE_SERVER", c.server.c_str(), 1);
        EXPECT_EQ(AudioAccess::soundServerAnswers(), c.answers) << c.server;
    }
    ::close(listener);
    ::setenv("PULSE_SERVER", ("unix:" + socketPath).c_str(), 1);
    // Closing the listener leaves the socket's file in the folder, so the path still exists and
    // only the refused connection shows that the server is gone.
    EXPECT_FALSE(AudioAccess::soundServerAnswers()) << "a server that has gone";
    // A variable that was not set is removed again and not left empty, since the two can mean
    // different things to later readers.
    if (saved != nullptr)
        ::setenv("PULSE_SERVER", before.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
    folder.deleteRecursively();
}
