// The processor's library, preview and audition operations, on the test process's own
// data folder.

#include "LibraryFixtures.h"
#include "MasterShellSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
using shelltest::dataFolder;
using shelltest::makeProcessor;

template <typename F> bool eventually(F&& condition)
{
    for (int i = 0; i < 3000; ++i)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

void loadReference(MasterProcessor& p, const juce::String& id)
{
    const juce::ScopedLock lock(p.processorLock);
    p.referenceLoaded = true;
    p.referenceLibraryId = id;
}
} // namespace

TEST(MasterLibrary, AMissingFineFileIsBackFilledAndInstalled)
{
    auto p = makeProcessor();
    const juce::String id = "1700000000123";
    const auto entry = p->libraryDir().getChildFile(id);
    ASSERT_TRUE(librarytest::writeHits(entry.getChildFile("stems/kick.wav"), 0.5f, 44100));
    ASSERT_TRUE(librarytest::writeHits(entry.getChildFile("stems/bass.wav"), 0.3f, 44100));
    const auto profile = librarytest::profileFile(148);
    entry.getChildFile("profile.bin").replaceWithData(profile.getData(), profile.getSize());
    loadReference(*p, id);

    p->startFineBackfill("factory-pt-0000000000");
    EXPECT_TRUE(p->fineBackfillId.isEmpty()); // factory references have no stems
    p->startFineBackfill("../" + id);
    EXPECT_TRUE(p->fineBackfillId.isEmpty());

    p->fineMissing = true; // as a restored state without fine records sets it
    p->timerCallback();
    EXPECT_EQ(p->fineBackfillId, id);
    p->startFineBackfill(id); // the same id again starts nothing new
    ASSERT_TRUE(eventually([&] { return p->fineBackfillDone.load(); }));
    p->timerCallback();
    EXPECT_TRUE(p->fineBackfillId.isEmpty());

    EXPECT_EQ(librarytest::fileBytes(entry.getChildFile("fine.bin")).getSize(), 6300u);
    const juce::ScopedLock lock(p->processorLock);
    for (int g = 0; g < 7; ++g)
        EXPECT_EQ(p->referenceFine[static_cast<size_t>(g)].valid, (g == 0 || g == 3) ? 1u : 0u) << g;
    EXPECT_GT(p->referenceFine[3].fineDb[10], p->referenceFine[3].fineDb[200]); // a 60 Hz stem
    entry.deleteRecursively();
}

TEST(MasterLibrary, AnImportBecomesAUniquelyNamedEntryWithItsStems)
{
    auto p = makeProcessor();
    const auto stems = dataFolder().getChildFile("stems");
    ASSERT_TRUE(librarytest::writeHits(stems.getChildFile("mix.wav"), 0.5f, 4410));
    LibraryStore::EntryContent c;
    c.name = "  Song  ";
    c.profile[1].valid = 1;
    const auto first = p->storeImport(true, {}, c);
    const auto second = p->storeImport(true, {}, c);
    c.name = " ";
    const auto blank = p->storeImport(true, {}, c);
    ASSERT_TRUE(first.isNotEmpty() && second.isNotEmpty() && blank.isNotEmpty());
    EXPECT_NE(first, second);
    EXPECT_EQ(p->store->readEntry(first)->name, "Song");
    EXPECT_EQ(p->store->readEntry(second)->name, "Song (1)");
    EXPECT_EQ(p->store->readEntry(blank)->name, "Reference");
    EXPECT_TRUE(p->store->entryDir(first).getChildFile("stems/mix.wav").existsAsFile());

    const auto before = p->getLibraryEntries().size();
    {
        const juce::ScopedLock lock(p->processorLock);
        p->importName = "Failing";
    }
    EXPECT_TRUE(p->storeImport(false, "Stem separation failed", c).isEmpty());
    EXPECT_EQ(p->getLibraryEntries().size(), before);
    const juce::ScopedLock lock(p->processorLock);
    EXPECT_EQ(p->lastJobMessage, "Stem separation failed");
    EXPECT_TRUE(p->importName.isEmpty());
    for (const auto& id : { first, second, blank })
        p->store->deleteEntry(id);
}

TEST(MasterLibrary, PreviewPathsAreComparedExactly)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 512);
    const auto incoming = dataFolder().getChildFile("incoming");
    const auto lower = incoming.getChildFile("take.wav");
    const auto upper = incoming.getChildFile("Take.wav");
    auto tone = [](int, int i) { return 0.25f * std::sin(0.02f * static_cast<float>(i)); };
    ASSERT_TRUE(librarytest::writeWav(lower, 44100.0, 2 * 44100, tone));
    ASSERT_TRUE(librarytest::writeWav(upper, 44100.0, 2 * 44100, tone));

    ASSERT_TRUE(p->startPreview(lower, "take"));
    ASSERT_TRUE(p->startPreview(upper, "Take")); // another file: the old preview is cancelled
    EXPECT_FALSE(lower.exists());
    ASSERT_TRUE(p->startPreview(upper, "Take")); // the same file again: kept
    EXPECT_TRUE(upper.existsAsFile());
    ASSERT_TRUE(eventually([&] { return p->previewState.load() == 2; }));

    // A file shorter than 30 s is selected whole, and the start reaches the render thread
    // as a seek.
    const int64_t n = static_cast<int64_t>(2 * 44100 / (44100.0 / 48000.0));
    EXPECT_EQ(p->preview.previewRegionLength.load(), n);
    EXPECT_EQ(p->preview.previewRegionStart.load(), 0);
    EXPECT_EQ(p->preview.previewSeekRequest.load(), 0);
    EXPECT_NEAR(p->previewDurationSec.load(), 2.0, 1e-3);

    EXPECT_FALSE(p->startPreview(incoming, "a folder"));
    EXPECT_FALSE(p->startPreview(upper, "Take", true)); // an import runs
    p->cancelPreview();
    EXPECT_FALSE(upper.exists());
    EXPECT_EQ(p->previewState.load(), 0);
}

TEST(MasterLibrary, AnUnreadableStemGivesTheMixBackAndSaysWhy)
{
    auto p = makeProcessor();
    const auto stems = dataFolder().getChildFile("stems");
    stems.deleteRecursively();
    stems.createDirectory();

    EXPECT_FALSE(p->startStemAudition(1)); // missing: off at once
    EXPECT_EQ(p->outputMode.load(), MasterProcessor::normalOutput);

    stems.getChildFile("snare.wav").replaceWithText("not audio at all");
    ASSERT_TRUE(p->startStemAudition(1));
    ASSERT_TRUE(eventually([&] { return !p->auditionLoading.load(); }));
    EXPECT_EQ(p->outputMode.load(), MasterProcessor::normalOutput);
    EXPECT_EQ(p->audition.auditionState.load(), AuditionStage::off);
    {
        const juce::ScopedLock lock(p->processorLock);
        EXPECT_EQ(p->auditionMessage, "Couldn't read snare.wav");
    }

    // A readable one plays: silence while it decodes, then the stem.
    ASSERT_TRUE(librarytest::writeHits(stems.getChildFile("kick.wav"), 0.5f, 44100));
    ASSERT_TRUE(p->startStemAudition(0));
    ASSERT_TRUE(eventually([&] { return !p->auditionLoading.load(); }));
    EXPECT_EQ(p->outputMode.load(), MasterProcessor::auditionOutput);
    stems.deleteRecursively();
}
