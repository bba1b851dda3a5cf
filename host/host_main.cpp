// tonequill-host: plays a session file through real plug-in binaries, headless.
//
//   tonequill-host SESSION.json [--realtime | --fast] [--report FILE]
//   tonequill-host SESSION.json --serve     (page tests: see Serve.h)

#include "Serve.h"
#include "Session.h"
#include "SessionHost.h"

#include <juce_events/juce_events.h>

#include <iostream>
#include <thread>

namespace
{
int usage()
{
    std::cerr << "usage: tonequill-host SESSION.json [--realtime | --fast] [--report FILE] | --serve\n";
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    juce::File sessionFile;
    juce::String reportPath;
    int realtime = -1; // -1: as the session says
    bool serveMode = false;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        if (arg == "--realtime")
            realtime = 1;
        else if (arg == "--fast")
            realtime = 0;
        else if (arg == "--serve")
            serveMode = true;
        else if (arg == "--report" && i + 1 < argc)
            reportPath = argv[++i];
        else if (!arg.startsWith("-") && sessionFile == juce::File())
            sessionFile = juce::File::getCurrentWorkingDirectory().getChildFile(arg);
        else
            return usage();
    }
    if (sessionFile == juce::File())
        return usage();

    const juce::ScopedJuceInitialiser_GUI juce;

    host::SessionSpec spec;
    juce::String error;
    if (!sessionFile.existsAsFile())
    {
        std::cerr << "tonequill-host: no session file " << sessionFile.getFullPathName() << "\n";
        return 1;
    }
    if (!host::parseSession(sessionFile.loadFileAsString(), sessionFile.getParentDirectory(), spec, error))
    {
        std::cerr << "tonequill-host: " << sessionFile.getFullPathName() << ": " << error << "\n";
        return 1;
    }
    if (realtime >= 0)
        spec.realtime = realtime == 1;
    if (reportPath.isNotEmpty())
        spec.report = juce::File::getCurrentWorkingDirectory().getChildFile(reportPath);

    if (serveMode)
    {
        // Plays until told to stop: real time, every track looping, no Learn, no files.
        spec.realtime = true;
        spec.seconds = 3600.0;
        spec.learn.reset();
        for (auto& track : spec.tracks)
            track.loop = true;
        host::SessionHost session;
        if (!session.load(spec, error))
        {
            std::cerr << "tonequill-host: " << error << "\n";
            return 1;
        }
        host::serve(session);
        return 0;
    }

    bool ok = true;
    {
        host::SessionHost session;
        if (!session.load(spec, error))
        {
            std::cerr << "tonequill-host: " << error << "\n";
            return 1;
        }

        // The plug-ins' timers and asynchronous updates need a dispatching message thread
        // while the render thread plays, as in a DAW.
        std::thread renderer(
            [&session]
            {
                session.render();
                juce::MessageManager::getInstance()->stopDispatchLoop();
            });
        juce::MessageManager::getInstance()->runDispatchLoop();
        renderer.join();

        ok = session.finish(error);
    }
    if (!ok)
    {
        std::cerr << "tonequill-host: " << error << "\n";
        return 1;
    }
    return 0;
}
