#pragma once
// The helper's service of the master's capture area: attaching to the block the plug-ins
// made, liveness and wants of the master, arming of early record requests, status, and
// the per-buffer level and take recorder.

#include "BlockUpkeep.h"
#include "CaptureBackend.h"
#include "HelperGlobals.h"
#include "shared/SharedBlock.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tq
{
using TonequillShared::HelperStatus;
using TonequillShared::RecordState;
using TonequillShared::State;

/** The take being recorded. Capture queue only, except the two atomics. */
struct Recorder
{
    std::atomic<bool> active { false };
    double sampleRate = 48000.0;
    int32_t frameLimit = 0;
    std::vector<float> samples; // interleaved left, right
    std::atomic<uint32_t> lastRequest { 0 };
    uint32_t lastStop = 0;
    uint32_t lastCancel = 0;
    uint32_t takeRequest = 0; // the request counter this take answers
};

class Service final : public helper::BlockUpkeep
{
public:
    /** `dataFolder`: where the block lives and the takes go (empty: nothing attaches). */
    Service(helper::HelperGlobals& globals, helper::CaptureQueue& queue, std::string dataFolder);

    /** The attached block, or null. */
    State* block() const { return static_cast<State*>(mappedBlock()); }
    /** The take folder, created 0700; empty when refused. */
    std::string capturesDir() const;

    // Main thread.
    void maintain(int64_t now);
    void tickArming(int64_t now, bool capturing);
    void updateWants(int64_t now);
    void publishStatus(State* block, HelperStatus status);
    int32_t excludePid() const;
    bool recordingNow() const { return rec.active.load(); }
    void forgetWants() override;
    void clearPendingRequest(State* block);
    /** Queues the drop of a running take on the capture queue; `failed` ends it as a
        failed take (the stream was lost), else as idle (the master cancelled it). */
    void queueCancelJob(State* block, bool failed = false);
    /** A take requested but not yet started cannot start (the stream failed to start):
        it ends now as failed rather than when the arming times out. */
    void failArmedTake(const std::string& why);
    /** Sets recordState failed to idle, then publishes capturing and marks served. */
    void serveCapturing();

    // Capture queue.
    void process(const float* const* channels, int numChannels, int frames, double rate, float gain);
    void serviceRecording(State* block, const float* const* channels, int numChannels, int frames,
                          double rate);
    void finishRecording(State* block, bool keep);

    // Service state (main thread unless atomic).
    State* shared = nullptr; // the capture queue's view
    bool strict = false;
    bool hold = false;
    bool served = false;
    bool monitorLive = false;
    bool armed = false;
    bool keepsAlive = false;
    uint32_t armedRequest = 0;
    int64_t armedAtMs = 0;
    uint32_t watchCancelSeen = 0;
    int64_t lastWantedMs = 0;
    std::atomic<int64_t> lastRecordActivityMs { 0 };
    std::atomic<bool> receives { false };

    Recorder rec;
    float appliedCaptureGain = 1.0f; // capture queue

private:
    bool current(const void* block) const override;
    void* mapForRecovery() override;
    void attachedTo(void* block) override;
    void releaseBlock() override;
    void reinitialise(void* block) override;
    void beat(void* block, int64_t now) override;
    int64_t pluginHeartbeat(const void* block) const override;
    void liveStarted(void* block, int64_t now, bool fresh) override;
    void wentDormant(void* block) override;
    void cancelTake(State* block, RecordState end);

    helper::HelperGlobals& g;
    helper::CaptureQueue& queue;
    std::string folder;
};

/** Writes a finished take in the background and publishes it when it is still wanted. */
void startTakeWriter(helper::HelperGlobals& g, State* block, std::string folder, std::vector<float> samples,
                     int rate, uint32_t takeRequest);
/** The writer's work, on the calling thread. True when the take was published. */
bool writeAndPublishTake(State* block, const std::string& folder, const std::vector<float>& samples, int rate,
                         uint32_t takeRequest);
} // namespace tq
