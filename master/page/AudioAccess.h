#pragma once
// Repairing audio capture: the page's audioAccess function and the operation it runs.
// "status" and "inspect" report on the audio helper; "reconnect" (and "request") stops the
// running helper and starts it again; "reset" does the same after a confirmation. Linux
// asks no permission to record a sink monitor, so "privacy" and the permission part of
// "reset" have nothing to do and say so.
//
// The running helper is found only through the pid in its lock file, and it is signalled
// only after /proc shows that this pid runs the helper program and belongs to this user.

#include "shared/SharedBlock.h"

#include <platform/NativeFunctionTable.h>

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace AudioAccess
{
/** True while a stop-and-restart repair runs; the helper keep-alive launches nothing then. */
extern std::atomic<bool> repairing;

/** What the repair reaches outside the process; tests replace parts of it. */
struct Environment
{
    std::string executable;      // the trusted helper program, empty when none
    bool untrustedFound = false; // a helper program exists but fails the trust check
    std::string lockFile;        // the helper's instance lock, which holds its pid
    std::string procRoot = "/proc";
    TonequillShared::State* block = nullptr;
    /** Starts the helper detached; its pid or -1. */
    std::function<pid_t(const std::string& executable, const std::vector<std::string>& args)> spawn;
    int tryMs = 100;        // between two looks at a process asked to stop
    int termTries = 30;     // after SIGTERM, before SIGKILL
    int killTries = 20;     // after SIGKILL
    int startWaitMs = 3000; // for the new helper to take its lock
    /** True when a sound server (PulseAudio, or PipeWire's PulseAudio service) takes a
        connection; without one there is nothing to capture from and nothing to repair.
        Unset: assumed to answer. */
    std::function<bool()> soundServerAnswers;
};

/** Whether the sound server the helper would use accepts a connection: the sockets named by
    PULSE_SERVER, else $XDG_RUNTIME_DIR/pulse/native and $XDG_RUNTIME_DIR/pipewire-0. A
    server reached over the network is taken to answer (it cannot be checked quickly). */
bool soundServerAnswers();

/** This system: the installed helper, its lock file, the process-wide block mapping, and
    the spawn class. */
Environment systemEnvironment();

/** The result object of one action (keys in the order they are first set). Any thread. */
juce::var perform(const juce::String& action, bool confirmed, Environment& environment);
juce::var perform(const juce::String& action, bool confirmed);

/** Registers audioAccess: "status" answers at once, every other action on a worker. */
void add(NativeFunctionTable& table);

// --- the parts the repair is made of ---------------------------------------------------------
/** The pid a lock file's text names: decimal digits with optional surrounding white
    space, above 0; 0 for anything else. */
pid_t pidFromLockText(const std::string& text);
/** The pid in `lockFile`, read without following a symlink; 0 when none. */
pid_t readLockPid(const std::string& lockFile);
/** True when `pid` runs `executable` (its /proc exe link names it, also as a replaced
    file) and its real and effective user are this process's effective user. */
bool isHelperProcess(pid_t pid, const std::string& executable, const std::string& procRoot);
/** True when `pid` no longer runs: reaped here when it was our child, gone, or a zombie
    of another parent. */
bool processGone(pid_t pid, const std::string& procRoot);

// --- texts ------------------------------------------------------------------------------------
inline constexpr const char* privacyNothingToDo =
    "No privacy setting needs changing on this system. Audio capture needs no permission here.";
inline constexpr const char* resetNothingToDo =
    "No audio permission needs resetting on this system. Audio capture was restarted.";
inline constexpr const char* alreadyRunning = "Audio repair is already running. Please wait.";
} // namespace AudioAccess
