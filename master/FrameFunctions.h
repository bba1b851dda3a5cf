#pragma once
// The page's functions that serve its frame rather than the match: the diagnostic sink, the
// host's name, the first-run tour, the update check and page, the clipboard, the page's own
// state and the window's drag resizing. The window functions act on the processor's open
// editor; a page without a window (headless) has no tour to show and no size to change.

#include <platform/NativeFunctionTable.h>

class MasterProcessor;

namespace FrameFunctions
{
void add(NativeFunctionTable& table, MasterProcessor& processor);
}
