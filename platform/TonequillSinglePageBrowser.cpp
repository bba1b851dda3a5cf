#include "TonequillSinglePageBrowser.h"

#include "Folders.h"
#include "Spawn.h"
#include "X11Viewable.h"

#include <dlfcn.h>

namespace juce
{
// Added to JUCE's Linux view (cmake/patches/juce-linux-webview-exec.patch).
void setWebViewChildProgram(const String& program, const String& logFile, int64 logCapBytes);
void setWebViewBackground(Colour colour);
void setWebViewChildFailureHandler(std::function<void(WebBrowserComponent&, const String&)> handler);
} // namespace juce

namespace
{
// JUCE loads WebKitGTK (and with it GTK and GLib) by dlopen when the first view is made, and
// unloads it when the last plug-in instance shuts JUCE down. GLib's own threads are still
// running in those libraries then, and the process crashed in unmapped code (every other
// LV2 manifest dump, which makes an editor, died this way). Once loaded they stay loaded.
// The names are the sonames JUCE's view opens them by (the runtime packages' own).
void keepWebKitLoaded()
{
    for (const char* name : { "libwebkit2gtk-4.0.so.37", "libgtk-3.so.0" })
        ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

} // namespace

void TonequillSinglePageBrowser::prepareViews()
{
    static const bool prepared = []
    {
        tq::platform::ensurePrivateFolder(tq::platform::settingsFolder());
        juce::setWebViewChildProgram(TonequillSinglePageBrowser::programNextToBinary(),
                                     TonequillSinglePageBrowser::logFile(),
                                     TonequillSinglePageBrowser::logCapBytes);
        juce::setWebViewBackground(juce::Colour(TonequillSinglePageBrowser::pageBackground));
        juce::setWebViewChildFailureHandler(
            [](juce::WebBrowserComponent& view, const juce::String& reason)
            {
                if (auto* ours = dynamic_cast<TonequillSinglePageBrowser*>(&view))
                    ours->showFailure(reason);
            });
        return true;
    }();
    (void)prepared;
}

namespace
{
void openOutside(const juce::String& url)
{
    // An argument list, never a shell: the address cannot become a command.
    tq::platform::spawnDetached("/usr/bin/xdg-open", { url.toStdString() });
}
} // namespace

// Runs before the base class starts the view.
static const juce::WebBrowserComponent::Options&
preparedOptions(const juce::WebBrowserComponent::Options& options)
{
    TonequillSinglePageBrowser::prepareViews();
    return options;
}

TonequillSinglePageBrowser::TonequillSinglePageBrowser(const juce::WebBrowserComponent::Options& options,
                                                       juce::String rootUrl)
    : juce::WebBrowserComponent(preparedOptions(options)), root(std::move(rootUrl))
{
    keepWebKitLoaded();
}

TonequillSinglePageBrowser::~TonequillSinglePageBrowser() = default;

bool TonequillSinglePageBrowser::decide(const juce::String& url, const juce::String& root, bool& outside)
{
    outside = false;
    if (url.startsWithIgnoreCase("mailto:"))
    {
        outside = true;
        return false;
    }
    if (root.isNotEmpty() && url.startsWith(root))
        return true;
    if (url.startsWithIgnoreCase("about:"))
        return true;
    if (url.startsWithIgnoreCase("http://") || url.startsWithIgnoreCase("https://"))
        outside = true;
    return false;
}

bool TonequillSinglePageBrowser::pageAboutToLoad(const juce::String& newURL)
{
    bool outside = false;
    const bool allow = decide(newURL, root, outside);
    if (outside)
        openOutside(newURL);
    return allow;
}

void TonequillSinglePageBrowser::newWindowAttemptingToLoad(const juce::String& newURL)
{
    bool outside = false;
    decide(newURL, root, outside);
    if (outside)
        openOutside(newURL);
}

void TonequillSinglePageBrowser::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(pageBackground));
    if (failure.isEmpty())
        return;
    g.setColour(juce::Colours::white);
    g.setFont(14.0f);
    g.drawFittedText(failure, getLocalBounds().reduced(12), juce::Justification::centred, 3);
}

void TonequillSinglePageBrowser::showFailure(const juce::String& reason)
{
    failure = failureLine(reason, logFile());
    repaint();
}

juce::String TonequillSinglePageBrowser::failureLine(const juce::String& reason, const juce::String& log)
{
    return "The page cannot be shown: " + reason + ". Log: " + log;
}

juce::String TonequillSinglePageBrowser::logFile()
{
    return juce::String::fromUTF8((tq::platform::settingsFolder() + "/webview-log.txt").c_str());
}

juce::String TonequillSinglePageBrowser::programNextToBinary()
{
    Dl_info info {};
    if (::dladdr(reinterpret_cast<const void*>(&TonequillSinglePageBrowser::programNextToBinary), &info) ==
            0 ||
        info.dli_fname == nullptr)
        return {};
    return juce::File(juce::String::fromUTF8(info.dli_fname))
        .getSiblingFile("tonequill-webview")
        .getFullPathName();
}

// ---------------------------------------------------------------------------------------

ShowingWatcher::ShowingWatcher(juce::Component& c, std::function<void(bool)> onChange)
    : juce::ComponentMovementWatcher(&c), editor(c), shown(std::move(onChange))
{
    // Often enough that a window the host hid ends its page at once to the eye.
    startTimer(300);
}

ShowingWatcher::~ShowingWatcher() = default;

void ShowingWatcher::check()
{
    // JUCE knows at once when the editor itself is hidden. A window the host hid is believed
    // only after a while: hosts unmap and map their windows again as they place them, and
    // each flicker would otherwise end the page and start it again.
    bool now = tq::platform::isViewableOnScreen(editor);
    const auto time = juce::Time::getMillisecondCounter();
    if (now || !editor.isShowing())
        hiddenByHostSince = 0;
    else if (shownNow)
    {
        if (hiddenByHostSince == 0)
            hiddenByHostSince = time;
        now = time - hiddenByHostSince < hostHideMs;
    }
    if (now == shownNow)
        return;
    shownNow = now;
    shown(now);
}

PageWhileShown::PageWhileShown(juce::Component& e, juce::String rootUrl, juce::String page)
    : editor(e), root(std::move(rootUrl)), pageUrl(std::move(page)),
      watcher(e, [this](bool shown) { setShown(shown); })
{
}

PageWhileShown::~PageWhileShown()
{
    browser.reset();
}

void PageWhileShown::layOut()
{
    watcher.check();
    if (browser != nullptr)
        browser->setBounds(editor.getLocalBounds());
}

void PageWhileShown::setShown(bool shown)
{
    if (!shown)
    {
        // Ends the web view program and with it the page; the bridge stays for the next time.
        browser.reset();
        return;
    }
    if (browser != nullptr)
        return;
    const auto options = juce::WebBrowserComponent::Options {}.withKeepPageLoadedWhenBrowserIsHidden();
    browser = std::make_unique<TonequillSinglePageBrowser>(options, root);
    editor.addAndMakeVisible(*browser);
    browser->setBounds(editor.getLocalBounds());
    browser->goToURL(pageUrl);
}
