#pragma once
// The web view both editors show: JUCE's WebKitGTK view kept on one page. Only the page's
// own address (and about: pages) may load inside it; web and mail links go to the desktop's
// handler through xdg-open, everything else is refused.

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

class TonequillSinglePageBrowser : public juce::WebBrowserComponent
{
public:
    /** `root` is the page's address (the bridge's root URL). */
    TonequillSinglePageBrowser(const juce::WebBrowserComponent::Options& options, juce::String root);
    ~TonequillSinglePageBrowser() override;

    bool pageAboutToLoad(const juce::String& newURL) override;
    void newWindowAttemptingToLoad(const juce::String& newURL) override;

    /** The navigation decision alone: true to load, false to refuse; `openOutside` is set
        when the address goes to the desktop's handler. */
    static bool decide(const juce::String& url, const juce::String& root, bool& openOutside);

private:
    juce::String root;
};

/** Gives `editor` its web view on `pageUrl` the first time the editor is placed in a window
    (call it from parentHierarchyChanged). The view starts a web process; an editor that is
    only made and dropped again, as the LV2 manifest step does to ask its size, never starts
    one. Answers true once the view exists. */
bool openPageWhenPlaced(juce::Component& editor, std::unique_ptr<TonequillSinglePageBrowser>& browser,
                        const juce::String& root, const juce::String& pageUrl);
