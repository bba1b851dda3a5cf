/*
 * Connects the receiver to the shared block: it clamps, filters and combines values, and leaves
 * slot ownership and guarded copies to the shared functions. It keeps nothing between calls, so
 * the caller holds the slot index and instance id and passes in the time. Levels go out as
 * separate stores, so a reader can see values from two ticks mixed, while analysis and correction
 * are copied whole under sequence counters.
 */
#include "SlotClient.h"

#include <algorithm>

namespace SlotClient
{
using namespace TonequillShared;

int32_t clampAssignment(int32_t stem) noexcept
{
    return std::clamp<int32_t>(stem, automatic, off);
}

int claim(State& block, int32_t instanceId, int32_t assignedStem, int64_t nowMs) noexcept
{
    return claimSlot(block, instanceId, clampAssignment(assignedStem), nowMs);
}

bool stillOwned(const State& block, int index, int32_t instanceId) noexcept
{
    return ownsSlot(block, index, instanceId);
}

void release(State& block, int index, int32_t instanceId) noexcept
{
    releaseSlot(block, index, instanceId);
}

OtherSlots scanOtherSlots(const State& block, int ownIndex, int64_t nowMs) noexcept
{
    OtherSlots result;
    for (int j = 0; j < numSlots; ++j)
    {
        // A slot that is not alive is passed over whatever stem it holds. An `ownIndex` of -1
        // excludes no slot.
        if (j == ownIndex || !slotAlive(block.slots[j], nowMs))
            continue;
        // Unsigned, so that -1 becomes 4294967295 and fails the `< 3` test instead of counting as
        // a piece.
        const auto stem = static_cast<uint32_t>(load(block.slots[j].resolvedStem));
        if (stem < 3)
            result.piecesElsewhere = true;
        if (stem == drumBus)
            result.drumBusElsewhere = true;
    }
    return result;
}

bool masterAlive(const State& block, int64_t nowMs) noexcept
{
    // Qualified because the plain name would also find this wrapper.
    return TonequillShared::masterAlive(block, nowMs);
}

void publishLevels(ReceiverSlot& slot, int64_t nowMs, int32_t resolvedStem, const Levels& levels) noexcept
{
    store(slot.heartbeatMs, nowMs, std::memory_order_release);
    store(slot.reserved16, int32_t { 0 });
    store(slot.resolvedStem, resolvedStem);
    store(slot.shortTermLufs, levels.shortTermLufs);
    store(slot.meterDb, levels.meterDb);
    store(slot.postMeterDb, levels.postMeterDb);
    store(slot.crestDb, levels.crestDb);
    store(slot.recentSpread, levels.recentSpread);
}

void publishName(ReceiverSlot& slot, std::string_view utf8Name, int32_t guessedStem) noexcept
{
    store(slot.guessedStem, guessedStem);
    writeTrackName(slot, utf8Name);
}

void publishAnalysis(ReceiverSlot& slot, const SlotAnalysis& analysis) noexcept
{
    writeGuarded(slot.analysisSeq, &slot.analysis, &analysis, sizeof(SlotAnalysis));
}

bool readCorrection(const ReceiverSlot& slot, SlotCorrection& out) noexcept
{
    // `out` is meant to be used only when this returns true.
    return readGuarded(slot.correctionSeq, &slot.correction, &out, sizeof(SlotCorrection), 8);
}

Decision decide(const State& block, const ReceiverSlot& slot, bool masterIsAlive,
                int32_t resolvedStem) noexcept
{
    // A receiver never mutes itself or corrects while the master is away.
    if (!masterIsAlive)
        return {};
    Decision d;
    // Mute does not depend on the stem: a receiver resolved to -1 can be muted but never corrects.
    d.mute = load(slot.mute) != 0;
    d.correcting =
        resolvedStem >= 0 && load(block.correctionsActive) != 0 && load(slot.correctionsPresent) != 0;
    return d;
}
} // namespace SlotClient
