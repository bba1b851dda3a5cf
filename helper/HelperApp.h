#pragma once
// The helper process: the one-second service tick that takes every start, stop and exit
// decision, the capture stream's start and stop, the capture-level correction, the idle
// exit and termination.

#include "CaptureBackend.h"
#include "HelperDefaults.h"
#include "HelperGlobals.h"
#include "MainLoop.h"
#include "SecondClient.h"
#include "TqService.h"

#include <memory>
#include <string>
#include <vector>

namespace helper
{
class HelperApp final : public CaptureListener
{
public:
    HelperApp(HelperGlobals& globals, MainLoop& loop, CaptureBackend& backend, PermissionGate& permission,
              HelperDefaults& defaults, const std::string& dataFolder, SecondClient* second = nullptr);

    /** Start-up after the lock: correction, optional permission retry, first tick, timer. */
    void start(bool explicitPermissionRetry);
    void tick();
    void exitHelper(const std::string& reason);
    /** SIGTERM: stop capturing and quit once no take is being written. */
    void requestTermination();

    void requestScreenRecordingIfNeeded(bool explicitRetry);
    void refreshCaptureCorrection();
    std::vector<int32_t> desiredExcludes() const;
    void stopStream(const char* reason);

    tq::Service& master() { return tq; }

    // CaptureListener
    void onContentFailed(TonequillShared::HelperStatus status, const std::string& message) override;
    void onStartFailed(TonequillShared::HelperStatus status, const std::string& message) override;
    void onStarted() override;
    void onStreamStopped(const std::string& message) override;
    void onBuffer(const float* const* channels, int numChannels, int frames, double rate) override;

private:
    void beginStream(int64_t now);
    void reportToStrictClients(TonequillShared::HelperStatus status);
    void serveStrictClients();
    void idleExit(int64_t now);

    HelperGlobals& g;
    MainLoop& loop;
    CaptureBackend& backend;
    PermissionGate& permission;
    HelperDefaults& defaults;
    SecondClient* second;
    tq::Service tq;

    int timerId = 0;
    int terminationPollId = 0;
    int64_t launchMs = 0;
    bool adopted = false;
    bool streamExists = false;
    int64_t lastDeferLogMs = 0;
    int lastPreflight = -1;
    std::vector<int32_t> startingExcludes;

    // the capture-level correction
    uint32_t knownDevice = 0;
    int knownChannels = -1;
    bool knownAggregate = false;
    bool knownWithdrawn = false;
    // capture queue
    std::vector<std::vector<float>> corrected;
    std::vector<const float*> correctedPointers;
};

/** "1,2" or "none". */
std::string joinPids(const std::vector<int32_t>& pids);
} // namespace helper
