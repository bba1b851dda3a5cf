#pragma once
// The system clipboard, where there is one: a plug-in may run without a display (a headless
// host, a test), and then there is no clipboard to own.

#include <juce_core/juce_core.h>

namespace Clipboard
{
/** Puts `text` on the clipboard as plain text. False when there is no display. */
bool copyText(const juce::String& text);
} // namespace Clipboard
