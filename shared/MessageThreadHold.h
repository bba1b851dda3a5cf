#pragma once
// Rule for every processor and everything it owns: its timers, async updates and workers
// are stopped in its destructor while a MessageThreadHold, its first member, keeps the
// plug-in's message thread parked, and no callback of it may run once the destructor has
// started.
//
// A plug-in's timers run on the JUCE message thread of its binary. JUCE's VST3 wrapper
// destroys the processor with that thread locked; its LV2 wrapper destroys it on the host's
// thread while a timer callback of the same processor may be running. engage() parks the
// message thread in a message of our own until the hold is destroyed; as the first member it
// is destroyed last, after every member that a callback touches.

#include <juce_events/juce_events.h>

#include <memory>

namespace TonequillShared
{
class MessageThreadHold
{
public:
    MessageThreadHold() = default;
    ~MessageThreadHold();
    MessageThreadHold(const MessageThreadHold&) = delete;
    MessageThreadHold& operator=(const MessageThreadHold&) = delete;

    /** Parks the message thread, unless this thread is it or has it locked already, or it
        does not answer within two seconds (then nothing runs there to be held). */
    void engage();

private:
    struct Parking;
    std::shared_ptr<Parking> parking;
};
} // namespace TonequillShared
