// The library's operations (the import service's and the processor's), preview and
// audition, on the test process's own data folder.

#include "LibraryFixtures.h"
#include "MasterShellSupport.h"

#include "master/import/ImportService.h"
#include "master/library/EntryRecords.h"
#include "master/reference/StemFiles.h"

#include "tests/support/CraftedAudio.h"
#include "tests/support/Deadline.h"
#include "tests/support/HangGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace
{
using shelltest::dataFolder;
using shelltest::makeProcessor;

/** Waits for `condition` with a generous hang guard: a decode in a child on a busy machine. */
template <typename F> bool waitFor(F&& condition)
{
    // The end time is fixed once on the steady clock, so a change of the system time during a slow
    // decode neither shortens nor stretches the wait.
    const auto end = std::chrono::steady_clock::now() + tq::test::hangGuard;
    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, because the condition may have turned true during the
    // final 5 ms sleep.
    return condition();
}

// Polls on the calling thread, so the condition may read state that is not meant for other
// threads. It returns at the first success, so the long hang guard costs time only in a failing
// test.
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

/** The loaded reference as the import service sees it: an id, and what it hands on. */
struct LoadedReference
{
    // What the links report as the loaded reference. It stays empty in a test where nothing is
    // loaded.
    juce::String id;
    // The ids that come with the two measurements, kept apart from `id` and from each other so a
    // test can see which entry each result was measured for.
    juce::String measuredId, hitsId;
    ImportService::FinePrints fine {};
    ImportService::HitLevels hits {};
    bool fineMissing = false, hitsMissing = false;

    // The callbacks capture `this`, so this object has to outlive the service that holds them. The
    // tests declare it before the ImportService, which is therefore destroyed first.
    ImportService::Links links()
    {
        // The callbacks are matched by position. The two empty ones are for events these tests
        // don't look at. The two that use exchange answer true once and clear their flag, so one
        // missing record leads to one request and not to a new one at each tick.
        return { [this] { return id; },
                 [this](const juce::String& measured, const ImportService::FinePrints& f)
                 {
                     measuredId = measured;
                     fine = f;
                 },
                 [] {},
                 [](const juce::String&) {},
                 [this] { return std::exchange(fineMissing, false); },
                 [this] { return std::exchange(hitsMissing, false); },
                 [this](const juce::String& measured, const ImportService::HitLevels& h)
                 {
                     hitsId = measured;
                     hits = h;
                 } };
    }
};
} // namespace

// Follows an entry with two stems but no fine records and no hit level through the backfill: a
// tick starts the worker, the worker measures, and a later tick finishes the job and clears the
// entry's name.
TEST(MasterLibrary, WhatAnEntryLacksIsMeasuredOnAWorkerAndHandedOn)
{
    LoadedReference loaded;
    ImportService imports(loaded.links(), dataFolder());
    const juce::String id = "1700000000123";
    const auto entry = imports.libraryDir().getChildFile(id);
    // Kick and bass are the two stems present, which is why groups 0 and 3 are the valid ones
    // further down and why the hit levels of groups 1 and 2 stay unknown.
    ASSERT_TRUE(librarytest::writeHits(entry.getChildFile("stems/kick.wav"), 0.5f, 44100));
    ASSERT_TRUE(librarytest::writeHits(entry.getChildFile("stems/bass.wav"), 0.3f, 44100));
    const auto profile = librarytest::profileFile(148); // no hit level measured
    entry.getChildFile("profile.bin").replaceWithData(profile.getData(), profile.getSize());
    loaded.id = id;

    imports.startFineBackfill("factory-pt-0000000000");
    EXPECT_TRUE(imports.backfillEntry().isEmpty()); // factory references have no stems
    // The id would lead out of the library folder and back to a path by that name, so it must be
    // refused although its last part is a real entry.
    imports.startFineBackfill("../" + id);
    EXPECT_TRUE(imports.backfillEntry().isEmpty());

    // As a restored state without fine records and without hit levels sets them.
    loaded.fineMissing = true;
    // Both gaps are reported together, and one pass over the entry has to fill both.
    loaded.hitsMissing = true;
    imports.tick();
    EXPECT_EQ(imports.backfillEntry(), id);
    imports.startFineBackfill(id); // the same id again starts nothing new
    // This waits for the worker alone. The entry's name is expected to be gone after the tick that
    // follows, so the results are read after that tick.
    ASSERT_TRUE(eventually([&] { return imports.isBackfillDone(); }));
    imports.tick();
    EXPECT_TRUE(imports.backfillEntry().isEmpty());

    // The exact size pins the layout of the stored record: adding or resizing a stored value
    // changes it.
    EXPECT_EQ(librarytest::fileBytes(entry.getChildFile("fine.bin")).getSize(), 6300u);
    EXPECT_EQ(loaded.measuredId, id);
    for (int g = 0; g < 7; ++g)
        EXPECT_EQ(loaded.fine[static_cast<size_t>(g)].valid, (g == 0 || g == 3) ? 1u : 0u) << g;
    // A lower index is a lower frequency, so the energy of the low stem has to show in band 10 and
    // not in band 200.
    EXPECT_GT(loaded.fine[3].fineDb[10], loaded.fine[3].fineDb[200]); // a 60 Hz stem

    // The kick's hit level is measured and stored; snare and cymbals have no stems.
    EXPECT_EQ(loaded.hitsId, id);
    EXPECT_TRUE(LibraryFiles::isMeasuredHit(loaded.hits[0])) << loaded.hits[0];
    EXPECT_EQ(loaded.hits[1], TonequillShared::hitUnknown);
    EXPECT_EQ(loaded.hits[2], TonequillShared::hitUnknown);
    // The profile is read back from the store to prove the level was saved and not just handed on.
    // Stem group g sits in slot g + 1 of the unpacked profiles, so the kick, group 0, is in slot
    // 1.
    const auto stored = EntryRecords::unpackProfiles(imports.libraryStore().readEntry(id)->profile);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)[1].hit, loaded.hits[0]);
    entry.deleteRecursively();
}

// Storing an import trims its name, makes the name unique, and takes over the stems folder by
// moving it. A failed store has to leave the stems in place and return an empty id with an error
// text.
TEST(MasterLibrary, AnImportBecomesAUniquelyNamedEntryWithItsStemsMovedIn)
{
    LoadedReference none;
    ImportService imports(none.links(), dataFolder());
    // Each import needs a folder of its own, because a successful store moves the stems away and
    // leaves nothing for a second import.
    auto jobStems = [&](int k)
    {
        const auto stems = dataFolder().getChildFile("job" + juce::String(k)).getChildFile("stems");
        EXPECT_TRUE(librarytest::writeHits(stems.getChildFile("mix.wav"), 0.5f, 4410));
        return stems;
    };
    ReferenceJob::Result r;
    r.ok = true;
    r.name = "  Song  ";
    // Group 1 of the result is expected in slot 2 of the stored profile, the same shift by one as
    // in the backfill test.
    r.stemPrints[1].valid = 1;
    r.stemPrints[1].lufs = -17.0f;
    // Starts with text in it, so the check after the first import proves that success clears an
    // old message.
    juce::String error = "stale";
    const auto first = imports.libraryStore().storeImport(r, jobStems(1), error);
    EXPECT_TRUE(error.isEmpty());
    const auto second = imports.libraryStore().storeImport(r, jobStems(2), error);
    // A name that is empty after trimming gets the fallback name.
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
    // A plain file in the library's place makes creating an entry fail without relying on folder
    // permissions, which a root user would bypass.
    const auto blocked = dataFolder().getChildFile("not-a-folder");
    blocked.replaceWithText("a file where the library should be");
    LibraryStore nowhere(blocked, StemMeasure::standard());
    const auto job6 = jobStems(6);
    EXPECT_TRUE(nowhere.storeImport(r, job6, error).isEmpty());
    EXPECT_EQ(error, "Couldn't save the reference in the library");
    EXPECT_TRUE(job6.getChildFile("mix.wav").existsAsFile()); // the stems are still where they were
    // The tests of this process share one data folder, so the stored entries are removed again.
    // Factory entries are not this test's and stay.
    for (const auto& e : imports.getLibraryEntries())
        if (!e.factory)
            imports.libraryStore().deleteEntry(e.id);
}

#ifdef TQ_DECODER
// Two paths that differ only in case must count as two uploads, so this needs a file system that
// tells case apart.
TEST(MasterLibrary, PreviewPathsAreComparedExactly)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 512);
    // The preview decodes in the decoder program, found beside the build's.
    auto environment = p->importService().importJob().environment();
    environment.programFolders = { juce::File(TQ_DECODER).getParentDirectory() };
    p->importService().setImportEnvironment(environment);
    // Two uploads whose names differ only in case.
    const auto incoming = dataFolder().getChildFile("incoming");
    const auto lower = incoming.getChildFile("dropped.wav");
    const auto upper = incoming.getChildFile("dropped.WAV");
    auto tone = [](int, int i) { return 0.25f * std::sin(0.02f * static_cast<float>(i)); };
    ASSERT_TRUE(librarytest::writeWav(lower, 44100.0, 3 * 44100, tone));
    ASSERT_TRUE(librarytest::writeWav(upper, 44100.0, 3 * 44100, tone));

    ASSERT_TRUE(p->monitoring().startPreview(lower, "take"));
    ASSERT_TRUE(p->monitoring().startPreview(upper, "Take")); // another file: the old preview is cancelled
    // Cancelling a preview also deletes its upload, so the file being replaced must be gone.
    EXPECT_FALSE(lower.exists());
    ASSERT_TRUE(p->monitoring().startPreview(upper, "Take")); // the same file again: kept
    // Had the restart been treated as a change of file, it would have deleted the very upload it
    // was about to decode.
    EXPECT_TRUE(upper.existsAsFile());
    ASSERT_TRUE(eventually([&] { return p->monitoring().previewStatus() == 2; }));

    // A file shorter than 30 s is selected whole, and the start reaches the render thread
    // as a seek.
    const int64_t n = static_cast<int64_t>(3 * 44100 / (44100.0 / 48000.0));
    // The region counts frames at the render rate: 132300 frames at 44100 Hz become about 144000
    // at 48000 Hz.
    EXPECT_EQ(p->monitoring().previewStage().previewRegionLength.load(), n);
    EXPECT_EQ(p->monitoring().previewStage().previewRegionStart.load(), 0);
    // No block is rendered in this test, so the request for position 0 is still waiting to be
    // taken.
    EXPECT_EQ(p->monitoring().previewStage().previewSeekRequest.load(), 0);
    EXPECT_NEAR(p->monitoring().previewDuration(), 3.0, 1e-3);

    EXPECT_FALSE(p->monitoring().startPreview(incoming, "a folder"));
    EXPECT_FALSE(p->monitoring().startPreview(upper, "Take", true)); // an import runs
    p->monitoring().cancelPreview();
    EXPECT_FALSE(upper.exists());
    EXPECT_EQ(p->monitoring().previewStatus(), 0);
}
#endif

#ifdef TQ_DECODER
// Runs good, damaged and hostile stem files through the same start. Playable ones end in audition
// output; the others return the output to the mix and leave a message for the page.
TEST(MasterLibrary, AStemAuditionPlaysOrGivesTheMixBackAndSaysWhyAndNeverHolds)
{
    namespace crafted = tq::test::crafted;
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 512);
    const auto decoderFolder = juce::File(TQ_DECODER).getParentDirectory();
    const auto stems = dataFolder().getChildFile("stems");
    const auto at = [&](const char* name)
    { return stems.getChildFile(name).getFullPathName().toStdString(); };
    const auto hits = [](const juce::File& f) { return librarytest::writeHits(f, 0.5f, 3 * 44100); };
    struct Row
    {
        const char* what;
        const char* file;
        // Builds the file in the freshly emptied folder. A false result stops the test, so a row
        // can't pass merely because its file was never made.
        std::function<bool(const juce::File&)> craft;
        bool plays;
        const char* message; // when it does not play
        bool decoderInstalled = true;
    };
    const Row rows[] = {
        { "a stem", "kick.wav", hits, true, "" },
        { "nothing but silence", "vocals.wav",
          [](const juce::File& f)
          { return librarytest::writeWav(f, 44100.0, 3 * 44100, [](int, int) { return 0.0f; }); },
          true, "" },
        { "19 minutes claimed, three seconds held", "kick.wav",
          [&](const juce::File& f)
          {
              // The valid file has to be written first, since its bytes are read back and given a
              // larger size claim: 19 * 60 * 44100 * 4 = 201096000 bytes.
              return hits(f) &&
                     crafted::write(f.getFullPathName().toStdString(),
                                    crafted::claimingData(crafted::read(f.getFullPathName().toStdString()),
                                                          19u * 60u * 44100u * 4u));
          },
          true, "" },
        { "not audio", "snare.wav", [](const juce::File& f) { return f.replaceWithText("not audio at all"); },
          false, "Couldn't read snare.wav" },
        { "2,881 channels", "kick.wav",
          [&](const juce::File&) { return crafted::write(at("kick.wav"), crafted::wav(2881, 16, 100)); },
          false, "Couldn't read kick.wav" },
        { "a fifo", "kick.wav",
          [&](const juce::File&) { return ::mkfifo(at("kick.wav").c_str(), 0600) == 0; }, false,
          "Couldn't read kick.wav" },
        { "a sparse mix larger than any stem", "mix.wav",
          [&](const juce::File& f) {
              // Extending an empty file by truncate takes almost no disk space, and the length is
              // one byte above the limit.
              return f.create() &&
                     ::truncate(at("mix.wav").c_str(), static_cast<off_t>(StemFiles::maxBytes + 1)) == 0;
          },
          false, "Couldn't read mix.wav" },
        { "no decoder installed", "kick.wav", hits, false, "Audio decoder not installed", false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        // Nothing may carry over from the row before; mkfifo, for one, fails when the name already
        // exists.
        stems.deleteRecursively();
        ASSERT_TRUE(stems.createDirectory());
        ASSERT_TRUE(row.craft(stems.getChildFile(row.file)));
        auto environment = p->importService().importJob().environment();
        // The stems folder holds no decoder program, so pointing the search there acts as a
        // missing installation.
        environment.programFolders = { row.decoderInstalled ? decoderFolder : stems };
        p->importService().setImportEnvironment(environment);
        int stem = 0;
        // Turns the file name into the stem's index. The search ends only at a match, so a file in
        // the table must have one of the names StemFiles knows.
        while (juce::String(StemFiles::name(stem)) != row.file)
            ++stem;

        const tq::test::Deadline deadline(row.what);
        // The second start stops the first one's decode, however far it got.
        ASSERT_TRUE(p->monitoring().startStemAudition(stem));
        ASSERT_TRUE(p->monitoring().startStemAudition(stem));
        ASSERT_TRUE(waitFor([&] { return !p->monitoring().isAuditionLoading(); }));
        EXPECT_EQ(p->monitoring().currentOutputMode(),
                  row.plays ? Monitoring::auditionOutput : Monitoring::normalOutput);
        if (!row.plays)
        {
            EXPECT_EQ(p->monitoring().auditionStage().auditionState.load(), AuditionStage::off);
            EXPECT_EQ(p->monitoring().auditionMessage(), row.message);
        }
        p->monitoring().stopAudition();
    }
    // The last row left nothing but kick.wav in the folder, so stem 1 has no file and the start is
    // refused without a decode to wait for.
    EXPECT_FALSE(p->monitoring().startStemAudition(1)); // missing: off at once
    EXPECT_EQ(p->monitoring().currentOutputMode(), Monitoring::normalOutput);
    stems.deleteRecursively();
}
#endif
