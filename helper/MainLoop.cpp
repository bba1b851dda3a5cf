/*
 * Runs work on the thread that calls run(). Each pass takes the posted jobs and the due timers
 * under the lock, runs them with it released, so they may post, schedule or cancel themselves, and
 * then sleeps until the next timer, a byte in the wake pipe or one second. Posting, quitting and
 * signals all end that sleep through the pipe, where 's' stands for a signal and 'w' for a plain
 * wake-up.
 */
#include "MainLoop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace helper
{
namespace
{
// The signal handler can only write a byte; the loop does the rest.
int signalWriteFd = -1;

void onSignal(int)
{
    // write may change errno under the code that the signal interrupted, so it is put back.
    const int saved = errno;
    const char byte = 's';
    if (signalWriteFd >= 0)
    {
        [[maybe_unused]] const ssize_t n = ::write(signalWriteFd, &byte, 1);
    }
    errno = saved;
}
} // namespace

MainLoop::MainLoop()
{
    // Non-blocking at both ends: the drain in run() stops at an empty pipe, and a write to a full
    // one returns at once, which loses no wake-up because bytes are already waiting.
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        wakeFds[0] = wakeFds[1] = -1;
}

MainLoop::~MainLoop()
{
    if (terminationHandler)
    {
        // The default actions come back before the pipe closes, so no handler writes to a closed
        // descriptor.
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        signalWriteFd = -1;
    }
    for (int fd : wakeFds)
        if (fd >= 0)
            ::close(fd);
}

int64_t MainLoop::monotonicMs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void MainLoop::wake()
{
    const char byte = 'w';
    if (wakeFds[1] >= 0)
    {
        [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &byte, 1);
    }
}

void MainLoop::post(std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> g(lock);
        // The job is queued before the byte is written, so whoever drains the byte finds the job
        // on the next pass.
        jobs.push_back(std::move(job));
    }
    wake();
}

int MainLoop::schedule(int intervalMs, bool repeat, std::function<void()> job)
{
    const std::lock_guard<std::mutex> g(lock);
    const int id = nextTimerId++;
    timers[id] = Timer { monotonicMs() + intervalMs, intervalMs, repeat, std::move(job) };
    return id;
}

void MainLoop::cancel(int id)
{
    const std::lock_guard<std::mutex> g(lock);
    timers.erase(id);
}

void MainLoop::onTerminationSignal(std::function<void()> handler)
{
    terminationHandler = std::move(handler);
    signalWriteFd = wakeFds[1];
    struct sigaction sa
    {
    };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

void MainLoop::quit()
{
    {
        const std::lock_guard<std::mutex> g(lock);
        quitting = true;
    }
    wake();
}

void MainLoop::run()
{
    for (;;)
    {
        std::vector<std::function<void()>> ready;
        int64_t waitMs = 1000;
        {
            const std::lock_guard<std::mutex> g(lock);
            if (quitting)
                return;
            ready.swap(jobs);
            const int64_t now = monotonicMs();
            std::vector<int> due;
            for (auto& [id, t] : timers)
            {
                if (t.dueMs <= now)
                    due.push_back(id);
                else
                    waitMs = std::min(waitMs, t.dueMs - now);
            }
            for (int id : due)
            {
                // The job is copied: it may cancel its own timer.
                ready.push_back(
                    [this, id]
                    {
                        std::function<void()> job;
                        {
                            const std::lock_guard<std::mutex> g2(lock);
                            // Looked up again because a job earlier in this pass may have
                            // cancelled the timer.
                            auto it = timers.find(id);
                            if (it == timers.end())
                                return;
                            job = it->second.job;
                            if (it->second.repeat)
                                it->second.dueMs += it->second.intervalMs;
                            else
                                timers.erase(it);
                        }
                        job();
                    });
            }
            if (!ready.empty())
                waitMs = 0;
        }
        for (auto& job : ready)
        {
            job();
            const std::lock_guard<std::mutex> g(lock);
            // Jobs still left in this batch are dropped.
            if (quitting)
                return;
        }
        if (waitMs > 0)
        {
            pollfd p { wakeFds[0], POLLIN, 0 };
            ::poll(&p, 1, static_cast<int>(waitMs));
        }
        char buffer[64];
        bool signalled = false;
        for (;;)
        {
            const ssize_t n = ::read(wakeFds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i)
                signalled = signalled || buffer[i] == 's';
        }
        if (signalled && terminationHandler)
            terminationHandler();
    }
}
} // namespace helper
