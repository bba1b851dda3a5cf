/*
 * Serves the capture area of the shared block once per tick: it stamps the heartbeat, relaunches a
 * dead helper while a capture is wanted, and turns a finished take into a pending path and name.
 * recordState carries the handover: done becomes idle here once the path is read, and a lost or
 * timed-out take becomes failed. The now-playing query runs on its own thread and shares its text
 * and time with the tick under nowPlayingLock. That thread uses this object and its environment,
 * so the destructor waits for it.
 */
#include "master/link/AudioHelperClient.h"

#include "platform/Folders.h"
#include "platform/NowPlaying.h"
#include "platform/Spawn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

using namespace TonequillShared;

namespace
{
constexpr int64_t requestTimeoutMs = 15000;
constexpr int32_t initialBackoffMs = 4000;
constexpr int32_t maximumBackoffMs = 60000;
// An age equal to a limit still passes, so a take of 119999 ms is accepted and one of 120000 ms is
// too old.
constexpr int64_t takeMaxAgeMs = 119999;
constexpr int64_t nowPlayingMaxAgeMs = 299999;

bool requestPending(const State& s, int64_t preciseNow, uint32_t recordState)
{
    // Zero means that no request is open. A request of exactly 15000 ms still counts, which agrees
    // with the time-out in keepAlive(), and any recordState other than 0 takes precedence over it.
    const int64_t pending = load(s.pendingRequestMs);
    return pending != 0 && preciseNow - pending <= requestTimeoutMs && recordState == 0;
}

class SystemEnvironment final : public AudioHelperClient::Environment
{
public:
    int64_t heartbeatNowMs() override { return TonequillShared::heartbeatNowMs(); }
    int64_t preciseNowMs() override { return TonequillShared::preciseNowMs(); }
    uint32_t millisecondCounter() override
    {
        using namespace std::chrono;
        // The cast wraps after about 49.7 days. Callers may only subtract two readings as unsigned
        // values, which stays right across one wrap.
        return static_cast<uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    std::string findHelperExecutable() override { return BrontivaAudioHelper::findExecutable(); }
    void launchHelper(const std::string& executable) override { tq::platform::spawnDetached(executable, {}); }
    std::string queryNowPlaying() override { return tq::platform::queryNowPlaying(); }
    std::string canonicalTakePath() override
    {
        const std::string data = tq::platform::dataFolder();
        return data.empty() ? std::string() : data + "/captures/capture.wav";
    }
    int processId() override { return static_cast<int>(::getpid()); }
};
} // namespace

// ---------------------------------------------------------------------------------------

CaptureStatus CaptureClient::read(int64_t heartbeatNowMs, int64_t preciseNowMs) const
{
    CaptureStatus st;
    // Without a block the defaults stand: helper not alive, no take, peak at -100 dB.
    if (block == nullptr)
        return st;
    const State& s = *block;
    st.alive = helperAlive(s, heartbeatNowMs);
    st.helperStatus = load(s.helperStatus);
    st.recordState = load(s.recordState, std::memory_order_acquire);
    st.recordSeconds = load(s.recordSeconds);
    st.capturePeakDb = load(s.capturePeakDb);
    // The helper may still be starting: a fresh request reads as a take being recorded.
    if (requestPending(s, preciseNowMs, st.recordState))
    {
        st.recordState = static_cast<uint32_t>(RecordState::recording);
        st.recordSeconds = 0.0f;
    }
    return st;
}

CaptureStatus CaptureClient::read() const
{
    return read(TonequillShared::heartbeatNowMs(), TonequillShared::preciseNowMs());
}

std::string BrontivaAudioHelper::findExecutable()
{
    std::vector<std::string> candidates { std::string("/usr/local/bin/") + executableName,
                                          std::string("/usr/bin/") + executableName };
    const std::string home = tq::platform::homeFolder();
    if (!home.empty())
        candidates.push_back(home + "/.local/bin/" + executableName);
    for (const auto& c : candidates)
    {
        std::string why;
        if (tq::platform::isTrustedExecutable(c, &why))
            return c;
        struct stat st
        {
        };
        // A candidate that is merely absent is passed over in silence. One that exists but was
        // refused is reported with the reason, and the search goes on.
        if (::lstat(c.c_str(), &st) == 0)
            std::fprintf(stderr, "tonequill: not launching the audio helper \"%s\": %s\n", c.c_str(),
                         why.c_str());
    }
    return {};
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<AudioHelperClient::Environment> AudioHelperClient::systemEnvironment()
{
    return std::make_unique<SystemEnvironment>();
}

AudioHelperClient::AudioHelperClient(std::unique_ptr<Environment> environment) : env(std::move(environment))
{
}

AudioHelperClient::~AudioHelperClient()
{
    joinNowPlaying();
}

void AudioHelperClient::tick(State* block, bool importRunning, bool repairRunning)
{
    // Set before the null check, so that captureClient stops reading an earlier block when the
    // caller no longer has one.
    captureClient.block = block;
    if (block == nullptr)
        return;
    State& s = *block;
    store(s.pluginHeartbeatMs, env->heartbeatNowMs());
    store(s.excludePid, static_cast<int32_t>(env->processId()));
    keepAlive(s, repairRunning);
    // While an import runs, a finished take stays in the block as done and can be picked up by a
    // later tick.
    if (!importRunning)
        pickUpTake(s);
}

void AudioHelperClient::keepAlive(State& s, bool repairRunning)
{
    const int64_t now = env->heartbeatNowMs();
    const int64_t precise = env->preciseNowMs();
    if (helperAlive(s, now))
    {
        // A living helper ends the series of launches, so the next loss starts again from the
        // short delay.
        helperLaunchBackoffMs = initialBackoffMs;
        return;
    }

    const int64_t monitorUntil = load(s.monitorUntilMs);
    const int64_t pending = load(s.pendingRequestMs);
    // Worked out before the state is changed below. A helper that died in the middle of a take
    // still counts as wanted in this tick, although recordState is about to become failed.
    const bool wanted = (monitorUntil != 0 && precise < monitorUntil) ||
                        load(s.recordState) == static_cast<uint32_t>(RecordState::recording) ||
                        (pending != 0 && precise - pending <= requestTimeoutMs);

    // Nobody records while the helper is dead: a take it was recording is lost, and the
    // page hears that it failed.
    if (load(s.recordState) == static_cast<uint32_t>(RecordState::recording))
        store(s.recordState, static_cast<uint32_t>(RecordState::failed), std::memory_order_release);

    if (pending != 0 && precise - pending > requestTimeoutMs)
    {
        // The helper clears the request by exchange when it adopts it: withdraw only the
        // value we read.
        int64_t expected = pending;
        // When the exchange fails, the request was adopted or replaced in the meantime, and the
        // state is left alone.
        if (word(s.pendingRequestMs).compare_exchange_strong(expected, 0))
            store(s.recordState, static_cast<uint32_t>(RecordState::failed), std::memory_order_release);
    }

    if (!wanted)
    {
        helperLaunchBackoffMs = initialBackoffMs;
        return;
    }
    const uint32_t counter = env->millisecondCounter();
    // The delay doubles with each attempt: 4000, 8000, 16000, 32000, then 60000 ms, where the cap
    // replaces 64000. It also grows when no executable was found. The unsigned difference holds
    // across a wrap of the counter.
    if (counter - lastHelperLaunchMs > static_cast<uint32_t>(helperLaunchBackoffMs))
    {
        // The audio-access repair restarts the helper itself; only the back-off moves on.
        if (!repairRunning)
        {
            lastHelperLaunchMs = counter;
            const std::string exe = env->findHelperExecutable();
            if (!exe.empty())
                env->launchHelper(exe);
        }
        helperLaunchBackoffMs = std::min(2 * helperLaunchBackoffMs, maximumBackoffMs);
    }
}

void AudioHelperClient::pickUpTake(State& s)
{
    if (load(s.recordState, std::memory_order_acquire) != static_cast<uint32_t>(RecordState::done))
        return;
    char path[recordingPathBytes] = {};
    // A failed guarded read leaves recordState at done, which is what makes the retry possible.
    if (!readGuarded(s.recordSeq, s.lastRecordingPath, path, sizeof path))
        return; // the next tick tries again
    // The bytes come from shared memory, so the terminator is set here before the array is read as
    // a string.
    path[recordingPathBytes - 1] = '\0';
    // Stored after the path is copied and before the checks, so a refused take is turned down once
    // and not again at every tick.
    store(s.recordState, static_cast<uint32_t>(RecordState::idle), std::memory_order_release);
    const std::string take(path);
    if (take.empty())
        return;

    // Any process of the user can write the block: only our own take file is touched,
    // never a path someone else put there.
    const std::string canonical = env->canonicalTakePath();
    struct stat st
    {
    };
    // lstat does not follow a link, so a link placed at the capture path fails the regular-file
    // test even when it points to a real file.
    if (canonical.empty() || take != canonical || ::lstat(take.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        std::fprintf(stderr, "tonequill: ignoring a take at \"%s\": not the capture file\n", take.c_str());
        return;
    }

    const int64_t now = env->preciseNowMs();
    // A take that arrives inside the cancel window is deleted instead of offered. The window then
    // closes, so it swallows one take at most.
    if (now < captureCancelUntilMs)
    {
        ::unlink(take.c_str());
        captureCancelUntilMs = 0;
        return;
    }
    const int64_t modifiedMs =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<int64_t>(st.st_mtim.tv_nsec) / 1000000;
    // A take left over from long ago is not offered, but its file stays on disk.
    if (now - modifiedMs > takeMaxAgeMs)
        return;

    pendingCapturePath = take;
    pendingCaptureName = takeName();
}

std::string AudioHelperClient::takeName()
{
    {
        std::lock_guard<std::mutex> g(nowPlayingLock);
        // A title older than the limit may belong to another piece of music, so the take is then
        // named by date and time.
        if (!nowPlayingText.empty() && env->preciseNowMs() - nowPlayingMs <= nowPlayingMaxAgeMs)
            return nowPlayingText;
    }
    return datedName(env->preciseNowMs());
}

std::string AudioHelperClient::datedName(int64_t wallMs)
{
    static const char* months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const std::time_t t = static_cast<std::time_t>(wallMs / 1000);
    std::tm local {};
    ::localtime_r(&t, &local);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0. Only the minutes are padded: nine minutes past
    // seven reads 7:09.
    std::snprintf(text, sizeof text, "Captured %d %s %d %d:%02d", local.tm_mday, months[local.tm_mon % 12],
                  local.tm_year + 1900, local.tm_hour, local.tm_min);
    return text;
}

void AudioHelperClient::queryNowPlayingAsync()
{
    // Assigning to a std::thread that is still joinable terminates the program, so the previous
    // query is joined first. The caller waits here if that query is still running.
    joinNowPlaying();
    nowPlayingThread = std::thread(
        [this]
        {
            const std::string text = env->queryNowPlaying();
            if (text.empty())
                return;
            // The lock is taken only after the query has returned, so takeName() never waits for
            // the query itself. An empty answer has already left above and keeps the earlier
            // title, which goes on ageing.
            std::lock_guard<std::mutex> g(nowPlayingLock);
            nowPlayingText = text;
            nowPlayingMs = env->preciseNowMs();
        });
}

void AudioHelperClient::joinNowPlaying()
{
    if (nowPlayingThread.joinable())
        nowPlayingThread.join();
}
