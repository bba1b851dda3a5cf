#include "separator/wav_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace afr
{

namespace
{

constexpr size_t kNotFound = static_cast<size_t>(-1);

constexpr std::array<int32_t, 89> kImaStepTable = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};

constexpr std::array<int32_t, 16> kImaIndexTable = { -1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8 };

// One IMA ADPCM block: its length in bytes and where it starts in the file's bytes.
struct ADPCMState
{
    size_t blockLength = 0;
    const uint8_t* block = nullptr;
};

int16_t decodeImaNibble(uint8_t code, int32_t& predictor, int32_t& index)
{
    const int32_t step = kImaStepTable[static_cast<size_t>(index)];
    int32_t difference = step / 8;
    if (code & 4)
        difference += step;
    if (code & 2)
        difference += step / 2;
    if (code & 1)
        difference += step / 4;
    predictor += (code & 8) ? -difference : difference;
    predictor = std::clamp(predictor, -32768, 32767);
    index = std::clamp(index + kImaIndexTable[code], 0, 88);
    return static_cast<int16_t>(predictor);
}

// Decodes one block into `output` (interleaved like the record, counted from the block's
// start). Positions at or beyond `outputCapacity` are dropped: the last block of a file
// usually holds padding past the frame count its "fact" chunk states.
void decode_ima_adpcm(const ADPCMState& state, int16_t* output, size_t outputCapacity, size_t channels)
{
    std::vector<int32_t> predictor(channels), index(channels);
    for (size_t c = 0; c < channels; ++c)
    {
        const uint8_t* header = state.block + 4 * c;
        predictor[c] = static_cast<int16_t>(uint16_t(header[0]) | (uint16_t(header[1]) << 8));
        index[c] = header[2];
        if (header[3] != 0 || index[c] > 88)
            throw std::runtime_error("adpcm decode error");
    }

    for (size_t c = 0; c < channels; ++c)
    {
        size_t sampleIndex = 0;
        for (size_t k = 1;; ++k)
        {
            const size_t wordStart = 4 * channels * k + 4 * c;
            if (wordStart + 4 > state.blockLength)
                break;
            for (size_t j = 0; j < 4; ++j)
            {
                const uint8_t byte = state.block[wordStart + j];
                for (const uint8_t code : { uint8_t(byte & 0x0F), uint8_t(byte >> 4) })
                {
                    const int16_t sample = decodeImaNibble(code, predictor[c], index[c]);
                    const size_t position = c + channels * sampleIndex++;
                    if (position < outputCapacity)
                        output[position] = sample;
                }
            }
        }
    }
}

class WavBytes
{
public:
    explicit WavBytes(const std::vector<uint8_t>& bytes) : bytes(bytes) {}

    size_t size() const { return bytes.size(); }
    const uint8_t* at(size_t offset) const { return bytes.data() + offset; }

    bool hasTag(size_t offset, const char* tag) const
    {
        return offset + 4 <= bytes.size() && std::memcmp(bytes.data() + offset, tag, 4) == 0;
    }
    // Callers check that the value lies inside the file first.
    uint16_t u16(size_t offset) const { return uint16_t(bytes[offset]) | uint16_t(bytes[offset + 1] << 8); }
    uint32_t u32(size_t offset) const
    {
        return uint32_t(bytes[offset]) | (uint32_t(bytes[offset + 1]) << 8) |
               (uint32_t(bytes[offset + 2]) << 16) | (uint32_t(bytes[offset + 3]) << 24);
    }

    // Not a chunk walk: the first even offset holding the tag, wherever it lies.
    size_t find(const char* tag) const
    {
        for (size_t offset = 0; offset + 4 <= bytes.size(); offset += 2)
            if (std::memcmp(bytes.data() + offset, tag, 4) == 0)
                return offset;
        return kNotFound;
    }

private:
    const std::vector<uint8_t>& bytes;
};

PCMFormat formatForWavBits(uint16_t bits, uint16_t formatTag, size_t blockAlign, size_t channels)
{
    switch (bits)
    {
    case 4:
    case 16:
        return PCMFormat::signed16;
    case 8:
        return PCMFormat::unsigned8;
    case 24:
        return PCMFormat::signed24;
    case 32:
        return formatTag == 3 ? PCMFormat::float32 : PCMFormat::signed32;
    case 64:
        return formatTag == 3 ? PCMFormat::float64 : PCMFormat::signed64;
    default:
        break;
    }
    // Fewer valid bits than the container (12 in 16, 20 in 24): the samples are stored
    // left-justified, so the container's format reads their value.
    const size_t container = blockAlign / channels;
    if (formatTag != 3 && bits > 0 && blockAlign % channels == 0 && container >= 1 && container <= 4 &&
        bits < 8 * container)
        return formatForWavBits(static_cast<uint16_t>(8 * container), formatTag, blockAlign, channels);
    throw std::runtime_error("unsupported bits per sample: " + std::to_string(bits));
}

} // namespace

namespace
{
// The RIFF header must say WAVE, little-endian.
void checkRiffHeader(const WavBytes& file)
{
    if (!file.hasTag(0, "RIFF"))
    {
        if (file.hasTag(0, "RIFX") || file.hasTag(0, "FFIR"))
            throw std::runtime_error("the audio reader doesn't support big endian files");
        throw std::runtime_error("bad RIFF/RIFX/FFIR file header");
    }
    if (!file.hasTag(8, "WAVE"))
        throw std::runtime_error("bad WAVE header");
    // The RIFF header's size must match the file: shorter means it was cut off.
    const int64_t declared = static_cast<int64_t>(file.u32(4)) + 8;
    const int64_t actual = static_cast<int64_t>(file.size());
    if (actual < declared)
        throw std::runtime_error("the file is cut short: its header declares " + std::to_string(declared) +
                                 " bytes, the file holds " + std::to_string(actual));
    if (actual > declared)
        throw std::runtime_error("the file is longer than its header declares: " + std::to_string(declared) +
                                 " bytes declared, the file holds " + std::to_string(actual));
}

// Integer and float samples, read packed.
void readPcm(AudioData& data, const WavBytes& file, size_t dataStart, size_t dataSize, uint16_t channels,
             uint32_t sampleRate, uint16_t blockAlign)
{
    const size_t blockCount = dataSize / blockAlign;
    data.lengthSeconds =
        static_cast<float>(dataSize) / static_cast<float>(sampleRate) / static_cast<float>(blockAlign);
    const size_t sampleCount = blockCount * channels;
    const size_t bytesPerSample = static_cast<size_t>(GetFormatBitsPerSample(data.sourceFormat) / 8);
    // Samples are read packed, so a block alignment below one frame of the format
    // would read past the data.
    if (sampleCount * std::max<size_t>(bytesPerSample, 1) > dataSize)
        throw std::runtime_error("block alignment too small for the sample format");
    data.samples.resize(sampleCount);
    ConvertToFloat32(data.samples.data(), file.at(dataStart), sampleCount, data.sourceFormat);
}

// IMA ADPCM blocks, decoded to `sampleCount` samples.
void decodeAdpcm(AudioData& data, const WavBytes& file, size_t dataStart, size_t blockCount,
                 size_t sampleCount, uint16_t channels, uint32_t sampleRate, uint16_t blockAlign)
{
    std::vector<int16_t> decoded(sampleCount, 0);
    const size_t outputStride = 2 * size_t(blockAlign) - 8 * size_t(channels);
    for (size_t block = 0; block < blockCount; ++block)
    {
        const size_t outputOffset = block * outputStride;
        if (outputOffset >= sampleCount)
            break;
        const ADPCMState state { blockAlign, file.at(dataStart + block * blockAlign) };
        decode_ima_adpcm(state, decoded.data() + outputOffset, sampleCount - outputOffset, channels);
    }

    data.lengthSeconds =
        static_cast<float>(sampleCount) / static_cast<float>(sampleRate) / static_cast<float>(channels);
    data.samples.resize(sampleCount);
    ConvertToFloat32(data.samples.data(), decoded.data(), sampleCount, PCMFormat::signed16);
}
} // namespace

void WavDecoder::LoadFromPath(AudioData& data, const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadFile(path);
    LoadFromBuffer(data, bytes);
}

void WavDecoder::LoadFromBuffer(AudioData& data, const std::vector<uint8_t>& buffer)
{
    const WavBytes file(buffer);

    checkRiffHeader(file);

    const size_t fmt = file.find("fmt ");
    if (fmt == kNotFound)
        throw std::runtime_error("couldn't find fmt chunk");
    // The 16 bytes the reader uses must be inside the file, whatever the chunk claims.
    if (fmt + 8 + 16 > file.size() || file.u32(fmt + 4) < 16)
        throw std::runtime_error("format chunk too small");

    const uint16_t formatTag = file.u16(fmt + 8);
    const uint16_t channels = file.u16(fmt + 10);
    const uint32_t sampleRate = file.u32(fmt + 12);
    const uint16_t blockAlign = file.u16(fmt + 20);
    const uint16_t bitsPerSample = file.u16(fmt + 22);

    data.channelCount = channels;
    data.sampleRate = static_cast<int32_t>(sampleRate);
    data.frameSize = blockAlign;

    if (formatTag == 0)
        throw std::runtime_error("unknown wave format");
    // How the samples are coded: an extensible file names it in the first two bytes of
    // its sub-format. Codings other than integers, floats and IMA ADPCM (A-law, mu-law,
    // other compressed forms) would decode as noise, so they are refused.
    uint16_t coding = formatTag;
    if (formatTag == 65534)
    {
        if (file.u32(fmt + 4) < 40 || fmt + 8 + 40 > file.size())
            throw std::runtime_error("format chunk too small");
        coding = file.u16(fmt + 8 + 24);
    }
    if (coding != 1 && coding != 3 && !(coding == 17 && formatTag == 17))
        throw std::runtime_error("unsupported wave format: " + std::to_string(coding));
    if (channels == 0 || blockAlign == 0)
        throw std::runtime_error("invalid channel count or block alignment");
    CheckChannels(channels);
    data.sourceFormat = formatForWavBits(bitsPerSample, coding, blockAlign, channels);

    const bool adpcm = formatTag == 17;
    bool haveFact = false;
    uint32_t factFrames = 0;
    if (formatTag == 3 || formatTag == 17 || formatTag == 65534)
    {
        const size_t fact = file.find("fact");
        if (fact != kNotFound && fact + 12 <= file.size() && file.u32(fact + 4) != 0)
        {
            haveFact = true;
            factFrames = file.u32(fact + 8);
        }
    }

    const size_t dataTag = file.find("data");
    if (dataTag == kNotFound || dataTag + 8 > file.size())
        throw std::runtime_error("couldn't find data chunk");
    const size_t dataStart = dataTag + 8;
    // A data chunk can claim more than the file holds; only what is there is read.
    const size_t dataSize = std::min<size_t>(file.u32(dataTag + 4), file.size() - dataStart);
    const size_t blockCount = dataSize / blockAlign;
    if (!adpcm)
    {
        CheckLength(blockCount, data.sampleRate);
        readPcm(data, file, dataStart, dataSize, channels, sampleRate, blockAlign);
        return;
    }

    if (blockAlign < 4 * size_t(channels))
        throw std::runtime_error("adpcm decode error");
    if (!haveFact)
        throw std::runtime_error("couldn't find fact chunk");
    CheckLength(factFrames, data.sampleRate);
    const size_t sampleCount = size_t(factFrames) * channels;
    // Four-bit codes give at most two samples per byte; a larger count is forged and
    // would only allocate.
    if (sampleCount > (blockCount + 1) * 2 * size_t(blockAlign))
        throw std::runtime_error("fact chunk frame count exceeds the data");

    decodeAdpcm(data, file, dataStart, blockCount, sampleCount, channels, sampleRate, blockAlign);
}

} // namespace afr
