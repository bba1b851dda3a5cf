// tonequill-host: plays a session file through real plug-in binaries, headless.
//
//   tonequill-host SESSION.json [--realtime | --fast] [--report FILE]
//   tonequill-host SESSION.json --serve     (page tests: see Serve.h)

#include "Serve.h"
#include "Session.h"
#include "SessionHost.h"

#include <juce_events/juce_events.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace
{
const char* const usageText = "usage: tonequill-host SESSION.json [--realtime | --fast] [--report FILE]\n"
                              "       tonequill-host SESSION.json --serve\n";

int usage()
{
    std::cerr << usageText;
    return 2;
}

// Temporary files of the host and its plug-ins (JUCE's LV2 hosting writes the LV2
// specification bundles into one) go into a folder of this run's own, which is removed
// when the run ends, also when it is stopped by Ctrl-C or SIGTERM. Folders left by runs
// that died otherwise are cleared at the next start.
class PrivateTempFolder
{
public:
    PrivateTempFolder()
    {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const char* tmp = std::getenv("TMPDIR");
        base = juce::File(runtime != nullptr && juce::File::isAbsolutePath(runtime)
                              ? runtime
                              : (tmp != nullptr && juce::File::isAbsolutePath(tmp) ? tmp : "/tmp"));
        clearStale();
        // A signal between making the folder and watching for it would end the run with the
        // folder left behind: the signals wait until the watch is in place.
        sigset_t stopping, before;
        sigemptyset(&stopping);
        for (int sig : stoppingSignals)
            sigaddset(&stopping, sig);
        ::pthread_sigmask(SIG_BLOCK, &stopping, &before);
        makeFolder();
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ~PrivateTempFolder()
    {
        if (folder != juce::File())
            folder.deleteRecursively();
    }
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

private:
    inline static const juce::String prefix = "tonequill-host-";
    static constexpr int stoppingSignals[] = { SIGINT, SIGTERM, SIGHUP };
    inline static int wakeFd = -1;

    void makeFolder()
    {
        std::string pattern =
            base.getChildFile(prefix + juce::String(static_cast<int>(::getpid())) + "-XXXXXX")
                .getFullPathName()
                .toStdString();
        if (::mkdtemp(pattern.data()) == nullptr)
            return; // temporary files then go where they would have gone
        folder = juce::File(pattern);
        ::setenv("TMPDIR", pattern.c_str(), 1);
        watchSignals();
    }

    void clearStale() const
    {
        for (const auto& entry :
             juce::RangedDirectoryIterator(base, false, prefix + "*", juce::File::findDirectories))
        {
            const auto name = entry.getFile().getFileName();
            const int pid = name.fromFirstOccurrenceOf(prefix, false, false)
                                .upToFirstOccurrenceOf("-", false, false)
                                .getIntValue();
            if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
                entry.getFile().deleteRecursively();
        }
    }

    // The handler only writes the signal's number into a pipe; a thread of ours removes
    // the folder and ends the process with the signal's usual status.
    void watchSignals()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        wakeFd = fds[1];
        const juce::File toRemove = folder;
        std::thread(
            [readFd = fds[0], toRemove]
            {
                unsigned char sig = 0;
                while (::read(readFd, &sig, 1) < 0 && errno == EINTR)
                {
                }
                toRemove.deleteRecursively();
                ::_exit(128 + sig);
            })
            .detach();
        struct sigaction action
        {
        };
        action.sa_handler = [](int sig)
        {
            const auto byte = static_cast<unsigned char>(sig);
            [[maybe_unused]] const auto n = ::write(wakeFd, &byte, 1);
        };
        sigemptyset(&action.sa_mask);
        for (int sig : stoppingSignals)
            ::sigaction(sig, &action, nullptr);
    }

    juce::File base, folder;
};

struct Arguments
{
    juce::File sessionFile;
    juce::String reportPath;
    int realtime = -1; // -1: as the session says
    bool serve = false;
};

// Answers -1 when the run goes on, or the exit status when it ends here.
int readArguments(int argc, char** argv, Arguments& out)
{
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        if (arg == "--help" || arg == "-h")
        {
            std::cout << usageText;
            return 0;
        }
        if (arg == "--realtime")
            out.realtime = 1;
        else if (arg == "--fast")
            out.realtime = 0;
        else if (arg == "--serve")
            out.serve = true;
        else if (arg == "--report" && i + 1 < argc)
            out.reportPath = argv[++i];
        else if (!arg.startsWith("-") && out.sessionFile == juce::File())
            out.sessionFile = juce::File::getCurrentWorkingDirectory().getChildFile(arg);
        else
        {
            if (arg.startsWith("-"))
                std::cerr << "tonequill-host: unknown option " << arg << "\n";
            return usage();
        }
    }
    return out.sessionFile == juce::File() ? usage() : -1;
}

int failed(const juce::String& error)
{
    std::cerr << "tonequill-host: " << error << "\n";
    return 1;
}

// Plays until told to stop: real time, every track looping, no Learn, no files.
int serveSession(host::SessionSpec spec)
{
    spec.realtime = true;
    spec.seconds = 3600.0;
    spec.learn.reset();
    for (auto& track : spec.tracks)
        track.loop = true;
    host::SessionHost session;
    juce::String error;
    if (!session.load(spec, error))
        return failed(error);
    host::serve(session);
    return 0;
}

int playSession(const host::SessionSpec& spec)
{
    juce::String error;
    bool ok = true;
    {
        host::SessionHost session;
        if (!session.load(spec, error))
            return failed(error);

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
    return ok ? 0 : failed(error);
}
} // namespace

int main(int argc, char** argv)
{
    Arguments args;
    if (const int status = readArguments(argc, argv, args); status >= 0)
        return status;
    // A file-size limit fails the mix's or the report's write, which is then reported and
    // the run's folder removed, rather than the run ending without a word.
    ::signal(SIGXFSZ, SIG_IGN);
    const PrivateTempFolder temporaryFiles;

    const juce::ScopedJuceInitialiser_GUI juce;

    const juce::File& sessionFile = args.sessionFile;
    host::SessionSpec spec;
    juce::String error;
    if (!sessionFile.existsAsFile())
        return failed("no session file " + sessionFile.getFullPathName());
    if (!host::parseSession(sessionFile.loadFileAsString(), sessionFile.getParentDirectory(), spec, error))
        return failed(sessionFile.getFullPathName() + ": " + error);
    if (args.realtime >= 0)
        spec.realtime = args.realtime == 1;
    if (args.reportPath.isNotEmpty())
        spec.report = juce::File::getCurrentWorkingDirectory().getChildFile(args.reportPath);
    return args.serve ? serveSession(std::move(spec)) : playSession(spec);
}
