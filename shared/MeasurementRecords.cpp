/*
 * Copies stored profiles of any accepted length over a default-built struct, singly or as an
 * array.
 */
#include "MeasurementRecords.h"

#include <cmath>

namespace TonequillShared
{
bool readProfileRecord(std::span<const std::byte> bytes, size_t recordSize, StemProfile& out) noexcept
{
    if (!isProfileRecordSize(recordSize) || bytes.size() < recordSize)
        return false;
    StemProfile p;
    std::memcpy(&p, bytes.data(), recordSize);
    // The constructor left hit at lufsFloor, so a 140- or 144-byte record needs the unknown
    // marker.
    if (recordSize < profileSizeNoHit + 4)
        p.hit = hitUnknown;
    if (recordSize < profileSizeNoSpread + 4)
        p.spread = spreadUnknown;
    out = p;
    return true;
}

std::vector<StemProfile> readProfileArray(std::span<const std::byte> bytes, size_t count)
{
    // A zero count must be caught before the modulo; 288 bytes for 2 records give 144 each.
    if (count == 0 || bytes.size() % count != 0)
        return {};
    const size_t recordSize = bytes.size() / count;
    if (!isProfileRecordSize(recordSize))
        return {};
    std::vector<StemProfile> out(count);
    for (size_t i = 0; i < count; ++i)
        readProfileRecord(bytes.subspan(i * recordSize, recordSize), recordSize, out[i]);
    return out;
}
} // namespace TonequillShared
