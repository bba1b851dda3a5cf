// The reference import against stub separators: progress, the thread count, cancelling in
// each phase, failed runs, the drum stage's choices, the stored entry and which input
// files an import may delete.

#include "ImportStubs.h"

#include "master/import/ImportService.h"
#include "master/library/LibraryStore.h"
#include "separator/parallel_driver.hpp"

#include "tests/support/PrivateDataEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using importtest::Mode;

namespace
{
// Five seconds, 220500 frames: above the two seconds an import refuses and below the 30-second
// excerpt, so the song is taken whole.
constexpr int songFrames = 5 * 44100;

// Registered while statics are initialised, because GoogleTest wants its environments before the
// tests run. GoogleTest owns the object and deletes it; the pointer exists to give the call a
// place at namespace scope.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new tq::test::PrivateDataEnvironment("tq-import"));

/** A job over stub programs, with a data folder, a library and a song of its own. */
class ImportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::createTempFile("tq-import-case");
        root.createDirectory();
        data = root.getChildFile("data");
        data.createDirectory();
        stubs = std::make_unique<importtest::StubPrograms>(root.getChildFile("programs"));
        // The stems differ in level and in the last argument, so a stem stored under another's
        // name shows up as a large difference.
        drums = importtest::noise(songFrames, 0.3f, 1);
        bass = importtest::noise(songFrames, 0.2f, 2);
        other = importtest::noise(songFrames, 0.1f, 3);
        vocals = importtest::noise(songFrames, 0.25f, 4);
        kick = importtest::noise(songFrames, 0.3f, 5);
        snare = importtest::noise(songFrames, 0.2f, 6);
        cymbals = importtest::noise(songFrames, 0.1f, 7);
        // 100 frames shorter than the other parts, so adding the toms to the snare has to cope
        // with unequal lengths.
        toms = importtest::noise(songFrames - 100, 0.05f, 8);
        stubs->setStems(drums, bass, other, vocals, kick, snare, cymbals, toms);
        song = root.getChildFile("song.wav");
        ASSERT_TRUE(ReferenceMeasure::writeWav(importtest::noise(songFrames, 0.5f, 9), song));

        job = std::make_unique<ReferenceJob>(stubs->environment(data));
        store = std::make_unique<LibraryStore>(library(), StemMeasure::standard());
        // Runs on the job's worker. Its return value tells the job whether the result was kept:
        // with false the job ends failed, even if the separation itself went well.
        job->setCompletion(
            [this](const ReferenceJob::Result& r, const juce::File& folder)
            {
                completed = r;
                // Counted after the result is written, so a test that sees the count rise can read
                // it. storedId is set later still, so it may be read only once stop() has joined
                // the worker.
                completions.fetch_add(1);
                if (!r.ok)
                    return false;
                juce::String error;
                storedId = store->storeImport(r, folder.getChildFile("stems"), error);
                return storedId.isNotEmpty();
            });
    }

    void TearDown() override
    {
        // The job must end first: its worker uses files under root, and its completion writes to
        // completed, completions and storedId, which are declared after job and would be destroyed
        // before it.
        job.reset();
        root.deleteRecursively();
    }

    juce::File library() const { return data.getChildFile("library"); }
    // Counts files as well as folders, so a half-written leftover in the library is noticed too.
    int entries() const { return library().getNumberOfChildFiles(juce::File::findFilesAndDirectories); }
    bool workIsEmpty() const
    {
        return data.getChildFile("work").getNumberOfChildFiles(juce::File::findFilesAndDirectories) == 0;
    }

    /** Starts an import of `file` and waits for its completion. */
    ReferenceJob::Result import(const juce::File& file, double start = -1.0)
    {
        // Read before the start. A quick import could otherwise complete before the count is
        // taken, and the wait below would look for a second completion that does not come.
        const int before = completions.load();
        EXPECT_TRUE(job->start(file, "Song", start));
        EXPECT_TRUE(importtest::waitFor([&] { return completions.load() > before; }));
        job->stop(); // joins the worker: the completion and the clean-up have run
        return completed;
    }

    juce::File root, data, song;
    std::unique_ptr<importtest::StubPrograms> stubs;
    juce::AudioBuffer<float> drums, bass, other, vocals, kick, snare, cymbals, toms;
    std::unique_ptr<ReferenceJob> job;
    std::unique_ptr<LibraryStore> store;
    ReferenceJob::Result completed;
    // Raised on the worker and polled by the test thread, hence atomic.
    std::atomic<int> completions { 0 };
    juce::String storedId;
};

juce::AudioBuffer<float> read(const juce::File& f)
{
    // Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed read
    // the test goes on with whatever the buffer holds.
    juce::AudioBuffer<float> b;
    EXPECT_TRUE(ReferenceMeasure::readWav(f, b)) << f.getFullPathName();
    return b;
}

float maxDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    // A length mismatch is recorded as a failure here, and the samples are then compared over the
    // shorter length, so the loop stays inside both buffers. Both buffers must have two channels.
    EXPECT_EQ(a.getNumSamples(), b.getNumSamples());
    float worst = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < std::min(a.getNumSamples(), b.getNumSamples()); ++i)
            worst = std::max(worst, std::abs(a.getSample(ch, i) - b.getSample(ch, i)));
    return worst;
}
} // namespace

// --- progress lines and the thread count -------------------------------------------------------

TEST(SeparatorProgress, LinesMapOntoTheRunsInterval)
{
    // The pieces are fed one after another like separate reads from a pipe. The interval from..to
    // is the run's share of the bar, and expected lists the values passed on, so a line that moves
    // nothing has no entry.
    struct Case
    {
        const char* what;
        std::vector<std::string> pieces;
        float from, to;
        int threads;
        std::vector<float> expected;
    };
    // At 42.5 % the bar stands at 0.1 + 0.7 * 0.425 = 0.3975. In the last case a third part speaks
    // although two were announced, and the mean is then taken over three: (80 + 10) / 3 = 30 %
    // lies below the 40 % shown and is held back, while (80 + 10 + 90) / 3 = 60 % is passed on.
    const Case cases[] = {
        { "one part at 42.5 %", { "[THREAD 0] ( 42.500%) separating\n" }, 0.1f, 0.8f, 1, { 0.3975f } },
        { "a line split across two reads",
          { "[THREAD 0] ( 42.", "500%) separating\n" },
          0.1f,
          0.8f,
          1,
          { 0.3975f } },
        { "drum run", { "[THREAD 0] ( 50.000%) x\n" }, 0.9f, 0.97f, 1, { 0.935f } },
        { "100 % reaches the end, more moves nothing",
          { "[THREAD 0] (100.000%) a\n[THREAD 0] (150.000%) b\n" },
          0.1f,
          0.8f,
          1,
          { 0.8f } },
        { "0 % changes nothing", { "[THREAD 0] (  0.000%) start\n" }, 0.1f, 0.8f, 1, {} },
        { "plain lines are ignored",
          { "1., apply model w/ shift, offset: 0\n2., apply model w/ split, offset: 3, chunk shape: (2, "
            "343980)\n" },
          0.1f,
          0.8f,
          1,
          {} },
        { "a last line without its end is never read",
          { "[THREAD 0] ( 20.000%) a\n[THREAD 0] ( 30.000%) b" },
          0.0f,
          1.0f,
          1,
          { 0.2f } },
        { "two lines in one read, the second cut",
          { "[THREAD 0] ( 10.000%) a\n[THREAD 3] ( 2", "0.000%) b\n" },
          0.0f,
          1.0f,
          4,
          { 0.025f, 0.075f } },
        { "no number reads as 0", { "[THREAD 0] (abc%) a\n" }, 0.0f, 1.0f, 1, {} },
        // Each part reports its own 0..100: the run is their mean, never the last speaker.
        { "interleaved parts",
          { "[THREAD 0] ( 50.000%) a\n[THREAD 1] ( 10.000%) b\n[THREAD 0] ( 60.000%) a\n"
            "[THREAD 1] ( 20.000%) b\n" },
          0.0f,
          1.0f,
          2,
          { 0.25f, 0.3f, 0.35f, 0.4f } },
        { "a part beyond the count never moves the bar back",
          { "[THREAD 0] ( 80.000%) a\n[THREAD 2] ( 10.000%) c\n[THREAD 1] ( 90.000%) b\n" },
          0.0f,
          1.0f,
          2,
          { 0.4f, 0.6f } },
    };
    for (const auto& c : cases)
    {
        // A new reader for each case, since it carries the parts' percentages and an unfinished
        // line from one feed to the next.
        ReferenceJob::ProgressLines lines(c.from, c.to, c.threads);
        std::vector<float> got;
        for (const auto& p : c.pieces)
            lines.feed(p.data(), p.size(), [&](float v) { got.push_back(v); });
        // A wrong count ends the test here, because the loop below indexes both lists.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-6f) << c.what;
    }
}

// The thread count is a third of the processors, rounded down and held between 1 and 4, then
// lowered if the excerpt is too short to share out. The second half compares it with the
// separator's own function, so the two must change together: progress is averaged over this count.
TEST(SeparatorThreads, OnePerThreeProcessorsAndNeverMoreThanTheProgramsUse)
{
    // From the machine alone, for a 30 s excerpt.
    EXPECT_EQ(ReferenceJob::separatorThreads(2, ReferenceJob::excerptFrames), 1);
    EXPECT_EQ(ReferenceJob::separatorThreads(5, ReferenceJob::excerptFrames), 1);
    EXPECT_EQ(ReferenceJob::separatorThreads(8, ReferenceJob::excerptFrames), 2);
    // 16 / 3 gives 5, which the upper limit cuts to 4.
    EXPECT_EQ(ReferenceJob::separatorThreads(16, ReferenceJob::excerptFrames), 4);
    // Shorter excerpts: the count the programs themselves would lower a request to.
    for (const int processors : { 1, 3, 6, 9, 12, 16 })
        for (int64_t frames = 88201; frames <= ReferenceJob::excerptFrames; frames += 7919)
        {
            // With one processor the division gives 0, so the lower limit applies; 9 gives 3, and
            // 12 and 16 both give 4. The lengths start at 88201 frames, one more than the two
            // seconds an import refuses, and go up in steps that are no round number of seconds.
            const int wanted = processors < 3 ? 1 : std::min(processors / 3, 4);
            EXPECT_EQ(ReferenceJob::separatorThreads(processors, frames),
                      sepnetthreaded::usable_thread_count(frames, wanted))
                << processors << " processors, " << frames << " frames";
        }
}

// --- a whole import ---------------------------------------------------------------------------

TEST_F(ImportTest, SucceedsWithEveryStemMeasuredAndStored)
{
    // import() has joined the worker when it returns, so the job's final stage, storedId and the
    // emptied work folder can be checked without a further wait.
    const auto r = import(song);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.name, "Song");
    EXPECT_EQ(job->currentStage(), ReferenceJob::done);
    EXPECT_FLOAT_EQ(job->currentProgress(), 1.0f);
    EXPECT_EQ(r.mixPrint.valid, 1u);
    for (int g = 0; g < ReferenceJob::numGroups; ++g)
    {
        EXPECT_EQ(r.stemPrints[static_cast<size_t>(g)].valid, 1u) << g;
        EXPECT_EQ(r.stemFines[static_cast<size_t>(g)].valid, 1u) << g;
    }

    // Both programs ran under nice with the model, input, output folder and thread count.
    const auto calls = stubs->calls();
    // Two calls in a fixed order, the separator and then the drum program. The count is asserted
    // because the checks below index the list.
    ASSERT_EQ(calls.size(), 2) << calls.joinIntoString("\n");
    EXPECT_TRUE(
        calls[0].startsWith("tonequill-separator " +
                            stubs->root.getChildFile("models/tq-model-ht-4s-f16.bin").getFullPathName()));
    EXPECT_TRUE(calls[0].contains("/input.wav ")) << calls[0];
    EXPECT_TRUE(calls[0].endsWith("/separated/ 2")) << calls[0];
    EXPECT_TRUE(
        calls[1].startsWith("tonequill-drumsep " +
                            stubs->root.getChildFile("models/tq-model-drums-4s-f16.bin").getFullPathName()));
    // The drum program's input is the drum stem the separator wrote, which shows that the second
    // run is fed by the first.
    EXPECT_TRUE(calls[1].contains("/separated/target_0_drums.wav ")) << calls[1];

    // The entry holds the stems: the drum program's parts, the toms in the snare.
    ASSERT_TRUE(storedId.isNotEmpty());
    const auto entry = library().getChildFile(storedId);
    // The exact sizes pin the layout on disk: a field added to one of these records changes its
    // file's length and fails here.
    EXPECT_EQ(entry.getChildFile("profile.bin").getSize(), 1184);
    EXPECT_EQ(entry.getChildFile("width.bin").getSize(), 544);
    EXPECT_EQ(entry.getChildFile("fine.bin").getSize(), 6300);
    EXPECT_EQ(entry.getChildFile("name.txt").loadFileAsString(), "Song");
    const auto stems = entry.getChildFile("stems");
    // One and a half steps of the 16-bit scale, about 4.6e-5. The comparisons allow twice that,
    // about 9.2e-5, as the samples are rounded when the stub's files are written and again when
    // the entry is stored.
    const float lsb = 1.5f / 32768.0f;
    EXPECT_LT(maxDifference(read(stems.getChildFile("kick.wav")), kick), 2 * lsb);
    EXPECT_LT(maxDifference(read(stems.getChildFile("cymbals.wav")), cymbals), 2 * lsb);
    EXPECT_LT(maxDifference(read(stems.getChildFile("bass.wav")), bass), 2 * lsb);
    EXPECT_LT(maxDifference(read(stems.getChildFile("drums.wav")), drums), 2 * lsb);
    // The drum program's outputs carry the general separator's names: target_1_bass holds the
    // snare and target_3_vocals the toms. The expected sum is built from the files, not from the
    // buffers in memory.
    auto snareWithToms = read(stubs->root.getChildFile("drumstems/target_1_bass.wav"));
    auto tomsRead = read(stubs->root.getChildFile("drumstems/target_3_vocals.wav"));
    // Adds over the toms' length only, so the last 100 frames of the snare stay as they were.
    for (int ch = 0; ch < 2; ++ch)
        snareWithToms.addFrom(ch, 0, tomsRead, ch, 0, tomsRead.getNumSamples());
    EXPECT_LT(maxDifference(read(stems.getChildFile("snare.wav")), snareWithToms), 2 * lsb);
    EXPECT_EQ(read(stems.getChildFile("mix.wav")).getNumSamples(), songFrames);

    // Nothing is left in the work folder or the data folder's "stems".
    EXPECT_TRUE(workIsEmpty());
    EXPECT_FALSE(data.getChildFile("stems").exists());
    EXPECT_TRUE(stubs->noneAlive());
}

// The hanging separator keeps the first import running for the whole test; a quick one might
// finish before the second start and let it through.
TEST_F(ImportTest, ASecondStartWhileOneRunsIsRefused)
{
    stubs->setMode(Mode::hang);
    ASSERT_TRUE(job->start(song, "First", -1));
    EXPECT_FALSE(job->start(song, "Second", -1));
    EXPECT_TRUE(job->isRunning());
    job->stop();
    // stop() cancels the first import, which still reports through the completion. Its name shows
    // that the refused start left the running import's details alone.
    EXPECT_EQ(completed.name, "First");
}

// Records the bar's values through a hook and walks them against the list of checkpoints. A value
// must be the next checkpoint due or lie in a creep range allowed just before it, and the values
// must rise strictly.
TEST_F(ImportTest, ProgressFollowsTheSeparatorsLinesAndNeverGoesBack)
{
    // Every value the bar takes, in order, as the worker sets it.
    std::mutex lock;
    std::vector<float> shown;
    job->setProgressHook(
        [&](float p)
        {
            const std::lock_guard guard(lock);
            shown.push_back(p);
        });
    // Hands out a copy made under the lock, so the test can look at the values while the worker
    // keeps adding to them.
    const auto values = [&]
    {
        const std::lock_guard guard(lock);
        return shown;
    };
    // However the test leaves, the worker ends before what its hook writes to goes.
    const std::unique_ptr<ReferenceJob, void (*)(ReferenceJob*)> stopFirst(job.get(), [](ReferenceJob* j)
                                                                           { j->stop(); });
    // The decoder holds until the bar has crept: the decode prints nothing, yet the bar
    // moves before the first checkpoint, however fast the decode itself would be.
    stubs->holdDecoder();
    ASSERT_TRUE(job->start(song, "Song", -1));
    ASSERT_TRUE(importtest::waitFor([&] { return !values().empty(); }));
    stubs->releaseDecoder();
    ASSERT_TRUE(importtest::waitFor([&] { return completions.load() > 0; }))
        << "stage " << job->currentStage() << ", the bar at " << job->currentProgress();
    job->stop();
    ASSERT_TRUE(completed.ok) << completed.message;

    // The checkpoints and what the stub's lines say, in order. Both programs run two parts;
    // their lines, 42.5 % (in two pieces) and 20 %, then 100 % of each, show as the parts'
    // mean inside the run's range: 0.1 .. 0.8 for the separator, 0.93 .. 0.97 for the drum
    // program, whose range starts where the bar stands.
    const auto line = [](float from, float to, float meanPercent)
    { return from + (to - from) * meanPercent / 100.0f; };
    // The two parts' percentages are averaged: 42.5 and 0 give 21.25, 42.5 and 20 give 31.25, and
    // 42.5 and 100 give 71.25, so the part that stood at 20 finishes first. For the separator that
    // is 0.24875, 0.31875 and 0.59875; when the other part finishes too, the bar reaches the end
    // of the range, 0.8.
    const std::vector<float> steps {
        0.05f,
        0.08f,
        0.1f,
        line(0.1f, 0.8f, 21.25f),
        line(0.1f, 0.8f, 31.25f),
        line(0.1f, 0.8f, 71.25f),
        0.8f,
        0.88f,
        0.93f,
        line(0.93f, 0.97f, 21.25f),
        line(0.93f, 0.97f, 31.25f),
        line(0.93f, 0.97f, 71.25f),
        0.97f,
        1.0f,
    };
    // Between them only the creep of a child that has not spoken yet: the decode's up to
    // 0.045, and each run's a tenth into its range until its first line.
    struct Creep
    {
        // before is the checkpoint that must still be due for the creep to be allowed; from is
        // exclusive and to inclusive.
        float before, from, to;
    };
    // steps[3] and steps[9] are the first printed lines of the two runs. Inserting a checkpoint
    // shifts these indexes, so both places have to change together.
    const Creep creeps[] = { { 0.05f, 0.0f, 0.045f },
                             { steps[3], 0.1f, 0.17f },
                             { steps[9], 0.93f, 0.934f } };

    const auto all = values();
    size_t next = 0;
    int decodeCreeps = 0;
    for (size_t i = 0; i < all.size(); ++i)
    {
        const float p = all[i];
        if (i > 0)
        {
            // Strictly greater: a value shown twice in a row fails as well as one that falls.
            EXPECT_GT(p, all[i - 1]) << "the bar went back at value " << i;
        }
        // Checkpoints are tried before creeps and must come in order. A skipped one stays due, so
        // later values match neither it nor a creep range and the test stops there.
        if (next < steps.size() && std::abs(p - steps[next]) < 1e-6f)
        {
            ++next;
            continue;
        }
        // The exact float comparison holds because before is a copy of the step, or the same
        // literal. A value of 0.15 passes while the separator's first line is due, but not once
        // that line has been shown.
        const auto creep =
            std::find_if(std::begin(creeps), std::end(creeps),
                         [&](const Creep& c) { return next < steps.size() && c.before == steps[next]; });
        // Must be an ASSERT: the lines below dereference creep, which is the end pointer when
        // nothing matched.
        ASSERT_NE(creep, std::end(creeps))
            << p << " where " << (next < steps.size() ? steps[next] : 1.0f) << " was due";
        EXPECT_GT(p, creep->from);
        EXPECT_LE(p, creep->to + 1e-6f);
        // Adds 1 when the match is the first range, the decode's. The held decoder makes sure that
        // there is at least one.
        decodeCreeps += creep == std::begin(creeps);
    }
    EXPECT_EQ(next, steps.size()) << "the bar never showed " << steps[std::min(next, steps.size() - 1)];
    EXPECT_GT(decodeCreeps, 0);
}

// --- cancelling in each phase -------------------------------------------------------------------

TEST_F(ImportTest, CancelInAnyPhaseLeavesNoEntryNoChildAndNoWorkFiles)
{
    using B = ReferenceJob::Boundary;
    // A case picks its moment in one of two ways. With a boundary, the hook cancels on the worker
    // as that point is passed; without one, the test thread waits for the phase's child and stop()
    // does the cancelling.
    struct Case
    {
        const char* phase;
        std::function<void()> arrange;
        int32_t stage;                  // with a child: cancel once that phase's child runs
        std::optional<B> boundary = {}; // without: cancel on the worker at this point
    };
    const Case cases[] = {
        { "decoding", [&] { stubs->hangDecoder(); }, ReferenceJob::decoding },
        { "after the decode", [] {}, 0, B::decoded },
        { "separating", [&] { stubs->setMode(Mode::hang); }, ReferenceJob::separating },
        { "separating, the child ignores SIGTERM", [&] { stubs->setMode(Mode::stubborn); },
          ReferenceJob::separating },
        { "after the separator", [] {}, 0, B::separated },
        { "stems measured, before the drum split", [] {}, 0, B::stemsMeasured },
        { "drum separating", [&] { stubs->setMode(Mode::ok, Mode::stubborn); }, ReferenceJob::analysing },
        { "after the drum split", [] {}, 0, B::drumsSplit },
        { "everything measured, before the entry is stored", [] {}, 0, B::measured },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.phase);
        c.arrange();
        job->setBoundaryHook(
            [&](B point)
            {
                // An empty optional equals no boundary, so in the cases with a child the hook does
                // nothing.
                if (c.boundary == point)
                    job->cancel();
            });
        // The counts are taken before the start, since the stubs' records may still hold runs from
        // earlier cases.
        const auto runsBefore = stubs->pids().size();
        const int hungBefore = stubs->hung();
        const int before = completions.load();
        ASSERT_TRUE(job->start(song, "Song", -1));
        if (c.boundary)
            ASSERT_TRUE(importtest::waitFor([&] { return completions.load() > before; }));
        else
        {
            // Cancel once the child of that phase runs; a separator once it sits in its
            // endless wait, past the line that makes the stubborn one ignore SIGTERM.
            ASSERT_TRUE(importtest::waitFor(
                [&]
                {
                    // The stage alone does not show that the program has started, so a new pid is
                    // needed too. For stage 3 it takes two, because the separator's run has
                    // already added one. The decoder is exempt from the hung count, which tells of
                    // separators in their endless wait.
                    return job->currentStage() == c.stage &&
                           stubs->pids().size() > runsBefore + (c.stage == 3 ? 1 : 0) &&
                           (c.stage == ReferenceJob::decoding || stubs->hung() > hungBefore);
                }));
        }
        job->stop();
        // The hook refers to this case's loop variable, so it is taken away before the next turn,
        // and after stop(), when no worker can be inside it.
        job->setBoundaryHook(nullptr);
        // Exactly one completion: a cancelled import reports its end like another, and does not
        // report twice.
        EXPECT_EQ(completions.load(), before + 1);
        EXPECT_FALSE(completed.ok);
        EXPECT_EQ(completed.message, "Cancelled");
        EXPECT_EQ(job->currentStage(), ReferenceJob::failed);
        EXPECT_FALSE(job->isRunning());
        EXPECT_EQ(entries(), 0);
        EXPECT_TRUE(workIsEmpty());
        EXPECT_TRUE(stubs->noneAlive());
        // Cancelling must leave the user's own file in place.
        EXPECT_TRUE(song.existsAsFile());
        // Put the programs back for the next case.
        stubs = std::make_unique<importtest::StubPrograms>(root.getChildFile("programs"));
        stubs->setStems(drums, bass, other, vocals, kick, snare, cymbals, toms);
    }
}

// --- failures and the drum stage's choices ----------------------------------------------------------

TEST_F(ImportTest, FailuresEndWithTheirMessageAndNoEntry)
{
    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        const char* message;
    };
    const Case cases[] = {
        { "separator fails", [&] { stubs->setMode(Mode::fail); }, "Stem separation failed" },
        { "separator leaves out an output", [&] { stubs->setMode(Mode::partial); },
          "Separator produced no other stem" },
        { "no model", [&] { stubs->root.getChildFile("models/tq-model-ht-4s-f16.bin").deleteFile(); },
          "Separator not installed" },
        { "no program",
          [&] { stubs->root.getChildFile("bin").getChildFile(ReferenceJob::separatorProgram).deleteFile(); },
          "Separator not installed" },
        { "a program others may write to",
          [&]
          {
              // Mode 0777 lets group and others write. The job then treats the program as not
              // installed and ends with the same message as if the file were gone.
              const auto p = stubs->root.getChildFile("bin").getChildFile(ReferenceJob::separatorProgram);
              ::chmod(p.getFullPathName().toRawUTF8(), 0777);
          },
          "Separator not installed" },
        { "not audio", [&] { song.replaceWithText("this is not a song"); }, "Couldn't read that audio file" },
        { "two seconds exactly",
          [&] { ReferenceMeasure::writeWav(importtest::noise(2 * 44100, 0.5f, 1), song); },
          "That file is too short to analyse" },
        // A program that reports a failure may leave both files it is judged by, one cut short.
        { "separator writes its outputs but exits with a failure",
          [&] { stubs->setMode(Mode::failWithOutputs); }, "Stem separation failed" },
        { "a silent song",
          [&]
          {
              // Long enough and readable, so the import gets past the length check and has to be
              // refused for its level.
              juce::AudioBuffer<float> silence(2, songFrames);
              silence.clear();
              ReferenceMeasure::writeWav(silence, song);
          },
          "That file is silent, or nearly so, over the part to analyse" },
        { "a nearly silent song (-71 dBFS noise)",
          [&] { ReferenceMeasure::writeWav(importtest::noise(songFrames, 0.0005f, 4), song); },
          "That file is silent, or nearly so, over the part to analyse" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.arrange();
        const auto r = import(song);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        // No case here stores anything, so the library stays empty through the whole loop.
        EXPECT_EQ(entries(), 0);
        EXPECT_TRUE(workIsEmpty());
        // The job keeps the environment from SetUp. It stays valid because the new programs go
        // into the same folder under the same names.
        stubs = std::make_unique<importtest::StubPrograms>(root.getChildFile("programs"));
        stubs->setStems(drums, bass, other, vocals, kick, snare, cymbals, toms);
        // Some cases overwrite the song itself, so it is written afresh for the next one.
        ReferenceMeasure::writeWav(importtest::noise(songFrames, 0.5f, 9), song);
    }
}

// The expected kick and cymbals come from calling splitDrums on the separator's drum stem
// directly. The import must store that same split whether the drum program failed, left a part out
// or could not be started.
TEST_F(ImportTest, TheCrossoverSplitStandsInForTheDrumProgram)
{
    // A failed, missing or incomplete drum run still gives an entry, split by filters.
    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        // How often the drum program is launched: a failed run still counts as one, and without
        // its model it is not started at all.
        int drumRuns;
    };
    const Case cases[] = {
        { "drum program fails", [&] { stubs->setMode(Mode::ok, Mode::fail); }, 1 },
        { "drum program leaves out the cymbals", [&] { stubs->setMode(Mode::ok, Mode::partial); }, 1 },
        { "no drum model", [&] { stubs->removeDrumModel(); }, 0 },
    };
    juce::AudioBuffer<float> k, s, c;
    // Split from the WAV the stub separator hands over, not from the buffer in memory, so its
    // rounding is already in the expected signal and the limit below allows for one write only.
    ReferenceMeasure::splitDrums(read(stubs->root.getChildFile("stems/target_0_drums.wav")), k, s, c);
    for (const auto& cs : cases)
    {
        SCOPED_TRACE(cs.what);
        cs.arrange();
        const auto r = import(song);
        ASSERT_TRUE(r.ok) << r.message;
        // The 1 is the separator, which runs once in these cases.
        EXPECT_EQ(stubs->calls().size(), 1 + cs.drumRuns);
        const auto stems = library().getChildFile(storedId).getChildFile("stems");
        EXPECT_LT(maxDifference(read(stems.getChildFile("kick.wav")), k), 1.5f / 32768.0f);
        EXPECT_LT(maxDifference(read(stems.getChildFile("cymbals.wav")), c), 1.5f / 32768.0f);
        library().deleteRecursively();
        stubs = std::make_unique<importtest::StubPrograms>(root.getChildFile("programs"));
        stubs->setStems(drums, bass, other, vocals, kick, snare, cymbals, toms);
        // Clears the call log, so the next case counts from zero.
        stubs->root.getChildFile("calls").deleteFile();
    }
}

// --- the input file --------------------------------------------------------------------------------

TEST_F(ImportTest, OnlyTheJobsOwnUploadOrTakeIsDeletedAndOnlyOnceStored)
{
    // Deletion goes by exact place: incoming/dropped.wav and captures/capture.wav belong to the
    // job. Another name in the same folder, a stem of a library entry and files elsewhere must
    // survive the import.
    const auto incoming = data.getChildFile("incoming");
    const auto take = data.getChildFile("captures").getChildFile("capture.wav");
    const auto dropped = incoming.getChildFile("dropped.wav");
    const auto libraryStem =
        library().getChildFile("1700000000000").getChildFile("stems").getChildFile("mix.wav");
    struct Case
    {
        juce::File file;
        bool deleted;
    };
    const Case cases[] = {
        { dropped, true },
        { take, true },
        { incoming.getChildFile("other.wav"), false },
        { libraryStem, false },
        { data.getChildFile("song.wav"), false },
        { song, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file.getFullPathName());
        c.file.getParentDirectory().createDirectory();
        // In the last case source and target are the same file, which JUCE's copyFileTo leaves as
        // it is.
        song.copyFileTo(c.file);
        EXPECT_TRUE(import(c.file).ok);
        EXPECT_EQ(!c.file.existsAsFile(), c.deleted);
    }

    // A result the completion did not keep leaves the take where it was, and the import
    // ends failed.
    song.copyFileTo(take);
    // Set on the worker and read here, hence atomic. It proves that a good result was offered, so
    // the failed end below comes from the refusal and not from the import itself.
    std::atomic<bool> offered { false };
    job->setCompletion(
        [&](const ReferenceJob::Result& r, const juce::File&)
        {
            offered = r.ok;
            return false;
        });
    ASSERT_TRUE(job->start(take, "Take", -1));
    // This completion does not raise completions, so import() would wait in vain; the running
    // state is polled instead.
    ASSERT_TRUE(importtest::waitFor([&] { return !job->isRunning(); }));
    job->stop();
    EXPECT_TRUE(offered.load());
    EXPECT_EQ(job->currentStage(), ReferenceJob::failed);
    EXPECT_TRUE(take.existsAsFile());
}

// --- work folders -----------------------------------------------------------------------------------

TEST_F(ImportTest, TwoJobsInOneProcessKeepToTheirOwnFolders)
{
    // A second master's job starts while the first one's separator runs.
    stubs->setMode(Mode::hang);
    ASSERT_TRUE(job->start(song, "First", -1));
    const auto work = data.getChildFile("work");
    // Once the first separator sits in its endless wait, its input file exists and it has picked
    // up the hang mode. Switching the mode sooner could let it run through.
    ASSERT_TRUE(importtest::waitFor([&] { return stubs->hung() == 1; }));
    const auto firstFolders = work.findChildFiles(juce::File::findDirectories, false);
    // Asserted because the next line takes the first folder; it also shows that the running import
    // owns exactly one.
    ASSERT_EQ(firstFolders.size(), 1);
    const auto firstInput = firstFolders[0].getChildFile("input.wav");
    ASSERT_TRUE(firstInput.existsAsFile());

    stubs->setMode(Mode::ok);
    ReferenceJob second(stubs->environment(data));
    std::atomic<bool> secondDone { false };
    ReferenceJob::Result secondResult;
    second.setCompletion(
        [&](const ReferenceJob::Result& r, const juce::File& folder)
        {
            // The completion gets the job's own work folder. Two jobs over one data folder must
            // not share it, or the clean-up of one would take the other's files.
            EXPECT_NE(folder, firstFolders[0]);
            secondResult = r;
            // Set after the result, so the test reads secondResult only when it is complete.
            secondDone = true;
            return false;
        });
    ASSERT_TRUE(second.start(song, "Second", -1));
    // The completion comes before the job's clean-up, so the wait also asks that the job has
    // stopped running.
    ASSERT_TRUE(importtest::waitFor([&] { return secondDone.load() && !second.isRunning(); }));
    second.stop();
    EXPECT_TRUE(secondResult.ok) << secondResult.message;
    // The first job's folder is untouched, and it still runs.
    EXPECT_TRUE(firstInput.existsAsFile());
    EXPECT_TRUE(job->isRunning());
    job->stop();
    EXPECT_EQ(completed.message, "Cancelled");
    EXPECT_TRUE(workIsEmpty());
}

// The clearing happens in the constructor; no import is started here. A name is judged by the
// process id in it: the leftovers of a process that is gone are deleted, and those of a running
// one stay.
TEST(WorkFolders, ThoseOfGoneProcessesAreClearedWhenAJobIsMade)
{
    const auto data = juce::File::createTempFile("tq-stale-work");
    const auto work = data.getChildFile("work");
    ASSERT_TRUE(work.createDirectory());
    // A child that has ended (and been reaped): its pid names no process now.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    // The parent of the test process serves as the other host: it is running, and its pid differs
    // from this process's own.
    const juce::String goneId(static_cast<int>(gone)), liveId(static_cast<int>(::getppid()));
    struct Case
    {
        juce::String name;
        bool folder, kept;
    };
    // The last two show how strict the match is: "notes" lacks the prefix, and "import-x-1" has
    // the prefix but no number where the pid belongs.
    const Case cases[] = {
        { "import-" + goneId + "-1", true, false },       // a crashed host's import
        { "preview-" + goneId + "-3.wav", false, false }, // and its preview's scratch file
        { "import-" + liveId + "-1", true, true },        // another running host's
        { "notes", true, true },                          // not a name of ours
        { "import-x-1", true, true },
    };
    for (const auto& c : cases)
    {
        const auto f = work.getChildFile(c.name);
        if (c.folder)
        {
            ASSERT_TRUE(f.createDirectory());
            // Gives the folder some content, so clearing it takes a recursive delete.
            f.getChildFile("input.wav").replaceWithText("audio");
        }
        else
            f.replaceWithText("audio");
    }
    ReferenceJob::Environment environment;
    environment.dataFolder = data;
    ReferenceJob job(environment);
    for (const auto& c : cases)
        EXPECT_EQ(work.getChildFile(c.name).exists(), c.kept) << c.name;
    data.deleteRecursively();
}

// First shows that the full set passes, then takes away one program at a time. Without that first
// check, a job that refused whatever it saw would pass the loop.
TEST(ImportInstalled, EveryProgramAnImportRunsIsChecked)
{
    const auto root = juce::File::createTempFile("tq-installed");
    importtest::StubPrograms stubs(root);
    ReferenceJob job(stubs.environment(root.getChildFile("data")));
    EXPECT_TRUE(job.importInstalled());
    const auto bin = root.getChildFile("bin");
    for (const auto* missing : { ReferenceJob::decoderProgram, ReferenceJob::separatorProgram })
    {
        const auto program = bin.getChildFile(missing);
        const auto aside = root.getChildFile("aside");
        ASSERT_TRUE(program.moveFileTo(aside));
        EXPECT_FALSE(job.importInstalled()) << missing;
        // Moved back before the next turn, so that exactly one program is missing at a time.
        ASSERT_TRUE(aside.moveFileTo(program));
    }
    // The drum program is optional.
    bin.getChildFile(ReferenceJob::drumsepProgram).deleteFile();
    EXPECT_TRUE(job.importInstalled());
    root.deleteRecursively();
}

// --- WAV writes and the store -------------------------------------------------------------------------

TEST(ReferenceWav, AFailedWriteIsReportedAndLeavesNoFile)
{
    const auto folder = juce::File::createTempFile("tq-wav");
    folder.createDirectory();
    const auto target = folder.getChildFile("big.wav");
    const auto audio = importtest::noise(5 * 44100, 0.5f, 3);

    // A disk that fills up: writes beyond 100 kB fail.
    ::signal(SIGXFSZ, SIG_IGN);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error instead, and writeWav can report it.
    rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // 102400 bytes against a WAV of 5 * 44100 stereo frames, 882000 bytes at 16 bits. Only the
    // soft limit is lowered: an ordinary process could not raise the hard one again.
    small.rlim_cur = 100 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Kept in a variable so that the old limit is back before the expectations, which may write
    // output of their own.
    const bool written = ReferenceMeasure::writeWav(audio, target);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(written);
    EXPECT_FALSE(target.exists());

    EXPECT_FALSE(ReferenceMeasure::writeWav(audio, folder.getChildFile("no/such/folder.wav")));
    // The same audio and target succeed now, so it was the limit that made the first write fail,
    // and that failure left nothing in the way.
    EXPECT_TRUE(ReferenceMeasure::writeWav(audio, target));
    EXPECT_EQ(read(target).getNumSamples(), 5 * 44100);
    folder.deleteRecursively();
}

// --- the import service's completion ---------------------------------------------------------------

TEST_F(ImportTest, TheServicesCompletionReportsTheOutcomeAndStoresTheEntry)
{
    std::atomic<int> finished { 0 };
    // The links are filled by position. The third is the one the test counts, called when an
    // import has finished; the others do nothing or return an empty string or false.
    auto imports = std::make_unique<ImportService>(
        ImportService::Links {
            [] { return juce::String(); }, [](const juce::String&, const ImportService::FinePrints&) {},
            [&] { finished.fetch_add(1); }, [](const juce::String&) {}, [] { return false; },
            [] { return false; }, [](const juce::String&, const ImportService::HitLevels&) {} },
        data);
    imports->setImportEnvironment(stubs->environment(data));
    const auto masterLibrary = imports->libraryDir();
    // Later counts are compared with this one, so the test does not depend on the library being
    // empty at the start.
    const auto entriesBefore = masterLibrary.getNumberOfChildFiles(juce::File::findDirectories);

    const auto runImport = [&]
    {
        const int before = finished.load();
        EXPECT_TRUE(imports->startImport(song, "Song", -1));
        EXPECT_TRUE(importtest::waitFor([&] { return finished.load() > before; }));
        // Joins the worker before the notes are read. The returned message is empty after a
        // success, and the name must be empty either way, as no import is running then.
        imports->stopImport();
        const auto notes = imports->importNotes();
        EXPECT_EQ(notes.name, "");
        return notes.message;
    };

    stubs->setMode(Mode::fail);
    EXPECT_EQ(runImport(), "Stem separation failed");
    EXPECT_EQ(masterLibrary.getNumberOfChildFiles(juce::File::findDirectories), entriesBefore);

    stubs->setMode(Mode::ok);
    EXPECT_EQ(runImport(), "");
    EXPECT_EQ(masterLibrary.getNumberOfChildFiles(juce::File::findDirectories), entriesBefore + 1);
    EXPECT_EQ(imports->importJob().currentStage(), ReferenceJob::done);

    // A library that cannot take the entry (a file stands where its folder was, which
    // stops root too): the import ends failed with the store's message, never "done".
    {
        const auto aside = masterLibrary.getSiblingFile("library-aside");
        ASSERT_TRUE(masterLibrary.moveFileTo(aside));
        ASSERT_TRUE(masterLibrary.replaceWithText("not a folder"));
        const auto message = runImport();
        // The library is put back before the outcome is judged, so the checks after it and the
        // final part find the folder again.
        ASSERT_TRUE(masterLibrary.deleteFile());
        ASSERT_TRUE(aside.moveFileTo(masterLibrary));
        EXPECT_NE(message, "");
        EXPECT_EQ(imports->importJob().currentStage(), ReferenceJob::failed);
        EXPECT_EQ(masterLibrary.getNumberOfChildFiles(juce::File::findDirectories), entriesBefore + 1);
    }

    // Destroying the service while an import runs stops it, with no child left behind.
    stubs->setMode(Mode::stubborn);
    // Taken before the start, so the wait below sees this import's separator and not an earlier
    // one.
    const int hungBefore = stubs->hung();
    ASSERT_TRUE(imports->startImport(song, "Song", -1));
    ASSERT_TRUE(importtest::waitFor(
        [&] {
            return imports->importJob().currentStage() == ReferenceJob::separating &&
                   stubs->hung() > hungBefore;
        }));
    // The destructor has to stop the worker and end a child that ignores SIGTERM; noneAlive()
    // would find one left running.
    imports.reset();
    EXPECT_TRUE(stubs->noneAlive());
    EXPECT_EQ(masterLibrary.getNumberOfChildFiles(juce::File::findDirectories), entriesBefore + 1);
}

// --- song files as users have them ------------------------------------------------------------------

TEST_F(ImportTest, EachFormatImportsOrFailsWithItsMessage)
{
    // The script makes the song files first, and a failure there ends the test before an import is
    // tried.
    const auto fixtures = root.getChildFile("fixtures");
    const auto command = juce::String("/usr/bin/python3 ") + TQ_TEST_DIR + "/import_fixtures.py make " +
                         fixtures.getFullPathName().quoted();
    ASSERT_EQ(std::system(command.toRawUTF8()), 0);
    auto sixteen = stubs->environment(data);
    // A fixed processor count makes the thread count independent of the machine: 16 / 3 gives 5,
    // limited to 4.
    sixteen.logicalProcessors = 16;
    job->setEnvironment(sixteen);

    struct Case
    {
        const char* file;
        const char* message; // empty: imports
        int threads;         // the separators' thread count on 16 processors
    };
    // Cases that fail give 0 threads, a value the loop does not look at, since it checks the calls
    // only after a success.
    const Case cases[] = {
        { "song.mp3", "", 4 },
        { "song.m4a", "", 4 },
        { "song48k.flac", "", 4 },
        { "song.ogg", "", 4 },
        { "mono.wav", "", 4 },
        // Too short for four parts with their context: the count drops to what fits.
        { "three.wav", "", 2 },
        { "two.wav", "That file is too short to analyse", 0 },
        { "long.flac", "That file is longer than 20 minutes", 0 },
        { "damaged.mp3", "Couldn't read that audio file", 0 },
        // Overwritten after its first second: what decodes is that second.
        { "truncated.mp3", "That file is too short to analyse", 0 },
        // Crashes the system's Vorbis decoder: only the decoding child goes down.
        { "crafted.ogg", "Couldn't read that audio file", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        stubs->root.getChildFile("calls").deleteFile();
        const auto r = import(fixtures.getChildFile(c.file));
        EXPECT_EQ(r.ok, juce::String(c.message).isEmpty());
        EXPECT_EQ(r.message, c.message);
        if (r.ok)
        {
            // Two calls, the separator's and the drum program's. Asserted because the next line
            // reads the first.
            ASSERT_EQ(stubs->calls().size(), 2);
            // The leading space makes the number match whole: " 4" does not match a line that ends
            // in 14.
            EXPECT_TRUE(stubs->calls()[0].endsWith(" " + juce::String(c.threads))) << stubs->calls()[0];
        }
        EXPECT_TRUE(workIsEmpty());
    }
}

// --- the excerpt ------------------------------------------------------------------------------------

TEST(Excerpt, TheLoudestThirtySecondsWinAndTiesKeepTheEarliest)
{
    // One value per second. The window from 40 sums to 30 * 5 = 150; a second earlier or later it
    // holds one quiet value and sums to 146.
    std::vector<double> energies(90, 1.0);
    for (int s = 40; s < 70; ++s)
        energies[static_cast<size_t>(s)] = 5.0;
    EXPECT_EQ(ReferenceJob::loudestWindow(energies), 40);

    // The peaks lie 60 seconds apart, so no window of 30 holds both. Starts 0 to 10 and 41 to 70
    // all sum to 3, and the earliest wins.
    std::vector<double> twoPeaks(100, 0.0);
    twoPeaks[10] = twoPeaks[70] = 3.0; // every window holding one of them is as loud
    EXPECT_EQ(ReferenceJob::loudestWindow(twoPeaks), 0);
    twoPeaks[10] = 0.0;
    // Second 70 is the last one in the window that starts at 41, the earliest start that still
    // reaches it.
    EXPECT_EQ(ReferenceJob::loudestWindow(twoPeaks), 41);
    // With 29 values not even one window fits, and the answer is 0.
    EXPECT_EQ(ReferenceJob::loudestWindow(std::vector<double>(29, 1.0)), 0);
}

// Each second of the song has its own level, so the first sample of the stored mix tells where the
// excerpt began. That covers a start that was asked for, one far past the end and a negative one,
// which means the loudest window.
TEST_F(ImportTest, TheExcerptStartsWhereAskedOrAtTheLoudestWindow)
{
    // Forty seconds whose level says which second it is.
    juce::AudioBuffer<float> levels(2, 40 * 44100);
    for (int i = 0; i < levels.getNumSamples(); ++i)
    {
        // Integer division gives the second: second 5 has the level 0.06, second 39 has 0.40. The
        // sign alternates from sample to sample, so the signal has no constant offset.
        const float v = 0.01f * static_cast<float>(i / 44100 + 1) * (i % 2 == 0 ? 1.0f : -1.0f);
        levels.setSample(0, i, v);
        levels.setSample(1, i, v);
    }
    ASSERT_TRUE(ReferenceMeasure::writeWav(levels, song));
    struct Case
    {
        double start;
        int firstSecond;
    };
    // 40 seconds leave 10 as the last start with room for 30, and 1e300 is held to that. The level
    // rises to the end, so the loudest window starts at 10 as well.
    const Case cases[] = { { 5.0, 5 }, { 1e300, 10 }, { -1.0, 10 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.start);
        ASSERT_TRUE(import(song, c.start).ok);
        const auto mix = read(library().getChildFile(storedId).getChildFile("stems/mix.wav"));
        ASSERT_EQ(mix.getNumSamples(), ReferenceJob::excerptFrames);
        // Neighbouring seconds differ by 0.01, a hundred times the tolerance, so a start one
        // second off is caught.
        EXPECT_NEAR(std::abs(mix.getSample(0, 0)), 0.01f * static_cast<float>(c.firstSecond + 1), 1e-4f);
    }
}
