// Library folders as outside input: entry files crafted at test time (devices, fifos, sparse
// files of gigabytes, links, broken values and folder names) against the page's library
// functions and a restored state. Every row must answer within a few seconds; a row that
// hangs ends the whole process with its name, since a thread stuck in open() cannot be
// brought back.

#include "LibraryFixtures.h"
#include "MasterShellSupport.h"
#include "tests/support/CraftedAudio.h"
#include "tests/support/Deadline.h"

#include "master/MasterPage.h"
#include "master/reference/StemFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace shelltest;

namespace
{
using tq::test::Deadline;
namespace crafted = tq::test::crafted;

struct Page : PageFunctions
{
    Page() { library().deleteRecursively(false); }

    juce::File library() const { return dataFolder().getChildFile("library"); }

    /** A saved entry of a reference whose drum hits were never measured. */
    juce::String saveEntry(const juce::String& name)
    {
        p->matchSession().editReference(
            [](Reference& r)
            {
                r.loaded = true;
                r.libraryId = {};
                for (auto& profile : r.profile)
                {
                    profile.valid = 1;
                    profile.lufs = -12.0f;
                    profile.hit = -100.0f;
                }
            });
        return call("saveMatchAs", { name }).toString();
    }

    bool listed(const juce::String& id)
    {
        const auto list = call("getLibrary");
        for (const auto& item : *list.getArray())
            if (item["id"].toString() == id)
                return true;
        return false;
    }
};

/** Waits for `condition` with a generous hang guard (a worker on a busy machine). */
template <typename F> bool waitUntil(F&& condition)
{
    const auto end = std::chrono::steady_clock::now() + tq::test::hangGuard;
    while (!condition() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

/** The saved state of a processor with the fresh entry "Saved" loaded, whose drum hit levels
    were never measured; `id` is the entry's. */
juce::MemoryBlock savedEntryState(juce::String& id)
{
    juce::MemoryBlock state;
    Page page;
    id = page.saveEntry("Saved");
    page.p->getStateInformation(state);
    return state;
}

bool makeFifo(const juce::File& f)
{
    f.deleteFile();
    return ::mkfifo(f.getFullPathName().toRawUTF8(), 0600) == 0;
}

bool makeSparse(const juce::File& f, int64_t bytes)
{
    f.deleteFile();
    return f.create() && ::truncate(f.getFullPathName().toRawUTF8(), static_cast<off_t>(bytes)) == 0;
}

bool makeLink(const juce::File& f, const char* target)
{
    f.deleteFile();
    return ::symlink(target, f.getFullPathName().toRawUTF8()) == 0;
}

bool writeBytes(const juce::File& f, const std::string& bytes)
{
    return tq::test::crafted::write(f.getFullPathName().toStdString(), bytes);
}

bool isStemName(const juce::String& name)
{
    return std::any_of(StemFiles::names.begin(), StemFiles::names.end(),
                       [&](const char* stem) { return name == stem; });
}

constexpr int64_t GB = 1024LL * 1024 * 1024;

/** The bytes this process has read so far (/proc/self/io): a file read whole shows here,
    however fast the machine reads it. */
int64_t bytesReadSoFar()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}
} // namespace

// Each row crafts one file of a good entry; the entry is then listed and loaded (or not).
TEST(LibraryInput, CraftedEntryFilesAreRefusedOrHandledWithoutAHang)
{
    struct Row
    {
        const char* name;
        const char* file;
        std::function<bool(const juce::File&)> craft;
        bool listed, loads;
    };
    const Row rows[] = {
        { "name.txt linked to /dev/zero", "name.txt", [](auto& f) { return makeLink(f, "/dev/zero"); }, false,
          false },
        { "name.txt a fifo", "name.txt", makeFifo, false, false },
        { "name.txt of 1 GB", "name.txt", [](auto& f) { return makeSparse(f, GB); }, false, false },
        { "name.txt not UTF-8", "name.txt", [](auto& f) { return f.replaceWithData("\xff\xfe\xc3", 3); },
          true, true },
        { "profile.bin linked to /dev/zero", "profile.bin", [](auto& f) { return makeLink(f, "/dev/zero"); },
          false, false },
        { "profile.bin of 1.5 GB", "profile.bin", [](auto& f) { return makeSparse(f, 3 * GB / 2); }, false,
          false },
        { "profile.bin of 6 GB", "profile.bin", [](auto& f) { return makeSparse(f, 6 * GB); }, false, false },
        { "profile.bin a fifo", "profile.bin", makeFifo, false, false },
        { "profile.bin a folder", "profile.bin",
          [](auto& f) { return f.deleteFile() && f.createDirectory(); }, false, false },
        { "profile.bin linked to a good copy", "profile.bin",
          [](auto& f)
          {
              const auto copy = f.getParentDirectory().getSiblingFile("copy.bin");
              return f.copyFileTo(copy) && makeLink(f, copy.getFullPathName().toRawUTF8());
          },
          false, false },
        { "width.bin a fifo", "width.bin", makeFifo, true, false },
        { "fine.bin of 6 GB", "fine.bin", [](auto& f) { return makeSparse(f, 6 * GB); }, true, false },
        { "fine.bin missing", "fine.bin", [](auto& f) { return f.deleteFile(); }, true, true },
        { "settings.json a fifo", "settings.json", makeFifo, true, true },
        { "settings.json of 6 GB", "settings.json", [](auto& f) { return makeSparse(f, 6 * GB); }, true,
          true },
        { "stems/kick.wav a fifo", "stems/kick.wav", makeFifo, true, true },
        // The drum hits of this entry were never measured: its load starts measuring them
        // from these files, which must neither hold the load nor spin the measuring worker.
        { "stems/kick.wav of 2,881 channels", "stems/kick.wav",
          [](auto& f) { return writeBytes(f, crafted::wav(2881, 16, 100)); }, true, true },
        { "stems/kick.wav of 1,441 float channels", "stems/kick.wav",
          [](auto& f) { return writeBytes(f, crafted::wav(1441, 32, 100, true)); }, true, true },
        { "stems/snare.wav an AIFF of 24000-bit samples", "stems/snare.wav",
          [](auto& f) { return writeBytes(f, crafted::aiff(2, 24000, 4, 6000)); }, true, true },
        { "stems/cymbals.wav claiming 19 minutes, holding one second", "stems/cymbals.wav",
          [](auto& f)
          { return writeBytes(f, crafted::claimingData(crafted::wav(2, 16, 44100), 19u * 60u * 176400u)); },
          true, true },
        { "stems/mix.wav sparse, 3 GB", "stems/mix.wav", [](auto& f) { return makeSparse(f, 3 * GB); }, true,
          true },
        { "stems/extra.wav sparse, 3 GB", "stems/extra.wav", [](auto& f) { return makeSparse(f, 3 * GB); },
          true, true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Page page;
        const auto other = page.saveEntry("Other");
        const auto id = page.saveEntry("Good");
        ASSERT_TRUE(id.isNotEmpty() && other.isNotEmpty());
        const auto entry = page.library().getChildFile(id);
        entry.getChildFile("stems").createDirectory();
        ASSERT_TRUE(row.craft(entry.getChildFile(row.file)));

        const auto readBefore = bytesReadSoFar();
        {
            const Deadline deadline(row.name);
            EXPECT_EQ(page.listed(id), row.listed);
            EXPECT_EQ(page.call("loadReference", { id }), juce::var(row.loads));
            if (row.loads)
            {
                EXPECT_EQ(page.call("getCurrentReferenceId").toString(), id);
                // The drum hits of both entries were never measured: each load starts
                // measuring them on a worker, and stops the other's measuring first.
                EXPECT_EQ(page.call("loadReference", { other }), juce::var(true));
                EXPECT_EQ(page.call("loadReference", { id }), juce::var(true));
            }
        }
        if (row.loads)
        {
            const Deadline deadline(std::string(row.name) + ": measuring and copying its stems");
            EXPECT_TRUE(waitUntil([&] { return page.p->importService().isBackfillDone(); }));
            page.p->importService().waitForStemsMirror();
            // The data folder's copy holds stems, each no larger than a stem can be.
            const auto copies =
                dataFolder().getChildFile("stems").findChildFiles(juce::File::findFiles, false);
            for (const auto& copied : copies)
            {
                EXPECT_TRUE(isStemName(copied.getFileName())) << copied.getFileName();
                EXPECT_LE(static_cast<uint64_t>(copied.getSize()), StemFiles::maxBytes)
                    << copied.getFileName();
            }
        }
        // Stems are read only up to the most a stem can hold (to measure it and to copy it).
        EXPECT_LT(bytesReadSoFar() - readBefore, GB) << "a file was read whole";
        page.library().deleteRecursively(false);
    }
}

TEST(LibraryInput, ARestoredStateAnswersWhateverItsEntryHolds)
{
    struct Row
    {
        const char* name;
        const char* file;
        std::function<bool(const juce::File&)> craft;
        bool settingsKept;
    };
    const Row rows[] = {
        { "settings.json a fifo", "settings.json", makeFifo, false },
        { "settings.json linked to /dev/zero", "settings.json",
          [](auto& f) { return makeLink(f, "/dev/zero"); }, false },
        // The state's hits are unmeasured: what measures them after the restore gets past these.
        { "profile.bin of 6 GB", "profile.bin", [](auto& f) { return makeSparse(f, 6 * GB); }, true },
        { "profile.bin a fifo", "profile.bin", makeFifo, true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        juce::String id;
        const auto state = savedEntryState(id);
        ASSERT_TRUE(row.craft(dataFolder().getChildFile("library").getChildFile(id).getChildFile(row.file)));
        auto restored = makeProcessor();
        const auto readBefore = bytesReadSoFar();
        {
            const Deadline deadline(row.name);
            restored->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
            restored->timerCallback(); // starts measuring what the restored reference lacks
        }
        {
            const Deadline deadline(std::string(row.name) + ": measuring what it lacks");
            EXPECT_TRUE(waitUntil([&] { return restored->importService().isBackfillDone(); }));
        }
        EXPECT_LT(bytesReadSoFar() - readBefore, GB) << "a file was read whole";
        EXPECT_EQ(restored->matchSession().loadedReference().libraryId, id);
        EXPECT_EQ(restored->matchSession().liveSavedSettings().isObject(), row.settingsKept);
        dataFolder().getChildFile("library").deleteRecursively(false);
    }
}

TEST(LibraryInput, ARestoreLeavesMissingHitLevelsToAWorkerThatHandsThemOn)
{
    juce::String id;
    const auto state = savedEntryState(id);
    ASSERT_TRUE(id.isNotEmpty());
    const auto kick = dataFolder().getChildFile("library").getChildFile(id).getChildFile("stems/kick.wav");
    ASSERT_TRUE(librarytest::writeHits(kick, 0.5f, 3 * 44100));

    auto restored = makeProcessor();
    restored->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    // The restore itself read no stem: the kick's level is still the placeholder.
    EXPECT_EQ(restored->matchSession().loadedReference().libraryId, id);
    EXPECT_EQ(restored->matchSession().loadedReference().profile[1].hit, TonequillShared::hitUnknown);

    // The timer starts the measuring, and hands its result over once it is done.
    restored->timerCallback();
    EXPECT_EQ(restored->importService().backfillEntry(), id);
    ASSERT_TRUE(waitUntil([&] { return restored->importService().isBackfillDone(); }));
    restored->timerCallback();
    const auto reference = restored->matchSession().loadedReference();
    EXPECT_TRUE(LibraryFiles::isMeasuredHit(reference.profile[1].hit)) << reference.profile[1].hit;
    EXPECT_EQ(reference.profile[2].hit, TonequillShared::hitUnknown); // no snare stem
    restored->timerCallback();                                        // publishes the reference that changed
    ASSERT_NE(restored->blockLink().get(), nullptr);
    EXPECT_EQ(TonequillShared::load(restored->blockLink().get()->referenceStems[0].hit),
              reference.profile[1].hit)
        << "the measured level reaches the receivers";
    dataFolder().getChildFile("library").deleteRecursively(false);
}

namespace
{
bool allFinite(const void* data, size_t bytes)
{
    const auto* f = static_cast<const float*>(data);
    for (size_t i = 0; i < bytes / 4; ++i)
        if (!std::isfinite(f[i]))
            return false;
    return true;
}

/** The float words of every record of a record file: all but each record's valid word. */
bool allRecordWordsFinite(const juce::MemoryBlock& bytes, size_t recordSize)
{
    const auto* f = static_cast<const float*>(bytes.getData());
    for (size_t w = 0; w < bytes.getSize() / 4; ++w)
        if ((w * 4) % recordSize != 0 && !std::isfinite(f[w]))
            return false;
    return true;
}

bool allFinite(const juce::var& v)
{
    if (v.isDouble())
        return std::isfinite(static_cast<double>(v));
    if (const auto* items = v.getArray())
        return std::all_of(items->begin(), items->end(),
                           [](const juce::var& item) { return allFinite(item); });
    if (auto* object = v.getDynamicObject())
        for (const auto& property : object->getProperties())
            if (!allFinite(property.value))
                return false;
    return true;
}

size_t recordSizeOf(const juce::String& file)
{
    return file == "profile.bin" ? 148 : file == "width.bin" ? 68 : 900;
}
} // namespace

// Each row puts one value that is not finite into every number of one of an entry's record
// files. The entry lists and loads; nothing past the library (the loaded reference, the
// fine spectra the back-fill hands on, what the receivers read in the shared block, the
// files of a save-as) holds a value that is not finite.
TEST(LibraryInput, NonFiniteEntryValuesNeverGetPastTheLibrary)
{
    struct Row
    {
        const char* file;
        float bad;
    };
    std::vector<Row> rows;
    for (const auto* file : { "profile.bin", "width.bin", "fine.bin" })
        for (const float bad : { std::nanf(""), INFINITY, -INFINITY })
            rows.push_back({ file, bad });
    for (const auto& row : rows)
    {
        SCOPED_TRACE(juce::String(row.file) + " holding " + juce::String(row.bad));
        Page page;
        const auto id = page.saveEntry("Broken");
        ASSERT_TRUE(id.isNotEmpty());
        const auto file = page.library().getChildFile(id).getChildFile(row.file);
        juce::MemoryBlock bytes;
        ASSERT_TRUE(file.loadFileAsData(bytes));
        auto* words = static_cast<float*>(bytes.getData());
        for (size_t w = 0; w < bytes.getSize() / 4; ++w)
            if ((w * 4) % recordSizeOf(row.file) != 0)
                words[w] = row.bad;
        ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));

        ASSERT_TRUE(page.listed(id));
        ASSERT_EQ(page.call("loadReference", { id }), juce::var(true));
        // The entry has no valid fine spectra: the back-fill runs, finds no stems to measure
        // and hands on what "fine.bin" holds.
        auto& imports = page.p->importService();
        ASSERT_EQ(imports.backfillEntry(), id);
        {
            const Deadline deadline(std::string("the fine back-fill of ") + row.file);
            while (!imports.isBackfillDone())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        imports.tick();
        ASSERT_TRUE(imports.backfillEntry().isEmpty());

        const auto r = page.p->matchSession().loadedReference();
        EXPECT_TRUE(allFinite(r.profile.data(), sizeof r.profile));
        EXPECT_TRUE(allFinite(r.width.data(), sizeof r.width));
        EXPECT_TRUE(allFinite(r.fine.data(), sizeof r.fine));

        const auto* block = page.p->blockLink().get();
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(allFinite(&block->referenceMix, sizeof block->referenceMix));
        EXPECT_TRUE(allFinite(block->referenceStems, sizeof block->referenceStems));

        const auto copy = page.call("saveMatchAs", { "Copy" }).toString();
        ASSERT_TRUE(copy.isNotEmpty());
        for (const auto* written : { "profile.bin", "width.bin", "fine.bin" })
        {
            juce::MemoryBlock saved;
            ASSERT_TRUE(page.library().getChildFile(copy).getChildFile(written).loadFileAsData(saved));
            EXPECT_TRUE(allRecordWordsFinite(saved, recordSizeOf(written))) << written;
        }
        page.p->importService().waitForStemsMirror();
    }
}

// Saved settings are JSON, where a number beyond a double's range reads as infinity.
TEST(LibraryInput, SavedSettingsWithNumbersBeyondRangeLoadFinite)
{
    Page page;
    const auto id = page.saveEntry("Settings");
    ASSERT_TRUE(id.isNotEmpty());
    ASSERT_TRUE(page.library()
                    .getChildFile(id)
                    .getChildFile("settings.json")
                    .replaceWithText(
                        R"({"amountGlobal": 1e999, "widthAlgo": -1e999, "appliedEq": 0.5,
            "groups": [{"amounts": [1e999, -1e999, 0.25], "trimDb": 1e999, "hpHz": -1e999, "lpHz": 9000}]})"));

    ASSERT_EQ(page.call("loadReference", { id }), juce::var(true));
    const auto saved = page.p->matchSession().liveSavedSettings();
    ASSERT_TRUE(saved.isObject());
    EXPECT_TRUE(allFinite(saved));
    // What was finite still applies.
    EXPECT_FLOAT_EQ(page.p->matchSession().settingsMembers().lpHz[0], 9000.0f);
    EXPECT_FLOAT_EQ(page.p->matchSession().settingsMembers().stemAmounts[0][2], 0.25f);
    EXPECT_TRUE(allFinite(page.p->matchSession().captureSettings()));

    const auto copy = page.call("saveMatchAs", { "Settings copy" }).toString();
    ASSERT_TRUE(copy.isNotEmpty());
    const auto written =
        juce::JSON::parse(page.library().getChildFile(copy).getChildFile("settings.json").loadFileAsString());
    ASSERT_TRUE(written.isObject());
    EXPECT_TRUE(allFinite(written));
    page.p->importService().waitForStemsMirror();
}

TEST(LibraryInput, OnlyFolderNamesThatRoundTripAndShowAsADateAreListed)
{
    Page page;
    const auto good = page.saveEntry("Good");
    const auto entry = page.library().getChildFile(good);
    struct Row
    {
        const char* folder;
        bool listed;
    };
    const Row rows[] = {
        { "9999999999999999999", false }, // beyond a 64-bit time once in milliseconds
        { "253402300800000", false },     // the year 10000
        { "00001", false },               // lists as 1, which names no folder
        { "01700000000000", false },
        { "1700000000000x", false },
        { "1", true },
        { "253402214399999", true }, // the last day of 9999
    };
    for (const auto& row : rows)
        ASSERT_TRUE(entry.copyDirectoryTo(page.library().getChildFile(row.folder))) << row.folder;

    const auto list = page.call("getLibrary");
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.folder);
        const juce::var* item = nullptr;
        for (const auto& i : *list.getArray())
            if (i["id"].toString() == row.folder)
                item = &i;
        EXPECT_EQ(item != nullptr, row.listed);
        EXPECT_EQ(page.call("loadReference", { row.folder }), juce::var(row.listed));
        if (item != nullptr)
        {
            // "day month year": the year has four digits, whatever the time zone.
            const auto date = juce::StringArray::fromTokens((*item)["date"].toString(), " ", "");
            ASSERT_EQ(date.size(), 3);
            EXPECT_EQ(date[2].length(), 4);
        }
    }
}

TEST(LibraryInput, NoLinkInsideTheLibraryIsFollowed)
{
    Page page;
    const auto outside = dataFolder().getChildFile("outside");
    outside.deleteRecursively();
    ASSERT_TRUE(outside.createDirectory());

    // An entry folder that is a link to a good entry's copy outside the library.
    const auto good = page.saveEntry("Good");
    ASSERT_TRUE(page.library().getChildFile(good).copyDirectoryTo(outside.getChildFile("entry")));
    const juce::String linked = "1600000000000";
    ASSERT_TRUE(makeLink(page.library().getChildFile(linked),
                         outside.getChildFile("entry").getFullPathName().toRawUTF8()));
    const auto nameOutside = outside.getChildFile("entry/name.txt").loadFileAsString();
    {
        const Deadline deadline("a linked entry folder");
        EXPECT_FALSE(page.listed(linked));
        EXPECT_EQ(page.call("loadReference", { linked }), juce::var(false));
        EXPECT_EQ(page.call("renameReference", { linked, "Written outside" }), juce::var(false));
    }
    EXPECT_EQ(outside.getChildFile("entry/name.txt").loadFileAsString(), nameOutside);

    // Save-as from an entry whose "stems" is a link out of the library, or holds a link and
    // a fifo: only the regular files of a real stems folder are copied.
    outside.getChildFile("stems").createDirectory();
    ASSERT_TRUE(outside.getChildFile("stems/mix.wav").replaceWithText("outside"));
    const auto stems = page.library().getChildFile(good).getChildFile("stems");
    ASSERT_TRUE(makeLink(stems, outside.getChildFile("stems").getFullPathName().toRawUTF8()));
    ASSERT_EQ(page.call("loadReference", { good }), juce::var(true));
    {
        const Deadline deadline("save-as from linked stems");
        const auto copy = page.call("saveMatchAs", { "Copy" }).toString();
        ASSERT_TRUE(copy.isNotEmpty());
        EXPECT_FALSE(page.library().getChildFile(copy).getChildFile("stems").exists());
    }

    stems.deleteFile();
    ASSERT_TRUE(stems.createDirectory());
    ASSERT_TRUE(stems.getChildFile("mix.wav").replaceWithText("mix"));
    ASSERT_TRUE(makeLink(stems.getChildFile("kick.wav"),
                         outside.getChildFile("stems/mix.wav").getFullPathName().toRawUTF8()));
    ASSERT_TRUE(makeFifo(stems.getChildFile("snare.wav")));
    ASSERT_EQ(page.call("loadReference", { good }), juce::var(true));
    {
        const Deadline deadline("save-as from stems with a link and a fifo");
        const auto copy = page.call("saveMatchAs", { "Copy again" }).toString();
        ASSERT_TRUE(copy.isNotEmpty());
        const auto copied = page.library().getChildFile(copy).getChildFile("stems");
        EXPECT_EQ(copied.getChildFile("mix.wav").loadFileAsString(), "mix");
        EXPECT_FALSE(copied.getChildFile("kick.wav").exists());
        EXPECT_FALSE(copied.getChildFile("snare.wav").exists());
        page.p->importService().waitForStemsMirror();
    }
    const auto dataStems = dataFolder().getChildFile("stems");
    EXPECT_TRUE(dataStems.getChildFile("mix.wav").existsAsFile());
    EXPECT_FALSE(dataStems.getChildFile("kick.wav").exists());
    EXPECT_FALSE(dataStems.getChildFile("snare.wav").exists());
}

TEST(LibraryInput, ThePagesFolderFileIsReadOnlyWhenItIsAFileOfSensibleSize)
{
    Page page;
    const auto file = dataFolder().getChildFile("preset-folders.json");
    struct Row
    {
        const char* name;
        std::function<bool(const juce::File&)> craft;
        const char* text;
    };
    const Row rows[] = {
        { "a fifo", makeFifo, "" },
        { "linked to /dev/zero", [](auto& f) { return makeLink(f, "/dev/zero"); }, "" },
        { "of 6 GB", [](auto& f) { return makeSparse(f, 6 * GB); }, "" },
        { "the page's text", [](auto& f) { return f.replaceWithText("{\"folders\":[]}"); },
          "{\"folders\":[]}" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.craft(file));
        const Deadline deadline(row.name);
        EXPECT_EQ(page.call("getPresetFolders").toString(), row.text);
    }
    file.deleteFile();
}
