// The page's import, preview and capture functions through the page's function table, with
// a private data folder per test process and stub separator programs for the imports.

#include "ImportStubs.h"
#include "MasterProcessorTestAccess.h"
#include "MasterShellSupport.h"

#include <master/ImportFunctions.h>
#include <master/MasterPage.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace shelltest;

namespace
{
struct Page : PageFunctions
{
    juce::File incoming() const { return dataFolder().getChildFile("incoming"); }
};

juce::String base64(const juce::String& text)
{
    return juce::Base64::toBase64(text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::String jobMessage(MasterProcessor& p)
{
    const juce::ScopedLock lock(internals(p).processorLock);
    return internals(p).lastJobMessage;
}
} // namespace

TEST(ImportFunctions, AnUploadKeepsOnlyAKnownAudioExtensionOfItsName)
{
    const struct
    {
        const char* name;
        const char* file;
    } cases[] = {
        { "Song.Final.MP3", "dropped.MP3" },  { "song.flac", "dropped.flac" },
        { "a.FlAc", "dropped.FlAc" },         { "noext", "dropped.wav" },
        { "ends.", "dropped.wav" },           { "", "dropped.wav" },
        { "x./../../f", "dropped.wav" },      { "a.wav/../../x", "dropped.wav" },
        { "../../etc/x.m4a", "dropped.m4a" }, { "evil.sh", "dropped.wav" },
        { "a.mp3\n", "dropped.wav" },         { "a.wav.", "dropped.wav" },
    };
    const juce::File incoming("/data/incoming");
    for (const auto& c : cases)
    {
        const auto file = ImportFunctions::uploadFile(incoming, c.name);
        EXPECT_EQ(file.getFileName(), c.file) << c.name;
        EXPECT_EQ(file.getParentDirectory(), incoming) << c.name;
    }
}

TEST(ImportFunctions, AHostileUploadNameWritesOnlyInsideIncoming)
{
    Page page;
    // What the name would have reached had it built the path: incoming/dropped./../../f.
    const auto victim = dataFolder().getChildFile("f");
    ASSERT_TRUE(victim.replaceWithText("keep me"));

    EXPECT_TRUE(static_cast<bool>(page.call("dropBegin", { "x./../../f" })));
    EXPECT_TRUE(static_cast<bool>(page.call("dropChunk", { base64("upload") })));
    EXPECT_FALSE(static_cast<bool>(page.call("dropChunk", { "not base64 !" })));
    EXPECT_EQ(victim.loadFileAsString(), "keep me");
    // Flushed by a new upload, which also shows the first one went where it belonged.
    EXPECT_TRUE(static_cast<bool>(page.call("dropBegin", { "other.ogg" })));
    EXPECT_EQ(page.incoming().getChildFile("dropped.wav").loadFileAsString(), "upload");
    EXPECT_EQ(page.incoming().getNumberOfChildFiles(juce::File::findFilesAndDirectories), 2);

    // Nothing written: dropEnd refuses and leaves the empty file.
    EXPECT_FALSE(static_cast<bool>(page.call("dropEnd")));
    EXPECT_TRUE(page.incoming().getChildFile("dropped.ogg").existsAsFile());
    EXPECT_EQ(page.incoming().getChildFile("dropped.ogg").getSize(), 0);
    EXPECT_FALSE(static_cast<bool>(page.call("dropChunk", { base64("late") })));
    EXPECT_FALSE(static_cast<bool>(page.call("dropEnd")));
    victim.deleteFile();
}

TEST(ImportFunctions, NumbersFromThePageAreClampedBeforeTheyBecomeIntegers)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        double seconds, rate;
        int64_t lo, hi, expected;
    } samples[] = {
        { 1.5, 48000.0, 0, 1000000, 72000 },  { 1e300, 48000.0, 0, 1000000, 1000000 },
        { -1e300, 48000.0, 10, 1000000, 10 }, { nan, 48000.0, 5, 9, 5 },
        { 2.99999, 1.0, 0, 100, 2 },          { 1.0, 48000.0, 0, -1, 0 },
    };
    for (const auto& c : samples)
        EXPECT_EQ(ImportFunctions::samplesAt(c.seconds, c.rate, c.lo, c.hi), c.expected) << c.seconds;

    // startCapture's take length, as the helper reads it from the block.
    Page page;
    const struct
    {
        juce::var argument;
        int32_t seconds;
    } lengths[] = { { 2, 5 },
                    { 90, 60 },
                    { juce::var(), 30 },
                    { 1e300, 60 },
                    { -1e300, 5 },
                    { 12.9, 12 },
                    { std::numeric_limits<double>::infinity(), 60 } };
    ASSERT_NE(internals(*page.p).block, nullptr);
    for (const auto& c : lengths)
    {
        juce::Array<juce::var> args;
        if (!c.argument.isVoid())
            args.add(c.argument);
        EXPECT_TRUE(static_cast<bool>(page.call("startCapture", args)));
        EXPECT_EQ(TonequillShared::load(internals(*page.p).block->recordMaxSeconds), c.seconds)
            << c.argument.toString();
    }
    const auto meter = page.call("getCaptureMeter");
    EXPECT_EQ(static_cast<int>(meter["state"]), 1) << "a fresh request reads as recording";
    EXPECT_EQ(static_cast<double>(meter["seconds"]), 0.0);
}

TEST(ImportFunctions, ThePreviewSelectionAndSeekStayInsideTheFile)
{
    Page page;
    const auto song = juce::File::createTempFile("preview-song.wav");
    ASSERT_TRUE(ReferenceJob::writeWav(importtest::noise(10 * 44100, 0.5f, 3), song));
    internals(*page.p).currentSampleRate = 48000.0;
    EXPECT_EQ(page.call("getPreviewPeaks").size(), 0);
    ASSERT_TRUE(page.p->startPreview(song, "preview-song.wav"));
    ASSERT_TRUE(importtest::waitFor([&] { return page.p->previewStatus() == 2; }, 60.0));
    EXPECT_EQ(page.call("getPreviewPeaks").size(), 600);

    // A 10 s file under a 30 s selection: every start stays at 0.
    EXPECT_TRUE(static_cast<bool>(page.call("setPreviewSelection", { 1e300 })));
    EXPECT_EQ(page.p->previewStage().previewRegionStart.load(), 0);
    const int64_t length = page.p->previewStage().previewRegionLength.load();
    EXPECT_EQ(length, 480000);
    EXPECT_TRUE(static_cast<bool>(page.call("previewSeek", { 1e300 })));
    EXPECT_EQ(page.p->previewStage().previewSeekRequest.load(), length - 1);
    EXPECT_TRUE(static_cast<bool>(page.call("previewSeek", { -1e300 })));
    EXPECT_EQ(page.p->previewStage().previewSeekRequest.load(), 0);
    EXPECT_TRUE(static_cast<bool>(page.call("previewSeek", { 2.5 })));
    EXPECT_EQ(page.p->previewStage().previewSeekRequest.load(), 120000);

    EXPECT_TRUE(static_cast<bool>(page.call("cancelPreview")));
    EXPECT_EQ(page.call("getPreviewPeaks").size(), 0);
    EXPECT_TRUE(song.existsAsFile()) << "a file outside the data folder's own stays";
    song.deleteFile();
}

class ImportJob : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::createTempFile("tq-import-functions");
        ASSERT_TRUE(root.createDirectory());
        stubs = std::make_unique<importtest::StubPrograms>(root.getChildFile("programs"));
        const auto n = 5 * 44100;
        const auto a = importtest::noise(n, 0.2f, 1);
        stubs->setStems(a, a, a, a, a, a, a, a);
        internals(*page.p).referenceJob.setEnvironment(stubs->environment(dataFolder()));
        song = root.getChildFile("song.wav");
        ASSERT_TRUE(ReferenceJob::writeWav(importtest::noise(n, 0.5f, 9), song));
    }
    void TearDown() override
    {
        internals(*page.p).referenceJob.stop();
        root.deleteRecursively();
    }

    Page page;
    juce::File root, song;
    std::unique_ptr<importtest::StubPrograms> stubs;
};

TEST_F(ImportJob, CancelImportAnswersAtOnceAndTheImportEndsCancelled)
{
    // The separator ignores SIGTERM: the worker needs its grace time before SIGKILL, so an
    // answer while the import still runs shows that nothing waited for it.
    stubs->setMode(importtest::Mode::stubborn);
    ASSERT_TRUE(internals(*page.p).referenceJob.start(song, "song", 0.0));
    ASSERT_TRUE(importtest::waitFor(
        [&] { return page.p->importJob().stage.load() == ReferenceJob::separating; }, 60.0));
    ASSERT_TRUE(importtest::waitFor([&] { return !stubs->pids().empty(); }, 60.0));
    EXPECT_TRUE(static_cast<bool>(page.call("cancelImport")));
    EXPECT_TRUE(page.p->importJob().running.load());
    // The completion reports after the running flag went down.
    EXPECT_TRUE(importtest::waitFor([&] { return jobMessage(*page.p) == "Cancelled"; }, 60.0));
    EXPECT_TRUE(importtest::waitFor([&] { return stubs->noneAlive(); }, 60.0));

    // A cancel with nothing running leaves the next import alone.
    EXPECT_TRUE(static_cast<bool>(page.call("cancelImport")));
    stubs->setMode(importtest::Mode::ok);
    ASSERT_TRUE(internals(*page.p).referenceJob.start(song, "song", 0.0));
    // Generous bounds: a loaded machine makes a short import take many times longer.
    EXPECT_TRUE(importtest::waitFor([&] { return jobMessage(*page.p).isEmpty(); }, 120.0))
        << jobMessage(*page.p);
}

TEST_F(ImportJob, ARefusedApplyKeepsTheTake)
{
    auto& helper = internals(*page.p).audioHelper;
    const auto take = dataFolder().getChildFile("captures").getChildFile("capture.wav");
    ASSERT_TRUE(take.getParentDirectory().createDirectory());
    ASSERT_TRUE(song.copyFileTo(take));
    helper.pendingCapturePath = take.getFullPathName().toStdString();
    helper.pendingCaptureName = "Captured take";

    stubs->setMode(importtest::Mode::hang);
    ASSERT_TRUE(internals(*page.p).referenceJob.start(song, "song", 0.0));
    EXPECT_FALSE(static_cast<bool>(page.call("applyCapture")));
    EXPECT_EQ(helper.pendingCapturePath, take.getFullPathName().toStdString());
    EXPECT_EQ(helper.pendingCaptureName, "Captured take");
    EXPECT_TRUE(take.existsAsFile());

    internals(*page.p).referenceJob.stop();
    stubs->setMode(importtest::Mode::ok);
    EXPECT_TRUE(static_cast<bool>(page.call("applyCapture")));
    EXPECT_TRUE(helper.pendingCapturePath.empty());
    {
        const juce::ScopedLock lock(internals(*page.p).processorLock);
        EXPECT_EQ(internals(*page.p).importName, "Captured take");
    }
    EXPECT_TRUE(importtest::waitFor([&] { return !take.existsAsFile(); }, 120.0))
        << "the stored take's file goes with the import: " << jobMessage(*page.p);
    EXPECT_EQ(jobMessage(*page.p), "");

    // No take, or a take whose file went: false, and a gone file is forgotten.
    EXPECT_FALSE(static_cast<bool>(page.call("applyCapture")));
    helper.pendingCapturePath = take.getFullPathName().toStdString();
    EXPECT_FALSE(static_cast<bool>(page.call("applyCapture")));
    EXPECT_TRUE(helper.pendingCapturePath.empty());
}
