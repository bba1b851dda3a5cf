// The reader's front door and the WAV parser: extension lookup, every refusal message with
// the line it prints, the sample conversions at their extremes, and files whose stated
// sizes do not fit the file.

#include "separator/audio_file_io.hpp"
#include "separator/wav_decoder.hpp"
#include "separator/wav_writer.hpp"
#include "test_audio_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>

#include <sys/stat.h>

namespace
{

using namespace audio_test;

// Samples are expected interleaved, left then right for each frame. The cast to uint16_t keeps the
// two's complement bit pattern, so -30000 is stored as 35536 and reads back as -30000.
std::vector<uint8_t> stereo16(const std::vector<int16_t>& samples)
{
    Bytes b;
    for (int16_t s : samples)
        b.u16(static_cast<uint16_t>(s));
    return b.v;
}

// A valid 16-bit stereo file of 32 frames, 172 bytes: above the reader's 64-byte minimum.
std::vector<uint8_t> plainWav()
{
    // The total is 12 bytes of RIFF header, 24 of format chunk, 8 of data chunk header and 128 of
    // zero samples. Several refusal cases start from this file and damage one thing, so the length
    // and layout here feed their expected messages (172 declared).
    return riffWave({ fmtChunk({}), chunk("data", std::vector<uint8_t>(128, 0)) });
}

// Runs one load through the reader and hands back both things a refusal leaves behind: the
// exception text as the result and whatever went to stderr through `printed`. An empty result
// means the load threw nothing.
std::string loadMessage(const std::string& path, std::string& printed)
{
    afr::AudioFileIO io;
    afr::AudioData data;
    // googletest allows one stderr capture at a time, so it must be ended on both paths. The catch
    // swallows the exception, so GetCapturedStderr below runs whether or not Load threw.
    testing::internal::CaptureStderr();
    std::string message;
    try
    {
        io.Load(data, path);
    }
    catch (const std::exception& e)
    {
        message = e.what();
    }
    printed = testing::internal::GetCapturedStderr();
    return message;
}

// One bad input and the exact texts it must produce. The test puts the full stderr output together
// from `lineBefore`, the path and `message`, so neither text may be abbreviated.
struct RefusalCase
{
    // Also becomes the suffix of the test's name, so it must be unique in the list and hold only
    // letters and digits.
    const char* name;
    // The extension decides which decoder sees the bytes. The same junk is therefore used under
    // several names, and each name has its own expected message.
    const char* fileName;
    std::function<std::vector<uint8_t>()> contents; // empty function: no file at all
    const char* message;
    const char* lineBefore; // printed by the decoder ahead of the reader's own line
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

// Carries no state of its own. Each case builds its own directory and reader, so cases can run
// alone or in any order.
class ReaderRefusal : public testing::TestWithParam<RefusalCase>
{
};

// Both comparisons are for the whole string, so one extra or missing line on stderr fails the
// case. MissingWav, for instance, must print just "AudioFileIO::Load(<path>) caught internal
// exception: file not found" and a line end.
TEST_P(ReaderRefusal, ThrowsItsMessageAndPrintsOneLine)
{
    const RefusalCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file(c.fileName);
    // An empty std::function tests false, so the cases that give `{}` as contents never create the
    // file, and the path handed to the reader does not exist.
    if (c.contents)
        writeBytes(path, c.contents());

    std::string printed;
    EXPECT_EQ(loadMessage(path, printed), c.message);
    EXPECT_EQ(printed, std::string(c.lineBefore) + "AudioFileIO::Load(" + path +
                           ") caught internal exception: " + c.message + "\n");
}

// Replaces the first four bytes of a valid file and leaves the rest alone, including the size
// field after them. The header tag is then the one thing that can cause the refusal. `head` must
// have at least four characters.
std::vector<uint8_t> withHead(const char* head)
{
    std::vector<uint8_t> file = plainWav();
    std::copy(head, head + 4, file.begin());
    return file;
}

// Builds a one-block mono ADPCM file in which only the last byte of the block header varies. The
// format chunk declares 20 bytes: 16 of fields plus the 4 zeros passed as the next piece, which
// riffWave places directly after it. The fact count of 120 matches 60 code bytes at two samples
// each.
std::vector<uint8_t> adpcmWithHeaderByte(uint8_t fourth)
{
    Bytes block;
    // The shift puts `fourth` in the high byte, which is stored second. With 1 the value is
    // 0x0100, stored as 00 01: step index 0, then the byte under test. The block is 2 + 2 + 60 =
    // 64 bytes, equal to the block alignment.
    block.u16(0).u16(uint16_t(fourth) << 8).zeros(60); // predictor 0, index 0, then the byte under test
    return riffWave({ fmtChunk({ 17, 1, 44100, 64, 4, 20 }), Bytes().zeros(4).v,
                      chunk("fact", Bytes().u32(120).v), chunk("data", block.v) });
}

// The bytes depend only on their position, so each run feeds the decoders the same data and the
// expected messages stay stable. Byte 0 is 11 and byte 1 is 48; byte 8 is 307 ^ 1 = 306, cut to 50
// by the cast. A random filler could now and then begin like a real header.
std::vector<uint8_t> junk(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 37 + 11) ^ (i >> 3));
    return bytes;
}

// Used as a `lineBefore`, which is joined directly to the reader's own line, so the line end at
// its close has to stay.
const char* const kOpusNotFormat =
    "A purported Ogg Opus stream did not begin with an Ogg page, a purported header "
    "packet did not start with one of the required strings\n";

// The WAV cases each break one property of an otherwise consistent file, so that an earlier check
// does not refuse it with another message. Keep the chunk sizes consistent when adding one. The
// lambda at the end turns the case name into the test name, which then shows as
// Messages/ReaderRefusal with that suffix.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReaderRefusal,
    testing::Values(
        RefusalCase { "MissingWav", "absent.wav", {}, "file not found", "" },
        RefusalCase { "HeaderOnly", "short.wav",
                      [] {
                          // The headers alone come to 12 + 24 + 8 = 44 bytes, under the 64-byte
                          // minimum, so the file is refused for its size although its structure is
                          // well formed.
                          return riffWave({ fmtChunk({}), chunk("data", {}) });
                      },
                      "error reading file or file too small", "" },
        RefusalCase { "Rifx", "rifx.wav", [] { return withHead("RIFX"); },
                      "the audio reader doesn't support big endian files", "" },
        RefusalCase { "Ffir", "ffir.wav", [] { return withHead("FFIR"); },
                      "the audio reader doesn't support big endian files", "" },
        RefusalCase { "BadRiff", "riff.wav", [] { return withHead("JUNK"); },
                      "bad RIFF/RIFX/FFIR file header", "" },
        RefusalCase { "BadWave", "wave.wav",
                      []
                      {
                          // Bytes 8 to 11 hold the form type, after the RIFF tag and the size.
                          // Changing them leaves a proper RIFF file of another kind.
                          std::vector<uint8_t> f = plainWav();
                          std::copy_n("AVI ", 4, f.begin() + 8);
                          return f;
                      },
                      "bad WAVE header", "" },
        RefusalCase { "JunkAfterRiff", "tail.wav",
                      []
                      {
                          // The RIFF size field is not updated, so the header still accounts for
                          // 172 bytes while the file holds 173. One byte is the smallest surplus,
                          // which shows that no slack is granted.
                          std::vector<uint8_t> f = plainWav();
                          f.push_back(0);
                          return f;
                      },
                      "the file is longer than its header declares: 172 bytes declared, the file holds 173",
                      "" },
        RefusalCase { "CutShort", "cut.wav",
                      []
                      {
                          // The 28 bytes come off the end of the samples: 172 - 28 = 144. The
                          // result is still above the 64-byte minimum, so the length comparison is
                          // what refuses it and not the size check.
                          std::vector<uint8_t> f = plainWav();
                          f.erase(f.end() - 28, f.end()); // resize() here trips GCC's bounds warning at -O1
                          return f;
                      },
                      "the file is cut short: its header declares 172 bytes, the file holds 144", "" },
        RefusalCase { "NoFmt", "nofmt.wav",
                      [] { return riffWave({ chunk("data", std::vector<uint8_t>(128, 0)) }); },
                      "couldn't find fmt chunk", "" },
        RefusalCase { "SmallFmt", "smallfmt.wav",
                      []
                      {
                          // Two bytes less than the 16 that a plain format chunk needs.
                          Fmt f;
                          f.declaredSize = 14;
                          return riffWave({ fmtChunk(f), chunk("data", std::vector<uint8_t>(128, 0)) });
                      },
                      "format chunk too small", "" },
        RefusalCase { "FormatTagZero", "tag0.wav",
                      []
                      {
                          Fmt f;
                          f.tag = 0;
                          return riffWave({ fmtChunk(f), chunk("data", std::vector<uint8_t>(128, 0)) });
                      },
                      "unknown wave format", "" },
        RefusalCase { "ALaw", "alaw.wav",
                      []
                      {
                          // The number in the message is the tag from the file, so this case and
                          // the extensible one below differ only in where that tag is found.
                          Fmt f;
                          f.tag = 6;
                          return riffWave({ fmtChunk(f), chunk("data", std::vector<uint8_t>(128, 0)) });
                      },
                      "unsupported wave format: 6", "" },
        RefusalCase { "ExtensibleMuLaw", "extensible-mulaw.wav",
                      []
                      {
                          // The outer tag says only that the real coding is in the sub-format. The
                          // expected message names 7, not 65534, which proves that the sub-format
                          // was read before the refusal.
                          Fmt f;
                          f.tag = 65534;
                          f.declaredSize = 40;
                          // fmtChunk supplies the first 16 bytes, and the tail adds 2 + 2 + 4 + 2
                          // + 14 = 24. Together they make the 40 bytes set in `declaredSize`; if
                          // the two disagreed, the search for the data chunk would start at the
                          // wrong place.
                          auto fmt = fmtChunk(f);
                          // cbSize, valid bits, channel mask, then the sub-format's coding.
                          auto tail = Bytes().u16(22).u16(16).u32(3).u16(7).zeros(14).v;
                          fmt.insert(fmt.end(), tail.begin(), tail.end());
                          return riffWave({ fmt, chunk("data", std::vector<uint8_t>(128, 0)) });
                      },
                      "unsupported wave format: 7", "" },
        RefusalCase { "ExtensibleWithoutItsSubFormat", "extensible-short.wav",
                      []
                      {
                          // The tag promises a sub-format, but the chunk ends after the plain
                          // fields. The decoder must notice this before it reads the coding, or it
                          // would take bytes of the data chunk for it.
                          Fmt f;
                          f.tag = 65534;
                          return riffWave({ fmtChunk(f), chunk("data", std::vector<uint8_t>(128, 0)) });
                      },
                      "format chunk too small", "" },
        RefusalCase { "NoData", "nodata.wav",
                      [] {
                          // The samples sit under another tag, so the file has the usual length
                          // and the search has to walk over a whole chunk before it gives up.
                          return riffWave({ fmtChunk({}), chunk("LIST", std::vector<uint8_t>(128, 0)) });
                      },
                      "couldn't find data chunk", "" },
        RefusalCase { "AdpcmHeaderByte", "adpcm.wav", [] { return adpcmWithHeaderByte(1); },
                      "adpcm decode error", "" },
        // A frame of thousands of channels: more than any recording the separators take.
        RefusalCase {
            "ThousandsOfChannels", "wide.wav",
            []
            {
                // The block alignment follows the channel count, 2881 * 2 = 5762 bytes, and the
                // data holds 100 complete frames. Nothing but the number of channels is left to
                // refuse.
                Fmt f;
                f.channels = 2881;
                f.blockAlign = 2881 * 2;
                return riffWave({ fmtChunk(f), chunk("data", std::vector<uint8_t>(100 * 2881 * 2, 0)) });
            },
            "the recording has 2881 channels; at most 8 are read", "" },
        RefusalCase { "MissingFlac", "absent.flac", {}, "Unable to initialize FLAC decoder", "" },
        RefusalCase { "JunkFlac", "junk.flac", [] { return junk(4096); },
                      "FLAC decode exception FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC", "" },
        RefusalCase { "MissingOgg", "absent.ogg", {}, "Can't open file", "" },
        RefusalCase { "JunkOgg", "junk.ogg", [] { return junk(4096); }, "File is not a valid ogg vorbis file",
                      "OV_UNKNOWN_ERROR\n" },
        RefusalCase { "ChainedOgg", "chained.ogg", [] { return readBytes(fixture("chained.ogg")); },
                      "Unsupported: file contains multiple bitstreams", "OV_UNKNOWN_ERROR\n" },
        RefusalCase { "EmptyOgg", "empty.ogg", [] { return readBytes(fixture("empty.ogg")); },
                      "could not read any data", "" },
        RefusalCase { "EmptyOpus", "empty.opus", [] { return readBytes(fixture("empty.opus")); },
                      "could not read any data", "" },
        RefusalCase { "MissingOpus", "absent.opus", {}, "file not found", "" },
        RefusalCase { "TinyOpus", "tiny.opus", [] { return junk(63); },
                      "error reading file or file too small", "" },
        RefusalCase { "JunkOpus", "junk.opus", [] { return junk(4096); },
                      "File is not a valid ogg vorbis file", kOpusNotFormat },
        // Opened but refused by the second step: the memory stream must still be closed.
        RefusalCase { "OpusLastGranuleBeforeTheAudio", "badgranule.opus",
                      [] { return readBytes(fixture("opus_badgranule.opus")); }, "Could not open file",
                      "Unknown Error\n" },
        RefusalCase { "JunkMusepack", "junk.mpc", [] { return junk(4096); },
                      "could not initialize mpc demuxer", "" },
        RefusalCase { "JunkMpp", "junk.mpp", [] { return junk(4096); }, "could not initialize mpc demuxer",
                      "" },
        RefusalCase { "SilentMp3", "zeros.mp3", [] { return std::vector<uint8_t>(4096, 0); },
                      "mp3: could not read any data", "" },
        RefusalCase { "JunkWavPack", "junk.wv", [] { return junk(4096); }, "Not a WavPack file", "" }),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Paths that are no regular file, whatever their extension: refused at once with what they
// are. A named pipe without a writer would otherwise block the open for good.
TEST(ReaderRefusal, PathsThatAreNoRegularFile)
{
    // These entries need the file system and not file contents, so they cannot be rows of the
    // table above.
    TempDir dir;
    std::filesystem::create_directory(dir.file("folder.wav"));
    // A pipe that could not be made would leave a missing path and a different message later, so
    // the test stops here on failure.
    for (const char* name : { "pipe.wav", "pipe.flac", "pipe.ogg", "pipe.opus", "pipe.wv", "pipe.mp3" })
        ASSERT_EQ(mkfifo(dir.file(name).c_str(), 0600), 0);
    // /dev/zero never reports an end, so a reader that tried to take in the whole file through
    // this name would not finish.
    std::filesystem::create_symlink("/dev/zero", dir.file("device.wav"));

    const std::vector<std::pair<const char*, const char*>> cases = {
        { "folder.wav", "is a folder, not a file" }, { "pipe.wav", "is not a regular file" },
        { "pipe.flac", "is not a regular file" },    { "pipe.ogg", "is not a regular file" },
        { "pipe.opus", "is not a regular file" },    { "pipe.wv", "is not a regular file" },
        { "pipe.mp3", "is not a regular file" },     { "device.wav", "is not a regular file" },
    };
    for (const auto& [name, message] : cases)
    {
        std::string printed;
        EXPECT_EQ(loadMessage(dir.file(name), printed), message) << name;
        EXPECT_EQ(printed,
                  "AudioFileIO::Load(" + dir.file(name) + ") caught internal exception: " + message + "\n");
    }
    // ReadFile is called without the reader around it here, so it has to refuse a pipe itself and
    // cannot rely on Load having looked first.
    EXPECT_THROW(afr::ReadFile(dir.file("pipe.opus")), std::runtime_error);
}

// None of these files exists, yet the error is about the extension: the lookup comes before any
// access to the file. This refusal also stays off stderr, unlike those in the table.
TEST(ReaderRefusal, UnknownExtensionsThrowTheirOwnTypeAndPrintNothing)
{
    TempDir dir;
    afr::AudioFileIO io;
    // The last name has its final dot in the folder part, so its extension is "wav/file", which
    // matches no key. "trailing." yields an empty extension.
    for (const std::string name : { "a.txt", "noextension", "trailing.", "dir.wav/file" })
    {
        afr::AudioData data;
        testing::internal::CaptureStderr();
        EXPECT_THROW(io.Load(data, dir.file(name)), afr::UnsupportedExtensionEx) << name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
        // The query must agree with Load, so that a caller who asks first is not surprised by the
        // exception.
        EXPECT_FALSE(io.IsFileSupported(dir.file(name))) << name;
    }
    EXPECT_STREQ(afr::UnsupportedExtensionEx().what(), "Unsupported file extension");
}

TEST(AudioFileIO, ExtensionsInAnyCaseAreRead)
{
    TempDir dir;
    afr::AudioFileIO io;
    for (const std::string name : { "UPPER.WAV", "Mixed.Wav", "x.WAVE" })
    {
        writeBytes(dir.file(name), plainWav());
        afr::AudioData data;
        io.Load(data, dir.file(name));
        // 128 data bytes at 2 bytes a sample give 64 values: `samples` counts both channels, not
        // the 32 frames.
        EXPECT_EQ(data.samples.size(), 64u) << name;
        EXPECT_TRUE(io.IsFileSupported(dir.file(name))) << name;
    }
}

// Pins the plain text rule, which has no notion of folders. Callers depend on an odd result such
// as "2/noext" simply matching no decoder.
TEST(AudioFileIO, ExtensionIsTheTextAfterTheLastDotOfThePath)
{
    afr::AudioFileIO io;
    EXPECT_EQ(io.ParsePathForExtension("/a/b/song.mix.flac"), "flac");
    // The last dot belongs to the folder "v1.2", so everything after it is returned, slash
    // included.
    EXPECT_EQ(io.ParsePathForExtension("/a/v1.2/noext"), "2/noext");
    EXPECT_EQ(io.ParsePathForExtension("/a/b/noext"), "");
    EXPECT_EQ(io.ParsePathForExtension("x."), "");

    // Nine keys, in any case.
    for (const char* ext : { "wav", "wave", "wv", "flac", "ogg", "opus", "mpc", "mpp", "mp3" })
        EXPECT_NE(io.GetDecoderForExtension(ext), nullptr) << ext;
    // Compares pointers: within one reader, both spellings must lead to the same decoder object,
    // not merely to one of the same kind.
    EXPECT_EQ(io.GetDecoderForExtension("WAV"), io.GetDecoderForExtension("wav"));
    EXPECT_EQ(io.GetDecoderForExtension("FLAC"), io.GetDecoderForExtension("flac"));
    // An unknown extension gives a null pointer here and no exception, so direct callers have to
    // check the result.
    EXPECT_EQ(io.GetDecoderForExtension("aiff"), nullptr);
}

// Uses non-zero samples, so a wrong byte order or scale would show, which the silent files in the
// other extension test cannot reveal.
TEST(AudioFileIO, WaveExtensionReadsAsWav)
{
    TempDir dir;
    std::vector<int16_t> samples(64);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(i * 1000 - 30000);
    writeBytes(dir.file("x.wave"), riffWave({ fmtChunk({}), chunk("data", stereo16(samples)) }));

    afr::AudioFileIO io;
    afr::AudioData data;
    io.Load(data, dir.file("x.wave"));
    ASSERT_EQ(data.samples.size(), 64u);
    // Sample 5 is 5 * 1000 - 30000 = -25000, about -0.763 after division by 32767. Exact equality
    // is meant: the test does the same float division.
    EXPECT_EQ(data.samples[5], static_cast<float>(samples[5]) / 32767.0f);
    EXPECT_EQ(data.channelCount, 2);
    EXPECT_EQ(data.sampleRate, 44100);
}

// ---------------------------------------------------------------------------------------
// Conversions at the edges of each format.

struct ConversionCase
{
    // Used as the test name's suffix as well, so it is limited to letters and digits.
    const char* name;
    uint16_t tag;
    uint16_t bits;
    // Must hold one encoded sample of `bits` / 8 bytes, low byte first, for each entry of
    // `expected`.
    std::vector<uint8_t> sampleBytes; // mono
    afr::PCMFormat format;
    // Compared for exact equality, so the values are written as the same float arithmetic that
    // gives the scaled sample, not as rounded decimals.
    std::vector<float> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ConversionCase& c, std::ostream* os)
{
    *os << c.name;
}

class WavConversion : public testing::TestWithParam<ConversionCase>
{
};

// Gives the decoder a buffer directly, without a file or the extension lookup. The format, the
// frame size, the sample count and the exact values are all checked.
TEST_P(WavConversion, ReadsEdgeValues)
{
    const ConversionCase& c = GetParam();
    // With one channel a frame is a single sample, so this width is also the block alignment. For
    // 24 bits it is 3.
    const uint16_t width = c.bits / 8;
    // Repeat the samples so the file passes the reader's 64-byte minimum.
    std::vector<uint8_t> body;
    for (int i = 0; i < 8; ++i)
        body.insert(body.end(), c.sampleBytes.begin(), c.sampleBytes.end());

    afr::WavDecoder decoder;
    afr::AudioData data;
    decoder.LoadFromBuffer(
        data, riffWave({ fmtChunk({ c.tag, 1, 8000, width, c.bits, 16 }), chunk("data", body) }));
    EXPECT_EQ(data.sourceFormat, c.format);
    EXPECT_EQ(data.frameSize, width);
    // The length covers all eight copies, while the loop below compares the values of the first
    // copy only.
    ASSERT_EQ(data.samples.size(), c.expected.size() * 8);
    for (size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_EQ(data.samples[i], c.expected[i]) << i;
}

// An extensible file says in its sub-format whether its 32-bit samples are floats.
TEST(WavExtensible, TakesItsCodingFromTheSubFormat)
{
    // Both rounds use the same bytes and differ only in the coding. 00 00 80 3F is 0x3F800000: the
    // float 1.0 under coding 3, or the integer 1065353216 under coding 1, which scales to
    // 0.49609375.
    for (const auto& [coding, format, value] :
         { std::tuple { 3, afr::PCMFormat::float32, 1.0f },
           std::tuple { 1, afr::PCMFormat::signed32, 1065353216.0f / 2147483648.0f } })
    {
        auto fmt = fmtChunk({ 65534, 1, 8000, 4, 32, 40 });
        // These 24 bytes complete the 40 declared above, after the 16 that fmtChunk writes. The
        // coding is the first two bytes of the 16-byte sub-format; the other 14 are left zero.
        const auto tail = Bytes().u16(22).u16(32).u32(4).u16(static_cast<uint32_t>(coding)).zeros(14).v;
        fmt.insert(fmt.end(), tail.begin(), tail.end());
        std::vector<uint8_t> body;
        for (int i = 0; i < 16; ++i)
            body.insert(body.end(), { 0x00, 0x00, 0x80, 0x3F });
        afr::WavDecoder decoder;
        afr::AudioData data;
        decoder.LoadFromBuffer(data, riffWave({ fmt, chunk("data", body) }));
        EXPECT_EQ(data.sourceFormat, format) << coding;
        ASSERT_EQ(data.samples.size(), 16u);
        EXPECT_EQ(data.samples[0], value) << coding;
    }
}

// The scales differ by format, and the expected values pin that. 16-bit samples divide by 32767,
// so the lowest one lands just under -1, while 24-bit and wider integers divide by a power of two
// and reach -1 exactly. Unsigned 8-bit is centred on 128, which must give 0. The uneven bytes of
// the Int64 case would expose a wrong byte order.
INSTANTIATE_TEST_SUITE_P(
    Formats, WavConversion,
    testing::Values(
        ConversionCase { "Unsigned8",
                         1,
                         8,
                         { 0, 128, 255 },
                         afr::PCMFormat::unsigned8,
                         { -128.0f * 0.007874016f, 0.0f, 127.0f * 0.007874016f } },
        ConversionCase { "Signed16",
                         1,
                         16,
                         { 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF },
                         afr::PCMFormat::signed16,
                         { -32768.0f / 32767.0f, 1.0f, -1.0f / 32767.0f } },
        ConversionCase { "Signed24",
                         1,
                         24,
                         { 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00 },
                         afr::PCMFormat::signed24,
                         { -1.0f, 8388607.0f / 8388608.0f, 1.0f / 8388608.0f } },
        // The same four bytes: an integer with tag 1, the float 1.0 with tag 3.
        ConversionCase { "Int32",
                         1,
                         32,
                         { 0x00, 0x00, 0x80, 0x3F },
                         afr::PCMFormat::signed32,
                         { 1065353216.0f / 2147483648.0f } },
        ConversionCase { "Float32", 3, 32, { 0x00, 0x00, 0x80, 0x3F }, afr::PCMFormat::float32, { 1.0f } },
        ConversionCase { "Float64",
                         3,
                         64,
                         { 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F },
                         afr::PCMFormat::float64,
                         { static_cast<float>(0.1) } },
        // 64-bit integers scale by 2^-63 like the narrower ones.
        ConversionCase { "Int64",
                         1,
                         64,
                         { 1, 2, 3, 4, 5, 6, 7, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x80 },
                         afr::PCMFormat::signed64,
                         { static_cast<float>(0x4007060504030201LL / 9223372036854775808.0), -1.0f } }),
    [](const testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.name); });

// Bit depths between the byte sizes are stored left-justified in the container the block
// alignment gives; depths no container holds are refused, never read in some earlier
// file's format.
struct BitDepthCase
{
    // Becomes the test name's suffix, so letters and digits only.
    const char* name;
    uint16_t tag;
    // The depth the header states, which may be less than the container holds. The samples are
    // still scaled by the full container.
    uint16_t bits;
    uint16_t container; // bytes per sample (the block alignment of a mono file)
    std::vector<uint8_t> sampleBytes;
    // Checked only for accepted files; in the refused rows it is a filler, since the test returns
    // before comparing it.
    afr::PCMFormat format;
    std::vector<float> expected; // empty: refused with `message`
    const char* message;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the struct.
void PrintTo(const BitDepthCase& c, std::ostream* os)
{
    *os << c.name;
}

class WavBitDepth : public testing::TestWithParam<BitDepthCase>
{
};

// One test covers both outcomes, and an empty `expected` selects the refusal branch. A row that
// should be read must therefore list at least one value, or it would be taken for a refusal.
TEST_P(WavBitDepth, ReadsTheContainerOrRefuses)
{
    const BitDepthCase& c = GetParam();
    std::vector<uint8_t> body;
    for (int i = 0; i < 16; ++i)
        body.insert(body.end(), c.sampleBytes.begin(), c.sampleBytes.end());
    const auto file =
        riffWave({ fmtChunk({ c.tag, 1, 8000, c.container, c.bits, 16 }), chunk("data", body) });

    afr::WavDecoder decoder;
    afr::AudioData data;
    // None of the accepted rows expects float32, so a decoder that left this field untouched would
    // fail the format check below.
    data.sourceFormat = afr::PCMFormat::float32; // what an earlier file left
    if (c.expected.empty())
    {
        try
        {
            decoder.LoadFromBuffer(data, file);
            // Reached only if no exception came. It records the failure, so a wrongly accepted
            // file cannot pass unnoticed.
            ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
        return;
    }
    decoder.LoadFromBuffer(data, file);
    EXPECT_EQ(data.sourceFormat, c.format);
    ASSERT_EQ(data.samples.size(), c.expected.size() * 16);
    for (size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_EQ(data.samples[i], c.expected[i]) << i;
}

// Left-justified means that the unused low bits are zero: 2047 in 12 bits is stored as 2047 * 16 =
// 32752, bytes F0 7F. The two 20-bit rows show that the block alignment picks the format, 3 bytes
// giving signed24 and 4 giving signed32. Bits12In8 and Bits40In32 state more bits than their
// container has.
INSTANTIATE_TEST_SUITE_P(
    Depths, WavBitDepth,
    testing::Values(
        // -2048 and 2047 in 12 bits, shifted up by 4 as stored.
        BitDepthCase { "Bits12In16",
                       1,
                       12,
                       2,
                       { 0x00, 0x80, 0xF0, 0x7F },
                       afr::PCMFormat::signed16,
                       { -32768.0f / 32767.0f, 32752.0f / 32767.0f },
                       "" },
        BitDepthCase { "Bits20In24",
                       1,
                       20,
                       3,
                       { 0x00, 0x00, 0x80, 0xF0, 0xFF, 0x7F },
                       afr::PCMFormat::signed24,
                       { -1.0f, 8388592.0f / 8388608.0f },
                       "" },
        BitDepthCase {
            "Bits20In32", 1, 20, 4, { 0x00, 0x00, 0x00, 0x80 }, afr::PCMFormat::signed32, { -1.0f }, "" },
        BitDepthCase {
            "Bits0", 1, 0, 2, { 0, 0 }, afr::PCMFormat::unknownFormat, {}, "unsupported bits per sample: 0" },
        BitDepthCase { "Bits12In8",
                       1,
                       12,
                       1,
                       { 0, 0 },
                       afr::PCMFormat::unknownFormat,
                       {},
                       "unsupported bits per sample: 12" },
        BitDepthCase { "Bits40In32",
                       1,
                       40,
                       4,
                       { 0, 0, 0, 0 },
                       afr::PCMFormat::unknownFormat,
                       {},
                       "unsupported bits per sample: 40" },
        BitDepthCase { "FloatTagBits20",
                       3,
                       20,
                       3,
                       { 0, 0, 0 },
                       afr::PCMFormat::unknownFormat,
                       {},
                       "unsupported bits per sample: 20" }),
    [](const testing::TestParamInfo<BitDepthCase>& info) { return std::string(info.param.name); });

TEST(WavDecoder, ThirtySecondsOfStereo16)
{
    TempDir dir;
    // 30 seconds at 44100 frames a second. The division comes out whole, which is why the length
    // can be compared exactly below.
    const uint32_t frames = 1323000;
    writeBytes(dir.file("long.wav"),
               riffWave({ fmtChunk({}), chunk("data", std::vector<uint8_t>(frames * 4, 0)) }));
    afr::AudioFileIO io;
    afr::AudioData data;
    io.Load(data, dir.file("long.wav"));
    EXPECT_EQ(data.lengthSeconds, 30.0);
    // The size of a whole frame in bytes, 2 channels of 2 bytes, and not of a single sample.
    EXPECT_EQ(data.frameSize, 4u);
    EXPECT_EQ(data.samples.size(), 2u * frames);
}

// Round trip through the writer, a file and the reader. Float samples must come back bit for bit,
// so the dither type passed to the writer must have no effect on them.
TEST(WavDecoder, ReadsBackTheWritersFloatFile)
{
    TempDir dir;
    afr::AudioData written;
    written.channelCount = 2;
    written.sampleRate = 44100;
    // The factor 1.5 takes the sine beyond full scale, so clipping to the range -1 to 1 on either
    // side would break the equality below. The 1000 values are 500 stereo frames.
    for (int i = 0; i < 1000; ++i)
        written.samples.push_back(std::sin(0.01f * static_cast<float>(i)) * 1.5f);
    ASSERT_EQ(afr::encode_wav_to_disk({ 2, afr::PCMFormat::float32, afr::DitherType::triangular }, written,
                                      dir.file("out.wav")),
              0);

    afr::AudioFileIO io;
    afr::AudioData read;
    io.Load(read, dir.file("out.wav"));
    EXPECT_EQ(read.sourceFormat, afr::PCMFormat::float32);
    EXPECT_EQ(read.samples, written.samples);
    EXPECT_EQ(read.channelCount, 2);
    EXPECT_EQ(read.frameSize, 8u);
}

// ---------------------------------------------------------------------------------------
// Stated sizes that do not fit the file: refused with a message or limited to the file,
// never read past the end or allocated from.

struct ForgedCase
{
    const char* name;
    // A function and not the bytes themselves, so each file is built only when its own test runs.
    std::function<std::vector<uint8_t>()> file;
    const char* message;        // empty: the file is read
    // Counts single values over all channels. The refused rows put 0 here, and it is not looked at
    // for them.
    size_t expectedSampleCount; // when read
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ForgedCase& c, std::ostream* os)
{
    *os << c.name;
}

class WavForgedSizes : public testing::TestWithParam<ForgedCase>
{
};

// Either the exact message or the exact number of samples is required, so a file that is quietly
// read in part cannot pass as a refusal.
TEST_P(WavForgedSizes, StayInsideTheFile)
{
    const ForgedCase& c = GetParam();
    afr::WavDecoder decoder;
    afr::AudioData data;
    if (std::string(c.message).empty())
    {
        decoder.LoadFromBuffer(data, c.file());
        EXPECT_EQ(data.samples.size(), c.expectedSampleCount);
    }
    else
    {
        try
        {
            decoder.LoadFromBuffer(data, c.file());
            ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Writes whatever the format fields say next to a body of any length; nothing here makes the two
// agree, which is what the cases need.
std::vector<uint8_t> withData(const Fmt& f, const std::vector<uint8_t>& body)
{
    return riffWave({ fmtChunk(f), chunk("data", body) });
}

// Mono IMA ADPCM with 64-byte blocks: 4 header bytes then 60 bytes of codes, 120 samples
// a block.
std::vector<uint8_t> adpcm(std::vector<std::vector<uint8_t>> extraChunks, size_t blocks,
                           uint8_t stepIndex = 0)
{
    // Each block starts with its own predictor and step index, so a block can be decoded without
    // the one before it. `extraChunks` go between the format and the data chunk; passing none
    // leaves the fact chunk out.
    Bytes data;
    for (size_t b = 0; b < blocks; ++b)
    {
        // The step index fills the low byte of the second value, which leaves the header's fourth
        // byte zero. That byte must be 0, as the AdpcmHeaderByte case shows, so only the index can
        // be at fault here.
        data.u16(0).u16(stepIndex);
        // Each byte packs two 4-bit codes, both 0x7, the largest upward step. 60 bytes give 120
        // samples.
        for (int i = 0; i < 60; ++i)
            data.v.push_back(0x77);
    }
    std::vector<std::vector<uint8_t>> chunks { fmtChunk({ 17, 1, 8000, 64, 4, 16 }) };
    chunks.insert(chunks.end(), extraChunks.begin(), extraChunks.end());
    chunks.push_back(chunk("data", data.v));
    return riffWave(chunks);
}

// The body is a single 32-bit count of frames, which the decoder compares with what the data can
// supply.
std::vector<uint8_t> fact(uint32_t frames)
{
    return chunk("fact", Bytes().u32(frames).v);
}

// Rows with a message must be refused and the others read. For the ADPCM rows, two blocks supply
// 240 samples: a count of 0xFFFFFFF0 is refused, and a count of 10 shortens the output. The step
// index 89 is one past the last valid one, 88.
INSTANTIATE_TEST_SUITE_P(
    Cases, WavForgedSizes,
    testing::Values(
        ForgedCase { "DataSizeBeyondFile",
                     []
                     {
                         std::vector<uint8_t> f = withData({}, std::vector<uint8_t>(100, 0));
                         // The size field is the four bytes just before the 100 bytes of samples:
                         // 144 - 100 - 4 = 40.
                         const size_t sizeField = f.size() - 100 - 4;
                         f[sizeField] = f[sizeField + 1] = f[sizeField + 2] =
                             0xF0; // 0xF0F0F0..: far past the end
                         // The highest byte comes last, so the stated size is 0xFFF0F0F0, more
                         // than four billion. The decoder must limit it to the 100 bytes present,
                         // which are the 50 expected samples.
                         f[sizeField + 3] = 0xFF;
                         return f;
                     },
                     "", 50 },
        ForgedCase { "FmtFieldsPastTheEnd",
                     []
                     {
                         // The format chunk comes last and declares 16 bytes, but the file ends
                         // after the first 4. Trusting the declared size would read the remaining
                         // fields beyond the buffer.
                         std::vector<uint8_t> f = riffWave({ chunk("data", std::vector<uint8_t>(64, 0)),
                                                             Bytes().tag("fmt ").u32(16).u16(1).u16(2).v });
                         return f;
                     },
                     "format chunk too small", 0 },
        ForgedCase { "DataTagAtTheVeryEnd",
                     [] {
                         // The tag is the last thing in the file and has no size field after it,
                         // so a search that matched on the tag alone would read a size from beyond
                         // the end.
                         return riffWave({ fmtChunk({}), chunk("LIST", std::vector<uint8_t>(64, 0)),
                                           Bytes().tag("data").v });
                     },
                     "couldn't find data chunk", 0 },
        ForgedCase { "NoChannels",
                     [] {
                         // The fields are tag, channels, rate, block alignment, bits and declared
                         // size. Only the channel count is wrong here.
                         return withData({ 1, 0, 44100, 4, 16, 16 }, std::vector<uint8_t>(64, 0));
                     },
                     "invalid channel count or block alignment", 0 },
        ForgedCase { "ZeroBlockAlignment",
                     [] {
                         return withData({ 1, 2, 44100, 0, 16, 16 }, std::vector<uint8_t>(64, 0));
                     },
                     "invalid channel count or block alignment", 0 },
        ForgedCase { "BlockAlignmentBelowAFrame",
                     [] {
                         // Two channels of 16 bits need 4 bytes a frame, and 1 is stated. It is
                         // not zero, so it passes the check of the two cases above and needs one
                         // of its own.
                         return withData({ 1, 2, 44100, 1, 16, 16 }, std::vector<uint8_t>(64, 0));
                     },
                     "block alignment too small for the sample format", 0 },
        ForgedCase { "AdpcmHugeFactCount", [] { return adpcm({ fact(0xFFFFFFF0u) }, 2); },
                     "fact chunk frame count exceeds the data", 0 },
        ForgedCase { "AdpcmWithoutFact", [] { return adpcm({}, 2); }, "couldn't find fact chunk", 0 },
        ForgedCase { "AdpcmFactValuePastTheEnd",
                     []
                     {
                         // Starts from a file without a fact chunk and appends only that chunk's
                         // tag and size, so the 4 bytes it promises would lie past the end.
                         std::vector<uint8_t> f = adpcm({}, 2);
                         Bytes tail;
                         tail.tag("fact").u32(4);
                         f.insert(f.end(), tail.v.begin(), tail.v.end());
                         // The RIFF size leaves out its own 8-byte header. It is brought up to
                         // date so that the file's length agrees with its header and the
                         // incomplete fact chunk remains the only defect.
                         const uint32_t riff = static_cast<uint32_t>(f.size() - 8);
                         std::memcpy(f.data() + 4, &riff, 4);
                         return f;
                     },
                     "couldn't find fact chunk", 0 },
        ForgedCase { "AdpcmStepIndexPastTable", [] { return adpcm({ fact(240) }, 2, 89); },
                     "adpcm decode error", 0 },
        ForgedCase { "AdpcmBlockShorterThanHeaders",
                     []
                     {
                         // Two channels need 4 header bytes each, 8 in all, but a block has only
                         // 4. Subtracting the headers from the block size without a check would go
                         // below zero.
                         return riffWave({ fmtChunk({ 17, 2, 8000, 4, 4, 16 }), fact(4),
                                           chunk("data", std::vector<uint8_t>(64, 0)) });
                     },
                     "adpcm decode error", 0 },
        ForgedCase { "EmptyDataChunk",
                     []
                     {
                         // An empty data chunk is valid and gives no samples, not an error. The
                         // LIST chunk keeps the file above the minimum size.
                         return riffWave({ fmtChunk({ 3, 2, 44100, 8, 32, 16 }),
                                           chunk("LIST", std::vector<uint8_t>(64, 0)), chunk("data", {}) });
                     },
                     "", 0 },
        // The blocks decode 240 samples; the fact count asks for 10 and gets exactly that.
        ForgedCase { "AdpcmFactShorterThanBlocks", [] { return adpcm({ fact(10) }, 2); }, "", 10 }),
    [](const testing::TestParamInfo<ForgedCase>& info) { return std::string(info.param.name); });

// Checks the output samples of the ADPCM decoder by hand. The predictor in the block header is
// only the starting value and is not output, so a block gives 120 samples and not 121.
TEST(WavDecoder, AdpcmBlocksFollowEachOtherAtTheirStride)
{
    // Two mono blocks of 120 codes each; code 0x7 from predictor 0 and index 0 rises by
    // known steps, and the second block starts from its own header again.
    afr::WavDecoder decoder;
    afr::AudioData data;
    decoder.LoadFromBuffer(data, adpcm({ fact(240) }, 2));
    ASSERT_EQ(data.samples.size(), 240u);
    // step 7: difference 7/8 + 7 + 3 + 1 = 11 -> first sample 11; index moves to 8 (step 16).
    EXPECT_EQ(data.samples[0], 11.0f / 32767.0f);
    // The step is now 16, so the same code adds 2 + 16 + 8 + 4 = 30, and the second sample is 41.
    EXPECT_EQ(data.samples[1], (11.0f + 16 / 8 + 16 + 8 + 4) / 32767.0f);
    // Sample 120 is the first of the second block, which begins 64 bytes into the data. Carrying
    // the predictor or the index over from the first block, or starting at a wrong offset, would
    // break this and the next check.
    EXPECT_EQ(data.samples[120], data.samples[0]);
    EXPECT_EQ(data.samples[239], data.samples[119]);
    // 240 mono frames at 8000 a second are 0.03 seconds, so the length comes from the decoded
    // frames and not from the number of data bytes.
    EXPECT_FLOAT_EQ(static_cast<float>(data.lengthSeconds), 240.0f / 8000.0f);
}

} // namespace
