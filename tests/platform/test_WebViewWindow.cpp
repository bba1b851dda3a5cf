// The editors' web view on a real X display (the test runs under Xvfb): it exists exactly
// while its editor shows in a window, it runs in the web view program started fresh and
// leaves no process behind, and a view that cannot run says so in one line.

#include "WebViewTestSupport.h"

#include <csignal>

using namespace webview_test;

namespace juce
{
void setWebViewQuitGrace(uint32 milliseconds);
}

namespace
{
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

/** A web view program that is slow to start: it waits, as long as `go` is absent, before it
    becomes the real program, and marks `waiting` once it runs. One process throughout, so
    what outlives the view is never a helper of the stand-in's own. */
struct SlowProgram
{
    ScratchFolder scratch;
    juce::File waiting = scratch.folder.getChildFile("waiting"), go = scratch.folder.getChildFile("go");
    ProgramInstead instead { scratch.script(
        "slow-webview", juce::String("#!/usr/bin/python3\n"
                                     "import os, sys, time\n"
                                     "open(WAITING, 'w').close()\n"
                                     "while not os.path.exists(GO):\n"
                                     "    time.sleep(0.02)\n"
                                     "os.execv(REAL, [REAL] + sys.argv[1:])\n")
                            .replace("WAITING", waiting.getFullPathName().quoted())
                            .replace("GO", go.getFullPathName().quoted())
                            .replace("REAL", TonequillSinglePageBrowser::programNextToBinary().quoted())) };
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
            return childNamed("tonequill-webv") != 0 && !descendantsNamed("WebKit").empty();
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
    // Killed once it showed its window (before that, it is a start that failed).
    ASSERT_TRUE(tq::test::pumpUntil(
        [&] { return embedded(*view) && (program = childNamed("tonequill-webv")) != 0; }, 20000));
    started = descendants();
    ::kill(program, SIGKILL);
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view->view()->getFailure().isNotEmpty(); }, 15000))
        << "a killed program left no word in the window";
    EXPECT_EQ(view->view()->getFailure(), failureLine("the web view program ended"));
    view.reset();
    EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(started).empty(); }, 15000))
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
        noWindowEver,
        closedWhileRunning
    };
    const struct
    {
        const char* row;
        Then then;
    } rows[] = {
        { "the window id comes late: the view is embedded then", Then::windowArrives },
        { "the host closes the editor before the id comes", Then::editorClosedFirst },
        { "the program never sends its window id", Then::noWindowEver },
        // Closing used to wait for the program to quit (and kill it after 1.5 s); a stopped
        // program never quits by itself.
        { "the host closes a running view whose program does not quit", Then::closedWhileRunning },
    };
    // A stall shorter than any program's start, and far shorter than the 20 s limit.
    constexpr juce::uint32 stallLimitMs = 3000;
    // What closing may hold the host's UI for, from the close until the program is gone: far
    // less than a program takes to quit. Measured without the waits for a CPU, which a busy
    // machine makes as long as it likes.
    constexpr double closeLimitMs = 100.0;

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
        ASSERT_TRUE(tq::test::pumpUntil([&] { return program.waiting.exists(); }, 10000))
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
            EXPECT_TRUE(tq::test::pumpUntil([&] { return embedded(page); }, 20000))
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
            EXPECT_TRUE(tq::test::pumpUntil([&] { return page.view()->getFailure().isNotEmpty(); }, 30000));
            EXPECT_EQ(page.view()->getFailure(),
                      failureLine("the web view program showed no window within 20 s"));
            EXPECT_FALSE(embedded(page));
            break;
        case Then::closedWhileRunning:
        {
            program.go.create();
            ASSERT_TRUE(tq::test::pumpUntil([&] { return embedded(page); }, 20000));
            for (auto pid : descendants())
                started.insert(pid);
            const auto viewProgram = childNamed("tonequill-webv");
            ASSERT_NE(viewProgram, 0);
            ::kill(viewProgram, SIGSTOP);
            UiStallProbe probe;
            EXPECT_LT(probe.hold([&] { w.wrapper.setVisible(false); }), closeLimitMs)
                << "closing held the UI thread";
            EXPECT_EQ(page.view(), nullptr);
            EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(started).empty(); }, 15000))
                << alive(started).size() << " processes outlived the view";
            EXPECT_LT(probe.longestMs(), closeLimitMs) << "the UI thread stood still while the program ended";
            break;
        }
        }
        EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(started).empty(); }, 15000))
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
    const auto missing = juce::File::createTempFile("absent-webview").getFullPathName();
    ProgramInstead instead(missing);
    w.wrapper.setVisible(true);
    w.wrapper.addToDesktop(windowed);
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view.view() != nullptr; }, 3000));
    ASSERT_TRUE(tq::test::pumpUntil([&] { return view.view()->getFailure().isNotEmpty(); }, 5000));
    EXPECT_EQ(view.view()->getFailure(),
              TonequillSinglePageBrowser::failureLine("the web view program is missing: " + missing,
                                                      TonequillSinglePageBrowser::logFile()));
    EXPECT_TRUE(view.view()->getFailure().contains("/.config/Tonequill/webview-log.txt"));
    EXPECT_EQ(childNamed("tonequill-webv"), 0);
}

// Last, as it shuts JUCE's singletons down: a plug-in's library goes away once its last
// instance has, and JUCE shuts down then. A program still being ended at that moment is
// killed and reaped at once, and the thread that ends programs does not outlive it.
TEST(WebViewWindow, ShuttingJuceDownEndsTheProgramsLeftAtOnce)
{
    setUpOnce();
    const auto reaperThreads = []
    {
        int found = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            found += std::getline(comm, name) && name == "webview-reaper" ? 1 : 0;
        }
        return found;
    };
    int viewProgram = 0;
    std::set<int> started;
    // Longer than the test: the closed view's program is still being ended at shutdown.
    juce::setWebViewQuitGrace(600000);
    {
        SlowProgram program;
        program.go.create();
        PluginWindow w;
        w.wrapper.addAndMakeVisible(w.editor);
        PageWhileShown page(w.editor, "about:", "about:blank");
        showInAWindow(w, page);
        ASSERT_TRUE(tq::test::pumpUntil([&] { return embedded(page); }, 30000)) << failureOf(page);
        started = descendants();
        viewProgram = childNamed("tonequill-webv");
        ASSERT_NE(viewProgram, 0);
        // Stopped, it would be given its moment to quit before it is killed.
        ::kill(viewProgram, SIGSTOP);
        w.wrapper.setVisible(false);
        ASSERT_EQ(page.view(), nullptr);
    }
    ASSERT_TRUE(tq::test::pumpUntil([&] { return reaperThreads() == 1; }, 10000))
        << "nothing is ending the closed view's program";
    ASSERT_EQ(::kill(viewProgram, 0), 0) << "the program ended before its grace did";
    juce::DeletedAtShutdown::deleteAll();
    juce::setWebViewQuitGrace(1500);
    EXPECT_EQ(reaperThreads(), 0) << "a thread outlived JUCE";
    EXPECT_NE(::kill(viewProgram, 0), 0) << "the program was left (or left unreaped)";
    EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(started).empty(); }, 15000))
        << alive(started).size() << " processes outlived the view";
}
