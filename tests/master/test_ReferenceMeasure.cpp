// The import's drum split against scipy's Linkwitz-Riley filters, and its stem records
// against what tq-reference-state measures from the same files.

#include "master/MasterProcessor.h"
#include "master/reference/ReferenceJob.h"
#include "master/reference/ReferenceMeasure.h"
#include "master/reference/StemFiles.h"

#include "tests/support/CraftedAudio.h"
#include "tests/support/Deadline.h"
#include "tests/support/PrivateDataEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Registered during static initialisation, so the environment exists before the first test runs.
// GoogleTest takes ownership of the pointer, hence the bare new; the variable only gives the
// registering call a place to happen.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new tq::test::PrivateDataEnvironment("tq-measure"));

constexpr double rate = 44100.0;

juce::File tempFolder(const char* name)
{
    // createTempFile only picks an unused path, so the folder has to be created separately. The
    // caller deletes it on its last line; an ASSERT that fails first returns early and leaves the
    // folder on disk.
    auto f = juce::File::createTempFile(name);
    f.createDirectory();
    return f;
}

bool writeFloatWav(const juce::AudioBuffer<float>& b, const juce::File& file)
{
    // JUCE's output stream appends to a file that already exists, so the old one has to go first.
    file.deleteFile();
    auto stream = file.createOutputStream();
    juce::WavAudioFormat wav;
    // At 32 bits JUCE's WAV writer stores floats, so the bands reach the oracle without integer
    // rounding or clipping. The writer owns the stream once created, and its destructor completes
    // the file as this function returns.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.release(), rate, static_cast<unsigned>(b.getNumChannels()), 32, {}, 0));
    return writer != nullptr && writer->writeFromAudioSampleBuffer(b, 0, b.getNumSamples());
}

juce::AudioBuffer<float> tone(double hz, int samples, float amplitude)
{
    juce::AudioBuffer<float> b(2, samples);
    for (int i = 0; i < samples; ++i)
    {
        const auto v =
            amplitude * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * hz * i / rate));
        b.setSample(0, i, v);
        // The right channel is the left at 0.8, so the two differ in level but stay fully
        // correlated.
        b.setSample(1, i, 0.8f * v);
    }
    return b;
}

/** Something like a drum stem: decaying noise bursts over low and high tones. */
juce::AudioBuffer<float> drumLike(int samples, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    juce::AudioBuffer<float> b(2, samples);
    for (int i = 0; i < samples; ++i)
    {
        // The burst restarts every 22,050 samples, two hits a second. It falls to about 0.37 after
        // 3,000 samples and to under 0.001 just before the next hit, where mostly the 0.02 noise
        // floor is left.
        const float envelope = std::exp(-static_cast<float>(i % 22050) / 3000.0f);
        const float t = static_cast<float>(i) / static_cast<float>(rate);
        const float body = 0.4f * std::sin(2.0f * juce::MathConstants<float>::pi * 60.0f * t);
        // Both channels share the 60 Hz body but draw their own noise, so left and right are never
        // plain copies.
        for (int ch = 0; ch < 2; ++ch)
            b.setSample(ch, i, envelope * (body + 0.15f * n(rng)) + 0.02f * n(rng));
    }
    return b;
}
} // namespace

// The split runs here and the judging happens in a Python script, which sees only the folder: the
// file names written below are the contract between the two.
TEST(DrumSplit, BandsAreLinkwitzRileyAndSumBackToTheDrums)
{
    const auto folder = tempFolder("tq-drum-split");
    juce::AudioBuffer<float> kick, snare, cymbals;
    const auto drums = drumLike(3 * 44100 + 1234, 3); // not a whole number of blocks
    ReferenceMeasure::splitDrums(drums, kick, snare, cymbals);
    ASSERT_EQ(kick.getNumSamples(), drums.getNumSamples());
    ASSERT_TRUE(writeFloatWav(drums, folder.getChildFile("drums.wav")));
    ASSERT_TRUE(writeFloatWav(kick, folder.getChildFile("kick.wav")));
    ASSERT_TRUE(writeFloatWav(snare, folder.getChildFile("snare.wav")));
    ASSERT_TRUE(writeFloatWav(cymbals, folder.getChildFile("cymbals.wav")));
    for (const int hz : { 50, 1000, 10000 })
    {
        // The buffers still hold the 133,534-sample drum split, so this call also relies on
        // splitDrums fitting them to the tone's 88,200 samples.
        ReferenceMeasure::splitDrums(tone(hz, 2 * 44100, 0.5f), kick, snare, cymbals);
        const auto base = "tone-" + juce::String(hz) + "-";
        ASSERT_TRUE(writeFloatWav(kick, folder.getChildFile(base + "kick.wav")));
        ASSERT_TRUE(writeFloatWav(snare, folder.getChildFile(base + "snare.wav")));
        ASSERT_TRUE(writeFloatWav(cymbals, folder.getChildFile(base + "cymbals.wav")));
    }
    const auto command = juce::String("/usr/bin/python3 ") + TQ_TEST_DIR + "/drum_split_oracle.py " +
                         folder.getFullPathName().quoted();
    // Zero means the script ran and accepted every check it makes. A missing interpreter or script
    // also gives a nonzero status, so the test fails then and is not skipped.
    EXPECT_EQ(std::system(command.toRawUTF8()), 0);
    folder.deleteRecursively();
}

TEST(StemMeasurement, RecordsEqualThoseOfTheReferenceStateTool)
{
    // Eight stem files; the tool measures them into a master state, the import's
    // measurement measures the same files.
    const auto folder = tempFolder("tq-stem-records");
    const int n = 10 * 44100;
    // Filled in record order, because the tool receives the names as positional arguments and the
    // comparison below goes by index.
    juce::StringArray files;
    // Record i of a reference's profile: the mix first, then the groups.
    const auto fileOf = [](int i) { return StemFiles::name(i == 0 ? StemFiles::mix : i - 1); };
    // Each file gets its own pitch, 110 to 880 Hz, and its own noise seed, 10 to 17, so records
    // that changed places would not compare equal.
    for (int i = 0; i < 8; ++i)
    {
        auto audio = tone(110.0 * (i + 1), n, 0.2f);
        std::mt19937 rng(static_cast<uint32_t>(10 + i));
        std::normal_distribution<float> noise(0.0f, 0.05f);
        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < n; ++s)
                audio.setSample(ch, s, audio.getSample(ch, s) + noise(rng));
        const auto f = folder.getChildFile(fileOf(i));
        ASSERT_TRUE(ReferenceMeasure::writeWav(audio, f));
        files.add(f.getFileName());
    }
    // Changing into the folder lets the bare file names and ref.state resolve there. The names are
    // joined with spaces and not quoted, so a stem name containing a space would break the
    // command.
    const auto command = "cd " + folder.getFullPathName().quoted() + " && " + juce::String(TQ_REFSTATE) +
                         " --seed 4242 ref.state Ref " + files.joinIntoString(" ");
    ASSERT_EQ(std::system(command.toRawUTF8()), 0);

    juce::MemoryBlock state;
    ASSERT_TRUE(folder.getChildFile("ref.state").loadFileAsData(state));
    MasterProcessor master;
    master.setStateInformation(state.getData(), static_cast<int>(state.getSize()));

    // Seeded alike, this process's analyzers start their frames where the tool's did.
    BusAnalyzer::seedFrameOffsets(4242);
    // Goes through the files in the order the tool was given them, so that offsets drawn from the
    // shared seed fall to the same files.
    for (int i = 0; i < 8; ++i)
    {
        SCOPED_TRACE(fileOf(i));
        juce::AudioBuffer<float> audio;
        // Measures what was read back, not the generated buffer, so any rounding done by writeWav
        // is the same on both sides.
        ASSERT_TRUE(ReferenceMeasure::readWav(folder.getChildFile(fileOf(i)), audio));
        TonequillShared::StemProfile profile;
        TonequillShared::WidthPrint width;
        TonequillShared::FinePrint fine;
        ReferenceMeasure::analyseBuffer(audio, profile, width, &fine);

        const auto reference = master.matchSession().loadedReference();
        const auto& theirs = reference.profile[static_cast<size_t>(i)];
        EXPECT_EQ(profile.valid, 1u);
        // A byte comparison covers every field, including ones added later, and any padding too,
        // so the records must be filled deterministically throughout.
        EXPECT_EQ(std::memcmp(&profile, &theirs, sizeof profile), 0) << "profile";
        if (i == 0)
            continue; // the reference keeps no width or fine record of the mix
        // Width and fine records start at the first group, one behind the profiles: profile[1]
        // goes with width[0] and fine[0].
        EXPECT_EQ(std::memcmp(&width, &reference.width[static_cast<size_t>(i - 1)], sizeof width), 0)
            << "width";
        EXPECT_EQ(fine.valid, 1u);
        EXPECT_EQ(std::memcmp(&fine, &reference.fine[static_cast<size_t>(i - 1)], sizeof fine), 0) << "fine";
    }
    folder.deleteRecursively();
}

TEST(StemMeasurement, FileMeasurementsKeepTheirRecordsEmptyWhenTheyCannot)
{
    const auto folder = tempFolder("tq-stem-files");
    const auto stem = folder.getChildFile("kick.wav");
    const auto audio = drumLike(5 * 44100, 4);
    ASSERT_TRUE(ReferenceMeasure::writeWav(audio, stem));

    EXPECT_FLOAT_EQ(ReferenceMeasure::measureHitLufs(folder.getChildFile("missing.wav")), -100.0f);
    juce::AudioBuffer<float> read;
    ASSERT_TRUE(ReferenceMeasure::readWav(stem, read));
    TonequillShared::StemProfile profile;
    TonequillShared::WidthPrint width;
    ReferenceMeasure::analyseBuffer(read, profile, width, nullptr);
    // The file-based shortcut must give the same hit loudness as the full analysis of the same
    // samples.
    EXPECT_FLOAT_EQ(ReferenceMeasure::measureHitLufs(stem), profile.hit);

    TonequillShared::FinePrint fine;
    // Set before the call, so the measurement is cancelled from the outset and must leave the
    // record invalid and unfilled. The same flag is then cleared to show that the file itself is
    // measurable.
    std::atomic<bool> cancel { true };
    ReferenceMeasure::measureFine(stem, fine, &cancel);
    EXPECT_EQ(fine.valid, 0u);
    EXPECT_EQ(fine.fineDb[10], 0.0f);
    cancel = false;
    ReferenceMeasure::measureFine(stem, fine, &cancel);
    EXPECT_EQ(fine.valid, 1u);
    // The record is still valid from the call before, so this shows that a failed measurement
    // clears it and does not leave stale data.
    ReferenceMeasure::measureFine(folder.getChildFile("missing.wav"), fine);
    EXPECT_EQ(fine.valid, 0u);
    folder.deleteRecursively();
}

TEST(StemMeasurement, CraftedStemsAreRefusedOrReadForWhatTheyHold)
{
    namespace crafted = tq::test::crafted;
    const auto folder = tempFolder("tq-crafted-stems");
    // One second of a drum-like stem, as the import writes it: the measure every readable
    // row must give, however much more its header claims.
    const auto good = folder.getChildFile("good.wav");
    ASSERT_TRUE(ReferenceMeasure::writeWav(drumLike(44100, 9), good));
    const std::string goodBytes = crafted::read(good.getFullPathName().toStdString());
    const float goodHit = ReferenceMeasure::measureHitLufs(good);
    // Guards the asGood rows: without a real loudness here, they could match merely because both
    // measurements had failed.
    ASSERT_GT(goodHit, -60.0f);

    enum Expect
    {
        refused,
        asGood, // measures exactly as the one second it holds
        read,   // some other readable audio (its measure is not the point)
    };
    // One hostile or odd file: craft creates it at the given path and returns false if it could
    // not, which stops the test.
    struct Row
    {
        const char* what;
        std::function<bool(const std::string& path)> craft;
        Expect expect;
        bool readWavToo; // readWav takes the import's own files, never a fifo
    };
    // Wraps ready-made file contents as a craft function. The inner lambda keeps its own copy,
    // since the string passed in is gone by the time the row runs.
    const auto bytes = [](std::string b)
    { return [b](const std::string& p) { return crafted::write(p, b); }; };
    // The first three rows have frames of 5,762, 5,763 and 5,764 bytes (2,881 x 2, 1,921 x 3,
    // 1,441 x 4), each one channel past 5,760. The claimed 19 minutes come to 201,096,000 bytes at
    // 4 bytes a frame.
    const Row rows[] = {
        // Frames larger than a reader's scratch buffer: JUCE's readers loop for ever on them.
        { "2,881 channels of 16 bits", bytes(crafted::wav(2881, 16, 100)), refused, true },
        { "1,921 channels of 24 bits", bytes(crafted::wav(1921, 24, 100)), refused, true },
        { "1,441 channels of float", bytes(crafted::wav(1441, 32, 100, true)), refused, true },
        { "nine channels", bytes(crafted::wav(9, 16, 44100)), refused, true },
        { "eight channels", bytes(crafted::wav(8, 16, 44100)), read, true },
        { "an AIFF of 24000-bit samples", bytes(crafted::aiff(2, 24000, 4, 6000)), refused, true },
        { "an AIFF of 2-bit mono samples", bytes(crafted::aiff(1, 2, 4, 1)), refused, true },
        { "19 minutes claimed, one second held",
          bytes(crafted::claimingData(goodBytes, 19u * 60u * 44100u * 4u)), asGood, true },
        { "a fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, refused, false },
        { "a link to a good stem",
          [&](const std::string& p) { return ::symlink(good.getFullPathName().toRawUTF8(), p.c_str()) == 0; },
          refused, false },
        { "larger than any stem, sparse",
          [](const std::string& p) {
              // Extending an empty file with truncate sets its size one byte past the limit
              // without writing that much data.
              return crafted::write(p, "") &&
                     ::truncate(p.c_str(), static_cast<off_t>(StemFiles::maxBytes + 1)) == 0;
          },
          refused, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        const auto stem = folder.getChildFile("kick.wav");
        // Every row reuses the same path. mkfifo and symlink fail if it exists, and writing
        // through the leftover link would overwrite good.wav.
        stem.deleteFile();
        ASSERT_TRUE(row.craft(stem.getFullPathName().toStdString()));
        // Lives to the end of the row, so both measurements and readWav run under it; a reader
        // that loops or blocks on a fifo is what it is there for.
        const tq::test::Deadline deadline(row.what);

        const float hit = ReferenceMeasure::measureHitLufs(stem);
        TonequillShared::FinePrint fine;
        ReferenceMeasure::measureFine(stem, fine);
        if (row.expect == refused)
        {
            EXPECT_EQ(hit, TonequillShared::hitUnknown);
            EXPECT_EQ(fine.valid, 0u);
        }
        if (row.expect == asGood)
        {
            // The bound is the file's size, header included: a few frames of silence more.
            EXPECT_NEAR(hit, goodHit, 0.05f);
            EXPECT_EQ(fine.valid, 1u);
        }
        if (row.readWavToo)
        {
            juce::AudioBuffer<float> audio;
            EXPECT_EQ(ReferenceMeasure::readWav(stem, audio), row.expect != refused);
            if (row.expect == asGood)
            {
                // None of the held second may be lost. The 64 extra frames are 256 bytes at 4
                // bytes each, room for header bytes counted as audio.
                EXPECT_GE(audio.getNumSamples(), 44100);
                EXPECT_LE(audio.getNumSamples(), 44100 + 64);
            }
        }
    }
    folder.deleteRecursively();
}
