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
        tq::test::pumpUntil([&] { return calls.size() >= s.after.size(); }, 3000);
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
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view->view() != nullptr; }, 3000));
    std::set<int> started;
    // The program itself, and WebKit's processes under it once the page loads.
    ASSERT_TRUE(tq::test::pumpUntil(
        [&]
        {
            started = descendants();
            return childNamed("tonequill-webv") != 0 && started.size() >= 2;
        },
        20000))
        << "no web view program with WebKit under it";
    EXPECT_TRUE(view->view()->getFailure().isEmpty()) << view->view()->getFailure();

    // Hiding the window ends the view and every process it started.
    w.wrapper.setVisible(false);
    EXPECT_EQ(view->view(), nullptr);
    EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(started).empty(); }, 15000))
        << alive(started).size() << " processes outlived the view";

    // Shown again (once its window is back on screen), a fresh program; the program killed,
    // the window says so.
    w.wrapper.setVisible(true);
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view->view() != nullptr; }, 3000));
    int program = 0;
    ASSERT_TRUE(tq::test::pumpUntil([&] { return (program = childNamed("tonequill-webv")) != 0; }, 20000));
    started = descendants();
    ::kill(program, SIGKILL);
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view->view()->getFailure().isNotEmpty(); }, 15000))
        << "a killed program left no word in the window";
    EXPECT_EQ(view->view()->getFailure(),
              TonequillSinglePageBrowser::failureLine("the web view program ended",
                                                      TonequillSinglePageBrowser::logFile()));
    view.reset();
    EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(started).empty(); }, 15000))
        << alive(started).size() << " processes outlived the killed program";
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
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view.view() != nullptr; }, 3000));
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view.view()->getFailure().isNotEmpty(); }, 5000));
    EXPECT_EQ(view.view()->getFailure(),
              TonequillSinglePageBrowser::failureLine("the web view program is missing: " + missing,
                                                      TonequillSinglePageBrowser::logFile()));
    EXPECT_TRUE(view.view()->getFailure().contains("/.config/Tonequill/webview-log.txt"));
    EXPECT_EQ(childNamed("tonequill-webv"), 0);
    juce::setWebViewChildProgram(TonequillSinglePageBrowser::programNextToBinary(),
                                 TonequillSinglePageBrowser::logFile());
}
