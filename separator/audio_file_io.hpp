#pragma once

// The separators' own audio layer: one audio record that every decoder fills and the
// WAV writer reads, the sample-format table with its conversions to float, and the
// front door that picks a decoder by file extension.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace afr
{

enum class PCMFormat : int32_t
{
    unsigned8 = 0,
    signed8 = 1,
    signed16 = 2,
    signed24 = 3,
    signed32 = 4,
    signed64 = 5,
    float32 = 6,
    float64 = 7,
    unknownFormat = 8,
};

enum class DitherType : int32_t
{
    none = 0,
    triangular = 1,
};

// Decoded audio. A caller zero-initialises it and hands it to a decoder, which sets
// what it knows; `samples` is interleaved frame by frame, channel 0 first.
struct AudioData
{
    int32_t channelCount = 0;
    int32_t sampleRate = 0;
    double lengthSeconds = 0.0;
    uint64_t frameSize = 0;
    std::vector<float> samples;
    PCMFormat sourceFormat = PCMFormat::unsigned8;
};

// Bits per sample of a format; 0 for unknownFormat and any value outside the table.
int GetFormatBitsPerSample(PCMFormat format);

PCMFormat MakeFormatForBits(int bits, bool isFloat, bool isSigned);

// Each form converts `count` samples into `output`, which must already hold them.
// From bytes in the file's layout (every format of the table; unknownFormat leaves the
// output untouched).
void ConvertToFloat32(float* output, const uint8_t* source, size_t count, PCMFormat format);
// From 32-bit integers holding signed16, signed24 (low 24 bits) or signed32 values.
void ConvertToFloat32(float* output, const int32_t* source, size_t count, PCMFormat format);
// From 16-bit integers (signed16 only).
void ConvertToFloat32(float* output, const int16_t* source, size_t count, PCMFormat format);

// The whole file. Throws "file not found" when it cannot be opened and "error reading file
// or file too small" for files under 64 bytes or that yield nothing.
std::vector<uint8_t> ReadFile(const std::string& path);

class BaseDecoder
{
public:
    // Decodes the file at path into the record; failures throw std::runtime_error.
    virtual void LoadFromPath(AudioData& data, const std::string& path) = 0;
    virtual std::vector<std::string> GetSupportedFileExtensions() = 0;
    virtual ~BaseDecoder() = default;

    // The longest recording a load accepts. A longer one is refused while it decodes, so a
    // file that claims or expands to hours never fills memory first. No limit by default.
    void SetMaximumSeconds(double seconds) { maximumSeconds = seconds; }

    // The most channels a load accepts: no recording the separators take has more, and a
    // file that claims thousands only asks a reader for work and memory.
    static constexpr int64_t kMaximumChannels = 8;
    // Throws the "channels" refusal when `channels` exceed kMaximumChannels.
    static void CheckChannels(int64_t channels);

    // The most frames a stream at this rate may decode to.
    uint64_t MaximumFrames(int32_t sampleRate) const;
    // Throws the "longer than" refusal when `frames` exceed MaximumFrames.
    void CheckLength(uint64_t frames, int32_t sampleRate) const;

private:
    double maximumSeconds = 0.0; // 0: no limit
};

class UnsupportedExtensionEx : public std::runtime_error
{
public:
    UnsupportedExtensionEx() : std::runtime_error("Unsupported file extension") {}
};

class AudioFileIO
{
public:
    AudioFileIO();

    // Picks the decoder by the text after the last "." of the path (in any case: "WAV" is
    // "wav") and decodes into the record. A path that is no regular file, or a decoder's
    // failure, is printed on standard error and rethrown; an unknown extension throws
    // UnsupportedExtensionEx without printing.
    void Load(AudioData& data, const std::string& path);

    // Passed on to every decoder (see BaseDecoder::SetMaximumSeconds).
    void SetMaximumSeconds(double seconds);

    bool IsFileSupported(const std::string& path) const;
    std::string ParsePathForExtension(const std::string& path) const;
    // Null for an extension no decoder claims; the case of the extension does not matter.
    std::shared_ptr<BaseDecoder> GetDecoderForExtension(const std::string& extension) const;

private:
    void AddDecoderToTable(std::shared_ptr<BaseDecoder> decoder);

    std::map<std::string, std::shared_ptr<BaseDecoder>> decoders;
};

} // namespace afr
