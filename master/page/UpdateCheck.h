#pragma once
// The update check: asks the update server for the latest version of this platform, at
// most every six hours per process (ten minutes after a failure), and tells the page whether
// it is newer than ours. No update host is built in: an empty host disables the check.
//
// The answer is outside input, so the request is held short: HTTPS on every hop (a redirect
// to anything else fails), at most two redirects, a body of at most 64 KiB, one deadline for
// the whole exchange, and one request at a time in the process.

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace UpdateCheck
{
/** Our own version, compared with the server's. */
inline constexpr const char* currentVersion = "1.0.0";
/** The member of the server's answer that holds the latest version for this platform. */
inline constexpr const char* platformKey = "linux";
inline constexpr const char* endpointPath = "/api/plugin/latest";
inline constexpr const char* updatePagePath = "/tonequill/update";

/** The hosts set at build time (may name a port); empty when the build has none. */
juce::String updateHost();
juce::String updatePageHost();

struct Limits
{
    int connectTimeoutMs = 8000;
    int deadlineMs = 15000; // the whole exchange, redirects included
    size_t maxBodyBytes = 64 * 1024;
    long maxRedirects = 2;
};

struct Response
{
    bool completed = false; // the exchange ended with a final answer within the limits
    long status = 0;
    std::string body;
    std::string error; // why it did not complete
};

/** Fetches one address. `abort` ends a request under way as soon as it is set. */
class Fetcher
{
public:
    virtual ~Fetcher() = default;
    virtual Response get(const std::string& url, const std::atomic<bool>& abort) = 0;
};

/** The real fetcher, over libcurl. `caFile` replaces the system's certificate authorities
    (tests with their own server); empty keeps the system's. */
std::unique_ptr<Fetcher> curlFetcher(Limits limits = {}, std::string caFile = {});

/** The process's memory of the last answer. */
class Cache
{
public:
    /** The latest version text: the cached one while fresh, else a new request to
        https://HOST/api/plugin/latest through `fetcher`. `nowMs` is a 32-bit millisecond
        counter (it wraps). One caller at a time; the others wait and find the fresh cache.
        An empty host makes no request and answers "". */
    std::string latest(const juce::String& host, Fetcher& fetcher, uint32_t nowMs,
                       const std::atomic<bool>& abort);

    static constexpr uint32_t freshMs = 21600000;     // six hours
    static constexpr uint32_t failedAgeMs = 21000000; // a failure is asked again after ten minutes

private:
    std::mutex mutex;
    bool haveCache = false;
    std::string cachedLatest;
    uint32_t cachedAtMs = 0;
};

/** The cache every check of this process shares. */
Cache& processCache();

/** The version text of a good answer: status 200, a JSON object, its platform member as
    text; "" otherwise. */
std::string versionFromResponse(const Response& response);

/** {"available": latest is newer than ours, "latest": latest}. */
juce::var answer(const std::string& latest);

/** Runs checks on worker threads and hands each answer to the message thread. Every page
    of the process shares one; when the last page goes, a request under way is aborted and
    its worker joined, so no worker outlives the plug-in. */
class Service
{
public:
    using Deliver = std::function<void(const juce::var& answer)>;

    Service(std::unique_ptr<Fetcher> fetcher, juce::String host, Cache& cache);
    ~Service();

    /** Starts one check; `deliver` runs on the message thread with its answer, unless the
        service has gone by then. */
    void start(Deliver deliver);

    /** The service of this process, with the build's host and the real fetcher. */
    static std::shared_ptr<Service> shared();

private:
    struct Worker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::unique_ptr<Fetcher> fetcher;
    juce::String host;
    Cache& cache;
    std::atomic<bool> stopping { false };
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::mutex workersLock;
    std::vector<Worker> workers;
};
} // namespace UpdateCheck
