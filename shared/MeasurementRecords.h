#pragma once
// Fixed-layout measurement records. They travel byte for byte through the shared
// block, the library files, the plug-in state and the page, so their layout is a
// file format: little-endian 32-bit words, no padding.

#include "BandLayout.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace TonequillShared
{
// Floors of a quantity that was not measured.
inline constexpr float lufsFloor = -70.0f;
inline constexpr float ltasFloorDb = -80.0f;
inline constexpr float widthFloorDb = -60.0f;
inline constexpr float fineFloorDb = -80.0f;
inline constexpr float crestUnknown = -1.0f;
inline constexpr float spreadUnknown = -1.0f;
inline constexpr float hitUnknown = -100.0f; // only ever read from old short records

struct StemProfile
{
    uint32_t valid = 0;
    float lufs = lufsFloor;
    float peak = 0.0f; // linear, full scale = 1
    float crest = crestUnknown;
    float ltas[numLtasBands];
    float width[numWidthBands];
    float spread = spreadUnknown;
    float hit = lufsFloor;

    StemProfile() noexcept
    {
        for (auto& v : ltas)
            v = ltasFloorDb;
        for (auto& v : width)
            v = widthFloorDb;
    }
};

struct WidthPrint
{
    uint32_t valid = 0;
    float octaveWidthDb[numOctaveBands];
    float sideCoherence = 0.0f;
    float delayMs = 0.0f;
    float delayCorrelation = 0.0f;
    float tailWidthDb = 0.0f;
    uint32_t reserved[4] = { 0, 0, 0, 0 };

    WidthPrint() noexcept
    {
        for (auto& v : octaveWidthDb)
            v = widthFloorDb;
    }
};

struct FinePrint
{
    uint32_t valid = 0;
    float fineDb[numFineBands];

    FinePrint() noexcept
    {
        for (auto& v : fineDb)
            v = fineFloorDb;
    }
};

static_assert(sizeof(StemProfile) == 148);
static_assert(offsetof(StemProfile, ltas) == 16);
static_assert(offsetof(StemProfile, width) == 128);
static_assert(offsetof(StemProfile, spread) == 140);
static_assert(offsetof(StemProfile, hit) == 144);
static_assert(sizeof(WidthPrint) == 68);
static_assert(offsetof(WidthPrint, sideCoherence) == 36);
static_assert(offsetof(WidthPrint, tailWidthDb) == 48);
static_assert(sizeof(FinePrint) == 900);

// Older stored profiles: 144 bytes (no hit) and 140 bytes (no spread, no hit).
inline constexpr size_t profileSizeCurrent = sizeof(StemProfile);
inline constexpr size_t profileSizeNoHit = 144;
inline constexpr size_t profileSizeNoSpread = 140;

/** True for one of the three stored profile record sizes. */
constexpr bool isProfileRecordSize(size_t n) noexcept
{
    return n == profileSizeCurrent || n == profileSizeNoHit || n == profileSizeNoSpread;
}

/** Reads one profile of `recordSize` bytes; words missing from a short record read
    as spread -1 and hit -100 (unknown). Returns false for an unknown size or too few bytes. */
bool readProfileRecord(std::span<const std::byte> bytes, size_t recordSize, StemProfile& out) noexcept;

/** Reads an array of profiles that all share one record size, deduced from the total:
    bytes.size() must be count times one of the three record sizes. Returns an empty
    vector when it is not. */
std::vector<StemProfile> readProfileArray(std::span<const std::byte> bytes, size_t count);

/** Raw bytes of records, for files, state blobs and the block. */
template <typename Record> std::span<const std::byte> recordBytes(const Record& r) noexcept
{
    return std::as_bytes(std::span<const Record, 1>(&r, 1));
}
} // namespace TonequillShared
