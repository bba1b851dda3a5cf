#pragma once
// Lets a host in the same process drive the master's Learn before the page does: start a
// learn, cancel it, and read how it stands. The session host reaches it through the one C
// function each master binary exports (master/export); nothing outside the process can.

#include <juce_core/juce_core.h>

class MasterProcessor;

namespace HostControl
{
/** Every processor registers itself for its lifetime. */
void add(MasterProcessor& p);
void remove(MasterProcessor& p);

/** Runs `command` ("startLearn" with a group, -1 for every group; "cancelLearn";
    "learnStatus"; "startCapture" with the take's length in seconds, as the page asks the
    audio helper for a take; "captureStatus") on every live master of this binary. Message
    thread. The answer is a JSON object: "masters" (how many were reached) and, from the
    first master, "phase", "learned", "message", "notice" and "correctionsActive", and the
    capture's "helperAlive", "recordState", "path" and "name" of a picked-up take; with an
    unknown command, "error". */
juce::String call(const juce::String& command, int argument);
} // namespace HostControl
