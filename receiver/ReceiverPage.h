#pragma once
// The receiver's page without its window: the two native functions the page calls and the
// page's server. The editor shows it; tests drive the functions and the page headless.

#include <platform/PageSeam.h>
#include <platform/WebPage.h>

#include <cstdint>

class ReceiverProcessor;

namespace ReceiverPage
{
/** What the page shows of a receiver, read at one moment. */
struct Status
{
    int resolvedStem = -1; // the group it acts as, or -1
    int wantedStem = -1;   // the group it would act as if no other receiver covered it
    int assignedStem = -1; // the user's or master's pick, -1 automatic, 7 off
    bool covered = false;
    bool piecesElsewhere = false;
    bool drumBusElsewhere = false;
    bool valid = false; // a tick has worked the status out
    bool masterAlive = false;
    bool correcting = false;
    uint32_t sinceStartMs = 0; // since the processor was made
    float meterDb = -100.0f;   // the input's meter
};

/** "getReceiverStatus" and "setReceiverStem", working on `processor`. */
NativeFunctionTable makeFunctions(ReceiverProcessor& processor);

/** The status object the page polls. Message thread. */
juce::var makeStatus(ReceiverProcessor& processor);
/** The status object of a status read from the processor, with its track name. */
juce::var makeStatus(const Status& status, const juce::String& trackName);

/** The page's stem argument as an assignment: numbers are truncated toward zero after
    they are brought into -1..7 (so 1e300 is 7, not undefined behaviour), numeric texts are
    parsed, true is 1, anything else 0. */
int stemArgument(const juce::var& value);

/** The page served: "receiver.html" at the root, the two functions, no sliders. */
std::unique_ptr<WebPage> make(ReceiverProcessor& processor, PageBridge::Options options = {});

/** The processor's entry for the test seam. */
PageSeam::Entry seamEntry(ReceiverProcessor& processor);
} // namespace ReceiverPage
