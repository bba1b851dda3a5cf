#pragma once
// What the web view tests share: they run under Xvfb (with_xvfb.py) with the web view
// program copied beside the test binary, as a plug-in bundle carries it. Each test binary
// includes this once.

#include "PageTestSupport.h"

#include <platform/TonequillSinglePageBrowser.h>
#include <tests/support/TempHome.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include <X11/Xlib.h>

namespace juce
{
void setWebViewChildProgram(const String& program, const String& logFile, int64 logCapBytes);
}

namespace webview_test
{
// JUCE is shut down before the program's exit handlers run: the views leave objects that
// JUCE deletes at shutdown, and a function-static initialiser would outlive their list.
class JuceForTheseTests : public ::testing::Environment
{
public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};
inline const auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new JuceForTheseTests);

inline void setUpOnce()
{
    static tq::test::TempHome home;
}

struct Proc
{
    int pid, parent;
    std::string name;
};

inline std::vector<Proc> allProcesses()
{
    std::vector<Proc> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        std::sscanf(line.c_str() + close + 2, "%c %d", &state, &parent);
        if (state != 'Z')
            found.push_back({ std::stoi(name), parent, line.substr(open + 1, close - open - 1) });
    }
    return found;
}

/** Every live process descending from `root` (this one by default). */
inline std::set<int> descendants(int root = static_cast<int>(::getpid()))
{
    const auto procs = allProcesses();
    std::set<int> ours { root };
    for (bool grew = true; grew;)
    {
        grew = false;
        for (const auto& p : procs)
            if (ours.count(p.parent) != 0 && ours.insert(p.pid).second)
                grew = true;
    }
    ours.erase(root);
    return ours;
}

/** Those of `pids` still running (not zombies). Looks at those alone: it is asked on the
    message thread while a test measures how long that thread is held. */
inline std::set<int> alive(const std::set<int>& pids)
{
    std::set<int> left;
    for (const auto pid : pids)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        const auto close = std::getline(stat, line) ? line.rfind(')') : std::string::npos;
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z')
            left.insert(pid);
    }
    return left;
}

/** Live descendants of `root` whose name begins with `prefix`. */
inline std::set<int> descendantsNamed(const char* prefix, int root = static_cast<int>(::getpid()))
{
    const auto under = descendants(root);
    std::set<int> found;
    for (const auto& p : allProcesses())
        if (under.count(p.pid) != 0 && p.name.rfind(prefix, 0) == 0)
            found.insert(p.pid);
    return found;
}

inline int childNamed(const char* prefix)
{
    for (const auto& p : allProcesses())
        if (p.parent == ::getpid() && p.name.rfind(prefix, 0) == 0)
            return p.pid;
    return 0;
}

// With a title bar: a bare top-level window asks a window manager that Xvfb lacks for its
// decorations to go.
constexpr int windowed = juce::ComponentPeer::windowHasTitleBar;

/** A host's top-level window, made and mapped over a display connection of its own, as a
    host's toolkit has it. It hears the keys sent to it. */
class HostWindow
{
public:
    HostWindow() : display(XOpenDisplay(nullptr))
    {
        if (display == nullptr)
            return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 200, 0, 0, 0);
        XSelectInput(display, window, KeyPressMask | KeyReleaseMask);
        XSync(display, False);
    }
    ~HostWindow()
    {
        if (display == nullptr)
            return;
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    bool valid() const { return display != nullptr; }
    ::Display* connection() const { return display; }
    void embed(juce::Component& c)
    {
        c.setVisible(true);
        c.addToDesktop(0, reinterpret_cast<void*>(window));
    }
    void setMapped(bool mapped)
    {
        if (mapped)
            XMapWindow(display, window);
        else
            XUnmapWindow(display, window);
        XSync(display, False);
    }
    /** The key events that reached the window since the last call: (press?, key code). */
    std::vector<std::pair<bool, unsigned>> keys()
    {
        std::vector<std::pair<bool, unsigned>> got;
        while (XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress || event.type == KeyRelease)
                got.emplace_back(event.type == KeyPress, event.xkey.keycode);
        }
        return got;
    }

private:
    ::Display* display;
    ::Window window = 0;
};

struct PluginWindow
{
    juce::Component wrapper, editor;
    PluginWindow()
    {
        wrapper.setSize(320, 200);
        editor.setSize(320, 200);
    }
};

/** The longest the message thread went without running a timer of 10 ms: how long the host's
    UI would have stood still. */
class Heartbeat : private juce::Timer
{
public:
    Heartbeat() { startTimer(10); }
    ~Heartbeat() override { stopTimer(); }
    juce::uint32 longestGapMs() const { return longest; }

private:
    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounter();
        longest = std::max(longest, now - last);
        last = now;
    }
    juce::uint32 last = juce::Time::getMillisecondCounter(), longest = 0;
};

/** How long the message thread keeps the host's UI waiting, as a host feels it but apart from
    the machine's load: a thread posts a message every 10 ms (once the last has run), and each
    message's wait counts less the time the message thread spent waiting for a CPU (its
    run-queue delay, which the kernel keeps in schedstat). Made on the message thread. */
class UiStallProbe
{
public:
    UiStallProbe() : poster([this] { post(); }) {}
    ~UiStallProbe()
    {
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->stop = true;
        }
        state->changed.notify_all();
        poster.join();
    }
    UiStallProbe(const UiStallProbe&) = delete;
    UiStallProbe& operator=(const UiStallProbe&) = delete;

    /** The longest wait so far, in ms. */
    double longestMs() const
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        return state->longestMs;
    }

    /** Runs `work` (on the message thread, which is this one) and answers how long it held the
        thread, in ms, its waits for a CPU left out. */
    template <typename Work> double hold(Work&& work) const
    {
        const auto before = state->now();
        work();
        return state->since(before);
    }

private:
    struct State
    {
        const std::string schedstat = "/proc/self/task/" + std::to_string(::gettid()) + "/schedstat";
        std::mutex mutex;
        std::condition_variable changed;
        bool pending = false, stop = false;
        double longestMs = 0;

        struct Moment
        {
            std::chrono::steady_clock::time_point at;
            double runQueueMs;
        };
        Moment now() const
        {
            std::ifstream in(schedstat);
            unsigned long long running = 0, waiting = 0;
            in >> running >> waiting;
            return { std::chrono::steady_clock::now(), (double)waiting / 1.0e6 };
        }
        double since(const Moment& before) const
        {
            const auto after = now();
            return std::chrono::duration<double, std::milli>(after.at - before.at).count() -
                   (after.runQueueMs - before.runQueueMs);
        }
    };
    const std::shared_ptr<State> state = std::make_shared<State>();
    std::thread poster;

    void post()
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        while (!state->changed.wait_for(lock, std::chrono::milliseconds(10), [this] { return state->stop; }))
        {
            state->pending = true;
            lock.unlock();
            juce::MessageManager::callAsync(
                [s = state, posted = state->now()]
                {
                    const auto held = s->since(posted);
                    const std::lock_guard<std::mutex> done(s->mutex);
                    s->longestMs = std::max(s->longestMs, held);
                    s->pending = false;
                    s->changed.notify_all();
                });
            lock.lock();
            state->changed.wait(lock, [this] { return !state->pending || state->stop; });
        }
    }
};

/** The views started while it lives run `program` in place of the real web view program. */
class ProgramInstead
{
public:
    explicit ProgramInstead(const juce::String& program)
    {
        TonequillSinglePageBrowser::prepareViews();
        juce::setWebViewChildProgram(program, TonequillSinglePageBrowser::logFile(),
                                     TonequillSinglePageBrowser::logCapBytes);
    }
    ~ProgramInstead()
    {
        juce::setWebViewChildProgram(TonequillSinglePageBrowser::programNextToBinary(),
                                     TonequillSinglePageBrowser::logFile(),
                                     TonequillSinglePageBrowser::logCapBytes);
    }
    ProgramInstead(const ProgramInstead&) = delete;
    ProgramInstead& operator=(const ProgramInstead&) = delete;
};

/** A folder of its own for a test's stand-in programs and the marks they leave. */
struct ScratchFolder
{
    juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getNonexistentChildFile("tq-webview-test", {});
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    /** Writes an executable Python script; answers its path. */
    juce::String script(const juce::String& name, const juce::String& text) const
    {
        const auto file = folder.getChildFile(name);
        file.replaceWithText(text, false, false, "\n");
        file.setExecutePermission(true);
        return file.getFullPathName();
    }
};

inline bool embedded(const PageWhileShown& page)
{
    return page.view() != nullptr && page.view()->getNumChildComponents() > 0;
}

inline juce::String failureOf(const PageWhileShown& page)
{
    return page.view() != nullptr ? page.view()->getFailure() : juce::String();
}

inline juce::String failureLine(const juce::String& reason)
{
    return TonequillSinglePageBrowser::failureLine(reason, TonequillSinglePageBrowser::logFile());
}

/** Shows `w` in a window of its own and waits until its page's view exists. */
inline void showInAWindow(PluginWindow& w, const PageWhileShown& page)
{
    w.wrapper.setVisible(true);
    w.wrapper.addToDesktop(windowed);
    ASSERT_TRUE(tq::test::pumpUntil([&] { return page.view() != nullptr; }, 3000));
}
} // namespace webview_test
