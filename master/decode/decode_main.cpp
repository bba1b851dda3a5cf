// tonequill-decode: decodes one song for the reference import, in a process of its own so
// that a file which crashes a codec library, or claims more than it holds, ends only this
// program.
//
//   tonequill-decode INPUT OUTPUT MAX_SECONDS
//
// Reads INPUT, keeps two channels (a mono file on both), brings it to 44100 Hz with a
// Lagrange interpolator and writes OUTPUT as a 32-bit float stereo WAV. Exit status:
// 0 written, 1 usage, 2 unreadable, 3 two seconds or shorter, 4 longer than MAX_SECONDS,
// 5 out of memory, 6 OUTPUT could not be written, 7 nothing but silence. Every refusal says
// why on standard error.
//
// The reader is chosen by what the file holds, not by its name, as players choose: WAV,
// AIFF and FLAC by their own readers, everything else (and the WAV and AIFF codings those
// do not read) through FFmpeg. A stream whose rate changes part way (a chained Ogg, an MP3
// joined from two) is kept part by part, each brought to 44100 Hz from its own rate.
//
// A song is outside input, so its header is not trusted:
// - Readers give silence past the real end of a file that claims more than it holds (a
//   cut-off download, a bare FLAC header). The song is kept at what was really read: the
//   exact-zero frames at its end are dropped, and a song with nothing else is refused.
//   Those frames are only counted until music follows them, so memory follows what the
//   file holds, not what it claims.
// - A song with nothing above the import's silence threshold once its DC offset is removed
//   (denormals only, a constant value of one least significant bit, a constant offset) is
//   silence too.
// - Samples that are not finite, or lie far beyond full scale, are refused: they are
//   damage, not music, and would poison every measurement made from them.
// - More channels than any song has are refused before anything is read: a frame that
//   large does not fit the WAV and AIFF readers' scratch space, and they would never end.
// - Every read loop stops when a read brings nothing new.
// - The program limits its own address space, so no file can take the machine's memory.

#include "master/reference/FfmpegAudioFormat.h"
#include "master/reference/ReferenceMeasure.h"
#include "separator/wav_decoder.hpp"

extern "C"
{
#include <libavutil/log.h>
}

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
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
    silent = 7, // nothing but silence: the import says so in words of its own
};

constexpr int chunkFrames = 65536;

// Float files may go over full scale; this far over (+40 dB) a value is damage.
constexpr float largestSample = 100.0f;

// The import's silence threshold, -60 dBFS: a song that never moves this far from its
// own mean holds no music.
constexpr float silenceThreshold = 0.001f;

// More channels than any song has. A WAV or AIFF frame of thousands of channels is larger
// than the library readers' scratch space, which then read nothing, for ever.
constexpr unsigned int maxChannels = FfmpegSongReader::maxChannels;

// Twenty minutes at 192 kHz, its resampled copy and the codec libraries fit well inside.
constexpr rlim_t addressSpaceLimit = rlim_t(4) << 30;

struct Refusal
{
    int status;
    std::string why;
};

// The two channels as decoded, in parts of one rate each: a stream whose rate changes part
// way has more than one.
struct Part
{
    double rate = 0.0;
    std::vector<float> left, right;
};

struct Song
{
    std::vector<Part> parts;

    bool empty() const { return parts.empty(); }
    double seconds() const
    {
        double total = 0.0;
        for (const auto& part : parts)
            total += static_cast<double>(part.left.size()) / part.rate;
        return total;
    }
};

std::string longerThan(double maxSeconds)
{
    return "it lasts longer than " + std::to_string(static_cast<int>(maxSeconds)) + " seconds";
}

// Collects decoded frames; a run of exact-zero frames is only counted, and stored once
// something else follows it, so silence a reader makes up past the real end costs nothing.
class Collector
{
public:
    explicit Collector(Song& song) : song(song) {}

    // False (with `why`) when a sample is not finite or far beyond full scale.
    bool add(const float* left, const float* right, int count, double rate, std::string& why)
    {
        if (song.parts.empty() || song.parts.back().rate != rate)
            song.parts.push_back(Part { rate, {}, {} });
        const size_t current = song.parts.size() - 1;
        framesRead += static_cast<size_t>(std::max(count, 0));
        secondsRead += std::max(count, 0) / rate;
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
                if (pendingZeros.empty() || pendingZeros.back().part != current)
                    pendingZeros.push_back({ current, 0 });
                ++pendingZeros.back().count;
                continue;
            }
            for (const auto& zeros : pendingZeros)
            {
                auto& part = song.parts[zeros.part];
                part.left.insert(part.left.end(), zeros.count, 0.0f);
                part.right.insert(part.right.end(), zeros.count, 0.0f);
            }
            pendingZeros.clear();
            song.parts[current].left.push_back(l);
            song.parts[current].right.push_back(r);
        }
        return true;
    }

    // The parts that hold nothing once their trailing zeros are dropped go.
    void finish()
    {
        pendingZeros.clear();
        std::erase_if(song.parts, [](const Part& part) { return part.left.empty(); });
    }

    double seconds() const { return secondsRead; }
    size_t frames() const { return framesRead; }

private:
    struct Zeros
    {
        size_t part;
        size_t count;
    };

    Song& song;
    std::vector<Zeros> pendingZeros;
    double secondsRead = 0.0;
    size_t framesRead = 0;
};

// True when some sample of some channel lies at the silence threshold or further from its
// channel's mean over the part.
bool holdsSignal(const Song& song)
{
    for (const auto& part : song.parts)
        for (const auto* channel : { &part.left, &part.right })
        {
            double sum = 0.0;
            for (const float x : *channel)
                sum += x;
            const double mean = sum / static_cast<double>(channel->size());
            for (const float x : *channel)
                if (std::fabs(static_cast<double>(x) - mean) >= silenceThreshold)
                    return true;
        }
    return false;
}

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

enum class Container
{
    wav,
    aiff,
    flac,
    other, // FFmpeg's to recognise, or to refuse
};

// The container by the file's first bytes.
Container containerOf(const juce::File& file)
{
    std::ifstream in(file.getFullPathName().toStdString(), std::ios::binary);
    char head[12] {};
    if (!in.read(head, sizeof head))
        return Container::other;
    const auto is = [&head](int at, const char* tag) { return std::memcmp(head + at, tag, 4) == 0; };
    if ((is(0, "RIFF") || is(0, "RF64")) && is(8, "WAVE"))
        return Container::wav;
    if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC")))
        return Container::aiff;
    if (is(0, "fLaC"))
        return Container::flac;
    return Container::other;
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

// The fields of a RIFF WAV's "fmt " chunk that choose its reader.
struct WavFormat
{
    uint16_t tag = 0, channels = 0, blockAlign = 0, bits = 0;

    // Plain PCM whose samples fill only part of their container (12 bits in 16, 20 in 24).
    // The library reader takes the bit count for the container and reads zeros; the
    // separators' own reader reads these left-justified samples.
    bool partialContainer() const
    {
        return tag == 1 && channels > 0 && bits > 0 && bits % 8 != 0 && blockAlign % channels == 0 &&
               bits < 8 * (blockAlign / channels);
    }
};

std::optional<WavFormat> wavFormatOf(const juce::File& file)
{
    std::ifstream in(file.getFullPathName().toStdString(), std::ios::binary);
    unsigned char head[12];
    if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return std::nullopt;
    for (int chunks = 0; chunks < 64; ++chunks)
    {
        unsigned char chunk[8];
        if (!in.read(reinterpret_cast<char*>(chunk), 8))
            return std::nullopt;
        const uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            unsigned char fmt[16];
            if (size < 16 || !in.read(reinterpret_cast<char*>(fmt), 16))
                return std::nullopt;
            return WavFormat { le16(fmt), le16(fmt + 2), le16(fmt + 12), le16(fmt + 14) };
        }
        in.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
    }
    return std::nullopt;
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
        if (!collector.add(left.data(), right.data(), static_cast<int>(count), data.sampleRate, why))
            return Refusal { unreadable, why };
    }
    collector.finish();
    return std::nullopt;
}

// A reader of JUCE's own for the container, or null when it does not read this file.
std::unique_ptr<juce::AudioFormatReader> libraryReaderFor(Container container, const juce::File& file)
{
    std::unique_ptr<juce::AudioFormat> format;
    switch (container)
    {
    case Container::wav:
        format = std::make_unique<juce::WavAudioFormat>();
        break;
    case Container::aiff:
        format = std::make_unique<juce::AiffAudioFormat>();
        break;
    case Container::flac:
        format = std::make_unique<juce::FlacAudioFormat>();
        break;
    case Container::other:
        return nullptr;
    }
    auto stream = file.createInputStream();
    if (stream == nullptr)
        return nullptr;
    return std::unique_ptr<juce::AudioFormatReader>(format->createReaderFor(stream.release(), true));
}

std::optional<Refusal> readWithLibrary(juce::AudioFormatReader& reader, const juce::File& file,
                                       double maxSeconds, Song& song)
{
    const double rate = reader.sampleRate > 0.0 ? reader.sampleRate : ReferenceMeasure::rate;
    int64_t length = reader.lengthInSamples;
    // Uncompressed samples cannot outnumber the file's bytes: a header that claims more
    // is cut off or forged, and what lies past the file's end is not read at all.
    const juce::String kind = reader.getFormatName();
    if ((kind.containsIgnoreCase("WAV") || kind.containsIgnoreCase("AIFF")) && reader.bitsPerSample >= 8 &&
        reader.numChannels > 0)
        length = std::min<int64_t>(length, file.getSize() / (reader.bitsPerSample / 8) / reader.numChannels);
    // Refused before anything is decoded, from what the file claims.
    if (static_cast<double>(length) / rate > maxSeconds || length > INT_MAX / 2)
        return Refusal { tooLong, "it claims to last longer than " +
                                      std::to_string(static_cast<int>(maxSeconds)) + " seconds" };

    Collector collector(song);
    juce::AudioBuffer<float> chunk(2, chunkFrames);
    for (int64_t at = 0; at < length; at += chunkFrames)
    {
        const int count = static_cast<int>(std::min<int64_t>(chunkFrames, length - at));
        if (!reader.read(&chunk, 0, count, at, true, true))
            return Refusal { unreadable, "the decoder failed part way" };
        std::string why;
        if (!collector.add(chunk.getReadPointer(0), chunk.getReadPointer(1), count, rate, why))
            return Refusal { unreadable, why };
    }
    collector.finish();
    return std::nullopt;
}

// Reads block after block until the stream ends, so the song's length is what decodes, not
// what the container claims; the reading stops as soon as it is longer than allowed.
std::optional<Refusal> readWithFfmpeg(const juce::File& file, double maxSeconds, Song& song)
{
    std::string why;
    const auto reader = FfmpegSongReader::open(file, why);
    if (reader == nullptr)
        return Refusal { unreadable, why };
    Collector collector(song);
    FfmpegSongReader::Block block;
    while (reader->next(block))
    {
        if (!collector.add(block.left, block.right, block.frames, block.rate, why))
            return Refusal { unreadable, why };
        if (collector.seconds() > maxSeconds || collector.frames() > INT_MAX / 2)
            return Refusal { tooLong, longerThan(maxSeconds) };
    }
    if (!reader->failure().empty())
        return Refusal { unreadable, reader->failure() };
    collector.finish();
    return std::nullopt;
}

std::optional<Refusal> readSong(const juce::File& file, double maxSeconds, Song& song)
{
    const Container container = containerOf(file);
    if (container == Container::wav)
        if (const auto format = wavFormatOf(file))
        {
            if (format->channels > maxChannels)
                return Refusal { unreadable, FfmpegSongReader::tooManyChannels(format->channels) };
            if (format->partialContainer())
                return readPartialContainerWav(file, maxSeconds, song);
        }
    if (auto reader = libraryReaderFor(container, file))
    {
        if (reader->numChannels > maxChannels)
            return Refusal { unreadable,
                             FfmpegSongReader::tooManyChannels(static_cast<int>(reader->numChannels)) };
        // The WAV and AIFF readers copy only these sample sizes; other codings (64-bit
        // float among them) are FFmpeg's.
        const auto bits = reader->bitsPerSample;
        if (container == Container::flac || bits == 8 || bits == 16 || bits == 24 || bits == 32)
            return readWithLibrary(*reader, file, maxSeconds, song);
    }
    return readWithFfmpeg(file, maxSeconds, song);
}

// Each part brought to 44100 Hz from its own rate, one after the other.
juce::AudioBuffer<float> resampled(Song& song)
{
    int64_t total = 0;
    const auto lengthOf = [](const Part& part)
    {
        const auto n = static_cast<int64_t>(part.left.size());
        return std::abs(part.rate - ReferenceMeasure::rate) >= 0.5
                   ? static_cast<int64_t>(static_cast<double>(n) / (part.rate / ReferenceMeasure::rate))
                   : n;
    };
    for (const auto& part : song.parts)
        total += lengthOf(part);
    juce::AudioBuffer<float> result(2, static_cast<int>(total));
    int at = 0;
    for (auto& part : song.parts)
    {
        const int length = static_cast<int>(lengthOf(part));
        const float* sources[2] = { part.left.data(), part.right.data() };
        for (int ch = 0; ch < 2; ++ch)
        {
            if (std::abs(part.rate - ReferenceMeasure::rate) >= 0.5)
            {
                juce::Interpolators::Lagrange interpolator;
                interpolator.process(part.rate / ReferenceMeasure::rate, sources[ch],
                                     result.getWritePointer(ch, at), length);
            }
            else
            {
                std::copy(sources[ch], sources[ch] + length, result.getWritePointer(ch, at));
            }
        }
        at += length;
        part = {};
    }
    return result;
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
        if (const auto refused = readSong(inputFile, maxSeconds, song))
            return refused;
        if (song.empty() || !holdsSignal(song))
            return Refusal { silent,
                             "it decodes to nothing but silence (nothing reaches -60 dBFS once its DC "
                             "offset is removed)" };
        if (song.seconds() <= 2.0)
            return Refusal { tooShort, "it holds two seconds of audio or less" };
        if (song.seconds() > maxSeconds || song.seconds() * ReferenceMeasure::rate > INT_MAX / 2)
            return Refusal { tooLong, longerThan(maxSeconds) };
        result = resampled(song);
    }
    catch (const std::bad_alloc&)
    {
        return Refusal { outOfMemory, "it needs more memory than this program may use" };
    }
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
    // A file-size limit fails the write, which is then reported, rather than ending the
    // program without a word.
    ::signal(SIGXFSZ, SIG_IGN);
    // The refusal line says what failed; FFmpeg's warnings about a frame's timestamps are
    // noise beside it.
    av_log_set_level(AV_LOG_ERROR);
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
