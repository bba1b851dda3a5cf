#pragma once
// The plug-ins' periodic timers, which a host may drive from the time it renders instead
// of the clock. A DAW never does; the session host does, so a session that renders faster
// or slower than real time still sees the plug-ins tick once per interval of its audio.
// Learn times its passes by the rendered audio, and the receivers' mutes and levels
// reach it through their timers, so with the timers on the audio's time a session learns
// the same whatever the machine's load.
//
// The registry belongs to one binary: each plug-in binary carries its own, and the host
// reaches it through the binary's export (platform/export/TimerDriveExport.cpp).

#include <juce_events/juce_events.h>

namespace TimerDrive
{
/** Registers a timer its owner has started with `intervalMs`; once the clock is taken
    over the timer is stopped and ticks only through advance(). Message thread. */
void add(juce::Timer& timer, int intervalMs);
/** Before the timer goes. Message thread. */
void remove(juce::Timer& timer);

/** Stops every registered timer, now and for those registered later: from here on they
    tick only through advance(). Message thread. */
void takeOver();
bool isTakenOver();

/** Moves the driven time on by `ms` and runs, in registration order, the callback of each
    timer whose interval has passed since its last tick (once per interval passed). Does
    nothing unless the clock is taken over. Message thread. */
void advance(double ms);

/** How many timers are registered. */
int size();
} // namespace TimerDrive
