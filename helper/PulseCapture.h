#pragma once
// Capture through PulseAudio (PipeWire serves the same API): the default sink's monitor
// as 32-bit float stereo at 48 kHz with a short fragment. The threaded main loop's thread
// is the capture queue; its lock is how the main thread runs a job with no buffer in
// flight.

#include "CaptureBackend.h"
#include "MainLoop.h"

#include <atomic>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace helper
{
class PulseCapture final : public CaptureBackend
{
public:
    /** Reports to the listener are posted on `mainLoop`. */
    explicit PulseCapture(MainLoop& mainLoop);
    ~PulseCapture() override;

    void sync(const std::function<void()>& job) override;
    void async(std::function<void()> job) override;

    OutputDevice outputDevice() override;
    void startStream(CaptureListener& listener) override;
    void stopStream() override;

    /** The stream's fragment in milliseconds: short, because the server's default of
        about two seconds loses audio when the monitor's buffer overruns. */
    static constexpr int fragmentMs = 20;

private:
    struct ServerFacts
    {
        std::string defaultSink;
        bool ok = false;
    };

    bool ensureContext(int* errorOut);
    void dropContext();
    ServerFacts serverFacts();
    bool sinkFacts(const std::string& sink, OutputDevice& out);
    void releaseStream();

    static void onContextState(pa_context* c, void* self);
    static void onStreamState(pa_stream* s, void* self);
    static void onStreamRead(pa_stream* s, size_t bytes, void* self);

    MainLoop& main;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    int64_t lastConnectAttemptMs = 0;

    pa_stream* stream = nullptr;
    CaptureListener* listener = nullptr;
    std::atomic<uint64_t> generation { 0 }; // the stream the posted reports belong to
    bool reportedReady = false;             // mainloop thread

    // capture queue only
    std::vector<float> left, right;
    bool loggedFirstAudio = false;
};
} // namespace helper
