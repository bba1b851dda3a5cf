#pragma once
// The reference library on disk: one folder per user entry under "library" in the data
// folder, holding its name, its three measurement files, its saved settings and its stem
// audio; the compiled-in factory references are listed after the user's entries.
//
// Every id that arrives from outside goes through LibraryIds before it names a folder.
// New entries take their folder exclusively, so two saves in the same millisecond (or
// after the clock stepped back) never share one.

#include "master/library/EntryRecords.h"
#include "master/library/LibraryIds.h"
#include "master/reference/ReferenceStore.h"

#include "shared/MeasurementRecords.h"
#include "shared/StemGroups.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

/** The two file measurements the library's back-fills need. Injected so that tests and
    the factory tool can measure with the same code as an import does. */
struct StemMeasure
{
    /** The hit loudness of a stem file in LUFS; -100 when it cannot be read or `cancel`
        becomes set. */
    std::function<float(const juce::File&, const std::atomic<bool>* cancel)> hitLufs;
    /** The fine spectrum of a stem file; the record stays zeroed (valid 0) when the file
        cannot be read or `cancel` becomes set. */
    std::function<void(const juce::File&, TonequillShared::FinePrint&, const std::atomic<bool>* cancel)> fine;

    /** The import's own measurements. */
    static StemMeasure standard();
};

class LibraryStore : public ReferenceLibrary, public ReferenceStore
{
public:
    static constexpr int numGroups = TonequillShared::numStemGroups;
    static constexpr size_t profileFileSize = 8 * sizeof(TonequillShared::StemProfile);    // 1184
    static constexpr size_t widthFileSize = 8 * sizeof(TonequillShared::WidthPrint);       // 544
    static constexpr size_t fineFileSize = numGroups * sizeof(TonequillShared::FinePrint); // 6300

    /** What a new entry is made of. */
    struct EntryContent
    {
        juce::String name; // used as given (callers make it unique first)
        std::array<TonequillShared::StemProfile, 1 + numGroups> profile {}; // mix, then groups
        std::array<TonequillShared::WidthPrint, 1 + numGroups> width {};    // mix, then groups
        std::array<TonequillShared::FinePrint, numGroups> fine {};
        juce::var settings;     // written as "settings.json" when it is an object
        juce::File stemsFrom;   // copied to the entry's "stems" when it is a folder
        bool moveStems = false; // moved instead, when nothing else uses the folder
    };

    /** The stored blocks of one entry, as read (sizes unchecked). */
    struct EntryBlocks
    {
        juce::String name;
        juce::MemoryBlock profile, width, fine;
    };

    /** `root`: the "library" folder (created on first use). `nowMs`: the wall clock. */
    LibraryStore(juce::File root, StemMeasure measure, std::function<int64_t()> nowMs = {});

    // --- ReferenceLibrary ---------------------------------------------------------------
    juce::File libraryDir() const override;
    std::vector<LibraryEntry> getLibraryEntries() const override;
    bool isFactoryId(const juce::String& id) const override;

    /** A name no other entry (factory references included) uses, ignoring case. */
    juce::String uniqueLibraryName(const juce::String& proposed, const juce::String& excludeId) const;

    /** Makes a new entry under a fresh id: the current millisecond, stepped until a folder
        of that name could be created. Each file is written whole (platform/FileReplace.h),
        the stems through StemCopy unless they are moved, and "profile.bin", which makes the
        folder an entry, comes last; a record word that is not finite is written as an empty
        record's. Returns the id; empty, with no folder left behind, when any part could not
        be written. */
    juce::String createEntry(const EntryContent& content);

    /** ReferenceStore: an import's result becomes an entry named uniquely after it ("Reference"
        when blank), its stems folder moved in. */
    juce::String storeImport(const ReferenceJob::Result& result, const juce::File& stemsFolder,
                             juce::String& error) override;

    /** Renames a user entry; the new name is made unique. Empty when refused or when
        "name.txt" could not be written whole (the old name then stays). */
    juce::String renameEntry(const juce::String& id, const juce::String& name);
    /** Deletes a user entry whole or not at all: unless every folder of it lets its files
        be removed, nothing is touched; then the folder leaves the listing by one rename and
        is removed. A link in its place is removed as a link. False when the id is refused,
        nothing was there, or the entry stays as it was. */
    bool deleteEntry(const juce::String& id);
    /** The stored blocks of a user entry; nothing when the id is refused, "profile.bin" is
        missing, or any of its files is refused by LibraryFiles::readEntryFile (a link, no
        regular file, larger than the library writes). */
    std::optional<EntryBlocks> readEntry(const juce::String& id) const;
    /** The name and the records of a user entry (see EntryRecords::unpack); nothing when
        readEntry gives nothing or the profile has none of its sizes. */
    std::optional<std::pair<juce::String, EntryRecords::Records>> readRecords(const juce::String& id) const;

    /** Completes the missing drum hit levels of `stems`, the kick, snare and cymbals profiles
        of entry `id`: a factory reference's from its records; a user entry's as its
        "profile.bin" holds them, or measured from its stems and then stored there (not when
        `cancel` became set). Reads whole stem files: never on the message thread. */
    void fillHitLevels(const juce::String& id, TonequillShared::StemProfile* stems,
                       const std::atomic<bool>* cancel = nullptr);
    /** The kick, snare and cymbals hit levels of entry `id` as fillHitLevels finds them;
        hitUnknown where none can be had. */
    std::array<float, 3> hitLevels(const juce::String& id, const std::atomic<bool>& cancel);

    /** The fine records of a user entry as stored, made finite; all zeroed (valid 0) when
        the id is refused, or "fine.bin" is missing, refused or not of its size. */
    std::array<TonequillShared::FinePrint, numGroups> readFine(const juce::String& id) const;

    /** The fine spectra of a user entry's stems, measured now; writes "fine.bin" when at
        least one came out valid, `cancel` stayed clear and the folder still exists. The
        back-fill worker's body. */
    void backfillFine(const juce::String& id, const std::atomic<bool>& cancel) const;

    /** Where user entry `id` lives, or an invalid file when the id is refused. */
    juce::File entryDir(const juce::String& id) const { return LibraryIds::userEntryDir(id, *this); }

private:
    juce::File root;
    StemMeasure measure;
    std::function<int64_t()> nowMs;
};

namespace LibraryFiles
{
/** True for a hit level a measurement gave (-60 to -1 LUFS), not a placeholder. */
bool isMeasuredHit(float hit) noexcept;
/** True for a profile that holds audio but no measured hit level (older entries). */
bool lacksHitLevel(const TonequillShared::StemProfile& profile) noexcept;
} // namespace LibraryFiles
