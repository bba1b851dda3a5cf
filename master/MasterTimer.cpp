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
    TonequillShared::store(link.get()->amountGlobal, amountGlobalValue->load());
    TonequillShared::store(link.get()->amountEq, amountEqValue->load());
    TonequillShared::store(link.get()->amountBalance, amountBalanceValue->load());
    TonequillShared::store(link.get()->amountWidth, amountWidthValue->load());

    bool dirty = false;
    {
        const juce::ScopedLock lock(processorLock);
        dirty = profileDirty;
    }
    if (dirty)
        publishProfile();

    learn.advance();
    learn.takeSignatureWhenDue();

    // Smoothing changed since the corrections were computed.
    if (learnedRecords.learned && learn.isIdle() &&
        std::abs(smoothingChecksumNow() - smoothingChecksum) > 1e-5f)
        recomputeCorrections();

    imports.tick();

    pushCorrectionsToSlots();

    monitor.runLevelMatch(levelMatchKeyNow(), hostTransportKnown.load() && !hostPlaying.load(), mixAnalyzer,
                          timerIntervalMs);

    if (learnedRecords.learned && learn.isIdle())
        link.setCorrectionsActive(isReferenceLoaded() && !monitor.isComparing());

    // While the audio-access repair restarts the helper, the keep-alive launches none.
    helper.tick(imports.importJob().running.load(), AudioAccess::repairing.load());

    // Buffers the render thread let go of are freed here, never on the render thread.
    monitor.collectRetired();
}

float MasterProcessor::smoothingChecksumNow() const noexcept
{
    float sum = eqSmoothingValue->load();
    for (int g = 0; g < numGroups; ++g)
        sum += matchSettings.stemAmounts[static_cast<size_t>(g)][4] * 1.37f * static_cast<float>(g + 2);
    return sum;
}

float MasterProcessor::levelMatchKeyNow() const noexcept
{
    float key = amountGlobalValue->load() + 2.0f * amountEqValue->load() + 3.0f * amountBalanceValue->load() +
                5.0f * amountWidthValue->load();
    for (int g = 0; g < numGroups; ++g)
        key += matchSettings.trimDb[static_cast<size_t>(g)] * 0.013f * static_cast<float>(g + 1);
    return key;
}
