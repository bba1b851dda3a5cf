// brontiva-audio-helper: records what the computer plays for the plug-ins that ask for it
// through their shared blocks. It has no window; the master starts it and it quits by
// itself once no client needs it.

#include "HelperApp.h"
#include "HelperDefaults.h"
#include "HelperGlobals.h"
#include "HelperLog.h"
#include "InstanceLock.h"
#include "KsrService.h"
#include "MainLoop.h"
#include "PulseCapture.h"
#include "platform/Folders.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#ifndef TQ_HELPER_VERSION
#define TQ_HELPER_VERSION "?"
#endif

namespace
{
const char* const usageText = "usage: brontiva-audio-helper [--retry-audio-permission]\n";
}

int main(int argc, char** argv)
{
    bool retryPermission = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--retry-audio-permission") == 0)
            retryPermission = true;
        else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            std::fputs(usageText, stdout);
            return 0;
        }
        else
        {
            // Refused before the lock is taken: a mistyped start must not block the next one.
            std::fprintf(stderr, "brontiva-audio-helper: unknown argument %s\n", argv[i]);
            std::fputs(usageText, stderr);
            return 2;
        }
    }

    // No fallback folder: without our own private folder there is no lock and no log,
    // rather than a lock or log that another user could plant. Without the lock the helper
    // does not run at all: two helpers on one block would fight over every take.
    const std::string folder = tq::platform::helperFolder();
    const std::string lockPath = helper::instanceLockPath(folder);
    helper::FileLock instanceLock;
    const auto lock = instanceLock.take(lockPath, true);
    if (lock == helper::LockResult::heldByOther)
    {
        std::fputs("[Brontiva Plugins Audio Helper] another helper is already running\n", stderr);
        return 0;
    }
    if (lock != helper::LockResult::taken)
    {
        std::fprintf(stderr,
                     "[Brontiva Plugins Audio Helper] cannot take the instance lock %s; not starting\n",
                     lockPath.empty() ? "(no private folder)" : lockPath.c_str());
        return 1;
    }

    helper::HelperLog log(folder);
    helper::setProcessLog(&log);
    helper::helperLog("=== Brontiva Plugins Audio Helper %s starting (pid %d)%s ===", TQ_HELPER_VERSION,
                      static_cast<int>(::getpid()), retryPermission ? " [explicit permission retry]" : "");

    static helper::HelperGlobals globals; // outlives the take writers
    helper::MainLoop loop;
    helper::PulseCapture capture(loop);
    helper::AlwaysGranted permission;
    helper::HelperDefaults defaults(folder);
    // The second product's blocks live in a folder of its own beside ours; nothing is
    // created there until its plug-in makes its block.
    ksr::Service second(globals, capture, folder.empty() ? std::string() : folder + "/Kestrun");
    helper::HelperApp app(globals, loop, capture, permission, defaults, tq::platform::dataFolder(), &second);

    loop.onTerminationSignal([&app] { app.requestTermination(); });
    app.start(retryPermission);
    loop.run();
    app.stopStream("exiting");
    helper::setProcessLog(nullptr);
    return 0;
}
