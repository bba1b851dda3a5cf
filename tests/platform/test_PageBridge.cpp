// The loopback bridge through a real HTTP client: what it serves and refuses, the order and
// the late answers of calls, the event stream, and closing while a call waits.

#include "PageTestSupport.h"

#include <platform/PageBridge.h>
#include <platform/PageJson.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

using tq::test::ensureMessageThread;
using tq::test::pumpUntil;
using tq::test::whileDispatching;

namespace
{
/** "[" + text + "]", built by appending (GCC 12 misreads the concatenation as an overlap). */
/** The pieces end to end, appended one by one (see inBrackets). */
std::string joined(std::initializer_list<std::string> pieces)
{
    std::string out;
    for (const auto& p : pieces)
        out.append(p);
    return out;
}

std::string inBrackets(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('[');
    out.append(text);
    out.push_back(']');
    return out;
}

juce::var parse(const std::string& text)
{
    juce::var v;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller goes on with whatever v holds.
    EXPECT_TRUE(PageJson::parse(text, v)) << text;
    return v;
}

/** Options whose calls wait for the message thread however busy the machine is: a call
    the message thread answers is "done", never "pending" for want of a moment. */
PageBridge::Options patientCalls()
{
    PageBridge::Options o;
    o.callWaitMs = tq::test::hangGuardMs;
    return o;
}

// A started bridge with a small table of native functions, and the client side to reach it. "echo"
// answers at once with its arguments, "later" hands its completion to the test, and "level"
// answers a number the test sets. Some of the functions capture this, so a Fixture must stay where
// it was built while the bridge can call them.
struct Fixture
{
    explicit Fixture(PageBridge::Options options = patientCalls(), int spares = 0)
    {
        // The first call makes the calling thread JUCE's message thread, so a Fixture has to be
        // built on the test's own thread.
        ensureMessageThread();
        NativeFunctionTable table;
        // The names run from spare0, so 9 spares end at spare8.
        for (int i = 0; i < spares; ++i)
            table.add("spare" + juce::String(i),
                      [](const juce::Array<juce::var>&, NativeFunctionTable::Completion done) { done({}); });
        // The whole argument array is the result: a call with [7] is answered with [7], not 7.
        table.add("echo", [](const juce::Array<juce::var>& args, NativeFunctionTable::Completion done)
                  { done(juce::var(args)); });
        table.add("later",
                  [this](const juce::Array<juce::var>& args, NativeFunctionTable::Completion done)
                  {
                      // The completion is moved out so that it outlives the call. Both lists grow
                      // together, so kept[i] and keptArgs[i] belong to the same call.
                      kept.push_back(std::move(done));
                      keptArgs.push_back(args.isEmpty() ? juce::var() : args[0]);
                  });
        table.add("level",
                  [this](const juce::Array<juce::var>&, NativeFunctionTable::Completion done)
                  {
                      // Counts each run, also those whose answer is the same as before, so a test
                      // can tell a watch that ran unchanged from one that did not run.
                      ++levelRuns;
                      done(juce::var(level));
                  });
        bridge = std::make_unique<PageBridge>(
            [](const juce::String& path) -> std::optional<PageBridge::Resource>
            {
                // The path arrives without the token, so a request for "/token/" is looked up as
                // "/". Everything but these two paths is answered with nothing, which the client
                // sees as 404.
                if (path != "/" && path != "/page.html")
                    return std::nullopt;
                return PageBridge::Resource { { 'h', 'i' }, "text/html" };
            },
            std::move(table), options);
        EXPECT_TRUE(bridge->start());
        const auto url = bridge->rootUrl().toStdString();
        token = url.substr(url.find('/', 7) + 1);
        token.pop_back();
        // An Origin header carries scheme, host and port but no path, so there is no slash at the
        // end.
        origin = "http://127.0.0.1:" + std::to_string(bridge->port());
    }

    httplib::Client client() const
    {
        // Every caller gets a client of its own and with it its own connection, so requests from
        // different threads do not share one.
        httplib::Client c("127.0.0.1", bridge->port());
        // The timeout takes whole seconds, so the guard is divided by 1000. It has to be this long
        // because a call's answer may wait on a slow message thread.
        c.set_read_timeout(tq::test::hangGuardMs / 1000, 0);
        return c;
    }

    /** POSTs a call body from another thread while this one runs the message thread. */
    httplib::Result post(const std::string& what, const std::string& body, const std::string& withOrigin)
    {
        // Native functions run on the message thread. A blocking POST made on that same thread
        // would hold up the very answer it waits for.
        return whileDispatching(
            [&]
            {
                // The lambda may capture the arguments by reference because whileDispatching
                // returns only after the other thread has finished.
                auto c = client();
                httplib::Headers headers;
                if (!withOrigin.empty())
                    headers.emplace("Origin", withOrigin);
                return c.Post(("/" + token + "/" + what).c_str(), headers, body, "application/json");
            });
    }

    httplib::Result call(int64_t seq, const std::string& name, const std::string& args = "[]")
    {
        // Name and arguments go into the body as they are, without escaping, so args must be JSON
        // text itself. This also lets a test send text that does not parse.
        return post("call",
                    "{\"seq\":" + std::to_string(seq) + ",\"name\":\"" + name + "\",\"args\":" + args + "}",
                    origin);
    }

    std::unique_ptr<PageBridge> bridge;
    std::string token, origin;
    std::vector<NativeFunctionTable::Completion> kept;
    std::vector<juce::var> keptArgs;
    int level = 1, levelRuns = 0; // read on the message thread, which is the test's
};
} // namespace

TEST(PageJson, UndefinedAndNonFiniteNumbersBecomeNullEverywhere)
{
    // Void, NaN, undefined and minus infinity surround a single ordinary number, so the expected
    // text is [null,null,1.5,null,null]. The same array is used alone and inside the object, to
    // show that the rule holds at both depths.
    juce::Array<juce::var> array { juce::var(), juce::var(std::numeric_limits<double>::quiet_NaN()),
                                   juce::var(1.5), juce::var::undefined(),
                                   juce::var(-std::numeric_limits<double>::infinity()) };
    // The object is reference counted: the var made from it in the table below takes ownership, so
    // nothing deletes it here.
    auto* object = new juce::DynamicObject();
    object->setProperty("u", juce::var::undefined());
    object->setProperty("inf", std::numeric_limits<double>::infinity());
    object->setProperty("list", array);
    object->setProperty("text", "a\"b\\c\n\x01");
    // The cast comes before the shift because 1 << 40 does not fit in an int. The value is
    // 1099511627776 and must be written in full, not cut to 32 bits.
    object->setProperty("big", static_cast<juce::int64>(1) << 40);

    const std::pair<juce::var, std::string> cases[] = {
        { juce::var::undefined(), "null" },
        { juce::var(), "null" },
        { juce::var(std::numeric_limits<double>::quiet_NaN()), "null" },
        { juce::var(array), "[null,null,1.5,null,null]" },
        { juce::var(object),
          "{\"u\":null,\"inf\":null,\"list\":[null,null,1.5,null,null],\"text\":\"a\\\"b\\\\c\\n\\u0001\","
          "\"big\":1099511627776}" },
        { juce::var(0.1), "0.1" },
        { juce::var(true), "true" },
    };
    for (const auto& [value, text] : cases)
    {
        EXPECT_EQ(PageJson::write(value), text);
        juce::var back; // every answer must be JSON a page can parse
        // The value is wrapped in an array so that a bare null, number or boolean is read as an
        // element and not as a whole document.
        EXPECT_TRUE(PageJson::parse(inBrackets(PageJson::write(value)), back)) << text;
    }
}

TEST(PageBridge, ServesFilesUnderItsTokenWithSafeHeaders)
{
    Fixture f;
    auto c = f.client();
    // This request blocks the message thread, which is not dispatching, so serving a file must not
    // depend on that thread.
    auto root = c.Get(("/" + f.token + "/").c_str());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    EXPECT_EQ(root->body, "hi");
    EXPECT_EQ(root->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(root->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(root->get_header_value("X-Content-Type-Options"), "nosniff");
    // Without this header a browser does not let a page of another origin read the answer.
    EXPECT_FALSE(root->has_header("Access-Control-Allow-Origin"));
    EXPECT_EQ(f.bridge->rootUrl().toStdString(), f.origin + "/" + f.token + "/");
    EXPECT_EQ(f.token.size(), 32u); // 128 bits in hex

    auto missing = c.Get(("/" + f.token + "/nothing.js").c_str());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST(PageBridge, RefusesWrongTokenHostOriginOversizeAndOutOfOrder)
{
    Fixture f;
    auto c = f.client();
    std::string wrongToken = f.token;
    // Changes only the last of the 32 digits, and surely to a different one, so the token keeps
    // its length and differs in value alone. The short token below covers the length.
    wrongToken[31] = wrongToken[31] == '0' ? '1' : '0';
    const std::string shortToken = f.token.substr(0, 31);

    struct Case
    {
        const char* what;
        // A function, so that the request is sent when its row is reached and not while the table
        // is built.
        std::function<httplib::Result()> request;
        int status;
    };
    const std::string okBody = "{\"seq\":1,\"name\":\"echo\",\"args\":[]}";
    // The last three rows depend on their order. Number 2 is refused while 1 is still due, then 1
    // is taken, and then 1 is refused as a repeat. The refusals above them must not use up number
    // 1 either, or the "in order" row would fail.
    const Case cases[] = {
        { "wrong token", [&] { return c.Get(("/" + wrongToken + "/").c_str()); }, 404 },
        { "short token", [&] { return c.Get(("/" + shortToken + "/").c_str()); }, 404 },
        { "no token", [&] { return c.Get("/page.html"); }, 404 },
        { "wrong host",
          [&]
          {
              return c.Get(("/" + f.token + "/").c_str(),
                           { { "Host", "localhost:" + std::to_string(f.bridge->port()) } });
          },
          403 },
        { "rebinding host",
          [&]
          {
              return c.Get(("/" + f.token + "/").c_str(),
                           { { "Host", "evil.example:" + std::to_string(f.bridge->port()) } });
          },
          403 },
        { "no origin", [&] { return f.post("call", okBody, ""); }, 403 },
        { "other origin", [&] { return f.post("call", okBody, "http://127.0.0.1:1"); }, 403 },
        { "null origin", [&] { return f.post("call", okBody, "null"); }, 403 },
        { "over the cap", [&] { return f.post("call", std::string(4 * 1024 * 1024 + 1, ' '), f.origin); },
          413 },
        { "skips a number", [&] { return f.call(2, "echo"); }, 409 },
        { "in order", [&] { return f.call(1, "echo"); }, 200 },
        { "repeats a number", [&] { return f.call(1, "echo"); }, 409 },
    };
    for (const auto& item : cases)
    {
        auto res = item.request();
        ASSERT_TRUE(res) << item.what;
        EXPECT_EQ(res->status, item.status) << item.what;
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << item.what;
    }

    // A dropped file's chunk (about 1 MiB of Base64) fits with room to spare.
    const std::string big(2 * 1024 * 1024, 'A');
    // Number 2 is now due, because the "in order" row is the only one that took a number.
    auto res = f.call(2, "echo", "[\"" + big + "\"]");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The length is compared instead of the text, so a failure does not print 2 MiB.
    EXPECT_EQ(parse(res->body)["result"][0].toString().length(), static_cast<int>(big.size()));
}

TEST(PageBridge, AnswersInOrderAndLateAnswersArriveAsEvents)
{
    Fixture f({ /*callWaitMs*/ tq::test::hangGuardMs, 4 * 1024 * 1024, 256 });
    auto direct = f.call(1, "echo", "[1,null,\"x\"]");
    ASSERT_TRUE(direct);
    const auto answer = parse(direct->body);
    EXPECT_EQ(answer["status"].toString(), "done");
    EXPECT_EQ(PageJson::write(answer["result"]), "[1,null,\"x\"]");

    // An unknown name still gets an ordinary answer, with the name in the error text, and it uses
    // up number 2. The calls below therefore start at 3.
    auto unknown = f.call(2, "nope");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(parse(unknown->body)["result"]["error"].toString().contains("nope"));

    // Two calls left for later, answered in reverse: each result carries its own number.
    for (int seq = 3; seq <= 4; ++seq)
    {
        // Passes 30 and 40, and each call returns as soon as the function has run without
        // answering.
        auto pending = f.call(seq, "later", inBrackets(std::to_string(seq * 10)));
        ASSERT_TRUE(pending);
        EXPECT_EQ(parse(pending->body)["status"].toString(), "pending");
    }
    ASSERT_EQ(f.kept.size(), 2u);
    // kept[1] belongs to call 4 and is answered first, so it becomes event 1 with seq 4. Its
    // infinity is written as null. Call 3 follows as event 2.
    f.kept[1](juce::var(std::numeric_limits<double>::infinity()));
    f.kept[0](juce::var("forty"));
    f.kept[0](juce::var("twice")); // a second answer to one call is dropped

    std::string stream;
    whileDispatching(
        [&]
        {
            auto c = f.client();
            // Both answers were given before this stream was opened, so they must have been kept.
            // The 0 asks for everything after event 0.
            c.Get(("/" + f.token + "/events").c_str(), { { "Last-Event-ID", "0" } },
                  [&](const char* data, size_t n)
                  {
                      stream.append(data, n);
                      // The stream has no end of its own. Returning false from the receiver makes
                      // the client drop the connection, and that ends the Get.
                      return stream.find("id: 2") == std::string::npos;
                  });
            return 0;
        });
    EXPECT_NE(stream.find("id: 1\nevent: result\ndata: {\"seq\":4,\"result\":null}"), std::string::npos)
        << stream;
    EXPECT_NE(stream.find("id: 2\nevent: result\ndata: {\"seq\":3,\"result\":\"forty\"}"), std::string::npos)
        << stream;
    EXPECT_EQ(stream.find("twice"), std::string::npos);
}

TEST(PageBridge, ReconnectReplaysWhatWasMissedAndSaysWhenItCannot)
{
    Fixture f({ tq::test::hangGuardMs, 1024, /*replayEvents*/ 4 });
    // These events are sent with no stream open and still take the numbers 1 to 3, ready to be
    // replayed.
    for (int i = 1; i <= 3; ++i)
        f.bridge->sendEvent("slider", juce::var(i));

    // Opens a stream that claims lastId as the last event it saw, and reads until the given text
    // turns up. The caller must name something that will arrive, since the stream stays open
    // otherwise.
    auto read = [&](const std::string& lastId, const std::string& until)
    {
        std::string stream;
        auto c = f.client();
        c.Get(("/" + f.token + "/events").c_str(), { { "Last-Event-ID", lastId } },
              [&](const char* d, size_t n)
              {
                  stream.append(d, n);
                  return stream.find(until) == std::string::npos;
              });
        return stream;
    };
    const auto resumed = whileDispatching([&] { return read("1", "id: 3"); });
    // The line end is part of the search, so that a longer number starting with 1 would not count
    // as event 1.
    EXPECT_EQ(resumed.find("id: 1\n"), std::string::npos);
    EXPECT_NE(resumed.find("id: 2\nevent: slider\ndata: 2"), std::string::npos);
    EXPECT_NE(resumed.find("id: 3\nevent: slider\ndata: 3"), std::string::npos);
    EXPECT_EQ(resumed.find("event: lost"), std::string::npos);

    for (int i = 4; i <= 8; ++i)
        f.bridge->sendEvent("slider", juce::var(i));
    // With room for 4 events, 5 to 8 are left after the eighth. A page that last saw 2 has missed
    // 3 and 4, which are gone, so it must be told that something was lost and still get what is
    // there.
    const auto tooLate = whileDispatching([&] { return read("2", "id: 8"); });
    EXPECT_NE(tooLate.find("event: lost"), std::string::npos);
    EXPECT_NE(tooLate.find("id: 8\n"), std::string::npos);
}

TEST(PageBridge, ClosingWhileACallWaitsNeitherHangsNorAnswersLater)
{
    // A call may wait far longer than the test's guard: a close that waited for it shows.
    Fixture f({ /*callWaitMs*/ 600000, 1024, 16 });
    // One call whose function keeps its answer for later...
    auto pending = f.call(1, "later");
    ASSERT_TRUE(pending);
    EXPECT_EQ(parse(pending->body)["status"].toString(), "pending");
    ASSERT_EQ(f.kept.size(), 1u);

    // ...and one that waits for a message thread busy elsewhere (this one, not dispatching).
    auto client = std::async(std::launch::async,
                             [&]
                             {
                                 // Posted directly and not through f.post(), which would dispatch
                                 // messages. The function of call 2 must stay unrun, so that the
                                 // call is really waiting when the bridge closes.
                                 return f.client().Post(("/" + f.token + "/call").c_str(),
                                                        httplib::Headers { { "Origin", f.origin } },
                                                        "{\"seq\":2,\"name\":\"later\",\"args\":[]}",
                                                        "application/json");
                             });
    const auto taken = [&]
    {
        // The session is answered without the message thread. Once it names 3 as the next number,
        // the bridge has accepted call 2, and nothing here lets that call finish.
        auto session = f.client().Get(("/" + f.token + "/session").c_str());
        return session && session->body.find("\"nextSeq\":3") != std::string::npos;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tq::test::hangGuardMs);
    // Sleeps instead of using pumpUntil, because dispatching even one message could run the
    // waiting call.
    while (!taken() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(taken());

    // The editor's destructor runs this on the message thread, with the call waiting.
    const auto start = std::chrono::steady_clock::now();
    // The waiting call needs this very thread, so close() has to release it and not wait for it. A
    // close that sat out callWaitMs would take 600 s, far over the 30 s allowed.
    f.bridge->close();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(30));
    auto res = client.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);

    ASSERT_TRUE(tq::test::pumpPosted()); // the waiting call's step runs after the close: nothing
    // Still only the completion of call 1: the step posted for call 2 had its turn and did not run
    // the function.
    EXPECT_EQ(f.kept.size(), 1u);
    f.kept[0](juce::var(1)); // a worker's answer after the close is dropped
    // Sending to a closed bridge and then destroying it must both go through quietly, as late
    // senders may come between the two.
    f.bridge->sendEvent("slider", juce::var(1));
    f.bridge.reset();
}

TEST(PageBridge, MutatedCallBodiesAreAnsweredAndNeverBreakTheServer)
{
    Fixture f;
    const std::string valid = "{\"seq\":1,\"name\":\"echo\",\"args\":[1,\"two\",[3],{\"four\":4}]}";
    const std::vector<std::string> pieces = { "{",   "}",    "[",     "]",    "\"",      ",",
                                              ":",   "null", "1e300", "-1",   "\\u0000", "\xff",
                                              "seq", "args", "name",  "true", "NaN" };
    // A constant seed gives the same 300 bodies on every run, so a body that fails once can be met
    // again.
    std::mt19937 random(27);
    int answered = 0;
    for (int round = 0; round < 300; ++round)
    {
        std::string body = valid;
        // One to four changes are made, each to the result of the one before.
        for (int m = 0, count = 1 + static_cast<int>(random() % 4); m < count; ++m)
        {
            // The position may equal the size, one past the last byte. Inserting there appends and
            // resizing there keeps the whole text, but erasing and overwriting need an existing
            // byte and therefore check first.
            const size_t at = random() % (body.size() + 1);
            switch (random() % 4)
            {
            case 0:
                body.insert(at, pieces[random() % pieces.size()]);
                break;
            case 1:
                if (at < body.size())
                    body.erase(at, 1 + random() % 8);
                break;
            case 2:
                if (at < body.size())
                    body[at] = static_cast<char>(random() % 256);
                break;
            default:
                // Cuts the body off at the position. Position 0 leaves an empty body, which must
                // be answered as well.
                body.resize(at);
                break;
            }
        }
        auto res = f.post("call", body, f.origin);
        ASSERT_TRUE(res) << body;
        // Every body starts out with number 1. Once that is taken, a body that still parses with
        // number 1 gets 409, and one that is no valid call gets 400.
        EXPECT_TRUE(res->status == 200 || res->status == 400 || res->status == 409)
            << res->status << " " << body;
        // Adds 1 for a 200 and 0 for anything else.
        answered += res->status == 200;
    }
    // Still serving, and still in order: the next number is what the session says.
    auto c = f.client();
    auto session = c.Get(("/" + f.token + "/session").c_str());
    ASSERT_TRUE(session);
    const juce::int64 next = parse(session->body)["nextSeq"];
    // Only a call answered with 200 moves the number on. After one such answer the session must
    // say 2, whatever number of bodies was refused.
    EXPECT_EQ(next, 1 + answered);
    auto res = f.call(next, "echo", "[7]");
    ASSERT_TRUE(res);
    EXPECT_EQ(parse(res->body)["result"][0].toString(), "7");
}

namespace
{
using Clock = std::chrono::steady_clock;

/** A raw client socket to the bridge, closed when it goes. */
struct RawClient
{
    explicit RawClient(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On loopback a connect succeeds once the kernel has queued the connection, so true does
        // not mean that the bridge has accepted it yet.
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Without MSG_NOSIGNAL, sending on a connection the bridge has already closed would raise
    // SIGPIPE and end the whole test program.
    void send(const std::string& text) const { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    /** Appends what has arrived, without waiting. */
    void drain(std::string& got) const
    {
        char buffer[4096];
        for (;;)
        {
            const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // Nothing left to read, a closed connection and an error all end the loop alike. Where
            // the difference matters, endedNow() tells them apart.
            if (n <= 0)
                return;
            got.append(buffer, static_cast<size_t>(n));
        }
    }

    /** True when the server has closed the connection by now; reads (into `got`) what
        came before, without waiting. */
    bool endedNow(std::string* got = nullptr) const
    {
        char buffer[4096];
        for (;;)
        {
            const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // A count of 0 is the other side's orderly close, and it is seen only after all bytes
            // before it have been read.
            if (n == 0)
                return true;
            // EAGAIN and EWOULDBLOCK mean open but silent, and EINTR tells nothing, so these are
            // not an end. Other errors, such as a reset, are.
            if (n < 0)
                return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            if (got)
                got->append(buffer, static_cast<size_t>(n));
        }
    }

    /** Reads until `text` has arrived; false if it has not after the hang guard. */
    bool readsUntil(const std::string& text, std::string& got) const
    {
        const auto end = Clock::now() + std::chrono::milliseconds(tq::test::hangGuardMs);
        while (got.find(text) == std::string::npos)
        {
            // endedNow() also does the reading. The text is looked for once more on the way out,
            // because the last bytes before a close may have completed it.
            if (Clock::now() > end || endedNow(&got))
                return got.find(text) != std::string::npos;
            // Waits at most 50 ms for data, so the time limit is looked at regularly even when
            // nothing arrives.
            pollfd p { fd, POLLIN, 0 };
            ::poll(&p, 1, 50);
        }
        return true;
    }

    /** Reads until the server closes the connection; false if it has not after `limit`. */
    bool readsToEnd(std::chrono::milliseconds limit = std::chrono::milliseconds(tq::test::hangGuardMs),
                    std::string* got = nullptr) const
    {
        const auto end = Clock::now() + limit;
        char buffer[4096];
        while (Clock::now() < end)
        {
            pollfd p { fd, POLLIN, 0 };
            // Nothing came within 50 ms or the wait was interrupted: go round again and check the
            // time.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            // The poll has reported something to read, so this does not block. A reset counts as
            // closed here, just like an orderly end.
            if (n <= 0)
                return true;
            if (got)
                got->append(buffer, static_cast<size_t>(n));
        }
        return false;
    }

    int fd = -1;
    bool connected = false;
};

/** Clients that send `opening` at once, then one more byte every `every` until they go: by
    default, a head without its end, a byte every 100 ms. */
struct Tricklers
{
    Tricklers(int port, int count, std::string opening = {},
              std::chrono::milliseconds every = std::chrono::milliseconds(100))
    {
        if (opening.empty())
            opening = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        for (int i = 0; i < count; ++i)
        {
            clients.push_back(std::make_unique<RawClient>(port));
            clients.back()->send(opening);
        }
        // Started after the list of clients is complete. The list does not change from then on, so
        // the thread can walk through it while the test holds the object.
        thread = std::thread(
            [this, every]
            {
                std::unique_lock guard(lock);
                // With a predicate, wait_for answers false when the time passes without a stop,
                // and then each client gets its next byte. It answers true as soon as stop is set,
                // which ends the thread.
                while (!wake.wait_for(guard, every, [this] { return stop; }))
                    for (auto& c : clients)
                        c->send("X");
            });
    }
    ~Tricklers()
    {
        {
            // Setting stop under the lock means the thread cannot miss it between its check and
            // its wait. With a period of an hour, a missed wake-up would keep the join below
            // waiting that long.
            const std::lock_guard guard(lock);
            stop = true;
        }
        wake.notify_all();
        // The thread uses the clients, the lock and the condition, so it has to be finished before
        // the members are destroyed.
        thread.join();
    }
    std::vector<std::unique_ptr<RawClient>> clients;
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};
} // namespace

TEST(PageJson, RefusesDeepNestingAndInvalidTextAndMendsLoneSurrogates)
{
    const auto nested = [](int depth)
    {
        // A depth of 3 gives "[[[]]]".
        return joined(
            { std::string(static_cast<size_t>(depth), '['), std::string(static_cast<size_t>(depth), ']') });
    };
    struct Case
    {
        const char* what;
        std::string text;
        bool parses;
        std::string written; // the value written back, when it parses
    };
    // Raw bytes and escapes are treated differently: bytes that are not valid UTF-8 make the whole
    // text fail, while an escaped surrogate without its partner parses and turns into U+FFFD. In
    // the reversed pair neither half has its partner in the right order, so it gives two of them.
    const Case cases[] = {
        { "deepest allowed", nested(PageJson::maxDepth), true, "" },
        { "one level deeper", nested(PageJson::maxDepth + 1), false, "" },
        { "100,000 levels", nested(100000), false, "" },
        { "brackets in text do not count", joined({ "[\"", std::string(1000, '['), "\"]" }), true, "" },
        { "an escaped quote keeps the string open", "[\"\\\"[[[\"]", true, "[\"\\\"[[[\"]" },
        { "a stray byte", "[\"a\xff\"]", false, "" },
        { "an overlong slash", "[\"\xc0\xaf\"]", false, "" },
        { "a raw surrogate", "[\"\xed\xa0\x80\"]", false, "" },
        { "past U+10FFFF", "[\"\xf4\x90\x80\x80\"]", false, "" },
        { "a cut sequence", "[\"\xe2\x82\"]", false, "" },
        { "valid text", "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\"]", true,
          "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\"]" },
        { "a lone high surrogate", "[\"a\\ud800b\"]", true,
          "[\"a\xef\xbf\xbd"
          "b\"]" },
        { "a lone low surrogate", "[\"\\uDC00\"]", true, "[\"\xef\xbf\xbd\"]" },
        { "a reversed pair", "[\"\\udc00\\ud800\"]", true, "[\"\xef\xbf\xbd\xef\xbf\xbd\"]" },
        { "a pair", "[\"\\ud83c\\udfb5\"]", true, "[\"\xf0\x9f\x8e\xb5\"]" },
    };
    for (const auto& c : cases)
    {
        juce::var v;
        EXPECT_EQ(PageJson::parse(c.text, v), c.parses) << c.what;
        // Rows that parse but leave the written text empty check the parsing alone.
        if (c.parses && !c.written.empty())
        {
            EXPECT_EQ(PageJson::write(v), c.written) << c.what;
        }
    }

    // Whatever a string holds, what is written is UTF-8: a surrogate becomes U+FFFD.
    const juce::juce_wchar units[] = { 'a', 0xD800, 'b', 0 };
    EXPECT_EQ(PageJson::write(juce::var(juce::String(juce::CharPointer_UTF32(units)))), "\"a\xef\xbf\xbd"
                                                                                        "b\"");
}

TEST(PageBridge, TextGoesInAndComesOutAsUtf8)
{
    Fixture f;
    auto lone = f.call(1, "echo", "[\"\\ud800\"]");
    ASSERT_TRUE(lone);
    EXPECT_EQ(lone->status, 200);
    EXPECT_NE(lone->body.find("[\"\xef\xbf\xbd\"]"), std::string::npos) << lone->body;
    // The surrogate must not come out in its raw three-byte form either, since that is not valid
    // UTF-8.
    EXPECT_EQ(lone->body.find("\xed\xa0\x80"), std::string::npos);

    auto invalid = f.call(2, "echo", "[\"\x01\xfe\"]");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->status, 400);
    // The nesting limit of PageJson shows up here as a refused request, and the number 2 stays
    // due.
    auto deep = f.call(2, "echo", joined({ std::string(100000, '['), std::string(100000, ']') }));
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->status, 400);
    auto after = f.call(2, "echo", "[2]"); // neither took a number
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST(PageBridge, ACallThatAnswersLaterIsPendingAtOnce)
{
    // However long a call may take, one whose function returned without answering says so
    // at once, and the page's next call (a poll) does not wait behind it.
    Fixture f({ /*callWaitMs*/ 600000, 1024, 16 });
    const auto start = Clock::now();
    auto pending = f.call(1, "later");
    ASSERT_TRUE(pending);
    EXPECT_EQ(parse(pending->body)["status"].toString(), "pending");
    auto poll = f.call(2, "echo", "[1]");
    ASSERT_TRUE(poll);
    EXPECT_EQ(parse(poll->body)["status"].toString(), "done");
    // Covers both calls. If either had been held for the allowed wait of 600 s, the limit of 30 s
    // would be broken.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST(PageBridge, ARequestHasItsDeadlineFromItsFirstByteAndASilentConnectionWaitsLonger)
{
    // Short deadlines, so each row is quick; each row's client outlasts its deadline by far.
    auto quick = patientCalls();
    quick.headMs = 300;
    quick.uploadMs = 300;
    // Only this set shortens the time allowed to a silent connection. The row that pauses before
    // sending uses the other one, where silence keeps its default limit, or the pause itself would
    // be cut off.
    PageBridge::Options quickSilence = quick;
    quickSilence.silentMs = 300;

    // The request line and the Host header without the empty line that ends a head. A caller that
    // wants a complete request adds that line end or further headers.
    const auto request = [](Fixture& f, const std::string& what)
    { return what + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.bridge->port()) + "\r\n"; };
    const auto echo = [&](Fixture& f, size_t bytes)
    {
        // Uses number 1, which is due because every row gets a new bridge.
        const auto body =
            joined({ "{\"seq\":1,\"name\":\"echo\",\"args\":[\"", std::string(bytes, 'x'), "\"]}" });
        // Head and body come back separately so that a row can send one whole and trickle the
        // other. Content-Length is the exact size of the body, so the bridge waits until its last
        // byte.
        return std::pair { request(f, "POST /" + f.token + "/call") + "Origin: " + f.origin +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n",
                           body };
    };
    // One byte each 50 ms until the bridge answers or closes: the whole would take seconds.
    const auto trickle = [](RawClient& c, const std::string& text)
    {
        char peek = 0;
        for (const char ch : text)
        {
            // Peeking leaves the bytes in place for readsToEnd(). Any result from 0 up means an
            // answer or a close is there, and the sending must stop: more bytes to a closed
            // connection could cause a reset that discards the unread answer.
            if (::recv(c.fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) >= 0)
                return;
            c.send(std::string(1, ch));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    struct Row
    {
        const char* what;
        PageBridge::Options options;
        std::function<void(Fixture&, RawClient&)> act; // what the client sends, and when
        const char* answer;
        int notBeforeMs; // the answer comes no sooner after the connect
    };
    const Row rows[] = {
        { "a head that trickles", quick, [&](Fixture& f, RawClient& c) { trickle(c, request(f, "GET /")); },
          "HTTP/1.1 408", quick.headMs },
        { "a small body that trickles, with the token", quick,
          [&](Fixture& f, RawClient& c)
          {
              // With 35 bytes around the 100 the body has 135, which at 50 ms each would take 6.75
              // s against a deadline of 300 ms.
              const auto [head, body] = echo(f, 100);
              c.send(head);
              trickle(c, body);
          },
          "HTTP/1.1 408", quick.headMs },
        { "a large body that trickles, with the token", quick,
          [&](Fixture& f, RawClient& c)
          {
              const auto [head, body] = echo(f, 100 * 1024);
              // Head and the first 1000 bytes arrive at once, so it is the upload that runs out of
              // time. The expected answer is 400 here, where the small body gets 408.
              c.send(head + body.substr(0, 1000));
              trickle(c, body.substr(1000));
          },
          "HTTP/1.1 400", quick.uploadMs },
        { "a connection that sends nothing", quickSilence, [](Fixture&, RawClient&) {}, "HTTP/1.1 408",
          quickSilence.silentMs },
        // A browser opens connections before it has requests for them, and one starved of CPU
        // sends its request late: either is answered, however long after the connect.
        { "a request sent whole well after the connect", quick,
          [&](Fixture& f, RawClient& c)
          {
              // Waits 600 ms, twice the time allowed for a head. If that time ran from the connect
              // and not from the first byte, the answer would be 408.
              std::this_thread::sleep_for(std::chrono::milliseconds(quick.headMs * 2));
              c.send(request(f, "GET /" + f.token + "/page.html") + "\r\n");
          },
          "HTTP/1.1 200", 0 },
        { "a large body sent whole", quick,
          [&](Fixture& f, RawClient& c)
          {
              const auto [head, body] = echo(f, 100 * 1024);
              // The same size as the large trickled body, so it shows that the slowness and not
              // the size was refused.
              c.send(head + body);
          },
          "HTTP/1.1 200", 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        Fixture f(row.options);
        const auto start = Clock::now(); // before the connect: no deadline begins earlier
        RawClient c(f.bridge->port());
        ASSERT_TRUE(c.connected);
        std::string got;
        // This thread runs the message thread, which answers the calls.
        const bool ended = whileDispatching(
            [&]
            {
                // Sends and then reads until the bridge closes the connection, which it has to do
                // after a 200 as well as after a refusal.
                row.act(f, c);
                return c.readsToEnd(std::chrono::milliseconds(tq::test::hangGuardMs), &got);
            });
        EXPECT_TRUE(ended);
        // Searching backwards from position 0 matches only at the very start, so the answer must
        // begin with this status line.
        EXPECT_EQ(got.rfind(row.answer, 0), 0u) << got.substr(0, 200);
        // Only a lower limit is checked. A busy machine may answer later than the deadline, but an
        // answer before it would mean that a client was cut off too early.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(row.notBeforeMs));
    }
}

TEST(PageBridge, AStreamOfTheSamePageReplacesItsOlderOne)
{
    Fixture f;
    const auto open = [&](const std::string& page)
    {
        auto c = std::make_unique<RawClient>(f.bridge->port());
        // The page names itself in the query, and that name decides which older stream a new one
        // replaces.
        c->send("GET /" + f.token + "/events?last=0&page=" + page +
                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.bridge->port()) + "\r\n\r\n");
        return c;
    };
    auto first = open("one");
    auto other = open("two");
    std::string head, otherHead, secondHead;
    // Nothing is dispatched in this test, so a stream must be opened and served without the
    // message thread. Waiting for both here makes sure they are running before the third one
    // comes.
    ASSERT_TRUE(first->readsUntil("retry:", head)) << head; // open and served
    ASSERT_TRUE(other->readsUntil("retry:", otherHead)) << otherHead;
    auto second = open("one");
    ASSERT_TRUE(second->readsUntil("retry:", secondHead)) << secondHead;
    // The second was admitted after the first was ended, which the bridge did at once.
    EXPECT_TRUE(first->readsToEnd());
    // Looks without waiting: the stream of the other page and the new one of the same page must
    // both still be open.
    EXPECT_FALSE(other->endedNow());
    EXPECT_FALSE(second->endedNow());
}

TEST(PageBridge, HostileClientsNeitherStallThePageNorHoldItsClose)
{
    struct Row
    {
        const char* what;
        // The result owns the connections, whatever type holds them, and shared_ptr<void> still
        // destroys that type correctly. While the row keeps it, the clients stay connected.
        std::function<std::shared_ptr<void>(Fixture&)> attack;
    };
    const auto head = [](Fixture& f, const std::string& line)
    { return line + "\r\nHost: 127.0.0.1:" + std::to_string(f.bridge->port()) + "\r\n"; };
    // The head of a call, with the token, that promises a body of `length` bytes.
    const auto promising = [&](Fixture& f, size_t length)
    {
        return head(f, "POST /" + f.token + "/call HTTP/1.1") + "Origin: " + f.origin +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    const Row rows[] = {
        { "100,000 nested arrays, with the token",
          [&](Fixture& f) -> std::shared_ptr<void>
          {
              auto clients = std::make_shared<std::vector<std::unique_ptr<RawClient>>>();
              // The brackets are never closed, so the body does not parse and number 1 stays due
              // for the page's first call, although all four clients name it.
              const auto body =
                  joined({ "{\"seq\":1,\"name\":\"echo\",\"args\":", std::string(100000, '['), "}" });
              for (int i = 0; i < 4; ++i)
              {
                  clients->push_back(std::make_unique<RawClient>(f.bridge->port()));
                  clients->back()->send(
                      head(f, "POST /" + f.token + "/call HTTP/1.1") + "Origin: " + f.origin +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
              }
              return clients;
          } },
        { "16 trickling connections",
          [](Fixture& f) -> std::shared_ptr<void>
          { return std::make_shared<Tricklers>(f.bridge->port(), 16); } },
        { "50 event streams, with the token",
          [&](Fixture& f) -> std::shared_ptr<void>
          {
              auto clients = std::make_shared<std::vector<std::unique_ptr<RawClient>>>();
              for (int i = 0; i < 50; ++i)
              {
                  clients->push_back(std::make_unique<RawClient>(f.bridge->port()));
                  // Each stream uses a page name of its own, so none replaces another and all 50
                  // ask to be open together.
                  clients->back()->send(
                      head(f, "GET /" + f.token + "/events?page=" + std::to_string(i) + " HTTP/1.1") +
                      "\r\n");
              }
              return clients;
          } },
        { "200 idle connections",
          [](Fixture& f) -> std::shared_ptr<void>
          {
              // These connect and send nothing at all, not even the start of a head.
              auto clients = std::make_shared<std::vector<std::unique_ptr<RawClient>>>();
              for (int i = 0; i < 200; ++i)
                  clients->push_back(std::make_unique<RawClient>(f.bridge->port()));
              return clients;
          } },
        { "4 bodies trickling a byte a second, with the token",
          [&](Fixture& f) -> std::shared_ptr<void> {
              // At a byte a second a body of 1000 bytes needs over 16 minutes, so none of them is
              // complete while the row runs.
              return std::make_shared<Tricklers>(f.bridge->port(), 4, promising(f, 1000),
                                                 std::chrono::seconds(1));
          } },
        { "4 large bodies trickling a byte a second, with the token",
          [&](Fixture& f) -> std::shared_ptr<void>
          {
              return std::make_shared<Tricklers>(f.bridge->port(), 4, promising(f, 1024 * 1024),
                                                 std::chrono::seconds(1));
          } },
        { "68 heads that promise a body and never send it, with the token",
          [&](Fixture& f) -> std::shared_ptr<void> {
              // The first extra byte is due after an hour, so nothing follows the head during the
              // test. The destructor wakes the thread early and does not wait for that hour.
              return std::make_shared<Tricklers>(f.bridge->port(), 68, promising(f, 100),
                                                 std::chrono::hours(1));
          } },
        { "68 heads that promise a large body and never send it, with the token",
          [&](Fixture& f) -> std::shared_ptr<void>
          {
              return std::make_shared<Tricklers>(f.bridge->port(), 68, promising(f, 1024 * 1024),
                                                 std::chrono::hours(1));
          } },
    };
    // No attacker is dropped while the test runs: a page that had to wait for one would wait
    // for many minutes, not a moment of a busy machine.
    auto patient = patientCalls();
    // All three deadlines are 600 s, well beyond the 30 s that each step below may take, so
    // passing cannot come from connections being timed out.
    patient.headMs = patient.silentMs = patient.uploadMs = 600000;
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        Fixture f(patient);
        // Every attacker has connected and handed its bytes to the kernel before the page's
        // calls connect: the bridge meets them first.
        auto attack = row.attack(f);

        for (int seq = 1; seq <= 3; ++seq)
        {
            const auto start = Clock::now();
            // Numbers start at 1 in every row because the bridge is new, and the clients above
            // must not have used any of them.
            auto res = f.call(seq, "echo", inBrackets(std::to_string(seq)));
            const auto took = Clock::now() - start;
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200);
            EXPECT_LT(took, std::chrono::seconds(30));
        }

        const auto start = Clock::now();
        // The clients are still connected at this point. They are declared after the Fixture and
        // so go before it, but only when the row ends.
        f.bridge->close();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    }
}

namespace
{
// Counts each place where the text begins, overlapping ones included, since the search goes on one
// character after the last find.
size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
} // namespace

TEST(PageBridge, WatchesAreCheckedAndBounded)
{
    Fixture f(patientCalls(), /*spares*/ 9);
    // The three accepted rows all name "level" and so take a single place between them. Each later
    // one only changes its period, and the refused rows take no place.
    const std::pair<std::string, int> cases[] = {
        { R"({"name":"level","everyMs":20})", 204 },
        { R"({"name":"level","everyMs":1e12,"now":true})", 204 }, // clamped, as any period is
        { R"({"name":"level","everyMs":-5})", 204 },
        { R"({"name":"nope","everyMs":20})", 400 }, // no such function
        { R"({"name":"le vel","everyMs":20})", 400 },
        { R"({"name":"level","everyMs":"x"})", 400 },
        { R"({"name":"level"})", 400 },
        { R"([1])", 400 },
    };
    for (const auto& [body, status] : cases)
    {
        auto res = f.post("watch", body, f.origin);
        ASSERT_TRUE(res) << body;
        EXPECT_EQ(res->status, status) << body;
    }
    // A watch is held to the same rule about its origin as a call.
    auto foreign = f.post("watch", R"({"name":"level","everyMs":20})", "http://evil.example");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);

    // Eight names at most; one already watched may still change its period.
    for (int i = 0; i < 7; ++i)
    {
        auto res = f.post("watch", "{\"name\":\"spare" + std::to_string(i) + "\",\"everyMs\":30}", f.origin);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 204) << i;
    }
    // "level" and spare0 to spare6 make eight, so spare8 is refused although its function exists.
    auto ninth = f.post("watch", R"({"name":"spare8","everyMs":30})", f.origin);
    ASSERT_TRUE(ninth);
    EXPECT_EQ(ninth->status, 400);
    // spare0 already has its place, so a new period is accepted even with the list full.
    auto again = f.post("watch", R"({"name":"spare0","everyMs":50})", f.origin);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 204);
}

TEST(PageBridge, AWatchedAnswerReachesTheStreamOnceEachTimeItChanges)
{
    Fixture f({ tq::test::hangGuardMs, 1024, /*replayEvents*/ 4 });
    f.bridge->sendEvent("slider", juce::var(7)); // event 1, which no answer may push out
    RawClient stream(f.bridge->port());
    stream.send("GET /" + f.token + "/events?last=0&page=p HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(f.bridge->port()) + "\r\n\r\n");
    std::string text;
    // The test thread is also the message thread, so it reads without blocking between messages. A
    // blocking read here would keep the watched function from running.
    ASSERT_TRUE(pumpUntil(
        [&]
        {
            stream.drain(text);
            return text.find("retry:") != std::string::npos;
        }));
    ASSERT_EQ(f.post("watch", R"({"name":"level","everyMs":20})", f.origin)->status, 204);
    // Counts in all the text received since the stream was opened, so times is a total and not the
    // number of new events.
    const auto shows = [&](const std::string& event, size_t times)
    {
        return pumpUntil(
            [&]
            {
                stream.drain(text);
                return countOf(text, event) >= times;
            });
    };
    // The raw string runs over two lines, and its line break is part of the expected event. after
    // is 0 because no call has been answered yet.
    const std::string one = R"(event: watch
data: {"name":"level","after":0,"result":1})";
    ASSERT_TRUE(shows(one, 1)) << text;

    // Unchanged answers stay off the stream, however often the function runs.
    const auto ranBefore = f.levelRuns;
    // Five more runs show that the function is still being asked, so the missing events mean that
    // equal answers were held back.
    ASSERT_TRUE(pumpUntil([&] { return f.levelRuns >= ranBefore + 5; }));
    stream.drain(text);
    EXPECT_EQ(countOf(text, "event: watch"), 1u) << text;

    // A change is sent once, with the number of the last call answered before it was taken.
    ASSERT_EQ(f.call(1, "echo", "[1]")->status, 200);
    // Set on the message thread, where the function also reads it, so no lock is needed. The call
    // before it makes after 1 in the next event.
    f.level = 2;
    ASSERT_TRUE(shows(R"(data: {"name":"level","after":1,"result":2})", 1)) << text;
    const auto ranAfterChange = f.levelRuns;
    ASSERT_TRUE(pumpUntil([&] { return f.levelRuns >= ranAfterChange + 3; }));
    stream.drain(text);
    // Two in total: the first answer and the one change, with three further runs adding nothing.
    EXPECT_EQ(countOf(text, "event: watch"), 2u) << text;

    // Asked for now, the answer comes even though it did not change.
    ASSERT_EQ(f.post("watch", R"({"name":"level","everyMs":20,"now":true})", f.origin)->status, 204);
    // The change has already put this same line on the stream once, so the repeat that was asked
    // for makes it two.
    ASSERT_TRUE(shows(R"(data: {"name":"level","after":1,"result":2})", 2)) << text;

    // Many changes later, a reconnect still gets every kept event and the newest answer.
    for (int i = 3; i <= 12; ++i)
    {
        f.level = i;
        // Each value is waited for before the next is set, or a run could skip one. The brace in
        // the search keeps a number from matching the start of a longer one.
        ASSERT_TRUE(shows("\"result\":" + std::to_string(i) + "}", 1)) << text;
    }
    RawClient again(f.bridge->port());
    // This client names its last event in the header, where the first one used the query. With 0
    // it asks for everything that is still kept.
    again.send("GET /" + f.token + "/events HTTP/1.1\r\nLast-Event-ID: 0\r\nHost: 127.0.0.1:" +
               std::to_string(f.bridge->port()) + "\r\n\r\n");
    std::string resumed;
    ASSERT_TRUE(pumpUntil(
        [&]
        {
            again.drain(resumed);
            return resumed.find("\"result\":12}") != std::string::npos;
        }))
        << resumed;
    // Ten changes went out since, more than the 4 events there is room for. The slider event is
    // still there, so watched answers do not use up that room.
    EXPECT_NE(resumed.find("id: 1\nevent: slider\ndata: 7"), std::string::npos) << resumed;
    EXPECT_EQ(resumed.find("event: lost"), std::string::npos) << resumed;
    // Of all the answers only the newest, 12, is sent to a stream that connects again.
    EXPECT_EQ(countOf(resumed, "event: watch"), 1u) << resumed;
}

TEST(PageBridge, AWatchThatAnswersLaterRunsOnceAndNothingRunsWithoutAStream)
{
    Fixture f;
    ASSERT_EQ(f.post("watch", R"({"name":"level","everyMs":16})", f.origin)->status, 204);
    ASSERT_EQ(f.post("watch", R"({"name":"later","everyMs":16})", f.origin)->status, 204);
    pumpUntil([] { return false; }, 200); // a few of the watches' periods
    EXPECT_EQ(f.levelRuns, 0);            // no page reads: nothing is taken

    RawClient stream(f.bridge->port());
    stream.send("GET /" + f.token +
                "/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.bridge->port()) + "\r\n\r\n");
    // Opening a stream is what starts the watches. Ten runs of "level" give "later", which has the
    // same period, plenty of time to run again if it were going to.
    ASSERT_TRUE(pumpUntil([&] { return f.levelRuns >= 10; }));
    EXPECT_EQ(f.kept.size(), 1u); // answered late once, never run again
    f.kept[0](juce::var("late")); // and its late answer goes nowhere
    std::string text;
    ASSERT_TRUE(pumpUntil(
        [&]
        {
            stream.drain(text);
            // The late answer was given before this read, so a "level" event shows that the stream
            // works and that the other one was left out.
            return text.find("\"name\":\"level\"") != std::string::npos;
        }));
    // The text is also the beginning of the name "later", so this rules out an event for that
    // watch of any content.
    EXPECT_EQ(text.find("late"), std::string::npos) << text;

    const auto start = Clock::now();
    f.bridge->close();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    // Taken right after the close. Any run that still happens while messages are dispatched below
    // would raise the count.
    const auto runs = f.levelRuns;
    ASSERT_TRUE(tq::test::pumpPosted());  // a run posted before the close has had its turn
    pumpUntil([] { return false; }, 100); // and a few of the watches' periods have passed
    EXPECT_EQ(f.levelRuns, runs);         // closed: the timer is stopped
}
