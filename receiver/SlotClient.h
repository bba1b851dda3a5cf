#pragma once
// The receiver's side of the shared block, as plain functions over the block with the
// heartbeat clock passed in: claiming and keeping a slot, looking at the other slots,
// publishing levels, name and analysis, and reading the master's correction.

#include <shared/SharedBlock.h>

#include <cstdint>
#include <string_view>

namespace SlotClient
{
/** A stem assignment brought into -1..7 (automatic .. off). */
int32_t clampAssignment(int32_t stem) noexcept;

/** Claims the first free slot (taking over slots whose heartbeat is more than 15 s old)
    for `instanceId`, with its heartbeat written at once. Returns the index or -1. */
int claim(TonequillShared::State& block, int32_t instanceId, int32_t assignedStem, int64_t nowMs) noexcept;

/** Whether `index` is still this receiver's slot: false once another receiver took it over. */
bool stillOwned(const TonequillShared::State& block, int index, int32_t instanceId) noexcept;

/** Gives the slot back when this receiver still owns it, clearing its heartbeat. */
void release(TonequillShared::State& block, int index, int32_t instanceId) noexcept;

/** What the live slots other than `ownIndex` act as. */
struct OtherSlots
{
    bool piecesElsewhere = false;  // Kick, Snare or Cym/Hats
    bool drumBusElsewhere = false; // Drum bus
};
OtherSlots scanOtherSlots(const TonequillShared::State& block, int ownIndex, int64_t nowMs) noexcept;

/** The master's heartbeat is non-zero and less than 5 s old. */
bool masterAlive(const TonequillShared::State& block, int64_t nowMs) noexcept;

/** The levels a tick publishes, from the pre and post analyzers. */
struct Levels
{
    float shortTermLufs = -70.0f;
    float meterDb = -100.0f;
    float postMeterDb = -100.0f;
    float crestDb = -1.0f;
    float recentSpread = -1.0f;
};
void publishLevels(TonequillShared::ReceiverSlot& slot, int64_t nowMs, int32_t resolvedStem,
                   const Levels& levels) noexcept;

/** Writes the guessed stem, then the name (at most 63 bytes) under the name counter. */
void publishName(TonequillShared::ReceiverSlot& slot, std::string_view utf8Name,
                 int32_t guessedStem) noexcept;

/** Writes the analysis under the analysis counter. */
void publishAnalysis(TonequillShared::ReceiverSlot& slot,
                     const TonequillShared::SlotAnalysis& analysis) noexcept;

/** Up to 8 tries to copy the master's correction; false when every try met a write. */
bool readCorrection(const TonequillShared::ReceiverSlot& slot, TonequillShared::SlotCorrection& out) noexcept;

/** Whether the receiver mutes and whether it corrects this tick. */
struct Decision
{
    bool mute = false;
    bool correcting = false;
};
Decision decide(const TonequillShared::State& block, const TonequillShared::ReceiverSlot& slot,
                bool masterIsAlive, int32_t resolvedStem) noexcept;
} // namespace SlotClient
