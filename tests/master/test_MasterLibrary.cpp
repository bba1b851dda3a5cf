// The library's operations (the import service's and the processor's), preview and
// audition, on the test process's own data folder.

#include "LibraryFixtures.h"
#include "MasterShellSupport.h"

#include "master/import/ImportService.h"
#include "tests/support/HangGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

namespace
{
using shelltest::dataFolder;
using shelltest::makeProcessor;

template <typename F> bool eventually(F&& condition)
{
    for (const auto end = std::chrono::steady_clock::now() + tq::test::hangGuard;
         std::chrono::steady_clock::now() < end;)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

/** The loaded reference as the import service sees it: an id, and the spectra it hands on. */
struct LoadedReference
{
    juce::String id;
    juce::String measuredId;
    ImportService::FinePrints fine {};
    bool fineMissing = false;

    ImportService::Links links()
    {
        return { [this] { return id; },
                 [this](const juce::String& measured, const ImportService::FinePrints& f)
                 {
                     measuredId = measured;
                     fine = f;
                 },
                 [] {}, [](const juce::String&) {}, [this] { return std::exchange(fineMissing, false); } };
    }
};
} // namespace

TEST(MasterLibrary, AMissingFineFileIsBackFilledAndInstalled)
{
    LoadedReference loaded;
    ImportService imports(loaded.links(), dataFolder());
    const juce::String id = "1700000000123";
    const auto entry = imports.libraryDir().getChildFile(id);
    ASSERT_TRUE(librarytest::writeHits(entry.getChildFile("stems/kick.wav"), 0.5f, 44100));
    ASSERT_TRUE(librarytest::writeHits(entry.getChildFile("stems/bass.wav"), 0.3f, 44100));
    const auto profile = librarytest::profileFile(148);
    entry.getChildFile("profile.bin").replaceWithData(profile.getData(), profile.getSize());
    loaded.id = id;

    imports.startFineBackfill("factory-pt-0000000000");
    EXPECT_TRUE(imports.fineBackfillEntry().isEmpty()); // factory references have no stems
    imports.startFineBackfill("../" + id);
    EXPECT_TRUE(imports.fineBackfillEntry().isEmpty());

    loaded.fineMissing = true; // as a restored state without fine records sets it
    imports.tick();
    EXPECT_EQ(imports.fineBackfillEntry(), id);
    imports.startFineBackfill(id); // the same id again starts nothing new
    ASSERT_TRUE(eventually([&] { return imports.isFineBackfillDone(); }));
    imports.tick();
    EXPECT_TRUE(imports.fineBackfillEntry().isEmpty());

    EXPECT_EQ(librarytest::fileBytes(entry.getChildFile("fine.bin")).getSize(), 6300u);
    EXPECT_EQ(loaded.measuredId, id);
    for (int g = 0; g < 7; ++g)
        EXPECT_EQ(loaded.fine[static_cast<size_t>(g)].valid, (g == 0 || g == 3) ? 1u : 0u) << g;
    EXPECT_GT(loaded.fine[3].fineDb[10], loaded.fine[3].fineDb[200]); // a 60 Hz stem
    entry.deleteRecursively();
}

TEST(MasterLibrary, AnImportBecomesAUniquelyNamedEntryWithItsStemsMovedIn)
{
    LoadedReference none;
    ImportService imports(none.links(), dataFolder());
    auto jobStems = [&](int k)
    {
        const auto stems = dataFolder().getChildFile("job" + juce::String(k)).getChildFile("stems");
        EXPECT_TRUE(librarytest::writeHits(stems.getChildFile("mix.wav"), 0.5f, 4410));
        return stems;
    };
    ReferenceJob::Result r;
    r.ok = true;
    r.name = "  Song  ";
    r.stemPrints[1].valid = 1;
    r.stemPrints[1].lufs = -17.0f;
    juce::String error = "stale";
    const auto first = imports.libraryStore().storeImport(r, jobStems(1), error);
    EXPECT_TRUE(error.isEmpty());
    const auto second = imports.libraryStore().storeImport(r, jobStems(2), error);
    r.name = " ";
    const auto blank = imports.libraryStore().storeImport(r, jobStems(3), error);
    ASSERT_TRUE(first.isNotEmpty() && second.isNotEmpty() && blank.isNotEmpty());
    EXPECT_NE(first, second);
    EXPECT_EQ(imports.libraryStore().readEntry(first)->name, "Song");
    EXPECT_EQ(imports.libraryStore().readEntry(second)->name, "Song (1)");
    EXPECT_EQ(imports.libraryStore().readEntry(blank)->name, "Reference");
    EXPECT_TRUE(imports.libraryStore().entryDir(first).getChildFile("stems/mix.wav").existsAsFile());
    EXPECT_FALSE(dataFolder().getChildFile("job1/stems").exists()); // moved, not copied
    const auto profile = EntryRecords::unpackProfiles(imports.libraryStore().readEntry(first)->profile);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ((*profile)[2].lufs, -17.0f);

    // Stems that cannot be moved: no entry is left behind, and the page gets a sentence.
    const auto before = imports.getLibraryEntries().size();
    const auto missing = dataFolder().getChildFile("job4/stems");
    EXPECT_TRUE(
        imports.libraryStore().storeImport(r, missing, error).isNotEmpty()); // no stems folder: kept without
    EXPECT_EQ(imports.getLibraryEntries().size(), before + 1);
    const auto blocked = dataFolder().getChildFile("not-a-folder");
    blocked.replaceWithText("a file where the library should be");
    LibraryStore nowhere(blocked, StemMeasure::standard());
    const auto job6 = jobStems(6);
    EXPECT_TRUE(nowhere.storeImport(r, job6, error).isEmpty());
    EXPECT_EQ(error, "Couldn't save the reference in the library");
    EXPECT_TRUE(job6.getChildFile("mix.wav").existsAsFile()); // the stems are still where they were
    for (const auto& e : imports.getLibraryEntries())
        if (!e.factory)
            imports.libraryStore().deleteEntry(e.id);
}

#ifdef TQ_DECODER
TEST(MasterLibrary, PreviewPathsAreComparedExactly)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 512);
    // The preview decodes in the decoder program, found beside the build's.
    auto environment = p->importService().importJob().environment();
    environment.programFolders = { juce::File(TQ_DECODER).getParentDirectory() };
    p->importService().importJob().setEnvironment(environment);
    // Two uploads whose names differ only in case.
    const auto incoming = dataFolder().getChildFile("incoming");
    const auto lower = incoming.getChildFile("dropped.wav");
    const auto upper = incoming.getChildFile("dropped.WAV");
    auto tone = [](int, int i) { return 0.25f * std::sin(0.02f * static_cast<float>(i)); };
    ASSERT_TRUE(librarytest::writeWav(lower, 44100.0, 3 * 44100, tone));
    ASSERT_TRUE(librarytest::writeWav(upper, 44100.0, 3 * 44100, tone));

    ASSERT_TRUE(p->monitoring().startPreview(lower, "take"));
    ASSERT_TRUE(p->monitoring().startPreview(upper, "Take")); // another file: the old preview is cancelled
    EXPECT_FALSE(lower.exists());
    ASSERT_TRUE(p->monitoring().startPreview(upper, "Take")); // the same file again: kept
    EXPECT_TRUE(upper.existsAsFile());
    ASSERT_TRUE(eventually([&] { return p->monitoring().previewStatus() == 2; }));

    // A file shorter than 30 s is selected whole, and the start reaches the render thread
    // as a seek.
    const int64_t n = static_cast<int64_t>(3 * 44100 / (44100.0 / 48000.0));
    EXPECT_EQ(p->monitoring().previewStage().previewRegionLength.load(), n);
    EXPECT_EQ(p->monitoring().previewStage().previewRegionStart.load(), 0);
    EXPECT_EQ(p->monitoring().previewStage().previewSeekRequest.load(), 0);
    EXPECT_NEAR(p->monitoring().previewDuration(), 3.0, 1e-3);

    EXPECT_FALSE(p->monitoring().startPreview(incoming, "a folder"));
    EXPECT_FALSE(p->monitoring().startPreview(upper, "Take", true)); // an import runs
    p->monitoring().cancelPreview();
    EXPECT_FALSE(upper.exists());
    EXPECT_EQ(p->monitoring().previewStatus(), 0);
}
#endif

TEST(MasterLibrary, AnUnreadableStemGivesTheMixBackAndSaysWhy)
{
    auto p = makeProcessor();
    const auto stems = dataFolder().getChildFile("stems");
    stems.deleteRecursively();
    stems.createDirectory();

    EXPECT_FALSE(p->monitoring().startStemAudition(1)); // missing: off at once
    EXPECT_EQ(p->monitoring().currentOutputMode(), Monitoring::normalOutput);

    stems.getChildFile("snare.wav").replaceWithText("not audio at all");
    ASSERT_TRUE(p->monitoring().startStemAudition(1));
    ASSERT_TRUE(eventually([&] { return !p->monitoring().isAuditionLoading(); }));
    EXPECT_EQ(p->monitoring().currentOutputMode(), Monitoring::normalOutput);
    EXPECT_EQ(p->monitoring().auditionStage().auditionState.load(), AuditionStage::off);
    {
        const juce::ScopedLock lock(p->matchSession().referenceLock());
        EXPECT_EQ(p->monitoring().auditionMessage(), "Couldn't read snare.wav");
    }

    // A readable one plays: silence while it decodes, then the stem.
    ASSERT_TRUE(librarytest::writeHits(stems.getChildFile("kick.wav"), 0.5f, 44100));
    ASSERT_TRUE(p->monitoring().startStemAudition(0));
    ASSERT_TRUE(eventually([&] { return !p->monitoring().isAuditionLoading(); }));
    EXPECT_EQ(p->monitoring().currentOutputMode(), Monitoring::auditionOutput);
    stems.deleteRecursively();
}
