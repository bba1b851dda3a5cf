// The page's library functions through the page's function table: a private data folder per
// test process holds the library, the page's folder file and the data folder's "stems".

#include "MasterShellSupport.h"

#include "master/MasterPage.h"
#include "master/library/FactoryReferences.h"
#include "master/match/UserDefaults.h"

#include "platform/Folders.h"
#include "tests/support/FileFaults.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sys/stat.h>

using namespace shelltest;

namespace
{
// Calls the page's functions by name and checks three things against each other: the answer, the
// files on disk and the match session. A typical test installs a reference, saves it to obtain an
// id, and then loads, renames or deletes by that id. The library and "stems" folders lie under one
// data folder that the tests share, so what a test leaves there is visible to the next. Stems are
// copied after a load has answered, so waitForStemsMirror() comes before any look at the copies.
// The last test makes writes fail and compares snapshots taken before and after.
struct Page : PageFunctions
{

    /** A reference is installed as if an import had just finished: no library id yet. */
    void installReference(float mixLufs, const juce::String& id = {})
    {
        p->matchSession().editReference(
            [&](Reference& r)
            {
                r.loaded = true;
                r.name = "Imported";
                r.libraryId = id;
                // Each profile gets the same loudness, so a later check of profile[0] is enough to
                // tell which reference was loaded.
                for (auto& profile : r.profile)
                    profile.lufs = mixLufs;
            });
    }

    // These two only build paths; neither creates a folder.
    juce::File library() const { return dataFolder().getChildFile("library"); }
    juce::File dataStems() const { return dataFolder().getChildFile("stems"); }
    juce::String currentId() { return call("getCurrentReferenceId").toString(); }
};

// A failed ASSERT here ends only this helper, and the calling test runs on. The contents are plain
// text, so these files serve to test copying and not audio.
void writeStems(const juce::File& folder, std::initializer_list<const char*> names)
{
    ASSERT_TRUE(folder.createDirectory());
    for (const auto* name : names)
        ASSERT_TRUE(folder.getChildFile(name).replaceWithText("not really audio"));
}

/** Every file under `roots` (a root may be a file) by path, with its content; folders by
    path alone. */
std::map<juce::String, juce::String> snapshot(std::initializer_list<juce::File> roots)
{
    // Keyed by path, so two snapshots are equal only if no file was added, removed or changed. A
    // root that does not exist adds no key, and a file that appears there later shows up as a
    // difference.
    std::map<juce::String, juce::String> files;
    for (const auto& root : roots)
    {
        if (root.existsAsFile())
            files[root.getFullPathName()] = root.loadFileAsString();
        for (const auto& f : root.findChildFiles(juce::File::findFilesAndDirectories, true))
            files[f.getFullPathName()] = f.isDirectory() ? juce::String("(folder)") : f.loadFileAsString();
    }
    return files;
}
} // namespace

TEST(LibraryFunctions, AnEmptyLibraryListsOnlyTheFactoryReferences)
{
    Page page;
    const auto list = page.call("getLibrary");
    ASSERT_TRUE(list.isArray());
    // An exact count: a user entry left in the library would make the list longer and fail here.
    ASSERT_EQ(list.size(), static_cast<int>(factoryPresets().size()));
    for (const auto& item : *list.getArray())
    {
        EXPECT_TRUE(static_cast<bool>(item["factory"]));
        EXPECT_TRUE(item["genre"].toString().isNotEmpty());
        EXPECT_FALSE(item.hasProperty("date"));
        EXPECT_TRUE(item["id"].toString().startsWith("factory-"));
    }
}

TEST(LibraryFunctions, SaveAsCopiesOnlyTheCurrentEntrysOwnStems)
{
    Page page;
    // With no reference loaded the answer is an empty id rather than false.
    EXPECT_EQ(page.call("saveMatchAs", { "Nothing loaded" }), juce::var(juce::String()));
    // The library folder itself may have been created, but no entry folder may be inside it.
    EXPECT_FALSE(page.library().exists() &&
                 page.library().getNumberOfChildFiles(juce::File::findDirectories) > 0);

    // An import's result with no id: the data folder's "stems" belongs to some earlier
    // reference and must not end up in the new entry.
    page.installReference(-14.0f);
    writeStems(page.dataStems(), { "mix.wav", "bass.wav" });
    const auto first = page.call("saveMatchAs", { "  Song  " }).toString();
    ASSERT_TRUE(first.isNotEmpty());
    const auto entry = page.library().getChildFile(first);
    for (const auto* file : { "name.txt", "profile.bin", "width.bin", "fine.bin", "settings.json" })
        EXPECT_TRUE(entry.getChildFile(file).existsAsFile()) << file;
    EXPECT_EQ(entry.getChildFile("name.txt").loadFileAsString(), "Song");
    EXPECT_FALSE(entry.getChildFile("stems").exists());
    // Saving makes the new entry the current one, which is why the next save takes its stems from
    // this entry.
    EXPECT_EQ(page.currentId(), first);
    EXPECT_EQ(page.p->matchSession().matchOwner(), first);

    // The current entry's own stems follow into the next save; a clashing name is numbered.
    writeStems(entry.getChildFile("stems"), { "mix.wav", "vocals.wav" });
    // Differs from the first name only in case.
    const auto second = page.call("saveMatchAs", { "song" }).toString();
    ASSERT_TRUE(second.isNotEmpty());
    EXPECT_NE(second, first);
    const auto copy = page.library().getChildFile(second);
    EXPECT_TRUE(copy.getChildFile("stems/vocals.wav").existsAsFile());
    // "bass.wav" was only ever written to the data folder's "stems", so finding it here would mean
    // the copy came from the wrong folder.
    EXPECT_FALSE(copy.getChildFile("stems/bass.wav").exists());
    EXPECT_NE(copy.getChildFile("name.txt").loadFileAsString(), "Song");
    EXPECT_TRUE(copy.getChildFile("name.txt").loadFileAsString().startsWithIgnoreCase("song"));

    // Only blanks, so nothing is left after trimming: no id is returned and the current entry
    // stays as it was.
    EXPECT_EQ(page.call("saveMatchAs", { "   " }), juce::var(juce::String()));
    EXPECT_EQ(page.currentId(), second);
}

TEST(LibraryFunctions, HostileIdsAreRefusedAndTouchNothing)
{
    Page page;
    page.installReference(-14.0f);
    const auto id = page.call("saveMatchAs", { "Kept" }).toString();
    ASSERT_TRUE(id.isNotEmpty());
    // Something a path could reach from the library folder.
    const auto outside = dataFolder().getChildFile("outside");
    // Named like an entry's own files, so an id that led out of the library would find something
    // that looks loadable.
    writeStems(outside, { "profile.bin", "name.txt" });

    // Covers empty and dot names, both kinds of slash, an absolute path, numbers with something
    // extra in them, and the factory prefix followed by an unknown or path-like rest.
    for (const auto* hostile : { "", ".", "..", "../outside", "/tmp", "..\\outside", "1.5", "1/2",
                                 "factory-nope", "factory-../../outside", " 1" })
    {
        SCOPED_TRACE(hostile);
        EXPECT_EQ(page.call("loadReference", { hostile }), juce::var(false));
        EXPECT_EQ(page.call("deleteReference", { hostile }), juce::var(false));
        EXPECT_EQ(page.call("renameReference", { hostile, "Evil" }), juce::var(false));
        EXPECT_EQ(page.currentId(), id);
        EXPECT_TRUE(outside.getChildFile("profile.bin").existsAsFile());
        EXPECT_TRUE(page.library().getChildFile(id).getChildFile("profile.bin").existsAsFile());
        EXPECT_EQ(page.library().getChildFile(id).getChildFile("name.txt").loadFileAsString(), "Kept");
    }
    // A call without any argument is refused in the same way as a bad id.
    EXPECT_EQ(page.call("loadReference"), juce::var(false));
}

TEST(LibraryFunctions, LoadInstallsTheEntryAndItsStemsArriveLater)
{
    Page page;
    page.installReference(-9.0f, {});
    const auto id = page.call("saveMatchAs", { "Loud" }).toString();
    // Written after the save, so these stems can only arrive through a later load of the entry.
    writeStems(page.library().getChildFile(id).getChildFile("stems"), { "mix.wav", "kick.wav" });

    // A factory reference replaces it and empties the data folder's "stems".
    const auto factoryId = factoryPresets().front().id;
    EXPECT_EQ(page.call("loadReference", { factoryId }), juce::var(true));
    EXPECT_EQ(page.currentId(), factoryId);
    EXPECT_EQ(page.p->matchSession().loadedReference().name, factoryPresets().front().name);
    // The folder is emptied in the background, and checking it without this wait would be a race.
    page.p->importService().waitForStemsMirror();
    EXPECT_FALSE(page.dataStems().exists());

    EXPECT_EQ(page.call("loadReference", { id }), juce::var(true));
    EXPECT_EQ(page.currentId(), id);
    EXPECT_EQ(page.p->matchSession().loadedReference().name, "Loud");
    // The factory reference was installed in between, so -9 has to come back from the entry's
    // files.
    EXPECT_FLOAT_EQ(page.p->matchSession().loadedReference().profile[0].lufs, -9.0f);
    page.p->importService().waitForStemsMirror();
    EXPECT_TRUE(page.dataStems().getChildFile("kick.wav").existsAsFile());
}

TEST(LibraryFunctions, OlderProfileSizesLoadAndOthersAreRefused)
{
    Page page;
    page.installReference(-11.0f);
    const auto id = page.call("saveMatchAs", { "Old" }).toString();
    const auto profile = page.library().getChildFile(id).getChildFile("profile.bin");
    juce::MemoryBlock full;
    ASSERT_TRUE(profile.loadFileAsData(full));

    // 1000 bytes fit neither eight records of 148 (1184) nor eight of 140 (1120), so the load is
    // refused.
    juce::MemoryBlock shortBlock(full.getData(), 1000);
    ASSERT_TRUE(profile.replaceWithData(shortBlock.getData(), shortBlock.getSize()));
    EXPECT_EQ(page.call("loadReference", { id }), juce::var(false));

    juce::MemoryBlock oldest;
    // Rebuilds the shorter layout by keeping the first 140 bytes of each 148-byte record. Record
    // 1, for instance, is read from offset 148 and lands at offset 140.
    for (int r = 0; r < 8; ++r)
        oldest.append(static_cast<const char*>(full.getData()) + r * 148, 140);
    ASSERT_TRUE(profile.replaceWithData(oldest.getData(), oldest.getSize()));
    EXPECT_EQ(page.call("loadReference", { id }), juce::var(true));
    for (const auto& record : page.p->matchSession().loadedReference().profile)
        EXPECT_FLOAT_EQ(record.spread, -1.0f);
    // The loudness lies in the part that was kept, so it must survive the shorter record size.
    EXPECT_FLOAT_EQ(page.p->matchSession().loadedReference().profile[0].lufs, -11.0f);
}

TEST(LibraryFunctions, EditsComeBackWhenAMatchIsLoadedAgain)
{
    Page page;
    page.installReference(-14.0f);
    const auto a = page.call("saveMatchAs", { "A" }).toString();
    const auto b = page.call("saveMatchAs", { "B" }).toString();
    // Saving B made it current, so A has to be loaded before the trim can be made on A.
    ASSERT_TRUE(page.call("loadReference", { a }));
    page.call("setStemTrim", { 2, 5.0 });
    ASSERT_TRUE(page.call("loadReference", { b }));
    // B was never edited, so the trim of 5 made on A must not carry over.
    EXPECT_FLOAT_EQ(page.p->matchSession().settingsMembers().trimDb[2], 0.0f);
    ASSERT_TRUE(page.call("loadReference", { a }));
    EXPECT_FLOAT_EQ(page.p->matchSession().settingsMembers().trimDb[2], 5.0f);
    // Loading the entry that is already current must keep its edits too.
    ASSERT_TRUE(page.call("loadReference", { a }));
    EXPECT_FLOAT_EQ(page.p->matchSession().settingsMembers().trimDb[2], 5.0f);
}

TEST(LibraryFunctions, RenameAndDeleteWorkOnUserEntries)
{
    Page page;
    page.installReference(-14.0f);
    const auto other = page.call("saveMatchAs", { "Other" }).toString();
    const auto id = page.call("saveMatchAs", { "Mine" }).toString();

    // An entry's own name does not count as a clash, so it must not be numbered.
    page.call("renameReference", { id, "Mine" });
    EXPECT_EQ(page.library().getChildFile(id).getChildFile("name.txt").loadFileAsString(), "Mine");
    EXPECT_EQ(page.call("renameReference", { id, " Renamed " }), juce::var(true));
    // The renamed entry is the current one, so the loaded reference takes the new name as well,
    // trimmed.
    EXPECT_EQ(page.p->matchSession().loadedReference().name, "Renamed");

    // Gives the entry remembered settings, so that the count of 0 after the delete shows they were
    // removed with it.
    page.p->matchSession().rememberMatch(other, juce::var(new juce::DynamicObject()));
    EXPECT_EQ(page.call("deleteReference", { other }), juce::var(true));
    EXPECT_FALSE(page.library().getChildFile(other).exists());
    EXPECT_EQ(page.p->matchSession().rememberedMatches().count(other), 0u);

    // Deleting the current entry leaves it installed until the page unloads the match.
    EXPECT_EQ(page.call("deleteReference", { id }), juce::var(true));
    EXPECT_FALSE(page.library().getChildFile(id).exists());
    // Counts files as well as folders, so a leftover under another name would be noticed too. It
    // relies on the library having held only these two entries.
    EXPECT_EQ(page.library().getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0)
        << "a deleted entry leaves nothing behind";
    EXPECT_EQ(page.currentId(), id);
    EXPECT_TRUE(page.library().isDirectory());
}

TEST(LibraryFunctions, ThePagesFolderFileIsReplacedWithCrLfLineEnds)
{
    Page page;
    EXPECT_EQ(page.call("getPresetFolders"), juce::var(juce::String()));
    // Only text is accepted: a number and a missing argument both answer false.
    EXPECT_EQ(page.call("setPresetFolders", { 12 }), juce::var(false));
    EXPECT_EQ(page.call("setPresetFolders"), juce::var(false));
    EXPECT_EQ(page.call("setPresetFolders", { "{\n\"a\": 1\n}" }), juce::var(true));
    // Each line feed handed in comes back as a carriage return and line feed, because JUCE writes
    // text files with those line ends by default.
    EXPECT_EQ(page.call("getPresetFolders"), juce::var("{\r\n\"a\": 1\r\n}"));
}

TEST(LibraryFunctions, AWriteThatFailsAnswersSoAndChangesNothing)
{
    using Call = std::function<juce::var(Page&, const juce::String& id)>;
    enum Fault
    {
        fullDisk,
        readOnlyLibrary, // the library and every folder in it
        readOnlyEntry,   // the entry's own folder only (mode 0500)
        readOnlyData,    // the data folder itself
    };
    // One operation under one fault. call runs while the fault is in force, and answer is what the
    // page must then return.
    struct Row
    {
        const char* what;
        Fault fault;
        Call call;
        juce::var answer;
    };
    const auto rename = [](Page& page, const juce::String& id) {
        return page.call("renameReference", { id, "New" });
    };
    const auto remove = [](Page& page, const juce::String& id)
    { return page.call("deleteReference", { id }); };
    // The id is not needed, since save-as works on the current reference, which is the entry saved
    // just before.
    const auto saveAs = [](Page& page, const juce::String&) { return page.call("saveMatchAs", { "Copy" }); };
    const auto folders = [](Page& page, const juce::String&)
    { return page.call("setPresetFolders", { "{\"folders\": [\"new\"]}" }); };
    const auto defaults = [](Page& page, const juce::String&)
    {
        // Changed from the stored defaults, so a write that got through would show in the
        // snapshot.
        auto edited = page.p->matchSession().userDefaults();
        edited.eq = 0.25f;
        return page.call("setUserDefaults", { UserDefaults::toVar(edited) });
    };
    const auto tourSeen = [](Page& page, const juce::String&)
    {
        // The row judges what tutorialVisible answers afterwards, not what beginTutorial returns.
        page.call("beginTutorial", { true });
        return page.call("tutorialVisible");
    };
    const juce::var no(false), noId { juce::String() };
    const Row rows[] = {
        { "rename on a full disk", fullDisk, rename, no },
        { "rename in a read-only library", readOnlyLibrary, rename, no },
        { "delete with the entry's folder read-only", readOnlyEntry, remove, no },
        { "delete in a read-only library", readOnlyLibrary, remove, no },
        { "save-as on a full disk", fullDisk, saveAs, noId },
        { "save-as in a read-only library", readOnlyLibrary, saveAs, noId },
        { "preset folders on a full disk", fullDisk, folders, no },
        { "preset folders in a read-only data folder", readOnlyData, folders, no },
        { "user defaults on a full disk", fullDisk, defaults, no },
        { "the tour seen on a full disk", fullDisk, tourSeen, no },
    };
    const auto settings = juce::File(juce::String(tq::platform::settingsFolder()));
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        Page page;
        // Each row starts from an empty library. With an earlier "Mine" still there, the new entry
        // would be numbered and the name check at the end would fail.
        page.library().deleteRecursively();
        page.installReference(-14.0f);
        const auto id = page.call("saveMatchAs", { "Mine" }).toString();
        ASSERT_TRUE(id.isNotEmpty());
        const auto entry = page.library().getChildFile(id);
        // Several stems make a half-finished delete or copy visible.
        writeStems(entry.getChildFile("stems"), { "kick.wav", "snare.wav", "cymbals.wav", "bass.wav",
                                                  "other.wav", "vocals.wav", "drums.wav", "mix.wav" });
        // The stored text says "old" and the row writes "new", so the snapshot can tell which one
        // is on disk.
        ASSERT_EQ(page.call("setPresetFolders", { "{\"folders\": [\"old\"]}" }), juce::var(true));
        ASSERT_EQ(
            page.call("setUserDefaults", { UserDefaults::toVar(page.p->matchSession().userDefaults()) }),
            juce::var(true));
        // Starts out missing, so the file must still be missing after the call.
        settings.getChildFile("tutorial.json").deleteFile();
        const auto before =
            snapshot({ page.library(), dataFolder().getChildFile("preset-folders.json"),
                       settings.getChildFile("defaults.json"), settings.getChildFile("tutorial.json") });

        std::vector<juce::File> locked;
        if (row.fault == readOnlyLibrary)
            locked = { page.library(), entry, entry.getChildFile("stems") };
        // The "stems" folder inside stays writable, so its files could be deleted while those of
        // the entry itself could not. The snapshot catches such a partial delete.
        if (row.fault == readOnlyEntry)
            locked = { entry };
        if (row.fault == readOnlyData)
            locked = { dataFolder() };
        // Mode 0500 lets the owner list and enter a folder but not create, rename or remove
        // anything in it.
        for (const auto& folder : locked)
            ::chmod(folder.getFullPathName().toRawUTF8(), 0500);
        juce::var answer;
        {
            // Both objects last only for this block, so the setup above and the checks below run
            // without them.
            const tq::test::ModesBind modes;
            // A limit of 0 bytes lets files be created but not filled, much like a full disk. The
            // read-only rows get no limit, so there only the folder modes can make the call fail.
            const tq::test::FileSizeLimit limit(row.fault == fullDisk ? 0 : RLIM_INFINITY);
            answer = row.call(page, id);
        }
        // Write access has to return before the next row, which deletes the whole library first.
        for (const auto& folder : locked)
            ::chmod(folder.getFullPathName().toRawUTF8(), 0700);

        EXPECT_EQ(answer, row.answer);
        // Covers everything in the library, so a temporary file left by the failed call counts as
        // a change.
        EXPECT_EQ(
            snapshot({ page.library(), dataFolder().getChildFile("preset-folders.json"),
                       settings.getChildFile("defaults.json"), settings.getChildFile("tutorial.json") }),
            before);
        // The entry must also still be usable through the page, not merely unchanged on disk.
        EXPECT_EQ(page.call("loadReference", { id }), juce::var(true));
        EXPECT_EQ(page.library().getChildFile(id).getChildFile("name.txt").loadFileAsString(), "Mine");
    }
}
