// Each plug-in binary's export of its timers' drive (see TimerDrive.h): compiled into every
// format's binary, since the linker keeps the libraries' symbols private.

#include "platform/TimerDrive.h"

/** With `takeOver` non-zero, hands this binary's plug-in timers to the caller first; then
    advances them by `advanceMs` of rendered time. Returns how many timers the binary has.
    Call it on the message thread. */
extern "C" __attribute__((visibility("default"))) int tonequillTimerDrive(int takeOver, double advanceMs)
{
    if (takeOver != 0)
        TimerDrive::takeOver();
    TimerDrive::advance(advanceMs);
    return TimerDrive::size();
}
