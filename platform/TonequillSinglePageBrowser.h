#pragma once
// The web view both editors show: JUCE's WebKitGTK view kept on one page. Only the page's
// own address (and about: pages) may load inside it; web and mail links go to the desktop's
// handler through xdg-open, everything else is refused.
//
// The view itself runs in the web view program shipped next to the plug-in's binary (see
// platform/webview), started fresh for each view and embedded by XEmbed; a view that cannot
// start, or whose program ends, leaves one line in the window saying so and naming the log.

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>

class TonequillSinglePageBrowser : public juce::WebBrowserComponent
{
public:
    /** `root` is the page's address (the bridge's root URL). */
    TonequillSinglePageBrowser(const juce::WebBrowserComponent::Options& options, juce::String root);
    ~TonequillSinglePageBrowser() override;

    bool pageAboutToLoad(const juce::String& newURL) override;
    void newWindowAttemptingToLoad(const juce::String& newURL) override;
    void paint(juce::Graphics& g) override;

    /** The view could not start or its program ended: shows `failureLine(reason)`. */
    void showFailure(const juce::String& reason);
    const juce::String& getFailure() const { return failure; }

    /** The line a failed view shows: what failed and where the web view program's log is. */
    static juce::String failureLine(const juce::String& reason, const juce::String& logFile);
    /** The web view program's log: its standard output and error (and WebKit's processes'),
        appended; at logCapBytes it is renamed to "webview-log.txt.1" and begun afresh. */
    static juce::String logFile();
    static constexpr juce::int64 logCapBytes = 1 << 20;
    /** The pages' background (their style sheet's --tq-bg): the view shows it from the start,
        before the page paints. */
    static constexpr juce::uint32 pageBackground = 0xff0d0f12;
    /** The web view program next to the binary this code is in (the plug-in's, in its bundle). */
    static juce::String programNextToBinary();
    /** Names that program and its log to JUCE's view; done once, before the first view starts. */
    static void prepareViews();

    /** The navigation decision alone: true to load, false to refuse; `openOutside` is set
        when the address goes to the desktop's handler. */
    static bool decide(const juce::String& url, const juce::String& root, bool& openOutside);

private:
    juce::String root;
    juce::String failure;
};

/** Calls `shown(true)` when `editor` starts showing in a window on screen, and `shown(false)`
    when it stops (hidden, minimised, taken out of its window, or its window gone). Hosts make
    editors they never show: VST3 hosts to ask whether there is one, LV2's manifest step to
    ask its size, and the wrapper places the editor in its own component before any window
    exists; none of those counts as shown. A host may also hide the window it holds the editor
    in without telling it (Ardour does, closing a VST3 plug-in's window): the X windows around
    the editor are looked at a few times a second while it shows, and one hidden for a second
    counts as the editor hidden. */
class ShowingWatcher : private juce::ComponentMovementWatcher, private juce::Timer
{
public:
    ShowingWatcher(juce::Component& editor, std::function<void(bool)> shown);
    ~ShowingWatcher() override;

    bool isShown() const { return shownNow; }
    /** Checks again; the editor calls it from visibilityChanged and parentHierarchyChanged. */
    void check();

private:
    using juce::ComponentMovementWatcher::componentMovedOrResized;
    using juce::ComponentMovementWatcher::componentVisibilityChanged;
    void componentMovedOrResized(bool, bool) override {}
    void componentPeerChanged() override { check(); }
    void componentVisibilityChanged() override { check(); }
    void timerCallback() override { check(); }

    static constexpr juce::uint32 hostHideMs = 1000;

    juce::Component& editor;
    std::function<void(bool)> shown;
    bool shownNow = false;
    juce::uint32 hiddenByHostSince = 0; // when the host's window was first seen hidden
};

/** An editor's page in its web view, present exactly while the editor is shown: the view (and
    its web view program) is made when the editor shows and ended when it stops showing. */
class PageWhileShown
{
public:
    /** `root` is the bridge's root URL, `pageUrl` the page to load. */
    PageWhileShown(juce::Component& editor, juce::String root, juce::String pageUrl);
    ~PageWhileShown();

    /** The view, while there is one. */
    TonequillSinglePageBrowser* view() const { return browser.get(); }
    /** Call from the editor's resized() and its two hierarchy callbacks. */
    void layOut();
    void check() { watcher.check(); }

private:
    void setShown(bool shown);

    juce::Component& editor;
    juce::String root, pageUrl;
    std::unique_ptr<TonequillSinglePageBrowser> browser;
    ShowingWatcher watcher;
};
