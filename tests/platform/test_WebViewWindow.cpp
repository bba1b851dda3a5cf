// The editors' web view on a real X display (the test runs under Xvfb): it exists exactly
// while its editor shows in a window, it runs in the web view program started fresh and
// leaves no process behind, and a view that cannot run says so in one line.

#include "PageTestSupport.h"

#include <platform/TonequillSinglePageBrowser.h>
#include <tests/support/TempHome.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

#include <X11/Xlib.h>

namespace juce
{
void setWebViewChildProgram(const String& program, const String& logFile);
}

namespace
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
const auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new JuceForTheseTests);

void setUpOnce()
{
    static tq::test::TempHome home;
}

struct Proc
{
    int pid, parent;
    std::string name;
};

std::vector<Proc> allProcesses()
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

/** Every live process descending from this one. */
std::set<int> descendants()
{
    const auto procs = allProcesses();
    std::set<int> ours { static_cast<int>(::getpid()) };
    for (bool grew = true; grew;)
    {
        grew = false;
        for (const auto& p : procs)
            if (ours.count(p.parent) != 0 && ours.insert(p.pid).second)
                grew = true;
    }
    ours.erase(static_cast<int>(::getpid()));
    return ours;
}

std::set<int> alive(const std::set<int>& pids)
{
    std::set<int> left;
    for (const auto& p : allProcesses())
        if (pids.count(p.pid) != 0)
            left.insert(p.pid);
    return left;
}

int childNamed(const char* prefix)
{
    for (const auto& p : allProcesses())
        if (p.parent == ::getpid() && p.name.rfind(prefix, 0) == 0)
            return p.pid;
    return 0;
}

// With a title bar: a bare top-level window asks a window manager that Xvfb lacks for its
// decorations to go.
constexpr int windowed = juce::ComponentPeer::windowHasTitleBar;

/** One thing a host does to the editor's windows, and every report the watcher has made after it. */
struct Step
{
    const char* step;
    std::function<void()> act;
    std::vector<bool> after;
};

/** Takes each step, waits for the watcher to report what it should, then a while longer for
    anything after it. */
template <size_t N> void expectReports(const std::vector<bool>& calls, const Step (&steps)[N])
{
    for (const auto& s : steps)
    {
        s.act();
        tq::test::pumpUntil([&] { return calls.size() >= s.after.size(); });
        // Longer than the watcher's look at the windows: a late or flapping report shows.
        tq::test::pumpUntil([] { return false; }, 400);
        EXPECT_EQ(calls, s.after) << s.step;
    }
}

/** A host's top-level window, made and mapped over a display connection of its own. */
class HostWindow
{
public:
    HostWindow() : display(XOpenDisplay(nullptr))
    {
        if (display == nullptr)
            return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 200, 0, 0, 0);
        XSync(display, False);
    }
    ~HostWindow()
    {
        if (display == nullptr)
            return;
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
    bool valid() const { return display != nullptr; }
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

/** A web view program that is slow to start: it waits, as long as `go` is absent, before it
    becomes the real program, and marks `waiting` once it runs. One process throughout, so
    what outlives the view is never a helper of the stand-in's own. */
struct SlowProgram
{
    juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getNonexistentChildFile("tq-slow-webview", {});
    juce::File script = folder.getChildFile("slow-webview"), waiting = folder.getChildFile("waiting"),
               go = folder.getChildFile("go");

    SlowProgram()
    {
        folder.createDirectory();
        const auto real = TonequillSinglePageBrowser::programNextToBinary();
        const juce::String text = "#!/usr/bin/python3\n"
                                  "import os, sys, time\n"
                                  "open(WAITING, 'w').close()\n"
                                  "while not os.path.exists(GO):\n"
                                  "    time.sleep(0.02)\n"
                                  "os.execv(REAL, [REAL] + sys.argv[1:])\n";
        script.replaceWithText(text.replace("WAITING", waiting.getFullPathName().quoted())
                                   .replace("GO", go.getFullPathName().quoted())
                                   .replace("REAL", real.quoted()),
                               false, false, "\n");
        script.setExecutePermission(true);
        TonequillSinglePageBrowser::prepareViews();
        juce::setWebViewChildProgram(script.getFullPathName(), TonequillSinglePageBrowser::logFile());
    }
    ~SlowProgram()
    {
        juce::setWebViewChildProgram(TonequillSinglePageBrowser::programNextToBinary(),
                                     TonequillSinglePageBrowser::logFile());
        folder.deleteRecursively();
    }
};

bool embedded(const PageWhileShown& page)
{
    return page.view() != nullptr && page.view()->getNumChildComponents() > 0;
}
} // namespace

TEST(WebViewWindow, ShownOnlyWhileTheEditorShowsInAWindow)
{
    setUpOnce();
    PluginWindow w;
    std::vector<bool> calls;
    ShowingWatcher watcher(w.editor, [&](bool shown) { calls.push_back(shown); });

    const Step steps[] = {
        // A plug-in wrapper places the editor in its own component long before any window:
        // hosts that only probe for an editor stop here.
        { "placed in the wrapper", [&] { w.wrapper.addAndMakeVisible(w.editor); }, {} },
        { "the wrapper made visible, no window", [&] { w.wrapper.setVisible(true); }, {} },
        { "the host gives it a window", [&] { w.wrapper.addToDesktop(windowed); }, { true } },
        { "the window is hidden", [&] { w.wrapper.setVisible(false); }, { true, false } },
        { "shown again", [&] { w.wrapper.setVisible(true); }, { true, false, true } },
        { "the editor is hidden", [&] { w.editor.setVisible(false); }, { true, false, true, false } },
        { "the editor shown", [&] { w.editor.setVisible(true); }, { true, false, true, false, true } },
        { "taken out of the wrapper",
          [&] { w.wrapper.removeChildComponent(&w.editor); },
          { true, false, true, false, true, false } },
        { "put back",
          [&] { w.wrapper.addAndMakeVisible(w.editor); },
          { true, false, true, false, true, false, true } },
        { "the host takes the window away (as the VST3 wrapper's removed() does)",
          [&]
          {
              w.wrapper.setVisible(false);
              w.wrapper.removeFromDesktop();
          },
          { true, false, true, false, true, false, true, false } },
    };
    expectReports(calls, steps);
}

TEST(WebViewWindow, AWindowItsHostHidesCountsAsHidden)
{
    setUpOnce();
    // The host's window, on a connection of its own as a host's toolkit has it.
    HostWindow host;
    ASSERT_TRUE(host.valid()) << "no X display";
    PluginWindow w;
    w.wrapper.addAndMakeVisible(w.editor);
    std::vector<bool> calls;
    ShowingWatcher watcher(w.editor, [&](bool shown) { calls.push_back(shown); });

    const Step steps[] = {
        { "the editor placed in the host's window, hidden", [&] { host.embed(w.wrapper); }, {} },
        // Ardour closes a VST3 plug-in's window this way: it hides it, the editor still in it.
        { "the host shows its window", [&] { host.setMapped(true); }, { true } },
        { "the host hides its window", [&] { host.setMapped(false); }, { true, false } },
        { "and shows it again", [&] { host.setMapped(true); }, { true, false, true } },
        { "the editor's own window leaves the host's",
          [&] { w.wrapper.removeFromDesktop(); },
          { true, false, true, false } },
    };
    expectReports(calls, steps);
}

TEST(WebViewWindow, ThePageRunsInTheProgramAndEndsWithTheWindow)
{
    setUpOnce();
    ASSERT_TRUE(std::filesystem::exists(TonequillSinglePageBrowser::programNextToBinary().toStdString()))
        << "the web view program is not beside the test";
    PluginWindow w;
    w.wrapper.addAndMakeVisible(w.editor);
    auto view = std::make_unique<PageWhileShown>(w.editor, "about:", "about:blank");
    EXPECT_EQ(view->view(), nullptr);
    EXPECT_EQ(childNamed("tonequill-webv"), 0) << "a view started before any window";

    w.wrapper.setVisible(true);
    w.wrapper.addToDesktop(windowed);
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view->view() != nullptr; }));
    std::set<int> started;
    // The program itself, and WebKit's processes under it once the page loads.
    ASSERT_TRUE(tq::test::pumpUntil(
        [&]
        {
            started = descendants();
            return childNamed("tonequill-webv") != 0 && started.size() >= 2;
        }))
        << "no web view program with WebKit under it";
    EXPECT_TRUE(view->view()->getFailure().isEmpty()) << view->view()->getFailure();

    // Hiding the window ends the view and every process it started.
    w.wrapper.setVisible(false);
    EXPECT_EQ(view->view(), nullptr);
    EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(started).empty(); }))
        << alive(started).size() << " processes outlived the view";

    // Shown again (once its window is back on screen), a fresh program; the program killed,
    // the window says so.
    w.wrapper.setVisible(true);
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view->view() != nullptr; }));
    int program = 0;
    // Killed once it showed its window (before that, it is a start that failed).
    ASSERT_TRUE(tq::test::pumpUntil(
        [&] { return embedded(*view) && (program = childNamed("tonequill-webv")) != 0; }));
    started = descendants();
    ::kill(program, SIGKILL);
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view->view()->getFailure().isNotEmpty(); }))
        << "a killed program left no word in the window";
    EXPECT_EQ(view->view()->getFailure(),
              TonequillSinglePageBrowser::failureLine("the web view program ended",
                                                      TonequillSinglePageBrowser::logFile()));
    view.reset();
    EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(started).empty(); }))
        << alive(started).size() << " processes outlived the killed program";
}

// A view program takes seconds to start (GTK, then WebKit) and may hang: the host's UI thread
// must go on meanwhile, and whatever the host does before the window arrives, the program
// must not outlive the view.
TEST(WebViewWindow, ASlowProgramNeverHoldsTheHostsUiThread)
{
    setUpOnce();
    enum class Then
    {
        windowArrives,
        editorClosedFirst,
        noWindowEver
    };
    const struct
    {
        const char* row;
        Then then;
    } rows[] = {
        { "the window id comes late: the view is embedded then", Then::windowArrives },
        { "the host closes the editor before the id comes", Then::editorClosedFirst },
        { "the program never sends its window id", Then::noWindowEver },
    };
    // A UI thread that waited for the program would stand still until the 20 s limit (the
    // stand-in starts only when let go); a busy machine's pauses stay well below this.
    constexpr juce::uint32 stallLimitMs = 10000;

    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.row);
        SlowProgram program;
        PluginWindow w;
        w.wrapper.addAndMakeVisible(w.editor);
        PageWhileShown page(w.editor, "about:", "about:blank");
        Heartbeat heartbeat;

        w.wrapper.setVisible(true);
        w.wrapper.addToDesktop(windowed);
        ASSERT_TRUE(tq::test::pumpUntil([&] { return program.waiting.exists(); }))
            << "the stand-in program never ran: "
            << (page.view() != nullptr ? page.view()->getFailure() : juce::String("no view"))
            << juce::File(TonequillSinglePageBrowser::logFile()).loadFileAsString();
        EXPECT_LT(heartbeat.longestGapMs(), stallLimitMs)
            << "the UI thread stood still while the program started";
        ASSERT_NE(page.view(), nullptr);
        EXPECT_FALSE(embedded(page));
        auto started = descendants();
        ASSERT_FALSE(started.empty()) << "the program ended before it was let go";

        switch (r.then)
        {
        case Then::windowArrives:
            program.go.create();
            EXPECT_TRUE(tq::test::pumpUntil([&] { return embedded(page); }))
                << "the late window never showed";
            EXPECT_TRUE(page.view()->getFailure().isEmpty()) << page.view()->getFailure();
            for (auto pid : descendants())
                started.insert(pid);
            w.wrapper.setVisible(false);
            break;
        case Then::editorClosedFirst:
            w.wrapper.setVisible(false);
            EXPECT_EQ(page.view(), nullptr);
            break;
        case Then::noWindowEver:
            EXPECT_TRUE(tq::test::pumpUntil([&] { return page.view()->getFailure().isNotEmpty(); }));
            EXPECT_EQ(page.view()->getFailure(), TonequillSinglePageBrowser::failureLine(
                                                     "the web view program showed no window within 20 s",
                                                     TonequillSinglePageBrowser::logFile()));
            EXPECT_FALSE(embedded(page));
            break;
        }
        EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(started).empty(); }))
            << alive(started).size() << " processes outlived the view";
        EXPECT_LT(heartbeat.longestGapMs(), stallLimitMs) << "the UI thread stood still";
        // Let go now: a stand-in still waiting would start the real program.
        program.go.create();
        EXPECT_TRUE(alive(started).empty());
    }
}

TEST(WebViewWindow, AMissingProgramIsNamedInTheWindow)
{
    setUpOnce();
    PluginWindow w;
    w.wrapper.addAndMakeVisible(w.editor);
    PageWhileShown view(w.editor, "about:", "about:blank");
    TonequillSinglePageBrowser::prepareViews();
    const auto missing = juce::File::createTempFile("absent-webview").getFullPathName();
    juce::setWebViewChildProgram(missing, TonequillSinglePageBrowser::logFile());
    w.wrapper.setVisible(true);
    w.wrapper.addToDesktop(windowed);
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view.view() != nullptr; }));
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view.view()->getFailure().isNotEmpty(); }));
    EXPECT_EQ(view.view()->getFailure(),
              TonequillSinglePageBrowser::failureLine("the web view program is missing: " + missing,
                                                      TonequillSinglePageBrowser::logFile()));
    EXPECT_TRUE(view.view()->getFailure().contains("/.config/Tonequill/webview-log.txt"));
    EXPECT_EQ(childNamed("tonequill-webv"), 0);
    juce::setWebViewChildProgram(TonequillSinglePageBrowser::programNextToBinary(),
                                 TonequillSinglePageBrowser::logFile());
}
