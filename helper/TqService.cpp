/*
 * Serves recording requests that arrive as counters in a shared memory block. The main thread's
 * tick attaches the block, arms a request until audio flows and works out what the client wants;
 * the capture queue runs process, which collects the samples of a take. A finished take moves to a
 * detached thread that writes the file and publishes its path. A request is new while
 * recordRequest differs from rec.lastRequest, and whichever side handles it first makes them
 * equal. The sample buffer is touched only on the capture queue.
 */
#include "TqService.h"

#include "HelperLog.h"
#include "TonequillWav.h"
#include "platform/Folders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using helper::helperLog;
using namespace TonequillShared;

namespace tq
{
namespace
{
constexpr int64_t adoptMs = 15000;
constexpr int64_t armTimeoutMs = 10000;
constexpr int64_t holdMs = 20000;
constexpr int64_t keepAliveMs = 10000;
constexpr int64_t permissionKeepMs = 60000;

uint32_t u32(RecordState s)
{
    return static_cast<uint32_t>(s);
}

void setRecordState(State* block, RecordState s)
{
    // Release order makes everything stored before the state visible to a reader that loads the
    // state with acquire.
    store(block->recordState, u32(s), std::memory_order_release);
}
} // namespace

// The base is constructed before the members, so blockPath reads dataFolder before it is moved
// into folder.
Service::Service(helper::HelperGlobals& globals, helper::CaptureQueue& q, std::string dataFolder)
    : BlockUpkeep({ "[tonequill]",
                    "[tonequill] an older Tonequill Audio Helper holds its lock -- leaving the block to it",
                    sizeof(State), blockVersion },
                  TonequillShared::blockPath(dataFolder)),
      g(globals), queue(q), folder(std::move(dataFolder))
{
}

// An empty result covers both a missing data folder and one where a private captures folder cannot
// be had.
std::string Service::capturesDir() const
{
    if (folder.empty())
        return {};
    const std::string dir = folder + "/captures";
    return tq::platform::ensurePrivateFolder(dir) ? dir : std::string();
}

// --- the block's upkeep -------------------------------------------------------------------

void Service::maintain(int64_t now)
{
    upkeep(now);
    // process runs on the capture queue and reads this atomic copy instead of live itself.
    receives.store(live);
}

bool Service::current(const void* block) const
{
    return hasCurrentFormat(*static_cast<const State*>(block));
}

void* Service::mapForRecovery()
{
    State* block = mapShared(path());
    if (block != nullptr && !hasCurrentFormat(*block))
        initialise(*block);
    return block;
}

void Service::attachedTo(void* b)
{
    State* block = static_cast<State*>(b);
    // recordSeq is odd while a path is being written, so an odd value at attach means a writer
    // stopped halfway. Adding one, say 7 to 8, lets readers accept the block again.
    if ((load(block->recordSeq) & 1u) != 0)
    {
        word(block->recordSeq).fetch_add(1);
        helperLog("[tonequill] shared state: repaired odd recordSeq counter");
    }
    // The pointer changes on the capture queue, so no buffer sees it change midway.
    queue.sync([this, block] { shared = block; });
}

void Service::releaseBlock()
{
    // The cancel is queued before the pointer is cleared, so an active take still ends in the
    // block it belongs to. Once sync returns, process finds null and leaves the block alone.
    if (shared != nullptr)
        queueCancelJob(shared);
    queue.sync([this] { shared = nullptr; });
}

void Service::reinitialise(void* b)
{
    State* block = static_cast<State*>(b);
    queueCancelJob(block);
    // Done on the capture queue so that process cannot use the block while it is half initialised.
    queue.sync(
        [block]
        {
            std::memset(static_cast<void*>(block), 0, 8);
            initialise(*block);
        });
}

void Service::beat(void* block, int64_t now)
{
    store(static_cast<State*>(block)->helperHeartbeatMs, now);
}

int64_t Service::pluginHeartbeat(const void* block) const
{
    return load(static_cast<const State*>(block)->pluginHeartbeatMs);
}

void Service::wentDormant(void* block)
{
    queueCancelJob(static_cast<State*>(block));
}

// Starts a client session from a clean slate. The current counter values become the baseline, so
// requests, stops and cancels left from earlier are not acted on; only a recent pending request is
// let through afterwards.
void Service::liveStarted(void* b, int64_t now, bool isFresh)
{
    State* block = static_cast<State*>(b);
    helperLog("[tonequill] plugin present (%s) -- serving it",
              isFresh ? "heartbeat fresh" : "not beating yet, 60s grace");
    forgetWants();
    publishStatus(block, HelperStatus::starting);
    uint32_t cancel = 0;
    queue.sync(
        [this, block, &cancel]
        {
            rec.samples.clear();
            rec.samples.shrink_to_fit();
            rec.active.store(false);
            rec.lastRequest.store(load(block->recordRequest));
            rec.lastStop = load(block->recordStop);
            rec.lastCancel = cancel = load(block->recordCancel);
        });
    // The tick keeps its own copy of the cancel counter, because rec.lastCancel belongs to the
    // capture queue.
    watchCancelSeen = cancel;
    setRecordState(block, RecordState::idle);
    const int64_t p = load(block->pendingRequestMs);
    if (p != 0)
    {
        // The request carries a millisecond stamp; `now` is in whole seconds.
        const int64_t age = g.preciseNow() - p;
        if (age >= adoptMs)
            word(block->pendingRequestMs).exchange(0);
        else
        {
            // Stepping back by one makes the request look new again: with recordRequest at 5,
            // lastRequest becomes 4. Only inequality is tested, so wrapping at zero does no harm.
            rec.lastRequest.fetch_sub(1);
            helperLog("[tonequill] adopting a record request made %lldms before the plugin was served",
                      static_cast<long long>(age));
        }
    }
    // Counts as a want, which gives a new client the full keep-alive period.
    lastWantedMs = now;
}

// Covers the gap between a request and the first captured buffer. While capturing,
// serviceRecording picks requests up directly and nothing is armed here. An armed request ends in
// one of four ways: taken over by the capture side, cancelled, timed out, or failed through
// failArmedTake.
void Service::tickArming(int64_t now, bool capturing)
{
    if (!attached || !live)
        return;
    State* block = this->block();
    const uint32_t r = load(block->recordRequest);
    // Comparing with armedRequest stops each tick from arming the same request again and
    // restarting its timeout. A newer request does replace it.
    if (!capturing && r != rec.lastRequest.load() && r != armedRequest)
    {
        armedRequest = r;
        armedAtMs = now;
        store(block->recordSeconds, 0.0f);
        setRecordState(block, RecordState::recording);
        helperLog("[tonequill] record request -> starting capture stream");
    }
    const uint32_t cancel = load(block->recordCancel);
    if (cancel != watchCancelSeen)
    {
        watchCancelSeen = cancel;
        if (armedRequest != 0 && !capturing)
        {
            // Marking the request as handled keeps the next tick from arming it again.
            rec.lastRequest.exchange(armedRequest);
            armedRequest = 0;
            clearPendingRequest(block);
            setRecordState(block, RecordState::idle);
            helperLog("[tonequill] armed request cancelled before stream start");
        }
    }
    if (armedRequest == 0)
        return;
    // Capture has taken over. If it has not yet read the request, the counters still differ and
    // updateWants stays strict.
    if (armedRequest == rec.lastRequest.load() || capturing)
    {
        armedRequest = 0;
        return;
    }
    if (now - armedAtMs > armTimeoutMs)
    {
        rec.lastRequest.exchange(armedRequest);
        armedRequest = 0;
        clearPendingRequest(block);
        setRecordState(block, RecordState::failed);
        helperLog("[tonequill] stream did not start in time -> failed");
    }
}

// Derives the flags afresh on each tick. strict means something needs audio now; hold outlasts it
// by 20 s, so activity last seen at 100000 still holds at 120000 but not at 121000. keepsAlive has
// its own 10 s tail, and also counts running writers, a recent pending request and a recent
// permission prompt.
void Service::updateWants(int64_t now)
{
    if (!attached || !live)
    {
        keepsAlive = armed = monitorLive = hold = strict = false;
        return;
    }
    State* block = this->block();
    const int64_t monitorUntil = load(block->monitorUntilMs);
    monitorLive = monitorUntil != 0 && g.preciseNow() < monitorUntil;
    armed = armedRequest != 0;
    strict =
        armed || monitorLive || rec.active.load() || load(block->recordRequest) != rec.lastRequest.load();
    // serviceRecording refreshes the same stamp for each buffer it records, so the hold period
    // runs from the end of the take.
    if (strict)
    {
        lastRecordActivityMs.store(now);
        hold = true;
    }
    else
    {
        const int64_t last = lastRecordActivityMs.load();
        hold = last != 0 && now - last <= holdMs;
    }
    const int64_t pending = load(block->pendingRequestMs);
    if (armed || monitorLive || rec.active.load() || (pending != 0 && g.preciseNow() - pending < adoptMs) ||
        g.writersInFlight.load() > 0 ||
        (g.permissionAskedMs != 0 && now - g.permissionAskedMs < permissionKeepMs))
        lastWantedMs = now;
    keepsAlive = now - lastWantedMs <= keepAliveMs;
}

// Refreshes the heartbeat together with the status. Any status other than capturing also withdraws
// served.
void Service::publishStatus(State* block, HelperStatus status)
{
    if (block == nullptr)
        return;
    store(block->helperStatus, static_cast<uint32_t>(status));
    store(block->helperHeartbeatMs, g.now());
    if (status != HelperStatus::capturing)
        served = false;
}

void Service::serveCapturing()
{
    State* block = this->block();
    if (block == nullptr)
        return;
    served = true;
    // Only a failed state is reset. The compare and exchange leaves recording or done untouched,
    // even if another thread sets it at this moment.
    uint32_t expected = u32(RecordState::failed);
    word(block->recordState).compare_exchange_strong(expected, u32(RecordState::idle));
    publishStatus(block, HelperStatus::capturing);
}

int32_t Service::excludePid() const
{
    return attached && live ? load(block()->excludePid) : 0;
}

void Service::forgetWants()
{
    keepsAlive = armed = monitorLive = served = hold = strict = false;
    armedRequest = 0;
    // Stops process from using buffers at once; maintain sets it again from live after the upkeep.
    receives.store(false);
}

void Service::clearPendingRequest(State* block)
{
    word(block->pendingRequestMs).exchange(0);
}

// The cancel has to run on the capture queue because it frees the samples that process appends to.
void Service::queueCancelJob(State* block, bool failed)
{
    queue.async([this, block, failed]
                { cancelTake(block, failed ? RecordState::failed : RecordState::idle); });
}

// Ends an armed request at once with the same steps as the timeout, for a stream known not to
// start. Without an armed request it changes nothing.
void Service::failArmedTake(const std::string& why)
{
    if (!attached || !live || armedRequest == 0)
        return;
    State* block = this->block();
    rec.lastRequest.exchange(armedRequest);
    armedRequest = 0;
    clearPendingRequest(block);
    setRecordState(block, RecordState::failed);
    helperLog("[tonequill] the capture stream cannot start (%s) -> take failed", why.c_str());
}

void Service::cancelTake(State* block, RecordState end)
{
    // Without an active take the state stays as it is, so a late cancel does not overwrite done or
    // failed.
    if (!rec.active.load())
        return;
    rec.active.store(false);
    rec.samples.clear();
    // A full minute of stereo at 48000 Hz is about 23 MB, so the capacity is released too.
    rec.samples.shrink_to_fit();
    setRecordState(block, end);
    helperLog(end == RecordState::failed ? "[tonequill] recording FAILED: the capture stream stopped"
                                         : "[tonequill] recording cancelled");
}

// --- per buffer ---------------------------------------------------------------------------

void Service::process(const float* const* channels, int numChannels, int frames, double rate, float gain)
{
    State* block = shared;
    if (block == nullptr || !receives.load())
        return;
    // The gain is not applied to the samples here; it is remembered so that a change during a take
    // shows in the log.
    if (gain != appliedCaptureGain)
    {
        if (rec.active.load())
            helperLog("[tonequill] capture level changed mid-recording (x%.2f -> x%.2f)", appliedCaptureGain,
                      gain);
        appliedCaptureGain = gain;
    }
    float peak = 0.0f;
    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < frames; ++i)
            peak = std::max(peak, std::abs(channels[c][i]));
    store(block->capturePeakDb, peak > 0.00001f ? 20.0f * std::log10(peak) : -100.0f);
    serviceRecording(block, channels, numChannels, frames, rate > 0 ? rate : 48000.0);
}

// Handles one buffer in a fixed order: cancel, new request, stop, then samples. With the cancel
// first, a cancel and a new request found in the same buffer end the old take and still start the
// new one.
void Service::serviceRecording(State* block, const float* const* channels, int numChannels, int frames,
                               double rate)
{
    const uint32_t cancel = load(block->recordCancel);
    if (cancel != rec.lastCancel)
    {
        rec.lastCancel = cancel;
        cancelTake(block, RecordState::idle);
    }

    const uint32_t request = load(block->recordRequest);
    if (request != rec.lastRequest.load())
    {
        // A request during an active take restarts it, and the samples gathered so far are
        // dropped.
        rec.lastRequest.exchange(request);
        clearPendingRequest(block);
        // Taking the stop counter now means that only a later stop ends this take.
        rec.lastStop = load(block->recordStop);
        rec.takeRequest = request;
        rec.sampleRate = rate;
        // The requested length is held to 5 to 60 seconds. Ten seconds at 48000 Hz gives 480000
        // frames and room for 960000 floats, reserved up front so that appending does not
        // reallocate.
        const int seconds = std::clamp<int32_t>(load(block->recordMaxSeconds), 5, 60);
        rec.frameLimit = static_cast<int32_t>(seconds * rate);
        rec.samples.clear();
        rec.samples.reserve(2 * static_cast<size_t>(rec.frameLimit));
        rec.active.store(true);
        store(block->recordSeconds, 0.0f);
        setRecordState(block, RecordState::recording);
        helperLog("[tonequill] recording started (max %ds at %.0fHz)", seconds, rate);
    }

    if (!rec.active.load())
        return;
    const uint32_t stop = load(block->recordStop);
    // The take ends before this buffer is appended.
    if (stop != rec.lastStop)
    {
        rec.lastStop = stop;
        finishRecording(block, true);
        return;
    }

    const int recorded = static_cast<int>(rec.samples.size() / 2);
    // Cuts the last buffer to fit: with a limit of 480000 and 479800 recorded, only 200 of 512
    // frames are taken.
    const int n = std::min(rec.frameLimit - recorded, frames);
    if (numChannels > 0)
    {
        const float* left = channels[0];
        // Mono input is written to both sides, as the file is always stereo.
        const float* right = numChannels > 1 ? channels[1] : channels[0];
        for (int i = 0; i < n; ++i)
        {
            rec.samples.push_back(left[i]);
            rec.samples.push_back(right[i]);
        }
    }
    const int total = static_cast<int>(rec.samples.size() / 2);
    store(block->recordSeconds, static_cast<float>(total / rec.sampleRate));
    lastRecordActivityMs.store(g.now());
    if (total >= rec.frameLimit)
        finishRecording(block, true);
}

// Hands the samples to a writer thread so that disk work does not hold up the capture queue. The
// shared state stays at recording until the writer changes it. A stop before any samples arrived
// counts as a cancel.
void Service::finishRecording(State* block, bool keep)
{
    if (!rec.active.load())
        return;
    rec.active.store(false);
    if (!keep || rec.samples.empty())
    {
        rec.samples.clear();
        setRecordState(block, RecordState::idle);
        helperLog("[tonequill] recording cancelled");
        return;
    }
    std::vector<float> samples;
    samples.swap(rec.samples);
    startTakeWriter(g, block, folder, std::move(samples), static_cast<int>(rec.sampleRate), rec.takeRequest);
}

// --- the take writer -------------------------------------------------------------------------

bool writeAndPublishTake(State* block, const std::string& dataFolder, const std::vector<float>& samples,
                         int rate, uint32_t takeRequest)
{
    const std::string dir = dataFolder.empty() ? std::string() : dataFolder + "/captures";
    const std::string path = dir + "/capture.wav";
    const size_t frames = samples.size() / 2;
    if (dir.empty() || !tq::platform::ensurePrivateFolder(dir))
    {
        setRecordState(block, RecordState::failed);
        helperLog("[tonequill] recording FAILED to write %s", path.c_str());
        return false;
    }

    // Written under a name of its own and renamed into place: a reader never sees half a
    // file, and two writers never share one.
    std::string temp = dir + "/.capture-XXXXXX.wav";
    // The 4 is the length of the .wav suffix, which tells mkostemps where the X characters end.
    const int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok)
    {
        // This also syncs the data, so the final name never points at unsynced contents.
        ok = TonequillWav::writeStereoFloat(fd, samples.data(), samples.size(), rate);
        ok = (::close(fd) == 0) && ok;
    }
    if (!ok)
    {
        if (fd >= 0)
            ::unlink(temp.c_str());
        setRecordState(block, RecordState::failed);
        helperLog("[tonequill] recording FAILED to write %s", path.c_str());
        return false;
    }

    // Writers of consecutive takes publish one at a time; a take whose request was
    // superseded while it was written is not the one the master waits for.
    static std::mutex publishing;
    // Held from the request check to the end, so another writer cannot rename its file or publish
    // its path in between.
    const std::lock_guard<std::mutex> guard(publishing);
    // The shared state is left alone here, since it now belongs to the newer request.
    if (load(block->recordRequest) != takeRequest)
    {
        ::unlink(temp.c_str());
        helperLog("[tonequill] recording superseded by a newer request -- not published");
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0)
    {
        ::unlink(temp.c_str());
        setRecordState(block, RecordState::failed);
        helperLog("[tonequill] recording FAILED to write %s", path.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. A failure is ignored because the file is
    // already in place.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0)
    {
        ::fsync(dirFd);
        ::close(dirFd);
    }

    // The path is prepared locally, so recordSeq is odd only for one copy. The zeroed buffer keeps
    // the text terminated and overwrites all of a longer old path.
    char text[recordingPathBytes] = {};
    std::strncpy(text, path.c_str(), recordingPathBytes - 1);
    const uint32_t s = beginWrite(block->recordSeq);
    std::memcpy(block->lastRecordingPath, text, recordingPathBytes);
    endWrite(block->recordSeq, s);
    // Set after the path is complete, so a reader that sees done can find the new path.
    setRecordState(block, RecordState::done);
    helperLog("[tonequill] recording finished: %s (%d frames)", path.c_str(), static_cast<int>(frames));
    return true;
}

void startTakeWriter(helper::HelperGlobals& g, State* block, std::string dataFolder,
                     std::vector<float> samples, int rate, uint32_t takeRequest)
{
    // Counted before the thread exists, so updateWants cannot miss a writer about to start. The
    // thread is detached and refers to g and block, so both have to outlive it.
    g.writersInFlight.fetch_add(1);
    try
    {
        std::thread(
            [&g, block, dataFolder = std::move(dataFolder), samples = std::move(samples), rate,
             takeRequest]() mutable
            {
                writeAndPublishTake(block, dataFolder, samples, rate, takeRequest);
                // Frees the samples before the count drops, so a count of zero means their memory
                // is gone too.
                std::vector<float>().swap(samples);
                g.writersInFlight.fetch_sub(1);
            })
            .detach();
    }
    catch (const std::system_error&)
    {
        setRecordState(block, RecordState::failed);
        helperLog("[tonequill] recording FAILED: no thread to write the take");
        // No thread started, so the count is given back here.
        g.writersInFlight.fetch_sub(1);
    }
}
} // namespace tq
