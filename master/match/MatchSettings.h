#pragma once
// The match settings: what the user sets on top of a learned match. The processor holds
// them as members; these functions work on a plain copy of them, so capture, apply, the
// comparisons and the user defaults are testable without a processor.

#include "master/library/LibraryIds.h"
#include "master/match/UserDefaults.h"
#include "shared/ParameterIds.h"
#include "shared/StemGroups.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace MatchSettings
{
inline constexpr int numGroups = TonequillShared::numStemGroups;
inline constexpr int numAmounts = 6;

/** The five parameters as 0..1 values, in the settings object's order. */
struct Parameters
{
    std::array<float, 5> values { 1.0f, 1.0f, 1.0f, 1.0f, 0.0f };

    float amountGlobal() const noexcept { return values[0]; }
    float amountEq() const noexcept { return values[1]; }
    float amountBalance() const noexcept { return values[2]; }
    float amountWidth() const noexcept { return values[3]; }
    float eqSmoothing() const noexcept { return values[4]; }
};

/** The settings members apart from the parameters. */
struct Members
{
    // eq offset, balance offset, width offset, dynamics amount, smoothing offset, overall offset
    std::array<std::array<float, numAmounts>, numGroups> stemAmounts {};
    std::array<float, numGroups> trimDb {};
    std::array<float, numGroups> hpHz {};
    std::array<float, numGroups> lpHz {};
    std::array<float, numGroups> eqFromHz {};
    std::array<float, numGroups> eqToHz {};
    std::array<int32_t, numGroups> groupWidthAlgo { -1, -1, -1, -1, -1, -1, -1 };
    int32_t widthAlgo = 3;
    bool sideEq = true;
    float appliedEq = 1.0f;
    std::array<float, numGroups> appliedEqOffsets {};
};

/** Remembered unsaved settings, keyed by reference id, in id order. */
using Memory = std::map<juce::String, juce::var>;

// Cut-off and EQ-range limits shared by every reader of stored settings; 0 means off or open.
float clampHighPass(float hz) noexcept;
float clampLowPass(float hz) noexcept;
float clampEqFrom(float hz) noexcept;
float clampEqTo(float hz) noexcept;
/** Range of amount `index`: the dynamics amount (3) runs 0..1, the offsets -1..1. */
constexpr float amountMin(int index) noexcept
{
    return index == 3 ? 0.0f : -1.0f;
}
inline constexpr float amountMax = 1.0f;
/** Amount `index` clamped to its range; a value that is no finite number becomes `fallback`. */
float clampAmount(int index, float value, float fallback) noexcept;

/** The settings object of the current settings. */
juce::var capture(const Parameters& parameters, const Members& members);

/** Applies a settings object to `members` and returns the parameter values to set (0..1,
    one per key present). A value that is not an object changes nothing. */
std::array<std::optional<float>, 5> apply(const juce::var& settings, Members& members);

/** True when two settings values differ, with a relative tolerance of 0.001 on numbers.
    Properties that only `b` has are not looked at. */
bool settingsDiffer(const juce::var& a, const juce::var& b);

/** True when the settings differ from the user-defaults baseline (no saved settings). */
bool differFromDefaults(const Parameters& parameters, const Members& members,
                        const UserDefaults::Values& defaults);

/** Puts group `g`'s members back to the user defaults' values for it. */
void groupToDefaults(const UserDefaults::GroupValues& defaults, size_t g, Members& members);

/** A group's part of the settings object as a relearn resets it to the user defaults. */
juce::var defaultsGroup(const UserDefaults::GroupValues& defaults);

/** Writes the user defaults into the settings: returns the parameter values. sideEq is
    left alone. */
Parameters applyDefaults(const UserDefaults::Values& defaults, Members& members);

/** The saved settings ("settings.json") of user entry `id`, or void. Only a valid user id
    reaches the disk. */
juce::var loadSavedSettings(const juce::String& id, const ReferenceLibrary& library);

/** JSON text parsed with a nesting limit: deeper text gives void instead of exhausting the
    parser's stack. */
juce::var parseJson(const juce::String& text);
} // namespace MatchSettings
