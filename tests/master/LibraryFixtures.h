#pragma once
// Small audio files and library entries for the library, preview and audition tests.

#include "master/library/LibraryStore.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <functional>

namespace librarytest
{
/** Writes a 16-bit stereo WAV whose samples come from `sample(channel, frame)`. */
inline bool writeWav(const juce::File& file, double rate, int frames,
                     const std::function<float(int, int)>& sample)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::AudioBuffer<float> audio(2, frames);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            audio.setSample(ch, i, sample(ch, i));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::FileOutputStream> out(file.createOutputStream());
    if (out == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(out.get(), rate, 2, 16, {}, 0));
    if (writer == nullptr)
        return false;
    out.release();
    return writer->writeFromAudioSampleBuffer(audio, 0, frames);
}

/** A drum-like stem: a decaying 60 Hz burst every half second. */
inline bool writeHits(const juce::File& file, float level = 0.5f, int frames = 4 * 44100)
{
    return writeWav(file, 44100.0, frames,
                    [level](int, int i)
                    {
                        const int t = i % 22050;
                        return level * std::exp(-t / 2000.0f) *
                               std::sin(2.0f * 3.14159265f * 60.0f * t / 44100.0f);
                    });
}

inline juce::MemoryBlock fileBytes(const juce::File& f)
{
    juce::MemoryBlock b;
    f.loadFileAsData(b);
    return b;
}

/** Eight profile records of `recordSize` bytes each, record r's word 1 (lufs) = -10 - r,
    valid = 1, hit (when present) = -100. */
inline juce::MemoryBlock profileFile(size_t recordSize)
{
    juce::MemoryBlock out;
    for (int r = 0; r < 8; ++r)
    {
        TonequillShared::StemProfile p;
        p.valid = 1;
        p.lufs = -10.0f - static_cast<float>(r);
        p.spread = 3.0f;
        p.hit = -100.0f;
        out.append(&p, recordSize);
    }
    return out;
}
} // namespace librarytest
