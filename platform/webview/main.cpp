// The program a plug-in's web view runs in. The plug-in starts it fresh (never a fork of the
// host, whose toolkit and threads are no place for GTK 3 and WebKit) with the two pipes of
// JUCE's view protocol as arguments; it shows the page in a GtkPlug that the editor embeds
// by XEmbed, and ends when the plug-in closes its pipe, tells it to quit, or goes away.

#include <cstdio>
#include <cstring>

namespace juce
{
int juce_gtkWebkitMain(int argc, const char* argv[]);
}

int main(int argc, char* argv[])
{
    if (argc < 4 || std::strcmp(argv[1], "--juce-gtkwebkitfork-child") != 0)
    {
        std::fprintf(stderr, "tonequill-webview is started by the Tonequill plug-ins, not by hand.\n");
        return 2;
    }
    return juce::juce_gtkWebkitMain(argc, const_cast<const char**>(argv));
}
