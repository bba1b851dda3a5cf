#pragma once
// Lets a host in the same process drive the master's Learn and stem auditions before the
// page does: start a learn, cancel it, read how it stands, audition a reference stem. The
// session host reaches it through the one C function each master binary exports
// (master/export); nothing outside the process can.

#include <juce_core/juce_core.h>

class MasterProcessor;

namespace HostControl
{
/** Every processor registers itself for its lifetime. */
void add(MasterProcessor& p);
void remove(MasterProcessor& p);

/** Runs `command` ("startLearn" with a group, -1 for every group; "cancelLearn";
    "learnStatus"; "auditionStem" with a stem file index, 0..6 the groups and 7 the mix;
    "stopAudition") on every live master of this binary. Message thread. The answer is a
    JSON object: "masters" (how many were reached) and, from the first master, "phase",
    "learned", "message", "notice", "outputMode" and "correctionsActive" ("auditionStarted"
    after "auditionStem"); with an unknown command,
    "error". */
juce::String call(const juce::String& command, int argument);
} // namespace HostControl
