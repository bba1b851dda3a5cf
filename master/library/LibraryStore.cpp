#include "master/library/LibraryStore.h"

#include "master/library/FactoryReferences.h"
#include "master/library/LibraryFileRead.h"
#include "master/library/StemCopy.h"
#include "master/reference/ReferenceMeasure.h"
#include "master/reference/StemFiles.h"

#include "platform/FileReplace.h"
#include "shared/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using TonequillShared::FinePrint;
using TonequillShared::StemProfile;

int64_t wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Stem `index` of the entry folder `dir`; an invalid file, which measures as nothing, when
// the folder, its "stems" or the file is a link or the file is no regular file.
juce::File stemFile(const juce::File& dir, int index)
{
    const juce::File stems = dir.getChildFile("stems");
    const juce::File file = stems.getChildFile(StemFiles::name(index));
    if (!LibraryFiles::isRealFolder(dir) || !LibraryFiles::isRealFolder(stems) ||
        !LibraryFiles::isRealFile(file))
        return {};
    return file;
}

template <typename Record, size_t N> juce::MemoryBlock blockOf(const std::array<Record, N>& records)
{
    return juce::MemoryBlock(records.data(), sizeof(Record) * N);
}

bool isWholeUtf8(std::string_view text) noexcept
{
    for (size_t at = 0; at < text.size();)
    {
        const auto c = TonequillShared::decodeUtf8At(text, at);
        if (!c.valid || c.code == 0)
            return false;
        at += c.length;
    }
    return true;
}

// The entry's display name, trimmed; empty when there is none or it is not text. Nothing
// when "name.txt" is there but refused (see LibraryFileRead.h).
std::optional<juce::String> readName(const juce::File& dir)
{
    juce::MemoryBlock bytes;
    const auto r = LibraryFiles::readEntryFile(dir, "name.txt", LibraryFiles::nameCap, bytes);
    if (r == LibraryFiles::Read::refused)
        return std::nullopt;
    const std::string_view text(static_cast<const char*>(bytes.getData()), bytes.getSize());
    if (r == LibraryFiles::Read::missing || !isWholeUtf8(text))
        return juce::String();
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size())).trim();
}

// Whether every folder of the tree at `dir` (itself, and the real folders in it) lets this
// user remove what it holds: only then can a delete take the whole entry.
bool isRemovableTree(const fs::path& dir)
{
    const auto removable = [](const fs::path& p)
    { return ::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) == 0; };
    if (!removable(dir))
        return false;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error) && !removable(it->path()))
            return false;
    return !error;
}

// Where an entry goes while it is removed: in the library, under a name no listing takes
// for an entry (no id), unique to this process and this call.
juce::File removalName(const juce::File& library, const juce::String& id)
{
    static std::atomic<unsigned> count { 0 };
    return library.getChildFile(".deleting-" + id + "-" + juce::String(static_cast<int>(::getpid())) + "-" +
                                juce::String(count.fetch_add(1)));
}
} // namespace

LibraryStore::LibraryStore(juce::File rootFolder, StemMeasure m, std::function<int64_t()> clock)
    : root(std::move(rootFolder)), measure(std::move(m)), nowMs(clock ? std::move(clock) : wallClockMs)
{
}

juce::File LibraryStore::libraryDir() const
{
    root.createDirectory();
    return root;
}

bool LibraryStore::isFactoryId(const juce::String& id) const
{
    return findFactoryPreset(id) != nullptr;
}

std::vector<LibraryEntry> LibraryStore::getLibraryEntries() const
{
    std::vector<LibraryEntry> entries;
    // Only folders that a load could read are listed: named by an id that round-trips,
    // real folders, with a readable "profile.bin" and no refused "name.txt".
    for (const auto& dir : root.findChildFiles(juce::File::findDirectories, false))
    {
        if (!LibraryIds::isUserId(dir.getFileName()) || !LibraryFiles::isRealFolder(dir) ||
            LibraryFiles::probeEntryFile(dir, "profile.bin", LibraryFiles::profileCap) !=
                LibraryFiles::Read::ok)
            continue;
        const auto name = readName(dir);
        if (!name)
            continue;
        LibraryEntry e;
        e.id = dir.getFileName();
        e.name = name->isEmpty() ? juce::String("Reference") : *name;
        e.created = e.id.getLargeIntValue();
        entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(),
              [](const LibraryEntry& a, const LibraryEntry& b) { return a.created > b.created; });
    for (const auto& preset : factoryPresets())
        entries.push_back({ preset.id, preset.name, 0, true, preset.genre });
    return entries;
}

juce::String LibraryStore::uniqueLibraryName(const juce::String& proposed,
                                             const juce::String& excludeId) const
{
    std::set<juce::String> taken;
    for (const auto& e : getLibraryEntries())
        if (e.id != excludeId)
            taken.insert(e.name.trim().toLowerCase());
    const juce::String base = proposed.trim();
    if (taken.count(base.toLowerCase()) == 0)
        return base;
    for (int n = 1;; ++n)
    {
        const juce::String candidate = base + " (" + juce::String(n) + ")";
        if (taken.count(candidate.toLowerCase()) == 0)
            return candidate;
    }
}

juce::String LibraryStore::createEntry(const EntryContent& given)
{
    EntryContent content = given;
    for (auto& r : content.profile)
        EntryRecords::makeFinite(r);
    for (auto& r : content.width)
        EntryRecords::makeFinite(r);
    for (auto& r : content.fine)
        EntryRecords::makeFinite(r);

    const juce::File dir = libraryDir();
    if (!dir.isDirectory())
        return {};

    // mkdir fails when the name exists in any form, so a folder is never shared; give up
    // only on an error other than "exists".
    int64_t t = nowMs();
    juce::File entry;
    for (int attempt = 0; attempt < 100000; ++attempt, ++t)
    {
        entry = dir.getChildFile(juce::String(t));
        if (::mkdir(entry.getFullPathName().toRawUTF8(), 0700) == 0)
            break;
        if (errno != EEXIST)
            return {};
        entry = juce::File();
    }
    if (entry == juce::File())
        return {};

    using tq::platform::replaceFile;
    const juce::File stems = entry.getChildFile("stems");
    bool stored = tq::platform::replaceFileText(entry.getChildFile("name.txt"), content.name) &&
                  replaceFile(entry.getChildFile("width.bin"), content.width.data(), widthFileSize) &&
                  replaceFile(entry.getChildFile("fine.bin"), content.fine.data(), fineFileSize);
    if (stored && content.settings.getDynamicObject() != nullptr)
        stored = tq::platform::replaceFileText(entry.getChildFile("settings.json"),
                                               juce::JSON::toString(content.settings, false), "\n");
    if (stored && LibraryFiles::isRealFolder(content.stemsFrom))
    {
        // A move is one rename; across disks (or when it is refused) the stems are copied.
        const bool moved = content.moveStems && ::rename(content.stemsFrom.getFullPathName().toRawUTF8(),
                                                         stems.getFullPathName().toRawUTF8()) == 0;
        stored = moved || StemCopy::copy(content.stemsFrom, stems);
    }
    stored =
        stored && replaceFile(entry.getChildFile("profile.bin"), content.profile.data(), profileFileSize);
    if (!stored)
    {
        std::error_code ignored;
        fs::remove_all(entry.getFullPathName().toStdString(), ignored);
        return {};
    }
    return entry.getFileName();
}

juce::String LibraryStore::storeImport(const ReferenceJob::Result& result, const juce::File& stemsFolder,
                                       juce::String& error)
{
    EntryContent c;
    const juce::String name = result.name.trim();
    c.name = uniqueLibraryName(name.isEmpty() ? juce::String("Reference") : name, {});
    c.profile[0] = result.mixPrint;
    std::copy(result.stemPrints.begin(), result.stemPrints.end(), c.profile.begin() + 1);
    c.width[0] = result.mixWidth;
    std::copy(result.stemWidths.begin(), result.stemWidths.end(), c.width.begin() + 1);
    c.fine = result.stemFines;
    c.stemsFrom = stemsFolder;
    c.moveStems = true;
    const juce::String id = createEntry(c);
    if (id.isEmpty())
        error = "Couldn't save the reference in the library";
    else
        error.clear();
    return id;
}

juce::String LibraryStore::renameEntry(const juce::String& id, const juce::String& name)
{
    const juce::File dir = entryDir(id);
    // Through a linked entry folder the name would land outside the library.
    if (!LibraryFiles::isRealFolder(dir) || name.trim().isEmpty())
        return {};
    const juce::String unique = uniqueLibraryName(name, id);
    if (!tq::platform::replaceFileText(dir.getChildFile("name.txt"), unique))
        return {};
    return unique;
}

bool LibraryStore::deleteEntry(const juce::String& id)
{
    const juce::File dir = entryDir(id);
    struct stat st
    {
    };
    if (dir == juce::File() || ::lstat(dir.getFullPathName().toRawUTF8(), &st) != 0)
        return false;
    // A folder link is removed as a link, never followed.
    if (!S_ISDIR(st.st_mode))
        return ::unlink(dir.getFullPathName().toRawUTF8()) == 0;
    // Whole or not at all: an entry some of whose files could not be removed would stay
    // listed and loadable without them. So nothing is removed unless all of it can be, and
    // the entry leaves the listing in one step, a rename, before its files go.
    const fs::path path = dir.getFullPathName().toStdString();
    if (!isRemovableTree(path))
        return false;
    const juce::File away = removalName(root, id);
    if (::rename(path.c_str(), away.getFullPathName().toRawUTF8()) != 0)
        return false;
    // The entry is gone from here on; a disk error half-way through its files leaves them
    // out of every listing, to go with the next delete.
    std::error_code ignored;
    fs::remove_all(away.getFullPathName().toStdString(), ignored);
    for (const auto& leftover : root.findChildFiles(juce::File::findDirectories, false, ".deleting-*"))
        fs::remove_all(leftover.getFullPathName().toStdString(), ignored);
    return true;
}

std::optional<LibraryStore::EntryBlocks> LibraryStore::readEntry(const juce::String& id) const
{
    using LibraryFiles::Read;
    const juce::File dir = entryDir(id);
    if (dir == juce::File())
        return std::nullopt;
    EntryBlocks b;
    const auto name = readName(dir);
    // Width and fine records are optional; anything refused makes the entry unreadable.
    if (!name ||
        LibraryFiles::readEntryFile(dir, "profile.bin", LibraryFiles::profileCap, b.profile) != Read::ok ||
        LibraryFiles::readEntryFile(dir, "width.bin", LibraryFiles::widthCap, b.width) == Read::refused ||
        LibraryFiles::readEntryFile(dir, "fine.bin", LibraryFiles::fineCap, b.fine) == Read::refused)
        return std::nullopt;
    b.name = *name;
    return b;
}

std::optional<std::pair<juce::String, EntryRecords::Records>>
LibraryStore::readRecords(const juce::String& id) const
{
    const auto blocks = readEntry(id);
    if (!blocks)
        return std::nullopt;
    auto records = EntryRecords::unpack(blocks->profile, blocks->width, blocks->fine);
    if (!records)
        return std::nullopt;
    return std::pair { blocks->name, *records };
}

void LibraryStore::fillHitLevels(const juce::String& id, StemProfile* stems, const std::atomic<bool>* cancel)
{
    if (stems == nullptr)
        return;
    const auto kind = LibraryIds::classify(id, *this);
    if (kind == LibraryIds::Kind::invalid)
        return;
    if (!LibraryFiles::lacksHitLevel(stems[0]) && !LibraryFiles::lacksHitLevel(stems[1]) &&
        !LibraryFiles::lacksHitLevel(stems[2]))
        return;

    std::array<float, 3> found { TonequillShared::hitUnknown, TonequillShared::hitUnknown,
                                 TonequillShared::hitUnknown };
    if (kind == LibraryIds::Kind::factory)
    {
        const auto* preset = findFactoryPreset(id);
        const auto records = preset != nullptr ? EntryRecords::unpackProfiles(preset->profile) : std::nullopt;
        if (!records)
            return;
        for (int g = 0; g < 3; ++g)
            found[static_cast<size_t>(g)] = (*records)[static_cast<size_t>(g + 1)].hit;
    }
    else
    {
        const juce::File dir = entryDir(id);
        const juce::File file = dir.getChildFile("profile.bin");
        juce::MemoryBlock bytes;
        if (LibraryFiles::readEntryFile(dir, "profile.bin", LibraryFiles::profileCap, bytes) !=
            LibraryFiles::Read::ok)
            return;
        auto records = EntryRecords::unpackProfiles(bytes);
        if (!records)
            return;
        bool measuredAny = false;
        for (int g = 0; g < 3; ++g)
        {
            auto& stored = (*records)[static_cast<size_t>(g + 1)];
            if (LibraryFiles::lacksHitLevel(stored))
            {
                stored.hit = measure.hitLufs(stemFile(dir, g), cancel);
                EntryRecords::makeFinite(stored);
                measuredAny = measuredAny || LibraryFiles::isMeasuredHit(stored.hit);
            }
            found[static_cast<size_t>(g)] = stored.hit;
        }
        // Measured again next time when the file cannot be written.
        if (measuredAny && (cancel == nullptr || !cancel->load()))
            tq::platform::replaceFile(file, records->data(), profileFileSize);
    }

    for (int g = 0; g < 3; ++g)
        if (LibraryFiles::lacksHitLevel(stems[g]) &&
            LibraryFiles::isMeasuredHit(found[static_cast<size_t>(g)]))
            stems[g].hit = found[static_cast<size_t>(g)];
}

std::array<float, 3> LibraryStore::hitLevels(const juce::String& id, const std::atomic<bool>& cancel)
{
    std::array<StemProfile, 3> drums {};
    for (auto& p : drums)
    {
        p.valid = 1;
        p.hit = TonequillShared::hitUnknown;
    }
    fillHitLevels(id, drums.data(), &cancel);
    return { drums[0].hit, drums[1].hit, drums[2].hit };
}

std::array<FinePrint, LibraryStore::numGroups> LibraryStore::readFine(const juce::String& id) const
{
    juce::MemoryBlock bytes;
    const juce::File dir = entryDir(id);
    if (dir != juce::File())
        LibraryFiles::readEntryFile(dir, "fine.bin", LibraryFiles::fineCap, bytes);
    return EntryRecords::unpackFine(bytes);
}

void LibraryStore::backfillFine(const juce::String& id, const std::atomic<bool>& cancel) const
{
    const juce::File dir = entryDir(id);
    if (dir == juce::File())
        return;
    std::array<FinePrint, numGroups> fine {};
    for (auto& f : fine)
        std::memset(static_cast<void*>(&f), 0, sizeof f);
    bool anyValid = false;
    for (int g = 0; g < numGroups && !cancel.load(); ++g)
    {
        auto& record = fine[static_cast<size_t>(g)];
        measure.fine(stemFile(dir, g), record, &cancel);
        EntryRecords::makeFinite(record);
        anyValid = anyValid || record.valid != 0;
    }
    if (anyValid && !cancel.load() && LibraryFiles::isRealFolder(dir))
        tq::platform::replaceFile(dir.getChildFile("fine.bin"), fine.data(), fineFileSize);
}

namespace LibraryFiles
{
bool isMeasuredHit(float hit) noexcept
{
    return hit > -60.0f && hit < -1.0f;
}

bool lacksHitLevel(const StemProfile& p) noexcept
{
    return p.valid != 0 && !isMeasuredHit(p.hit);
}
} // namespace LibraryFiles

StemMeasure StemMeasure::standard()
{
    return { ReferenceMeasure::measureHitLufs, ReferenceMeasure::measureFine };
}
