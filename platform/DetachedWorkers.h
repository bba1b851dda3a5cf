#pragma once
// Threads that nobody waits for (audio-access repairs and the like) still must not outlive
// the plug-in's code: one process-wide owner counts them, and the last plug-in instance
// to go waits for them, with a time limit, before its library can be unloaded.

#include <functional>

namespace tq::platform
{
namespace DetachedWorkers
{
/** Runs `work` on a thread of its own that is never joined. False, and `work` not run,
    when the thread cannot be started. */
bool start(std::function<void()> work);

/** True while the last holder waits for the workers: long waits in a worker end early. */
bool stopping() noexcept;

/** Waits up to `timeoutMs` for every worker to end; true when none is left. */
bool waitForAll(int timeoutMs);

/** Held by every plug-in instance. The last one to go tells the workers to stop and
    waits for them. */
class Holder
{
public:
    explicit Holder(int waitLimitMs = 5000);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

private:
    int waitLimitMs;
};
} // namespace DetachedWorkers
} // namespace tq::platform
