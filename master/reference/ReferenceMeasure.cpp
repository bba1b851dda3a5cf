/*
 * Turns audio files into buffers and back, splits a drum buffer into three bands, and runs buffers
 * or stem files through a BusAnalyzer for their measurements. Measuring follows one path: a fresh
 * analyzer is prepared with `rate` and analysisBlock, feed() or feedStem() hands it the audio in
 * consecutive blocks, and results are taken only after the last one. Stem files come in through
 * openStemReader, which checks the file before a WAV reader sees it, while readWav loads a whole
 * file of any registered format into memory.
 */
#include "master/reference/ReferenceMeasure.h"

#include "master/reference/FfmpegAudioFormat.h"
#include "master/reference/StemFiles.h"

#include "platform/CheckedFile.h"
#include "shared/AudioFileLimits.h"

#include "shared/BusAnalyzer.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace
{
constexpr int splitBlock = 8192;
constexpr int analysisBlock = 4096;

using Crossover = juce::dsp::LinkwitzRileyFilter<float>;

void prepare(Crossover& f, Crossover::Type type, float cutoff)
{
    f.setType(type);
    f.setCutoffFrequency(cutoff);
    // Preparing comes last: it works out the coefficients for this sample rate and clears the
    // filter's state. The channel count of 2 matches the two channels runInBlocks passes, so the
    // buffers given to it need at least two.
    f.prepare({ ReferenceMeasure::rate, static_cast<juce::uint32>(splitBlock), 2 });
}

/** Runs `f` over the whole buffer in blocks, its state carried from block to block. */
void runInBlocks(Crossover& f, juce::AudioBuffer<float>& buffer)
{
    const int length = buffer.getNumSamples();
    for (int at = 0; at < length; at += splitBlock)
    {
        // The last block is the remainder: 20000 frames go through as 8192, 8192 and 3616. The
        // AudioBlock only points into `buffer`, so the result replaces the input in place.
        const int n = std::min(splitBlock, length - at);
        juce::dsp::AudioBlock<float> block(buffer.getArrayOfWritePointers(), 2, static_cast<size_t>(at),
                                           static_cast<size_t>(n));
        f.process(juce::dsp::ProcessContextReplacing<float>(block));
    }
}

/** Feeds `buffer` (2 channels) to `analyzer` in 4096-frame blocks; false when `cancel`
    became set before a block. */
bool feed(BusAnalyzer& analyzer, const juce::AudioBuffer<float>& buffer, const std::atomic<bool>* cancel)
{
    juce::AudioBuffer<float> block(2, analysisBlock);
    const int length = buffer.getNumSamples();
    for (int at = 0; at < length; at += analysisBlock)
    {
        if (cancel != nullptr && cancel->load())
            return false;
        const int n = std::min(analysisBlock, length - at);
        // The analyzer gets no separate frame count, so the block is cut to the frames it holds:
        // 10000 frames arrive as 4096, 4096 and 1808. The last argument keeps the first
        // allocation, which is enough since n never exceeds analysisBlock.
        block.setSize(2, n, false, false, true);
        // With a mono buffer the source index stays at 0 for both channels, so the one channel is
        // fed to left and right.
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, buffer, std::min(ch, buffer.getNumChannels() - 1), at, n);
        analyzer.processBlockAudio(block);
    }
    return true;
}

/** Feeds stem file `file` to `analyzer` as feed() feeds a buffer, reading block by block, so
    that nothing is held but one block and a cancel is seen between blocks. False when the
    file is refused or unreadable, or `cancel` became set. */
bool feedStem(const juce::File& file, BusAnalyzer& analyzer, const std::atomic<bool>* cancel)
{
    int64_t length = 0;
    const auto reader = ReferenceMeasure::openStemReader(file, length);
    if (reader == nullptr)
        return false;
    juce::AudioBuffer<float> block(2, analysisBlock);
    for (int64_t at = 0; at < length; at += analysisBlock)
    {
        if (cancel != nullptr && cancel->load())
            return false;
        const int n = static_cast<int>(std::min<int64_t>(analysisBlock, length - at));
        block.setSize(2, n, false, false, true);
        // The analyzer may already have taken earlier blocks when a read fails or a cancel is
        // seen, so a caller must not use its results after false.
        if (!reader->read(&block, 0, n, at, true, true))
            return false;
        analyzer.processBlockAudio(block);
    }
    return true;
}
} // namespace

namespace ReferenceMeasure
{
void registerFormats(juce::AudioFormatManager& formats)
{
    formats.registerBasicFormats();
    // The manager takes ownership of the new format. It is registered after the basic ones, so
    // those are tried first on a file that both could handle.
    formats.registerFormat(new FfmpegAudioFormat(), false);
}

bool writeWav(const juce::AudioBuffer<float>& buffer, const juce::File& file)
{
    // A FileOutputStream opens an existing file at its end, so without this the new WAV would be
    // appended to the old content.
    file.deleteFile();
    const int n = buffer.getNumSamples();
    bool written = false;
    {
        auto stream = std::make_unique<juce::FileOutputStream>(file, 32768);
        if (!stream->openedOk())
            return false;
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(stream.get(), rate, 2, 16, {}, 0));
        if (writer == nullptr)
        {
            // Without a writer the stream is still ours; it is closed here before its file is
            // deleted.
            stream.reset();
            file.deleteFile();
            return false;
        }
        stream.release(); // the writer owns it now
        const float* channels[2] = { buffer.getReadPointer(0),
                                     buffer.getReadPointer(std::min(1, buffer.getNumChannels() - 1)) };
        written = n == 0 || writer->writeFromFloatArrays(channels, 2, n);
        // flush() stands first so that it runs even when the samples were not written; either
        // failure makes the result false.
        written = writer->flush() && written;
    }
    // The header is written when the writer closes, where a failure is not reported: the
    // file counts as written only when it reads back whole.
    if (written)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader(
            wav.createReaderFor(file.createInputStream().release(), true));
        // The length must match exactly, so a header that was never brought up to date, or a file
        // cut short, fails here.
        written = reader != nullptr && reader->numChannels == 2 && reader->lengthInSamples == n &&
                  reader->bitsPerSample == 16;
    }
    if (!written)
        file.deleteFile();
    return written;
}

int64_t framesHeld(const juce::AudioFormatReader& reader, int64_t fileBytes)
{
    int64_t length = reader.lengthInSamples;
    // Uncompressed frames cannot outnumber the file's bytes: a header that claims more is
    // cut off or forged, and what it claims past the end is only silence to allocate.
    const juce::String kind = reader.getFormatName();
    // The test for 8 bits keeps the division below from dividing by zero. For 16-bit stereo, a
    // file of 1000044 bytes gives at most 1000044 / 2 / 2 = 250011 frames, whatever its header
    // claims. The header's own bytes are counted too, so this is an upper bound and not the exact
    // length.
    if ((kind.containsIgnoreCase("WAV") || kind.containsIgnoreCase("AIFF")) && reader.bitsPerSample >= 8 &&
        reader.numChannels > 0)
        length = std::min<int64_t>(length, fileBytes / (reader.bitsPerSample / 8) / reader.numChannels);
    // The ceiling is a frame count, 1200 s * 44100 = 52920000, which also lets callers narrow the
    // result to int. A negative length becomes 0.
    return std::clamp<int64_t>(length, 0, static_cast<int64_t>(longestSeconds * rate));
}

bool readWav(const juce::File& file, juce::AudioBuffer<float>& buffer)
{
    juce::AudioFormatManager formats;
    registerFormats(formats);
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    // The claimed length is tested before framesHeld() could shorten it, so a file that claims too
    // much is refused and not silently cut to the limit.
    if (reader == nullptr || !TonequillShared::unreadableFrames(*reader).empty() ||
        reader->lengthInSamples > static_cast<int64_t>(longestSeconds * rate))
        return false;
    const int64_t length = framesHeld(*reader, file.getSize());
    if (length <= 0)
        return false;
    const int n = static_cast<int>(length);
    // At the longest length two float channels need about 423 MB, so running out of memory is
    // treated like an unreadable file.
    try
    {
        buffer.setSize(2, n);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return reader->read(&buffer, 0, n, 0, true, true);
}

// Ownership passes along a chain: openChecked gives the descriptor to the DescriptorInputStream,
// and the WAV reader takes the stream, deleting it if it cannot make a reader. The descriptor is
// thus closed on the refusals below as well. `frames` stays 0 until the reader has passed its
// checks.
std::unique_ptr<juce::AudioFormatReader> openStemReader(const juce::File& file, int64_t& frames)
{
    frames = 0;
    int fd = -1;
    uint64_t size = 0;
    if (file == juce::File() ||
        tq::platform::openChecked(file.getParentDirectory().getFullPathName().toStdString(),
                                  file.getFileName().toStdString(), StemFiles::maxBytes, fd,
                                  size) != tq::platform::CheckedOpen::ok)
        return nullptr;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(new tq::platform::DescriptorInputStream(fd, size), true));
    if (reader == nullptr || !TonequillShared::unreadableFrames(*reader).empty())
        return nullptr;
    frames = framesHeld(*reader, static_cast<int64_t>(size));
    return frames > 0 ? std::move(reader) : nullptr;
}

void splitDrums(const juce::AudioBuffer<float>& drums, juce::AudioBuffer<float>& kick,
                juce::AudioBuffer<float>& snare, juce::AudioBuffer<float>& cymbals)
{
    const int length = drums.getNumSamples();
    for (auto* b : { &kick, &snare, &cymbals })
        b->setSize(2, length, false, false, true);
    for (int ch = 0; ch < 2; ++ch)
    {
        const int from = std::min(ch, drums.getNumChannels() - 1);
        kick.copyFrom(ch, 0, drums, from, 0, length);
        snare.copyFrom(ch, 0, drums, from, 0, length);
    }

    // One filter per pass, since each carries its own state through a whole buffer; reusing one
    // would let the end of one band ring into the start of the next.
    Crossover lowKick, allPassKick, highSnare, lowSnare, highCymbals;
    prepare(lowKick, Crossover::Type::lowpass, 150.0f);
    prepare(allPassKick, Crossover::Type::allpass, 3000.0f);
    prepare(highSnare, Crossover::Type::highpass, 150.0f);
    prepare(lowSnare, Crossover::Type::lowpass, 3000.0f);
    prepare(highCymbals, Crossover::Type::highpass, 3000.0f);

    // The kick passes the 3 kHz all-pass so its phase matches the two bands above 150 Hz,
    // which both went through a 3 kHz crossover: the three bands then sum to an all-pass.
    runInBlocks(lowKick, kick);
    runInBlocks(allPassKick, kick);
    runInBlocks(highSnare, snare);
    // The cymbals branch off here, when `snare` holds the drums above 150 Hz and has not yet lost
    // what lies above 3 kHz. Copying earlier would leave the low end in, copying after the next
    // low-pass would leave almost no cymbals.
    for (int ch = 0; ch < 2; ++ch)
        cymbals.copyFrom(ch, 0, snare, ch, 0, length);
    runInBlocks(lowSnare, snare);
    runInBlocks(highCymbals, cymbals);
}

void analyseBuffer(const juce::AudioBuffer<float>& buffer, TonequillShared::StemProfile& profile,
                   TonequillShared::WidthPrint& width, TonequillShared::FinePrint* fine)
{
    BusAnalyzer analyzer(false, true);
    analyzer.prepare(rate, analysisBlock);
    // With no cancel flag feed() cannot stop early, so its result needs no check.
    feed(analyzer, buffer, nullptr);
    analyzer.fillStemProfile(profile);
    std::memset(static_cast<void*>(&width), 0, sizeof width);
    analyzer.fillWidthPrint(width);
    if (fine != nullptr)
        analyzer.fillFinePrint(*fine);
}

// A cancel and an unreadable file give the same hitUnknown; a caller that must tell them apart has
// to look at its own flag.
float measureHitLufs(const juce::File& file, const std::atomic<bool>* cancel)
{
    BusAnalyzer analyzer(false, false);
    analyzer.prepare(rate, analysisBlock);
    if (!feedStem(file, analyzer, cancel))
        return TonequillShared::hitUnknown;
    return analyzer.hitLufs.load();
}

void measureFine(const juce::File& file, TonequillShared::FinePrint& fine, const std::atomic<bool>* cancel)
{
    std::memset(static_cast<void*>(&fine), 0, sizeof fine);
    // Built and prepared with the same arguments as in analyseBuffer, so a fine spectrum taken
    // from a file is measured the same way as one taken from a buffer.
    BusAnalyzer analyzer(false, true);
    analyzer.prepare(rate, analysisBlock);
    if (feedStem(file, analyzer, cancel))
        analyzer.fillFinePrint(fine);
}
} // namespace ReferenceMeasure
