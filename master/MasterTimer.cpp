// The master's 300 ms tick on the message thread and the small operations on the
// receivers' mute words that Learn, the comparison and the page share.

#include "MasterProcessor.h"

#include "AudioAccess.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace
{
bool isStemGroup(int stem)
{
    return stem >= 0 && stem < MasterProcessor::numGroups;
}
} // namespace

void MasterProcessor::timerCallback()
{
    // Mapping: until the block maps, each tick only retries.
    if (block == nullptr)
    {
        mapBlock();
        if (block == nullptr)
            return;
    }

    TonequillShared::store(block->masterHeartbeatMs, TonequillShared::heartbeatNowMs());
    TonequillShared::store(block->mixLufs, mixAnalyzer.shortTermLufs.load(std::memory_order_relaxed));
    TonequillShared::store(block->amountGlobal, amountGlobalValue->load());
    TonequillShared::store(block->amountEq, amountEqValue->load());
    TonequillShared::store(block->amountBalance, amountBalanceValue->load());
    TonequillShared::store(block->amountWidth, amountWidthValue->load());

    bool dirty = false;
    {
        const juce::ScopedLock lock(processorLock);
        dirty = profileDirty;
    }
    if (dirty)
        publishProfile();

    advanceLearn();

    // Learned signature, taken once the receivers had time to come back after a load.
    if (signatureDelayTicks > 0)
        --signatureDelayTicks;
    if (learnedRecords.learned && signatureDelayTicks == 0 && learnedSignature.isEmpty())
        learnedSignature = receiverSignature();

    // Smoothing changed since the corrections were computed.
    if (learnedRecords.learned && isLearnIdle() &&
        std::abs(smoothingChecksumNow() - smoothingChecksum) > 1e-5f)
        recomputeCorrections();

    if (fineMissing.exchange(false))
    {
        juce::String id;
        {
            const juce::ScopedLock lock(processorLock);
            id = reference.libraryId;
        }
        startFineBackfill(id);
    }

    pickUpFineBackfill();

    pushCorrectionsToSlots();

    runLevelMatch();

    bool loaded = false;
    {
        const juce::ScopedLock lock(processorLock);
        loaded = reference.loaded;
    }
    if (learnedRecords.learned && isLearnIdle())
        TonequillShared::store(block->correctionsActive, static_cast<int32_t>(loaded && !comparing.load()));

    // While the audio-access repair restarts the helper, the keep-alive launches none.
    audioHelper.tick(block, referenceJob.running.load(), AudioAccess::repairing.load());

    // Buffers the render thread let go of are freed here, never on the render thread.
    preview.previewBuffer.collectRetired();
    audition.stems.collectRetired();
}

void MasterProcessor::pickUpFineBackfill()
{
    if (fineBackfillId.isEmpty() || !fineBackfillDone.load())
        return;
    if (fineBackfillThread.joinable())
        fineBackfillThread.join();
    const juce::String id = std::exchange(fineBackfillId, juce::String());

    const auto fine = store->readFine(id);

    bool anyValid = false;
    {
        const juce::ScopedLock lock(processorLock);
        if (id != reference.libraryId || !reference.loaded)
            return;
        reference.fine = fine;
        anyValid = std::any_of(reference.fine.begin(), reference.fine.end(),
                               [](const TonequillShared::FinePrint& f) { return f.valid != 0; });
    }
    if (anyValid && learnedRecords.learned)
        recomputeCorrections();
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

void MasterProcessor::restartLevelMatch()
{
    levelMatchDeltaDb = 0.0f;
    levelMatchListenMs = 0.0f;
    levelMatchReady = false;
    levelMatchGainDb.exchange(0.0f);
    monitorResetRequested.exchange(true);
}

void MasterProcessor::runLevelMatch()
{
    if (!learnedRecords.learned || !isLearnIdle() || audition.auditionState.load() != AuditionStage::off ||
        preview.previewPlaying.load())
        return;
    if (hostTransportKnown.load() && !hostPlaying.load())
        return;

    const float key = levelMatchKeyNow();
    if (std::abs(key - levelMatchKey) > 1e-4f)
    {
        levelMatchKey = key;
        restartLevelMatch();
    }

    if (comparing.load() || levelMatchReady || mixAnalyzer.meterDb.load(std::memory_order_relaxed) < -60.0f)
        return;

    levelMatchListenMs += static_cast<float>(timerIntervalMs);
    if (levelMatchListenMs < 1000.0f)
    {
        monitorResetRequested.exchange(true); // the first second is discarded
        return;
    }
    if (levelMatchListenMs < 5000.0f)
        return;

    const float monitorLufs = monitorAnalyzer.integratedLufs.load(std::memory_order_relaxed);
    if (monitorLufs < -60.0f || learnedRecords.learnedMixLufs < -60.0f)
        return;
    levelMatchDeltaDb = std::clamp(monitorLufs - learnedRecords.learnedMixLufs, -12.0f, 12.0f);
    levelMatchReady = true;
    levelMatchGainDb.exchange(levelMatch.load() ? std::min(-levelMatchDeltaDb, 0.0f) : 0.0f);
}

void MasterProcessor::stopAudition()
{
    audition.auditionStem.exchange(-1);
    audition.auditionState.exchange(AuditionStage::off);
    muteReceivers(-1);
    outputMode = normalOutput;
    audition.clearPending();
}

bool MasterProcessor::publishAuditionStem(std::shared_ptr<const AuditionAudio> stem, int32_t group)
{
    return audition.publishAndStart(std::move(stem), group, outputMode);
}

void MasterProcessor::setLevelMatch(bool on)
{
    levelMatch.exchange(on);
    if (!on)
        levelMatchGainDb.exchange(0.0f);
    else if (learnedRecords.learned)
        setComparison(comparing.load());
}

void MasterProcessor::setComparison(bool before)
{
    if (!learnedRecords.learned || !isLearnIdle())
        return;

    stopAudition();

    const bool wasBefore = comparing.exchange(before);
    if (wasBefore && !before && !levelMatchReady)
        restartLevelMatch();

    if (block != nullptr)
    {
        bool loaded = false;
        {
            const juce::ScopedLock lock(processorLock);
            loaded = reference.loaded;
        }
        TonequillShared::word(block->correctionsActive).exchange(before ? 0 : static_cast<int32_t>(loaded));
    }

    float gainDb = 0.0f;
    if (levelMatch.load() && levelMatchReady)
        gainDb = before ? std::min(levelMatchDeltaDb, 0.0f) : std::min(-levelMatchDeltaDb, 0.0f);
    levelMatchGainDb.exchange(gainDb);
}

void MasterProcessor::muteReceivers(int mode)
{
    if (block == nullptr)
        return;
    if (mode == -2)
        TonequillShared::muteAll(*block);
    else
        TonequillShared::unmuteAll(*block);
}

void MasterProcessor::muteAllExcept(uint32_t slotMask)
{
    if (block != nullptr)
        TonequillShared::muteAllExcept(*block, slotMask);
}

juce::String MasterProcessor::receiverSignature() const
{
    juce::String signature;
    if (block == nullptr)
        return signature;
    const int64_t now = TonequillShared::heartbeatNowMs();
    for (int i = 0; i < TonequillShared::numSlots; ++i)
    {
        const auto& slot = block->slots[i];
        if (!TonequillShared::slotAlive(slot, now))
            continue;
        signature << i << ":" << TonequillShared::load(slot.ownerId) << ":"
                  << TonequillShared::load(slot.resolvedStem) << ";";
    }
    return signature;
}

bool MasterProcessor::hasLiveReceiver() const
{
    if (block == nullptr)
        return false;
    const int64_t now = TonequillShared::heartbeatNowMs();
    for (int i = 0; i < TonequillShared::numSlots; ++i)
        if (TonequillShared::slotAlive(block->slots[i], now) &&
            isStemGroup(TonequillShared::load(block->slots[i].resolvedStem)))
            return true;
    return false;
}
