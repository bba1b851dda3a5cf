// tonequill-decode: decodes one song for the reference import, in a process of its own so
// that a file which crashes a codec library ends only this program.
//
//   tonequill-decode INPUT OUTPUT MAX_SECONDS
//
// Reads INPUT with the import's formats, keeps two channels (a mono file on both), brings
// it to 44100 Hz with a Lagrange interpolator and writes OUTPUT as a 32-bit float stereo
// WAV. Exit status: 0 written, 1 usage, 2 unreadable, 3 two seconds or shorter, 4 longer
// than MAX_SECONDS, 5 out of memory, 6 OUTPUT could not be written.

#include "master/ReferenceJob.h"

#include <climits>
#include <cmath>
#include <iostream>
#include <new>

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
};

constexpr int chunkFrames = 65536;

int decode(const juce::File& inputFile, const juce::File& outputFile, double maxSeconds)
{
    juce::AudioFormatManager formats;
    ReferenceJob::registerFormats(formats);
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(inputFile));
    if (reader == nullptr)
        return unreadable;

    const double sourceRate = reader->sampleRate > 0.0 ? reader->sampleRate : ReferenceJob::rate;
    const int64_t length = reader->lengthInSamples;
    if (length <= static_cast<int64_t>(2.0 * sourceRate))
        return tooShort;
    // Refused before anything is decoded, from what the file claims.
    if (static_cast<double>(length) / sourceRate > maxSeconds || length > INT_MAX / 2)
        return tooLong;

    const int n = static_cast<int>(length);
    juce::AudioBuffer<float> song;
    try
    {
        song.setSize(2, n);
        for (int at = 0; at < n; at += chunkFrames)
        {
            const int count = std::min(chunkFrames, n - at);
            if (!reader->read(&song, at, count, at, true, true))
                return unreadable;
        }
        reader.reset();

        if (std::abs(sourceRate - ReferenceJob::rate) >= 0.5)
        {
            const double ratio = sourceRate / ReferenceJob::rate;
            const int outLength = static_cast<int>(static_cast<double>(n) / ratio);
            juce::AudioBuffer<float> resampled(2, outLength);
            for (int ch = 0; ch < 2; ++ch)
            {
                juce::Interpolators::Lagrange interpolator;
                interpolator.process(ratio, song.getReadPointer(ch), resampled.getWritePointer(ch),
                                     outLength);
            }
            song = std::move(resampled);
        }
    }
    catch (const std::bad_alloc&)
    {
        return outOfMemory;
    }

    outputFile.deleteFile();
    {
        auto stream = std::make_unique<juce::FileOutputStream>(outputFile, 65536);
        if (!stream->openedOk())
            return unwritable;
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(stream.get(), ReferenceJob::rate, 2, 32, {}, 0));
        if (writer == nullptr)
            return unwritable;
        stream.release();
        const int total = song.getNumSamples();
        for (int at = 0; at < total; at += chunkFrames)
        {
            const int count = std::min(chunkFrames, total - at);
            const float* channels[2] = { song.getReadPointer(0, at), song.getReadPointer(1, at) };
            if (!writer->writeFromFloatArrays(channels, 2, count))
                return unwritable;
        }
        if (!writer->flush())
            return unwritable;
    }
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> check(
        wav.createReaderFor(outputFile.createInputStream().release(), true));
    if (check == nullptr || check->lengthInSamples != song.getNumSamples() || check->numChannels != 2)
        return unwritable;
    return written;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::cerr << "usage: tonequill-decode INPUT OUTPUT MAX_SECONDS\n";
        return usage;
    }
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const double maxSeconds = juce::String(argv[3]).getDoubleValue();
    if (!(maxSeconds > 0.0))
    {
        std::cerr << "usage: tonequill-decode INPUT OUTPUT MAX_SECONDS\n";
        return usage;
    }
    const int status = decode(cwd.getChildFile(juce::String::fromUTF8(argv[1])),
                              cwd.getChildFile(juce::String::fromUTF8(argv[2])), maxSeconds);
    static const char* const says[] = {
        "written", "", "unreadable", "too short", "too long", "out of memory", "cannot write the output"
    };
    std::cout << "tonequill-decode: " << says[status] << std::endl;
    return status;
}
