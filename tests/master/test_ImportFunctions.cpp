// The page's import, preview and capture functions through the page's function table, with
// a private data folder per test process and stub separator programs for the imports.

#include "ImportStubs.h"
#include "MasterShellSupport.h"

#include "master/MasterPage.h"
#include "master/monitor/PreviewStage.h"
#include "master/page/ImportFunctions.h"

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
    return p.importService().importNotes().message;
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
        EXPECT_EQ(PreviewStage::samplesAt(c.seconds, c.rate, c.lo, c.hi), c.expected) << c.seconds;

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
    ASSERT_NE(page.p->blockLink().get(), nullptr);
    for (const auto& c : lengths)
    {
        juce::Array<juce::var> args;
        if (!c.argument.isVoid())
            args.add(c.argument);
        EXPECT_TRUE(static_cast<bool>(page.call("startCapture", args)));
        EXPECT_EQ(TonequillShared::load(page.p->blockLink().get()->recordMaxSeconds), c.seconds)
            << c.argument.toString();
    }
    const auto meter = page.call("getCaptureMeter");
    EXPECT_EQ(static_cast<int>(meter["state"]), 1) << "a fresh request reads as recording";
    EXPECT_EQ(static_cast<double>(meter["seconds"]), 0.0);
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
        page.p->importService().importJob().setEnvironment(stubs->environment(dataFolder()));
        song = root.getChildFile("song.wav");
        ASSERT_TRUE(ReferenceMeasure::writeWav(importtest::noise(n, 0.5f, 9), song));
    }
    void TearDown() override
    {
        if (page.p != nullptr)
            page.p->importService().importJob().stop();
        root.deleteRecursively();
    }

    Page page;
    juce::File root, song;
    std::unique_ptr<importtest::StubPrograms> stubs;
};

TEST_F(ImportJob, CancelImportAnswersAtOnceAndTheImportEndsCancelled)
{
    // The separator ignores SIGTERM, and the worker would give it far longer than any step of
    // a busy machine before SIGKILL: an answer while the import still runs shows that nothing
    // waited for it. Then the test ends the separator itself.
    auto patient = stubs->environment(dataFolder());
    patient.terminateGraceMs = 600000;
    page.p->importService().importJob().setEnvironment(patient);
    stubs->setMode(importtest::Mode::stubborn);
    const int hungBefore = stubs->hung();
    ASSERT_TRUE(page.p->importService().importJob().start(song, "song", 0.0));
    ASSERT_TRUE(importtest::waitFor(
        [&]
        {
            return page.p->importService().importJob().stage.load() == ReferenceJob::separating &&
                   stubs->hung() > hungBefore;
        }));
    EXPECT_TRUE(static_cast<bool>(page.call("cancelImport")));
    EXPECT_TRUE(page.p->importService().importJob().running.load());
    stubs->killNewestHung();
    // The completion reports after the running flag went down.
    EXPECT_TRUE(importtest::waitFor([&] { return jobMessage(*page.p) == "Cancelled"; }));
    EXPECT_TRUE(importtest::waitFor([&] { return stubs->noneAlive(); }));

    // A cancel with nothing running leaves the next import alone.
    EXPECT_TRUE(static_cast<bool>(page.call("cancelImport")));
    page.p->importService().importJob().setEnvironment(stubs->environment(dataFolder()));
    stubs->setMode(importtest::Mode::ok);
    ASSERT_TRUE(page.p->importService().importJob().start(song, "song", 0.0));
    EXPECT_TRUE(importtest::waitFor([&] { return jobMessage(*page.p).isEmpty(); })) << jobMessage(*page.p);
}

TEST_F(ImportJob, ClosingTheMasterStopsARunningImport)
{
    // The separator ignores SIGTERM, so the import is still running when the master goes.
    stubs->setMode(importtest::Mode::stubborn);
    const int hungBefore = stubs->hung();
    ASSERT_TRUE(page.p->importService().startImport(song, "song", 0.0));
    ASSERT_TRUE(importtest::waitFor(
        [&]
        {
            return page.p->importService().importJob().stage.load() == ReferenceJob::separating &&
                   stubs->hung() > hungBefore;
        }));
    page.p.reset();
    EXPECT_TRUE(stubs->noneAlive());
}

TEST_F(ImportJob, ARefusedApplyKeepsTheTake)
{
    auto& helper = page.p->helperLink().client();
    const auto take = dataFolder().getChildFile("captures").getChildFile("capture.wav");
    ASSERT_TRUE(take.getParentDirectory().createDirectory());
    ASSERT_TRUE(song.copyFileTo(take));
    helper.pendingCapturePath = take.getFullPathName().toStdString();
    helper.pendingCaptureName = "Captured take";

    stubs->setMode(importtest::Mode::hang);
    ASSERT_TRUE(page.p->importService().importJob().start(song, "song", 0.0));
    EXPECT_FALSE(static_cast<bool>(page.call("applyCapture")));
    EXPECT_EQ(helper.pendingCapturePath, take.getFullPathName().toStdString());
    EXPECT_EQ(helper.pendingCaptureName, "Captured take");
    EXPECT_TRUE(take.existsAsFile());

    page.p->importService().importJob().stop();
    stubs->setMode(importtest::Mode::ok);
    EXPECT_TRUE(static_cast<bool>(page.call("applyCapture")));
    EXPECT_TRUE(helper.pendingCapturePath.empty());
    EXPECT_EQ(page.p->importService().importNotes().name, "Captured take");
    EXPECT_TRUE(importtest::waitFor([&] { return !take.existsAsFile(); }))
        << "the stored take's file goes with the import: " << jobMessage(*page.p);
    EXPECT_EQ(jobMessage(*page.p), "");

    // No take, or a take whose file went: false, and a gone file is forgotten.
    EXPECT_FALSE(static_cast<bool>(page.call("applyCapture")));
    helper.pendingCapturePath = take.getFullPathName().toStdString();
    EXPECT_FALSE(static_cast<bool>(page.call("applyCapture")));
    EXPECT_TRUE(helper.pendingCapturePath.empty());
}

// --- previews ---------------------------------------------------------------------------------------

TEST_F(ImportJob, ThePreviewSelectionAndSeekStayInsideTheFile)
{
    ASSERT_TRUE(ReferenceMeasure::writeWav(importtest::noise(10 * 44100, 0.5f, 3), song));
    page.p->monitoring().words().sampleRate = 48000.0;
    EXPECT_EQ(page.call("getPreviewPeaks").size(), 0);
    ASSERT_TRUE(page.p->monitoring().startPreview(song, "preview-song.wav"));
    ASSERT_TRUE(importtest::waitFor([&] { return page.p->monitoring().previewStatus() == 2; }));
    EXPECT_EQ(page.call("getPreviewPeaks").size(), 600);

    // A 10 s file under a 30 s selection: every start stays at 0.
    EXPECT_TRUE(static_cast<bool>(page.call("setPreviewSelection", { 1e300 })));
    EXPECT_EQ(page.p->monitoring().previewStage().previewRegionStart.load(), 0);
    const int64_t length = page.p->monitoring().previewStage().previewRegionLength.load();
    EXPECT_EQ(length, 480000);
    EXPECT_TRUE(static_cast<bool>(page.call("previewSeek", { 1e300 })));
    EXPECT_EQ(page.p->monitoring().previewStage().previewSeekRequest.load(), length - 1);
    EXPECT_TRUE(static_cast<bool>(page.call("previewSeek", { -1e300 })));
    EXPECT_EQ(page.p->monitoring().previewStage().previewSeekRequest.load(), 0);
    EXPECT_TRUE(static_cast<bool>(page.call("previewSeek", { 2.5 })));
    EXPECT_EQ(page.p->monitoring().previewStage().previewSeekRequest.load(), 120000);

    EXPECT_TRUE(static_cast<bool>(page.call("cancelPreview")));
    EXPECT_EQ(page.call("getPreviewPeaks").size(), 0);
    EXPECT_TRUE(song.existsAsFile()) << "a file outside the data folder's own stays";
}

namespace
{
/** A 32 KB RF64 file whose ds64 chunk claims 2^42 bytes of 16-bit stereo 44.1 kHz audio. */
void writeLyingRf64(const juce::File& file)
{
    juce::MemoryOutputStream out;
    const auto word = [&](uint32_t v) { out.writeInt(static_cast<int>(v)); };
    const auto huge = static_cast<int64_t>(1) << 42;
    out.write("RF64", 4);
    word(0xffffffffu);
    out.write("WAVE", 4);
    out.write("ds64", 4);
    word(28);
    out.writeInt64(huge + 36); // the RIFF size
    out.writeInt64(huge);      // the data size
    out.writeInt64(huge / 4);  // the sample count
    word(0);
    out.write("fmt ", 4);
    word(16);
    out.writeShort(1);
    out.writeShort(2);
    word(44100);
    word(44100 * 4);
    out.writeShort(4);
    out.writeShort(16);
    out.write("data", 4);
    word(0xffffffffu);
    juce::Random noise(7);
    for (int i = 0; i < 32768 / 2; ++i)
        out.writeShort(static_cast<short>(noise.nextInt(2000) - 1000));
    file.replaceWithData(out.getData(), out.getDataSize());
}

/** The most this process has ever held in memory, in kB. */
int64_t peakResidentKb()
{
    juce::StringArray lines;
    lines.addLines(juce::File("/proc/self/status").loadFileAsString());
    for (const auto& line : lines)
        if (line.startsWith("VmHWM:"))
            return line.fromFirstOccurrenceOf(":", false, false).trim().getLargeIntValue();
    return 0;
}
} // namespace

TEST_F(ImportJob, PreviewsReadEveryImportFormatInTheDecoderAndCancelDeletesOnlyTheImportsOwnFiles)
{
    const auto fixtures = root.getChildFile("fixtures");
    const auto command = juce::String("/usr/bin/python3 ") + TQ_TEST_DIR + "/import_fixtures.py make " +
                         fixtures.getFullPathName().quoted();
    ASSERT_EQ(std::system(command.toRawUTF8()), 0);
    const auto data = dataFolder();
    const auto rf64 = root.getChildFile("lying.wav");
    writeLyingRf64(rf64);

    struct Case
    {
        const char* what;
        juce::File file;
        bool plays;           // the preview gets ready
        bool deletedOnCancel; // only the import's own upload and take
    };
    const Case cases[] = {
        { "the user's song", song, true, false },
        { "a library entry's stem", data.getChildFile("library/1700000000000/stems/vocals.wav"), true,
          false },
        { "another file of the data folder", data.getChildFile("song.wav"), true, false },
        { "an upload", data.getChildFile("incoming/dropped.wav"), true, true },
        { "a take", data.getChildFile("captures/capture.wav"), true, true },
        { "an M4A file", fixtures.getChildFile("song.m4a"), true, false },
        { "an Ogg file", fixtures.getChildFile("song.ogg"), true, false },
        // Crashes the system's Vorbis decoder: the decoder's process goes, this one stays.
        { "a crafted Ogg file", fixtures.getChildFile("crafted.ogg"), false, false },
        // Claims 2^42 bytes: never a 20-minute preview, never that much memory here.
        { "an RF64 file that claims 4 TB", rf64, false, false },
    };
    const int64_t peakBefore = peakResidentKb();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.file.getParentDirectory().isAChildOf(data) || c.file.getParentDirectory() == data)
        {
            ASSERT_TRUE(c.file.getParentDirectory().createDirectory());
            ASSERT_TRUE(ReferenceMeasure::writeWav(importtest::noise(4 * 44100, 0.5f, 3), c.file));
        }
        ASSERT_TRUE(page.p->monitoring().startPreview(c.file, c.file.getFileName()));
        ASSERT_TRUE(importtest::waitFor([&] { return page.p->monitoring().previewStatus() != 1; }));
        EXPECT_EQ(page.p->monitoring().previewStatus(), c.plays ? 2 : 0);
        if (c.plays)
        {
            EXPECT_GT(page.p->monitoring().previewDuration(), 3.0);
        }
        EXPECT_TRUE(static_cast<bool>(page.call("cancelPreview")));
        EXPECT_EQ(!c.file.existsAsFile(), c.deletedOnCancel);
    }
    EXPECT_LT(peakResidentKb() - peakBefore, 100 * 1024) << "a preview held more than the file holds";
    // No scratch file of a decode is left behind.
    EXPECT_EQ(data.getChildFile("work").getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0);
}

TEST_F(ImportJob, WithoutADataFolderNothingIsPreviewedWrittenOrDeleted)
{
    // The data folder was refused (a symbolic link, another user's): the job has none.
    auto refused = stubs->environment(juce::File());
    page.p->importService().importJob().setEnvironment(refused);
    EXPECT_FALSE(page.p->monitoring().startPreview(song, "song.wav"));
    EXPECT_TRUE(static_cast<bool>(page.call("cancelPreview")));
    EXPECT_TRUE(song.existsAsFile());
    // An import fails at once, writing nothing.
    ASSERT_TRUE(page.p->importService().importJob().start(song, "song", 0.0));
    ASSERT_TRUE(importtest::waitFor([&] { return !page.p->importService().importJob().running.load(); }));
    EXPECT_EQ(page.p->importService().importJob().stage.load(), ReferenceJob::failed);
    EXPECT_TRUE(song.existsAsFile());
    // The page hears why.
    const auto status = page.call("getStatus");
    EXPECT_TRUE(status["importUnavailable"].toString().contains("data folder"));
}

TEST_F(ImportJob, ANewTakeRequestForgetsTheTakeOnOffer)
{
    auto& helper = page.p->helperLink().client();
    const auto take = dataFolder().getChildFile("captures").getChildFile("capture.wav");
    ASSERT_TRUE(take.getParentDirectory().createDirectory());
    ASSERT_TRUE(song.copyFileTo(take));
    helper.pendingCapturePath = take.getFullPathName().toStdString();
    helper.pendingCaptureName = "Captured earlier";

    EXPECT_TRUE(static_cast<bool>(page.call("startCapture", { 30 })));
    EXPECT_TRUE(helper.pendingCapturePath.empty());
    EXPECT_TRUE(helper.pendingCaptureName.empty());
    EXPECT_FALSE(take.existsAsFile());
    EXPECT_FALSE(static_cast<bool>(page.call("applyCapture"))) << "nothing is offered until the new take";
}
