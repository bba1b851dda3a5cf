#pragma once
// Keeps the data folder's "stems" folder a copy of the current reference's stems. Loads
// arrive faster than folders copy, so one serial worker does the work and only the latest
// request counts: a request that arrives during a copy stops it between files, and the
// folder ends up matching the last request.

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

class StemsMirror
{
public:
    /** `target`: the folder to keep (the data folder's "stems"). */
    explicit StemsMirror(juce::File target);
    ~StemsMirror();

    StemsMirror(const StemsMirror&) = delete;
    StemsMirror& operator=(const StemsMirror&) = delete;

    /** Replaces the target with a copy of `source`'s stem files (see StemCopy: the stem
        names only, within their caps, the folder 0700 and the files 0600); an invalid or
        missing `source` leaves the target absent. Returns at once. */
    void request(const juce::File& source);

    /** Blocks until every request so far is done (tests and shutdown). */
    void waitUntilIdle();

private:
    void run();
    bool superseded();

    const juce::File target;
    std::mutex lock;
    std::condition_variable wake;
    std::optional<juce::File> pending;
    uint64_t requested = 0, finished = 0;
    bool stopping = false;
    std::thread worker;
};
