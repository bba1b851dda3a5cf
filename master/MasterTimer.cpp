// The master's 300 ms tick on the message thread, the level match and the comparison.

#include "MasterProcessor.h"

#include "AudioAccess.h"

#include <cmath>

void MasterProcessor::timerCallback()
{
    // Mapping: until the block maps, each tick only retries.
    if (!link.map())
        return;

    TonequillShared::store(link.get()->masterHeartbeatMs, TonequillShared::heartbeatNowMs());
    TonequillShared::store(link.get()->mixLufs, mixAnalyzer.shortTermLufs.load(std::memory_order_relaxed));
    session.publishAmounts();

    if (session.isProfileDirty())
        session.publishProfile();

    learn.advance();
    learn.takeSignatureWhenDue();

    // Smoothing changed since the corrections were computed.
    session.recomputeWhenSmoothingMoved();

    imports.tick();

    session.pushCorrectionsToSlots();

    monitor.runLevelMatch(session.levelMatchKeyNow(), transport.stopped(), mixAnalyzer, timerIntervalMs);

    if (session.learned().learned && learn.isIdle())
        link.setCorrectionsActive(session.isReferenceLoaded() && !monitor.isComparing());

    // While the audio-access repair restarts the helper, the keep-alive launches none.
    helper.tick(imports.importJob().running.load(), AudioAccess::repairing.load());

    // Buffers the render thread let go of are freed here, never on the render thread.
    monitor.collectRetired();
}
