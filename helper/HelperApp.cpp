/*
 * A repeating tick on the main loop refreshes both clients' state, then starts, rebuilds or stops
 * the one capture stream they share, and last decides whether the process may end. A start is
 * asynchronous: startingSinceMs is non-zero while it is pending, and the listener callbacks clear
 * it and either set capturing or report the failure. Buffers take a separate path on the capture
 * queue, where they are scaled by the gain the main thread computed and handed to both clients.
 * The two threads meet in the atomics of HelperGlobals, while the scratch buffers belong to the
 * capture queue.
 */
#include "HelperApp.h"

#include "HelperLog.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

using TonequillShared::HelperStatus;

namespace helper
{
namespace
{
// How long a pending start may block another one before its callback is given up on.
constexpr int64_t startAbandonMs = 15000;
// Least time between two start attempts, counted from the attempt and not from its failure.
constexpr int64_t retryMs = 3000;
constexpr int64_t unadoptedExitMs = 60000;
constexpr int64_t deferLogMs = 5000;
constexpr const char* permissionKey = "ScreenRecordingPermissionRequested";
} // namespace

std::string joinPids(const std::vector<int32_t>& pids)
{
    if (pids.empty())
        return "none";
    std::string text;
    for (size_t i = 0; i < pids.size(); ++i)
    {
        if (i > 0)
            text.push_back(',');
        text.append(std::to_string(pids[i]));
    }
    return text;
}

HelperApp::HelperApp(HelperGlobals& globals, MainLoop& mainLoop, CaptureBackend& captureBackend,
                     PermissionGate& gate, HelperDefaults& userDefaults, const std::string& dataFolder,
                     SecondClient* secondClient)
    : g(globals), loop(mainLoop), backend(captureBackend), permission(gate), defaults(userDefaults),
      second(secondClient), tq(globals, captureBackend, dataFolder)
{
}

void HelperApp::start(bool explicitPermissionRetry)
{
    // Sets the gain before the first tick can start a stream.
    refreshCaptureCorrection();
    if (explicitPermissionRetry)
        loop.post([this] { requestScreenRecordingIfNeeded(true); });
    launchMs = g.now();
    adopted = false;
    tick();
    // If quitting was already asked for, exitHelper had no timer to cancel, so none may be created
    // after it.
    if (!g.shouldQuit.load())
        timerId = loop.schedule(1000, true, [this] { tick(); });
}

void HelperApp::tick()
{
    if (g.shouldQuit.load())
        return;
    const int64_t now = g.now();
    refreshCaptureCorrection();
    if (second != nullptr)
        second->maintain(now);
    tq.maintain(now);

    // One reading serves the whole first half of the tick, so arming and both idle checks judge
    // the same capture state.
    const bool c = g.capturing.load();
    tq.tickArming(now, c);

    // Taken before updateWants so that the change of hold from true to false can be seen; the idle
    // status is then published once and not on each tick.
    const bool secondHeld = second != nullptr && second->hold;
    const bool masterHeld = tq.hold;
    if (second != nullptr)
        second->updateWants(now);
    tq.updateWants(now);

    if (c && second != nullptr && secondHeld && !second->hold && second->live)
    {
        helperLog("[kestrun] idle -- B not audible for 10s");
        second->publishStatus(HelperStatus::idle);
        // Clearing served makes serveStrictClients publish capturing again when the client next
        // becomes strict.
        second->served = false;
    }
    if (c && masterHeld && !tq.hold && tq.live)
    {
        helperLog("[tonequill] idle -- no recording for 20s");
        tq.publishStatus(tq.block(), HelperStatus::idle);
        tq.served = false;
    }
    if (second != nullptr)
        second->receives.store(second->live && second->hold);

    // Two thresholds apply: strict starts or rebuilds a stream, while hold keeps a running one
    // from being stopped further down.
    const bool secondStrict = second != nullptr && second->strict;
    const bool wanted = tq.strict || secondStrict;

    // beginStream refuses to run while a start is pending, so a callback that never came would
    // block capture for good. A start at 10000 is dropped at the first tick after 25000.
    if (g.startingSinceMs != 0 && now - g.startingSinceMs > startAbandonMs)
    {
        helperLog("stream start never completed -- allowing a retry");
        g.startingSinceMs = 0;
    }

    const std::vector<int32_t> excludes = desiredExcludes();
    if (wanted)
    {
        if (g.capturing.load() && excludes != g.filterExcludes)
        {
            // True when the running filter already excludes every pid now wanted; std::includes
            // needs both lists sorted. With a filter of 10,20 and a wish for 10, a recording goes
            // on undisturbed; a wish for 10,30 rebuilds even during a recording, because 30 would
            // otherwise be captured.
            const bool subset = std::includes(g.filterExcludes.begin(), g.filterExcludes.end(),
                                              excludes.begin(), excludes.end());
            if (!(subset && tq.recordingNow()))
            {
                helperLog("exclude pids changed (%s -> %s) -- rebuilding capture filter",
                          joinPids(g.filterExcludes).c_str(), joinPids(excludes).c_str());
                stopStream("filter rebuild");
                // Lifts the retry spacing, so the replacement stream starts in this same tick.
                g.lastAttemptMs = 0;
            }
        }
        if (!g.capturing.load() && g.startingSinceMs == 0 && now - g.lastAttemptMs >= retryMs)
        {
            // Stamped before the outcome is known, so refused and failed starts are spaced too:
            // after an attempt at 10000 the next can come at 13000.
            g.lastAttemptMs = now;
            const char* masterPart = "";
            if (tq.strict)
                masterPart = tq.armed         ? "tonequill (record request)"
                             : tq.monitorLive ? "tonequill (monitor active)"
                                              : "tonequill (recording)";
            helperLog("starting capture stream for %s%s%s", secondStrict ? "kestrun (B audible)" : "",
                      secondStrict && tq.strict ? " + " : "", masterPart);
            beginStream(now);
        }
    }

    const bool anyHold = tq.hold || (second != nullptr && second->hold);
    if (g.capturing.load() && !anyHold)
        stopStream("idle -- no client wants capture");
    // onStarted reports once per stream; a client that becomes strict while the stream is already
    // running gets its capturing status here.
    if (g.capturing.load())
        serveStrictClients();
    // Puts the level at the floor while nothing is captured, so the last buffer's peak does not
    // linger in the block.
    if (!g.capturing.load() && tq.attached)
        TonequillShared::store(tq.block()->capturePeakDb, -100.0f);

    // The system's capture daemon has no counterpart here, so there is no watchdog that
    // finds or kills a process by name.
    idleExit(now);
}

void HelperApp::idleExit(int64_t now)
{
    // Sticky: once a client was fresh, the launch grace period no longer applies and the helper
    // leaves as soon as nothing below holds it.
    if (tq.fresh || (second != nullptr && second->fresh))
        adopted = true;
    // The second client holds the helper by being live; the master must also have keepsAlive set.
    // Unwritten takes and either block's recovery period hold it as well.
    if ((second != nullptr && second->live) || (tq.live && tq.keepsAlive) || g.writersInFlight.load() > 0 ||
        tq.recovering(now) || (second != nullptr && second->recovering(now)))
        return;
    std::string reason;
    if (adopted)
        reason = "no client active";
    else if (now - launchMs <= unadoptedExitMs)
        return;
    else
        reason = "no plugin ever adopted this helper";

    const char* secondState = second == nullptr || !second->attached ? "no block"
                              : second->live                         ? "live"
                                                                     : "dormant";
    const char* masterState = !tq.attached ? "no block" : tq.live ? "not wanted for 10s" : "dormant";
    char text[200];
    std::snprintf(text, sizeof text, "%s (kestrun: %s; tonequill: %s)", reason.c_str(), secondState,
                  masterState);
    exitHelper(text);
}

// May return without exiting: a take still being written defers it, and the caller has to ask
// again. The deferral is logged at most once per deferLogMs, with 0 meaning not logged yet.
void HelperApp::exitHelper(const std::string& reason)
{
    const int64_t now = g.now();
    if (g.writersInFlight.load() > 0)
    {
        if (lastDeferLogMs == 0 || now - lastDeferLogMs >= deferLogMs)
        {
            lastDeferLogMs = now;
            helperLog("exit (%s) deferred: a finished take is still being written", reason.c_str());
        }
        return;
    }
    helperLog("exiting: %s", reason.c_str());
    stopStream("exiting");
    if (timerId != 0)
        loop.cancel(timerId);
    timerId = 0;
    g.shouldQuit.store(true);
    loop.quit();
}

// Unlike exitHelper this cannot be forgotten once deferred: shouldQuit turns further ticks into
// no-ops, and a 50 ms poll quits when the last writer is done. A repeated request finds the poll
// running and adds no second one.
void HelperApp::requestTermination()
{
    stopStream("terminate requested");
    // Nothing else starts once termination was asked for.
    g.shouldQuit.store(true);
    if (g.writersInFlight.load() <= 0)
    {
        loop.quit();
        return;
    }
    if (terminationPollId != 0)
        return;
    helperLog("terminate deferred until the take has been written");
    terminationPollId = loop.schedule(50, true,
                                      [this]
                                      {
                                          if (g.writersInFlight.load() > 0)
                                              return;
                                          loop.cancel(terminationPollId);
                                          loop.quit();
                                      });
}

// --- permission, stream start and stop ------------------------------------------------------

void HelperApp::requestScreenRecordingIfNeeded(bool explicitRetry)
{
    if (permission.preflight())
        return;
    // Background checks ask the user once and then stay silent, across restarts too since the flag
    // is kept in the defaults file; an explicit retry asks again.
    if (defaults.getBool(permissionKey) && !explicitRetry)
        return;
    defaults.setBool(permissionKey, true);
    g.permissionAskedMs = g.now();
    helperLog("screen recording request (%s); background checks remain silent",
              explicitRetry ? "explicit repair" : "first request");
    loop.schedule(200, false, [this] { permission.request(); });
}

void HelperApp::beginStream(int64_t now)
{
    if (g.capturing.load() || g.startingSinceMs != 0)
        return;
    const bool allowed = permission.preflight();
    // lastPreflight starts at -1, which matches neither answer, so the first result is logged and
    // after that just the changes.
    if (static_cast<int>(allowed) != lastPreflight)
    {
        lastPreflight = allowed ? 1 : 0;
        if (allowed)
            helperLog("screen recording: permitted");
        else
            helperLog("screen recording: REFUSED by the system (asked before: %s)",
                      defaults.getBool(permissionKey) ? "yes" : "no");
    }
    if (!allowed)
    {
        requestScreenRecordingIfNeeded(false);
        reportToStrictClients(HelperStatus::noPermission);
        return;
    }
    // Remembers what this stream was started with; onStarted copies it, so the filter is compared
    // with its real list even if the wishes changed meanwhile.
    startingExcludes = desiredExcludes();
    // Set before the call, because a failure reported from inside startStream resets it to 0 and a
    // later store would leave the start looking pending.
    g.startingSinceMs = now;
    backend.startStream(*this);
}

void HelperApp::stopStream(const char* reason)
{
    g.capturing.store(false);
    g.filterExcludes.clear();
    // A start still pending is stopped at the backend too, though the log line is kept for a
    // stream that had really started.
    if (streamExists || g.startingSinceMs != 0)
    {
        backend.stopStream();
        if (streamExists)
            helperLog("capture stream stopped (%s)", reason);
        streamExists = false;
    }
}

// Gives a sorted list without duplicates or pids below 1, which both the comparison and
// std::includes in tick rely on. Pids 40 and 12 give 12,40; 40 twice gives 40.
std::vector<int32_t> HelperApp::desiredExcludes() const
{
    std::vector<int32_t> list;
    auto add = [&list](int32_t pid)
    {
        if (pid > 0 && std::find(list.begin(), list.end(), pid) == list.end())
            list.push_back(pid);
    };
    if (second != nullptr)
        add(second->excludePid());
    add(tq.excludePid());
    std::sort(list.begin(), list.end());
    return list;
}

void HelperApp::reportToStrictClients(HelperStatus status)
{
    if (second != nullptr && second->strict)
        second->publishStatus(status);
    if (tq.strict)
        tq.publishStatus(tq.block(), status);
}

void HelperApp::serveStrictClients()
{
    if (second != nullptr && second->strict && !second->served)
    {
        second->served = true;
        second->publishStatus(HelperStatus::capturing);
    }
    if (tq.strict && !tq.served)
        tq.serveCapturing();
}

void HelperApp::onContentFailed(HelperStatus status, const std::string& message)
{
    helperLog("shareable content FAILED: %s", message.c_str());
    // Ends the pending state, so a later tick may try again once retryMs has passed.
    g.startingSinceMs = 0;
    reportToStrictClients(status);
    tq.failArmedTake(message);
}

void HelperApp::onStartFailed(HelperStatus status, const std::string& message)
{
    helperLog("startCapture FAILED: %s", message.c_str());
    g.startingSinceMs = 0;
    backend.stopStream();
    reportToStrictClients(status);
    tq.failArmedTake(message);
}

void HelperApp::onStarted()
{
    g.startingSinceMs = 0;
    // Must precede the quit check: startingSinceMs is already 0, so without it stopStream would
    // see nothing to stop and leave the stream running.
    streamExists = true;
    if (g.shouldQuit.load())
    {
        stopStream("started during exit");
        return;
    }
    g.filterExcludes = startingExcludes;
    g.capturing.store(true);
    helperLog("startCapture OK -- capturing (excluding pids %s)", joinPids(g.filterExcludes).c_str());
    if (tq.strict)
        tq.lastRecordActivityMs.store(g.now());
    serveStrictClients();
}

void HelperApp::onStreamStopped(const std::string& message)
{
    helperLog("stream stopped: %s", message.c_str());
    g.capturing.store(false);
    backend.stopStream();
    streamExists = false;
    g.filterExcludes.clear();
    // Tests hold and not strict, so a client that was merely keeping the stream also hears of the
    // failure. Clearing served lets a restarted stream be reported as capturing.
    if (second != nullptr && second->hold)
    {
        second->publishStatus(HelperStatus::failed);
        second->served = false;
    }
    if (tq.hold || tq.recordingNow())
    {
        if (tq.block() != nullptr)
        {
            // The take in progress is lost: the master hears it failed, not that it ended.
            tq.queueCancelJob(tq.block(), true);
            tq.publishStatus(tq.block(), HelperStatus::failed);
        }
        tq.served = false;
    }
}

// --- capture level ------------------------------------------------------------------------------

void HelperApp::refreshCaptureCorrection()
{
    const OutputDevice device = backend.outputDevice();
    const int channels = device.id != 0 ? device.channels : 0;
    const bool aggregate = device.id != 0 && device.aggregate;
    const bool withdrawn = g.correctionWithdrawn.load();
    // knownChannels starts at -1, so the first call gets past this. The withdrawn flag is compared
    // because the capture queue can set it between two calls.
    if (device.id == knownDevice && channels == knownChannels && aggregate == knownAggregate &&
        withdrawn == knownWithdrawn)
        return;
    // A withdrawal holds for the output it was observed on; a changed output gets its correction
    // back.
    if (device.id != knownDevice || channels != knownChannels || aggregate != knownAggregate)
        g.correctionWithdrawn.store(false);
    knownDevice = device.id;
    knownChannels = channels;
    knownAggregate = aggregate;
    knownWithdrawn = g.correctionWithdrawn.load();

    // Folding a multichannel output down to the captured pair lowers its level; the
    // correction lifts it back.
    double c = 0.0;
    // Six outputs give 20*log10(3), about 9.54 dB, which is a gain of 3. One or two outputs,
    // aggregates and unreadable devices get 0 dB, a gain of exactly 1 that lets onBuffer skip the
    // copy.
    if (!knownWithdrawn && channels >= 3 && !aggregate)
        c = std::min(20.0 * std::log10(channels * 0.5), 36.0);
    g.captureGain.exchange(static_cast<float>(std::pow(10.0, c / 20.0)));
    helperLog("capture level: output '%s' (%d outs%s) -> %+.2f dB correction%s",
              device.name.empty() ? "unknown" : device.name.c_str(), channels, aggregate ? ", aggregate" : "",
              c, knownWithdrawn ? " (withdrawn: this capture is not attenuated)" : "");
}

void HelperApp::onBuffer(const float* const* channels, int numChannels, int frames, double rate)
{
    float gain = g.captureGain.load();
    if (gain != 1.0f)
    {
        float peak = 0.0f;
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < frames; ++i)
                peak = std::max(peak, std::abs(channels[c][i]));
        // A fold-down that really lowered the level could not exceed full scale by this much once
        // corrected. At gain 3 a raw peak of 0.6 gives 1.8 and withdraws the correction; 0.4 gives
        // 1.2 and keeps it.
        if (gain > 1.0f && peak * gain > 1.5f)
        {
            helperLog(
                "capture level: correction WITHDRAWN -- raw peak %.4f x %.2f is above full scale, so this "
                "capture is not attenuated",
                peak, gain);
            g.correctionWithdrawn.store(true);
            g.captureGain.store(1.0f);
            // This same buffer already goes out unscaled.
            gain = 1.0f;
        }
    }
    const float* const* used = channels;
    if (gain != 1.0f)
    {
        // The scratch buffers grow and do not shrink, so allocation stops once the largest buffer
        // has been seen. Samples beyond frames may be left from an earlier buffer.
        if (corrected.size() < static_cast<size_t>(numChannels))
            corrected.resize(static_cast<size_t>(numChannels));
        correctedPointers.resize(static_cast<size_t>(numChannels));
        for (int c = 0; c < numChannels; ++c)
        {
            auto& out = corrected[static_cast<size_t>(c)];
            if (out.size() < static_cast<size_t>(frames))
                out.resize(static_cast<size_t>(frames));
            for (int i = 0; i < frames; ++i)
                out[static_cast<size_t>(i)] = channels[c][i] * gain;
            // Taken anew for each buffer, since a resize may have moved the samples.
            correctedPointers[static_cast<size_t>(c)] = out.data();
        }
        used = correctedPointers.data();
    }
    // Both clients get the same samples, along with the gain already applied to them.
    if (second != nullptr)
        second->process(used, numChannels, frames, rate, gain);
    tq.process(used, numChannels, frames, rate, gain);
}
} // namespace helper
