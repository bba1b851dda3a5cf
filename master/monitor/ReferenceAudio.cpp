/*
 * Turns a file into a two-channel buffer at the wanted rate and scans such buffers for what to
 * show or play. decodeInChild has the decoder program write a scratch WAV, then hands that to
 * decode; both poll the caller's cancel flag. The peaks are the input of selectionStart, while
 * activeSegments reads the samples themselves. No state is kept between calls, so results travel
 * only through return values, out and why.
 */
#include "master/monitor/ReferenceAudio.h"

#include "master/reference/ImportMessages.h"

#include "platform/Spawn.h"
#include "shared/AudioFileLimits.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace ReferenceAudio
{
DecodeResult decode(const juce::File& file, double rate, const std::atomic<bool>& cancel,
                    juce::AudioBuffer<float>& out, int64_t frameLimit)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr || reader->lengthInSamples <= 0 ||
        !TonequillShared::unreadableFrames(*reader).empty())
        return DecodeResult::unreadable;
    // The fallback keeps the ratio below above zero, since the output length is divided by it.
    const double fileRate = reader->sampleRate > 0.0 ? reader->sampleRate : 44100.0;
    // The default limit of 57,600,000 frames also keeps the int casts below in range.
    const int64_t length = std::min<int64_t>(reader->lengthInSamples, frameLimit);
    try
    {
        juce::AudioBuffer<float> raw(2, static_cast<int>(length));
        constexpr int chunk = 1 << 16;
        // Reading in pieces bounds how long a cancel waits: 100000 frames are read as 65536 and
        // then 34464, with the flag checked before each.
        for (int64_t pos = 0; pos < length; pos += chunk)
        {
            if (cancel.load())
                return DecodeResult::cancelled;
            const int n = static_cast<int>(std::min<int64_t>(chunk, length - pos));
            if (!reader->read(&raw, static_cast<int>(pos), n, pos, true, true))
                return DecodeResult::unreadable;
        }
        if (reader->numChannels < 2)
            raw.copyFrom(1, 0, raw, 0, 0, raw.getNumSamples());

        if (std::abs(fileRate - rate) < 0.5)
        {
            // Nothing has touched out before this point, so a cancelled or failed read leaves the
            // caller's buffer as it was.
            out = std::move(raw);
            return DecodeResult::ok;
        }
        // Input frames per output frame: 96000 Hz to 48000 Hz gives 2, so 96000 frames become
        // 48000.
        const double ratio = fileRate / rate;
        const int outLength = static_cast<int>(static_cast<double>(length) / ratio);
        juce::AudioBuffer<float> resampled(2, std::max(outLength, 0));
        for (int ch = 0; ch < 2; ++ch)
        {
            if (cancel.load())
                return DecodeResult::cancelled;
            // The interpolator carries sample history, so each channel gets a fresh one and the
            // left never leaks into the right.
            juce::LagrangeInterpolator interpolator;
            interpolator.process(ratio, raw.getReadPointer(ch), resampled.getWritePointer(ch), outLength,
                                 raw.getNumSamples(), 0);
        }
        out = std::move(resampled);
        // A very short source can round down to no output at all: one frame at ratio 2 gives
        // length 0.
        return out.getNumSamples() > 0 ? DecodeResult::ok : DecodeResult::unreadable;
    }
    catch (const std::bad_alloc&)
    {
        return DecodeResult::outOfMemory;
    }
}

DecodeResult decodeInChild(const juce::File& decoder, const juce::File& file, const juce::File& scratch,
                           double rate, const std::atomic<bool>& cancel, juce::AudioBuffer<float>& out,
                           juce::String* why)
{
    // The decoder's own limit on a song's length, as the import passes it.
    constexpr int longestSeconds = 20 * 60;
    // Its exit statuses for a song that does not fit in memory and one of only silence.
    constexpr int decoderOutOfMemory = 5;
    constexpr int decoderSilent = 7;
    // Cancelled results bypass this helper, so why is written only when there is a reason to show.
    const auto refuse = [why](DecodeResult result, const juce::String& sentence)
    {
        if (why != nullptr)
            *why = sentence;
        return result;
    };
    if (decoder == juce::File() || !decoder.existsAsFile())
        return refuse(DecodeResult::noDecoder, ImportMessages::decoderMissing);
    if (scratch == juce::File())
        return refuse(DecodeResult::unreadable, ImportMessages::workFileFailed);
    tq::platform::ChildProcess child;
    if (!child.start({ decoder.getFullPathName().toStdString(), file.getFullPathName().toStdString(),
                       scratch.getFullPathName().toStdString(), std::to_string(longestSeconds) }))
        return refuse(DecodeResult::unreadable, ImportMessages::decoderMissing);
    // Its output is not needed, but read so that it never blocks on a full pipe.
    std::string ignored;
    bool open = true;
    while (!cancel.load())
    {
        ignored.clear();
        // While the output is open the wait happens here and tryWait only polls; once it closes,
        // tryWait takes over the 50, so the loop neither spins nor misses a cancel for long.
        if (open)
            open = child.readSome(ignored, 50);
        if (child.tryWait(open ? 0 : 50))
            break;
    }
    // The loop ends on a cancel or on the child's exit, so the flag is asked again; a cancel wins
    // even if the child has just finished. The kill comes before the wait, which would otherwise
    // last as long as the decode.
    if (cancel.load())
    {
        child.kill();
        child.wait();
        scratch.deleteFile();
        return DecodeResult::cancelled;
    }
    const int status = child.wait();
    if (status != 0)
    {
        scratch.deleteFile();
        // 5 becomes outOfMemory, 7 silent, and any other nonzero status unreadable. The stem
        // audition relies on silent being distinct, as it replaces that result with a silent
        // buffer.
        return refuse(status == decoderOutOfMemory ? DecodeResult::outOfMemory
                      : status == decoderSilent    ? DecodeResult::silent
                                                   : DecodeResult::unreadable,
                      ImportMessages::forDecoderExit(status));
    }
    const DecodeResult result = decode(scratch, rate, cancel, out);
    // Deleted before the result is looked at, so every outcome below leaves no scratch file
    // behind.
    scratch.deleteFile();
    if (result == DecodeResult::outOfMemory)
        return refuse(result, ImportMessages::outOfMemory);
    if (result == DecodeResult::unreadable)
        return refuse(result, ImportMessages::unreadable);
    return result;
}

std::array<float, numPeaks> peaks(const juce::AudioBuffer<float>& audio)
{
    std::array<float, numPeaks> out {};
    const int64_t n = audio.getNumSamples();
    if (audio.getNumChannels() < 2 || n <= 0)
        return out;
    const float* l = audio.getReadPointer(0);
    const float* r = audio.getReadPointer(1);
    for (int i = 0; i < numPeaks; ++i)
    {
        float m = 0.0f;
        // The bounds are computed in 64 bits, as n * i passes the int range for long songs. 480000
        // samples give bins of 800, of which 100 per channel are read. With fewer than 600 samples
        // some bins are empty and stay 0.
        for (int64_t s = n * i / numPeaks; s < n * (i + 1) / numPeaks; s += 8)
            m = std::max({ m, std::abs(l[s]), std::abs(r[s]) });
        out[static_cast<size_t>(i)] = m;
    }
    return out;
}

int64_t selectionStart(const std::array<float, numPeaks>& p, int64_t total, int64_t length)
{
    if (total < 1 || length >= total)
        return 0;
    // Window width in bins, at least one: 1,440,000 of 14,400,000 samples gives 60.
    const int w = static_cast<int>(std::max<int64_t>(1, length * numPeaks / total));
    double sum = 0.0, best = -1.0;
    int bestStart = 0;
    for (int j = 0; j < numPeaks; ++j)
    {
        // A running sum of squared peaks: each step adds the newest bin and drops the one that
        // left the window, so one pass suffices.
        sum += static_cast<double>(p[static_cast<size_t>(j)]) * p[static_cast<size_t>(j)];
        if (j >= w)
            sum -= static_cast<double>(p[static_cast<size_t>(j - w)]) * p[static_cast<size_t>(j - w)];
        // Only full windows compete. The strict comparison keeps the earliest of equal stretches,
        // and best starting at -1 lets an all-zero file choose bin 0.
        if (j >= w - 1 && sum > best)
        {
            best = sum;
            bestStart = j - w + 1;
        }
    }
    // The width was rounded down, so the last window may start too late: with total 6000 and
    // length 19, bin 599 gives 5990, and the limit brings it back to 5981.
    return std::min(total - length, total * bestStart / numPeaks);
}

std::vector<AuditionAudio::Segment> activeSegments(const juce::AudioBuffer<float>& audio, double rate)
{
    std::vector<AuditionAudio::Segment> segments;
    const int64_t n = audio.getNumSamples();
    const int64_t block = static_cast<int64_t>(0.1 * rate);
    // A block of at least 4 keeps block / 4, a divisor below, from being zero.
    if (audio.getNumChannels() >= 2 && block >= 4)
    {
        const int64_t blocks = n / block;
        std::vector<char> active(static_cast<size_t>(blocks), 0);
        const float* l = audio.getReadPointer(0);
        const float* r = audio.getReadPointer(1);
        for (int64_t b = 0; b < blocks; ++b)
        {
            double sum = 0.0;
            for (int64_t o = 0; o < block; o += 4)
            {
                const double a = l[b * block + o], c = r[b * block + o];
                sum += a * a + c * c;
            }
            active[static_cast<size_t>(b)] =
                std::sqrt(sum / (2.0 * static_cast<double>(block / 4))) > 0.005623;
        }
        for (int64_t b = 1; b + 1 < blocks; ++b)
        {
            const auto i = static_cast<size_t>(b);
            // Filling in place from left to right closes a gap of two: in 1 0 0 1 the first zero
            // is set by looking two ahead, the second by its new neighbour. In 1 0 0 0 1 nothing
            // changes.
            if (!active[i] && active[i - 1] && (active[i + 1] || (b + 2 < blocks && active[i + 2])))
                active[i] = 1;
        }
        const int64_t minRun = static_cast<int64_t>(0.4 * rate);
        for (int64_t s = 0; s < blocks;)
        {
            if (!active[static_cast<size_t>(s)])
            {
                ++s;
                continue;
            }
            int64_t e = s;
            while (e < blocks && active[static_cast<size_t>(e)])
                ++e;
            // Ends are exclusive. At 48000 Hz a block is 4800 samples and minRun 19200, so four
            // blocks are kept and three dropped.
            if ((e - s) * block >= minRun)
                segments.push_back({ static_cast<int32_t>(s * block), static_cast<int32_t>(e * block) });
            s = e;
        }
    }
    // Also covers buffers the scan skipped, such as mono ones; only an empty buffer returns no
    // segments.
    if (segments.empty() && n > 0)
        segments.push_back({ 0, static_cast<int32_t>(n) });
    return segments;
}
} // namespace ReferenceAudio
