#pragma once
// The value conversions behind the master page's status object, EQ curves, update check
// and window size: pure functions, so that everything that turns other processes' bytes
// or a server's text into page values can be checked without a window.

#include "master/match/LearnedRecords.h"

#include <shared/SharedBlock.h>

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>

namespace StatusValues
{
/** `value` to a step of 1/stepsPerUnit: the product is formed in single precision, rounded
    half away from zero, and divided in double precision, as the page expects. */
double roundToStep(float value, int stepsPerUnit) noexcept;

/** `value` when finite, else `floor` (a receiver may publish anything). */
float finiteOr(float value, float floor) noexcept;

/** An array of the floats widened to double, non-finite ones replaced by `floor`. */
juce::var doubles(const float* values, int count, float floor);

/** An array of the floats rounded to a step of 1/stepsPerUnit. */
juce::var rounded(const float* values, int count, int stepsPerUnit, float floor);

/** A fine correction curve for the page: rounded to 0.01 dB, or an empty array when no
    value exceeds 0.005 dB in magnitude, so that a flat curve costs nothing to poll. */
juce::var fineCorrection(const float* values, int count);

/** One measurement record as the page reads it: valid, lufs, peak, crest, spread, hit,
    ltas and width, in that order. */
juce::var stemProfileToVar(const TonequillShared::StemProfile& profile);

/** Length of the longest prefix of `bytes` that is well-formed UTF-8 (no overlong forms,
    no surrogates, nothing above U+10FFFF). */
size_t validUtf8Prefix(std::string_view bytes) noexcept;

/** A slot's track name as the page may show it: the lenient guarded read, cut at the
    first NUL, at most the field's 64 bytes, and only its well-formed UTF-8 prefix. */
juce::String slotTrackName(const TonequillShared::ReceiverSlot& slot);

/** True when `latest` names a newer version than `current`. Both are version texts
    ("1.0.2", optionally led by v or V); either failing to parse answers false. Pieces are
    compared as digit strings, so a piece of any length is compared without overflow. */
bool isNewerVersion(const juce::String& latest, const juce::String& current);

/** A number in one of the window size files: the text, trimmed, must be decimal digits
    only, else `fallback`. A number wider than an int saturates at the largest int. */
int parseSizeNumber(std::string_view text, int fallback) noexcept;
/** The answer of getEqCurves: per group 0..6 void when it is not learned, else
    {"eq": its 16 EQ gains, "fine": its fine correction as fineCorrection gives it,
    "peak": its correction peak}. */
juce::var eqCurves(const Learned& learned,
                   const std::array<std::array<float, TonequillShared::numFineBands>,
                                    TonequillShared::numStemGroups>& fineDb,
                   const std::array<float, TonequillShared::numStemGroups>& peakDb);
} // namespace StatusValues
