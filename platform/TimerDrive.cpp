#include "TimerDrive.h"

#include <algorithm>
#include <vector>

namespace TimerDrive
{
namespace
{
struct Entry
{
    juce::Timer* timer = nullptr;
    double intervalMs = 0.0;
    double dueMs = 0.0; // on the driven time
};

// Only the message thread touches these.
std::vector<Entry> entries;
bool takenOver = false;
double nowMs = 0.0;
} // namespace

void add(juce::Timer& timer, int intervalMs)
{
    const double interval = std::max(intervalMs, 1);
    entries.push_back({ &timer, interval, nowMs + interval });
    if (takenOver)
        timer.stopTimer();
}

void remove(juce::Timer& timer)
{
    std::erase_if(entries, [&](const Entry& e) { return e.timer == &timer; });
}

void takeOver()
{
    takenOver = true;
    for (const auto& e : entries)
        e.timer->stopTimer();
}

bool isTakenOver()
{
    return takenOver;
}

void advance(double ms)
{
    if (!takenOver || !(ms > 0.0))
        return;
    nowMs += ms;
    // A callback may add or remove timers (a plug-in made or deleted on a tick), so every
    // round looks the next due timer up afresh.
    for (;;)
    {
        auto due =
            std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.dueMs <= nowMs; });
        if (due == entries.end())
            return;
        due->dueMs += due->intervalMs;
        due->timer->timerCallback();
    }
}

int size()
{
    return static_cast<int>(entries.size());
}
} // namespace TimerDrive
