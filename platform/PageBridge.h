#pragma once
// The loopback bridge between an editor and its page: a small HTTP server on 127.0.0.1 that
// serves the page files, runs the page's calls of native functions on the message thread
// and streams events (late answers, slider changes) to the page.
//
// Every address lies under http://127.0.0.1:PORT/TOKEN/, with a random port and a random
// 128-bit token; the token is the only secret and is never logged. Requests with any other
// Host header, POSTs with any other Origin, and bodies over the cap are refused. No CORS
// headers are ever sent, so no other origin can read an answer.
//
// Hostile local clients cannot stall the page or its close. A request waits at the gate
// until it is whole, its head and a small body: within 2 s of its first byte, however it
// trickles. A connection that has sent nothing yet (a browser's preconnect, or one starved
// of CPU) may wait a minute. Only a whole request takes a worker, so the workers for calls
// and files never wait for a client; a large body (a dropped file's chunk) is read by a
// worker of its own kind within 10 s. Calls, uploads, streams and requests without the token
// have workers apart. Closing shuts every client's socket, so it never waits for one.
// Threads: the accept loop and the gate always; workers only while there is work (at most
// 4 for calls, 2 for uploads, 3 for streams, 1 for the rest).
//
//   GET  TOKEN/<file>         a page file from the resource provider ("" is the root)
//   GET  TOKEN/session        {"nextSeq", "lastEventId"}: where a freshly loaded page starts
//   GET  TOKEN/events[?last=&page=] server-sent events: "result" {seq, result}, "slider"
//                             {...}, "lost" {} when a reconnect asks for events no longer
//                             kept, and "watch" {name, after, result} (below). A page that
//                             names itself keeps one stream: its new one ends its old one. At
//                             most three streams stay open, the newest.
//   POST TOKEN/call           {seq, name, args} -> {seq, status: "done", result}
//                             or {seq, status: "pending"} (the result follows as an event)
//   POST TOKEN/slider         {name, kind, value}: a page slider moved (answered at once)
//   POST TOKEN/watch          {name, everyMs, now}: the message thread runs the function
//                             (no arguments, answered before it returns) every everyMs
//                             (16 ms to 60 s) while a stream is open, and the streams carry
//                             an answer that differs from the one before, once; a fresh stream
//                             gets every newest answer. `now` runs it at once and sends the
//                             answer even when unchanged. `after`: the highest call number
//                             answered when the answer was taken. At most 8 names.

#include "NativeFunctionTable.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class PageBridge
{
public:
    struct Resource
    {
        std::vector<char> bytes;
        std::string mimeType;
    };
    /** Answers a page-file request; the path begins with "/" and has the token stripped. */
    using ResourceProvider = std::function<std::optional<Resource>(const juce::String& path)>;
    /** A page event (a slider's POST body), on the message thread. */
    using PageEventHandler = std::function<void(const juce::var& event)>;

    struct Options
    {
        int callWaitMs = 1000;                 // how long a call may take before it answers late;
                                               // 0: every call answers late
        size_t maxBodyBytes = 4 * 1024 * 1024; // a dropped file's chunk is about 1 MiB of Base64
        size_t replayEvents = 256;             // events kept for a page that reconnects
        int headMs = 2000;                     // a request's head and small body, from its first byte
        int silentMs = 60000;                  // a connection that has sent nothing
        int uploadMs = 10000;                  // a large body, from when a worker starts reading it
    };

    PageBridge(ResourceProvider provider, NativeFunctionTable functions, Options options);
    PageBridge(ResourceProvider provider, NativeFunctionTable functions);
    ~PageBridge();

    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    /** Set before start(). */
    void onPageEvent(PageEventHandler handler);
    /** Runs on the message thread whenever a page opens the event stream (sliders resend). */
    void onStreamOpened(std::function<void()> handler);

    /** Binds a random port on 127.0.0.1 and serves on a thread of its own. False when no
        port could be bound or no random token could be had. */
    bool start();

    /** http://127.0.0.1:PORT/TOKEN/ once started, else empty. */
    juce::String rootUrl() const;
    int port() const;

    /** Queues an event for the page's stream. Any thread; dropped once closed. */
    void sendEvent(const juce::String& type, const juce::var& data);

    /** Marks the bridge closed, fails the calls that wait for an answer, then stops the
        server and joins its threads. Never waits for the message thread, so the editor's
        destructor may call it there. Idempotent. */
    void close();

    bool isClosed() const;

private:
    struct Core;
    std::shared_ptr<Core> core;
    std::thread serverThread;
};
