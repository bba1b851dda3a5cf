/*
 * Limits log lines by comparing a clock with one atomic time of the last admitted line, so threads
 * share the limit without a lock.
 */
#include "master/learn/LearnLogThrottle.h"

#include "master/match/Learn.h"

#include <chrono>

namespace Learn
{
LogThrottle::LogThrottle(Clock c) : clock(std::move(c)) {}

bool LogThrottle::admit()
{
    const int64_t now = clock();
    int64_t last = lastMs.load();
    // Of two threads that read the same last time, one wins the exchange and the other is refused.
    return now - last > LearnTiming::logIntervalMs && lastMs.compare_exchange_strong(last, now);
}

LogThrottle& LogThrottle::process()
{
    static LogThrottle throttle(
        []
        {
            using namespace std::chrono;
            return static_cast<int64_t>(
                duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
        });
    return throttle;
}
} // namespace Learn
