#pragma once
// A master processor on the mix bus of a simulated studio, in a private HOME per test
// process, with what Learn did recorded tick by tick.

#include "master/MasterProcessor.h"
#include "tests/support/SimulatedStudio.h"

#include <map>
#include <memory>
#include <vector>

namespace learntest
{
/** The processor's corrections, counting the recomputations. */
struct CountingCorrections : MatchSession::CorrectionsDriver
{
    int* recomputes = nullptr;
    void recompute(MatchSession& s) override
    {
        if (recomputes != nullptr)
            ++*recomputes;
        MatchSession::CorrectionsDriver::recompute(s);
    }
};

struct Harness
{
    Harness();
    ~Harness();

    /** Renders until `done` or `maxMs` of audio. */
    bool runUntil(const std::function<bool()>& done, double maxMs = 120000.0)
    {
        return studio.runUntil(done, maxMs);
    }
    bool idle() const { return processor->learnDriver().isIdle(); }
    uint32_t unmutedSlots() const;

    int recomputes = 0;
    // The log's clock is the rendered time, so the log keeps the pace it keeps in a host.
    Learn::LogThrottle learnLog { [this] { return static_cast<int64_t>(studio.nowMs()); } };
    std::unique_ptr<MasterProcessor> processor;
    tq::test::SimulatedStudio studio;
    std::vector<int> phases;                 // each phase Learn entered, in order
    std::map<int, uint32_t> measuredUnmuted; // group -> slots unmuted when its measuring run began
    std::vector<juce::String> messages;      // each distinct learnMessage, in order
};

/** The block of this test process (mapped in the private HOME). */
TonequillShared::State& block();
} // namespace learntest
