#include "TonequillSinglePageBrowser.h"

#include "Spawn.h"

namespace
{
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
