/*
 * Runs LibraryStore against a throwaway folder and checks both what its calls return and what they
 * leave on disk. An entry is a folder under "library" named by a decimal id, and several tests
 * build that folder by hand to get an old, partial or odd entry that createEntry would not
 * produce. Where ids must be predictable the store gets a lambda clock, and where only the store's
 * decisions matter CountingMeasure replaces real audio analysis. Each test declares its folder,
 * clock and measure before the store, because the lambdas refer back to those locals.
 */
#include "LibraryFixtures.h"

#include "master/library/LibraryStore.h"
#include "master/reference/StemFiles.h"

#include "shared/BusAnalyzer.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
using librarytest::fileBytes;
using TonequillShared::StemProfile;

struct TempFolder
{
    // createTempFile only picks an unused name, so the constructor has to make the directory
    // itself.
    juce::File root = juce::File::createTempFile("tq-library");
    TempFolder() { root.createDirectory(); }
    ~TempFolder() { root.deleteRecursively(); }
};

// A measure that records which files it was asked about and answers fixed values.
struct CountingMeasure
{
    // Both lambdas append here, so hit level and fine print requests share one count. Only the
    // file name is kept, not its folder.
    std::vector<juce::String> asked;
    // The lambdas capture this, so the object must stay in place and outlive the store that
    // receives them.
    StemMeasure measure()
    {
        // A missing file answers -100, the same value the tests use for a level that has not been
        // measured.
        return { [this](const juce::File& f, const std::atomic<bool>*)
                 {
                     asked.push_back(f.getFileName());
                     return f.existsAsFile() ? -20.0f : -100.0f;
                 },
                 [this](const juce::File& f, TonequillShared::FinePrint& out, const std::atomic<bool>*)
                 {
                     asked.push_back(f.getFileName());
                     // Every byte is cleared first, so a missing file yields valid 0 and zero
                     // levels. The backfill test reads those zeros back from disk.
                     std::memset(static_cast<void*>(&out), 0, sizeof out);
                     if (f.existsAsFile())
                     {
                         out.valid = 1;
                         out.fineDb[0] = -7.0f;
                     }
                 } };
    }
};

// Only the first profile is marked valid; a test that needs stems or settings adds them to the
// returned value.
LibraryStore::EntryContent content(const juce::String& name)
{
    LibraryStore::EntryContent c;
    c.name = name;
    c.profile[0].valid = 1;
    c.profile[0].lufs = -9.0f;
    return c;
}
} // namespace

TEST(LibraryStore, ListsEntriesNewestFirstAndNamesThemUniquely)
{
    TempFolder tmp;
    // The clock lambda holds this by reference, so changing it sets the time for the next
    // createEntry. The id is that time written in decimal.
    int64_t now = 1700000000000;
    LibraryStore store(tmp.root.getChildFile("library"), StemMeasure::standard(), [&] { return now; });

    EXPECT_EQ(store.createEntry(content(store.uniqueLibraryName("Song", {}))), "1700000000000");
    now += 10;
    EXPECT_EQ(store.createEntry(content(store.uniqueLibraryName("Song", {}))), "1700000000010");
    now += 10;
    store.createEntry(content(store.uniqueLibraryName("Song", {})));
    // Trimmed, compared without case, keeps its own letters.
    EXPECT_EQ(store.uniqueLibraryName("song ", {}), "song (3)");
    // The second argument names an entry that does not count as a clash. With ...020 left out,
    // "Song" and "Song (1)" are still taken, so the answer is that entry's own name, "Song (2)".
    EXPECT_EQ(store.uniqueLibraryName("Song", "1700000000020"), "Song (2)");
    EXPECT_EQ(store.uniqueLibraryName("  Other  ", {}), "Other");

    // Not an entry without "profile.bin"; a folder whose name is no id is not listed (no
    // load could reach it).
    tmp.root.getChildFile("library/1800000000000").createDirectory();
    // The two folders fail one condition each: the first has a usable id but no profile, this one
    // has a profile but a name that is no id.
    tmp.root.getChildFile("library/abc").createDirectory();
    tmp.root.getChildFile("library/abc/profile.bin").replaceWithData("x", 1);

    const auto entries = store.getLibraryEntries();
    std::vector<juce::String> ids, names;
    // Factory entries may be in the same list, so they are skipped before the exact comparison of
    // ids and names.
    for (const auto& e : entries)
        if (!e.factory)
        {
            ids.push_back(e.id);
            names.push_back(e.name);
        }
    EXPECT_EQ(ids, (std::vector<juce::String> { "1700000000020", "1700000000010", "1700000000000" }));
    EXPECT_EQ(names, (std::vector<juce::String> { "Song (2)", "Song (1)", "Song" }));
    // This indexes the unfiltered list, so the newest stored entry must also come ahead of any
    // factory entry.
    EXPECT_EQ(entries[0].created, 1700000000020);
}

TEST(LibraryStore, NewEntriesNeverShareAFolder)
{
    // The same millisecond twice, then a clock that stepped back onto both.
    TempFolder tmp;
    int64_t now = 1700000000000;
    LibraryStore store(tmp.root.getChildFile("library"), StemMeasure::standard(), [&] { return now; });
    const auto a = store.createEntry(content("A"));
    const auto b = store.createEntry(content("B"));
    now = 1700000000000; // the clock stepped back
    // ...000 and ...001 both exist by now, so the id counts up from the clock's value to the first
    // free one, ...002.
    const auto c = store.createEntry(content("C"));
    EXPECT_EQ(a, "1700000000000");
    EXPECT_EQ(b, "1700000000001");
    EXPECT_EQ(c, "1700000000002");
    // Reading all three back shows that no later create wrote over an earlier entry.
    EXPECT_EQ(store.readEntry(a)->name, "A");
    EXPECT_EQ(store.readEntry(b)->name, "B");
    EXPECT_EQ(store.readEntry(c)->name, "C");
    // A plain file in the way counts as taken too.
    now = 1600000000000;
    tmp.root.getChildFile("library/1600000000000").replaceWithText("in the way");
    EXPECT_EQ(store.createEntry(content("D")), "1600000000001");
}

TEST(LibraryStore, EntryFilesHaveTheirFixedSizes)
{
    TempFolder tmp;
    LibraryStore store(tmp.root.getChildFile("library"), StemMeasure::standard());
    auto c = content("Ünïcode name");
    c.stemsFrom = tmp.root.getChildFile("stems");
    c.stemsFrom.getChildFile("mix.wav").create();
    c.settings = juce::JSON::parse("{\"version\": 1}");
    const auto id = store.createEntry(c);
    const auto dir = store.entryDir(id);
    // Eight profile records of 148 bytes make 1184. The older layouts used further down have 140
    // and 144 bytes per record, giving 1120 and 1152.
    EXPECT_EQ(fileBytes(dir.getChildFile("profile.bin")).getSize(), 1184u);
    EXPECT_EQ(fileBytes(dir.getChildFile("width.bin")).getSize(), 544u);
    EXPECT_EQ(fileBytes(dir.getChildFile("fine.bin")).getSize(), 6300u);
    EXPECT_EQ(fileBytes(dir.getChildFile("name.txt")).toString(), juce::String("Ünïcode name"));
    EXPECT_TRUE(dir.getChildFile("stems/mix.wav").existsAsFile());
    EXPECT_TRUE(dir.getChildFile("settings.json").existsAsFile());
    const auto block = store.readEntry(id);
    ASSERT_TRUE(block.has_value());
    // 1184 bytes span all eight records, so the unset ones must come back unchanged as well.
    EXPECT_EQ(0, std::memcmp(block->profile.getData(), c.profile.data(), 1184));
}

TEST(LibraryStore, HostileIdsTouchNothingOutsideTheLibrary)
{
    TempFolder tmp;
    LibraryStore store(tmp.root.getChildFile("library"), StemMeasure::standard());
    const auto good = store.createEntry(content("Good"));
    // A victim beside the library and one inside an entry: no id may reach either.
    const auto victim = tmp.root.getChildFile("victim");
    victim.createDirectory();
    // With a profile inside, the victim would pass for an entry if an id ever resolved to it.
    victim.getChildFile("profile.bin").replaceWithData("x", 1);
    victim.getChildFile("name.txt").replaceWithText("victim");

    // The list mixes path steps, separators, near-numbers, factory-style ids and a 23-digit
    // number, which is too long for a 64-bit integer.
    const char* hostile[] = { "..",
                              ".",
                              "../victim",
                              "..\\victim",
                              "/",
                              "\\",
                              "",
                              "a/b",
                              "1700000000000/..",
                              "1.5",
                              " 1700000000000",
                              "factory-pt-0000000000",
                              "factory-gt-../../x",
                              "-1",
                              "12345678901234567890123" };
    for (const char* raw : hostile)
    {
        SCOPED_TRACE(raw);
        const juce::String id = juce::String::fromUTF8(raw);
        // An empty File is how entryDir refuses an id; renameEntry refuses with an empty string.
        EXPECT_EQ(store.entryDir(id), juce::File());
        EXPECT_FALSE(store.readEntry(id).has_value());
        EXPECT_EQ(store.renameEntry(id, "New"), juce::String());
        EXPECT_FALSE(store.deleteEntry(id));
        std::array<StemProfile, 7> stems {};
        // A valid stem at -100 is one that asks for a level, so a change here would show that the
        // id had been followed.
        stems[0].valid = 1;
        stems[0].hit = -100.0f;
        store.fillHitLevels(id, stems.data());
        EXPECT_EQ(stems[0].hit, -100.0f);
        // The cancel flag is false, so it cannot be the reason that nothing gets written.
        store.backfillFine(id, std::atomic<bool> { false });
    }
    EXPECT_TRUE(victim.getChildFile("profile.bin").existsAsFile());
    EXPECT_EQ(victim.getChildFile("name.txt").loadFileAsString(), "victim");
    EXPECT_FALSE(victim.getChildFile("fine.bin").exists());
    EXPECT_TRUE(store.entryDir(good).isDirectory());

    // The good id: rename (made unique against the others), then delete.
    store.createEntry(content("Taken"));
    EXPECT_EQ(store.renameEntry(good, " taken "), "taken (1)");
    // A blank name is refused, and the next check shows that the earlier name stays.
    EXPECT_EQ(store.renameEntry(good, "  "), juce::String());
    EXPECT_EQ(store.readEntry(good)->name, "taken (1)");
    EXPECT_EQ(store.renameEntry(good, "Good"), "Good"); // its own name is no clash
    EXPECT_TRUE(store.deleteEntry(good));
    EXPECT_FALSE(store.entryDir(good).exists());
    EXPECT_FALSE(store.deleteEntry(good));
}

TEST(LibraryStore, DeletingAnEntryThatIsALinkRemovesOnlyTheLink)
{
    TempFolder tmp;
    LibraryStore store(tmp.root.getChildFile("library"), StemMeasure::standard());
    const auto target = tmp.root.getChildFile("elsewhere");
    target.getChildFile("keep.txt").create();
    // Called for its effect on disk: the link below needs the library folder to exist, and no
    // entry has been created yet.
    store.libraryDir();
    // The object is the link's target and the argument is the link to make; false means an
    // existing file is not replaced.
    ASSERT_TRUE(target.createSymbolicLink(tmp.root.getChildFile("library/1700000000000"), false));
    EXPECT_TRUE(store.deleteEntry("1700000000000"));
    EXPECT_TRUE(target.getChildFile("keep.txt").existsAsFile());
}

TEST(LibraryStore, OldestProfileFileIsRewrittenWithMeasuredHitLevels)
{
    TempFolder tmp;
    LibraryStore store(tmp.root.getChildFile("library"), StemMeasure::standard());
    const auto dir = tmp.root.getChildFile("library/1700000000000");
    dir.createDirectory();
    const auto oldest = librarytest::profileFile(140);
    ASSERT_EQ(oldest.getSize(), 1120u);
    dir.getChildFile("profile.bin").replaceWithData(oldest.getData(), oldest.getSize());
    // The amplitude halves from stem to stem, about 6 dB a step, which leaves room for the 3 dB
    // margin checked at the end.
    ASSERT_TRUE(librarytest::writeHits(dir.getChildFile("stems/kick.wav"), 0.5f));
    ASSERT_TRUE(librarytest::writeHits(dir.getChildFile("stems/snare.wav"), 0.25f));
    ASSERT_TRUE(librarytest::writeHits(dir.getChildFile("stems/cymbals.wav"), 0.125f));

    // The caller's profiles: kick and snare need a level, cymbals already has one.
    std::array<StemProfile, 7> stems {};
    for (auto& s : stems)
        s.valid = 1;
    // Both -100 and 0 count as a missing level, while -30 is a real one and must survive.
    stems[0].hit = -100.0f;
    stems[1].hit = 0.0f;
    stems[2].hit = -30.0f;
    store.fillHitLevels("1700000000000", stems.data());

    const auto rewritten = fileBytes(dir.getChildFile("profile.bin"));
    ASSERT_EQ(rewritten.getSize(), 1184u);
    const auto records = EntryRecords::unpackProfiles(rewritten);
    ASSERT_TRUE(records.has_value());

    // The oracle: the same files through a plain analyzer of their own.
    auto expectedHit = [](const juce::File& f)
    {
        juce::AudioFormatManager fm;
        fm.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> r(fm.createReaderFor(f));
        juce::AudioBuffer<float> all(2, static_cast<int>(r->lengthInSamples));
        r->read(&all, 0, all.getNumSamples(), 0, true, true);
        BusAnalyzer a(false, false);
        // The result is compared at float precision, so the sample rate, block size and analyzer
        // flags here all bear on whether the two agree.
        a.prepare(44100.0, 4096);
        for (int pos = 0; pos < all.getNumSamples(); pos += 4096)
        {
            // The last block may be short: 10000 samples would go in as 4096, 4096 and 1808.
            const int n = std::min(4096, all.getNumSamples() - pos);
            juce::AudioBuffer<float> b(2, n);
            for (int ch = 0; ch < 2; ++ch)
                b.copyFrom(ch, 0, all, ch, pos, n);
            a.processBlockAudio(b);
        }
        return a.hitLufs.load();
    };
    const char* files[] = { "kick.wav", "snare.wav", "cymbals.wav" };
    for (int r = 0; r < 8; ++r)
    {
        SCOPED_TRACE(r);
        // Records sit one place after the caller's stems: record 1 is the kick, which is stems[0].
        // Records 1 to 3 are the ones measured.
        const auto& rec = (*records)[static_cast<size_t>(r)];
        EXPECT_EQ(rec.valid, 1u);
        // The fixture gives each record its own loudness, so record 3 must still read -13; a
        // shifted or swapped record would show.
        EXPECT_EQ(rec.lufs, -10.0f - static_cast<float>(r)); // everything else kept
        EXPECT_EQ(rec.spread, -1.0f);                        // the oldest files had none
        if (r >= 1 && r <= 3)
        {
            EXPECT_GT(rec.hit, -60.0f);
            EXPECT_LT(rec.hit, -1.0f);
            EXPECT_FLOAT_EQ(rec.hit, expectedHit(dir.getChildFile("stems").getChildFile(files[r - 1])));
        }
        else
        {
            EXPECT_EQ(rec.hit, -100.0f);
        }
    }
    // The louder kick measures louder; the caller's profiles took what they lacked.
    EXPECT_GT((*records)[1].hit, (*records)[2].hit + 3.0f);
    // The caller receives the very value written to the file. The cymbals differ: their record is
    // measured, yet the caller keeps its -30.
    EXPECT_EQ(stems[0].hit, (*records)[1].hit);
    EXPECT_EQ(stems[1].hit, (*records)[2].hit);
    EXPECT_EQ(stems[2].hit, -30.0f);
}

TEST(LibraryStore, HitLevelsThatCannotBeMeasuredLeaveTheFileAlone)
{
    TempFolder tmp;
    CountingMeasure counting;
    LibraryStore store(tmp.root.getChildFile("library"), counting.measure());
    const auto dir = tmp.root.getChildFile("library/1700000000000");
    dir.createDirectory();
    const auto older = librarytest::profileFile(144);
    dir.getChildFile("profile.bin").replaceWithData(older.getData(), older.getSize());
    std::array<StemProfile, 7> stems {};
    stems[0].valid = 1;
    stems[0].hit = -100.0f;
    store.fillHitLevels("1700000000000", stems.data()); // no stems: -100 each
    // All three drum stems are asked for, although only the kick is marked valid and none of the
    // files exists.
    EXPECT_EQ(counting.asked.size(), 3u);
    // 1152 is the old size. With nothing measured the file is not even converted to the 1184-byte
    // layout.
    EXPECT_EQ(fileBytes(dir.getChildFile("profile.bin")).getSize(), 1152u);
    EXPECT_EQ(stems[0].hit, -100.0f);
}

TEST(LibraryStore, FineBackfillWritesOnlyWhatItMeasured)
{
    TempFolder tmp;
    CountingMeasure counting;
    LibraryStore store(tmp.root.getChildFile("library"), counting.measure());
    const auto dir = tmp.root.getChildFile("library/1700000000000");
    dir.getChildFile("stems").createDirectory();
    // An empty file is enough, because the counting measure looks only at whether it exists.
    dir.getChildFile("stems/bass.wav").create();

    std::atomic<bool> cancel { true };
    store.backfillFine("1700000000000", cancel);
    EXPECT_FALSE(dir.getChildFile("fine.bin").exists());
    EXPECT_TRUE(counting.asked.empty());

    cancel = false;
    store.backfillFine("1700000000000", cancel);
    // One request per group, missing stems included. The cancelled call before it added none.
    EXPECT_EQ(counting.asked.size(), 7u);
    const auto fine = fileBytes(dir.getChildFile("fine.bin"));
    ASSERT_EQ(fine.getSize(), 6300u);
    const auto* records = static_cast<const TonequillShared::FinePrint*>(fine.getData());
    // Only bass, group 3, has a file; the other six records are still written, marked invalid.
    for (int g = 0; g < 7; ++g)
        EXPECT_EQ(records[g].valid, g == 3 ? 1u : 0u) << g;
    EXPECT_EQ(records[3].fineDb[0], -7.0f);
    EXPECT_EQ(records[0].fineDb[0], 0.0f);

    // Deleted while it ran: nothing is written into a folder that is gone.
    dir.deleteRecursively();
    store.backfillFine("1700000000000", cancel);
    EXPECT_FALSE(dir.exists());
}

TEST(LibraryStore, AnImportIsNamedTrimmedAndUniqueWithItsStemsMovedIn)
{
    TempFolder tmp;
    const auto libraryFolder = tmp.root.getChildFile("library");
    LibraryStore store(libraryFolder, StemMeasure::standard());
    // Takes the name that the last import in the table clashes with, in different letter case.
    ASSERT_TRUE(store.createEntry(content("Warm Pop")).isNotEmpty());
    ReferenceJob::Result ok;
    ok.ok = true;
    // Builds the folder anew for each import, since storing one moves the stems away.
    const auto stems = [&]
    {
        const auto f = tmp.root.getChildFile("stems");
        f.createDirectory();
        for (const auto* n : StemFiles::names)
            f.getChildFile(n).replaceWithText("x");
        return f;
    };
    // The rows depend on their order, as each import adds a taken name. By the third, "Song" and
    // "Song (1)" exist, so " song " is trimmed and becomes "song (2)" in its own letters. A blank
    // name falls back to "Reference" and is numbered the same way.
    const std::pair<const char*, const char*> names[] = {
        { "Song", "Song" },  { "Song", "Song (1)" },    { " song ", "song (2)" },
        { "", "Reference" }, { "  ", "Reference (1)" }, { "warm pop", "warm pop (1)" },
    };
    for (const auto& [given, stored] : names)
    {
        ok.name = given;
        juce::String error;
        const auto id = store.storeImport(ok, stems(), error);
        ASSERT_TRUE(id.isNotEmpty()) << error;
        EXPECT_EQ(libraryFolder.getChildFile(id).getChildFile("name.txt").loadFileAsString(), stored);
        EXPECT_EQ(
            libraryFolder.getChildFile(id).getChildFile("stems").getNumberOfChildFiles(juce::File::findFiles),
            8);
    }
}
