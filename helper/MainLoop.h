#pragma once
// The helper's main thread: a plain loop that runs posted jobs and timers in order, and
// turns SIGTERM and SIGINT into a job of its own so they are handled between jobs, never
// inside a signal handler.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace helper
{
class MainLoop
{
public:
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    /** Runs `job` on the loop's thread, after the jobs posted before it. Any thread. */
    void post(std::function<void()> job);
    /** Runs `job` every `intervalMs` (once when `repeat` is false). Returns an id for
        cancel. Loop thread. */
    int schedule(int intervalMs, bool repeat, std::function<void()> job);
    void cancel(int id);

    /** SIGTERM and SIGINT call `handler` on the loop's thread. Call once, before run. */
    void onTerminationSignal(std::function<void()> handler);

    /** Runs until quit. */
    void run();
    /** Ends run() after the current job. Any thread. */
    void quit();

private:
    struct Timer
    {
        int64_t dueMs;
        int intervalMs;
        bool repeat;
        std::function<void()> job;
    };

    static int64_t monotonicMs();
    void wake();

    std::mutex lock;
    std::vector<std::function<void()>> jobs;
    std::map<int, Timer> timers;
    int nextTimerId = 1;
    bool quitting = false;
    int wakeFds[2] = { -1, -1 };
    std::function<void()> terminationHandler;
};
} // namespace helper
