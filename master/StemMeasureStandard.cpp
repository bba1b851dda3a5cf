// The library's back-fills measure stem files exactly as an import measures its stems:
// the whole file through a non-rolling bus analyzer at 44100 Hz in 4096-frame blocks.

#include "LibraryStore.h"

#include "shared/BusAnalyzer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstring>

namespace
{
// Loads the whole stem into memory as two channels. An unreadable or empty file, a failed read or
// too little memory gives false, and both callers then give up on that stem.
bool readStem(const juce::File& file, juce::AudioBuffer<float>& out)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    // The upper bound of 2^30 frames (1073741824) keeps the length inside an int, so the cast
    // below cannot overflow.
    if (reader == nullptr || reader->lengthInSamples <= 0 || reader->lengthInSamples > (int64_t { 1 } << 30))
        return false;
    const int n = static_cast<int>(reader->lengthInSamples);
    try
    {
        out.setSize(2, n);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    if (!reader->read(&out, 0, n, 0, true, true))
        return false;
    if (reader->numChannels < 2)
        out.copyFrom(1, 0, out, 0, 0, n);
    return true;
}

// Feeds `audio` to `analyzer`; false when `cancel` became set before a block.
bool feed(BusAnalyzer& analyzer, const juce::AudioBuffer<float>& audio, const std::atomic<bool>* cancel)
{
    constexpr int blockFrames = 4096;
    juce::AudioBuffer<float> block(2, blockFrames);
    for (int pos = 0; pos < audio.getNumSamples(); pos += blockFrames)
    {
        if (cancel != nullptr && cancel->load())
            return false;
        const int n = std::min(blockFrames, audio.getNumSamples() - pos);
        // The last block is usually shorter: 10000 frames go in as 4096, 4096 and 1808. The shrunk
        // block keeps its memory and is not cleared, since the copy below overwrites all of it.
        block.setSize(2, n, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, audio, ch, pos, n);
        analyzer.processBlockAudio(block);
    }
    return true;
}
} // namespace

StemMeasure StemMeasure::standard()
{
    StemMeasure m;
    m.hitLufs = [](const juce::File& file)
    {
        juce::AudioBuffer<float> audio;
        if (!readStem(file, audio))
            return TonequillShared::hitUnknown;
        BusAnalyzer analyzer(false, false);
        analyzer.prepare(44100.0, 4096);
        // Without a cancel flag feed cannot return false, so its result is not needed and the
        // level always covers the whole file.
        feed(analyzer, audio, nullptr);
        return analyzer.hitLufs.load();
    };
    m.fine = [](const juce::File& file, TonequillShared::FinePrint& out, const std::atomic<bool>* cancel)
    {
        // Cleared before anything can fail: an unreadable or cancelled stem leaves an all-zero
        // print, and `valid` becomes 1 only after the print is filled.
        std::memset(static_cast<void*>(&out), 0, sizeof out);
        juce::AudioBuffer<float> audio;
        if (!readStem(file, audio))
            return;
        BusAnalyzer analyzer(false, true);
        analyzer.prepare(44100.0, 4096);
        if (!feed(analyzer, audio, cancel))
            return;
        analyzer.fillFinePrint(out);
        out.valid = 1;
    };
    return m;
}
