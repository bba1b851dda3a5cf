#pragma once
// Decoding a reference file for listening, and the two scans made over the result: the
// waveform overview with the preview's default selection, and the passages where an
// audition stem actually plays. Pure functions over buffers, run on the decode workers.

#include "master/monitor/AuditionStage.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace ReferenceAudio
{
/** The most audio a preview or an audition holds: 20 minutes at 48 kHz per channel (about
    440 MB for a stereo buffer with its decode buffer). Longer files play their start. */
inline constexpr int64_t maxFrames = int64_t { 20 } * 60 * 48000;

enum class DecodeResult
{
    ok,
    unreadable, // no reader, or no audio
    cancelled,
    outOfMemory,
    silent,    // the decoder found nothing but digital silence
    noDecoder, // the decoder program is not installed
};

/** Decodes `file` into two channels at `rate` (left = channel 0, right = channel 1 or 0 again),
    resampled when the file's rate differs by 0.5 Hz or more; at most `frameLimit` frames at
    the file's rate are read. `cancel` is checked between chunks. */
DecodeResult decode(const juce::File& file, double rate, const std::atomic<bool>& cancel,
                    juce::AudioBuffer<float>& out, int64_t frameLimit = maxFrames);

/** Decodes a file the user chose (outside input) without parsing it here: `decoder`
    (tonequill-decode) turns it into a 44100 Hz float WAV at `scratch`, in a child process
    that a crafted file may crash, and that WAV is then read as decode() reads. Every format
    the import reads works, and what the import refuses (a song longer than 20 minutes,
    one of two seconds or less) is refused here too, and a file of nothing but silence
    answers `silent`. The child is killed when `cancel` becomes set; `scratch` is deleted
    before returning. When it fails for another reason than `cancel`, `why` (when given)
    receives the import's sentence for that reason. */
DecodeResult decodeInChild(const juce::File& decoder, const juce::File& file, const juce::File& scratch,
                           double rate, const std::atomic<bool>& cancel, juce::AudioBuffer<float>& out,
                           juce::String* why = nullptr);

inline constexpr int numPeaks = 600;

/** Largest absolute sample of every eighth sample per bin, over both channels. */
std::array<float, numPeaks> peaks(const juce::AudioBuffer<float>& audio);

/** Start of the loudest stretch of `length` samples out of `total`, judged on the peaks. */
int64_t selectionStart(const std::array<float, numPeaks>& peaks, int64_t total, int64_t length);

/** Ascending, non-overlapping passages where the stem plays: 100 ms blocks above about
    -45 dBFS, gaps of up to two blocks bridged, runs under 0.4 s dropped; the whole file
    when nothing is left. */
std::vector<AuditionAudio::Segment> activeSegments(const juce::AudioBuffer<float>& audio, double rate);
} // namespace ReferenceAudio
