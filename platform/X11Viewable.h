#pragma once
// Whether a component can be seen on the X display, as far as the windows around it go.

namespace juce
{
class Component;
}

namespace tq::platform
{
/** True when `component` is showing and the X window holding it is viewable: mapped, with
    every window above it mapped too. A host may hide (unmap) its own window around an
    editor's without telling the editor, and JUCE's isShowing() cannot see that. A window
    destroyed with the host's, before JUCE heard of it, is not viewable. */
bool isViewableOnScreen(const juce::Component& component);
} // namespace tq::platform
