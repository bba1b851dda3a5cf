#pragma once
// The receiver's page without its window: the two native functions the page calls and the
// page's server. The editor shows it; tests drive the functions and the page headless.

#include <platform/PageSeam.h>
#include <platform/WebPage.h>

class ReceiverProcessor;

namespace ReceiverPage
{
/** "getReceiverStatus" and "setReceiverStem", working on `processor`. */
NativeFunctionTable makeFunctions(ReceiverProcessor& processor);

/** The status object the page polls. Message thread. */
juce::var makeStatus(ReceiverProcessor& processor);

/** The page's stem argument as an assignment: numbers are truncated toward zero after
    they are brought into -1..7 (so 1e300 is 7, not undefined behaviour), numeric texts are
    parsed, true is 1, anything else 0. */
int stemArgument(const juce::var& value);

/** The page served: "receiver.html" at the root, the two functions, no sliders. */
std::unique_ptr<WebPage> make(ReceiverProcessor& processor, PageBridge::Options options = {});

/** The processor's entry for the test seam. */
PageSeam::Entry seamEntry(ReceiverProcessor& processor);
} // namespace ReceiverPage
