/*
 * Checks the audition helpers and the stems mirror on audio and folders the tests make themselves.
 * The ReferenceAudio tests build buffers or WAV files whose right answer follows from their
 * layout, then compare segments, selection start and decode results with it. The StemsMirror tests
 * request a copy, wait until the mirror is idle and then inspect the target folder, so the wait
 * must come first. The last test lowers a process limit for good, so its decode runs in a child.
 */
#include "LibraryFixtures.h"

#include "master/library/StemsMirror.h"
#include "master/monitor/ReferenceAudio.h"
#include "master/reference/StemFiles.h"

#include "tests/support/Deadline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Segment = AuditionAudio::Segment;

// createTempFile picks an unused name without making anything, hence the constructor. A failed
// ASSERT leaves a test early and the destructor still clears the folder. Tests declare it first,
// so a mirror made later is destroyed before its files go.
struct TempFolder
{
    juce::File root = juce::File::createTempFile("tq-refaudio");
    TempFolder() { root.createDirectory(); }
    ~TempFolder() { root.deleteRecursively(); }
};

// A stereo buffer at `rate` built from 100 ms blocks: 1 = a -20 dBFS tone, 0 = silence.
juce::AudioBuffer<float> blocks(const std::string& pattern, double rate)
{
    const int block = static_cast<int>(0.1 * rate);
    juce::AudioBuffer<float> b(2, block * static_cast<int>(pattern.size()));
    b.clear();
    for (size_t k = 0; k < pattern.size(); ++k)
        if (pattern[k] == '1')
            for (int i = 0; i < block; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    b.setSample(ch, static_cast<int>(k) * block + i,
                                0.1f * std::sin(0.05f * static_cast<float>(i)));
    return b;
}
} // namespace

TEST(ReferenceAudio, ActiveSegmentsBridgeShortGapsAndDropShortRuns)
{
    const double rate = 48000.0;
    // Must equal the block length blocks() works out for this rate, 0.1 * 48000 = 4800. Expected
    // ends are exclusive: sound in blocks 3 to 6 is 3 * B to 7 * B.
    const int B = 4800;
    const struct
    {
        const char* pattern;
        std::vector<Segment> expected;
    } cases[] = {
        // Two quiet blocks between sounding runs are bridged, three are not.
        { "1111100111110", { { 0, 12 * B } } },
        { "11111000111110", { { 0, 5 * B }, { 8 * B, 13 * B } } },
        { "0001111", { { 3 * B, 7 * B } } }, // a run to the last block ends there
        { "0011100000", { { 0, 10 * B } } }, // 0.3 s: too short, the whole file
        { "1011", { { 0, 4 * B } } },        // one gap from the first block on
        { "11110111", { { 0, 8 * B } } },
        { "1111000001", { { 0, 4 * B } } }, // a lone 100 ms at the end is dropped
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pattern);
        const auto segments = ReferenceAudio::activeSegments(blocks(c.pattern, rate), rate);
        ASSERT_EQ(segments.size(), c.expected.size());
        for (size_t i = 0; i < segments.size(); ++i)
        {
            EXPECT_EQ(segments[i].start, c.expected[i].start);
            EXPECT_EQ(segments[i].end, c.expected[i].end);
        }
    }
    // Shorter than one block: plays whole.
    juce::AudioBuffer<float> tiny(2, 1000);
    // 1000 samples are less than one block of 4800, so there is no full block to judge; even
    // silence then comes back as one whole segment.
    tiny.clear();
    const auto whole = ReferenceAudio::activeSegments(tiny, rate);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].end, 1000);
}

TEST(ReferenceAudio, DefaultSelectionFindsTheLoudestThirtySeconds)
{
    const double rate = 8000.0;
    juce::AudioBuffer<float> song(2, static_cast<int>(180 * rate));
    for (int i = 0; i < song.getNumSamples(); ++i)
    {
        // One 30 s window is the loudest: moving it a second either way trades sound at 0.9 for
        // sound at 0.2.
        const float level = (i >= 60 * rate && i < 90 * rate) ? 0.9f : 0.2f;
        for (int ch = 0; ch < 2; ++ch)
            song.setSample(ch, i, level * std::sin(0.3f * static_cast<float>(i)));
    }
    const auto p = ReferenceAudio::peaks(song);
    const int64_t n = song.getNumSamples();
    // The start comes from the peaks, not from the samples, hence the tolerance of 0.3 s, which is
    // 2400 samples here.
    const int64_t start = ReferenceAudio::selectionStart(p, n, static_cast<int64_t>(30 * rate));
    EXPECT_NEAR(static_cast<double>(start) / rate, 60.0, 0.3);
    // A file shorter than the selection is selected whole.
    EXPECT_EQ(ReferenceAudio::selectionStart(p, n, n), 0);
}

TEST(ReferenceAudio, DecodeResamplesStopsOnCancelAndKeepsToItsLimit)
{
    TempFolder tmp;
    const auto file = tmp.root.getChildFile("tone.wav");
    ASSERT_TRUE(librarytest::writeWav(
        file, 44100.0, 44100,
        [](int ch, int i) { return (ch == 0 ? 0.5f : -0.5f) * std::sin(0.01f * static_cast<float>(i)); }));
    std::atomic<bool> cancel { false };
    juce::AudioBuffer<float> out;
    ASSERT_EQ(ReferenceAudio::decode(file, 48000.0, cancel, out), ReferenceAudio::DecodeResult::ok);
    EXPECT_EQ(out.getNumChannels(), 2);
    EXPECT_EQ(out.getNumSamples(), static_cast<int>(44100 / (44100.0 / 48000.0)));
    // The right channel was written as the left one negated. The sine is near its peak here, about
    // 0.5, so a decode that put one channel into both would miss by about 1.0.
    EXPECT_NEAR(out.getSample(1, 20000), -out.getSample(0, 20000), 1e-3f);

    // The rates match, so 44100 frames would come out but for the limit of 1000. Reaching the
    // limit counts as ok.
    ASSERT_EQ(ReferenceAudio::decode(file, 44100.0, cancel, out, 1000), ReferenceAudio::DecodeResult::ok);
    EXPECT_EQ(out.getNumSamples(), 1000);

    cancel = true;
    EXPECT_EQ(ReferenceAudio::decode(file, 44100.0, cancel, out), ReferenceAudio::DecodeResult::cancelled);
    cancel = false;
    const auto text = tmp.root.getChildFile("not-audio.wav");
    text.replaceWithText("RIFF but not really");
    EXPECT_EQ(ReferenceAudio::decode(text, 44100.0, cancel, out), ReferenceAudio::DecodeResult::unreadable);
}

TEST(StemsMirror, TheLatestRequestWins)
{
    TempFolder tmp;
    const auto target = tmp.root.getChildFile("stems");
    std::vector<juce::File> sources;
    for (int k = 0; k < 4; ++k)
    {
        const auto s = tmp.root.getChildFile("entry" + juce::String(k));
        s.createDirectory();
        // The files hold their folder's number, so the text found in the target tells which
        // request it came from.
        for (const char* name : StemFiles::names)
            s.getChildFile(name).replaceWithText(juce::String(k));
        sources.push_back(s);
    }
    StemsMirror mirror(target);
    for (const auto& s : sources)
        mirror.request(s);
    // The requests were made without a wait in between. How many of them get copied is left open;
    // the idle mirror must show entry3 and nothing else.
    mirror.waitUntilIdle();
    const auto files = target.findChildFiles(juce::File::findFiles, false);
    ASSERT_EQ(files.size(), StemFiles::count);
    for (const auto& f : files)
        EXPECT_EQ(f.loadFileAsString(), "3") << f.getFileName();

    // No source (a factory reference): the folder goes.
    mirror.request(juce::File());
    mirror.waitUntilIdle();
    EXPECT_FALSE(target.exists());
}

TEST(StemsMirror, OnlyStemFilesWithinTheirCapsAreCopiedAndKeptPrivate)
{
    TempFolder tmp;
    const auto source = tmp.root.getChildFile("entry/stems");
    ASSERT_TRUE(source.createDirectory());
    const auto outside = tmp.root.getChildFile("outside.wav");
    ASSERT_TRUE(outside.replaceWithText("outside"));
    const auto path = [&](const char* name) { return source.getChildFile(name).getFullPathName(); };
    struct Row
    {
        const char* name;
        // Returns whether the file could be made, so a failed setup ends the test before the
        // mirror runs.
        std::function<bool(const juce::String& path)> craft;
        bool copied;
    };
    const Row rows[] = {
        { "kick.wav", [](const juce::String& p) { return juce::File(p).replaceWithText("kick"); }, true },
        { "vocals.wav", [](const juce::String& p) { return juce::File(p).replaceWithText("vocals"); }, true },
        { "extra.wav", [](const juce::String& p) { return juce::File(p).replaceWithText("not a stem"); },
          false },
        { "mix.wav", // a sparse file larger than any stem: copying it would write it densely
          [](const juce::String& p)
          {
              return juce::File(p).create() &&
                     ::truncate(p.toRawUTF8(), static_cast<off_t>(StemFiles::maxBytes + 1)) == 0;
          },
          false },
        { "snare.wav", [](const juce::String& p) { return ::mkfifo(p.toRawUTF8(), 0600) == 0; }, false },
        { "bass.wav",
          [&](const juce::String& p)
          { return ::symlink(outside.getFullPathName().toRawUTF8(), p.toRawUTF8()) == 0; },
          false },
    };
    for (const auto& row : rows)
        ASSERT_TRUE(row.craft(path(row.name))) << row.name;

    const auto target = tmp.root.getChildFile("stems");
    StemsMirror mirror(target);
    {
        // Opening a fifo for reading blocks until a writer opens it, and none does here: a mirror
        // that opened snare.wav would hang in the wait below.
        const tq::test::Deadline deadline("the stems mirror");
        mirror.request(source);
        mirror.waitUntilIdle();
    }
    struct stat st
    {
    };
    // lstat describes a symlink itself, not what it points to, so a link in the folder's place
    // would fail the directory check.
    ASSERT_EQ(::lstat(target.getFullPathName().toRawUTF8(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const auto copy = target.getChildFile(row.name);
        EXPECT_EQ(::lstat(copy.getFullPathName().toRawUTF8(), &st) == 0, row.copied);
        if (row.copied)
        {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(copy.loadFileAsString(), juce::File(path(row.name)).loadFileAsString());
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs in the death test's child and ends it: exit code 7 means the decode reported outOfMemory, 1
// means another result. Left out under AddressSanitizer, which reserves far more address space
// than the 256 MiB allowed here.
[[noreturn]] void decodeInSmallAddressSpace(const juce::File& file)
{
    rlimit limit {};
    limit.rlim_cur = limit.rlim_max = rlim_t { 256 } << 20;
    ::setrlimit(RLIMIT_AS, &limit);
    std::atomic<bool> cancel { false };
    juce::AudioBuffer<float> out;
    const auto result = ReferenceAudio::decode(file, 48000.0, cancel, out);
    std::_Exit(result == ReferenceAudio::DecodeResult::outOfMemory ? 7 : 1);
}

TEST(ReferenceAudioDeathTest, AnAllocationThatFailsIsReportedNotThrown)
{
    // A WAV whose header promises 20 minutes of audio, decoded in a child whose address
    // space is too small to hold it: the decode reports the shortage and returns.
    TempFolder tmp;
    const auto file = tmp.root.getChildFile("huge.wav");
    ASSERT_TRUE(librarytest::writeWav(file, 48000.0, 4800, [](int, int) { return 0.1f; }));
    juce::MemoryBlock bytes;
    file.loadFileAsData(bytes);
    auto* data = static_cast<char*>(bytes.getData());
    // Starts past the 12-byte RIFF header; i + 8 keeps both the tag and its size field inside the
    // block.
    for (size_t i = 12; i + 8 <= bytes.getSize(); ++i)
        if (std::memcmp(data + i, "data", 4) == 0)
        {
            // 230,400,000 bytes at 4 per frame are 57.6 million frames. As two channels of 32-bit
            // floats they need 460.8 million bytes, more than the limit of about 268.4 million.
            const uint32_t promised = 20u * 60u * 48000u * 4u;
            std::memcpy(data + i + 4, &promised, 4);
            break;
        }
    file.replaceWithData(bytes.getData(), bytes.getSize());
    EXPECT_EXIT(decodeInSmallAddressSpace(file), ::testing::ExitedWithCode(7), "");
}
#endif
