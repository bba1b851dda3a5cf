#pragma once
// For tests of outside input that could hang a call for good (a fifo opened for reading,
// a file of gigabytes read whole): a call that has not returned by the deadline ends the
// whole test process with what it was doing, since a thread stuck in open() or read()
// cannot be brought back.

#include "tests/support/HangGuard.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace tq::test
{
class Deadline
{
public:
    /** The deadline is the hang guard: a call that works returns long before it on any
        machine, however busy. */
    explicit Deadline(std::string what)
        : watcher(
              [this, what = std::move(what)]
              {
                  std::unique_lock guard(lock);
                  if (!wake.wait_for(guard, hangGuard, [this] { return left; }))
                  {
                      std::fprintf(stderr, "'%s' did not answer within %d s\n", what.c_str(),
                                   static_cast<int>(hangGuard.count()));
                      std::fflush(stderr);
                      std::_Exit(3);
                  }
              })
    {
    }

    ~Deadline()
    {
        {
            const std::lock_guard guard(lock);
            left = true;
        }
        wake.notify_all();
        watcher.join();
    }

    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::mutex lock;
    std::condition_variable wake;
    bool left = false;
    std::thread watcher;
};
} // namespace tq::test
