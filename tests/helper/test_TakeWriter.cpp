// The take writer: a take reaches "capture.wav" whole or not at all, and only the take the
// master last asked for is published.

#include "HelperTestSupport.h"
#include "helper/TonequillWav.h"
#include "helper/TqService.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using namespace TonequillShared;
using helper::test::HelperFixtureFolders;

namespace
{
// The folders and globals come from the HelperFixtureFolders base, which is constructed before the
// members below, so makeBlock() can already run in a member initialiser.
class TakeWriterTest : public ::testing::Test, protected HelperFixtureFolders
{
protected:
    State* s = makeBlock();
    // Interleaved left and right: 9600 floats are 4800 stereo frames, a tenth of a second at 48000
    // Hz, and 38400 bytes on disk.
    std::vector<float> samples = std::vector<float>(2 * 4800, 0.125f);

    std::string takePath() const { return data + "/captures/capture.wav"; }
    // Lists whatever is in the folder, so a leftover temporary file shows up as an extra name. The
    // iterator throws when the folder is missing, so calling this also proves that the writer
    // created it.
    std::vector<std::string> captureFiles() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(data + "/captures"))
            names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(TakeWriterTest, AFinishedTakeIsWholeOnDiskBeforeItsPathIsPublished)
{
    store(s->recordRequest, 4u);
    // An odd count means the path is being written. Merely adding two would give 9, which still
    // looks unfinished to a reader; the count has to come out even, at 10.
    store(s->recordSeq, 7u); // left odd by a writer that died
    ASSERT_TRUE(tq::writeAndPublishTake(s, data, samples, 48000, 4));
    EXPECT_EQ(load(s->recordState), static_cast<uint32_t>(RecordState::done));
    EXPECT_EQ(load(s->recordSeq), 10u);
    char path[recordingPathBytes];
    ASSERT_TRUE(readGuarded(s->recordSeq, s->lastRecordingPath, path, sizeof path));
    EXPECT_EQ(std::string(path), takePath());
    // 44 header bytes and four bytes for each float: 44 + 38400 = 38444.
    EXPECT_EQ(std::filesystem::file_size(takePath()), 44u + 4u * samples.size());
    EXPECT_EQ(captureFiles(), std::vector<std::string> { "capture.wav" });
    EXPECT_EQ(std::filesystem::status(data + "/captures").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(TakeWriterTest, ATakeWhoseRequestWasSupersededIsNeitherPublishedNorLeftBehind)
{
    // The take below carries request number 4, which no longer matches the 5 in the block.
    store(s->recordRequest, 5u); // the master asked again while this take was written
    store(s->recordState, static_cast<uint32_t>(RecordState::recording));
    EXPECT_FALSE(tq::writeAndPublishTake(s, data, samples, 48000, 4));
    // The older writer may not report a failure here either, because the state now describes the
    // newer take.
    EXPECT_EQ(load(s->recordState), static_cast<uint32_t>(RecordState::recording))
        << "the newer take owns it";
    // The counter has not moved from its starting 0, so the published path was never opened for
    // writing.
    EXPECT_EQ(load(s->recordSeq), 0u);
    EXPECT_TRUE(captureFiles().empty());
}

TEST_F(TakeWriterTest, TwoWritersOfConsecutiveTakesPublishOnlyTheLatest)
{
    HelperFixtureFolders& f = *this;
    store(s->recordRequest, 1u);
    // This take is twenty times as long as the second, so the two writers are likely to overlap.
    // The lengths also tell the results apart: 768044 bytes for this one, 38444 for the second.
    const std::vector<float> first(2 * 96000, 0.5f);
    tq::startTakeWriter(f.globals, s, data, first, 48000, 1);
    store(s->recordRequest, 2u);
    tq::startTakeWriter(f.globals, s, data, samples, 48000, 2);
    // The writers run on their own, so neither the state nor the folder is settled until both have
    // ended.
    waitForWriters();
    EXPECT_EQ(load(s->recordState), static_cast<uint32_t>(RecordState::done));
    EXPECT_EQ(std::filesystem::file_size(takePath()), 44u + 4u * samples.size());
    EXPECT_EQ(captureFiles(), std::vector<std::string> { "capture.wav" });
}

TEST_F(TakeWriterTest, AShortWriteIsAFailureAndNoFileIsOffered)
{
    // A file size limit makes the data writes come up short, as a full disk does.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the test
    // process.
    rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // 1000 bytes leave room for the 44-byte header but not for the 38400 bytes of samples. Only
    // the soft limit is lowered, so the process can raise it again afterwards.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    store(s->recordRequest, 1u);
    // The limit holds for the whole process, so the result is kept and checked only once the old
    // limit is back.
    const bool published = tq::writeAndPublishTake(s, data, samples, 48000, 1);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(published);
    EXPECT_EQ(load(s->recordState), static_cast<uint32_t>(RecordState::failed));
    EXPECT_EQ(load(s->recordSeq), 0u);
    EXPECT_TRUE(captureFiles().empty());
    EXPECT_NE(logText().find("[tonequill] recording FAILED to write"), std::string::npos);
}

TEST_F(TakeWriterTest, ATakeFolderThatIsASymlinkIsRefused)
{
    const auto elsewhere = home.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The link leads to a real, writable folder, so a writer that followed it would succeed and
    // leave a file in `elsewhere`.
    std::filesystem::create_directory_symlink(elsewhere, data + "/captures");
    store(s->recordRequest, 1u);
    EXPECT_FALSE(tq::writeAndPublishTake(s, data, samples, 48000, 1));
    EXPECT_EQ(load(s->recordState), static_cast<uint32_t>(RecordState::failed));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(TonequillWav, HeaderIsThePlainFloatLayout)
{
    tq::test::TempHome home;
    const std::string path = (home.path() / "t.wav").string();
    // The count passed below is of floats, not frames: six values make three stereo frames, or 24
    // bytes.
    const float frames[6] = { 0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f };
    ASSERT_TRUE(TonequillWav::writeStereoFloat(path, frames, 6, 48000));
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(b.size(), 44u + 24u);
    // Bytes are joined lowest first, whatever the host's byte order. The top byte is made unsigned
    // before its shift, since 128 or more shifted by 24 would not fit a signed int.
    auto u32 = [&b](size_t o)
    { return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | static_cast<uint32_t>(b[o + 3]) << 24; };
    auto u16 = [&b](size_t o) { return static_cast<uint32_t>(b[o] | b[o + 1] << 8); };
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own first eight bytes: 68 - 8 = 60.
    EXPECT_EQ(u32(4), 24u + 36u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    // Format 3 is IEEE float; plain integer PCM would be 1.
    EXPECT_EQ(u16(20), 3u);
    EXPECT_EQ(u16(22), 2u);
    EXPECT_EQ(u32(24), 48000u);
    // Bytes per second: 48000 frames of two 4-byte samples. The next two fields are the 8 bytes of
    // one frame and the 32 bits of one sample.
    EXPECT_EQ(u32(28), 384000u);
    EXPECT_EQ(u16(32), 8u);
    EXPECT_EQ(u16(34), 32u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32(40), 24u);
    EXPECT_FALSE(TonequillWav::writeStereoFloat(path, frames, 6, 48000))
        << "an existing file is not replaced";
}
} // namespace
