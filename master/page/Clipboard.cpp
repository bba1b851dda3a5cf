// The X11 declarations come only with this switch; no other file of ours needs them.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "master/page/Clipboard.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace Clipboard
{
bool copyText(const juce::String& text)
{
    auto* windowing = juce::XWindowSystem::getInstance();
    if (windowing == nullptr || windowing->getDisplay() == nullptr)
        return false;
    juce::SystemClipboard::copyTextToClipboard(text);
    return true;
}
} // namespace Clipboard
