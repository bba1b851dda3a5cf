#pragma once
// The second product's two blocks, field by field. Little-endian, natural alignment; the
// offsets are the format and are checked at compile time.

#include "shared/SharedBlock.h"

#include <cstddef>
#include <cstdint>

namespace LoudnessMatch
{
struct HistoryEntry
{
    uint64_t seq; // 0 while being written, else the entry's index
    double timeMs;
    double meanSquare;
};

inline constexpr int historySize = 256;
} // namespace LoudnessMatch

struct LoudnessCentreState
{
    uint32_t epoch;
    uint32_t epochAck;
    int64_t timeMs;
    uint8_t enabled;
    uint8_t running;
    uint8_t pad0[2];
    float targetLufs;
    float integrated;
    float shortTerm;
    float momentary;
    float loudnessRange;
    float truePeakDb;
    float maxTruePeakDb;
    float maxSamplePeakDb;
    float elapsedSeconds;
    uint32_t belowCount;
    uint32_t aboveCount;
    uint32_t overCount;
    uint8_t measuring;
    uint8_t lraValid;
    uint8_t pad1[2];
};
static_assert(sizeof(LoudnessCentreState) == 72);
static_assert(offsetof(LoudnessCentreState, targetLufs) == 20);
static_assert(offsetof(LoudnessCentreState, elapsedSeconds) == 52);
static_assert(offsetof(LoudnessCentreState, measuring) == 68);

struct StereoFieldState
{
    float histogram[61];
    float correlation;
    float stereoWidth;
    float balanceDb;
    float levelDb;
    uint32_t publishCount;
    uint32_t resetRequest;
};
static_assert(sizeof(StereoFieldState) == 268);

namespace KestrunShared
{
// The four characters as one 32-bit constant, first character in the top byte: the same
// byte order as the Tonequill block's magic word.
inline constexpr uint32_t blockMagic = 0x4B535230u; // 'KSR0'
inline constexpr uint32_t blockVersion = 5;
inline constexpr uint32_t stereoMagic = 0x4B535253u; // 'KSRS'
inline constexpr uint32_t stereoVersion = 1;
inline constexpr int numBands = 28;

// The helper's status words are the same in both products' blocks.
using HelperStatus = TonequillShared::HelperStatus;

struct State
{
    uint32_t magic;
    uint32_t version;
    uint32_t seq; // over bytes 56..207
    uint32_t pad0;
    int64_t helperHeartbeatMs;
    uint32_t helperStatus;
    uint32_t pad1;
    int64_t pluginHeartbeatMs;
    int32_t excludePid;
    uint32_t resetRequest;
    uint32_t spectrumResetRequest;
    uint32_t wantsB;
    float integrated;
    float shortTerm;
    float momentary;
    float blockPeak;
    float maxPeak;
    float peakMeterDb;
    float normaliserDb;
    float spectrumDb[numBands];
    uint32_t pad2;
    uint64_t blocksProcessed;
    LoudnessMatch::HistoryEntry history[LoudnessMatch::historySize];
    uint64_t historyWriteIndex;
    uint64_t historyResetMarker;
    LoudnessCentreState centre;
};
static_assert(sizeof(State) == 6440);
static_assert(offsetof(State, helperHeartbeatMs) == 16);
static_assert(offsetof(State, helperStatus) == 24);
static_assert(offsetof(State, pluginHeartbeatMs) == 32);
static_assert(offsetof(State, excludePid) == 40);
static_assert(offsetof(State, wantsB) == 52);
static_assert(offsetof(State, integrated) == 56);
static_assert(offsetof(State, normaliserDb) == 80);
static_assert(offsetof(State, spectrumDb) == 84);
static_assert(offsetof(State, blocksProcessed) == 200);
static_assert(offsetof(State, history) == 208);
static_assert(offsetof(State, historyWriteIndex) == 6352);
static_assert(offsetof(State, historyResetMarker) == 6360);
static_assert(offsetof(State, centre) == 6368);

struct StereoBlock
{
    uint32_t magic;
    uint32_t version;
    StereoFieldState field;
};
static_assert(sizeof(StereoBlock) == 276);
static_assert(offsetof(StereoBlock, field) + offsetof(StereoFieldState, correlation) == 252);
static_assert(offsetof(StereoBlock, field) + offsetof(StereoFieldState, levelDb) == 264);
static_assert(offsetof(StereoBlock, field) + offsetof(StereoFieldState, resetRequest) == 272);
} // namespace KestrunShared
