/*
 * Turns the raw blocks of an entry's files into fixed arrays of records, checking each size before
 * its bytes are used and replacing non-finite floats afterwards. unpack() joins the three: the
 * profile block decides whether there is a result at all, while width and fine may be absent.
 * finiteSettings() applies the same idea to a settings tree by rebuilding it recursively.
 */
#include "master/library/EntryRecords.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>

namespace EntryRecords
{
namespace
{
using TonequillShared::FinePrint;
using TonequillShared::StemProfile;
using TonequillShared::WidthPrint;

// The float words of each record: all but the leading valid word (and a width record's
// reserved words, which are no numbers).
constexpr size_t profileFloats = sizeof(StemProfile) / 4 - 1;
// The words before `reserved` less the valid word: 52 / 4 - 1 = 12.
constexpr size_t widthFloats = offsetof(WidthPrint, reserved) / 4 - 1;
constexpr size_t fineFloats = TonequillShared::numFineBands;
static_assert(profileFloats == 36 && widthFloats == 12 && fineFloats == 224);

// A width file holds the mix and seven groups, 8 * 68 = 544 bytes; a fine file holds the groups
// alone, 7 * 900 = 6300.
constexpr size_t widthFileSize = (1 + numGroups) * sizeof(WidthPrint);
constexpr size_t fineFileSize = numGroups * sizeof(FinePrint);
static_assert(widthFileSize == 544 && fineFileSize == 6300);

bool isFiniteNumber(const juce::var& v)
{
    // Only a double can hold NaN or infinity, so every other type passes.
    return !v.isDouble() || std::isfinite(static_cast<double>(v));
}
} // namespace

void makeFinite(StemProfile& r) noexcept
{
    // Starting at word 1 keeps the valid word from being read as a float.
    replaceNonFinite(r, 1, profileFloats);
}

void makeFinite(WidthPrint& r) noexcept
{
    replaceNonFinite(r, 1, widthFloats);
}

void makeFinite(FinePrint& r) noexcept
{
    replaceNonFinite(r, 1, fineFloats);
}

std::optional<Profiles> unpackProfiles(const juce::MemoryBlock& bytes)
{
    const auto span =
        std::span<const std::byte>(static_cast<const std::byte*>(bytes.getData()), bytes.getSize());
    const auto records = TonequillShared::readProfileArray(span, 1 + numGroups);
    if (records.size() != 1 + numGroups)
        return std::nullopt;
    Profiles out;
    std::copy(records.begin(), records.end(), out.begin());
    for (auto& r : out)
        makeFinite(r);
    return out;
}

Fines unpackFine(const juce::MemoryBlock& bytes)
{
    Fines fine;
    // Zeroing comes before the size check, so a block of the wrong size returns records with valid
    // 0.
    std::memset(static_cast<void*>(fine.data()), 0, sizeof fine);
    if (bytes.getSize() != fineFileSize)
        return fine;
    std::memcpy(static_cast<void*>(fine.data()), bytes.getData(), fineFileSize);
    for (auto& r : fine)
        makeFinite(r);
    return fine;
}

std::optional<Records> unpack(const juce::MemoryBlock& profile, const juce::MemoryBlock& width,
                              const juce::MemoryBlock& fine)
{
    auto profiles = unpackProfiles(profile);
    if (!profiles)
        return std::nullopt;
    // fineMissing starts true and stays so when the fine block is absent or of the wrong size.
    Records r { *profiles, {}, {}, true };
    if (width.getSize() == widthFileSize)
    {
        // Skips the leading mix record; the remaining 544 - 68 = 476 bytes fill the seven groups
        // exactly.
        std::memcpy(static_cast<void*>(r.width.data()),
                    static_cast<const char*>(width.getData()) + sizeof(WidthPrint), sizeof r.width);
        for (auto& w : r.width)
        {
            makeFinite(w);
            std::fill(std::begin(w.reserved), std::end(w.reserved), 0u); // written as zero
        }
    }
    if (fine.getSize() == fineFileSize)
    {
        r.fine = unpackFine(fine);
        // A file of the right size still counts as missing when no record in it is valid; one
        // valid record is enough to clear the flag.
        r.fineMissing =
            std::all_of(r.fine.begin(), r.fine.end(), [](const FinePrint& f) { return f.valid == 0; });
    }
    return r;
}

juce::var finiteSettings(const juce::var& settings)
{
    if (const auto* items = settings.getArray())
    {
        juce::Array<juce::var> out;
        // A void holds the place of a bad number so later items keep their index: [1, NaN, 3]
        // becomes [1, void, 3].
        for (const auto& item : *items)
            out.add(isFiniteNumber(item) ? finiteSettings(item) : juce::var());
        return out;
    }
    if (auto* object = settings.getDynamicObject())
    {
        auto* out = new juce::DynamicObject();
        juce::var result(out);
        for (const auto& property : object->getProperties())
            if (isFiniteNumber(property.value))
                out->setProperty(property.name, finiteSettings(property.value));
        return result;
    }
    return settings;
}
} // namespace EntryRecords
