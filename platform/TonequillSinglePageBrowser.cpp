#include "TonequillSinglePageBrowser.h"

#include "Spawn.h"

#include <dlfcn.h>

namespace
{
// JUCE loads WebKitGTK (and with it GTK and GLib) by dlopen when the first view is made, and
// unloads it when the last plug-in instance shuts JUCE down. GLib's own threads are still
// running in those libraries then, and the process crashed in unmapped code (every other
// LV2 manifest dump, which makes an editor, died this way). Once loaded they stay loaded.
void keepWebKitLoaded()
{
    for (const char* name : { "libwebkit2gtk-4.0.so", "libgtk-3.so" })
        ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

void openOutside(const juce::String& url)
{
    // An argument list, never a shell: the address cannot become a command.
    tq::platform::spawnDetached("/usr/bin/xdg-open", { url.toStdString() });
}
} // namespace

TonequillSinglePageBrowser::TonequillSinglePageBrowser(const juce::WebBrowserComponent::Options& options,
                                                       juce::String rootUrl)
    : juce::WebBrowserComponent(options), root(std::move(rootUrl))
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

bool openPageWhenPlaced(juce::Component& editor, std::unique_ptr<TonequillSinglePageBrowser>& browser,
                        const juce::String& root, const juce::String& pageUrl)
{
    if (browser != nullptr)
        return true;
    if (editor.getParentComponent() == nullptr && !editor.isOnDesktop())
        return false;
    const auto options = juce::WebBrowserComponent::Options {}.withKeepPageLoadedWhenBrowserIsHidden();
    browser = std::make_unique<TonequillSinglePageBrowser>(options, root);
    editor.addAndMakeVisible(*browser);
    browser->setBounds(editor.getLocalBounds());
    browser->goToURL(pageUrl);
    return true;
}
