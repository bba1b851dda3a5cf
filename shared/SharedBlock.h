#pragma once
// The shared block: one memory-mapped file per user through which the master, every
// receiver and the audio helper meet. Its layout is a binary format (version 14);
// every offset below is fixed and checked at compile time.

#include "MeasurementRecords.h"
#include "StemGroups.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace TonequillShared
{
inline constexpr uint32_t blockMagic = 0x54514C31u; // 'TQL1', first character in the top byte
inline constexpr uint32_t blockVersion = 14;
inline constexpr int numSlots = 24;
inline constexpr int trackNameBytes = 64;
inline constexpr int referenceNameBytes = 160;
inline constexpr int recordingPathBytes = 512;

// Time-outs in heartbeat milliseconds.
inline constexpr int64_t slotAliveMs = 5000;
inline constexpr int64_t slotStaleMs = 15000;
inline constexpr int64_t peerAliveMs = 5000;
inline constexpr int64_t pluginFreshMs = 10000;

enum class HelperStatus : uint32_t
{
    starting = 0,
    capturing = 1,
    noPermission = 2,
    noContent = 3,
    failed = 4,
    idle = 5,
};

enum class RecordState : uint32_t
{
    idle = 0,
    recording = 1,
    done = 2,
    failed = 3,
};

struct SlotAnalysis
{
    float ltas[numLtasBands];
    float width[numWidthBands];
    WidthPrint widthPrint;
    float fineDb[numFineBands];
};
static_assert(sizeof(SlotAnalysis) == 1088);

struct SlotCorrection
{
    float corrEqDb[numEqBands];
    float corrFineDb[numFineBands];
    float corrGainDb;
    float corrSideDb[numWidthBands];
    float corrSynthDb[numWidthBands];
    float corrDynamicsDb;
    float corrSpreadDb;
    float hpHz;
    float lpHz;
    int32_t widthAlgo;
    float trimDb;
    float eqAmount;
    float balanceAmount;
    float widthAmount;
    float dynamicsAmount;
    float autoSideDb[numWidthBands];
    float autoSynthDb[numWidthBands];
    int32_t autoTech;
    float autoParamMs;
    float autoSideEqDb[numSideEqBands];
    int32_t sideEq;
};
static_assert(sizeof(SlotCorrection) == 1096);

struct ReceiverSlot
{
    int32_t ownerId;
    uint32_t pad0;
    int64_t heartbeatMs;
    int32_t reserved16;
    int32_t resolvedStem;
    int32_t guessedStem;
    uint32_t nameSeq;
    char trackName[trackNameBytes];
    float shortTermLufs;
    float meterDb;
    float postMeterDb;
    float crestDb;
    float recentSpread;
    float appliedGainDb;
    uint32_t analysisSeq;
    SlotAnalysis analysis;
    int32_t assignedStem;
    int32_t mute;
    uint32_t correctionSeq;
    SlotCorrection correction;
    int32_t correctionsPresent;
    uint32_t pad1;
};

struct State
{
    // header
    uint32_t magic;
    uint32_t version;
    int64_t masterHeartbeatMs;
    float mixLufs;
    float amountGlobal;
    float amountEq;
    float amountBalance;
    float amountWidth;
    int32_t correctionsActive;
    uint32_t learnGeneration;
    uint32_t referenceSeq;
    uint32_t referenceGeneration;
    StemProfile referenceMix;
    StemProfile referenceStems[numStemGroups];
    char referenceName[referenceNameBytes];
    uint32_t pad0;
    ReceiverSlot slots[numSlots];
    // capture area
    int64_t helperHeartbeatMs;
    uint32_t helperStatus;
    uint32_t pad1;
    int64_t pluginHeartbeatMs;
    int32_t excludePid;
    uint32_t recordRequest;
    uint32_t recordStop;
    uint32_t recordCancel;
    int32_t recordMaxSeconds;
    uint32_t recordState;
    float recordSeconds;
    float capturePeakDb;
    int64_t monitorUntilMs;
    int64_t pendingRequestMs;
    uint32_t recordSeq;
    char lastRecordingPath[recordingPathBytes];
    int32_t reserved57860;
    uint8_t reserved57864[256];
};

// The format, word by word.
static_assert(sizeof(ReceiverSlot) == 2328);
static_assert(offsetof(ReceiverSlot, heartbeatMs) == 8);
static_assert(offsetof(ReceiverSlot, resolvedStem) == 20);
static_assert(offsetof(ReceiverSlot, guessedStem) == 24);
static_assert(offsetof(ReceiverSlot, nameSeq) == 28);
static_assert(offsetof(ReceiverSlot, trackName) == 32);
static_assert(offsetof(ReceiverSlot, shortTermLufs) == 96);
static_assert(offsetof(ReceiverSlot, meterDb) == 100);
static_assert(offsetof(ReceiverSlot, postMeterDb) == 104);
static_assert(offsetof(ReceiverSlot, crestDb) == 108);
static_assert(offsetof(ReceiverSlot, recentSpread) == 112);
static_assert(offsetof(ReceiverSlot, appliedGainDb) == 116);
static_assert(offsetof(ReceiverSlot, analysisSeq) == 120);
static_assert(offsetof(ReceiverSlot, analysis) == 124);
static_assert(offsetof(ReceiverSlot, analysis) + offsetof(SlotAnalysis, width) == 236);
static_assert(offsetof(ReceiverSlot, analysis) + offsetof(SlotAnalysis, widthPrint) == 248);
static_assert(offsetof(ReceiverSlot, analysis) + offsetof(SlotAnalysis, fineDb) == 316);
static_assert(offsetof(ReceiverSlot, assignedStem) == 1212);
static_assert(offsetof(ReceiverSlot, mute) == 1216);
static_assert(offsetof(ReceiverSlot, correctionSeq) == 1220);
static_assert(offsetof(ReceiverSlot, correction) == 1224);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, corrFineDb) == 1288);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, corrGainDb) == 2184);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, corrSideDb) == 2188);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, corrSynthDb) == 2200);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, corrDynamicsDb) == 2212);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, corrSpreadDb) == 2216);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, hpHz) == 2220);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, lpHz) == 2224);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, widthAlgo) == 2228);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, trimDb) == 2232);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, eqAmount) == 2236);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, dynamicsAmount) == 2248);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, autoSideDb) == 2252);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, autoSynthDb) == 2264);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, autoTech) == 2276);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, autoParamMs) == 2280);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, autoSideEqDb) == 2284);
static_assert(offsetof(ReceiverSlot, correction) + offsetof(SlotCorrection, sideEq) == 2316);
static_assert(offsetof(ReceiverSlot, correctionsPresent) == 2320);

static_assert(sizeof(State) == 58120);
static_assert(offsetof(State, masterHeartbeatMs) == 8);
static_assert(offsetof(State, mixLufs) == 16);
static_assert(offsetof(State, amountGlobal) == 20);
static_assert(offsetof(State, amountWidth) == 32);
static_assert(offsetof(State, correctionsActive) == 36);
static_assert(offsetof(State, learnGeneration) == 40);
static_assert(offsetof(State, referenceSeq) == 44);
static_assert(offsetof(State, referenceGeneration) == 48);
static_assert(offsetof(State, referenceMix) == 52);
static_assert(offsetof(State, referenceStems) == 200);
static_assert(offsetof(State, referenceName) == 1236);
static_assert(offsetof(State, slots) == 1400);
static_assert(offsetof(State, helperHeartbeatMs) == 57272);
static_assert(offsetof(State, helperStatus) == 57280);
static_assert(offsetof(State, pluginHeartbeatMs) == 57288);
static_assert(offsetof(State, excludePid) == 57296);
static_assert(offsetof(State, recordRequest) == 57300);
static_assert(offsetof(State, recordStop) == 57304);
static_assert(offsetof(State, recordCancel) == 57308);
static_assert(offsetof(State, recordMaxSeconds) == 57312);
static_assert(offsetof(State, recordState) == 57316);
static_assert(offsetof(State, recordSeconds) == 57320);
static_assert(offsetof(State, capturePeakDb) == 57324);
static_assert(offsetof(State, monitorUntilMs) == 57328);
static_assert(offsetof(State, pendingRequestMs) == 57336);
static_assert(offsetof(State, recordSeq) == 57344);
static_assert(offsetof(State, lastRecordingPath) == 57348);
static_assert(offsetof(State, reserved57860) == 57860);
static_assert(offsetof(State, reserved57864) == 57864);

// ---------------------------------------------------------------------------------------
// Whole-word atomic access to words of the mapped block. The block is shared between
// processes, so every access goes through lock-free, address-free atomics.

template <typename T> inline std::atomic_ref<T> word(T& w) noexcept
{
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    return std::atomic_ref<T>(w);
}

template <typename T> inline T load(const T& w, std::memory_order o = std::memory_order_relaxed) noexcept
{
    return std::atomic_ref<T>(const_cast<T&>(w)).load(o);
}

template <typename T> inline void store(T& w, T v, std::memory_order o = std::memory_order_relaxed) noexcept
{
    std::atomic_ref<T>(w).store(v, o);
}

// ---------------------------------------------------------------------------------------
// Clocks
/** Wall-clock seconds times 1000: the clock of every heartbeat. */
int64_t heartbeatNowMs() noexcept;
/** Wall-clock milliseconds: the clock of monitorUntilMs and pendingRequestMs. */
int64_t preciseNowMs() noexcept;

// ---------------------------------------------------------------------------------------
// Location and mapping
/** The block file in the data folder `dataFolder`: dataFolder + "/shared-v14.shm"; empty
    when the folder is (a refused one). */
std::string blockPath(const std::string& dataFolder);
/** Maps the block file at `path`: created with mode 0600 when missing, never through
    a symlink, refused when another user owns it; resized to 58120 bytes with every disk
    block reserved (refused, with a warning, when the disk has no room); mapped shared; the
    descriptor closed. Does not initialise. Null on any failure. */
State* mapShared(const std::string& path);
/** Maps the block at `path` and initialises it when its magic or version differ.
    An advisory lock on the file is held around the check, so two processes mapping a
    fresh file at once never both zero it. Null on failure. */
State* mapAndInitialise(const std::string& path);
/** Unmaps a block that mapShared or mapAndInitialise returned. Null does nothing. */
void unmap(State* block) noexcept;
/** A mapping of the block that ends with its holder: every mapping is one entry in the
    process's map table, and a host that makes and drops instances all day would fill it. */
struct Unmapper
{
    void operator()(State* block) const noexcept { unmap(block); }
};
using MappedBlock = std::unique_ptr<State, Unmapper>;
/** True when magic and version match this format. */
bool hasCurrentFormat(const State& s) noexcept;
/** True when a block's first two words are `magic` and `version` (any block that begins
    with them, the helper's other blocks too). */
bool hasHeader(const void* block, uint32_t magic, uint32_t version) noexcept;
/** Writes a block's magic (low word) and version (high word) as one 64-bit store after
    everything written before it: no process can see a matching magic with a stale version. */
void writeHeader(void* block, uint32_t magic, uint32_t version) noexcept;
/** Zero bytes 8..end, then write magic and version as one 64-bit store. */
void initialise(State& s) noexcept;

// ---------------------------------------------------------------------------------------
// Sequence counters
/** Opens a write under `counter`: absorbs an odd value a dead writer left, then makes the
    counter odd. Returns the even base s; pass it to endWrite. */
uint32_t beginWrite(uint32_t& counter) noexcept;
/** Closes the write opened by beginWrite (counter = s + 2). */
void endWrite(uint32_t& counter, uint32_t s) noexcept;

/** Writes `bytes` bytes from `src` to `dst` under `counter`. */
void writeGuarded(uint32_t& counter, void* dst, const void* src, size_t bytes) noexcept;

/** One read attempt: copies the record when the counter was even and unchanged across
    the copy. */
bool tryReadGuarded(const uint32_t& counter, const void* src, void* dst, size_t bytes) noexcept;

/** Up to `attempts` tries of tryReadGuarded. */
bool readGuarded(const uint32_t& counter, const void* src, void* dst, size_t bytes,
                 int attempts = 8) noexcept;

/** The master's reading of a name or analysis: seven checked tries, then an eighth copy
    without the closing check when the counter is even. False only when the counter stayed
    odd. `dst` is zero-filled before the unchecked copy. */
bool readGuardedLenient(const uint32_t& counter, const void* src, void* dst, size_t bytes) noexcept;

// ---------------------------------------------------------------------------------------
// Slots and liveness (every age in heartbeat time)
bool slotAlive(const ReceiverSlot& slot, int64_t nowMs) noexcept;
bool slotStale(const ReceiverSlot& slot, int64_t nowMs) noexcept;
bool masterAlive(const State& s, int64_t nowMs) noexcept;
bool helperAlive(const State& s, int64_t nowMs) noexcept;
bool pluginFresh(const State& s, int64_t nowMs) noexcept;

/** Tries slots 0..23 in order, taking over stale ones, and claims the first free slot for
    `instanceId`: writes its heartbeat at once (so a second claimant cannot take it over),
    its assigned stem, mute 0 and correctionsPresent 0. Returns the slot index or -1. */
int claimSlot(State& s, int32_t instanceId, int32_t assignedStem, int64_t nowMs) noexcept;
/** Gives slot `index` back when `instanceId` still owns it, and clears its heartbeat. */
void releaseSlot(State& s, int index, int32_t instanceId) noexcept;
/** True when slot `index` is still owned by `instanceId`. */
bool ownsSlot(const State& s, int index, int32_t instanceId) noexcept;

/** Writes a track name (cut to 63 bytes, never inside a UTF-8 character) under nameSeq. */
void writeTrackName(ReceiverSlot& slot, std::string_view name) noexcept;
/** Reads a slot's track name the master's way (lenient); empty when unreadable. */
std::string readTrackName(const ReceiverSlot& slot);

/** Length of the longest prefix of `text` of at most `maxBytes` bytes that does not end
    inside a UTF-8 character. */
size_t utf8PrefixLength(std::string_view text, size_t maxBytes) noexcept;

// Mute through the slots' mute words, only on claimed slots.
void muteAll(State& s) noexcept;
void unmuteAll(State& s) noexcept;
/** Slot i gets mute 1 exactly when bit i of `keepMask` is clear. */
void muteAllExcept(State& s, uint32_t keepMask) noexcept;

/** The block side of the reference publication: copies the mix and group profiles and
    the display name under referenceSeq (valid words forced to 0 when nothing is loaded),
    then bumps referenceGeneration. */
void publishReference(State& s, const StemProfile& mix, const StemProfile (&stems)[numStemGroups],
                      bool referenceLoaded, std::string_view name) noexcept;
} // namespace TonequillShared
