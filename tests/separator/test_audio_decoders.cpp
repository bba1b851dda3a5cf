// Every decoder against files made by the real encoders from one generated signal
// (audio_fixtures.py): lossless files decode to exactly the samples libsndfile reads from
// the encoder's input, lossy ones correlate with the source once aligned.

#include "separator/audio_file_io.hpp"
#include "test_audio_support.hpp"

#include <FLAC/stream_encoder.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>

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
    // A WavPack stream written to a pipe states no sample count: the decoder reads until
    // the stream ends.
    afr::AudioFileIO io;
    afr::AudioData data;
    io.Load(data, fixture("wv_pipe.wv"));
    EXPECT_EQ(data.samples, readFloats(fixture("wv_pipe.expect.f32")));
    EXPECT_EQ(data.lengthSeconds, 2.0);
}

// Headers that claim far more than the file holds (a FLAC total of 2^28 frames, an Ogg last
// granule of 2^31): the samples are what decodes, and memory is sized by it, not the claim.
TEST(ClaimedLengths, BuffersFollowWhatDecodes)
{
    struct Case
    {
        const char* file;
        const char* expectation; // exact samples, or "" for a lossy stream
        size_t frames;
        size_t tolerance;
    };
    for (const Case& c : { Case { "flac_claims.flac", "flac16.expect.f32", kSourceFrames, 0 },
                           Case { "vorbis_claims.ogg", "", kSourceFrames, 2048 },
                           Case { "opus_claims.opus", "", kSourceFrames48k, 5760 } })
    {
        afr::AudioFileIO io;
        afr::AudioData data;
        io.Load(data, fixture(c.file));
        const size_t frames = data.samples.size() / 2;
        EXPECT_LE(std::max(frames, c.frames) - std::min(frames, c.frames), c.tolerance) << c.file;
        // Room reserved ahead of decoding is bounded by the file's size, not by the claim
        // (2^28 or 2^31 frames would be gigabytes).
        const size_t fileBytes = readBytes(fixture(c.file)).size();
        EXPECT_LE(data.samples.capacity(), std::max(2 * data.samples.size(), 16 * fileBytes)) << c.file;
        EXPECT_LT(data.lengthSeconds, 4.0) << c.file;
        if (*c.expectation != 0)
        {
            EXPECT_EQ(data.samples, readFloats(fixture(c.expectation))) << c.file;
        }
    }
}

// libFLAC's own encoder writes the stream (no command-line tool writes 12 or 20 bits): the
// samples must come back at their value, as a WAV file stores such depths left-justified.
std::string encodeFlac(const std::string& path, const std::vector<int32_t>& interleaved, unsigned bits)
{
    std::unique_ptr<FLAC__StreamEncoder, void (*)(FLAC__StreamEncoder*)> encoder(FLAC__stream_encoder_new(),
                                                                                 FLAC__stream_encoder_delete);
    FLAC__stream_encoder_set_streamable_subset(encoder.get(), false); // the subset has no 4-bit streams
    FLAC__stream_encoder_set_channels(encoder.get(), 2);
    FLAC__stream_encoder_set_bits_per_sample(encoder.get(), bits);
    FLAC__stream_encoder_set_sample_rate(encoder.get(), 44100);
    FLAC__stream_encoder_set_total_samples_estimate(encoder.get(), interleaved.size() / 2);
    if (FLAC__stream_encoder_init_file(encoder.get(), path.c_str(), nullptr, nullptr) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return "init failed";
    if (!FLAC__stream_encoder_process_interleaved(encoder.get(), interleaved.data(),
                                                  static_cast<unsigned>(interleaved.size() / 2)))
        return "encode failed";
    return FLAC__stream_encoder_finish(encoder.get()) ? "" : "finish failed";
}

TEST(FlacDecoder, DepthsBetweenByteSizes)
{
    TempDir dir;
    struct Case
    {
        unsigned bits;
        PCMFormat format;
        std::function<float(int32_t)> toFloat; // of the value shifted to the container, as for WAV
    };
    for (const Case& c :
         { Case { 12, PCMFormat::signed16, [](int32_t x) { return static_cast<float>(x) / 32767.0f; } },
           Case { 20, PCMFormat::signed24, [](int32_t x) { return static_cast<float>(x) / 8388608.0f; } },
           Case { 4, PCMFormat::signed8, [](int32_t x) { return static_cast<float>(x) * 0.007874016f; } } })
    {
        const int32_t top = (1 << (c.bits - 1)) - 1;
        std::vector<int32_t> samples(2 * 4096);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int32_t>(i * 7919 % static_cast<size_t>(2 * top + 2)) - top - 1;
        const std::string path = dir.file(std::to_string(c.bits) + "bits.flac");
        ASSERT_EQ(encodeFlac(path, samples, c.bits), "") << c.bits;

        afr::AudioFileIO io;
        afr::AudioData data;
        io.Load(data, path);
        EXPECT_EQ(data.sourceFormat, c.format) << c.bits;
        ASSERT_EQ(data.samples.size(), samples.size()) << c.bits;
        const int shift = static_cast<int>((c.bits + 7) / 8 * 8 - c.bits);
        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(data.samples[i], c.toFloat(samples[i] * (1 << shift)))
                << c.bits << " bits, sample " << i;
    }
}

// The length limit stops every decoder while it decodes, with one message.
TEST(LengthLimit, EveryDecoderRefusesLongerRecordings)
{
    for (const char* file : { "wav_s16.wav", "wav_ima.wav", "flac16.flac", "flac_claims.flac", "vorbis.ogg",
                              "opus.opus", "musepack.mpc", "mp3.mp3", "wv16.wv", "wv_pipe.wv" })
    {
        afr::AudioFileIO io;
        io.SetMaximumSeconds(1.5);
        afr::AudioData data;
        testing::internal::CaptureStderr();
        try
        {
            io.Load(data, fixture(file));
            ADD_FAILURE() << file << " accepted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(),
                         "the recording is longer than 0.025 minutes, the longest this program reads")
                << file;
        }
        testing::internal::GetCapturedStderr();

        io.SetMaximumSeconds(3.5); // the fixtures are 2.9 s long
        afr::AudioData whole;
        io.Load(whole, fixture(file));
        EXPECT_GT(whole.samples.size(), 0u) << file;
    }
}

// More channels than the separators take are refused by every decoder that can carry them
// (Opus files of nine channels are refused at their opening already), with one message;
// files made by the real encoders at test time.
TEST(ChannelLimit, EveryDecoderRefusesMoreThanEightChannels)
{
    TempDir dir;
    const std::string wav = dir.file("nine.wav");
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 9 -b 16 '" + wav + "' synth 1 sine 440").c_str()), 0);
    const std::pair<const char*, std::string> made[] = {
        { "nine.wav", "" },
        { "nine.ogg", "oggenc -Q -o '" + dir.file("nine.ogg") + "' '" + wav + "'" },
        { "nine.wv", "wavpack -q -y '" + wav + "' -o '" + dir.file("nine.wv") + "'" },
    };
    for (const auto& [file, command] : made)
    {
        if (!command.empty())
        {
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        afr::AudioFileIO io;
        afr::AudioData data;
        testing::internal::CaptureStderr();
        try
        {
            io.Load(data, dir.file(file));
            ADD_FAILURE() << file << " accepted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "the recording has 9 channels; at most 8 are read") << file;
        }
        testing::internal::GetCapturedStderr();
    }
}

} // namespace
