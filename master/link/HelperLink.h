#pragma once
// The master's link to the audio helper: the capture requests it writes into the block,
// the take on offer, and the client's per-tick service (heartbeat, keep-alive, pick-up).

#include "master/link/AudioHelperClient.h"

#include <juce_core/juce_core.h>

#include <memory>

class BlockLink;

class HelperLink
{
public:
    /** A null environment: the system's. */
    HelperLink(const BlockLink& block, std::unique_ptr<AudioHelperClient::Environment> environment);

    /** Asks the audio helper for a take of at most `seconds` (5..60). */
    void startCapture(int seconds);
    void stopCapture();
    /** Cancels a take and holds back the helper's late answers for a while. */
    void cancelCapture();
    /** Forgets the take on offer; `deleteFile` removes its file too. */
    void forgetTake(bool deleteFile);
    juce::String pendingTakePath() const;
    juce::String pendingTakeName() const;
    /** The capture area as the helper client saw it at its last tick. */
    CaptureStatus captureStatus() const { return helper.captureClient.read(); }
    /** The capture area as it stands now. */
    CaptureStatus captureAreaNow() const;
    /** Keeps the helper's record monitor running for three more seconds. */
    void pingRecordMonitor();
    /** The timer's service of the capture area. */
    void tick(bool importRunning, bool repairRunning);

    /** Offers the take at `path` named `name`, as the client's pick-up of a finished
        capture does. */
    void offerTake(const juce::String& path, const juce::String& name);

private:
    const BlockLink& blockLink;
    AudioHelperClient helper;
};
