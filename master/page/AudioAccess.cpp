/*
 * Reports on the audio helper process and repairs capture by stopping and restarting it. A page
 * call enters through add, which runs perform at once for "status" and on a detached worker for
 * other actions. perform asks first whether a sound server answers, then checks the action and the
 * helper program; a repair goes through stopHelper, clearHelperState and startHelper in that
 * order. The lock file gives the pid, /proc confirms what runs under it, and the shared block
 * carries the live values that addStatus copies into answers. The repairing flag keeps two repairs
 * in this process from overlapping.
 */
#include "master/page/AudioAccess.h"

#include "master/link/AudioHelperClient.h"

#include "platform/DetachedWorkers.h"
#include "platform/Folders.h"
#include "platform/Spawn.h"
#include "shared/OwnFile.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace AudioAccess
{
std::atomic<bool> repairing { false };

namespace
{
constexpr const char* unknownAction = "Unknown audio-access action.";
constexpr const char* confirmFirst = "Confirm the Tonequill audio permission reset first.";
constexpr const char* helperMissing = "Audio helper is missing. Reinstall Tonequill.";
// The counterpart of a signature here is the launch trust check: owner and write access.
constexpr const char* helperUntrusted =
    "Audio helper is not safe to run: others may change it. Reinstall Tonequill.";
constexpr const char* couldNotStop =
    "Audio helper could not stop. Save your work, then restart your DAW and try again.";
constexpr const char* couldNotStart =
    "Could not start audio capture. Reinstall Tonequill or restart your DAW after saving.";
constexpr const char* workerFailed =
    "Audio repair could not start. Save your work, then restart your DAW and try again.";
constexpr const char* retryOption = "--retry-audio-permission";

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string readSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Without a block, or with one in another format, the defaults stand: not alive, status 0, -100
// dB, not recording. The answer has the same four keys either way.
void addStatus(juce::DynamicObject& r, TonequillShared::State* block)
{
    bool alive = false, recording = false;
    int status = 0;
    double meterDb = -100.0;
    if (block != nullptr && TonequillShared::hasCurrentFormat(*block))
    {
        using namespace TonequillShared;
        const int64_t heartbeat = load(block->helperHeartbeatMs);
        // A heartbeat of 0 means none yet, which is what clearHelperState writes. Otherwise the
        // beat must be under 5 s old: 4999 ms counts as alive, 5000 ms does not.
        alive = heartbeat != 0 && heartbeatNowMs() - heartbeat < 5000;
        status = static_cast<int>(load(block->helperStatus));
        meterDb = static_cast<double>(load(block->capturePeakDb));
        recording = load(block->recordState) == static_cast<uint32_t>(RecordState::recording);
    }
    r.setProperty("alive", alive);
    r.setProperty("status", status);
    r.setProperty("meterDb", meterDb);
    r.setProperty("recording", recording);
}

/** The helper's part of the block back to "starting", so nothing reads as alive or
    recording until the new helper says so; the keep-alive wants the helper for 15 s. */
void clearHelperState(TonequillShared::State* block)
{
    using namespace TonequillShared;
    if (block == nullptr || !hasCurrentFormat(*block))
        return;
    word(block->helperHeartbeatMs).exchange(0);
    word(block->helperStatus).exchange(0);
    word(block->capturePeakDb).exchange(-100.0f);
    uint32_t recordingState = static_cast<uint32_t>(RecordState::recording);
    word(block->recordState)
        .compare_exchange_strong(recordingState, static_cast<uint32_t>(RecordState::idle));
    // Leaves the sequence number even, since the stopped helper can no longer step it: 7 becomes
    // 8, and 8 is left alone.
    const uint32_t seq = load(block->recordSeq);
    if ((seq & 1u) != 0)
        store(block->recordSeq, seq + 1);
    // Moves the deadline later but not earlier: with 4 s left it becomes 15 s from now, with 20 s
    // left it stays.
    const int64_t wanted = preciseNowMs() + 15000;
    if (load(block->monitorUntilMs) < wanted)
        word(block->monitorUntilMs).exchange(wanted);
}

/** Waits up to `tries` looks for every listed process to end. */
bool waitGone(const std::vector<pid_t>& pids, int tries, const Environment& env)
{
    // The bound is inclusive: 30 tries mean 31 looks with 30 sleeps between them, about 3 s at 100
    // ms each. An empty list succeeds on the first look.
    for (int t = 0; t <= tries; ++t)
    {
        bool all = true;
        for (const auto pid : pids)
            all = all && processGone(pid, env.procRoot);
        if (all)
            return true;
        // Ends without another sleep after the last look, and also once the workers are told to
        // stop, so a shutdown does not wait out the full grace time.
        if (t == tries || tq::platform::DetachedWorkers::stopping())
            break;
        sleepMs(env.tryMs);
    }
    return false;
}

/** Stops the helper named in the lock file, if it is ours: SIGTERM, then SIGKILL after
    the grace time. False when it is still running after both. */
bool stopHelper(const Environment& env)
{
    std::vector<pid_t> pids;
    const pid_t pid = readLockPid(env.lockFile);
    // A pid that does not run the helper as this user is a stale lock (or a reused pid):
    // it is left alone and counts as no helper running.
    if (pid > 0 && isHelperProcess(pid, env.executable, env.procRoot) && !processGone(pid, env.procRoot))
    {
        pids.push_back(pid);
        ::kill(pid, SIGTERM);
    }
    if (waitGone(pids, env.termTries, env))
        return true;
    // The identity is checked again because time has passed: the helper may have ended and its pid
    // gone to another program, which must not get SIGKILL.
    for (const auto p : pids)
        if (!processGone(p, env.procRoot) && isHelperProcess(p, env.executable, env.procRoot))
            ::kill(p, SIGKILL);
    return waitGone(pids, env.killTries, env);
}

/** Starts the helper again; true once it holds its lock, or still runs after the wait. */
bool startHelper(const Environment& env)
{
    if (!env.spawn)
        return false;
    const pid_t child = env.spawn(env.executable, { retryOption });
    if (child <= 0)
        return false;
    // The default 3000 ms gives 60 looks, 50 ms apart. A helper that is slow to take its lock but
    // has not ended counts as started, so running out of time returns true.
    for (int waited = 0; waited < env.startWaitMs; waited += 50)
    {
        if (readLockPid(env.lockFile) == child)
            return true;
        if (processGone(child, env.procRoot))
        {
            // It may have found another helper already serving (one started by another
            // master meanwhile): capture works then too.
            const pid_t holder = readLockPid(env.lockFile);
            return holder > 0 && isHelperProcess(holder, env.executable, env.procRoot) &&
                   !processGone(holder, env.procRoot);
        }
        sleepMs(50);
    }
    return true;
}

// These places serve to tell an untrusted helper from a missing one; nothing is run from this
// list. The home entry is left out when no home folder is known.
std::vector<std::string> helperCandidates()
{
    std::vector<std::string> c { std::string("/usr/local/bin/") + BrontivaAudioHelper::executableName,
                                 std::string("/usr/bin/") + BrontivaAudioHelper::executableName };
    const std::string home = tq::platform::homeFolder();
    if (!home.empty())
        c.push_back(home + "/.local/bin/" + BrontivaAudioHelper::executableName);
    return c;
}

TonequillShared::State* processBlock()
{
    // One mapping while the plug-in's module is loaded; a failed first attempt is not retried.
    // It is unmapped with the module's statics, so a host that loads and unloads the module
    // over and over keeps no mapping per load.
    static const TonequillShared::MappedBlock shared(
        TonequillShared::mapShared(TonequillShared::blockPath(tq::platform::processDataFolder())));
    return shared.get();
}
} // namespace

// --- the parts ---------------------------------------------------------------------------------

pid_t pidFromLockText(const std::string& text)
{
    // White space is trimmed at the ends only: " 4321\n" gives 4321, while "43 21" fails the digit
    // test and gives 0.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return 0;
    const auto last = text.find_last_not_of(" \t\r\n");
    const std::string digits = text.substr(first, last - first + 1);
    // Nine digits at most keep the value below 1,000,000,000, which fits a 32-bit pid_t and cannot
    // overflow strtol.
    if (digits.empty() || digits.size() > 9)
        return 0;
    // This also refuses a minus sign, which matters because kill with a negative pid signals a
    // whole process group.
    for (const char c : digits)
        if (c < '0' || c > '9')
            return 0;
    const long value = std::strtol(digits.c_str(), nullptr, 10);
    return value > 0 ? static_cast<pid_t>(value) : 0;
}

pid_t readLockPid(const std::string& lockFile)
{
    if (lockFile.empty())
        return 0;
    const int fd = TonequillShared::openOwnFile(lockFile, O_RDONLY).fd;
    if (fd < 0)
        return 0;
    char text[64] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 ? pidFromLockText(std::string(text, static_cast<size_t>(n))) : 0;
}

bool isHelperProcess(pid_t pid, const std::string& executable, const std::string& procRoot)
{
    if (pid <= 0 || executable.empty())
        return false;
    const std::string base = procRoot + "/" + std::to_string(pid);
    char link[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    // When the link cannot be read, the pid is not taken for the helper.
    const ssize_t n = ::readlink((base + "/exe").c_str(), link, sizeof link - 1);
    if (n <= 0)
        return false;
    std::string target(link, static_cast<size_t>(n));
    // A helper that was reinstalled while it ran still is the helper.
    const std::string deleted = " (deleted)";
    // Linux appends this suffix once the running file has been unlinked: "/usr/bin/x (deleted)" is
    // compared as "/usr/bin/x".
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
        target.resize(target.size() - deleted.size());
    std::string canonical = executable;
    // The exe link holds a resolved path, so a path that runs through a symlink has to be resolved
    // before comparing. If realpath fails, the path is compared as given. Its buffer comes from
    // malloc, hence the free.
    if (char* real = ::realpath(executable.c_str(), nullptr))
    {
        canonical = real;
        std::free(real);
    }
    if (target != canonical && target != executable)
        return false;

    // "Uid:" real, effective, saved, file-system: signal only our own user's process.
    std::istringstream status(readSmallFile(base + "/status"));
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream ids(line.substr(4));
        long real = -1, effective = -1;
        ids >> real >> effective;
        const auto me = static_cast<long>(::geteuid());
        // "Uid: 1000 1000 1000 1000" passes for user 1000. Testing the stream as well turns a line
        // without two readable numbers into a no.
        return ids && real == me && effective == me;
    }
    return false;
}

bool processGone(pid_t pid, const std::string& procRoot)
{
    if (pid <= 0)
        return true;
    // Our own child (the helper this process launched) lingers as a zombie until reaped,
    // and a zombie still answers kill(pid, 0).
    int status = 0;
    // waitpid returns the pid for a child that has ended, and reaps it. It gives 0 for a running
    // child and -1 for a process that is not our child; the tests below then decide.
    if (::waitpid(pid, &status, WNOHANG) == pid)
        return true;
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    const std::string stat = readSmallFile(procRoot + "/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may hold a ")" itself, so the last one is
    // searched for. In "412 (a)b) Z 1" the state two characters after it is Z, a zombie.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size())
    {
        const char state = stat[close + 2];
        return state == 'Z' || state == 'X';
    }
    return false;
}

// --- the operation -----------------------------------------------------------------------------

bool soundServerAnswers()
{
    const auto accepts = [](const std::string& path)
    {
        sockaddr_un address {};
        // The path must leave room for its ending zero; the address starts zeroed, so copying the
        // characters alone is enough. Connecting is the whole test: nothing is sent.
        if (path.empty() || path.size() >= sizeof address.sun_path)
            return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const bool connected =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    };
    if (const char* servers = std::getenv("PULSE_SERVER"); servers != nullptr && servers[0] != '\0')
    {
        // Entries are separated by white space and tried in order. When the variable is set and no
        // entry answers, the result is false without a look at the default sockets.
        std::istringstream list(servers);
        std::string server;
        while (list >> server)
        {
            if (server.rfind("unix:", 0) == 0)
                server.erase(0, 5);
            if (server.empty() || server[0] != '/')
                return true; // a network server: not ours to judge
            if (accepts(server))
                return true;
        }
        return false;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder = runtime != nullptr && runtime[0] == '/'
                                   ? std::string(runtime)
                                   : "/run/user/" + std::to_string(::geteuid());
    return accepts(folder + "/pulse/native") || accepts(folder + "/pipewire-0");
}

Environment systemEnvironment()
{
    Environment env;
    env.soundServerAnswers = [] { return soundServerAnswers(); };
    env.executable = BrontivaAudioHelper::findExecutable();
    // Without a trusted helper, a file at a known place turns the answer from missing into
    // untrusted. lstat does not follow links, so even a dangling symlink counts, while a folder
    // does not.
    if (env.executable.empty())
        for (const auto& c : helperCandidates())
        {
            struct stat st
            {
            };
            if (::lstat(c.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                env.untrustedFound = true;
        }
    const std::string folder = tq::platform::helperFolder();
    env.lockFile = folder.empty() ? std::string() : folder + "/audio-helper.lock";
    env.block = processBlock();
    env.spawn = [](const std::string& exe, const std::vector<std::string>& args)
    { return tq::platform::spawnDetached(exe, args); };
    return env;
}

juce::var perform(const juce::String& action, bool confirmed)
{
    auto env = systemEnvironment();
    return perform(action, confirmed, env);
}

juce::var perform(const juce::String& action, bool confirmed, Environment& env)
{
    auto* r = new juce::DynamicObject();
    // The var takes a counted reference at once, so the object is released on whichever path
    // returns; r stays valid as long as result lives.
    const juce::var result(r);
    // Without a sound server no action can do anything: the page says which is missing.
    if (env.soundServerAnswers && !env.soundServerAnswers())
    {
        r->setProperty("supported", false);
        return result;
    }
    r->setProperty("supported", true);
    const auto answer = [&]
    {
        addStatus(*r, env.block);
        return result;
    };
    const auto fail = [&](const char* message)
    {
        r->setProperty("error", message);
        return answer();
    };

    const bool present = !env.executable.empty();
    if (action == "status")
    {
        r->setProperty("available", present || env.untrustedFound);
        return answer();
    }
    if (action != "inspect" && action != "reconnect" && action != "privacy" && action != "reset" &&
        action != "request")
        return fail(unknownAction);
    if (action == "reset" && !confirmed)
        return fail(confirmFirst);

    // Set before the checks so that each failure below carries it; once they have passed, the same
    // key is overwritten with true.
    r->setProperty("available", false);
    r->setProperty("helperPresent", present || env.untrustedFound);
    if (!present && !env.untrustedFound)
        return fail(helperMissing);
    r->setProperty("signatureValid", present);
    if (!present)
        return fail(helperUntrusted);
    r->setProperty("available", true);

    if (action == "inspect")
        return answer();
    if (action == "privacy")
    {
        r->setProperty("message", privacyNothingToDo);
        return answer();
    }

    // exchange sets the flag and returns its old value in one step, so of two workers arriving
    // together just one goes on. The guard is declared after this test, so the refused caller does
    // not clear a flag it does not own.
    if (repairing.exchange(true))
        return fail(alreadyRunning);
    struct Release
    {
        ~Release() { repairing = false; }
    } release;

    if (!stopHelper(env))
        return fail(couldNotStop);
    // This belongs between stop and start: earlier, the old helper could write over the cleared
    // values; later, the new helper's first heartbeat could be wiped.
    clearHelperState(env.block);
    if (!startHelper(env))
        return fail(couldNotStart);
    // The new helper may not have written a heartbeat yet, so "alive" can still be false in this
    // same answer.
    r->setProperty("reconnecting", true);
    if (action == "reset")
        r->setProperty("message", resetNothingToDo);
    return answer();
}

void add(NativeFunctionTable& table)
{
    table.add("audioAccess",
              [](const juce::Array<juce::var>& args, NativeFunctionTable::Completion done)
              {
                  // A missing, void or undefined argument means "inspect". Anything else is turned
                  // into text, and perform refuses text that names no known action.
                  const juce::String action = args.isEmpty() || args[0].isVoid() || args[0].isUndefined()
                                                  ? juce::String("inspect")
                                                  : args[0].toString();
                  if (action == "status")
                  {
                      done(perform(action, false));
                      return;
                  }
                  const bool confirmed = args.size() > 1 && static_cast<bool>(args[1]);
                  // The repair waits for processes: never on the message thread. Its answer
                  // comes back there; after the page closed the bridge drops it.
                  const bool started = tq::platform::DetachedWorkers::start(
                      [action, confirmed, done]
                      {
                          const juce::var result = perform(action, confirmed);
                          juce::MessageManager::callAsync([done, result] { done(result); });
                      });
                  // No worker took the job, so the request is answered here instead. The job held
                  // a copy of done, which leaves this one usable.
                  if (!started)
                  {
                      auto* r = new juce::DynamicObject();
                      r->setProperty("supported", true);
                      r->setProperty("error", workerFailed);
                      addStatus(*r, processBlock());
                      done(juce::var(r));
                  }
              });
}
} // namespace AudioAccess
