#pragma once
// How often the learn log takes a line. The clock comes in from outside, so a test that
// renders faster than real time runs the log on its own rendered time.

#include <atomic>
#include <cstdint>
#include <functional>

namespace Learn
{
/** Lets a line through at most once per LearnTiming::logIntervalMs of its clock. Any
    thread may ask. */
class LogThrottle
{
public:
    /** Milliseconds of a clock that never runs backwards. */
    using Clock = std::function<int64_t()>;

    explicit LogThrottle(Clock clock);

    /** True when a line may be written now; now is then the time of the last line. */
    bool admit();

    /** The process's throttle, on the steady clock: one for every master instance in the
        process, so two instances on one mix do not double the log. */
    static LogThrottle& process();

private:
    Clock clock;
    // Far enough back that the first line always passes, and far from overflowing.
    std::atomic<int64_t> lastMs { INT64_MIN / 2 };
};
} // namespace Learn
