/*
 * Turns capture commands into writes to the shared block and keeps the take on offer in the client
 * it owns. Start, stop and cancel each raise a counter of their own and do not wait for the
 * helper's answer; a finished take arrives later through tick(). The block is fetched from the
 * BlockLink at each use, so that link must outlive this object.
 */
#include "master/link/HelperLink.h"

#include "master/link/BlockLink.h"

#include <algorithm>

namespace ts = TonequillShared;

HelperLink::HelperLink(const BlockLink& block, std::unique_ptr<AudioHelperClient::Environment> environment)
    : blockLink(block),
      helper(environment != nullptr ? std::move(environment) : AudioHelperClient::systemEnvironment())
{
}

void HelperLink::startCapture(int seconds)
{
    // The limit first, then the pending time, then the request the helper watches.
    helper.captureCancelUntilMs = 0;
    if (auto* block = blockLink.get())
    {
        auto& s = *block;
        // A wish for 3 seconds becomes 5, and one for 90 becomes 60.
        ts::store(s.recordMaxSeconds, static_cast<int32_t>(std::clamp(seconds, 5, 60)));
        // This time also lets the client's keep-alive launch a helper that is not running, and
        // fail the request after 15000 ms.
        ts::word(s.pendingRequestMs).exchange(ts::preciseNowMs());
        ts::word(s.recordRequest).fetch_add(1);
    }
    helper.queryNowPlayingAsync();
}

void HelperLink::stopCapture()
{
    if (auto* block = blockLink.get())
        ts::word(block->recordStop).fetch_add(1);
}

void HelperLink::cancelCapture()
{
    if (auto* block = blockLink.get())
    {
        ts::word(block->pendingRequestMs).exchange(0);
        ts::word(block->recordCancel).fetch_add(1);
    }
    // A take picked up within the next 8000 ms is deleted by the client. startCapture() sets this
    // back to 0, so that a new take is not lost to an old cancel.
    helper.captureCancelUntilMs = ts::preciseNowMs() + 8000;
}

void HelperLink::forgetTake(bool deleteFile)
{
    // Only the helper's own take file is ever recorded here.
    if (deleteFile && !helper.pendingCapturePath.empty())
        juce::File(pendingTakePath()).deleteFile();
    helper.pendingCapturePath.clear();
    helper.pendingCaptureName.clear();
}

void HelperLink::offerTake(const juce::String& path, const juce::String& name)
{
    helper.pendingCapturePath = path.toStdString();
    helper.pendingCaptureName = name.toStdString();
}

juce::String HelperLink::pendingTakePath() const
{
    return juce::String::fromUTF8(helper.pendingCapturePath.c_str());
}

juce::String HelperLink::pendingTakeName() const
{
    return juce::String::fromUTF8(helper.pendingCaptureName.c_str());
}

CaptureStatus HelperLink::captureAreaNow() const
{
    // A client made for this call reads the link's present block, whereas captureStatus() uses the
    // one from the last tick.
    CaptureClient client;
    client.block = blockLink.get();
    return client.read();
}

void HelperLink::pingRecordMonitor()
{
    // The time also counts as a wanted capture in the keep-alive, so callers must repeat the ping
    // within three seconds to hold the monitor.
    if (auto* block = blockLink.get())
        ts::store(block->monitorUntilMs, ts::preciseNowMs() + 3000);
}

void HelperLink::tick(bool importRunning, bool repairRunning)
{
    helper.tick(blockLink.get(), importRunning, repairRunning);
}
