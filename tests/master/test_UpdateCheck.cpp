// The update check: its cache and retry times over a scripted fetcher, and the real fetcher
// against a local HTTPS server with a certificate made for the test (Python's TLS server),
// beside a plain-HTTP server that must never be asked.

#include "../platform/PageTestSupport.h"

#include "master/page/UpdateCheck.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <chrono>
#include <thread>

using namespace UpdateCheck;

namespace
{
/** Answers from a script and records every address asked for. */
struct ScriptedFetcher : Fetcher
{
    std::vector<Response> answers;
    std::vector<std::string> asked;

    Response get(const std::string& url, const std::atomic<bool>&) override
    {
        asked.push_back(url);
        if (answers.empty())
            return {};
        auto r = answers.front();
        answers.erase(answers.begin());
        return r;
    }
};

Response ok(const std::string& body)
{
    return { true, 200, body, {} };
}

const std::atomic<bool> never { false };
} // namespace

TEST(UpdateCheck, CacheAsksAtMostEverySixHoursAndTenMinutesAfterAFailure)
{
    Cache cache;
    ScriptedFetcher f;
    f.answers = { { true, 404, "{}", {} },
                  ok(R"({"linux": "1.2.0", "mac": "9.9.9"})"),
                  ok(R"({"linux": "1.3.0"})") };
    const uint32_t t0 = 0xFFFFFF00u; // the millisecond counter wraps during the test

    EXPECT_EQ(cache.latest("updates.example:8443", f, t0, never), "");
    ASSERT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(f.asked[0], "https://updates.example:8443/api/plugin/latest");
    EXPECT_EQ(cache.latest("updates.example:8443", f, t0 + 599999, never), ""); // the failure stands
    EXPECT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(cache.latest("updates.example:8443", f, t0 + 600001, never), "1.2.0"); // our platform's member
    EXPECT_EQ(f.asked.size(), 2u);
    const uint32_t t1 = t0 + 600001;
    EXPECT_EQ(cache.latest("updates.example:8443", f, t1 + Cache::freshMs, never), "1.2.0");
    EXPECT_EQ(f.asked.size(), 2u);
    EXPECT_EQ(cache.latest("updates.example:8443", f, t1 + Cache::freshMs + 1, never), "1.3.0");
    EXPECT_EQ(f.asked.size(), 3u);

    // No host built in: no request at all.
    Cache empty;
    EXPECT_EQ(empty.latest("", f, t0, never), "");
    EXPECT_EQ(f.asked.size(), 3u);
}

TEST(UpdateCheck, AnswersOnlyGoodJsonObjectsAndComparesVersions)
{
    struct Case
    {
        Response response;
        const char* latest;
        bool available;
    };
    const std::vector<Case> cases {
        { ok(R"({"linux": "1.0.1"})"), "1.0.1", true },
        { ok(R"({"linux": "v2"})"), "v2", true },
        { ok(R"({"linux": "1.0"})"), "1.0", false },
        { ok(R"({"linux": "1.a.0"})"), "1.a.0", false },
        { ok(R"({"linux": 2})"), "2", true },
        { ok(R"({"mac": "3.0.0"})"), "", false },
        { ok(R"(["1.0.1"])"), "", false },
        { ok("not json"), "", false },
        { { true, 500, R"({"linux": "2.0.0"})", {} }, "", false },
        { { false, 200, R"({"linux": "2.0.0"})", "cut short" }, "", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.response.body);
        const auto latest = versionFromResponse(c.response);
        EXPECT_EQ(latest, c.latest);
        const auto a = answer(latest);
        EXPECT_EQ(juce::JSON::toString(a, true), juce::String(R"({"available": )") +
                                                     (c.available ? "true" : "false") + R"(, "latest": ")" +
                                                     c.latest + "\"}");
    }
}

namespace
{
/** The local servers, with their certificate, for one test. */
class LocalServers
{
public:
    LocalServers()
    {
        folder = juce::File::createTempFile("tq-update");
        folder.createDirectory();
        cert = folder.getChildFile("cert.pem");
        const auto key = folder.getChildFile("key.pem");
        juce::ChildProcess openssl;
        const juce::StringArray make { "openssl",
                                       "req",
                                       "-x509",
                                       "-newkey",
                                       "ec",
                                       "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1",
                                       "-nodes",
                                       "-days",
                                       "1",
                                       "-subj",
                                       "/CN=127.0.0.1",
                                       "-addext",
                                       "subjectAltName=IP:127.0.0.1",
                                       "-keyout",
                                       key.getFullPathName(),
                                       "-out",
                                       cert.getFullPathName() };
        if (!openssl.start(make) ||
            !openssl.waitForProcessToFinish(
                static_cast<int>(std::chrono::milliseconds(tq::test::hangGuard).count())) ||
            !cert.existsAsFile())
            return;
        if (!server.start(juce::StringArray { "/usr/bin/python3", TQ_TEST_DIR "/update_server.py",
                                              cert.getFullPathName(), key.getFullPathName() },
                          juce::ChildProcess::wantStdOut))
            return;
        juce::String line;
        char c = 0;
        while (server.readProcessOutput(&c, 1) == 1 && c != '\n')
            line << c;
        const auto ports = juce::StringArray::fromTokens(line, " ", "");
        if (ports.size() == 2)
            base = "https://127.0.0.1:" + ports[0].toStdString();
    }

    ~LocalServers()
    {
        server.kill();
        folder.deleteRecursively();
    }

    juce::File folder, cert;
    juce::ChildProcess server;
    std::string base;
};

int plainHits(Fetcher& f, const std::string& base)
{
    const auto r = f.get(base + "/plain-hits", never);
    return r.completed ? std::stoi(r.body) : -1;
}
} // namespace

TEST(UpdateCheck, RealFetcherKeepsToHttpsTheBodyCapAndTheDeadline)
{
    LocalServers servers;
    ASSERT_FALSE(servers.base.empty()) << "the local HTTPS server did not start";
    // The exchanges that answer have all the time a busy machine needs; the deadline itself
    // is checked with a fetcher of its own, against a server that stalls far longer.
    const int patientMs = static_cast<int>(std::chrono::milliseconds(tq::test::hangGuard).count());
    Limits limits;
    limits.connectTimeoutMs = patientMs;
    limits.deadlineMs = patientMs;
    auto f = curlFetcher(limits, servers.cert.getFullPathName().toStdString());
    const auto& base = servers.base;

    // A newer version, found through the real endpoint path and one HTTPS redirect.
    Cache cache;
    const auto host = juce::String(base).fromFirstOccurrenceOf("https://", false, false);
    EXPECT_EQ(cache.latest(host, *f, 1000, never), "1.0.1");
    EXPECT_EQ(versionFromResponse(f->get(base + "/redirect-https", never)), "1.0.1");
    EXPECT_TRUE(static_cast<bool>(answer("1.0.1")["available"]));

    // A redirect to plain HTTP is refused before anything is asked there; so is a third hop.
    const auto toPlain = f->get(base + "/redirect-http", never);
    EXPECT_FALSE(toPlain.completed);
    EXPECT_EQ(versionFromResponse(toPlain), "");
    EXPECT_EQ(plainHits(*f, base), 0);
    EXPECT_FALSE(f->get(base + "/redirect-loop", never).completed);

    // An answer over 64 KiB is cut off, not collected.
    const auto big = f->get(base + "/big", never);
    EXPECT_FALSE(big.completed);
    EXPECT_LE(big.body.size(), 64u * 1024u);

    // A server that stalls (for ten minutes) runs into the one deadline.
    Limits shortLimits = limits;
    shortLimits.deadlineMs = 1500;
    auto shortDeadline = curlFetcher(shortLimits, servers.cert.getFullPathName().toStdString());
    const auto started = std::chrono::steady_clock::now();
    const auto slow = shortDeadline->get(base + "/slow", never);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(slow.completed);
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, tq::test::hangGuard);

    // A request under way ends soon after it is aborted (the last page closing): the abort
    // comes once the server has begun its stalled answer.
    const auto slowStarted = [&f, &base]
    {
        const auto r = f->get(base + "/slow-started", never);
        return r.completed ? std::stoi(r.body) : -1;
    };
    const int slowBefore = slowStarted();
    ASSERT_GE(slowBefore, 1);
    std::atomic<bool> abort { false };
    std::chrono::steady_clock::time_point abortedAt;
    std::thread stopper(
        [&abort, &abortedAt, &slowStarted, slowBefore]
        {
            const auto end = std::chrono::steady_clock::now() + tq::test::hangGuard;
            while (slowStarted() == slowBefore && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            abortedAt = std::chrono::steady_clock::now();
            abort = true;
        });
    Limits noDeadline = limits;
    noDeadline.deadlineMs = 600000; // only the abort can end it in time
    auto unlimited = curlFetcher(noDeadline, servers.cert.getFullPathName().toStdString());
    const bool completed = unlimited->get(base + "/slow", abort).completed;
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_FALSE(completed);
    EXPECT_LT(ended - abortedAt, tq::test::hangGuard);

    // The system's authorities do not know the test's certificate: no answer is trusted.
    auto system = curlFetcher(limits);
    EXPECT_FALSE(system->get(base + "/api/plugin/latest", never).completed);
}

namespace
{
/** Holds each request until it is released or aborted, and counts them. */
struct GateFetcher : Fetcher
{
    std::atomic<int> requests { 0 };
    std::atomic<bool> open { false };

    Response get(const std::string&, const std::atomic<bool>& abort) override
    {
        ++requests;
        while (!open && !abort)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return ok(R"({"linux": "1.1.0"})");
    }
};
} // namespace

TEST(UpdateCheck, ChecksTakeTurnsAndAClosedPageGetsNoAnswer)
{
    tq::test::ensureMessageThread();
    auto gate = std::make_unique<GateFetcher>();
    auto& fetcher = *gate;
    Cache cache;
    auto service = std::make_unique<Service>(std::move(gate), "updates.example", cache);
    std::vector<juce::String> answers;
    for (int i = 0; i < 2; ++i)
        service->start([&answers](const juce::var& a) { answers.push_back(juce::JSON::toString(a, true)); });
    // The second waits for the first, then finds its answer: one request, now and at the end.
    const auto end = std::chrono::steady_clock::now() + tq::test::hangGuard;
    while (fetcher.requests.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(fetcher.requests.load(), 1);
    fetcher.open = true;
    ASSERT_TRUE(tq::test::pumpUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(fetcher.requests.load(), 1);
    for (const auto& a : answers)
        EXPECT_EQ(a, R"({"available": true, "latest": "1.1.0"})");

    // The last page goes while a check is under way: the request is aborted, the worker
    // joined, and the answer dropped.
    Cache stale;
    auto held = std::make_unique<GateFetcher>();
    auto& heldFetcher = *held;
    bool answered = false;
    {
        Service closing(std::move(held), "updates.example", stale);
        closing.start([&answered](const juce::var&) { answered = true; });
        while (heldFetcher.requests.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Answers come as posted messages: once a marker posted now has run, any answer would have.
    bool marked = false;
    juce::MessageManager::callAsync([&marked] { marked = true; });
    ASSERT_TRUE(tq::test::pumpUntil([&marked] { return marked; }));
    EXPECT_FALSE(answered);
}
