#include "PageBridge.h"

#include "PageJson.h"

#include <httplib.h>
#include <juce_events/juce_events.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>

namespace
{
/** Equal texts of equal length, in time that does not depend on where they differ. */
bool sameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::optional<std::string> randomToken()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes)
    {
        const auto n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (const auto b : bytes)
    {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

void answerJson(httplib::Response& res, int status, const std::string& json)
{
    res.status = status;
    res.set_content(json, "application/json");
}

void refuse(httplib::Response& res, int status, const char* why)
{
    answerJson(res, status, std::string("{\"error\":\"") + why + "\"}");
}

using Clock = std::chrono::steady_clock;

/** Waits until `fd` is ready for `events` (or hung up) or `deadline` passes. */
bool waitOn(int fd, short events, Clock::time_point deadline)
{
    for (;;)
    {
        const auto left = std::max<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0);
        pollfd p { fd, events, 0 };
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n == 0 && left == 0)
            return false;
        if (n > 0)
            return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

/** Best effort, never blocking: for a client that is about to be dropped. */
void sendQuietly(int fd, const char* text)
{
    [[maybe_unused]] const auto n = ::send(fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
}

/** A connection as the HTTP layer reads and writes it once the gate has its head: the bytes
    the gate read come first. Every wait is a poll with a time-out, so a socket shut down by
    close() wakes whatever waits on it at once. Reading has a deadline for the whole request
    besides the time-out of each wait: a body that trickles holds a worker no longer than
    that, however it trickles. */
class GateStream final : public httplib::Stream
{
public:
    GateStream(int socket, std::string head, std::chrono::milliseconds timeout,
               Clock::time_point readDeadline)
        : fd(socket), buffered(std::move(head)), timeout(timeout), readDeadline(readDeadline)
    {
    }

    bool is_readable() const override { return at < buffered.size() || waitOn(fd, POLLIN, readWait()); }
    bool is_writable() const override { return waitOn(fd, POLLOUT, Clock::now() + timeout); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (at < buffered.size())
        {
            const auto n = std::min(size, buffered.size() - at);
            std::memcpy(ptr, buffered.data() + at, n);
            at += n;
            return static_cast<ssize_t>(n);
        }
        if (!waitOn(fd, POLLIN, readWait()))
            return -1;
        for (;;)
        {
            const auto n = ::recv(fd, ptr, size, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0)
                bytesRead += static_cast<size_t>(n);
            return n;
        }
    }

    /** Writes all or fails: the HTTP layer writes a response's head in one call and does not
        look at a short count. */
    ssize_t write(const char* ptr, size_t size) override
    {
        size_t done = 0;
        while (done < size)
        {
            if (!waitOn(fd, POLLOUT, Clock::now() + timeout))
                return -1;
            const auto n = ::send(fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return fd; }

    size_t bodyBytes() const { return bytesRead; }

private:
    Clock::time_point readWait() const { return std::min(Clock::now() + timeout, readDeadline); }

    void address(bool remote, std::string& ip, int& port) const
    {
        sockaddr_in a {};
        socklen_t length = sizeof a;
        const int got = remote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length)
                               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        if (got != 0 || a.sin_family != AF_INET)
            return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(a.sin_port);
    }

    int fd;
    std::string buffered;
    size_t at = 0;
    size_t bytesRead = 0;
    std::chrono::milliseconds timeout;
    Clock::time_point readDeadline;
};

/** The accept loop hands each connection straight to the server's own hook, on its own
    thread: the hook only passes the socket on to the gate. */
class InlineQueue final : public httplib::TaskQueue
{
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

/** Threads made when work waits and none is free, up to a limit, which end after a few idle
    seconds: an idle page costs no workers. */
template <class Job> class WorkerPool
{
public:
    using Run = std::function<void(Job&)>;
    using Drop = std::function<void(Job&)>;

    void configure(size_t threads, size_t queue, Run run, Drop drop)
    {
        maxThreads = threads;
        maxQueued = queue;
        runJob = std::move(run);
        dropJob = std::move(drop);
    }

    /** False (the job untouched) when stopped or the queue is full. */
    bool push(Job& job)
    {
        const std::lock_guard guard(lock);
        if (stopping || jobs.size() >= maxQueued)
            return false;
        jobs.push_back(std::move(job));
        if (idle >= jobs.size())
            wake.notify_one();
        else if (running < maxThreads)
            spawnLocked();
        return true;
    }

    /** Drops what waits and joins every thread. */
    void stop()
    {
        std::deque<Job> left;
        std::list<Worker> all;
        {
            const std::lock_guard guard(lock);
            stopping = true;
            left.swap(jobs);
            all.swap(workers);
            wake.notify_all();
        }
        for (auto& job : left)
            dropJob(job);
        for (auto& w : all)
            if (w.thread.joinable())
                w.thread.join();
    }

    size_t threads() const
    {
        const std::lock_guard guard(lock);
        return running;
    }

private:
    struct Worker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void spawnLocked()
    {
        // Reap the threads that ended on their own, so the list stays as short as the pool.
        for (auto w = workers.begin(); w != workers.end();)
        {
            if (*w->finished)
            {
                w->thread.join();
                w = workers.erase(w);
            }
            else
                ++w;
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        ++running;
        workers.push_back({ std::thread([this, finished] { loop(*finished); }), finished });
    }

    void loop(std::atomic<bool>& finished)
    {
        std::unique_lock guard(lock);
        for (;;)
        {
            ++idle;
            const bool got =
                wake.wait_for(guard, std::chrono::seconds(5), [&] { return stopping || !jobs.empty(); });
            --idle;
            if (stopping || !got)
                break;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            guard.unlock();
            runJob(job);
            guard.lock();
        }
        --running;
        finished = true;
    }

    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::list<Worker> workers;
    size_t maxThreads = 1, maxQueued = 1, running = 0, idle = 0;
    bool stopping = false;
    Run runJob;
    Drop dropJob;
};

/** The HTTP layer with its connection handling taken over: accepted sockets go to `accepted`
    instead of the layer's own pool, and serve() runs one request read by someone else. */
class BridgeServer final : public httplib::Server
{
public:
    std::function<void(int socket)> accepted;

    /** The layer listens with a backlog of 5: a burst of connections would have the kernel
        drop the page's own for a second or more. Listening again only widens it. */
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

    bool serve(httplib::Stream& stream)
    {
        bool connectionClosed = false;
        return process_request(stream, true, connectionClosed, nullptr);
    }

private:
    bool process_and_close_socket(socket_t socket) override
    {
        accepted(socket);
        return true;
    }
};

/** Where the head of a request ends, or npos. */
size_t headEnd(const std::string& head)
{
    const auto crlf = head.find("\r\n\r\n");
    if (crlf != std::string::npos)
        return crlf + 4;
    const auto lf = head.find("\n\n");
    return lf == std::string::npos ? lf : lf + 2;
}

/** The value of `name` in a request target's query, or empty. */
std::string queryValue(const std::string& target, const std::string& name)
{
    const auto q = target.find('?');
    if (q == std::string::npos)
        return {};
    for (size_t at = q + 1; at < target.size();)
    {
        auto end = target.find('&', at);
        if (end == std::string::npos)
            end = target.size();
        if (target.compare(at, name.size() + 1, name + "=") == 0)
            return target.substr(at + name.size() + 1, std::min<size_t>(end - at - name.size() - 1, 64));
        at = end + 1;
    }
    return {};
}
} // namespace

struct PageBridge::Core : std::enable_shared_from_this<PageBridge::Core>
{
    struct Call
    {
        int64_t seq = 0;
        bool answered = false;  // the completion has run
        bool handedOff = false; // the request has answered "pending"
        std::string resultJson;
    };

    struct Event
    {
        uint64_t id;
        std::string text;
    };

    /** One open event stream. A page names itself on the stream's address, so its
        reconnect replaces its old stream rather than adding one. */
    struct Stream
    {
        std::string page;
        int socket = -1;
        bool superseded = false; // under `lock`
    };

    /** A connection whose head has arrived, on its way to a worker. */
    struct Job
    {
        int socket = -1;
        std::string head; // what the gate read: the head, and the body when it waited for it
        std::shared_ptr<Stream> stream;
        bool upload = false; // its body is still to be read
    };

    struct Waiting
    {
        int socket;
        std::string head;
        Clock::time_point deadline;
        size_t whole = 0; // once the head is in and a small body is due: the request's length
    };

    Core(ResourceProvider p, NativeFunctionTable f, Options o)
        : provider(std::move(p)), functions(std::move(f)), options(o)
    {
    }

    ResourceProvider provider;
    NativeFunctionTable functions;
    Options options;
    PageEventHandler pageEvent;
    std::function<void()> streamOpened;

    BridgeServer server;
    std::string token;
    int port = 0;
    std::string hostHeader, origin;

    mutable std::mutex lock;
    std::condition_variable changed; // a call answered, an event queued, or closed
    bool closed = false;
    int64_t nextSeq = 1;
    std::deque<Event> events;
    uint64_t lastEventId = 0;
    std::vector<std::shared_ptr<Stream>> streams; // open or queued, oldest first

    // Connections wait at the gate, one thread polling them all, until their request is in:
    // the head, and with the token a body small enough to hold here. A request that has begun
    // is dropped at its deadline, however it trickles; a connection that has sent nothing yet
    // waits longer, as browsers open connections before they have a request for them (and a
    // browser starved of CPU sends its request late). Only then do they take a worker:
    // calls and files, uploads, event streams and requests without the token each have
    // workers of their own, so no kind of connection can starve another, and the workers for
    // calls never wait for a client's bytes.
    static constexpr auto ioTimeout = std::chrono::milliseconds(2000);
    static constexpr size_t maxHeadBytes = 16 * 1024;
    static constexpr size_t maxHeldBody = 64 * 1024; // larger bodies are uploads
    static constexpr size_t maxWaiting = 256;
    static constexpr size_t maxStreams = 3;
    std::thread gateThread;
    int gateWake = -1;
    std::mutex gateLock;
    std::vector<int> arrivals; // under gateLock
    bool gateStopping = false; // under gateLock
    WorkerPool<Job> calls, uploads, streamWorkers, strangers;

    std::mutex socketsLock;
    std::set<int> liveSockets; // handed to a worker and not yet closed
    std::condition_variable socketDropped;

    // Watched functions: the message thread runs each at its period and keeps its newest
    // answer; every stream sends an answer that changed, once, and a fresh stream all of them.
    // A page that watches what it would poll crosses the bridge only when something changed.
    // Answers are not events: they never fill the replay log, and a slow stream gets only
    // the newest. Each carries `after`, the highest call number answered when it was taken,
    // so a page can tell an answer taken before its own last edit (calls that answer before
    // they return answer in their order).
    struct Watch
    {
        std::string name;
        int everyMs = 0;
        Clock::time_point due {};
        bool force = false; // the page asked for it now: sent even when unchanged
        bool late = false;  // answered after returning once: not run again
        std::string json;
        int64_t after = 0;
        uint64_t version = 0; // 0: no answer yet
    };
    static constexpr size_t maxWatches = 8;
    static constexpr int minWatchMs = 16, maxWatchMs = 60000;
    std::vector<Watch> watches; // under `lock`; a name keeps its place
    uint64_t watchVersion = 0;  // under `lock`
    int64_t answeredSeq = 0;    // under `lock`: the highest call number answered
    // A thread of its own paces the watches and posts one run at a time to the message
    // thread: started by the first watch, ended by close().
    std::thread ticker;
    int tickMs = maxWatchMs; // under `lock`
    bool runPosted = false;  // under `lock`
    std::condition_variable tickWake;

    void tickLoop()
    {
        std::unique_lock guard(lock);
        while (!closed)
        {
            tickWake.wait_for(guard, std::chrono::milliseconds(tickMs));
            if (closed || runPosted)
                continue;
            runPosted = true;
            guard.unlock();
            juce::MessageManager::callAsync([alive = shared_from_this()] { alive->runWatches(); });
            guard.lock();
        }
    }

    /** The watches that are due (or asked for now) run, and a changed answer is kept for the
        streams. Message thread. */
    void runWatches()
    {
        std::vector<std::pair<size_t, std::string>> due;
        int64_t after = 0;
        {
            const std::lock_guard guard(lock);
            runPosted = false;
            const bool read =
                std::any_of(streams.begin(), streams.end(), [](const auto& s) { return !s->superseded; });
            if (closed || !read)
                return; // nobody would see it
            const auto now = Clock::now();
            for (size_t i = 0; i < watches.size(); ++i)
            {
                auto& w = watches[i];
                if (w.late || !(w.force || now >= w.due))
                    continue;
                due.emplace_back(i, w.name);
                w.due = now + std::chrono::milliseconds(w.everyMs);
            }
            after = answeredSeq; // calls answer on this thread too: none can answer meanwhile
        }
        for (const auto& [index, name] : due)
        {
            auto answer = std::make_shared<std::optional<std::string>>();
            auto inTime = std::make_shared<bool>(true);
            functions.invoke(name, {},
                             [answer, inTime](const juce::var& result)
                             {
                                 if (*inTime)
                                     *answer = PageJson::write(result);
                             });
            *inTime = false;
            const std::lock_guard guard(lock);
            auto& w = watches[index];
            if (!answer->has_value())
            {
                w.late = true;
                continue;
            }
            if (w.force || **answer != w.json || w.version == 0)
            {
                w.json = std::move(**answer);
                w.after = after;
                w.version = ++watchVersion;
                changed.notify_all();
            }
            w.force = false;
        }
    }

    /** What a stream has not sent of the watched answers, newest only. */
    std::string watchTextLocked(uint64_t& seen) const
    {
        std::string out;
        for (const auto& w : watches)
            if (w.version > seen)
                out += "event: watch\ndata: {\"name\":\"" + w.name +
                       "\",\"after\":" + std::to_string(w.after) + ",\"result\":" + w.json + "}\n\n";
        seen = watchVersion;
        return out;
    }

    void queueEventLocked(const std::string& type, const std::string& json)
    {
        Event e { ++lastEventId,
                  "id: " + std::to_string(lastEventId) + "\nevent: " + type + "\ndata: " + json + "\n\n" };
        events.push_back(std::move(e));
        while (events.size() > options.replayEvents)
            events.pop_front();
        changed.notify_all();
    }

    void queueEvent(const std::string& type, const std::string& json)
    {
        const std::lock_guard guard(lock);
        if (!closed)
            queueEventLocked(type, json);
    }

    bool isClosed() const
    {
        const std::lock_guard guard(lock);
        return closed;
    }

    /** The accept loop's hook: on to the gate, or closed when the gate is gone. */
    void accepted(int socket)
    {
        {
            const std::lock_guard guard(gateLock);
            if (!gateStopping)
            {
                arrivals.push_back(socket);
                const uint64_t one = 1;
                [[maybe_unused]] const auto n = ::write(gateWake, &one, sizeof one);
                return;
            }
        }
        ::close(socket);
    }

    void gateLoop()
    {
        std::deque<Waiting> waiting; // in arrival order
        std::vector<pollfd> polled;
        std::vector<char> buffer(4096);
        const auto headTime = std::chrono::milliseconds(options.headMs);
        const auto silentTime = std::chrono::milliseconds(options.silentMs);
        for (;;)
        {
            polled.clear();
            polled.push_back({ gateWake, POLLIN, 0 });
            auto next = Clock::now() + std::chrono::seconds(1);
            for (const auto& w : waiting)
            {
                polled.push_back({ w.socket, POLLIN, 0 });
                next = std::min(next, w.deadline);
            }
            const int waitMs = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1, 0,
                1000));
            if (::poll(polled.data(), polled.size(), waitMs) < 0 && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));

            // Bytes that came in: a request that is whole leaves the gate for a worker; one
            // that broke a limit, or a connection that closed, is dropped.
            const auto now = Clock::now();
            std::vector<bool> leaves(waiting.size(), false);
            for (size_t i = 0; i < waiting.size(); ++i)
            {
                if (polled[i + 1].revents == 0)
                    continue;
                auto& w = waiting[i];
                const size_t room = (w.whole > 0 ? w.whole : maxHeadBytes) - w.head.size();
                const auto n = ::recv(w.socket, buffer.data(), std::min(buffer.size(), room), MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    continue;
                leaves[i] = true;
                if (n <= 0)
                {
                    ::close(w.socket);
                    continue;
                }
                if (w.head.empty())
                    w.deadline = now + headTime; // the request has begun: from here it may not dawdle
                w.head.append(buffer.data(), static_cast<size_t>(n));
                if (w.whole == 0)
                {
                    const auto end = headEnd(w.head);
                    if (end == std::string::npos && w.head.size() >= maxHeadBytes)
                    {
                        sendQuietly(w.socket, "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                              "Connection: close\r\nContent-Length: 0\r\n\r\n");
                        ::close(w.socket);
                        continue;
                    }
                    if (end != std::string::npos)
                        w.whole = end + heldBodyLength(w.head, end);
                }
                if (w.whole > 0 && w.head.size() >= w.whole)
                    dispatch(w.socket, std::move(w.head));
                else
                    leaves[i] = false;
            }
            std::deque<Waiting> kept;
            for (size_t i = 0; i < waiting.size(); ++i)
                if (!leaves[i])
                    kept.push_back(std::move(waiting[i]));
            waiting.swap(kept);

            for (auto w = waiting.begin(); w != waiting.end();)
            {
                if (w->deadline > now)
                {
                    ++w;
                    continue;
                }
                sendQuietly(w->socket,
                            "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                ::close(w->socket);
                w = waiting.erase(w);
            }

            std::vector<int> fresh;
            bool stopping = false;
            if (polled[0].revents != 0)
            {
                uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(gateWake, &count, sizeof count);
            }
            {
                const std::lock_guard guard(gateLock);
                fresh.swap(arrivals);
                stopping = gateStopping;
            }
            if (stopping)
            {
                for (const auto& w : waiting)
                    ::close(w.socket);
                for (const int socket : fresh)
                    ::close(socket);
                return;
            }
            for (const int socket : fresh)
            {
                if (waiting.size() >= maxWaiting)
                {
                    // The oldest that has sent nothing goes first; else the oldest, which has
                    // had the most time.
                    auto gone = std::find_if(waiting.begin(), waiting.end(),
                                             [](const Waiting& w) { return w.head.empty(); });
                    if (gone == waiting.end())
                        gone = waiting.begin();
                    ::close(gone->socket);
                    waiting.erase(gone);
                }
                waiting.push_back({ socket, {}, now + silentTime });
            }
        }
    }

    /** The line and the headers of a request whose head ends at `end`, as far as the gate
        needs them. */
    struct Head
    {
        std::string method, target, path;
        bool withToken = false;
        std::optional<uint64_t> bodyLength; // none: not known before it is read
    };

    Head readHead(const std::string& text, size_t end) const
    {
        Head h;
        const auto lineEnd = text.find_first_of("\r\n");
        const auto line = text.substr(0, lineEnd);
        const auto firstSpace = line.find(' ');
        const auto secondSpace =
            line.find(' ', firstSpace == std::string::npos ? line.size() : firstSpace + 1);
        h.method = line.substr(0, firstSpace);
        h.target = firstSpace == std::string::npos
                       ? std::string()
                       : line.substr(firstSpace + 1, secondSpace == std::string::npos
                                                         ? std::string::npos
                                                         : secondSpace - firstSpace - 1);
        h.path = h.target.substr(0, h.target.find('?'));
        const auto prefixLength = 1 + token.size() + 1;
        h.withToken = h.path.size() >= prefixLength && h.path[0] == '/' && h.path[prefixLength - 1] == '/' &&
                      sameSecret(h.path.substr(1, prefixLength - 2), token);

        // The body as the HTTP layer will read it: chunks, or the first Content-Length, or
        // for the methods that carry one without a length, everything up to the close. A
        // client that waits for "100 Continue" sends it only once a worker has the request.
        std::optional<std::string> length, encoding, expect;
        for (size_t at = lineEnd == std::string::npos ? end : lineEnd; at < end;)
        {
            while (at < end && (text[at] == '\r' || text[at] == '\n'))
                ++at;
            auto stop = text.find_first_of("\r\n", at);
            stop = stop == std::string::npos ? end : std::min(stop, end);
            const auto colon =
                static_cast<size_t>(std::find(text.begin() + static_cast<std::ptrdiff_t>(at),
                                              text.begin() + static_cast<std::ptrdiff_t>(stop), ':') -
                                    text.begin());
            if (colon < stop)
            {
                const auto name = text.substr(at, colon - at);
                auto valueAt = colon + 1;
                while (valueAt < stop && (text[valueAt] == ' ' || text[valueAt] == '\t'))
                    ++valueAt;
                const auto value = text.substr(valueAt, stop - valueAt);
                const auto is = [&](const char* header) { return ::strcasecmp(name.c_str(), header) == 0; };
                if (is("Content-Length") && !length)
                    length = value;
                else if (is("Transfer-Encoding") && !encoding)
                    encoding = value;
                else if (is("Expect") && !expect)
                    expect = value;
            }
            at = stop;
        }
        const bool carries =
            h.method == "POST" || h.method == "PUT" || h.method == "PATCH" || h.method == "PRI";
        if (expect || (encoding && ::strcasecmp(encoding->c_str(), "chunked") == 0))
            return h;
        if (length)
            h.bodyLength = std::strtoull(length->c_str(), nullptr, 10);
        else if (!carries)
            h.bodyLength = 0;
        return h;
    }

    /** True when the gate holds the request's body too: a request with the token whose body
        is known to be small. Its call worker then never waits for the client. */
    bool bodyHeldHere(const Head& h) const
    {
        return h.withToken && h.bodyLength && *h.bodyLength <= std::min(maxHeldBody, options.maxBodyBytes);
    }

    /** How much of a body the gate waits for after the head. */
    size_t heldBodyLength(const std::string& text, size_t end) const
    {
        const auto h = readHead(text, end);
        return bodyHeldHere(h) ? static_cast<size_t>(*h.bodyLength) : 0;
    }

    /** Sends a connection whose request is in (its body still to come for an upload) to the
        workers for its kind. Gate thread. */
    void dispatch(int socket, std::string text)
    {
        const auto h = readHead(text, headEnd(text));
        Job job { socket, std::move(text), nullptr };
        WorkerPool<Job>* pool = &strangers;
        const auto prefixLength = 1 + token.size() + 1;
        if (h.withToken && h.method == "GET" &&
            h.path.compare(prefixLength, std::string::npos, "events") == 0)
        {
            pool = &streamWorkers;
            job.stream = admitStream(socket, queryValue(h.target, "page"));
        }
        else if (h.withToken && !bodyHeldHere(h))
        {
            pool = &uploads;
            job.upload = true;
        }
        else if (h.withToken)
            pool = &calls;
        {
            const std::lock_guard guard(socketsLock);
            liveSockets.insert(socket);
        }
        if (!pool->push(job))
        {
            sendQuietly(socket,
                        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            dropJob(job);
        }
    }

    /** A stream ends the page's older one and, past the limit, the oldest of all: the newest
        streams are the ones a page still reads. */
    std::shared_ptr<Stream> admitStream(int socket, std::string page)
    {
        auto stream = std::make_shared<Stream>();
        stream->page = std::move(page);
        stream->socket = socket;
        const std::lock_guard guard(lock);
        size_t open = 0;
        for (const auto& s : streams)
        {
            if (!s->superseded && !stream->page.empty() && s->page == stream->page)
                supersedeLocked(*s);
            open += s->superseded ? 0 : 1;
        }
        for (auto s = streams.begin(); open >= maxStreams && s != streams.end(); ++s)
            if (!(*s)->superseded)
            {
                supersedeLocked(**s);
                --open;
            }
        streams.push_back(stream);
        return stream;
    }

    void supersedeLocked(Stream& s)
    {
        s.superseded = true;
        ::shutdown(s.socket, SHUT_RDWR); // still open: a stream leaves `streams` before its socket closes
        changed.notify_all();
    }

    void runJob(Job& job)
    {
        bool skip = false;
        {
            const std::lock_guard guard(lock);
            skip = closed || (job.stream && job.stream->superseded);
        }
        size_t bodyBytes = 0;
        if (!skip)
        {
            // Everything but an upload's body is in already: reading never waits for the
            // client then.
            const auto now = Clock::now();
            GateStream stream(job.socket, std::move(job.head), ioTimeout,
                              job.upload ? now + std::chrono::milliseconds(options.uploadMs) : now);
            currentStream = job.stream;
            server.serve(stream);
            currentStream = nullptr;
            bodyBytes = stream.bodyBytes();
        }
        dropJob(job);
        // A large body leaves its pages in this thread's malloc arena long after the request;
        // give them back, or every worker keeps the biggest body it ever saw.
        if (bodyBytes > 256 * 1024)
            ::malloc_trim(0);
    }

    void dropJob(Job& job)
    {
        if (job.stream)
        {
            const std::lock_guard guard(lock);
            streams.erase(std::remove(streams.begin(), streams.end(), job.stream), streams.end());
        }
        {
            const std::lock_guard guard(socketsLock);
            liveSockets.erase(job.socket);
        }
        ::shutdown(job.socket, SHUT_RDWR);
        ::close(job.socket);
        socketDropped.notify_all();
    }

    /** The stream a worker serves, for the events handler on the same thread. */
    static thread_local std::shared_ptr<Stream> currentStream;
};

thread_local std::shared_ptr<PageBridge::Core::Stream> PageBridge::Core::currentStream;

PageBridge::PageBridge(ResourceProvider provider, NativeFunctionTable functions, Options options)
    : core(std::make_shared<Core>(std::move(provider), std::move(functions), options))
{
}

PageBridge::PageBridge(ResourceProvider provider, NativeFunctionTable functions)
    : PageBridge(std::move(provider), std::move(functions), Options {})
{
}

PageBridge::~PageBridge()
{
    close();
}

void PageBridge::onPageEvent(PageEventHandler handler)
{
    core->pageEvent = std::move(handler);
}

void PageBridge::onStreamOpened(std::function<void()> handler)
{
    core->streamOpened = std::move(handler);
}

bool PageBridge::start()
{
    if (serverThread.joinable() || core->isClosed())
        return false;
    const auto token = randomToken();
    if (!token)
        return false;
    auto c = core;
    c->token = *token;
    auto& server = c->server;

    // One request per connection: a kept-alive connection would hold a worker (and the
    // editor's close) for its whole idle time. Short timeouts bound a stalled client.
    server.set_keep_alive_max_count(1);
    server.set_keep_alive_timeout(1);
    server.set_read_timeout(2, 0);
    server.set_write_timeout(2, 0);
    server.new_task_queue = [] { return new InlineQueue(); };
    server.accepted = [raw = c.get()](int socket) { raw->accepted(socket); };
    server.set_payload_max_length(c->options.maxBodyBytes);
    server.set_default_headers({ { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" } });

    const auto prefixLength = 1 + c->token.size() + 1; // "/TOKEN/"
    Core* raw = c.get();                               // the server and its handlers live inside the core

    server.set_pre_routing_handler(
        [raw, prefixLength](const httplib::Request& req, httplib::Response& res)
        {
            if (req.get_header_value("Host") != raw->hostHeader)
            {
                refuse(res, 403, "host");
                return httplib::Server::HandlerResponse::Handled;
            }
            const auto& path = req.path;
            if (path.size() < prefixLength || path[0] != '/' || path[prefixLength - 1] != '/' ||
                !sameSecret(path.substr(1, prefixLength - 2), raw->token))
            {
                refuse(res, 404, "not found");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.method != "GET" && req.get_header_value("Origin") != raw->origin)
            {
                refuse(res, 403, "origin");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

    server.Get(R"(/[^/]+/session)",
               [raw](const httplib::Request&, httplib::Response& res)
               {
                   const std::lock_guard guard(raw->lock);
                   answerJson(res, 200,
                              "{\"nextSeq\":" + std::to_string(raw->nextSeq) +
                                  ",\"lastEventId\":" + std::to_string(raw->lastEventId) + "}");
               });

    server.Get(R"(/[^/]+/events)",
               [raw](const httplib::Request& req, httplib::Response& res)
               {
                   // A reconnecting EventSource names the last event it saw; a fresh page says where
                   // it started (from "session"), so nothing between the two is lost.
                   uint64_t from = 0;
                   auto last = req.get_header_value("Last-Event-ID");
                   if (last.empty() && req.has_param("last"))
                       last = req.get_param_value("last");
                   {
                       const std::lock_guard guard(raw->lock);
                       from = raw->lastEventId;
                       if (!last.empty())
                       {
                           const auto asked = std::strtoull(last.c_str(), nullptr, 10);
                           if (asked <= raw->lastEventId)
                               from = asked;
                       }
                   }
                   auto cursor = std::make_shared<uint64_t>(from);
                   auto first = std::make_shared<bool>(true);
                   auto seen = std::make_shared<uint64_t>(0); // watched answers: a new stream gets all
                   res.set_chunked_content_provider(
                       "text/event-stream",
                       [raw, cursor, first, seen, mine = Core::currentStream](size_t, httplib::DataSink& sink)
                       {
                           std::string out;
                           {
                               std::unique_lock guard(raw->lock);
                               if (*first)
                               {
                                   *first = false;
                                   out = "retry: 300\n\n";
                                   if (!raw->events.empty() && raw->events.front().id > *cursor + 1)
                                       out += "event: lost\ndata: {}\n\n";
                               }
                               else
                               {
                                   raw->changed.wait_for(guard, std::chrono::seconds(10),
                                                         [&]
                                                         {
                                                             return raw->closed ||
                                                                    raw->lastEventId > *cursor ||
                                                                    raw->watchVersion > *seen ||
                                                                    (mine && mine->superseded);
                                                         });
                               }
                               if (raw->closed || (mine && mine->superseded))
                                   return false;
                               for (const auto& e : raw->events)
                                   if (e.id > *cursor)
                                   {
                                       out += e.text;
                                       *cursor = e.id;
                                   }
                               *cursor = std::max(*cursor, raw->lastEventId);
                               out += raw->watchTextLocked(*seen);
                           }
                           if (out.empty())
                               out = ": keep-alive\n\n"; // finds a page that went away
                           if (!sink.write(out.data(), out.size()))
                               return false;
                           if (out.rfind("retry:", 0) == 0)
                           {
                               // Posted after the stream's head is written, so the resent state reaches it.
                               juce::MessageManager::callAsync(
                                   [alive = raw->shared_from_this()]
                                   {
                                       if (alive->streamOpened && !alive->isClosed())
                                           alive->streamOpened();
                                   });
                           }
                           return true;
                       });
               });

    server.Get(R"(/.*)",
               [raw, prefixLength](const httplib::Request& req, httplib::Response& res)
               {
                   const auto rest =
                       juce::String::fromUTF8(req.path.c_str() + prefixLength - 1); // keeps one "/"
                   auto resource = raw->provider ? raw->provider(rest) : std::nullopt;
                   if (!resource)
                   {
                       refuse(res, 404, "not found");
                       return;
                   }
                   res.status = 200;
                   res.set_content(std::string(resource->bytes.begin(), resource->bytes.end()),
                                   resource->mimeType.c_str());
               });

    server.Post(R"(/[^/]+/slider)",
                [raw](const httplib::Request& req, httplib::Response& res)
                {
                    juce::var event;
                    if (!PageJson::parse(req.body, event) || !event.isObject())
                    {
                        refuse(res, 400, "not a JSON object");
                        return;
                    }
                    if (raw->isClosed())
                    {
                        refuse(res, 503, "closed");
                        return;
                    }
                    // Checked against close on the message thread, where close happens.
                    juce::MessageManager::callAsync(
                        [event, alive = raw->shared_from_this()]
                        {
                            if (alive->pageEvent && !alive->isClosed())
                                alive->pageEvent(event);
                        });
                    res.status = 204;
                });

    server.Post(
        R"(/[^/]+/watch)",
        [raw](const httplib::Request& req, httplib::Response& res)
        {
            juce::var body;
            if (!PageJson::parse(req.body, body) || !body.isObject())
            {
                refuse(res, 400, "not a JSON object");
                return;
            }
            const auto name = body["name"].toString().toStdString();
            const auto& every = body["everyMs"];
            const bool named =
                !name.empty() && name.size() <= 64 &&
                std::all_of(name.begin(), name.end(),
                            [](char ch)
                            { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; });
            if (!named || !raw->functions.contains(name) ||
                !((every.isInt() || every.isInt64() || every.isDouble()) &&
                  std::isfinite(static_cast<double>(every))))
            {
                refuse(res, 400, "a watch is {name, everyMs, now}");
                return;
            }
            const int everyMs = static_cast<int>(
                std::clamp(static_cast<double>(every), double(Core::minWatchMs), double(Core::maxWatchMs)));
            const bool now = body["now"].isBool() && static_cast<bool>(body["now"]);
            {
                const std::lock_guard guard(raw->lock);
                if (raw->closed)
                {
                    refuse(res, 503, "closed");
                    return;
                }
                auto w = std::find_if(raw->watches.begin(), raw->watches.end(),
                                      [&](const Core::Watch& x) { return x.name == name; });
                if (w == raw->watches.end())
                {
                    if (raw->watches.size() >= Core::maxWatches)
                    {
                        refuse(res, 400, "too many watches");
                        return;
                    }
                    raw->watches.push_back({});
                    w = std::prev(raw->watches.end());
                    w->name = name;
                }
                w->everyMs = everyMs;
                w->force = w->force || now;
                raw->tickMs = Core::maxWatchMs;
                for (const auto& x : raw->watches)
                    raw->tickMs = std::min(raw->tickMs, x.everyMs);
                if (!raw->ticker.joinable())
                    raw->ticker = std::thread([raw] { raw->tickLoop(); });
                raw->tickWake.notify_all();
            }
            if (now)
                juce::MessageManager::callAsync([alive = raw->shared_from_this()] { alive->runWatches(); });
            res.status = 204;
        });

    server.Post(
        R"(/[^/]+/call)",
        [raw](const httplib::Request& req, httplib::Response& res)
        {
            juce::var body;
            if (!PageJson::parse(req.body, body) || !body.isObject())
            {
                refuse(res, 400, "not a JSON object");
                return;
            }
            const auto& seqValue = body["seq"];
            const auto& nameValue = body["name"];
            const auto& argsValue = body["args"];
            if (!(seqValue.isInt() || seqValue.isInt64() || seqValue.isDouble()) || !nameValue.isString() ||
                !(argsValue.isArray() || argsValue.isVoid()))
            {
                refuse(res, 400, "a call is {seq, name, args}");
                return;
            }
            const double seqNumber = seqValue;
            const auto name = nameValue.toString();
            juce::Array<juce::var> arguments;
            if (const auto* a = argsValue.getArray())
                arguments = *a;

            auto call = std::make_shared<Core::Call>();
            {
                const std::lock_guard guard(raw->lock);
                if (raw->closed)
                {
                    refuse(res, 503, "closed");
                    return;
                }
                if (seqNumber != static_cast<double>(raw->nextSeq))
                {
                    answerJson(res, 409,
                               "{\"error\":\"out of order\",\"expected\":" + std::to_string(raw->nextSeq) +
                                   "}");
                    return;
                }
                call->seq = raw->nextSeq++;
                // A bridge that waits for nothing answers every call late, even one the message
                // thread would have finished at once.
                call->handedOff = raw->options.callWaitMs <= 0;
            }

            auto alive = raw->shared_from_this();
            const bool posted = juce::MessageManager::callAsync(
                [alive, call, name, arguments]
                {
                    auto complete = [alive, call](const juce::var& result)
                    {
                        const std::lock_guard guard(alive->lock);
                        if (call->answered)
                            return; // exactly one answer per call
                        call->answered = true;
                        alive->answeredSeq = std::max(alive->answeredSeq, call->seq);
                        if (!call->handedOff)
                        {
                            call->resultJson = PageJson::write(result);
                            alive->changed.notify_all();
                        }
                        else if (!alive->closed)
                        {
                            alive->queueEventLocked("result", "{\"seq\":" + std::to_string(call->seq) +
                                                                  ",\"result\":" + PageJson::write(result) +
                                                                  "}");
                        }
                    };
                    if (alive->isClosed())
                        return;
                    if (!alive->functions.invoke(name, arguments, complete))
                    {
                        auto* error = new juce::DynamicObject();
                        error->setProperty("error", "no native function " + name);
                        complete(juce::var(error));
                    }
                    // A function that returned without answering answers later (its work runs
                    // on a worker): say "pending" now, so the page's next call, a poll perhaps,
                    // does not wait out the call's time behind it.
                    const std::lock_guard guard(alive->lock);
                    if (!call->answered && !call->handedOff)
                    {
                        call->handedOff = true;
                        alive->changed.notify_all();
                    }
                });

            std::unique_lock guard(raw->lock);
            if (posted && !call->handedOff)
                raw->changed.wait_for(guard, std::chrono::milliseconds(raw->options.callWaitMs),
                                      [&] { return call->answered || call->handedOff || raw->closed; });
            if (call->answered && !call->handedOff)
            {
                answerJson(res, 200,
                           "{\"seq\":" + std::to_string(call->seq) +
                               ",\"status\":\"done\",\"result\":" + call->resultJson + "}");
            }
            else if (raw->closed || !posted)
            {
                call->handedOff = true;
                refuse(res, 503, "closed");
            }
            else
            {
                call->handedOff = true;
                answerJson(res, 200, "{\"seq\":" + std::to_string(call->seq) + ",\"status\":\"pending\"}");
            }
        });

    const int boundPort = server.bind_to_any_port("127.0.0.1");
    if (boundPort <= 0)
        return false;
    c->port = boundPort;
    c->hostHeader = "127.0.0.1:" + std::to_string(boundPort);
    c->origin = "http://" + c->hostHeader;

    server.widenBacklog();
    c->gateWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->gateWake < 0)
        return false;
    auto run = [raw](Core::Job& job) { raw->runJob(job); };
    auto drop = [raw](Core::Job& job) { raw->dropJob(job); };
    // Calls: the page sends one at a time, its sliders one each, and its files a few at once.
    c->calls.configure(4, 64, run, drop);
    c->uploads.configure(2, 64, run, drop);
    c->streamWorkers.configure(Core::maxStreams, Core::maxStreams * 4, run, drop);
    c->strangers.configure(1, 64, run, drop);
    c->gateThread = std::thread([raw] { raw->gateLoop(); });
    serverThread = std::thread([c] { c->server.listen_after_bind(); });
    // stop() only reaches a server that is listening: wait for it, so a close right after
    // the start cannot leave the thread listening for ever.
    for (int i = 0; i < 2000 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server.is_running();
}

juce::String PageBridge::rootUrl() const
{
    if (!serverThread.joinable())
        return {};
    return juce::String(core->origin) + "/" + juce::String(core->token) + "/";
}

int PageBridge::port() const
{
    return core->port;
}

void PageBridge::sendEvent(const juce::String& type, const juce::var& data)
{
    core->queueEvent(type.toStdString(), PageJson::write(data));
}

bool PageBridge::isClosed() const
{
    return core->isClosed();
}

void PageBridge::close()
{
    {
        const std::lock_guard guard(core->lock);
        if (core->closed && !serverThread.joinable())
            return;
        core->closed = true;
        core->changed.notify_all();
    }
    core->tickWake.notify_all();
    if (core->ticker.joinable())
        core->ticker.join();
    // The waiting calls and streams see `closed` and return. Then nothing new comes in, the
    // gate drops what waits there, and every socket a worker holds is shut down, which wakes
    // the worker whatever its client does; none of them waits for the message thread.
    core->server.stop();
    if (serverThread.joinable())
        serverThread.join();
    if (core->gateThread.joinable())
    {
        {
            const std::lock_guard guard(core->gateLock);
            core->gateStopping = true;
        }
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(core->gateWake, &one, sizeof one);
        core->gateThread.join();
    }
    {
        // A worker that was only waiting for an answer has its "closed" to write: a moment for
        // that, then whatever a client still holds is cut off.
        std::unique_lock guard(core->socketsLock);
        core->socketDropped.wait_for(guard, std::chrono::milliseconds(250),
                                     [this] { return core->liveSockets.empty(); });
        for (const int socket : core->liveSockets)
            ::shutdown(socket, SHUT_RDWR);
    }
    core->calls.stop();
    core->uploads.stop();
    core->streamWorkers.stop();
    core->strangers.stop();
    if (core->gateWake >= 0)
    {
        ::close(core->gateWake);
        core->gateWake = -1;
    }
}
