// Every decoder against files made by the real encoders from one generated signal
// (audio_fixtures.py): lossless files decode to exactly the samples libsndfile reads from
// the encoder's input, lossy ones correlate with the source once aligned.

#include "separator/audio_file_io.hpp"
#include "test_audio_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace
{

using namespace audio_test;
using afr::PCMFormat;

constexpr size_t kSourceFrames = 127890; // 2.9 s at 44100 Hz
constexpr size_t kSourceFrames48k = 139200;

struct DecodeCase
{
    const char* name;
    const char* file;
    const char* expectation; // exact samples (".expect.f32"), or the reference a lossy file must match
    bool lossless;
    int32_t rate;
    PCMFormat format;
    uint64_t frameSize;
    double lengthSeconds;
    double lengthTolerance;
    size_t frames;
    size_t frameTolerance;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Pearson correlation of all channels at the lag that best aligns `decoded` with `reference`
// (searched on a window of the mono sums), over the frames both hold.
double alignedCorrelation(const std::vector<float>& decoded, const std::vector<float>& reference,
                          size_t channels)
{
    const auto mono = [channels](const std::vector<float>& v)
    {
        std::vector<double> m(v.size() / channels);
        for (size_t i = 0; i < m.size(); ++i)
            for (size_t c = 0; c < channels; ++c)
                m[i] += v[i * channels + c];
        return m;
    };
    const std::vector<double> a = mono(reference), b = mono(decoded);
    const long window = 16384, start = 20000, maxLag = 3000;
    if (static_cast<long>(a.size()) < start + window + maxLag ||
        static_cast<long>(b.size()) < start + window + maxLag)
        return 0.0;
    long bestLag = 0;
    double best = -1.0;
    for (long lag = -maxLag; lag <= maxLag; ++lag)
    {
        double dot = 0, nb = 0;
        for (long n = start; n < start + window; ++n)
        {
            dot += a[n] * b[n + lag];
            nb += b[n + lag] * b[n + lag];
        }
        const double score = dot / std::sqrt(nb + 1e-30);
        if (score > best)
            best = score, bestLag = lag;
    }

    const long framesA = static_cast<long>(a.size()), framesB = static_cast<long>(b.size());
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
    for (long i = std::max(0L, -bestLag); i < framesA && i + bestLag < framesB; ++i)
        for (size_t c = 0; c < channels; ++c)
        {
            const double x = reference[i * channels + c], y = decoded[(i + bestLag) * channels + c];
            sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y, n += 1;
        }
    const double cov = sab - sa * sb / n;
    return cov / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

class CodecFixture : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(CodecFixture, DecodesLikeTheReference)
{
    const DecodeCase& c = GetParam();
    afr::AudioFileIO io;
    afr::AudioData data;
    io.Load(data, fixture(c.file));

    EXPECT_EQ(data.sampleRate, c.rate);
    EXPECT_EQ(data.channelCount, 2);
    EXPECT_EQ(data.sourceFormat, c.format);
    EXPECT_EQ(data.frameSize, c.frameSize);
    EXPECT_NEAR(data.lengthSeconds, c.lengthSeconds, c.lengthTolerance);
    ASSERT_EQ(data.samples.size() % 2, 0u);
    const size_t frames = data.samples.size() / 2;
    EXPECT_LE(std::max(frames, c.frames) - std::min(frames, c.frames), c.frameTolerance) << frames;

    const std::vector<float> expected = readFloats(fixture(c.expectation));
    if (c.lossless)
    {
        ASSERT_EQ(data.samples.size(), expected.size());
        size_t mismatches = 0, first = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            if (data.samples[i] != expected[i] && mismatches++ == 0)
                first = i;
        EXPECT_EQ(mismatches, 0u) << "first at " << first << ": " << data.samples[first] << " vs "
                                  << expected[first];
    }
    else
    {
        EXPECT_GT(alignedCorrelation(data.samples, expected, 2), 0.99);
    }
}

const double kExact = 1e-5;

INSTANTIATE_TEST_SUITE_P(
    Files, CodecFixture,
    testing::Values(DecodeCase { "WavU8", "wav_u8.wav", "wav_u8.expect.f32", true, 44100,
                                 PCMFormat::unsigned8, 2, 2.9, kExact, kSourceFrames, 0 },
                    DecodeCase { "WavS16", "wav_s16.wav", "wav_s16.expect.f32", true, 44100,
                                 PCMFormat::signed16, 4, 2.9, kExact, kSourceFrames, 0 },
                    DecodeCase { "WavS24", "wav_s24.wav", "wav_s24.expect.f32", true, 44100,
                                 PCMFormat::signed24, 6, 2.9, kExact, kSourceFrames, 0 },
                    DecodeCase { "WavS32", "wav_s32.wav", "wav_s32.expect.f32", true, 44100,
                                 PCMFormat::signed32, 8, 2.9, kExact, kSourceFrames, 0 },
                    DecodeCase { "WavF32", "wav_f32.wav", "wav_f32.expect.f32", true, 44100,
                                 PCMFormat::float32, 8, 2.9, kExact, kSourceFrames, 0 },
                    DecodeCase { "WavF64", "wav_f64.wav", "wav_f64.expect.f32", true, 44100,
                                 PCMFormat::float64, 16, 2.9, kExact, kSourceFrames, 0 },
                    DecodeCase { "WavImaAdpcm", "wav_ima.wav", "wav_ima.expect.f32", true, 44100,
                                 PCMFormat::signed16, 512, 2.9, kExact, kSourceFrames, 0 },
                    DecodeCase { "Flac16", "flac16.flac", "flac16.expect.f32", true, 44100,
                                 PCMFormat::signed16, 32, 2.9, kExact, kSourceFrames, 0 },
                    DecodeCase { "Flac24", "flac24.flac", "flac24.expect.f32", true, 44100,
                                 PCMFormat::signed24, 48, 2.9, kExact, kSourceFrames, 0 },
                    DecodeCase { "FlacWithoutTotal", "flac_pipe.flac", "flac_pipe.expect.f32", true, 44100,
                                 PCMFormat::signed16, 32, 2.9, kExact, kSourceFrames, 0 },
                    DecodeCase { "WavPack16", "wv16.wv", "wv16.expect.f32", true, 44100, PCMFormat::signed16,
                                 32, 2.0, 0, kSourceFrames, 0 },
                    DecodeCase { "WavPack24", "wv24.wv", "wv24.expect.f32", true, 44100, PCMFormat::signed24,
                                 48, 2.0, 0, kSourceFrames, 0 },
                    DecodeCase { "WavPack32", "wv32.wv", "wv32.expect.f32", true, 44100, PCMFormat::signed32,
                                 64, 2.0, 0, kSourceFrames, 0 },
                    DecodeCase { "WavPackFloat", "wvf32.wv", "wvf32.expect.f32", true, 44100,
                                 PCMFormat::float32, 64, 2.0, 0, kSourceFrames, 0 },
                    DecodeCase { "WavPack8", "wv8.wv", "wv8.expect.f32", true, 44100, PCMFormat::unsigned8,
                                 16, 2.0, 0, kSourceFrames, 0 },
                    DecodeCase { "WavPackLossy", "wv_lossy.wv", "ref44.f32", false, 44100,
                                 PCMFormat::signed16, 32, 2.0, 0, kSourceFrames, 0 },
                    DecodeCase { "Vorbis", "vorbis.ogg", "ref44.f32", false, 44100, PCMFormat::float32, 64,
                                 2.0, 0, kSourceFrames, 0 },
                    DecodeCase { "Opus", "opus.opus", "ref48.f32", false, 48000, PCMFormat::float32, 64, 2.0,
                                 0, kSourceFrames48k, 0 },
                    DecodeCase { "Musepack", "musepack.mpc", "ref44.f32", false, 44100, PCMFormat::float32, 0,
                                 2.9, 0.01, kSourceFrames, 1152 },
                    DecodeCase { "Mp3", "mp3.mp3", "ref44.f32", false, 44100, PCMFormat::float32, 0, 2.9,
                                 0.06, kSourceFrames, 2400 },
                    // A stereo 44100 Hz part followed by a mono 22050 Hz part: decoding stops at the change.
                    DecodeCase { "Mp3FormatChange", "mp3_switch.mp3", "ref44.f32", false, 44100,
                                 PCMFormat::float32, 0, 2.9, 0.06, kSourceFrames, 2400 }),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(FlacDecoder, CorruptFrameThrowsAfterTheLibraryReturns)
{
    // Damaged frames reach the error callback inside libFLAC; the failure must come out
    // of Load as an ordinary exception, not unwind through the library.
    TempDir dir;
    std::vector<uint8_t> bytes = readBytes(fixture("flac16.flac"));
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4000; ++i)
        bytes[i] = static_cast<uint8_t>(i * 131);
    writeBytes(dir.file("broken.flac"), bytes);

    afr::AudioFileIO io;
    afr::AudioData data;
    testing::internal::CaptureStderr();
    try
    {
        io.Load(data, dir.file("broken.flac"));
        ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind("FLAC decode exception FLAC__STREAM_DECODER_ERROR_STATUS_", 0),
                  0u)
            << e.what();
    }
    testing::internal::GetCapturedStderr();
}

TEST(WavPackDecoder, StreamWithoutSampleCountIsReadToItsEnd)
{
    // A WavPack stream written to a pipe states no sample count, and WavPack cannot find it
    // by seeking when the input is a pipe too: the decoder must read until the end.
    TempDir dir;
    const std::string path = dir.file("stream.wv");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const std::vector<uint8_t> bytes = readBytes(fixture("wv_pipe.wv"));
    signal(SIGPIPE, SIG_IGN);

    std::thread feeder(
        [&]
        {
            int fd = -1;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (fd < 0 && std::chrono::steady_clock::now() < deadline)
            {
                fd = open(path.c_str(), O_WRONLY | O_NONBLOCK); // fails until the reader has opened it
                if (fd < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (fd < 0)
                return;
            fcntl(fd, F_SETFL, 0);
            for (size_t done = 0; done < bytes.size();)
            {
                const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            close(fd);
        });

    afr::AudioFileIO io;
    afr::AudioData data;
    io.Load(data, path);
    feeder.join();

    EXPECT_EQ(data.samples, readFloats(fixture("wv_pipe.expect.f32")));
    EXPECT_EQ(data.lengthSeconds, 2.0);
}

} // namespace
