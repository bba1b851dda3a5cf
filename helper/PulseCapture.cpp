/*
 * Records what the default output plays and hands it to a listener as two separate channel arrays.
 * PulseAudio's own thread delivers the audio and calls the listener's onBuffer there, while
 * reports of start, failure and stop are posted to the main loop. The context and the stream are
 * used either with the threaded main loop's lock held or on its thread. The context is connected
 * on first need and kept from one stream to the next. Each start and stop raises a generation
 * number, by which a queued state report from an earlier stream is recognised and ignored.
 */
#include "PulseCapture.h"

#include "HelperLog.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

using TonequillShared::HelperStatus;

namespace helper
{
namespace
{
constexpr int connectTimeoutMs = 2000;
// Least time between connection attempts, so that repeated outputDevice calls don't each block for
// the connect timeout while no server answers.
constexpr int64_t reconnectMs = 3000;

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

HelperStatus statusForError(int error)
{
    // A server that refuses us is the counterpart of a refused permission; anything else
    // that keeps the stream from starting is a failure.
    if (error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY)
        return HelperStatus::noPermission;
    if (error == PA_ERR_NOENTITY)
        return HelperStatus::noContent;
    return HelperStatus::failed;
}

// Carries a std::function through PulseAudio's plain data pointer; runOnce owns it and deletes it
// after the call.
struct OnceJob
{
    std::function<void()> job;
};

void runOnce(pa_mainloop_api*, void* userdata)
{
    auto* once = static_cast<OnceJob*>(userdata);
    once->job();
    delete once;
}
} // namespace

PulseCapture::PulseCapture(MainLoop& mainLoop) : main(mainLoop)
{
    loop = pa_threaded_mainloop_new();
    if (loop != nullptr && pa_threaded_mainloop_start(loop) < 0)
    {
        // A null loop is the lasting sign that capture is unavailable: sync and async then run
        // jobs on the caller's thread, outputDevice returns an empty device and startStream
        // reports a failure.
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
    }
    if (loop != nullptr)
        pa_threaded_mainloop_set_name(loop, "capture");
}

PulseCapture::~PulseCapture()
{
    if (loop == nullptr)
        return;
    pa_threaded_mainloop_lock(loop);
    releaseStream();
    dropContext();
    // The lock must be released before the stop, which waits for a thread that needs the lock to
    // finish.
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

void PulseCapture::sync(const std::function<void()>& job)
{
    // The loop's thread already holds the lock while it runs callbacks, and PulseAudio forbids
    // locking from there, so the job runs directly.
    if (loop == nullptr || pa_threaded_mainloop_in_thread(loop))
    {
        job();
        return;
    }
    pa_threaded_mainloop_lock(loop);
    job();
    pa_threaded_mainloop_unlock(loop);
}

void PulseCapture::async(std::function<void()> job)
{
    if (loop == nullptr)
    {
        job();
        return;
    }
    const bool inThread = pa_threaded_mainloop_in_thread(loop);
    if (!inThread)
        pa_threaded_mainloop_lock(loop);
    // The job runs in a later turn of the loop, even when async is called on the loop's own
    // thread, so it never nests inside the current callback.
    pa_mainloop_api_once(pa_threaded_mainloop_get_api(loop), runOnce, new OnceJob { std::move(job) });
    if (!inThread)
        pa_threaded_mainloop_unlock(loop);
}

// --- context --------------------------------------------------------------------------------

void PulseCapture::onContextState(pa_context*, void* self)
{
    // Wakes a thread blocked in waitFor, so that it checks its operation again when the connection
    // changes state.
    pa_threaded_mainloop_signal(static_cast<PulseCapture*>(self)->loop, 0);
}

void PulseCapture::dropContext()
{
    if (context == nullptr)
        return;
    // Cleared first so that our own disconnect doesn't call back into this object.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

// Called with the loop locked.
bool PulseCapture::ensureContext(int* errorOut)
{
    *errorOut = PA_ERR_CONNECTIONREFUSED;
    if (loop == nullptr)
        return false;
    if (context != nullptr)
    {
        const pa_context_state_t st = pa_context_get_state(context);
        if (st == PA_CONTEXT_READY)
            return true;
        if (PA_CONTEXT_IS_GOOD(st))
            return false; // still connecting from an earlier attempt
        *errorOut = pa_context_errno(context);
        dropContext();
    }
    // Zero means no attempt yet, or a wait waived by startStream. After an attempt at 10000 ms, a
    // call at 12000 returns false without trying and one at 13000 connects again.
    if (lastConnectAttemptMs != 0 && steadyMs() - lastConnectAttemptMs < reconnectMs)
        return false;
    lastConnectAttemptMs = steadyMs();

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Brontiva Plugins Audio Helper");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "brontiva-audio-helper");
    context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop),
                                           "Brontiva Plugins Audio Helper", props);
    pa_proplist_free(props);
    if (context == nullptr)
        return false;
    pa_context_set_state_callback(context, onContextState, this);
    // The null server name selects the default server, and the flag keeps the library from
    // launching one when none is running.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    {
        *errorOut = pa_context_errno(context);
        dropContext();
        return false;
    }
    // The caller is held here for about two seconds at most, checking the state every 5 ms.
    const int64_t deadline = steadyMs() + connectTimeoutMs;
    for (;;)
    {
        const pa_context_state_t st = pa_context_get_state(context);
        if (st == PA_CONTEXT_READY)
            return true;
        if (!PA_CONTEXT_IS_GOOD(st))
        {
            *errorOut = pa_context_errno(context);
            dropContext();
            return false;
        }
        if (steadyMs() > deadline)
        {
            *errorOut = PA_ERR_TIMEOUT;
            dropContext();
            return false;
        }
        // The state callback signals; the unlock lets the loop thread run it.
        pa_threaded_mainloop_unlock(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pa_threaded_mainloop_lock(loop);
    }
}

namespace
{
// Brings one answer from a callback back to the caller. It can live on the caller's stack because
// waitFor returns only when the operation is no longer running.
struct Query
{
    pa_threaded_mainloop* loop;
    bool done = false;
    bool ok = false;
    std::string text;
    OutputDevice device;
};

// Waits for an operation with the loop locked; the callbacks signal.
void waitFor(pa_threaded_mainloop* loop, pa_operation* op)
{
    // No operation means the request could not be made; the query's ok stays false and the caller
    // sees a missing answer.
    if (op == nullptr)
        return;
    // The wait gives up the lock so that callbacks can run. It sits in a loop because other events
    // signal too. Calling this on the loop's own thread would block the callbacks it waits for.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
}
} // namespace

PulseCapture::ServerFacts PulseCapture::serverFacts()
{
    Query q { loop };
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data)
        {
            auto* query = static_cast<Query*>(data);
            if (info != nullptr && info->default_sink_name != nullptr)
            {
                // Copied, since the server info is valid only during the callback.
                query->text = info->default_sink_name;
                query->ok = true;
            }
            pa_threaded_mainloop_signal(query->loop, 0);
        },
        &q);
    waitFor(loop, op);
    return ServerFacts { q.text, q.ok && !q.text.empty() };
}

bool PulseCapture::sinkFacts(const std::string& sink, OutputDevice& out)
{
    Query q { loop };
    pa_operation* op = pa_context_get_sink_info_by_name(
        context, sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data)
        {
            auto* query = static_cast<Query*>(data);
            // The callback comes once for the sink and again with a non-zero eol that ends the
            // list or tells of an error; only that last call wakes the waiter.
            if (eol == 0 && info != nullptr && !query->ok)
            {
                query->ok = true;
                // Index 0 is a real sink; keep 0 for "unknown".
                query->device.id = info->index + 1;
                query->device.channels = info->channel_map.channels;
                query->device.name = info->description != nullptr ? info->description : info->name;
                // A substring test: a driver called module-combine-sink.c counts as an aggregate.
                query->device.aggregate =
                    info->driver != nullptr && std::strstr(info->driver, "combine") != nullptr;
            }
            if (eol != 0)
                pa_threaded_mainloop_signal(query->loop, 0);
        },
        &q);
    waitFor(loop, op);
    // On failure `out` keeps its old value, so outputDevice returns its default device.
    if (q.ok)
        out = q.device;
    return q.ok;
}

OutputDevice PulseCapture::outputDevice()
{
    OutputDevice device;
    if (loop == nullptr)
        return device;
    pa_threaded_mainloop_lock(loop);
    int error = 0;
    if (ensureContext(&error))
    {
        const ServerFacts server = serverFacts();
        if (server.ok)
            sinkFacts(server.defaultSink, device);
    }
    pa_threaded_mainloop_unlock(loop);
    return device;
}

// --- stream -----------------------------------------------------------------------------

void PulseCapture::releaseStream()
{
    if (stream == nullptr)
        return;
    // Both callbacks go before the disconnect; otherwise our own release would be reported to the
    // listener as a stream that stopped.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

void PulseCapture::stopStream()
{
    if (loop == nullptr)
        return;
    pa_threaded_mainloop_lock(loop);
    // Clearing the callbacks can't recall reports already queued on the main loop; the new number
    // makes those drop themselves.
    generation.fetch_add(1);
    releaseStream();
    pa_threaded_mainloop_unlock(loop);
}

void PulseCapture::startStream(CaptureListener& l)
{
    // The listener is kept by pointer and captured by reference in posted jobs, so it must outlive
    // both the stream and those reports.
    listener = &l;
    if (loop == nullptr)
    {
        main.post([&l] { l.onContentFailed(HelperStatus::failed, "no PulseAudio main loop"); });
        return;
    }
    pa_threaded_mainloop_lock(loop);
    const uint64_t gen = generation.fetch_add(1) + 1;
    releaseStream();

    // Ends a failed start: it gives up the lock, so the caller must return straight after it. The
    // report is posted, so the listener runs neither under the lock nor inside startStream.
    // `content` separates trouble with the server or its output from trouble with the stream
    // itself.
    auto fail = [this, &l](bool content, HelperStatus status, std::string message)
    {
        pa_threaded_mainloop_unlock(loop);
        main.post(
            [&l, content, status, message]
            {
                if (content)
                    l.onContentFailed(status, message);
                else
                    l.onStartFailed(status, message);
            });
    };

    int error = 0;
    // A refused earlier attempt may still be within its back-off: try again now.
    lastConnectAttemptMs = 0;
    if (!ensureContext(&error))
        return fail(true, statusForError(error),
                    std::string("cannot reach the sound server: ") + pa_strerror(error));
    const ServerFacts server = serverFacts();
    OutputDevice sink;
    if (!server.ok || !sinkFacts(server.defaultSink, sink))
        return fail(true, HelperStatus::noContent, "the sound server has no default output");
    helperLog("content OK: default output '%s' (%d outs), recording its monitor (self=%d)", sink.name.c_str(),
              sink.channels, static_cast<int>(::getpid()));

    // The format is fixed whatever the output uses, and the server converts to it. onStreamRead
    // relies on this: two channels of four bytes make its 8-byte frame.
    pa_sample_spec spec {};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = 48000;
    spec.channels = 2;
    pa_channel_map map {};
    pa_channel_map_init_stereo(&map);
    stream = pa_stream_new(context, "Computer audio", &spec, &map);
    if (stream == nullptr)
        return fail(false, statusForError(pa_context_errno(context)),
                    std::string("cannot create the stream: ") + pa_strerror(pa_context_errno(context)));

    reportedReady = false;
    pa_stream_set_state_callback(stream, onStreamState, this);
    pa_stream_set_read_callback(stream, onStreamRead, this);
    pa_buffer_attr attr {};
    attr.maxlength = static_cast<uint32_t>(-1);
    // 20 ms is 20000 microseconds, which at 48 kHz is 960 frames or 7680 bytes. The fields set to
    // -1 are left to the server.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragmentMs * 1000, &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // Success means only that the request went out; onStreamState learns whether the stream really
    // starts. The latency flag asks the server to fit the source's latency to the fragment size.
    if (pa_stream_connect_record(stream, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    {
        // Read before the release, whose own calls could replace the error.
        const int e = pa_context_errno(context);
        releaseStream();
        return fail(false, statusForError(e),
                    std::string("cannot record the output's monitor: ") + pa_strerror(e));
    }
    (void)gen;
    pa_threaded_mainloop_unlock(loop);
}

void PulseCapture::onStreamState(pa_stream* s, void* selfPointer)
{
    auto* self = static_cast<PulseCapture*>(selfPointer);
    if (s != self->stream || self->listener == nullptr)
        return;
    CaptureListener* l = self->listener;
    // Taken when the event happens and compared when the report runs on the main loop, since a
    // stop or restart may come in between.
    const uint64_t gen = self->generation.load();
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY && !self->reportedReady)
    {
        self->reportedReady = true;
        self->loggedFirstAudio = false;
        self->main.post(
            [self, l, gen]
            {
                if (self->generation.load() == gen)
                    l->onStarted();
            });
    }
    else if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
    {
        const int e = pa_context_errno(self->context);
        const std::string message = pa_strerror(e);
        // Decides the kind of report: a stream that had been ready has stopped, one that had not
        // has failed to start.
        const bool wasReady = self->reportedReady;
        self->main.post(
            [self, l, gen, e, message, wasReady]
            {
                if (self->generation.load() != gen)
                    return;
                if (wasReady)
                    l->onStreamStopped(message);
                else
                    l->onStartFailed(statusForError(e), message);
            });
    }
}

void PulseCapture::onStreamRead(pa_stream* s, size_t, void* selfPointer)
{
    auto* self = static_cast<PulseCapture*>(selfPointer);
    if (s != self->stream || self->listener == nullptr)
        return;
    const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
    const double rate = spec != nullptr && spec->rate > 0 ? spec->rate : 0.0;
    while (pa_stream_readable_size(s) > 0)
    {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes means there is nothing to read, and then pa_stream_drop must not be called.
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
            break;
        // A hole in the monitor (data null) carries no samples; it is dropped.
        if (data != nullptr && bytes >= 8)
        {
            const size_t frames = bytes / 8;
            // The channel buffers grow but don't shrink, so memory is allocated only when a
            // fragment is larger than those before it.
            if (self->left.size() < frames)
            {
                helperLog("audio buffer list needs %zu bytes", bytes);
                self->left.resize(frames);
                self->right.resize(frames);
            }
            const auto* in = static_cast<const float*>(data);
            for (size_t i = 0; i < frames; ++i)
            {
                self->left[i] = in[2 * i];
                self->right[i] = in[2 * i + 1];
            }
            if (!self->loggedFirstAudio)
            {
                self->loggedFirstAudio = true;
                helperLog("FIRST AUDIO: 2 channels, %zu frames", frames);
                helperLog("sample spec rate=%.0f ch=2 format=float32le fragment=%dms", rate, fragmentMs);
            }
            // These pointers hold good only during the onBuffer call, because the next fragment
            // overwrites the same buffers.
            const float* channels[2] = { self->left.data(), self->right.data() };
            self->listener->onBuffer(channels, 2, static_cast<int>(frames), rate);
        }
        // Needed after each successful peek, holes included; without it the next peek would return
        // the same fragment again.
        pa_stream_drop(s);
    }
}
} // namespace helper
