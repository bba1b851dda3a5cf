/*
 * Holds the shared block and carries small reads and writes to the receivers' slots. `block` is
 * the pointer in use and `mapping` the one this link owns; after use() they can differ. The
 * operations check `block` themselves, so callers need not test whether map() succeeded.
 */
#include "master/link/BlockLink.h"

#include "platform/Folders.h"

#include <algorithm>

namespace ts = TonequillShared;

bool BlockLink::map()
{
    if (block == nullptr)
    {
        // A mapping made earlier is taken up again after use(nullptr), not made twice. After a
        // failure both pointers stay null, and the next call tries again.
        if (mapping == nullptr)
            mapping.reset(ts::mapAndInitialise(ts::blockPath(tq::platform::processDataFolder())));
        block = mapping.get();
    }
    return block != nullptr;
}

void BlockLink::muteReceivers(int mode)
{
    if (block == nullptr)
        return;
    if (mode == -2)
        ts::muteAll(*block);
    else
        ts::unmuteAll(*block);
}

void BlockLink::muteAllExcept(uint32_t slotMask)
{
    if (block != nullptr)
        ts::muteAllExcept(*block, slotMask);
}

juce::String BlockLink::receiverSignature() const
{
    juce::String signature;
    if (block == nullptr)
        return signature;
    const int64_t now = ts::heartbeatNowMs();
    for (int i = 0; i < ts::numSlots; ++i)
    {
        const auto& slot = block->slots[i];
        if (!ts::slotAlive(slot, now))
            continue;
        // Slot 2 with owner 41 and stem 3 adds "2:41:3;", so a new owner or stem changes the text.
        signature << i << ":" << ts::load(slot.ownerId) << ":" << ts::load(slot.resolvedStem) << ";";
    }
    return signature;
}

bool BlockLink::hasLiveReceiver() const
{
    if (block == nullptr)
        return false;
    const int64_t now = ts::heartbeatNowMs();
    for (int i = 0; i < ts::numSlots; ++i)
        if (ts::slotAlive(block->slots[i], now) && ts::isStemGroup(ts::load(block->slots[i].resolvedStem)))
            return true;
    return false;
}

void BlockLink::assignReceiver(int slot, int stem)
{
    // The value lands in another process's slot: only a group code, -1 (automatic) or 7.
    if (block != nullptr && slot >= 0 && slot < ts::numSlots)
        ts::store(block->slots[slot].assignedStem, static_cast<int32_t>(std::clamp(stem, -1, 7)));
}

void BlockLink::setCorrectionsActive(bool active)
{
    if (block != nullptr)
        ts::store(block->correctionsActive, static_cast<int32_t>(active));
}
