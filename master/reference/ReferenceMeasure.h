#pragma once
// A reference's stem audio and its measurements. The import writes and measures its stems
// with these; the library measures an entry's stems later (the back-fills) and the
// factory-reference generator its templates with the same functions, so an entry measured
// later matches one measured during its import.

#include "shared/MeasurementRecords.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace ReferenceMeasure
{
/** The rate of every stem file. */
inline constexpr double rate = 44100.0;
/** The longest audio readWav takes, in seconds (songs longer than this are refused). */
inline constexpr double longestSeconds = 20.0 * 60.0;

// --- audio files -------------------------------------------------------------------------
/** Every format the import reads: JUCE's WAV, AIFF, FLAC, Ogg Vorbis and MP3, and M4A, MP4
    and AAC through FFmpeg. */
void registerFormats(juce::AudioFormatManager& formats);
/** 16-bit stereo 44100 Hz WAV, samples clipped to +-1. False when any step fails, the file
    then deleted. */
bool writeWav(const juce::AudioBuffer<float>& buffer, const juce::File& file);
/** Any format of registerFormats; 2 channels (mono on both). False when unreadable, empty,
    of more channels than any reader of ours takes, or too large to hold. Only what the file
    can hold is read: an uncompressed file whose header claims more is read to its end. */
bool readWav(const juce::File& file, juce::AudioBuffer<float>& buffer);
/** The frames `reader` (of a file of `fileBytes` bytes) can really give: no more than the
    bytes of an uncompressed file hold, and at most `longestSeconds`. */
int64_t framesHeld(const juce::AudioFormatReader& reader, int64_t fileBytes);
/** A reader of the stem file `file`, opened as the library's files are (see
    platform/CheckedFile.h: no link, a regular file, without blocking, at most
    StemFiles::maxBytes) and read as the WAV every stem is, of frames every reader of ours
    takes (shared/AudioFileLimits.h). `frames` is what it holds (framesHeld). Null when
    refused. */
std::unique_ptr<juce::AudioFormatReader> openStemReader(const juce::File& file, int64_t& frames);

// --- drum split and measurement ----------------------------------------------------------
/** Three-way Linkwitz-Riley split at 150 Hz and 3 kHz: kick = LP150 * AP3000,
    snare = HP150 * LP3000, cymbals = HP150 * HP3000. The bands sum to an all-pass version
    of `drums`. Each output gets 2 channels x the drums' length. */
void splitDrums(const juce::AudioBuffer<float>& drums, juce::AudioBuffer<float>& kick,
                juce::AudioBuffer<float>& snare, juce::AudioBuffer<float>& cymbals);
/** Measures a stereo 44100 Hz buffer with a plain-mean bus analyzer; `fine` null leaves
    out the fine spectrum. */
void analyseBuffer(const juce::AudioBuffer<float>& buffer, TonequillShared::StemProfile& profile,
                   TonequillShared::WidthPrint& width, TonequillShared::FinePrint* fine);
/** The hit loudness of a stem file (a WAV opened by openStem, read block by block) in LUFS;
    -100 when it is refused or cannot be read. */
float measureHitLufs(const juce::File& file, const std::atomic<bool>* cancel = nullptr);
/** The fine spectrum of a stem file, read as measureHitLufs reads it. The record is zeroed
    first and stays so when the file cannot be read or `cancel` becomes set (seen between
    blocks of 4096 frames). */
void measureFine(const juce::File& file, TonequillShared::FinePrint& fine,
                 const std::atomic<bool>* cancel = nullptr);
} // namespace ReferenceMeasure
