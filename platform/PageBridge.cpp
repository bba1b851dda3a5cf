#include "PageBridge.h"

#include "PageJson.h"

#include <httplib.h>
#include <juce_events/juce_events.h>

#include <sys/random.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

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

    Core(ResourceProvider p, NativeFunctionTable f, Options o)
        : provider(std::move(p)), functions(std::move(f)), options(o)
    {
    }

    ResourceProvider provider;
    NativeFunctionTable functions;
    Options options;
    PageEventHandler pageEvent;
    std::function<void()> streamOpened;

    httplib::Server server;
    std::string token;
    int port = 0;
    std::string hostHeader, origin;

    mutable std::mutex lock;
    std::condition_variable changed; // a call answered, an event queued, or closed
    bool closed = false;
    int64_t nextSeq = 1;
    std::deque<Event> events;
    uint64_t lastEventId = 0;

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
};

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
                   res.set_chunked_content_provider(
                       "text/event-stream",
                       [raw, cursor, first](size_t, httplib::DataSink& sink)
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
                                   raw->changed.wait_for(
                                       guard, std::chrono::seconds(10),
                                       [&] { return raw->closed || raw->lastEventId > *cursor; });
                               }
                               if (raw->closed)
                                   return false;
                               for (const auto& e : raw->events)
                                   if (e.id > *cursor)
                                   {
                                       out += e.text;
                                       *cursor = e.id;
                                   }
                               *cursor = std::max(*cursor, raw->lastEventId);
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
                });

            std::unique_lock guard(raw->lock);
            if (posted && !call->handedOff)
                raw->changed.wait_for(guard, std::chrono::milliseconds(raw->options.callWaitMs),
                                      [&] { return call->answered || raw->closed; });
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
    // The waiting calls and streams see `closed` and return; stopping the server then
    // joins its workers, none of which waits for the message thread.
    core->server.stop();
    if (serverThread.joinable())
        serverThread.join();
}
