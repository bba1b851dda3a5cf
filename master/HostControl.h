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

/** Runs `command` on every live master of this binary. Message thread.
    - "startLearn" (`argument`: a group, -1 for every group), "cancelLearn", "learnStatus";
    - "startCapture" (`argument`: the take's length in seconds, as the page asks the audio
      helper for a take), "captureStatus";
    - "importReference" (`text`: the song file, `argument`: the excerpt start in seconds,
      -1 for the loudest 30 s), "cancelImport", "importStatus";
    - "loadReference" (`text`: a library entry's id): installs that entry's records as
      the reference, as loading it from the library does.
    The answer is a JSON object: "masters" (how many were reached) and, from the first
    master, "phase", "learned", "message", "notice", "correctionsActive" and "groups" (per
    stem group: "valid", and the "carrierGroups" and "includedGroups" bits of its pass), the
    capture's "helperAlive", "recordState", "path" and "name" of a picked-up take, and for
    the import commands "import" {"running", "phase", "progress", "error", "jobName"}, "started"
    (importReference) and "entries" (library ids, newest first); with an unknown command,
    or a load that fails, "error". */
juce::String call(const juce::String& command, int argument, const juce::String& text = {});
} // namespace HostControl
