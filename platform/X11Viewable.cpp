// JUCE's X11 declarations are only visible with this set before its first header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "X11Viewable.h"

namespace
{
int ignoreXError(::Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

bool tq::platform::isViewableOnScreen(const juce::Component& component)
{
    if (!component.isShowing())
        return false;
    auto* peer = component.getPeer();
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (peer == nullptr || display == nullptr)
        return false;

    auto* x11 = juce::X11Symbols::getInstance();
    const auto window =
        static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle()));
    juce::XWindowSystemUtilities::ScopedXLock xLock;
    // The window may be gone with the host's around it. A host's X error handler may end the
    // process on any error (GTK's does), so the one this asking earns is swallowed; errors
    // already pending go to the host's handler first, as they would have anyway.
    x11->xSync(display, False);
    const auto previous = x11->xSetErrorHandler(ignoreXError);
    XWindowAttributes attributes {};
    const bool known = x11->xGetWindowAttributes(display, window, &attributes) != 0;
    x11->xSync(display, False);
    x11->xSetErrorHandler(previous);
    return known && attributes.map_state == IsViewable;
}
