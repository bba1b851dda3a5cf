#pragma once
// M4A, MP4 and AAC files through FFmpeg's libavformat and libavcodec, as one JUCE audio
// format registered beside JUCE's own readers. It only reads: the first audio stream,
// decoded to 32-bit float at the stream's own rate.

#include <juce_audio_formats/juce_audio_formats.h>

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
        decodable audio stream in it. */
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
