#pragma once
// The measurement records of a library entry as the master uses them. Entry files (and the
// saved settings beside them) are outside input: every record read from the library is
// decoded here and leaves with finite values only, and every record the library writes is
// made finite here first. A restored plug-in state cleans its records with the same rule.

#include "shared/MeasurementRecords.h"
#include "shared/StemGroups.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>

namespace EntryRecords
{
inline constexpr int numGroups = TonequillShared::numStemGroups;

using Profiles = std::array<TonequillShared::StemProfile, 1 + numGroups>; // mix, then groups
using Widths = std::array<TonequillShared::WidthPrint, numGroups>;
using Fines = std::array<TonequillShared::FinePrint, numGroups>;

/** An entry's records, decoded and made finite. */
struct Records
{
    Profiles profile;
    Widths width;     // groups 0..6; empty records when the entry has none
    Fines fine;       // groups 0..6; empty records when the entry has none
    bool fineMissing; // none of the fine records is valid
};

/** Each of `count` float words from word `first` of `r` that is not finite takes the same
    word of an empty (default) record. */
template <typename Record> void replaceNonFinite(Record& r, size_t first, size_t count) noexcept
{
    static const Record empty {};
    auto* bytes = reinterpret_cast<unsigned char*>(&r);
    const auto* fallback = reinterpret_cast<const unsigned char*>(&empty);
    for (size_t w = first; w < first + count; ++w)
    {
        float f;
        std::memcpy(&f, bytes + 4 * w, 4);
        if (!std::isfinite(f))
            std::memcpy(bytes + 4 * w, fallback + 4 * w, 4);
    }
}

/** Every float word that is not finite takes the value of an empty record's word. */
void makeFinite(TonequillShared::StemProfile& r) noexcept;
void makeFinite(TonequillShared::WidthPrint& r) noexcept;
void makeFinite(TonequillShared::FinePrint& r) noexcept;

/** The eight profile records of a "profile.bin" of any of its three sizes (missing words
    read as spread -1 and hit -100); nothing for any other size. */
std::optional<Profiles> unpackProfiles(const juce::MemoryBlock& bytes);

/** The seven fine records of a "fine.bin"; all zeroed (valid 0) unless it has its size. */
Fines unpackFine(const juce::MemoryBlock& bytes);

/** The records of an entry's three files ("width.bin" holds the mix first, which the
    master does not use); nothing when the profile block is none of its sizes. A width or
    fine block of another size leaves those records empty. */
std::optional<Records> unpack(const juce::MemoryBlock& profile, const juce::MemoryBlock& width,
                              const juce::MemoryBlock& fine);

/** A copy of saved settings without a number that is not finite: such an item of an
    array becomes void, such a property is left out, as if it had never been saved. */
juce::var finiteSettings(const juce::var& settings);
} // namespace EntryRecords
