#pragma once
// The master's side of the audio helper: a read-only view of the capture area, the
// keep-alive that launches the helper while a capture is wanted, the pick-up of finished
// takes, and the now-playing query that names them.

#include "shared/SharedBlock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct CaptureStatus
{
    bool alive = false;
    uint32_t helperStatus = 0;
    uint32_t recordState = 0;
    float recordSeconds = 0.0f;
    float capturePeakDb = -100.0f;
};

/** Read-only view of the capture area. */
class CaptureClient
{
public:
    TonequillShared::State* block = nullptr;

    /** `heartbeatNowMs` and `preciseNowMs` are the two clocks of the block. */
    CaptureStatus read(int64_t heartbeatNowMs, int64_t preciseNowMs) const;
    CaptureStatus read() const;
};

namespace BrontivaAudioHelper
{
inline constexpr const char* executableName = "brontiva-audio-helper";
/** The installed helper program, system locations first; empty when none is installed.
    A user-writable copy never wins over a system one. */
std::string findExecutable();
} // namespace BrontivaAudioHelper

class AudioHelperClient
{
public:
    /** The outside world as the client sees it; tests replace it. */
    struct Environment
    {
        virtual ~Environment() = default;
        virtual int64_t heartbeatNowMs() = 0;      // wall seconds x 1000
        virtual int64_t preciseNowMs() = 0;        // wall milliseconds
        virtual uint32_t millisecondCounter() = 0; // monotonic, wraps
        virtual std::string findHelperExecutable() = 0;
        virtual void launchHelper(const std::string& executable) = 0;
        virtual std::string queryNowPlaying() = 0;
        /** The one path a take may have: "capture.wav" in the data folder's "captures". */
        virtual std::string canonicalTakePath() = 0;
        virtual int processId() = 0;
    };
    static std::unique_ptr<Environment> systemEnvironment();

    explicit AudioHelperClient(std::unique_ptr<Environment> environment = systemEnvironment());
    ~AudioHelperClient(); // joins a running now-playing query

    /** The capture-area service of one master timer tick: heartbeat, keep-alive and take
        pick-up. Does nothing without a block. */
    void tick(TonequillShared::State* block, bool importRunning, bool repairRunning);

    /** Starts the now-playing query on its own thread, after the previous one ended. */
    void queryNowPlayingAsync();
    /** Waits for a running query to end (bounded by the query's own time-out). */
    void joinNowPlaying();

    CaptureClient captureClient;
    int32_t helperLaunchBackoffMs = 4000;
    uint32_t lastHelperLaunchMs = 0;
    std::string pendingCapturePath;
    std::string pendingCaptureName;
    int64_t captureCancelUntilMs = 0;

    /** "Captured " + day, abbreviated month, year, hours:minutes of local time. */
    static std::string datedName(int64_t wallMs);

private:
    void keepAlive(TonequillShared::State& s, bool repairRunning);
    void pickUpTake(TonequillShared::State& s);
    std::string takeName();

    std::unique_ptr<Environment> env;
    std::mutex nowPlayingLock;
    std::string nowPlayingText;
    int64_t nowPlayingMs = 0;
    std::thread nowPlayingThread;
};
