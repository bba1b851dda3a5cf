#pragma once
// What the helper needs of the system's audio: the default output's facts, one capture
// stream of what it plays, and the queue on which that stream's buffers arrive. The
// PulseAudio layer implements it; tests use fakes.

#include "shared/SharedBlock.h"

#include <cstdint>
#include <functional>
#include <string>

namespace helper
{
/** The serial queue that receives capture buffers and does all per-buffer work. `sync`
    runs a job with no buffer being processed; `async` queues one behind the buffers. */
class CaptureQueue
{
public:
    virtual ~CaptureQueue() = default;
    virtual void sync(const std::function<void()>& job) = 0;
    virtual void async(std::function<void()> job) = 0;
};

/** Runs every job at once, on the caller's thread (tests, and no capture system). */
class InlineQueue final : public CaptureQueue
{
public:
    void sync(const std::function<void()>& job) override { job(); }
    void async(std::function<void()> job) override { job(); }
};

struct OutputDevice
{
    uint32_t id = 0; // 0 when it cannot be read
    int channels = 0;
    bool aggregate = false; // several devices combined into one output
    std::string name;
};

/** Reports of a stream start and of a running stream. The start reports and the stop
    report arrive on the main thread; buffers arrive on the capture queue. */
class CaptureListener
{
public:
    virtual ~CaptureListener() = default;
    /** The audio system or its output could not be reached; `status` says how to report it. */
    virtual void onContentFailed(TonequillShared::HelperStatus status, const std::string& message) = 0;
    /** The stream could not be started. */
    virtual void onStartFailed(TonequillShared::HelperStatus status, const std::string& message) = 0;
    virtual void onStarted() = 0;
    /** A running stream ended without being asked to. */
    virtual void onStreamStopped(const std::string& message) = 0;
    /** One buffer: `channels` arrays of `frames` float samples. Capture queue. */
    virtual void onBuffer(const float* const* channels, int numChannels, int frames, double rate) = 0;
};

class CaptureBackend : public CaptureQueue
{
public:
    /** Main thread. */
    virtual OutputDevice outputDevice() = 0;
    /** Begins a stream; its outcome reaches the listener. Main thread. */
    virtual void startStream(CaptureListener& listener) = 0;
    /** Stops and releases the stream; no report follows. Main thread. */
    virtual void stopStream() = 0;
};

/** Whether the system lets the helper record what the computer plays. */
class PermissionGate
{
public:
    virtual ~PermissionGate() = default;
    /** True when allowed; never asks the user. */
    virtual bool preflight() = 0;
    /** Asks the user. */
    virtual void request() = 0;
};

/** A sink monitor needs no permission: every client of the sound server may record it. */
class AlwaysGranted final : public PermissionGate
{
public:
    bool preflight() override { return true; }
    void request() override {}
};
} // namespace helper
