/*
 * Fetches the newest version over HTTPS and tells the page whether it is newer than this one.
 * Service::start runs each check on its own thread: Cache::latest answers from memory or through
 * the Fetcher, and the result is posted to the message thread. The stopping flag ends a request,
 * and the shared alive flag keeps a posted result from being delivered after the Service has gone.
 * The destructor joins the threads, which is why they may use the Service's members.
 */
#include "master/page/UpdateCheck.h"

#include "master/page/StatusValues.h"

#include <juce_events/juce_events.h>

#include <curl/curl.h>

#ifndef TQ_UPDATE_HOST
#define TQ_UPDATE_HOST ""
#endif
#ifndef TQ_UPDATE_PAGE_HOST
#define TQ_UPDATE_PAGE_HOST ""
#endif

namespace UpdateCheck
{
juce::String updateHost()
{
    return TQ_UPDATE_HOST;
}

juce::String updatePageHost()
{
    return TQ_UPDATE_PAGE_HOST;
}

namespace
{
class CurlFetcher final : public Fetcher
{
public:
    CurlFetcher(Limits l, std::string ca) : limits(l), caFile(std::move(ca))
    {
        // libcurl's global setup must come before the first handle, and call_once keeps it to a
        // single run even when fetchers are built on several threads.
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    // Blocks until the transfer ends. Only completed says that the whole body arrived: a failed
    // transfer can still leave a status and part of a body.
    Response get(const std::string& url, const std::atomic<bool>& abort) override
    {
        Response r;
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        if (curl == nullptr)
        {
            r.error = "no transfer handle";
            return r;
        }
        // Both callbacks write to or read from this local, which works because curl_easy_perform
        // returns only after the last of them.
        Transfer t { &r.body, limits.maxBodyBytes, false, &abort };
        auto* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        // Every hop HTTPS: a redirect to plain HTTP (or anything else) ends the request.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.maxRedirects);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeoutMs));
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadlineMs));
        // Keeps libcurl from using signals for its timeouts, which would disturb a process with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlFetcher::write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        // Progress calls are off by default; without this line the abort flag would never be
        // looked at during a transfer.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CurlFetcher::progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        if (!caFile.empty())
            curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());

        const auto result = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        // Tested first, because a write that returns 0 also makes the transfer fail, and curl's
        // general write error would hide the real cause.
        if (t.tooLarge)
            r.error = "answer larger than " + std::to_string(limits.maxBodyBytes) + " bytes";
        else if (result != CURLE_OK)
            r.error = curl_easy_strerror(result);
        else
            r.completed = true;
        return r;
    }

private:
    struct Transfer
    {
        std::string* body;
        size_t maxBytes;
        bool tooLarge;
        const std::atomic<bool>* abort;
    };

    static size_t write(char* data, size_t size, size_t count, void* user)
    {
        auto& t = *static_cast<Transfer*>(user);
        const size_t n = size * count;
        // A body of exactly maxBytes is accepted; the piece that would go past it is not stored at
        // all.
        if (t.body->size() + n > t.maxBytes)
        {
            t.tooLarge = true;
            return 0; // ends the transfer
        }
        t.body->append(data, n);
        return n;
    }

    static int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<Transfer*>(user)->abort->load() ? 1 : 0;
    }

    Limits limits;
    std::string caFile;
};
} // namespace

std::unique_ptr<Fetcher> curlFetcher(Limits limits, std::string caFile)
{
    return std::make_unique<CurlFetcher>(limits, std::move(caFile));
}

// An empty result means that no version is known: the transfer failed, the status was not 200, the
// body was no JSON object or the platform's entry was missing.
std::string versionFromResponse(const Response& response)
{
    if (!response.completed || response.status != 200)
        return {};
    const auto parsed = juce::JSON::parse(
        juce::String::fromUTF8(response.body.data(), static_cast<int>(response.body.size())));
    if (parsed.getDynamicObject() == nullptr)
        return {};
    const auto& version = parsed[platformKey];
    return version.isVoid() ? std::string() : version.toString().toStdString();
}

std::string Cache::latest(const juce::String& host, Fetcher& fetcher, uint32_t nowMs,
                          const std::atomic<bool>& abort)
{
    if (host.isEmpty())
        return {};
    // Held through the request, so checks running at the same time wait here and can then use the
    // answer just stored, without a request of their own.
    const std::lock_guard<std::mutex> hold(mutex);
    // Unsigned subtraction gives the right age even when the millisecond counter wraps: cached at
    // 0xFFFFFFF0 and asked at 0x10, the age is 32 ms.
    if (haveCache && static_cast<uint32_t>(nowMs - cachedAtMs) <= freshMs)
        return cachedLatest;
    // The wait for the lock may have been long, so the flag is read again before a new request
    // starts.
    if (abort.load())
        return cachedLatest;
    const auto response = fetcher.get("https://" + host.toStdString() + endpointPath, abort);
    if (abort.load())
        return cachedLatest; // cut short: nothing learned, nothing remembered
    cachedLatest = versionFromResponse(response);
    // A failed check is stored as if it were already failedAgeMs old, so it goes stale that much
    // earlier than a good answer and is retried sooner.
    cachedAtMs = cachedLatest.empty() ? nowMs - failedAgeMs : nowMs;
    haveCache = true;
    return cachedLatest;
}

juce::var answer(const std::string& latest)
{
    auto* o = new juce::DynamicObject();
    // An empty or unreadable version compares as not newer, so a failed check reports no update.
    o->setProperty("available", StatusValues::isNewerVersion(juce::String(latest), currentVersion));
    o->setProperty("latest", juce::String(latest));
    return juce::var(o);
}

Cache& processCache()
{
    static Cache cache;
    return cache;
}

Service::Service(std::unique_ptr<Fetcher> f, juce::String h, Cache& c)
    : fetcher(std::move(f)), host(std::move(h)), cache(c)
{
}

Service::~Service()
{
    // A request under way ends at its next progress call; waiting checks make none.
    stopping = true;
    // Results already posted hold their own pointer to this flag, so they can read it after the
    // Service is destroyed.
    alive->store(false);
    std::vector<Worker> all;
    {
        const std::lock_guard<std::mutex> hold(workersLock);
        all.swap(workers);
    }
    for (auto& w : all)
        if (w.thread.joinable())
            w.thread.join();
}

void Service::start(Deliver deliver)
{
    const std::lock_guard<std::mutex> hold(workersLock);
    // Joins the workers that have ended, so the list stays short.
    for (auto it = workers.begin(); it != workers.end();)
        if (it->done->load())
        {
            // Hardly waits: the worker sets done as its last step.
            it->thread.join();
            it = workers.erase(it);
        }
        else
            ++it;

    // Shared by the worker and its list entry, so it stays valid when the vector moves or erases
    // entries.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try
    {
        workers.push_back({ std::thread(
                                [this, done, deliver = std::move(deliver), stillAlive = alive]
                                {
                                    const auto latest = cache.latest(
                                        host, *fetcher, juce::Time::getMillisecondCounter(), stopping);
                                    const auto result = answer(latest);
                                    if (!stopping.load())
                                        juce::MessageManager::callAsync(
                                            [deliver, result, stillAlive]
                                            {
                                                if (stillAlive->load())
                                                    deliver(result);
                                            });
                                    done->store(true);
                                }),
                            done });
    }
    catch (const std::system_error&)
    {
        // No thread: the call stays unanswered, as the page expects of a check that fails.
    }
}

std::shared_ptr<Service> Service::shared()
{
    static std::mutex lock;
    // Holds no ownership: the Service ends with its last user and the next call builds a new one.
    // The process-wide cache outlives both, so the new one does not have to ask the server again
    // while the answer is fresh.
    static std::weak_ptr<Service> instance;
    const std::lock_guard<std::mutex> hold(lock);
    auto service = instance.lock();
    if (service == nullptr)
    {
        service = std::make_shared<Service>(curlFetcher(), updateHost(), processCache());
        instance = service;
    }
    return service;
}
} // namespace UpdateCheck
