#pragma once
// Audio through FFmpeg's libavformat and libavcodec:
// - `FfmpegAudioFormat`, M4A, MP4 and AAC files as one JUCE audio format registered beside
//   JUCE's own readers. It only reads: the first audio stream, decoded to 32-bit float at
//   the stream's own rate.
// - `FfmpegSongReader`, a song read front to back, its container recognised by what the file
//   holds rather than by its name, as players do.

#include "shared/AudioFileLimits.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <string>

class FfmpegDecoding;

class FfmpegAudioFormat : public juce::AudioFormat
{
public:
    FfmpegAudioFormat();

    juce::Array<int> getPossibleSampleRates() override { return {}; }
    juce::Array<int> getPossibleBitDepths() override { return {}; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }

    /** A reader over `sourceStream`, which it then owns; null when FFmpeg finds no
        decodable audio stream in it. A stream whose rate or channel count changes part way
        fails to read from there on: its frames cannot be given at one rate. */
    juce::AudioFormatReader* createReaderFor(juce::InputStream* sourceStream,
                                             bool deleteStreamIfOpeningFails) override;
    /** Writing is not offered. */
    juce::AudioFormatWriter* createWriterFor(juce::OutputStream*, double, unsigned int, int,
                                             const juce::StringPairArray&, int) override
    {
        return nullptr;
    }
    using juce::AudioFormat::createWriterFor;
};

/** One song decoded front to back. The container is recognised by content among WAV, AIFF,
    FLAC, Ogg, MP3, MP4/M4A and ADTS; a file FFmpeg only guesses at is refused. Each block
    comes at the rate its part of the stream has, so a chained Ogg or an MP3 whose rate
    changes part way gives blocks of each rate, never one part at another's rate. */
class FfmpegSongReader
{
public:
    /** The channels a song may have (as for every reader of ours): a file with more is
        refused, in these words. */
    static constexpr int maxChannels = static_cast<int>(TonequillShared::maxFileChannels);
    static std::string tooManyChannels(int channels);

    struct Block
    {
        const float* left = nullptr;  // the first channel
        const float* right = nullptr; // the second, or the first again for a mono part
        int frames = 0;
        int rate = 0;
    };

    /** Null, with the reason in `why`, when the file holds no song FFmpeg decodes. */
    static std::unique_ptr<FfmpegSongReader> open(const juce::File& file, std::string& why);
    ~FfmpegSongReader();
    FfmpegSongReader(const FfmpegSongReader&) = delete;
    FfmpegSongReader& operator=(const FfmpegSongReader&) = delete;

    /** The next decoded block, valid until the next call. False at the end of the stream or
        when decoding fails; `failure()` is then empty at the end, else why it failed. */
    bool next(Block& block);
    const std::string& failure() const;

private:
    explicit FfmpegSongReader(std::unique_ptr<FfmpegDecoding> decoding);
    std::unique_ptr<FfmpegDecoding> decoding;
};
