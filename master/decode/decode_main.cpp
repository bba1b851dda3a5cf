// tonequill-decode: decodes one song for the reference import, in a process of its own so
// that a file which crashes a codec library, or claims more than it holds, ends only this
// program.
//
//   tonequill-decode INPUT OUTPUT MAX_SECONDS
//
// Reads INPUT with the import's formats, keeps two channels (a mono file on both), brings
// it to 44100 Hz with a Lagrange interpolator and writes OUTPUT as a 32-bit float stereo
// WAV. Exit status: 0 written, 1 usage, 2 unreadable, 3 two seconds or shorter, 4 longer
// than MAX_SECONDS, 5 out of memory, 6 OUTPUT could not be written. Every refusal says why
// on standard error.
//
// A song is outside input, so its header is not trusted:
// - Readers give silence past the real end of a file that claims more than it holds (a
//   cut-off download, a bare FLAC header). The song is kept at what was really read: the
//   exact-zero frames at its end are dropped, and a song with nothing else is refused.
//   Those frames are only counted until music follows them, so memory follows what the
//   file holds, not what it claims.
// - Samples that are not finite, or lie far beyond full scale, are refused: they are
//   damage, not music, and would poison every measurement made from them.
// - The program limits its own address space, so no file can take the machine's memory.

#include "master/reference/ReferenceMeasure.h"
#include "separator/wav_decoder.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <vector>

namespace
{
enum Exit
{
    written = 0,
    usage = 1,
    unreadable = 2,
    tooShort = 3,
    tooLong = 4,
    outOfMemory = 5,
    unwritable = 6,
    silent = 7, // nothing but digital silence: the import says so in words of its own
};

constexpr int chunkFrames = 65536;

// Float files may go over full scale; this far over (+40 dB) a value is damage.
constexpr float largestSample = 100.0f;

// Twenty minutes at 192 kHz, its resampled copy and the codec libraries fit well inside.
constexpr rlim_t addressSpaceLimit = rlim_t(4) << 30;

struct Refusal
{
    int status;
    std::string why;
};

// The two channels as decoded, at the source rate.
struct Song
{
    std::vector<float> left, right;
    double rate = 0.0;
};

// Collects decoded frames; a run of exact-zero frames is only counted, and stored once
// something else follows it, so silence a reader makes up past the real end costs nothing.
class Collector
{
public:
    explicit Collector(Song& song) : song(song) {}

    // False (with `why`) when a sample is not finite or far beyond full scale.
    bool add(const float* left, const float* right, int count, std::string& why)
    {
        for (int i = 0; i < count; ++i)
        {
            const float l = left[i], r = right[i];
            if (!std::isfinite(l) || !std::isfinite(r))
            {
                why = "it holds samples that are not finite numbers";
                return false;
            }
            if (std::fabs(l) > largestSample || std::fabs(r) > largestSample)
            {
                why = "it holds samples far beyond full scale";
                return false;
            }
            if (l == 0.0f && r == 0.0f)
            {
                ++pendingZeros;
                continue;
            }
            if (pendingZeros > 0)
            {
                song.left.insert(song.left.end(), pendingZeros, 0.0f);
                song.right.insert(song.right.end(), pendingZeros, 0.0f);
                pendingZeros = 0;
            }
            song.left.push_back(l);
            song.right.push_back(r);
        }
        return true;
    }

private:
    Song& song;
    size_t pendingZeros = 0;
};

bool isRegularFile(const char* path, std::string& why)
{
    struct stat info
    {
    };
    if (::stat(path, &info) != 0)
    {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode))
    {
        why = S_ISDIR(info.st_mode) ? "it is a folder, not a file" : "it is not a regular file";
        return false;
    }
    return true;
}

uint16_t le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A plain PCM WAV whose samples fill only part of their container (12 bits in 16, 20 in
// 24). The library reader takes the bit count for the container and reads zeros; the
// separators' own reader reads these left-justified samples.
bool hasPartialContainerBits(const juce::File& file)
{
    std::ifstream in(file.getFullPathName().toStdString(), std::ios::binary);
    unsigned char head[12];
    if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    for (int chunks = 0; chunks < 64; ++chunks)
    {
        unsigned char chunk[8];
        if (!in.read(reinterpret_cast<char*>(chunk), 8))
            return false;
        const uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            unsigned char fmt[16];
            if (size < 16 || !in.read(reinterpret_cast<char*>(fmt), 16))
                return false;
            const uint16_t tag = le16(fmt), channels = le16(fmt + 2), blockAlign = le16(fmt + 12),
                           bits = le16(fmt + 14);
            return tag == 1 && channels > 0 && bits > 0 && bits % 8 != 0 && blockAlign % channels == 0 &&
                   bits < 8 * (blockAlign / channels);
        }
        in.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
    }
    return false;
}

// The separators' WAV reader, which refuses a file cut short rather than padding it.
std::optional<Refusal> readPartialContainerWav(const juce::File& file, double maxSeconds, Song& song)
{
    afr::AudioData data {};
    afr::WavDecoder decoder;
    decoder.SetMaximumSeconds(maxSeconds);
    try
    {
        decoder.LoadFromPath(data, file.getFullPathName().toStdString());
    }
    catch (const std::bad_alloc&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        const std::string why = e.what();
        return Refusal { why.find("longer than") != std::string::npos ? tooLong : unreadable, why };
    }
    if (data.channelCount < 1 || data.sampleRate <= 0)
        return Refusal { unreadable, "it has no channels or no sample rate" };
    const auto channels = static_cast<size_t>(data.channelCount);
    const size_t frames = data.samples.size() / channels;
    song.rate = data.sampleRate;
    Collector collector(song);
    std::vector<float> left(chunkFrames), right(chunkFrames);
    for (size_t at = 0; at < frames; at += chunkFrames)
    {
        const size_t count = std::min<size_t>(chunkFrames, frames - at);
        for (size_t i = 0; i < count; ++i)
        {
            left[i] = data.samples[(at + i) * channels];
            right[i] = data.samples[(at + i) * channels + (channels > 1 ? 1 : 0)];
        }
        std::string why;
        if (!collector.add(left.data(), right.data(), static_cast<int>(count), why))
            return Refusal { unreadable, why };
    }
    return std::nullopt;
}

std::optional<Refusal> readWithLibraries(const juce::File& file, double maxSeconds, Song& song)
{
    juce::AudioFormatManager formats;
    ReferenceMeasure::registerFormats(formats);
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
        return Refusal { unreadable, "no reader knows this file" };

    song.rate = reader->sampleRate > 0.0 ? reader->sampleRate : ReferenceMeasure::rate;
    int64_t length = reader->lengthInSamples;
    // Uncompressed samples cannot outnumber the file's bytes: a header that claims more
    // is cut off or forged, and what lies past the file's end is not read at all.
    const juce::String kind = reader->getFormatName();
    if ((kind.containsIgnoreCase("WAV") || kind.containsIgnoreCase("AIFF")) && reader->bitsPerSample >= 8 &&
        reader->numChannels > 0)
        length =
            std::min<int64_t>(length, file.getSize() / (reader->bitsPerSample / 8) / reader->numChannels);
    // Refused before anything is decoded, from what the file claims.
    if (static_cast<double>(length) / song.rate > maxSeconds || length > INT_MAX / 2)
        return Refusal { tooLong, "it claims to last longer than " +
                                      std::to_string(static_cast<int>(maxSeconds)) + " seconds" };

    Collector collector(song);
    juce::AudioBuffer<float> chunk(2, chunkFrames);
    for (int64_t at = 0; at < length; at += chunkFrames)
    {
        const int count = static_cast<int>(std::min<int64_t>(chunkFrames, length - at));
        if (!reader->read(&chunk, 0, count, at, true, true))
            return Refusal { unreadable, "the decoder failed part way" };
        std::string why;
        if (!collector.add(chunk.getReadPointer(0), chunk.getReadPointer(1), count, why))
            return Refusal { unreadable, why };
    }
    return std::nullopt;
}

std::optional<Refusal> writeSong(const juce::AudioBuffer<float>& song, const juce::File& outputFile)
{
    // Written under a name of its own and renamed only when whole and read back.
    const auto partial = outputFile.getSiblingFile(outputFile.getFileName() + ".partial-" +
                                                   juce::String(static_cast<int>(::getpid())));
    const auto fail = [&partial](const std::string& why)
    {
        partial.deleteFile();
        return Refusal { unwritable, why };
    };
    partial.deleteFile();
    {
        auto stream = std::make_unique<juce::FileOutputStream>(partial, 65536);
        if (!stream->openedOk())
            return fail("cannot create " + partial.getFullPathName().toStdString() + ": " +
                        stream->getStatus().getErrorMessage().toStdString());
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(stream.get(), ReferenceMeasure::rate, 2, 32, {}, 0));
        if (writer == nullptr)
            return fail("cannot start a WAV file");
        auto* const out = stream.release();
        const int total = song.getNumSamples();
        for (int at = 0; at < total; at += chunkFrames)
        {
            const int count = std::min(chunkFrames, total - at);
            const float* channels[2] = { song.getReadPointer(0, at), song.getReadPointer(1, at) };
            if (!writer->writeFromFloatArrays(channels, 2, count))
                return fail("the write failed (is the disk full?)");
        }
        if (!writer->flush() || out->getStatus().failed())
            return fail("the write failed (is the disk full?)");
    }
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> check(
        wav.createReaderFor(partial.createInputStream().release(), true));
    if (check == nullptr || check->lengthInSamples != song.getNumSamples() || check->numChannels != 2 ||
        partial.getSize() < 44 + static_cast<int64_t>(song.getNumSamples()) * 8)
        return fail("the written file is not whole (is the disk full?)");
    check.reset();
    if (!partial.moveFileTo(outputFile))
        return fail("cannot rename the finished file to " + outputFile.getFullPathName().toStdString());
    return std::nullopt;
}

std::optional<Refusal> decode(const juce::File& inputFile, const juce::File& outputFile, double maxSeconds)
{
    std::string why;
    if (!isRegularFile(inputFile.getFullPathName().toRawUTF8(), why))
        return Refusal { unreadable, why };

    Song song;
    juce::AudioBuffer<float> result;
    try
    {
        const auto refused = hasPartialContainerBits(inputFile)
                                 ? readPartialContainerWav(inputFile, maxSeconds, song)
                                 : readWithLibraries(inputFile, maxSeconds, song);
        if (refused)
            return refused;
        if (song.left.empty())
            return Refusal { silent, "it decodes to nothing but silence" };
        const auto n = static_cast<int64_t>(song.left.size());
        if (n <= static_cast<int64_t>(2.0 * song.rate))
            return Refusal { tooShort, "it holds two seconds of audio or less" };
        if (static_cast<double>(n) / song.rate > maxSeconds)
            return Refusal { tooLong, "it lasts longer than " + std::to_string(static_cast<int>(maxSeconds)) +
                                          " seconds" };

        if (std::abs(song.rate - ReferenceMeasure::rate) >= 0.5)
        {
            const double ratio = song.rate / ReferenceMeasure::rate;
            const int outLength = static_cast<int>(static_cast<double>(n) / ratio);
            result.setSize(2, outLength);
            const float* sources[2] = { song.left.data(), song.right.data() };
            for (int ch = 0; ch < 2; ++ch)
            {
                juce::Interpolators::Lagrange interpolator;
                interpolator.process(ratio, sources[ch], result.getWritePointer(ch), outLength);
            }
        }
        else
        {
            result.setSize(2, static_cast<int>(n));
            std::copy(song.left.begin(), song.left.end(), result.getWritePointer(0));
            std::copy(song.right.begin(), song.right.end(), result.getWritePointer(1));
        }
    }
    catch (const std::bad_alloc&)
    {
        return Refusal { outOfMemory, "it needs more memory than this program may use" };
    }
    song = {};
    return writeSong(result, outputFile);
}

void limitAddressSpace()
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit limit { addressSpaceLimit, addressSpaceLimit };
    rlimit current {};
    if (::getrlimit(RLIMIT_AS, &current) == 0 && current.rlim_max != RLIM_INFINITY &&
        current.rlim_max < addressSpaceLimit)
        return; // already tighter
    ::setrlimit(RLIMIT_AS, &limit);
#endif
}

const char* const usageText = "usage: tonequill-decode INPUT OUTPUT MAX_SECONDS\n";
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::cout << usageText;
            return written;
        }
        if (arg.size() > 1 && arg[0] == '-')
        {
            std::cerr << "tonequill-decode: unknown option " << arg << "\n" << usageText;
            return usage;
        }
    }
    if (argc != 4)
    {
        std::cerr << usageText;
        return usage;
    }
    const double maxSeconds = juce::String(argv[3]).getDoubleValue();
    if (!(maxSeconds > 0.0))
    {
        std::cerr << "tonequill-decode: MAX_SECONDS must be a number above 0, not '" << argv[3] << "'\n"
                  << usageText;
        return usage;
    }
    limitAddressSpace();
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto input = cwd.getChildFile(juce::String::fromUTF8(argv[1]));
    const auto refused = decode(input, cwd.getChildFile(juce::String::fromUTF8(argv[2])), maxSeconds);
    if (refused)
    {
        static const char* const says[] = {
            "",      "", "unreadable", "too short", "too long", "out of memory", "cannot write the output",
            "silent"
        };
        static_assert(std::size(says) == silent + 1, "a word for every refusal");
        std::cerr << "tonequill-decode: " << says[refused->status] << ": " << argv[1] << ": " << refused->why
                  << std::endl;
        return refused->status;
    }
    std::cout << "tonequill-decode: written" << std::endl;
    return written;
}
