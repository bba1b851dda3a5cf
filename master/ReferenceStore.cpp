/*
 * Stores a finished import as a folder of its own inside the library and returns that folder's
 * name as the id. The stems are checked before anything is created, then a free id and a free name
 * are found, and the files are written in a fixed order. A failure while writing removes the new
 * folder again.
 */
#include "ReferenceStore.h"

#include "LibraryFileRead.h"

#include <chrono>

EntryFolderStore::EntryFolderStore(juce::File folder, std::function<juce::StringArray()> names)
    : libraryFolder(std::move(folder)), takenNames(std::move(names))
{
}

// Compares without case or outer spaces but returns the proposed spelling. With "mix " and "Mix
// (1)" taken, "Mix" becomes "Mix (2)". The loop ends because the list is finite.
juce::String EntryFolderStore::uniqueName(const juce::String& proposed, const juce::StringArray& taken)
{
    juce::StringArray lower;
    for (const auto& t : taken)
        lower.add(t.trim().toLowerCase());
    const auto base = proposed.trim();
    if (!lower.contains(base.toLowerCase()))
        return base;
    for (int n = 1;; ++n)
    {
        const auto candidate = base + " (" + juce::String(n) + ")";
        if (!lower.contains(candidate.toLowerCase()))
            return candidate;
    }
}

juce::String EntryFolderStore::storeImport(const ReferenceJob::Result& result, const juce::File& stemsFolder,
                                           juce::String& error)
{
    // Set up front so that every early return carries it; only success clears it. A failure
    // returns an empty id.
    error = "Couldn't store the reference";
    if (!result.ok || !libraryFolder.createDirectory())
        return {};
    for (const auto* name : ReferenceJob::stemFileNames)
        if (!stemsFolder.getChildFile(name).existsAsFile())
            return {};

    // The id is the creation time; a second import within the same millisecond, or a
    // folder left behind, moves it on rather than mixing two entries.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    juce::File entry;
    for (;; ++ms)
    {
        entry = libraryFolder.getChildFile(juce::String(static_cast<juce::int64>(ms)));
        if (!entry.exists())
            break;
    }
    const juce::String id = entry.getFileName();
    if (!entry.createDirectory())
        return {};

    auto name = result.name.trim();
    if (name.isEmpty())
        name = "Reference";
    // Names come from the callback, which may be unset, and from the finished entries on disk. An
    // entry without a name counts as "Reference", the same fallback as above, so a second nameless
    // import becomes "Reference (1)".
    auto taken = takenNames ? takenNames() : juce::StringArray();
    for (const auto& other : libraryFolder.findChildFiles(juce::File::findDirectories, false))
        if (other != entry && other.getChildFile("profile.bin").existsAsFile())
        {
            juce::MemoryBlock bytes;
            LibraryFiles::readEntryFile(other, "name.txt", LibraryFiles::nameCap, bytes);
            const auto otherName = bytes.toString().trim();
            taken.add(otherName.isEmpty() ? juce::String("Reference") : otherName);
        }
    name = uniqueName(name, taken);

    // The files are raw memory images, mix first and then the stems, so changing these types
    // changes the file format. `sizeof` covers all the stems only while their container has a
    // fixed size.
    juce::MemoryBlock profile, width, fine;
    profile.append(&result.mixPrint, sizeof result.mixPrint);
    profile.append(result.stemPrints.data(), sizeof result.stemPrints);
    width.append(&result.mixWidth, sizeof result.mixWidth);
    width.append(result.stemWidths.data(), sizeof result.stemWidths);
    fine.append(result.stemFines.data(), sizeof result.stemFines);

    // "profile.bin" makes the folder an entry, so it is written last: an entry is never
    // listed without its stems.
    const bool stored =
        entry.getChildFile("name.txt").replaceWithText(name, false, false, nullptr) &&
        entry.getChildFile("width.bin").replaceWithData(width.getData(), width.getSize()) &&
        entry.getChildFile("fine.bin").replaceWithData(fine.getData(), fine.getSize()) &&
        stemsFolder.moveFileTo(entry.getChildFile("stems")) &&
        entry.getChildFile("profile.bin").replaceWithData(profile.getData(), profile.getSize());
    if (!stored)
    {
        // Stems already moved into the entry are deleted with it.
        entry.deleteRecursively();
        return {};
    }
    error.clear();
    return id;
}
