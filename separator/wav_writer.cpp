#include "separator/wav_writer.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

namespace afr
{

namespace
{

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The low 32 bits of the integer v, without the undefined float-to-integer conversion
// of values out of range. Any float of magnitude 2^63 or more is a multiple of 2^32,
// so its low bits are 0; NaN and infinities give 0 too.
uint32_t wrapToUint32(float v)
{
    if (!(std::fabs(v) < 9.2233720368547758e18f))
        return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(v));
}

void putU16(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void putU32(std::vector<uint8_t>& out, uint32_t value)
{
    putU16(out, value & 0xFFFFu);
    putU16(out, value >> 16);
}

void putTag(std::vector<uint8_t>& out, const char* tag)
{
    out.insert(out.end(), tag, tag + 4);
}

// The partial files being written, in fixed storage: the stop handler only reads memory
// and unlinks, which is safe inside a signal handler.
enum SlotState : int
{
    freeSlot,
    claimedSlot, // its path is being written
    liveSlot,
};

struct PartialSlot
{
    std::atomic<int> state { freeSlot };
    char path[PATH_MAX] {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the stop handler reads the slots' states");

PartialSlot partialSlots[4];

// Holds one partial file's path in a slot from before the file is made until it is renamed
// or removed. Without a free slot the write goes on, only unguarded.
class PartialFileGuard
{
public:
    explicit PartialFileGuard(const std::string& path)
    {
        if (path.size() >= PATH_MAX)
            return;
        for (auto& candidate : partialSlots)
        {
            int expected = freeSlot;
            if (candidate.state.compare_exchange_strong(expected, claimedSlot))
            {
                std::memcpy(candidate.path, path.c_str(), path.size() + 1);
                candidate.state.store(liveSlot, std::memory_order_release);
                slot = &candidate;
                return;
            }
        }
    }
    ~PartialFileGuard()
    {
        if (slot != nullptr)
            slot->state.store(freeSlot, std::memory_order_release);
    }
    PartialFileGuard(const PartialFileGuard&) = delete;
    PartialFileGuard& operator=(const PartialFileGuard&) = delete;

private:
    PartialSlot* slot = nullptr;
};

void removePartialFilesAndStop(int sig)
{
    for (auto& slot : partialSlots)
        if (slot.state.load(std::memory_order_acquire) == liveSlot)
            ::unlink(slot.path);
    // The signal's own ending, with its usual status: it is blocked while this handler
    // runs and is taken as soon as the handler returns.
    struct sigaction usual
    {
    };
    usual.sa_handler = SIG_DFL;
    sigemptyset(&usual.sa_mask);
    ::sigaction(sig, &usual, nullptr);
    ::raise(sig);
}

} // namespace

void RemovePartialFilesOnStop()
{
    struct sigaction action
    {
    };
    action.sa_handler = removePartialFilesAndStop;
    sigemptyset(&action.sa_mask);
    for (const int sig : { SIGINT, SIGTERM, SIGHUP, SIGQUIT })
    {
        struct sigaction current
        {
        };
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            ::sigaction(sig, &action, nullptr);
    }
}

void ConvertFromFloat32(uint8_t* output, const float* input, size_t count, PCMFormat targetFormat,
                        DitherType dither)
{
    float scale = 0.0f;
    float offset = 0.0f;
    size_t width = 0;
    switch (targetFormat)
    {
    case PCMFormat::unsigned8:
        scale = 127.0f, offset = 128.0f, width = 1;
        break;
    case PCMFormat::signed8:
        scale = 127.0f, width = 1;
        break;
    case PCMFormat::signed16:
        scale = 32767.0f, width = 2;
        break;
    case PCMFormat::signed24:
        scale = 8388608.0f, width = 3;
        break;
    case PCMFormat::signed32:
        scale = 2147483648.0f, width = 4;
        break;
    default:
        return;
    }

    std::mt19937 generator;
    float previous = 0.0f;
    for (size_t i = 0; i < count; ++i)
    {
        float value = std::round(input[i] * scale + offset);
        if (dither == DitherType::triangular)
        {
            const float r = static_cast<float>(generator()) * 0x1p-32f - 0.5f;
            value = std::trunc(value + r - previous);
            previous = r;
        }
        const uint32_t bits = wrapToUint32(value);
        for (size_t b = 0; b < width; ++b)
            *output++ = static_cast<uint8_t>(bits >> (8 * b));
    }
}

namespace
{
// The record's samples in the channel count asked for: one channel doubled, or two averaged.
// False for any other change.
bool changeChannels(const EncoderParams& params, const AudioData& data, std::vector<float>& changed)
{
    if (params.channelCount == data.channelCount)
        return true;
    if (data.channelCount == 1 && params.channelCount == 2)
    {
        changed.resize(data.samples.size() * 2);
        for (size_t i = 0; i < data.samples.size(); ++i)
            changed[2 * i] = changed[2 * i + 1] = data.samples[i];
        return true;
    }
    if (data.channelCount == 2 && params.channelCount == 1)
    {
        changed.resize(data.samples.size() / 2);
        for (size_t i = 0; i < changed.size(); ++i)
            changed[i] = (data.samples[2 * i] + data.samples[2 * i + 1]) * 0.5f;
        return true;
    }
    return false;
}

// The header up to the data chunk's size; the RIFF size is filled in once the file is written.
std::vector<uint8_t> wavHeader(uint32_t channels, uint32_t sampleRate, uint64_t bits, bool isFloat,
                               uint64_t sampleCount, uint64_t dataSize)
{
    const uint32_t blockAlign = static_cast<uint32_t>(bits / 8) * channels;
    std::vector<uint8_t> header;
    header.reserve(isFloat ? 56 : 44);
    putTag(header, "RIFF");
    putU32(header, 36);
    putTag(header, "WAVE");
    putTag(header, "fmt ");
    putU32(header, 16);
    putU16(header, isFloat ? 3 : 1);
    putU16(header, channels);
    putU32(header, sampleRate);
    putU32(header, sampleRate * blockAlign);
    putU16(header, blockAlign);
    putU16(header, static_cast<uint32_t>(bits));
    if (isFloat)
    {
        putTag(header, "fact");
        putU32(header, 4);
        putU32(header, static_cast<uint32_t>(sampleCount / channels));
    }
    putTag(header, "data");
    putU32(header, static_cast<uint32_t>(dataSize));
    return header;
}
} // namespace

int encode_wav_to_disk(EncoderParams params, const AudioData& data, const std::string& path)
{
    if (data.samples.size() < 33)
        return 1;
    if (data.channelCount < 1 || data.channelCount > 8)
        return 4;

    // Channel changes go to a buffer of their own: the record is only read.
    std::vector<float> changed;
    if (!changeChannels(params, data, changed))
        return 6;
    const std::vector<float>& samples = changed.empty() ? data.samples : changed;

    const bool isFloat = params.targetFormat == PCMFormat::float32;
    const uint64_t bits = static_cast<uint64_t>(GetFormatBitsPerSample(params.targetFormat));
    const uint64_t dataSize = samples.size() * bits / 8;
    const uint64_t headerSize = isFloat ? 56 : 44;
    if (dataSize < 64 || headerSize - 8 + dataSize + (dataSize & 1) > std::numeric_limits<uint32_t>::max())
        return 7;
    if (bits > 32)
        return 5;

    // Written under a name of its own beside the target and renamed only when whole, so a
    // full disk or a killed run never leaves a cut-off file under the output's name.
    struct stat target
    {
    };
    if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
        return 2; // a folder is never replaced by a file
    const std::string partial = path + ".partial-" + std::to_string(::getpid());
    const PartialFileGuard guard(partial);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(partial.c_str(), "wb"));
    if (!file)
        return 2;
    bool whole = true;
    const auto put = [&](const void* bytes, size_t size, size_t count)
    {
        if (whole && std::fwrite(bytes, size, count, file.get()) != count)
            whole = false;
    };

    const std::vector<uint8_t> header =
        wavHeader(static_cast<uint32_t>(params.channelCount), static_cast<uint32_t>(data.sampleRate), bits,
                  isFloat, samples.size(), dataSize);
    put(header.data(), 1, header.size());

    if (isFloat)
    {
        put(samples.data(), sizeof(float), samples.size());
    }
    else
    {
        std::vector<uint8_t> converted(static_cast<size_t>(dataSize));
        ConvertFromFloat32(converted.data(), samples.data(), samples.size(), params.targetFormat,
                           params.dither);
        put(converted.data(), 1, converted.size());
    }
    if (dataSize & 1)
    {
        const uint8_t pad = 0;
        put(&pad, 1, 1);
    }

    const long end = std::ftell(file.get());
    std::vector<uint8_t> riffSize;
    putU32(riffSize, static_cast<uint32_t>(end - 8));
    if (end < 0 || std::fseek(file.get(), 4, SEEK_SET) != 0)
        whole = false;
    put(riffSize.data(), 1, riffSize.size());
    // A full disk often shows only when the buffer is flushed, at the close.
    if (std::fclose(file.release()) != 0)
        whole = false;
    if (!whole || std::rename(partial.c_str(), path.c_str()) != 0)
    {
        std::remove(partial.c_str());
        return 3;
    }
    return 0;
}

} // namespace afr
