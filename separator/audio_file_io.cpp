/*
 * Turns an audio file on disk into float samples by handing it to the decoder registered for its
 * extension. The constructor fills a table keyed by lowercase extension; a load looks the path up
 * there, checks what kind of file it names, then lets the chosen decoder fill the caller's record.
 * The other functions are shared helpers for decoders: reading a whole file, mapping bit depths to
 * formats, scaling integer samples to floats and refusing too many frames or channels. The length
 * limit is stored in each decoder, so it has to be set before the load it should govern.
 */
#include "separator/audio_file_io.hpp"

#include "separator/audio_decoders.hpp"
#include "separator/wav_decoder.hpp"

#include "separator/regular_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>

namespace afr
{

namespace
{

// The 8-bit and 16-bit scales divide by the largest positive value, so full positive scale gives
// about 1.0 and the lowest code falls slightly below -1: -128 / 127 is about -1.008. The wider
// integer formats divide by a power of two, so their lowest code gives exactly -1.
constexpr float kInv127 = 0.007874016f;
constexpr float kInv2Pow23 = 1.0f / 8388608.0f;
constexpr float kInv2Pow31 = 1.0f / 2147483648.0f;
constexpr double kInv2Pow63 = 1.0 / 9223372036854775808.0;

// Changes only the bytes A to Z, whatever the locale, so the bytes of a UTF-8 character pass
// through intact.
std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Bit 23 is the sign: 0xFFFFFF becomes 16777215 - 16777216 = -1, and 0x800000 becomes -8388608.
// Masking first means a value whose top byte is already sign-filled gives the same result.
int32_t signExtend24(uint32_t low24)
{
    low24 &= 0xFFFFFFu;
    return (low24 & 0x800000u) ? static_cast<int32_t>(low24) - 0x1000000 : static_cast<int32_t>(low24);
}

// Copies through memcpy because a sample may start at an unaligned address. The bytes are taken in
// the host's order, so the result is little-endian only on a little-endian machine.
template <typename T> T loadLittleEndian(const uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

int GetFormatBitsPerSample(PCMFormat format)
{
    switch (format)
    {
    case PCMFormat::unsigned8:
    case PCMFormat::signed8:
        return 8;
    case PCMFormat::signed16:
        return 16;
    case PCMFormat::signed24:
        return 24;
    case PCMFormat::signed32:
    case PCMFormat::float32:
        return 32;
    case PCMFormat::signed64:
    case PCMFormat::float64:
        return 64;
    case PCMFormat::unknownFormat:
        return 0;
    }
    return 0;
}

// isSigned matters only at 8 bits and isFloat only at 32 and 64; elsewhere they are ignored, so 24
// bits with isFloat set still gives signed24.
PCMFormat MakeFormatForBits(int bits, bool isFloat, bool isSigned)
{
    switch (bits)
    {
    case 8:
        return isSigned ? PCMFormat::signed8 : PCMFormat::unsigned8;
    case 16:
        return PCMFormat::signed16;
    case 24:
        return PCMFormat::signed24;
    case 32:
        return isFloat ? PCMFormat::float32 : PCMFormat::signed32;
    case 64:
        return isFloat ? PCMFormat::float64 : PCMFormat::signed64;
    default:
        return PCMFormat::unknownFormat;
    }
}

// `count` is in samples, not frames or bytes: 100 stereo frames of signed24 are 200 samples and
// read 600 source bytes.
void ConvertToFloat32(float* output, const uint8_t* source, size_t count, PCMFormat format)
{
    switch (format)
    {
    case PCMFormat::unsigned8:
        for (size_t i = 0; i < count; ++i)
            output[i] = static_cast<float>(static_cast<int>(source[i]) - 128) * kInv127;
        break;
    case PCMFormat::signed8:
        for (size_t i = 0; i < count; ++i)
            output[i] = static_cast<float>(static_cast<int8_t>(source[i])) * kInv127;
        break;
    case PCMFormat::signed16:
        for (size_t i = 0; i < count; ++i)
            output[i] = static_cast<float>(loadLittleEndian<int16_t>(source + 2 * i)) / 32767.0f;
        break;
    case PCMFormat::signed24:
        for (size_t i = 0; i < count; ++i)
        {
            const uint8_t* p = source + 3 * i;
            // The lowest byte comes first: 00 00 80 assembles to 0x800000, which scales to -1.0.
            const uint32_t raw = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
            output[i] = static_cast<float>(signExtend24(raw)) * kInv2Pow23;
        }
        break;
    case PCMFormat::signed32:
        for (size_t i = 0; i < count; ++i)
            output[i] = static_cast<float>(loadLittleEndian<int32_t>(source + 4 * i)) * kInv2Pow31;
        break;
    // Float input is neither scaled nor clamped, so values beyond -1 to 1 reach the output as they
    // are.
    case PCMFormat::float32:
        if (count != 0) // an empty record has no storage to copy into
            std::memcpy(output, source, count * sizeof(float));
        break;
    case PCMFormat::float64:
        for (size_t i = 0; i < count; ++i)
            output[i] = static_cast<float>(loadLittleEndian<double>(source + 8 * i));
        break;
    case PCMFormat::signed64:
        for (size_t i = 0; i < count; ++i)
            output[i] = static_cast<float>(static_cast<double>(loadLittleEndian<int64_t>(source + 8 * i)) *
                                           kInv2Pow63);
        break;
    case PCMFormat::unknownFormat:
        break;
    }
}

// signed24 is sign-extended again here, so the top byte of each integer has no effect. Formats
// outside the three handled leave the output unwritten, without an error.
void ConvertToFloat32(float* output, const int32_t* source, size_t count, PCMFormat format)
{
    switch (format)
    {
    case PCMFormat::signed16:
        for (size_t i = 0; i < count; ++i)
            output[i] = static_cast<float>(source[i]) / 32767.0f;
        break;
    case PCMFormat::signed24:
        for (size_t i = 0; i < count; ++i)
            output[i] = static_cast<float>(signExtend24(static_cast<uint32_t>(source[i]))) * kInv2Pow23;
        break;
    case PCMFormat::signed32:
        for (size_t i = 0; i < count; ++i)
            output[i] = static_cast<float>(source[i]) * kInv2Pow31;
        break;
    default:
        break;
    }
}

void ConvertToFloat32(float* output, const int16_t* source, size_t count, PCMFormat format)
{
    if (format != PCMFormat::signed16)
        return;
    for (size_t i = 0; i < count; ++i)
        output[i] = static_cast<float>(source[i]) / 32767.0f;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::string why;
    const int fd = OpenRegularFile(path, why);
    if (fd < 0)
        throw std::runtime_error(why);
    // On success the stream owns the descriptor and closes it; when fdopen fails the descriptor is
    // still ours and must be closed by hand.
    std::unique_ptr<std::FILE, FileCloser> file(fdopen(fd, "rb"));
    if (!file)
    {
        ::close(fd);
        throw std::runtime_error("file not found");
    }

    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        throw std::runtime_error("error reading file or file too small");
    // ftell reports failure as -1, which the size test below also catches.
    const long size = std::ftell(file.get());
    if (size < 64)
        throw std::runtime_error("error reading file or file too small");
    std::rewind(file.get());

    std::vector<uint8_t> bytes(static_cast<size_t>(size), 0);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (got == 0)
        throw std::runtime_error("error reading file or file too small");
    return bytes;
}

// A limit of zero or less becomes the largest uint64_t, so CheckLength then never refuses.
// Otherwise the product is truncated: 600 seconds at 44100 Hz allow 26460000 frames.
uint64_t BaseDecoder::MaximumFrames(int32_t sampleRate) const
{
    if (maximumSeconds <= 0.0)
        return std::numeric_limits<uint64_t>::max();
    // A stream without a sensible rate is held to the highest common one.
    const double rate = sampleRate > 0 ? sampleRate : 192000.0;
    return static_cast<uint64_t>(maximumSeconds * rate);
}

// A recording exactly at the limit passes. The limit is kept in seconds but reported in minutes,
// so 5400 appears as 90.
void BaseDecoder::CheckLength(uint64_t frames, int32_t sampleRate) const
{
    if (frames <= MaximumFrames(sampleRate))
        return;
    std::ostringstream text;
    text << "the recording is longer than " << maximumSeconds / 60.0
         << " minutes, the longest this program reads";
    throw std::runtime_error(text.str());
}

// Only the upper bound is tested: 8 channels pass and 9 throw, while zero and negative counts pass
// too, so a caller has to reject those itself.
void BaseDecoder::CheckChannels(int64_t channels)
{
    if (channels <= kMaximumChannels)
        return;
    throw std::runtime_error("the recording has " + std::to_string(channels) + " channels; at most " +
                             std::to_string(kMaximumChannels) + " are read");
}

AudioFileIO::AudioFileIO()
{
    AddDecoderToTable(std::make_shared<WavDecoder>());
    AddDecoderToTable(std::make_shared<WavPackDecoder>());
    AddDecoderToTable(std::make_shared<FlacDecoder>());
    AddDecoderToTable(std::make_shared<VorbisDecoder>());
    AddDecoderToTable(std::make_shared<OpusDecoder>());
    AddDecoderToTable(std::make_shared<MusepackDecoder>());
    AddDecoderToTable(std::make_shared<Mp3Decoder>());
}

// A decoder with several extensions is stored once per extension as the same shared object, so
// "mpc" and "mpp" lead to one instance. Keys are lowercased to match the lookups, and a second
// claim on an extension throws instead of replacing the first.
void AudioFileIO::AddDecoderToTable(std::shared_ptr<BaseDecoder> decoder)
{
    for (const std::string& claimed : decoder->GetSupportedFileExtensions())
    {
        const std::string extension = lowerAscii(claimed);
        if (decoders.count(extension) != 0)
            throw std::runtime_error("decoder already exists for extension");
        decoders[extension] = decoder;
    }
}

// Keeps the case of the text and searches the whole path, not just the file name: "a.b/song" gives
// "b/song". A path with no dot, or ending in one, gives an empty string.
std::string AudioFileIO::ParsePathForExtension(const std::string& path) const
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return {};
    return path.substr(dot + 1);
}

bool AudioFileIO::IsFileSupported(const std::string& path) const
{
    return decoders.count(lowerAscii(ParsePathForExtension(path))) != 0;
}

// A decoder held under two extensions receives the value twice, which is harmless because it is a
// plain assignment.
void AudioFileIO::SetMaximumSeconds(double seconds)
{
    for (auto& [extension, decoder] : decoders)
        decoder->SetMaximumSeconds(seconds);
}

std::shared_ptr<BaseDecoder> AudioFileIO::GetDecoderForExtension(const std::string& extension) const
{
    if (decoders.empty())
        throw std::runtime_error("No available decoders.");
    const auto found = decoders.find(lowerAscii(extension));
    return found == decoders.end() ? nullptr : found->second;
}

void AudioFileIO::Load(AudioData& data, const std::string& path)
{
    const std::string extension = ParsePathForExtension(path);
    // This test guarantees that the lookup below returns a decoder and not null. It sits outside
    // the try block, which is why an unsupported extension is not printed.
    if (!IsFileSupported(path))
        throw UnsupportedExtensionEx();

    std::shared_ptr<BaseDecoder> decoder = GetDecoderForExtension(extension);
    try
    {
        // Before any decoder opens it: a named pipe would block the open for good. A path
        // that does not exist is left to the decoder, which names it in its own words.
        struct stat info
        {
        };
        // stat follows symbolic links, so a link to a regular file is accepted.
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            throw std::runtime_error(S_ISDIR(info.st_mode) ? "is a folder, not a file"
                                                           : "is not a regular file");
        decoder->LoadFromPath(data, path);
    }
    catch (const std::exception& e)
    {
        // The bare throw passes on the original exception object, so callers can still catch its
        // own type.
        std::cerr << "AudioFileIO::Load(" << path << ") caught internal exception: " << e.what() << std::endl;
        throw;
    }
}

} // namespace afr
