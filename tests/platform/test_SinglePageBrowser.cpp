// Where the web view may go: its own page and about: pages inside, web and mail links to the
// desktop, anything else nowhere.

#include <platform/TonequillSinglePageBrowser.h>

#include <gtest/gtest.h>

TEST(TonequillSinglePageBrowser, KeepsNavigationOnItsOwnPage)
{
    const juce::String root = "http://127.0.0.1:4000/0123456789abcdef0123456789abcdef/";
    const struct
    {
        const char* url;
        bool load, outside;
    } cases[] = {
        { "http://127.0.0.1:4000/0123456789abcdef0123456789abcdef/receiver.html", true, false },
        { "http://127.0.0.1:4000/0123456789abcdef0123456789abcdef/", true, false },
        { "about:blank", true, false },
        { "ABOUT:blank", true, false },
        { "mailto:help@example.org", false, true },
        { "MAILTO:help@example.org", false, true },
        { "https://example.org/update", false, true },
        { "HTTPS://example.org/update", false, true },
        { "http://127.0.0.1:4000/ffffffffffffffffffffffffffffffff/", false, true }, // another token
        { "HTTP://127.0.0.1:4000/0123456789abcdef0123456789abcdef/", false, true }, // root is exact case
        { "file:///etc/passwd", false, false },
        { "javascript:alert(1)", false, false },
        { "data:text/html,hi", false, false },
    };
    for (const auto& c : cases)
    {
        bool outside = true;
        EXPECT_EQ(TonequillSinglePageBrowser::decide(c.url, root, outside), c.load) << c.url;
        EXPECT_EQ(outside, c.outside) << c.url;
    }
}
