// The web view program as the host meets it (the test runs under Xvfb): a program that
// misbehaves on its pipe or names a window not its own is ended with the failure line and
// never holds the host's UI thread; its log is opened safely and capped; the view shows the
// page's background from the start; keys the page does not use reach the host's window; a
// killed web process is reloaded once; and WebKit is opened by its runtime sonames.

#include "WebViewTestSupport.h"

#include <tests/support/Deadline.h>

#include <csignal>
#include <cstring>
#include <map>
#include <regex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <X11/Xutil.h>
#include <X11/keysym.h>

using namespace webview_test;

namespace
{
// A stand-in speaking the view's pipe protocol as the program does (first its window id, then
// each command as a native size_t length and its JSON), with the way it misbehaves as the last
// word of its name: `zero`, `root` and `madeup` send a window id not of their own; `silent`
// and `flood` send a window of their own (with their process id on it, as GTK sets it) and
// then never read, or write without end.
const char* const standInScript = R"(#!/usr/bin/python3
import ctypes, json, os, select, struct, sys
BEHAVIOUR, MARKS = sys.argv[0].rsplit("-", 1)[1], os.path.dirname(sys.argv[0])
commands, replies = int(sys.argv[2]), int(sys.argv[3])

def mark(name):
    open(os.path.join(MARKS, name), "w").close()

x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = x.XCreateSimpleWindow.restype = x.XInternAtom.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x.XFlush.argtypes = [ctypes.c_void_p]
display = x.XOpenDisplay(None)
root = x.XDefaultRootWindow(display)

def own_window():
    window = x.XCreateSimpleWindow(display, root, 0, 0, 100, 100, 0, 0, 0)
    pid = ctypes.c_ulong(os.getpid())
    x.XChangeProperty(display, window, x.XInternAtom(display, b"_NET_WM_PID", 0), 6, 32, 0, ctypes.byref(pid), 1)
    x.XFlush(display)
    return window

def send(cmd, params):
    body = json.dumps({"cmd": cmd, "params": params}).encode()
    os.write(replies, struct.pack("N", len(body)) + body)

wrong = {"zero": 0, "root": root, "madeup": 0x7ffe1234}
window = wrong[BEHAVIOUR] if BEHAVIOUR in wrong else own_window()
os.write(replies, struct.pack("L", window))
mark("sent-window")
if BEHAVIOUR == "silent":
    # Sends decisions and never reads what comes back.
    n = 0
    while True:
        n += 1
        send("pageAboutToLoad", {"url": "about:blank", "decision_id": n})
elif BEHAVIOUR == "flood":
    # Writes messages as fast as the pipe takes them, for ever.
    os.set_blocking(replies, False)
    while True:
        try:
            send("pageFinishedLoading", {"url": "about:blank"})
        except BlockingIOError:
            mark("pipe-full")
            select.select([], [replies], [])
else:
    while os.read(commands, 4096):
        pass
)";

/** A PageWhileShown whose view runs the stand-in that behaves as `behaviour`. */
struct MisbehavingView
{
    ScratchFolder scratch;
    ProgramInstead instead;
    PluginWindow w;
    PageWhileShown page { w.editor, "about:", "about:blank" };

    explicit MisbehavingView(const char* behaviour)
        : instead(scratch.script(juce::String("standin-") + behaviour, standInScript))
    {
        w.wrapper.addAndMakeVisible(w.editor);
    }
    bool marked(const char* name) const { return scratch.folder.getChildFile(name).exists(); }
};

/** The colour of every pixel of `window` as the screen shows it (children included). */
std::vector<juce::uint32> screenPixels(::Display* display, ::Window window, int width, int height)
{
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    std::vector<juce::uint32> pixels;
    if (auto* image = XGetImage(display, DefaultRootWindow(display), x, y, (unsigned)width, (unsigned)height,
                                AllPlanes, ZPixmap))
    {
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column)
                pixels.push_back((juce::uint32)XGetPixel(image, column, row) & 0xffffff);
        XDestroyImage(image);
    }
    return pixels;
}

::Window windowOf(const juce::Component& c)
{
    auto* peer = c.getPeer();
    return peer != nullptr ? (::Window)(juce::pointer_sized_uint)peer->getNativeHandle() : 0;
}

bool near(juce::uint32 a, juce::uint32 b)
{
    for (int shift : { 0, 8, 16 })
        if (std::abs((int)((a >> shift) & 0xff) - (int)((b >> shift) & 0xff)) > 2)
            return false;
    return true;
}

/** The pages' background as their style sheet states it (--tq-bg), as 0xRRGGBB. */
juce::uint32 styleSheetBackground()
{
    const auto css = juce::File(TQ_WEBUI_DIR).getChildFile("style.css").loadFileAsString();
    const auto value =
        css.fromFirstOccurrenceOf("--tq-bg:", false, false).upToFirstOccurrenceOf(";", false, false);
    return (juce::uint32)value.trim().trimCharactersAtStart("#").getHexValue32();
}

/** A page of our own (a data: address, which the view lets through with its prefix as the
    root) in an editor placed in a host's window, as a plug-in's sits. */
struct HostedPage
{
    inline static const juce::String root = "data:text/html,";
    HostWindow host;
    PluginWindow w;
    PageWhileShown page;

    explicit HostedPage(const juce::String& html) : page(w.editor, root, root + html)
    {
        w.wrapper.addAndMakeVisible(w.editor);
        if (!host.valid())
            return;
        host.setMapped(true);
        host.embed(w.wrapper);
    }
    /** The screen over the editor's top left corner, `width` × `height`. */
    std::vector<juce::uint32> pixels(int width, int height) const
    {
        return screenPixels(host.connection(), windowOf(w.wrapper), width, height);
    }
};

/** Runs a command on the test's display; true when it exits 0. */
bool run(const juce::StringArray& command)
{
    juce::ChildProcess process;
    return process.start(command, 0) && process.waitForProcessToFinish(30000) && process.getExitCode() == 0;
}
} // namespace

// Each row's program names a window, or stops taking commands, or floods the pipe; the view
// must end the program, say why in the window (or close at once), and the host's UI thread
// must go on throughout.
TEST(WebViewProgram, AMisbehavingProgramIsEndedAndNeverHoldsTheHost)
{
    setUpOnce();
    enum class Then
    {
        failureShown,
        editorClosed
    };
    const struct
    {
        const char* behaviour;
        Then then;
        const char* reason;
    } rows[] = {
        { "zero", Then::failureShown, "the web view program's window is not its own" },
        { "root", Then::failureShown, "the web view program's window is not its own" },
        { "madeup", Then::failureShown, "the web view program's window is not its own" },
        { "silent", Then::failureShown, "the web view program stopped reading its commands" },
        { "flood", Then::editorClosed, nullptr },
    };
    constexpr juce::uint32 stallLimitMs = 3000;

    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.behaviour);
        // A host blocked for good on the program ends the test with the row's name.
        tq::test::Deadline deadline(std::string("the web view program that misbehaves as ") + r.behaviour);
        MisbehavingView view(r.behaviour);
        Heartbeat heartbeat;
        showInAWindow(view.w, view.page);
        ASSERT_TRUE(tq::test::pumpUntil([&] { return view.marked("sent-window"); }))
            << "the stand-in never ran: " << failureOf(view.page);
        auto started = descendants();

        switch (r.then)
        {
        case Then::failureShown:
            // The silent program is sent a decision for each of its questions until its pipe
            // is full and stays full.
            EXPECT_TRUE(tq::test::pumpUntil([&] { return failureOf(view.page).isNotEmpty(); }));
            EXPECT_EQ(failureOf(view.page), failureLine(r.reason));
            EXPECT_FALSE(embedded(view.page));
            break;
        case Then::editorClosed:
        {
            ASSERT_TRUE(tq::test::pumpUntil([&] { return view.marked("pipe-full") && embedded(view.page); }))
                << failureOf(view.page);
            const auto before = juce::Time::getMillisecondCounterHiRes();
            view.w.wrapper.setVisible(false);
            EXPECT_LT(juce::Time::getMillisecondCounterHiRes() - before, 2000.0)
                << "closing waited for the program's messages";
            EXPECT_EQ(view.page.view(), nullptr);
            break;
        }
        }
        EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(started).empty(); }))
            << alive(started).size() << " processes outlived the view";
        EXPECT_LT(heartbeat.longestGapMs(), stallLimitMs) << "the UI thread stood still";
    }
}

// The log is outside input: what lies at its name is never waited on or followed, and what
// the program and WebKit write goes into it capped, the one earlier file kept.
TEST(WebViewProgram, TheLogIsOpenedSafelyAndCapped)
{
    setUpOnce();
    const juce::File log(TonequillSinglePageBrowser::logFile()), earlier(log.getFullPathName() + ".1");
    const auto cap = TonequillSinglePageBrowser::logCapBytes;
    ScratchFolder scratch;
    const auto victim = scratch.folder.getChildFile("someone-elses-file");
    enum class At
    {
        fifo,
        symlink,
        fullLog
    };
    const struct
    {
        const char* row;
        At at;
    } rows[] = {
        { "a FIFO at the log's name", At::fifo },
        { "a link at the log's name", At::symlink },
        { "a log at its cap, and three times the cap written while the program runs", At::fullLog },
    };

    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.row);
        tq::test::Deadline deadline(r.row);
        log.deleteFile();
        earlier.deleteFile();
        victim.replaceWithText("untouched");
        switch (r.at)
        {
        case At::fifo:
            ASSERT_EQ(::mkfifo(log.getFullPathName().toRawUTF8(), 0600), 0);
            break;
        case At::symlink:
            ASSERT_TRUE(victim.createSymbolicLink(log, true));
            break;
        case At::fullLog:
            ASSERT_TRUE(log.replaceWithText(juce::String::repeatedString("x", (int)cap)));
            break;
        }

        PluginWindow w;
        w.wrapper.addAndMakeVisible(w.editor);
        PageWhileShown page(w.editor, "about:", "about:blank");
        Heartbeat heartbeat;
        showInAWindow(w, page);
        ASSERT_TRUE(tq::test::pumpUntil([&] { return embedded(page); })) << failureOf(page);
        EXPECT_LT(heartbeat.longestGapMs(), 3000u) << "the UI thread stood still";
        const auto program = childNamed("tonequill-webv");
        ASSERT_NE(program, 0);

        switch (r.at)
        {
        case At::fifo:
        {
            struct stat st
            {
            };
            EXPECT_EQ(::lstat(log.getFullPathName().toRawUTF8(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            break;
        }
        case At::symlink:
            EXPECT_TRUE(log.isSymbolicLink());
            EXPECT_EQ(victim.loadFileAsString(), "untouched");
            break;
        case At::fullLog:
        {
            // The program's first line rolls the full log over.
            const auto started = "web view " + juce::String(program) + ": started";
            ASSERT_TRUE(tq::test::pumpUntil([&] { return log.loadFileAsString().contains(started); }));
            EXPECT_EQ(earlier.getSize(), cap);
            // Written through the program's own standard error, as WebKit's processes write.
            {
                std::ofstream output("/proc/" + std::to_string(program) + "/fd/2");
                for (int line = 0; output && line < 3 * cap / 64; ++line)
                    output << juce::String(line).paddedLeft('0', 12) << std::string(51, '.') << '\n';
            }
            const auto last = juce::String(3 * cap / 64 - 1).paddedLeft('0', 12);
            // A line may be cut where the log rolled over.
            EXPECT_TRUE(tq::test::pumpUntil(
                [&] { return (earlier.loadFileAsString() + log.loadFileAsString()).contains(last); }));
            EXPECT_LE(log.getSize(), cap);
            EXPECT_LE(earlier.getSize(), cap);
            EXPECT_GT(earlier.getSize(), cap / 2) << "the earlier file is not the log's previous part";
            break;
        }
        }
        auto views = descendants();
        w.wrapper.setVisible(false);
        EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(views).empty(); }));
        log.deleteFile();
    }
}

// WebKit and GTK draw white until the page paints: the view shows the page's background from
// the moment it shows, and the page (with no background of its own) on it.
TEST(WebViewProgram, TheViewShowsThePageBackgroundFromTheStart)
{
    setUpOnce();
    const auto background = TonequillSinglePageBrowser::pageBackground & 0xffffff;
    EXPECT_EQ(background, styleSheetBackground()) << "the view's background is not the pages'";

    // A red square in the top left corner, and nothing else: what is not red is the view's.
    HostedPage hosted(
        "<div style='position:fixed;left:0;top:0;width:16px;height:16px;background:%23ff0000'></div>");
    ASSERT_TRUE(hosted.host.valid()) << "no X display";
    ASSERT_TRUE(tq::test::pumpUntil([&] { return hosted.page.view() != nullptr; }));

    // Until the editor first paints, its window shows the host's (black) background.
    int frames = 0, wrong = 0;
    bool editorPainted = false;
    juce::uint32 wrongColour = 0;
    const auto painted = tq::test::pumpUntil(
        [&]
        {
            const auto pixels = hosted.pixels(320, 200);
            if (pixels.empty())
                return false;
            ++frames;
            bool red = false, unpainted = false, other = false;
            for (size_t i = 0; i < pixels.size(); ++i)
            {
                const bool inSquare = i % 320 < 16 && i / 320 < 16;
                if (inSquare && pixels[i] == 0xff0000)
                    red = true;
                else if (pixels[i] == 0 && !editorPainted)
                    unpainted = true;
                else if (!near(pixels[i], background))
                {
                    other = true;
                    wrongColour = pixels[i];
                }
            }
            wrong += other ? 1 : 0;
            editorPainted = editorPainted || !unpainted;
            return red;
        },
        30000);
    ASSERT_TRUE(painted) << "the page never painted: " << failureOf(hosted.page);
    EXPECT_EQ(wrong, 0) << wrong << " of " << frames << " frames showed another colour, such as #"
                        << juce::String::toHexString((int)wrongColour);
}

// Space and the host's other keys work with the page focused: what the page does not use
// goes to the host's window; what it uses (typing in a field) stays with the page.
TEST(WebViewProgram, KeysThePageDoesNotUseGoToTheHostsWindow)
{
    setUpOnce();
    HostedPage hosted("<div style='position:fixed;left:0;top:0;width:16px;height:16px;background:%23ff0000'>"
                      "</div><input style='position:fixed;left:100px;top:20px;width:120px'>");
    auto& host = hosted.host;
    ASSERT_TRUE(host.valid()) << "no X display";
    ASSERT_TRUE(tq::test::pumpUntil(
        [&]
        {
            const auto pixels = hosted.pixels(4, 4);
            return !pixels.empty() && pixels[0] == 0xff0000;
        },
        30000))
        << "the page never painted: " << failureOf(hosted.page);

    const auto code = [&](KeySym key) { return (unsigned)XKeysymToKeycode(host.connection(), key); };
    const auto program = childNamed("tonequill-webv");
    const auto focusedOnPage = [&]
    {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(host.connection(), &focus, &revert);
        XClassHint hint {};
        bool page = focus > PointerRoot && XGetClassHint(host.connection(), focus, &hint) != 0 &&
                    juce::String(hint.res_name) == "tonequill-webview";
        if (hint.res_name != nullptr)
            XFree(hint.res_name);
        if (hint.res_class != nullptr)
            XFree(hint.res_class);
        return page;
    };
    const auto keysUntil = [&](unsigned key)
    {
        std::vector<std::pair<bool, unsigned>> seen;
        tq::test::pumpUntil(
            [&]
            {
                for (const auto& k : host.keys())
                    seen.push_back(k);
                return !seen.empty() && seen.back() == std::make_pair(false, key);
            },
            15000);
        return seen;
    };
    ASSERT_NE(program, 0);

    // A click on the page's empty part gives it the keyboard, as a user's does.
    ASSERT_TRUE(run({ "xdotool", "mousemove", "250", "150", "click", "1" }));
    ASSERT_TRUE(tq::test::pumpUntil(focusedOnPage)) << "the page never took the keyboard";
    ASSERT_TRUE(run({ "xdotool", "key", "space" }));
    EXPECT_EQ(keysUntil(code(XK_space)), (std::vector<std::pair<bool, unsigned>> {
                                             { true, code(XK_space) }, { false, code(XK_space) } }));
    EXPECT_TRUE(focusedOnPage()) << "the page lost the keyboard";

    // Typed into the field, the keys are the page's; the x after the click outside it is not.
    ASSERT_TRUE(run({ "xdotool", "mousemove", "150", "30", "click", "1", "type", "a b" }));
    ASSERT_TRUE(run({ "xdotool", "mousemove", "250", "150", "click", "1", "key", "x" }));
    EXPECT_EQ(keysUntil(code(XK_x)),
              (std::vector<std::pair<bool, unsigned>> { { true, code(XK_x) }, { false, code(XK_x) } }))
        << "keys typed into the field went to the host";
}

// A web process killed under the page leaves it frozen: the page is loaded again once, and
// the window says so when it dies again. (Killed while it starts, WebKit ends the whole
// program, which the window reports as such: each kill here waits for a painted page.)
TEST(WebViewProgram, AKilledWebProcessIsReplacedOnce)
{
    setUpOnce();
    // A square of a colour drawn anew by each load.
    HostedPage hosted("<div id=s style='position:fixed;left:0;top:0;width:16px;height:16px'></div>"
                      "<script>s.style.background='%23'+Math.floor(1+Math.random()*0xfffffe)"
                      ".toString(16).padStart(6,'0')</script>");
    const auto& page = hosted.page;
    ASSERT_TRUE(hosted.host.valid()) << "no X display";
    const auto background = TonequillSinglePageBrowser::pageBackground & 0xffffff;
    juce::uint32 shown = 0;
    const auto paintedAnew = [&]
    {
        const auto pixels = hosted.pixels(4, 4);
        if (pixels.empty() || pixels[0] == shown || pixels[0] == 0 || near(pixels[0], background))
            return false;
        shown = pixels[0];
        return true;
    };
    ASSERT_TRUE(tq::test::pumpUntil(paintedAnew)) << "the page never painted: " << failureOf(page);
    const auto program = childNamed("tonequill-webv");
    const auto web = descendantsNamed("WebKitWebProc", program);
    ASSERT_FALSE(web.empty());

    for (const auto pid : web)
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(tq::test::pumpUntil(paintedAnew))
        << "the page was not loaded again: " << failureOf(page) << "\n"
        << juce::File(TonequillSinglePageBrowser::logFile()).loadFileAsString();
    EXPECT_TRUE(failureOf(page).isEmpty()) << failureOf(page);
    const auto again = descendantsNamed("WebKitWebProc", program);
    EXPECT_TRUE(alive(web).empty());
    auto started = descendants();

    for (const auto pid : again)
        ::kill(pid, SIGKILL);
    ASSERT_TRUE(tq::test::pumpUntil([&] { return failureOf(page).isNotEmpty(); }));
    EXPECT_EQ(failureOf(page), failureLine("WebKit's web process ended again"))
        << juce::File(TonequillSinglePageBrowser::logFile()).loadFileAsString();
    EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(started).empty(); }))
        << alive(started).size() << " processes outlived the view";
}

// Run on its own by the test below, under the loader's trace: one page, shown until WebKit's
// web process runs under the program.
TEST(WebViewProgram, DISABLED_ShowsOnePageForTheLoadersTrace)
{
    setUpOnce();
    PluginWindow w;
    w.wrapper.addAndMakeVisible(w.editor);
    PageWhileShown page(w.editor, "about:", "about:blank");
    showInAWindow(w, page);
    ASSERT_TRUE(tq::test::pumpUntil(
        [&] { return embedded(page) && !descendantsNamed("WebKitWebProc").empty(); }, 60000))
        << failureOf(page);
    auto started = descendants();
    w.wrapper.setVisible(false);
    EXPECT_TRUE(tq::test::pumpUntil([&] { return alive(started).empty(); }));
}

// GTK and WebKitGTK are opened by the sonames their runtime packages install: the plain
// names are links of the -dev packages, which a user's machine does not have. The loader's
// own trace names what the host (this binary) and the program open.
TEST(WebViewProgram, WebKitIsOpenedByTheRuntimePackagesSonames)
{
    setUpOnce();
    ScratchFolder scratch;
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    const auto trace = scratch.folder.getChildFile("ld").getFullPathName();
    std::vector<std::string> environment { "LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + trace.toStdString() };
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_DEBUG", 8) != 0 && std::strncmp(*e, "GTEST_", 6) != 0)
            environment.emplace_back(*e);
    const std::vector<std::string> arguments { self.getFullPathName().toStdString(),
                                               "--gtest_also_run_disabled_tests",
                                               "--gtest_filter=*.DISABLED_ShowsOnePageForTheLoadersTrace" };
    const auto pointers = [](const std::vector<std::string>& strings)
    {
        std::vector<char*> p;
        for (const auto& s : strings)
            p.push_back(const_cast<char*>(s.c_str()));
        p.push_back(nullptr);
        return p;
    };
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, arguments[0].c_str(), nullptr, nullptr, pointers(arguments).data(),
                            pointers(environment).data()),
              0);
    tq::test::Deadline deadline("the page shown under the loader's trace");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the page did not show";

    // "file=NAME [0];  dynamically loaded by LOADER [0]": what each of ours asked dlopen for.
    const std::regex loaded(R"(file=(\S+) \[\d+\];\s+dynamically loaded by (\S+) \[\d+\])");
    std::map<std::string, std::set<std::string>> opened;
    for (const auto& file : scratch.folder.findChildFiles(juce::File::findFiles, false, "ld.*"))
    {
        std::ifstream in(file.getFullPathName().toStdString());
        for (std::string line; std::getline(in, line);)
        {
            std::smatch m;
            if (std::regex_search(line, m, loaded))
            {
                const auto by = juce::File(m[2].str()).getFileName().toStdString();
                if (by == "tonequill-webview" || by == self.getFileName().toStdString())
                    opened[by].insert(m[1].str());
            }
        }
    }
    const std::regex versioned(R"(.*\.so\.\d+(\.\d+)*)");
    for (const auto& by : { std::string("tonequill-webview"), self.getFileName().toStdString() })
    {
        SCOPED_TRACE(by);
        EXPECT_EQ(opened[by].count("libgtk-3.so.0"), 1u);
        EXPECT_EQ(opened[by].count("libwebkit2gtk-4.0.so.37"), 1u);
        for (const auto& name : opened[by])
            EXPECT_TRUE(name.find('/') != std::string::npos || std::regex_match(name, versioned))
                << name << " is a -dev package's name";
    }
}
