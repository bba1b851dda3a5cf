// The reference import with the real separator programs and complete generated models on
// a 30-second song: the programs' own console lines drive the progress, and the job runs
// to done with every stem measured.

#include "master/library/LibraryStore.h"
#include "master/reference/ReferenceJob.h"
#include "master/reference/StemFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
bool run(const juce::String& command)
{
    return std::system(command.toRawUTF8()) == 0;
}

void install(const juce::File& program, const juce::File& folder)
{
    const auto target = folder.getChildFile(program.getFileName());
    ASSERT_TRUE(program.copyFileTo(target)) << program.getFullPathName();
    target.setExecutePermission(true);
}
} // namespace

TEST(ReferenceImportWithTheSeparators, ThirtySecondsRunToDone)
{
    const auto root = juce::File::createTempFile("tq-import-slow");
    const auto bin = root.getChildFile("bin");
    const auto models = root.getChildFile("models");
    const auto data = root.getChildFile("data");
    for (const auto& f : { bin, models, data })
        ASSERT_TRUE(f.createDirectory());
    install(juce::File(TQ_SEPARATOR), bin);
    install(juce::File(TQ_DRUMSEP), bin);
    install(juce::File(TQ_DECODER), bin);
    ASSERT_TRUE(run(juce::String(TQ_MODELGEN) + " --kind ht4 --out " +
                    models.getChildFile(ReferenceJob::separatorModel).getFullPathName().quoted()));
    ASSERT_TRUE(run(juce::String(TQ_MODELGEN) + " --kind v3 --out " +
                    models.getChildFile(ReferenceJob::drumModel).getFullPathName().quoted()));
    // A 34-second song as an MP3: the loudest 30 seconds are taken.
    const auto song = root.getChildFile("song.mp3");
    const auto wav = root.getChildFile("song.wav").getFullPathName().quoted();
    ASSERT_TRUE(run(
        "sox -R -n -r 44100 -c 2 -b 16 " + wav +
        " synth 34 sine 110 synth 34 pinknoise mix synth 34 sine mix 2000 gain -8 && lame --quiet -b 192 " +
        wav + " " + song.getFullPathName().quoted()));

    ReferenceJob::Environment env;
    env.dataFolder = data;
    env.programFolders = { bin };
    env.modelFolders = { models };
    ReferenceJob job(env);
    LibraryStore store(data.getChildFile("library"), StemMeasure::standard());
    ReferenceJob::Result result;
    juce::String id;
    job.setCompletion(
        [&](const ReferenceJob::Result& r, const juce::File& folder)
        {
            result = r;
            juce::String error;
            id = r.ok ? store.storeImport(r, folder.getChildFile("stems"), error) : juce::String();
            return id.isNotEmpty();
        });

    // Every value the bar takes, as the worker sets it.
    std::mutex lock;
    std::vector<float> shown;
    job.setProgressHook(
        [&](float p)
        {
            const std::lock_guard guard(lock);
            shown.push_back(p);
        });
    ASSERT_TRUE(job.start(song, "Song", -1));
    while (job.isRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    job.stop();

    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(job.currentStage(), ReferenceJob::done);
    // The separators' lines move the bar inside their ranges, past what the creep before a
    // run's first line reaches (a tenth into the range); the drum run's starts where the
    // stems' measurement left the bar.
    const auto showedBetween = [&](float lo, float hi)
    { return std::any_of(shown.begin(), shown.end(), [&](float p) { return p > lo && p < hi; }); };
    EXPECT_TRUE(showedBetween(0.17f, 0.8f));
    EXPECT_TRUE(showedBetween(0.934f, 0.97f));
    EXPECT_EQ(result.mixPrint.valid, 1u);
    for (int g = 0; g < ReferenceJob::numGroups; ++g)
    {
        EXPECT_EQ(result.stemPrints[static_cast<size_t>(g)].valid, 1u) << g;
        EXPECT_EQ(result.stemFines[static_cast<size_t>(g)].valid, 1u) << g;
    }
    const auto stems = data.getChildFile("library").getChildFile(id).getChildFile("stems");
    for (const auto* name : StemFiles::names)
    {
        juce::AudioBuffer<float> audio;
        ASSERT_TRUE(ReferenceMeasure::readWav(stems.getChildFile(name), audio)) << name;
        EXPECT_EQ(audio.getNumSamples(), ReferenceJob::excerptFrames) << name;
    }
    EXPECT_EQ(data.getChildFile("work").getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0);
    root.deleteRecursively();
}
