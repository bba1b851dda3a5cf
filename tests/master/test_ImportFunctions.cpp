// The page's import, preview and capture functions through the page's function table, with
// a private data folder per test process and stub separator programs for the imports.

#include "ImportStubs.h"
#include "MasterShellSupport.h"

#include "master/MasterPage.h"
#include "master/import/ImportService.h"
#include "master/monitor/PreviewStage.h"
#include "master/page/ImportFunctions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

using namespace shelltest;

namespace
{
// The folder is worked out on each call from dataFolder(), so the tests compare against the same
// place the page's upload functions write to.
struct Page : PageFunctions
{
    juce::File incoming() const { return dataFolder().getChildFile("incoming"); }
};

// The byte count leaves out the terminating zero, so a chunk decodes to exactly the text given:
// "upload" arrives as six bytes and can be compared as a whole.
juce::String base64(const juce::String& text)
{
    return juce::Base64::toBase64(text.toRawUTF8(), text.getNumBytesAsUTF8());
}

// Reads the message afresh on each call, so the waits below can poll it while the import's worker
// moves on. The processor must still exist, so this cannot be used once page.p has been reset.
juce::String jobMessage(MasterProcessor& p)
{
    return p.importService().importNotes().message;
}
} // namespace

TEST(ImportFunctions, AnUploadKeepsOnlyAKnownAudioExtensionOfItsName)
{
    // A known extension survives with its own capitals; the rest of the name is dropped and
    // anything else becomes "wav". The extension has to close the name exactly: "a.mp3" followed
    // by a newline and "a.wav." with its last dot both fall back, while "../../etc/x.m4a" keeps
    // m4a and loses its folders.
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
    // The results are compared as paths, so this folder need not exist on the machine.
    const juce::File incoming("/data/incoming");
    for (const auto& c : cases)
    {
        const auto file = ImportFunctions::uploadFile(incoming, c.name);
        EXPECT_EQ(file.getFileName(), c.file) << c.name;
        // Fails as soon as a slash or ".." from the name becomes part of the path, even if the
        // last component happens to look right.
        EXPECT_EQ(file.getParentDirectory(), incoming) << c.name;
    }
}

TEST(ImportFunctions, AHostileUploadNameWritesOnlyInsideIncoming)
{
    Page page;
    // What the name would have reached had it built the path: incoming/dropped./../../f.
    const auto victim = dataFolder().getChildFile("f");
    // That path climbs from "dropped." to incoming and then to the data folder, so it ends at this
    // file. It holds text beforehand so that truncating it would show as well as overwriting it.
    ASSERT_TRUE(victim.replaceWithText("keep me"));

    EXPECT_TRUE(static_cast<bool>(page.call("dropBegin", { "x./../../f" })));
    EXPECT_TRUE(static_cast<bool>(page.call("dropChunk", { base64("upload") })));
    // A chunk that does not decode is refused without ending the upload or adding to it: the file
    // read back below holds "upload" and nothing more.
    EXPECT_FALSE(static_cast<bool>(page.call("dropChunk", { "not base64 !" })));
    EXPECT_EQ(victim.loadFileAsString(), "keep me");
    // Flushed by a new upload, which also shows the first one went where it belonged.
    EXPECT_TRUE(static_cast<bool>(page.call("dropBegin", { "other.ogg" })));
    EXPECT_EQ(page.incoming().getChildFile("dropped.wav").loadFileAsString(), "upload");
    // Counts folders too, so a stray "dropped." directory made from the name would raise the count
    // above the two uploads.
    EXPECT_EQ(page.incoming().getNumberOfChildFiles(juce::File::findFilesAndDirectories), 2);

    // Nothing written: dropEnd refuses and leaves the empty file.
    EXPECT_FALSE(static_cast<bool>(page.call("dropEnd")));
    EXPECT_TRUE(page.incoming().getChildFile("dropped.ogg").existsAsFile());
    EXPECT_EQ(page.incoming().getChildFile("dropped.ogg").getSize(), 0);
    // A refused dropEnd still closes the upload, so a late chunk and a second dropEnd find nothing
    // open.
    EXPECT_FALSE(static_cast<bool>(page.call("dropChunk", { base64("late") })));
    EXPECT_FALSE(static_cast<bool>(page.call("dropEnd")));
    // The data folder is shared by the tests of this process, so the file must not stay behind for
    // the next one.
    victim.deleteFile();
}

TEST(ImportFunctions, NumbersFromThePageAreClampedBeforeTheyBecomeIntegers)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The product is clamped before it is cast, since 1e300 times 48000 fits no 64-bit integer.
    // 1.5 s at 48000 gives 72000, 2.99999 at a rate of 1 is cut to 2 and not rounded, and a NaN
    // gives the lower bound. With an empty range, 0 to -1, the lower bound wins as well.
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
    // The length is held between 5 and 60 seconds and loses its fraction, so 2 becomes 5 and 12.9
    // becomes 12. The void row stands for a call without an argument, which asks for 30 seconds.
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
    // The loop reads through this pointer, so the test has to end here if there is no block.
    ASSERT_NE(page.p->blockLink().get(), nullptr);
    for (const auto& c : lengths)
    {
        // A void row leaves the list empty, which tests a missing argument and not an argument
        // that is void.
        juce::Array<juce::var> args;
        if (!c.argument.isVoid())
            args.add(c.argument);
        // The requests follow one another with no cancel between them; each is accepted and puts
        // its own length in place of the last.
        EXPECT_TRUE(static_cast<bool>(page.call("startCapture", args)));
        EXPECT_EQ(TonequillShared::load(page.p->blockLink().get()->recordMaxSeconds), c.seconds)
            << c.argument.toString();
    }
    const auto meter = page.call("getCaptureMeter");
    EXPECT_EQ(static_cast<int>(meter["state"]), 1) << "a fresh request reads as recording";
    EXPECT_EQ(static_cast<double>(meter["seconds"]), 0.0);
}

// Gives a test a page whose imports run stub programs, along with a five-second song to import.
// The import must be stopped before the temporary folder goes, because the stubs and the song live
// in it. GoogleTest builds a new fixture for each test, so a mode or an environment set in one
// does not reach the next.
class ImportJob : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile picks an unused name but creates nothing, so the folder has to be made
        // before the stubs are written into it.
        root = juce::File::createTempFile("tq-import-functions");
        ASSERT_TRUE(root.createDirectory());
        stubs = std::make_unique<importtest::StubPrograms>(root.getChildFile("programs"));
        const auto n = 5 * 44100;
        const auto a = importtest::noise(n, 0.2f, 1);
        // One buffer serves as all eight stems: these tests look at states, names and files, not
        // at how the stems sound.
        stubs->setStems(a, a, a, a, a, a, a, a);
        // Has to come before a test's first startImport, so that the import finds the stub
        // programs and uses the tests' data folder.
        page.p->importService().setImportEnvironment(stubs->environment(dataFolder()));
        song = root.getChildFile("song.wav");
        ASSERT_TRUE(ReferenceMeasure::writeWav(importtest::noise(n, 0.5f, 9), song));
    }
    void TearDown() override
    {
        // The test that closes the master has already reset the pointer, and TearDown also runs
        // when SetUp failed half-way.
        if (page.p != nullptr)
            page.p->importService().stopImport();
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
    // Ten minutes in milliseconds.
    patient.terminateGraceMs = 600000;
    page.p->importService().setImportEnvironment(patient);
    stubs->setMode(importtest::Mode::stubborn);
    // Waiting for the count to rise above this value makes sure the stub seen hanging belongs to
    // the import started below.
    const int hungBefore = stubs->hung();
    ASSERT_TRUE(page.p->importService().startImport(song, "song", 0.0));
    // Both conditions are needed: the stage says where the worker is, and the count says that a
    // separator process is there for killNewestHung to end.
    ASSERT_TRUE(importtest::waitFor(
        [&]
        {
            return page.p->importService().importJob().currentStage() == ReferenceJob::separating &&
                   stubs->hung() > hungBefore;
        }));
    EXPECT_TRUE(static_cast<bool>(page.call("cancelImport")));
    // The separator is still alive at this point, so a cancel that waited for it could not have
    // returned yet.
    EXPECT_TRUE(page.p->importService().importJob().isRunning());
    // With its separator gone the worker can finish now, without sitting out the ten-minute grace
    // period.
    stubs->killNewestHung();
    // The completion reports after the running flag went down.
    EXPECT_TRUE(importtest::waitFor([&] { return jobMessage(*page.p) == "Cancelled"; }));
    EXPECT_TRUE(importtest::waitFor([&] { return stubs->noneAlive(); }));

    // A cancel with nothing running leaves the next import alone.
    EXPECT_TRUE(static_cast<bool>(page.call("cancelImport")));
    // Puts back the stubs' usual grace period, so the long one does not apply to the next import.
    page.p->importService().setImportEnvironment(stubs->environment(dataFolder()));
    stubs->setMode(importtest::Mode::ok);
    ASSERT_TRUE(page.p->importService().startImport(song, "song", 0.0));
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
            return page.p->importService().importJob().currentStage() == ReferenceJob::separating &&
                   stubs->hung() > hungBefore;
        }));
    // Destroys the processor with the import in progress. The next line checks without a wait, so
    // the separator has to be gone by the time the destructor returns.
    page.p.reset();
    EXPECT_TRUE(stubs->noneAlive());
}

TEST_F(ImportJob, ARefusedApplyKeepsTheTake)
{
    auto& helper = page.p->helperLink();
    const auto take = dataFolder().getChildFile("captures").getChildFile("capture.wav");
    ASSERT_TRUE(take.getParentDirectory().createDirectory());
    ASSERT_TRUE(song.copyFileTo(take));
    helper.offerTake(take.getFullPathName(), "Captured take");

    // Hanging keeps this import running for as long as the test needs, so the applyCapture below
    // meets a busy importer.
    stubs->setMode(importtest::Mode::hang);
    ASSERT_TRUE(page.p->importService().startImport(song, "song", 0.0));
    EXPECT_FALSE(static_cast<bool>(page.call("applyCapture")));
    // The refusal must leave path, name and file untouched, because the same take is applied again
    // further down.
    EXPECT_EQ(helper.pendingTakePath(), take.getFullPathName());
    EXPECT_EQ(helper.pendingTakeName(), "Captured take");
    EXPECT_TRUE(take.existsAsFile());

    // The importer has to be free before the take is applied a second time.
    page.p->importService().stopImport();
    stubs->setMode(importtest::Mode::ok);
    EXPECT_TRUE(static_cast<bool>(page.call("applyCapture")));
    // Once accepted, the take passes from the offer to the import: the offer is emptied, its name
    // becomes the import's name, and the file is deleted when the import is done with it.
    EXPECT_TRUE(helper.pendingTakePath().isEmpty());
    // An import's name is on show while it runs and gone once it has ended, so it is read before
    // the wait below.
    EXPECT_EQ(page.p->importService().importNotes().name, "Captured take");
    EXPECT_TRUE(importtest::waitFor([&] { return !take.existsAsFile(); }))
        << "the stored take's file goes with the import: " << jobMessage(*page.p);
    EXPECT_EQ(jobMessage(*page.p), "");

    // No take, or a take whose file went: false, and a gone file is forgotten.
    EXPECT_FALSE(static_cast<bool>(page.call("applyCapture")));
    helper.offerTake(take.getFullPathName(), {});
    EXPECT_FALSE(static_cast<bool>(page.call("applyCapture")));
    EXPECT_TRUE(helper.pendingTakePath().isEmpty());
}

// Runs each way of asking for an import straight after a cancelled one, so a name or message left
// over from the earlier import would show up in the status.
TEST_F(ImportJob, EveryImportsStatusStartsCleanAndEndsWithItsOwnMessage)
{
    auto& imports = page.p->importService();
    auto& helper = page.p->helperLink();
    const auto decoder = stubs->root.getChildFile("bin").getChildFile(ReferenceJob::decoderProgram);
    // Renaming the decoder within its own folder makes it missing for one import and lets the row
    // put it back unchanged.
    const auto decoderAside = decoder.getSiblingFile("decoder-aside");
    // Never created: this path stands for a take that vanished before it was applied.
    const auto gone = root.getChildFile("gone.wav");

    struct Row
    {
        const char* what;
        std::function<void()> ask; // asks for an import the way the page does
        const char* name;          // on show once it ended (an import that runs keeps its own)
        const char* message;
        // Only "failed" is compared with the reported phase; another value means that the import
        // must still be running.
        int stage;
    };
    const Row rows[] = {
        { "one that fails in its first step",
          [&]
          {
              ASSERT_TRUE(decoder.moveFileTo(decoderAside));
              // The start itself succeeds, and the missing decoder comes out later as a failed
              // job.
              EXPECT_TRUE(imports.startImport(song, "No decoder", 0.0));
              ASSERT_TRUE(importtest::waitFor([&] { return !imports.importJob().isRunning(); }));
              // Put back only after the import has ended, so its worker cannot find the decoder
              // after all.
              ASSERT_TRUE(decoderAside.moveFileTo(decoder));
          },
          "", "Audio decoder not installed", ReferenceJob::failed },
        { "a take whose file went",
          [&]
          {
              helper.offerTake(gone.getFullPathName(), "Captured take");
              EXPECT_FALSE(static_cast<bool>(page.call("applyCapture")));
              EXPECT_TRUE(helper.pendingTakePath().isEmpty()) << "no longer offered";
          },
          "", "Couldn't read that audio file", ReferenceJob::failed },
        { "a preview whose file went",
          [&]
          {
              const auto copy = root.getChildFile("copy.wav");
              ASSERT_TRUE(song.copyFileTo(copy));
              ASSERT_TRUE(page.p->monitoring().startPreview(copy, "copy.wav"));
              // The preview must be ready before its file is deleted; that way the refusal comes
              // from confirming it and not from loading it.
              ASSERT_TRUE(importtest::waitFor([&] { return page.p->monitoring().previewStatus() == 2; }));
              ASSERT_TRUE(copy.deleteFile());
              EXPECT_FALSE(static_cast<bool>(page.call("confirmPreview")));
              EXPECT_EQ(page.p->monitoring().previewStatus(), 0) << "nothing left to play";
          },
          "", "Couldn't read that audio file", ReferenceJob::failed },
        { "one that runs",
          [&]
          {
              stubs->setMode(importtest::Mode::hang);
              EXPECT_TRUE(imports.startImport(song, "Running", 0.0));
              // Refused while it runs: the running import's status stays on show.
              helper.offerTake(song.getFullPathName(), "Captured take");
              // The offered song does exist, so it is the running import that refuses it, unlike
              // the row whose take is missing.
              EXPECT_FALSE(static_cast<bool>(page.call("applyCapture")));
          },
          "Running", "", ReferenceJob::decoding },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        // The import before it was cancelled.
        stubs->setMode(importtest::Mode::hang);
        ASSERT_TRUE(imports.startImport(song, "Cancelled one", 0.0));
        ASSERT_TRUE(importtest::waitFor([&] { return stubs->hung() > 0; }));
        EXPECT_TRUE(static_cast<bool>(page.call("cancelImport")));
        // cancelImport returns before the worker has stopped, so the row must wait here before it
        // asks for its own import.
        ASSERT_TRUE(importtest::waitFor([&] { return !imports.importJob().isRunning(); }));
        // Makes sure there is an old message to clear; without it a row expecting an empty one
        // would prove nothing.
        ASSERT_EQ(imports.importNotes().message, "Cancelled");

        row.ask();
        // Name, error and phase are taken from one answer, the same one the page draws from.
        const auto status = page.call("getStatus");
        EXPECT_EQ(status["jobName"].toString(), row.name);
        EXPECT_EQ(status["error"].toString(), row.message);
        if (row.stage == ReferenceJob::failed)
            EXPECT_EQ(static_cast<int>(status["phase"]), ReferenceJob::failed);
        else
            EXPECT_TRUE(imports.importJob().isRunning());
        // The last row leaves its import hanging, so it is stopped before the loop ends.
        imports.stopImport();
        stubs->setMode(importtest::Mode::ok);
    }
}

TEST_F(ImportJob, TheImportsNameIsOnShowBeforeItsWorkerRunsAndGoneOnceItEnded)
{
    auto& imports = page.p->importService();
    // The worker's first look, after its decode: the status it would see had the page asked.
    std::mutex seenLock;
    // Empty until the hook has run, which tells "never called" apart from "called and saw an empty
    // name".
    std::optional<ImportService::ImportNotes> seen;
    // The hook runs on the import's worker while the test waits on its own thread, hence the lock.
    // It refers to locals of this test, so no import may be started after the test returns. The
    // first decoded boundary is kept and later ones are ignored.
    imports.setImportBoundaryHook(
        [&](ReferenceJob::Boundary point)
        {
            const std::lock_guard hold(seenLock);
            if (point == ReferenceJob::Boundary::decoded && !seen)
                seen = imports.importNotes();
        });
    stubs->setMode(importtest::Mode::fail); // ends right after the decode
    ASSERT_TRUE(imports.startImport(song, "Quick", 0.0));
    ASSERT_TRUE(importtest::waitFor([&] { return !imports.importJob().isRunning(); }));
    // The running flag goes down before the completion reports, so the import is stopped fully
    // before its final name and message are read.
    imports.stopImport();
    {
        const std::lock_guard hold(seenLock);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->name, "Quick");
        EXPECT_EQ(seen->message, "");
    }
    EXPECT_EQ(imports.importNotes().name, "");
    EXPECT_EQ(imports.importNotes().message, "Stem separation failed");
}

// --- previews ---------------------------------------------------------------------------------------

TEST_F(ImportJob, ThePreviewSelectionAndSeekStayInsideTheFile)
{
    ASSERT_TRUE(ReferenceMeasure::writeWav(importtest::noise(10 * 44100, 0.5f, 3), song));
    // Set by hand because no host prepares the processor here. Preview positions are counted at
    // this rate, not at the file's 44.1 kHz.
    page.p->monitoring().words().sampleRate = 48000.0;
    EXPECT_EQ(page.call("getPreviewPeaks").size(), 0);
    ASSERT_TRUE(page.p->monitoring().startPreview(song, "preview-song.wav"));
    ASSERT_TRUE(importtest::waitFor([&] { return page.p->monitoring().previewStatus() == 2; }));
    // With a preview ready the page gets 600 peaks; before it starts and after it is cancelled the
    // list is empty.
    EXPECT_EQ(page.call("getPreviewPeaks").size(), 600);

    // A 10 s file under a 30 s selection: every start stays at 0.
    EXPECT_TRUE(static_cast<bool>(page.call("setPreviewSelection", { 1e300 })));
    EXPECT_EQ(page.p->monitoring().previewStage().previewRegionStart.load(), 0);
    const int64_t length = page.p->monitoring().previewStage().previewRegionLength.load();
    // Ten seconds at 48 kHz, although the file itself holds 441000 samples per channel.
    EXPECT_EQ(length, 480000);
    EXPECT_TRUE(static_cast<bool>(page.call("previewSeek", { 1e300 })));
    // A seek past the end lands on the last sample, 479999, so the request always indexes a sample
    // that exists. One before the start lands on 0, and 2.5 s gives 2.5 × 48000 = 120000.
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
    // The cast keeps the bit pattern, so 0xffffffff is written as four 0xff bytes. In RF64 that
    // value in a 32-bit size field sends the reader to the ds64 chunk for the real size.
    const auto word = [&](uint32_t v) { out.writeInt(static_cast<int>(v)); };
    const auto huge = static_cast<int64_t>(1) << 42;
    out.write("RF64", 4);
    word(0xffffffffu);
    out.write("WAVE", 4);
    out.write("ds64", 4);
    // Three 64-bit values and one 32-bit table count: 8 + 8 + 8 + 4 bytes.
    word(28);
    out.writeInt64(huge + 36); // the RIFF size
    out.writeInt64(huge);      // the data size
    // A stereo frame of 16-bit samples takes 4 bytes, so the claim is 2^40 frames, far beyond the
    // twenty-minute limit.
    out.writeInt64(huge / 4);  // the sample count
    word(0);
    out.write("fmt ", 4);
    word(16);
    // Format 1 is PCM, followed by two channels, the rate, 176400 bytes per second, 4 bytes per
    // frame and 16 bits per sample.
    out.writeShort(1);
    out.writeShort(2);
    word(44100);
    word(44100 * 4);
    out.writeShort(4);
    out.writeShort(16);
    out.write("data", 4);
    word(0xffffffffu);
    juce::Random noise(7);
    // The audio really present is 16384 values, or 8192 stereo frames: under a fifth of a second.
    // The fixed seed makes the same file on each run.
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
    // The command goes through a shell, so the folder is quoted. The script needs python3 at this
    // path, and a non-zero exit ends the test before a fixture is used.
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
    // What a cancel deletes depends on where the file lies: those in incoming and captures go,
    // while a library stem, a file directly in the data folder and files elsewhere stay.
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
    // Read after the fixtures are written and before the first preview, so the memory used to
    // build them is not counted.
    const int64_t peakBefore = peakResidentKb();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // isAChildOf is false for the folder itself, so the file lying directly in the data folder
        // needs the second comparison. Files outside it were made above and are left as they are.
        if (c.file.getParentDirectory().isAChildOf(data) || c.file.getParentDirectory() == data)
        {
            ASSERT_TRUE(c.file.getParentDirectory().createDirectory());
            ASSERT_TRUE(ReferenceMeasure::writeWav(importtest::noise(4 * 44100, 0.5f, 3), c.file));
        }
        ASSERT_TRUE(page.p->monitoring().startPreview(c.file, c.file.getFileName()));
        // Status 1 means still loading; it then settles at 2 for ready or 0 when there is nothing
        // to play.
        ASSERT_TRUE(importtest::waitFor([&] { return page.p->monitoring().previewStatus() != 1; }));
        EXPECT_EQ(page.p->monitoring().previewStatus(), c.plays ? 2 : 0);
        if (c.plays)
        {
            EXPECT_GT(page.p->monitoring().previewDuration(), 3.0);
        }
        // Cancelling also answers true for the files whose preview had already failed.
        EXPECT_TRUE(static_cast<bool>(page.call("cancelPreview")));
        EXPECT_EQ(!c.file.existsAsFile(), c.deletedOnCancel);
    }
    // The limit is 100 MiB. Twenty minutes of stereo float samples at 44.1 kHz would take 1200 ×
    // 44100 × 8 bytes, about 423 MB, so a buffer sized and filled from the claimed length would
    // break it.
    EXPECT_LT(peakResidentKb() - peakBefore, 100 * 1024) << "a preview held more than the file holds";
    // No scratch file of a decode is left behind.
    EXPECT_EQ(data.getChildFile("work").getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0);
}

namespace
{
/** A mono WAV of `seconds` at `rate` and `bits`, a quiet sine, written in pieces. */
bool writeTone(const juce::File& file, double rate, int bits, double seconds)
{
    // JUCE's file stream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    std::unique_ptr<juce::FileOutputStream> out(file.createOutputStream());
    if (out == nullptr)
        return false;
    juce::WavAudioFormat wav;
    // The writer takes over the stream only if it could be created. Until then the unique_ptr
    // keeps it, so the early return closes the file; afterwards release() prevents a second
    // delete.
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(out.get(), rate, 1, bits, {}, 0));
    if (writer == nullptr)
        return false;
    out.release();
    const auto total = static_cast<int64_t>(seconds * rate);
    juce::AudioBuffer<float> piece(1, 65536);
    for (int64_t at = 0; at < total; at += piece.getNumSamples())
    {
        // The last piece is usually shorter: two seconds at 44.1 kHz are 88200 samples, written as
        // 65536 and then 22664.
        const int n = static_cast<int>(std::min<int64_t>(piece.getNumSamples(), total - at));
        for (int i = 0; i < n; ++i)
            piece.setSample(0, i, 0.3f * std::sin(static_cast<float>(at + i) * 0.05f));
        if (!writer->writeFromAudioSampleBuffer(piece, 0, n))
            return false;
    }
    // The writer is destroyed on return, which completes the WAV header and closes the file before
    // the caller reads it.
    return true;
}
} // namespace

TEST_F(ImportJob, APreviewThatCannotStartSaysWhyInTheImportsWords)
{
    const auto decoder = stubs->root.getChildFile("bin").getChildFile(ReferenceJob::decoderProgram);
    const auto decoderAside = decoder.getSiblingFile("decoder-aside");
    const auto twoSeconds = root.getChildFile("two-seconds.wav");
    ASSERT_TRUE(writeTone(twoSeconds, 44100.0, 16, 2.0));
    // Twenty minutes and a second, small enough to write: 8 kHz, 8 bits, one channel.
    const auto overTwenty = root.getChildFile("over-twenty.wav");
    // 1201 s × 8000 samples of one byte make a file of about 9.6 MB.
    ASSERT_TRUE(writeTone(overTwenty, 8000.0, 8, 20 * 60 + 1));
    const auto notAudio = root.getChildFile("notes.m4a");
    ASSERT_TRUE(notAudio.replaceWithText("not a song"));

    struct Row
    {
        const char* what;
        juce::File file;
        bool withoutDecoder;
        const char* message; // empty: the preview plays
    };
    // The first and fourth rows use the same file. Without a decoder the missing program is named,
    // and with one the file itself is blamed, so the two causes stay apart.
    const Row rows[] = {
        { "an M4A with no decoder installed", notAudio, true, "Audio decoder not installed" },
        { "a file of two seconds", twoSeconds, false, "That file is too short to analyse" },
        { "a file over twenty minutes", overTwenty, false, "That file is longer than 20 minutes" },
        { "a file that is no audio", notAudio, false, "Couldn't read that audio file" },
        // After a failed one: a new preview starts clean.
        { "a song", song, false, "" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        if (row.withoutDecoder)
        {
            ASSERT_TRUE(decoder.moveFileTo(decoderAside));
        }
        ASSERT_TRUE(page.p->monitoring().startPreview(row.file, row.file.getFileName()));
        ASSERT_TRUE(importtest::waitFor([&] { return page.p->monitoring().previewStatus() != 1; }));
        if (row.withoutDecoder)
        {
            // Waits until loading has ended, so the preview has met the missing decoder before the
            // program returns.
            ASSERT_TRUE(decoderAside.moveFileTo(decoder));
        }
        const auto preview = page.call("getStatus")["preview"];
        // An empty message marks the row that must play, status 2; the others end at 0 with their
        // reason.
        EXPECT_EQ(static_cast<int>(preview["state"]), row.message[0] == 0 ? 2 : 0);
        EXPECT_EQ(preview["error"].toString(), row.message);
        // The name stays on show for a failed preview too, so the page can say which file the
        // reason belongs to.
        EXPECT_EQ(preview["name"].toString(), row.file.getFileName());
    }
    // Closing the box forgets the preview and its reason.
    ASSERT_TRUE(page.p->monitoring().startPreview(notAudio, notAudio.getFileName()));
    ASSERT_TRUE(importtest::waitFor([&] { return page.p->monitoring().previewStatus() != 1; }));
    EXPECT_TRUE(page.p->monitoring().previewMessage().isNotEmpty());
    EXPECT_TRUE(static_cast<bool>(page.call("cancelPreview")));
    EXPECT_EQ(page.call("getStatus")["preview"]["error"].toString(), "");
}

TEST_F(ImportJob, WithoutADataFolderNothingIsPreviewedWrittenOrDeleted)
{
    // The data folder was refused (a symbolic link, another user's): the job has none.
    auto refused = stubs->environment(juce::File());
    page.p->importService().setImportEnvironment(refused);
    // The preview is refused by the call itself, whereas the import below is accepted first and
    // then ends as failed.
    EXPECT_FALSE(page.p->monitoring().startPreview(song, "song.wav"));
    EXPECT_TRUE(static_cast<bool>(page.call("cancelPreview")));
    EXPECT_TRUE(song.existsAsFile());
    // An import fails at once, writing nothing.
    ASSERT_TRUE(page.p->importService().startImport(song, "song", 0.0));
    ASSERT_TRUE(importtest::waitFor([&] { return !page.p->importService().importJob().isRunning(); }));
    EXPECT_EQ(page.p->importService().importJob().currentStage(), ReferenceJob::failed);
    EXPECT_TRUE(song.existsAsFile());
    // The page hears why.
    const auto status = page.call("getStatus");
    EXPECT_TRUE(status["importUnavailable"].toString().contains("data folder"));
}

// The old take is a real file in captures, so the test can tell a forgotten offer from a deleted
// recording; asking for a new take must do both.
TEST_F(ImportJob, ANewTakeRequestForgetsTheTakeOnOffer)
{
    auto& helper = page.p->helperLink();
    const auto take = dataFolder().getChildFile("captures").getChildFile("capture.wav");
    ASSERT_TRUE(take.getParentDirectory().createDirectory());
    ASSERT_TRUE(song.copyFileTo(take));
    helper.offerTake(take.getFullPathName(), "Captured earlier");

    // Asking is enough: path, name and file are gone when the call returns, before a new take has
    // been recorded.
    EXPECT_TRUE(static_cast<bool>(page.call("startCapture", { 30 })));
    EXPECT_TRUE(helper.pendingTakePath().isEmpty());
    EXPECT_TRUE(helper.pendingTakeName().isEmpty());
    EXPECT_FALSE(take.existsAsFile());
    EXPECT_FALSE(static_cast<bool>(page.call("applyCapture"))) << "nothing is offered until the new take";
}
