#include "platform/TimerDrive.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
struct CountingTimer : juce::Timer
{
    explicit CountingTimer(std::vector<int>& log, int id) : order(log), name(id) {}
    void timerCallback() override { order.push_back(name); }
    std::vector<int>& order;
    int name;
};
} // namespace

// Once taken over, a timer ticks once per interval of driven time, in registration order,
// however the time arrives; before that, advancing drives nothing.
TEST(TimerDrive, TicksOncePerIntervalOfDrivenTime)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    std::vector<int> order;
    CountingTimer fast(order, 100), slow(order, 300);
    TimerDrive::add(fast, 100);
    TimerDrive::add(slow, 300);

    TimerDrive::advance(1000.0);
    EXPECT_TRUE(order.empty());

    TimerDrive::takeOver();
    TimerDrive::advance(250.0); // fast at 100, 200
    EXPECT_EQ(order, (std::vector<int> { 100, 100 }));
    order.clear();
    for (int i = 0; i < 7; ++i)
        TimerDrive::advance(50.0); // to 600: fast at 300..600, slow at 300 and 600
    EXPECT_EQ(order, (std::vector<int> { 100, 300, 100, 100, 100, 300 }));
    order.clear();

    // A timer registered later starts its interval where the driven time stands, and a
    // running one is stopped so the clock never ticks it too.
    CountingTimer late(order, 7);
    late.startTimer(5);
    TimerDrive::add(late, 200);
    EXPECT_FALSE(late.isTimerRunning());
    TimerDrive::remove(fast);
    TimerDrive::advance(200.0);
    EXPECT_EQ(order, (std::vector<int> { 7 }));

    TimerDrive::remove(slow);
    TimerDrive::remove(late);
    EXPECT_EQ(TimerDrive::size(), 0);
}
