#pragma once
// Learn as the master runs it: it reads the receivers' slots and the mix analyzer into the
// step function's input, steps the run on the timer, and carries out the actions the step
// returns. What a finished learn means for the settings and the corrections is the match's:
// the driver hands it the records and the actions.

#include "master/learn/LearnLogThrottle.h"
#include "master/match/Learn.h"
#include "master/match/LearnedRecords.h"

#include "shared/BusAnalyzer.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>

class BlockLink;
class MatchSession;
class Monitoring;

class LearnDriver
{
public:
    /** What a learn reads and acts on; every part outlives the driver. */
    struct Links
    {
        BlockLink& block;
        BusAnalyzer& mix;
        Monitoring& monitor;
        /** The match: what Learn committed, which a finished learn replaces, and the loaded
            reference. */
        MatchSession& match;
        /** The rendered time in milliseconds, the clock a learn steps on. */
        const std::atomic<double>& audioMs;
        /** Spaces the lines the learn log takes. */
        Learn::LogThrottle& logThrottle;
        /** Whether the host's transport stands still. */
        std::function<bool()> paused;
    };

    explicit LearnDriver(Links links);

    /** -1 learns every group; 0..6 relearns that group. Only when Learn is idle. */
    void start(int group);
    /** Stops a running learn, keeping what was measured. */
    void cancel();
    /** One step of a running learn over the rendered time since the last. */
    void advance();
    /** What the next step would be given. */
    LearnInput readInput(float dtMs) const;

    bool isIdle() const noexcept { return learnRun.idle(); }
    /** The running or last learn: its phase, progress and messages. */
    const LearnRun& progress() const noexcept { return learnRun; }

    /** The receivers as the last learn found them: taken at its end, or a while after a
        restore, once the receivers had time to come back. */
    void takeSignatureWhenDue();
    /** Whether the receivers changed since the last learn. */
    bool isStale() const;
    const juce::String& learnedSignature() const noexcept { return signature; }
    void setLearnedSignature(const juce::String& s) { signature = s; }
    /** Timer ticks left before the signature is taken after a restore. */
    int32_t signatureDelay() const noexcept { return signatureDelayTicks; }
    void setSignatureDelay(int32_t ticks) noexcept { signatureDelayTicks = ticks; }
    /** A restored state: the run is finished when the records are learned, and the
        signature is taken again a while later. */
    void restored();

    /** The setup the user gave before Learn: drum mode (0 one kit, 1 separate drums) and the
        mask of absent groups. A new setup needs confirming again. */
    void configureSetup(int drumMode, int absentMask);
    /** Accepts the setup and clears Learn's last message. */
    void confirmSetup();
    /** The setup as a saved state holds it. */
    void restoreSetup(int drumMode, int absentMask, bool accepted);
    bool isSetupConfirmed() const noexcept { return setupAccepted.load(); }
    int setupDrumMode() const noexcept { return setupDrums.load(); }
    int setupAbsentMask() const noexcept { return setupAbsent.load(); }

private:
    void carryOut(const LearnActions& actions);
    void finish(const LearnActions& actions);

    Links links;
    LearnRun learnRun;
    std::atomic<int32_t> setupDrums { 0 };
    std::atomic<int32_t> setupAbsent { 0 };
    std::atomic<bool> setupAccepted { false };
    double lastAudioMs = 0.0;
    int32_t signatureDelayTicks = 0;
    juce::String signature;
};
