#include "master/LibraryFunctions.h"

#include "master/MasterProcessor.h"
#include "master/library/EntryRecords.h"
#include "master/library/FactoryReferences.h"
#include "master/library/LibraryFileRead.h"
#include "master/library/LibraryIds.h"
#include "master/reference/StemFiles.h"

#include "platform/FileReplace.h"
#include "platform/Folders.h"

#include <algorithm>
#include <optional>

namespace
{
using Args = juce::Array<juce::var>;
using Done = NativeFunctionTable::Completion;

// The page's own folder file: folder names and entry ids, far below this.
constexpr size_t presetFoldersCap = 16 * 1024 * 1024;

juce::File dataFolder()
{
    return juce::File(tq::platform::processDataFolder());
}

void tellHost(MasterProcessor& p)
{
    p.updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true));
}

juce::var libraryObject(const LibraryEntry& e)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("id", e.id);
    o->setProperty("name", e.name);
    if (!e.factory)
    {
        static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
        const juce::Time t(e.created);
        o->setProperty("date", juce::String(t.getDayOfMonth()) + " " + months[t.getMonth()] + " " +
                                   juce::String(t.getYear()));
    }
    o->setProperty("factory", e.factory);
    o->setProperty("genre", e.factory ? e.genre : juce::String());
    return juce::var(o);
}

bool setPresetFolders(const juce::var& text)
{
    if (!text.isString())
        return false;
    const auto folder = dataFolder();
    if (!folder.createDirectory())
        return false;
    const auto crlf = text.toString().replace("\r\n", "\n").replace("\n", "\r\n");
    // The user's folders: a write that fails leaves the old file, never an empty one.
    return tq::platform::replaceFileText(folder.getChildFile("preset-folders.json"), crlf);
}

juce::String saveMatchAs(MasterProcessor& p, const juce::String& proposed)
{
    const auto trimmed = proposed.trim();
    if (trimmed.isEmpty())
        return {};
    LibraryStore::EntryContent content;
    content.name = p.importService().uniqueLibraryName(trimmed, {});
    juce::String currentId;
    const bool loaded = p.matchSession().readReference(
        [&](const Reference& r)
        {
            if (!r.loaded)
                return false;
            content.profile = r.profile;
            for (size_t g = 0; g < r.width.size(); ++g)
                content.width[g + 1] = r.width[g];
            content.fine = r.fine;
            currentId = r.libraryId;
            return true;
        });
    if (!loaded)
        return {};
    content.settings = p.matchSession().captureSettings();
    // Only the current entry's own stems are copied: without a current user entry the data
    // folder's "stems" may still hold another reference's files, which this match never had.
    auto& store = p.importService().libraryStore();
    const auto stems = store.entryDir(currentId).getChildFile("stems");
    // Nothing is taken through a link: not the entry's folder, its "stems" or a file in it.
    if (LibraryFiles::isRealFolder(store.entryDir(currentId)) && LibraryFiles::isRealFolder(stems) &&
        LibraryFiles::isRealFile(stems.getChildFile(StemFiles::name(StemFiles::mix))))
        content.stemsFrom = stems;
    const auto id = store.createEntry(content);
    if (id.isEmpty())
        return {};
    p.matchSession().matchSavedAs(id, content.name, content.settings);
    tellHost(p);
    return id;
}

bool renameReference(MasterProcessor& p, const juce::String& id, const juce::String& name)
{
    auto& imports = p.importService();
    if (LibraryIds::classify(id, imports.referenceLibrary()) != LibraryIds::Kind::user ||
        name.trim().isEmpty())
        return false;
    const auto newName = imports.libraryStore().renameEntry(id, name.trim());
    if (newName.isEmpty())
        return false;
    if (p.matchSession().renameLoadedReference(id, newName))
        tellHost(p);
    return true;
}
} // namespace

namespace LibraryFunctions
{
bool loadReference(MasterProcessor& p, const juce::String& id)
{
    auto& imports = p.importService();
    const auto kind = LibraryIds::classify(id, imports.referenceLibrary());
    if (kind == LibraryIds::Kind::invalid)
        return false;

    // Every record comes through the library's one decode, which makes it finite: nothing
    // downstream (the receivers, a later save-as) sees a value that is not.
    std::optional<EntryRecords::Records> records;
    juce::String name;
    if (kind == LibraryIds::Kind::factory)
    {
        const auto* preset = findFactoryPreset(id);
        if (preset == nullptr)
            return false;
        records = EntryRecords::unpack(preset->profile, preset->width, preset->fine);
        name = preset->name;
    }
    else if (auto entry = imports.libraryStore().readRecords(id))
    {
        name = entry->first.trim();
        records = entry->second;
    }
    if (!records)
        return false;

    imports.stopImport();
    if (p.learnDriver().isIdle())
        p.monitoring().stopAudition();
    p.matchSession().rememberCurrentMatch();

    const bool fineMissing = records->fineMissing;
    Reference reference;
    reference.profile = records->profile;
    reference.width = records->width;
    reference.fine = records->fine;
    reference.loaded = true;
    reference.name = name;
    reference.libraryId = id;
    reference.fineMissing = fineMissing;
    p.matchSession().replaceReference(reference);
    // What an older entry lacks is measured from its stems on a worker and arrives later:
    // the page's call never waits for a stem to be read.
    const bool hitsMissing =
        std::any_of(reference.profile.begin() + 1, reference.profile.begin() + 4,
                    [](const TonequillShared::StemProfile& s) { return LibraryFiles::lacksHitLevel(s); });
    if (kind == LibraryIds::Kind::user && (fineMissing || hitsMissing))
        imports.startBackfill(id, hitsMissing, fineMissing);

    p.matchSession().enterMatch(id);
    if (p.matchSession().learned().learned)
    {
        p.matchSession().recomputeCorrections();
        p.monitoring().restartLevelMatch();
    }
    p.matchSession().publishProfile();
    // The copy runs on the mirror's serial worker: the message thread never waits for it,
    // and an unload or a newer load supersedes it.
    imports.mirrorStems(kind == LibraryIds::Kind::user
                            ? imports.libraryStore().entryDir(id).getChildFile("stems")
                            : juce::File());
    return true;
}

void add(NativeFunctionTable& table, MasterProcessor& p)
{
    auto& imports = p.importService();
    table.add("getLibrary",
              [&imports](const Args&, Done done)
              {
                  juce::Array<juce::var> list;
                  for (const auto& entry : imports.getLibraryEntries())
                      list.add(libraryObject(entry));
                  done(list);
              });
    table.add("getPresetFolders",
              [](const Args&, Done done)
              {
                  // The same care as an entry's files: a fifo or a huge file there would
                  // stall the message thread.
                  juce::MemoryBlock text;
                  LibraryFiles::readEntryFile(dataFolder(), "preset-folders.json", presetFoldersCap, text);
                  done(text.toString());
              });
    table.add("setPresetFolders",
              [](const Args& a, Done done) { done(a.size() >= 1 && setPresetFolders(a[0])); });
    table.add("saveMatchAs", [&p](const Args& a, Done done)
              { done(a.size() >= 1 ? saveMatchAs(p, a[0].toString()) : juce::String()); });
    table.add("getCurrentReferenceId",
              [&p](const Args&, Done done) { done(p.matchSession().currentMatchId()); });
    table.add("loadReference",
              [&p](const Args& a, Done done) { done(a.size() >= 1 && loadReference(p, a[0].toString())); });
    // Both answer false when nothing changed (a refused id, a folder that cannot be written):
    // the page then knows the entry is as it was.
    table.add("deleteReference", [&imports](const Args& a, Done done)
              { done(a.size() >= 1 && imports.deleteUserEntry(a[0].toString())); });
    table.add("renameReference", [&p](const Args& a, Done done)
              { done(a.size() >= 2 && renameReference(p, a[0].toString(), a[1].toString())); });
}
} // namespace LibraryFunctions
