#pragma once
// The master's hold on the shared block and the small operations on the receivers' slots
// that Learn, the comparison, the auditions and the page share. The block may fail to map
// at first; until it maps every operation does nothing. The mapping ends with the link.

#include "shared/SharedBlock.h"

#include <juce_core/juce_core.h>

#include <cstdint>

class BlockLink
{
public:
    /** The block; null while it could not be mapped. */
    TonequillShared::State* get() const noexcept { return block; }
    /** Maps the block when it is not yet mapped; true once it is. */
    bool map();
    /** Works on `state` from now on (null: as if the block could not be mapped). The link's
        own mapping, if it made one, stays until the link ends. */
    void use(TonequillShared::State* state) noexcept { block = state; }

    /** -2 mutes every claimed slot, any other value unmutes them. */
    void muteReceivers(int mode);
    /** Claimed slot i is unmuted exactly when bit i of slotMask is set. */
    void muteAllExcept(uint32_t slotMask);
    /** "slot:owner:stem;" for every live slot, in slot order; empty without a block. */
    juce::String receiverSignature() const;
    /** Whether a live receiver carries one of the stem groups. */
    bool hasLiveReceiver() const;
    /** Pins the receiver in `slot` to `stem` (-1 automatic, 0..6 a group, 7). */
    void assignReceiver(int slot, int stem);
    /** Tells the receivers whether a correction is active. */
    void setCorrectionsActive(bool active);
    /** Tells the receivers that no correction is active. */
    void clearCorrectionsActive() { setCorrectionsActive(false); }

private:
    TonequillShared::MappedBlock mapping;
    TonequillShared::State* block = nullptr;
};
