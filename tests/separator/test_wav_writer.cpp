// The WAV writer: return codes in their order, the bytes it writes checked by an
// independent Python model (struct.pack header, numpy rounding and dither, libsndfile
// read-back), and the wrap-around of values beyond a format's range.

#include "separator/wav_writer.hpp"
#include "test_audio_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include <cmath>
#include <limits>
#include <sstream>

namespace
{

using namespace audio_test;
using afr::DitherType;
using afr::PCMFormat;

// The samples are interleaved, so sampleCount counts values over all channels, not frames. The two
// sines add up to at most 1.0 in magnitude, and the signal is the same on every call. Nothing is
// checked here, so a case can ask for a bad record such as one with 0 channels.
afr::AudioData record(int32_t channels, size_t sampleCount, int32_t rate = 44100)
{
    afr::AudioData data;
    data.channelCount = channels;
    data.sampleRate = rate;
    data.samples.resize(sampleCount);
    for (size_t i = 0; i < sampleCount; ++i)
        data.samples[i] =
            0.9f * std::sin(0.05f * static_cast<float>(i)) + 0.1f * std::sin(1.3f * static_cast<float>(i));
    return data;
}

// ---------------------------------------------------------------------------------------
// Return codes, first failing check wins: 1, 4, 6, 7, 5, 2.

struct CodeCase
{
    // Also becomes the suffix of the generated test's name, so it must be unique and made of
    // characters that googletest accepts there.
    const char* name;
    int32_t recordChannels;
    // Values over all channels together: 800 with 8 channels is 100 frames.
    size_t sampleCount;
    int32_t targetChannels;
    PCMFormat format;
    const char* target; // file name inside the scratch folder, or an absolute path
    int code;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriterCode : public testing::TestWithParam<CodeCase>
{
};

// Runs once per case, each time in a fresh scratch folder, and checks the return code first and
// then what is left at the target path.
TEST_P(WriterCode, ReturnsItsCodeAndCreatesAFileOnlyOnSuccess)
{
    const CodeCase& c = GetParam();
    TempDir dir;
    // The folder and the plain file are made for every case, but only PathIsAFolder and
    // ParentIsAFile aim at them; both give the writer a path it can't open as a new file.
    std::filesystem::create_directory(dir.path / "existing-folder");
    writeBytes(dir.file("plain-file"), { 1, 2, 3 });
    // A leading slash marks an absolute target that is used as it stands; every other name is put
    // inside the scratch folder.
    const std::string path = c.target[0] == '/' ? std::string(c.target) : dir.file(c.target);

    const int code = afr::encode_wav_to_disk({ c.targetChannels, c.format, DitherType::none },
                                             record(c.recordChannels, c.sampleCount), path);
    EXPECT_EQ(code, c.code);
    // Apart from code 2, where the path itself is the trouble, a regular file must be there
    // exactly when the code is 0, so a refused record may not leave even an empty file.
    if (c.code != 2)
    {
        EXPECT_EQ(std::filesystem::is_regular_file(path), c.code == 0);
    }
}

// Several cases sit on a boundary or fail two checks at once to pin the order. 32 samples are too
// few and 33 are enough; 33 samples of one byte give 7, while the same 33 at two bytes make 66
// bytes and pass. Nine channels with 32 samples give 1 rather than 4, and three channels to two in
// float64 give 6 rather than 5.
INSTANTIATE_TEST_SUITE_P(
    Codes, WriterCode,
    testing::Values(CodeCase { "Written", 2, 1000, 2, PCMFormat::float32, "a.wav", 0 },
                    CodeCase { "Empty", 2, 0, 2, PCMFormat::float32, "a.wav", 1 },
                    CodeCase { "ThirtyTwoSamples", 1, 32, 1, PCMFormat::signed16, "a.wav", 1 },
                    CodeCase { "TooFewBeatsBadChannels", 9, 32, 9, PCMFormat::signed16, "a.wav", 1 },
                    CodeCase { "NoChannels", 0, 100, 2, PCMFormat::signed16, "a.wav", 4 },
                    CodeCase { "NineChannels", 9, 900, 9, PCMFormat::signed16, "a.wav", 4 },
                    CodeCase { "EightChannels", 8, 800, 8, PCMFormat::signed16, "a.wav", 0 },
                    CodeCase { "ThreeToTwo", 3, 300, 2, PCMFormat::float32, "a.wav", 6 },
                    CodeCase { "TwoToThree", 2, 300, 3, PCMFormat::float32, "a.wav", 6 },
                    CodeCase { "ChannelsBeatFormat", 3, 300, 2, PCMFormat::float64, "a.wav", 6 },
                    CodeCase { "ThirtyThreeBytes", 1, 33, 1, PCMFormat::signed8, "a.wav", 7 },
                    CodeCase { "SixtySixBytes", 1, 33, 1, PCMFormat::signed16, "a.wav", 0 },
                    CodeCase { "UnknownFormat", 2, 1000, 2, PCMFormat::unknownFormat, "a.wav", 7 },
                    CodeCase { "Float64", 2, 1000, 2, PCMFormat::float64, "a.wav", 5 },
                    CodeCase { "Signed64", 2, 1000, 2, PCMFormat::signed64, "a.wav", 5 },
                    CodeCase { "MissingFolder", 2, 1000, 2, PCMFormat::float32, "no/such/folder/a.wav", 2 },
                    CodeCase { "PathIsAFolder", 2, 1000, 2, PCMFormat::float32, "existing-folder", 2 },
                    // sysfs takes no new files, not even from root (the tests run as root in CI).
                    CodeCase { "UnwritableFolder", 2, 1000, 2, PCMFormat::float32, "/sys/tq-audio-test.wav",
                               2 },
                    CodeCase { "ParentIsAFile", 2, 1000, 2, PCMFormat::float32, "plain-file/a.wav", 2 }),
    [](const testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

// The old file is far longer than the new one, so bytes left over from it would show in the size:
// a 44-byte header plus 100 samples of 2 bytes is 244.
TEST(WavWriter, ReplacesAnExistingFileWhole)
{
    TempDir dir;
    const std::string path = dir.file("out.wav");
    writeBytes(path, std::vector<uint8_t>(100000, 0xAB));
    ASSERT_EQ(afr::encode_wav_to_disk({ 1, PCMFormat::signed16, DitherType::none }, record(1, 100), path), 0);
    EXPECT_EQ(readBytes(path).size(), 44u + 200u);
}

// A write that fails part way (here a file-size limit, as a full disk does) is code 3 and
// leaves neither the file nor its partial; an older file of that name stays as it was.
TEST(WavWriter, AWriteThatFailsPartWayLeavesNothing)
{
    TempDir dir;
    const std::string path = dir.file("out.wav");
    writeBytes(path, { 1, 2, 3 });
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the writer can report.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The three limits stop the write at different points: 40 bytes is less than a 44-byte header,
    // 4096 falls early in the samples, and 399992 is just short of the 400000 bytes that 100000
    // floats need.
    for (const rlim_t limit : { rlim_t(40), rlim_t(4096), rlim_t(400000) - 8 })
    {
        rlimit small = saved;
        // Only the soft limit is lowered; with the hard limit untouched the process may raise it
        // again after each round.
        small.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The limit holds for the whole process, so only this call runs under it, and it is
        // restored before the checks, which may write output of their own.
        const int code =
            afr::encode_wav_to_disk({ 2, PCMFormat::float32, DitherType::none }, record(2, 100000), path);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(code, 3) << "limit " << limit;
        EXPECT_EQ(readBytes(path), (std::vector<uint8_t> { 1, 2, 3 })) << "limit " << limit;
        // The only entry allowed is the old out.wav; a partial file left behind under another name
        // would make the count 2.
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path))
            ++files;
        EXPECT_EQ(files, 1u) << "limit " << limit;
    }
    ::signal(SIGXFSZ, previous);
}

// ---------------------------------------------------------------------------------------
// Bytes against the Python model.

std::string formatName(PCMFormat f)
{
    // These names go into the manifest for the Python script and into failure messages. Formats
    // without a case of their own come out as float32, so a new format in the tables below needs
    // its own case here.
    switch (f)
    {
    case PCMFormat::unsigned8:
        return "unsigned8";
    case PCMFormat::signed8:
        return "signed8";
    case PCMFormat::signed16:
        return "signed16";
    case PCMFormat::signed24:
        return "signed24";
    case PCMFormat::signed32:
        return "signed32";
    default:
        return "float32";
    }
}

// Samples across and beyond full scale, plus values that land exactly on a half for the
// power-of-two scales and values far outside every format.
std::vector<float> probeSamples(size_t count, int32_t channels)
{
    // The first six values become exact halves once scaled: 0.5 / 8388608 times 2^23 is 0.5, and
    // 0.5 / 2147483648 times 2^31 is 0.5 as well. They show which way ties are rounded.
    std::vector<float> values = { 0.5f / 8388608,
                                  -0.5f / 8388608,
                                  1.5f / 8388608,
                                  -2.5f / 8388608,
                                  0.5f / 2147483648.f,
                                  -1.5f / 2147483648.f,
                                  1.0f,
                                  -1.0f,
                                  1.0000001f,
                                  -1.0000001f,
                                  1.01f,
                                  -1.01f,
                                  1.5f,
                                  -2.7f,
                                  3.0e4f,
                                  -7.0e5f,
                                  1.0e10f,
                                  -1.0e10f,
                                  3.0e30f,
                                  -3.0e30f,
                                  0.0f,
                                  -0.0f };
    // The fixed seed and the wrap of unsigned arithmetic at 2^32 give the same sequence on every
    // run.
    uint32_t state = 12345;
    while (values.size() < count)
    {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly, and dividing by 2^24 puts them in 0 to 1. Shifted
        // by a half and scaled by 2.6, the samples span about -1.3 to 1.3, so a fair share lies
        // beyond full scale.
        values.push_back((static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 2.6f);
    }
    // Cuts the list to whole frames: 4001 values for two channels would become 4000. A count below
    // the length of the fixed list cuts into that list.
    values.resize(count - count % static_cast<size_t>(channels));
    return values;
}

struct OracleCase
{
    // Names the case's two files in the scratch folder, so it must be unique within the table.
    const char* name;
    int32_t inChannels;
    int32_t outChannels;
    PCMFormat format;
    DitherType dither;
    // Counts the input's interleaved values, before channels are doubled or merged.
    size_t sampleCount;
    int32_t rate;
};

TEST(WavWriter, BytesMatchTheIndependentModel)
{
    // Each integer format appears without dither, and all but signed8 with it too; mono to stereo
    // and stereo to mono are both covered. The 33 samples of s24_odd_size make 99 bytes of data,
    // an odd length, for which RIFF calls for a pad byte.
    const OracleCase cases[] = {
        { "separator_output", 2, 2, PCMFormat::float32, DitherType::triangular, 88200, 44100 },
        { "mono_to_stereo_float", 1, 2, PCMFormat::float32, DitherType::none, 4001, 48000 },
        { "stereo_to_mono_s16", 2, 1, PCMFormat::signed16, DitherType::none, 6000, 44100 },
        { "u8", 2, 2, PCMFormat::unsigned8, DitherType::none, 5000, 22050 },
        { "u8_dither", 1, 1, PCMFormat::unsigned8, DitherType::triangular, 5000, 8000 },
        { "s8", 1, 1, PCMFormat::signed8, DitherType::none, 5000, 8000 },
        { "s16", 2, 2, PCMFormat::signed16, DitherType::none, 5000, 44100 },
        { "s16_dither", 2, 2, PCMFormat::signed16, DitherType::triangular, 5000, 44100 },
        { "s24_odd_size", 1, 1, PCMFormat::signed24, DitherType::none, 33, 44100 },
        { "s24_dither", 2, 2, PCMFormat::signed24, DitherType::triangular, 5000, 96000 },
        { "s32", 2, 2, PCMFormat::signed32, DitherType::none, 5000, 44100 },
        { "s32_dither_mono_to_stereo", 1, 2, PCMFormat::signed32, DitherType::triangular, 3000, 44100 },
    };

    // Holds the inputs, the WAV files and the manifest together, and has to last until the script
    // has read them.
    TempDir dir;
    std::ostringstream manifest;
    manifest << "[";
    for (const OracleCase& c : cases)
    {
        afr::AudioData data;
        data.channelCount = c.inChannels;
        data.sampleRate = c.rate;
        data.samples = probeSamples(c.sampleCount, c.inChannels);
        const std::string input = dir.file(std::string(c.name) + ".f32");
        const std::string wav = dir.file(std::string(c.name) + ".wav");
        writeFloats(input, data.samples);
        ASSERT_EQ(afr::encode_wav_to_disk({ c.outChannels, c.format, c.dither }, data, wav), 0) << c.name;
        // The loop variable is a reference into the array, so its address equals the array's start
        // for the first case only; every later one gets a comma in front.
        manifest << (&c == cases ? "" : ",") << "{\"wav\":\"" << wav << "\",\"input\":\"" << input
                 << "\",\"inChannels\":" << c.inChannels << ",\"outChannels\":" << c.outChannels
                 << ",\"format\":\"" << formatName(c.format)
                 << "\",\"dither\":" << (c.dither == DitherType::triangular ? "true" : "false")
                 << ",\"rate\":" << c.rate << "}";
    }
    manifest << "]";
    const std::string manifestPath = dir.file("manifest.json");
    const std::string text = manifest.str();
    writeBytes(manifestPath, std::vector<uint8_t>(text.begin(), text.end()));

    // One run of the script covers all cases, and a nonzero exit status fails the test.
    EXPECT_EQ(runPython("wav_writer_oracle.py", "'" + manifestPath + "'"), 0);
}

// The dither noise must come out the same on each call, even for a second file written by the same
// process. The undithered third file has to differ, or the first comparison would also hold if
// dither were ignored.
TEST(WavWriter, DitheredFilesOfOneRecordAreIdentical)
{
    TempDir dir;
    const afr::AudioData data = record(2, 20000);
    const afr::EncoderParams params { 2, PCMFormat::signed16, DitherType::triangular };
    ASSERT_EQ(afr::encode_wav_to_disk(params, data, dir.file("a.wav")), 0);
    ASSERT_EQ(afr::encode_wav_to_disk(params, data, dir.file("b.wav")), 0);
    ASSERT_EQ(afr::encode_wav_to_disk({ 2, PCMFormat::signed16, DitherType::none }, data, dir.file("c.wav")),
              0);
    EXPECT_EQ(readBytes(dir.file("a.wav")), readBytes(dir.file("b.wav")));
    EXPECT_NE(readBytes(dir.file("a.wav")), readBytes(dir.file("c.wav")));
}

// Values beyond a format's range wrap around in the integer instead of saturating.
TEST(WavWriter, OutOfRangeValuesWrapAround)
{
    struct Case
    {
        PCMFormat format;
        float value;
        // The bytes expected in memory, lowest first; their number is also the size of one sample
        // in this format.
        std::vector<uint8_t> bytes;
    };
    // The unsigned8 rows follow value * 127 + 128, and signed16 scales by 32767, so 2.0 gives
    // 65534, which is 0xFFFE, or -2 when read back as signed. The 24- and 32-bit formats scale by
    // 2^23 and 2^31: 2.0 in signed32 is 2^32, whose low 32 bits are zero, and -2.5 in signed24
    // rounds to -3, stored as FD FF FF.
    const Case cases[] = {
        { PCMFormat::unsigned8, 1.0f, { 0xFF } },
        { PCMFormat::unsigned8, 1.01f, { 0x00 } },                     // 256.27 -> 256
        { PCMFormat::unsigned8, -1.02f, { 0xFE } },                    // -1.54 -> -2
        { PCMFormat::signed16, -1.0f, { 0x01, 0x80 } },                // -32767
        { PCMFormat::signed16, 2.0f, { 0xFE, 0xFF } },                 // 65534
        { PCMFormat::signed24, 1.0f, { 0x00, 0x00, 0x80 } },           // 2^23 -> -2^23
        { PCMFormat::signed24, 0.5f / 8388608, { 0x01, 0x00, 0x00 } }, // halves away from zero
        { PCMFormat::signed24, -2.5f / 8388608, { 0xFD, 0xFF, 0xFF } },
        { PCMFormat::signed32, 1.0f, { 0x00, 0x00, 0x00, 0x80 } },
        { PCMFormat::signed32, 2.0f, { 0x00, 0x00, 0x00, 0x00 } },
        { PCMFormat::signed32, -3.0f, { 0x00, 0x00, 0x00, 0x80 } }, // -3 * 2^31 mod 2^32
        { PCMFormat::signed32, 1.0e30f, { 0x00, 0x00, 0x00, 0x00 } },
        { PCMFormat::signed16, std::numeric_limits<float>::infinity(), { 0x00, 0x00 } },
    };
    for (const Case& c : cases)
    {
        // The filler byte occurs in none of the expected results, so a byte the converter doesn't
        // write shows up; a buffer of zeros would hide that in the rows that expect zeros.
        std::vector<uint8_t> out(c.bytes.size(), 0x5A);
        // Calls the converter directly with a single sample, since the writer turns away records
        // this short. Dither is off so that the bytes depend on the value alone.
        afr::ConvertFromFloat32(out.data(), &c.value, 1, c.format, DitherType::none);
        EXPECT_EQ(out, c.bytes) << formatName(c.format) << " " << c.value;
    }
}

} // namespace
