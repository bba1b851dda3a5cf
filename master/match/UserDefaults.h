#pragma once
// The settings a new match starts from, kept per user in "defaults.json" and shared by
// every master instance.

#include <juce_core/juce_core.h>

#include <array>

namespace UserDefaults
{
inline constexpr int fileVersion = 4;

struct GroupValues
{
    // eq offset, balance offset, width offset, dynamics amount, smoothing offset, overall offset
    std::array<float, 6> amounts {};
    float hpHz = 0.0f; // 0 = off
    float lpHz = 0.0f; // 0 = off
    float trimDb = 0.0f;
    int widthAlgo = -1; // -1 follows the global algorithm
};

struct Values
{
    float match = 1.0f;
    float eq = 1.0f;
    float balance = 1.0f;
    float width = 1.0f;
    float smoothing = 0.5f;
    int widthAlgo = 3; // automatic
    bool eqAuto = true;
    int eqAutoMode = 0;
    std::array<GroupValues, 7> groups = builtInGroups();

    static std::array<GroupValues, 7> builtInGroups()
    {
        std::array<GroupValues, 7> g {};
        g[5].amounts[2] = -0.85f; // vocals sit narrower by default
        return g;
    }
};

/** "defaults.json" in the user's settings folder; an invalid file when that folder is
    refused. */
juce::File file();
/** The user's defaults, or the built-in values when the file is missing, a folder, or not
    JSON. Never writes. */
Values load();
/** Writes the defaults as multi-line JSON with CRLF line endings, replacing the file whole
    (a temporary file renamed over it). False when the folder or file cannot be written. */
bool save(const Values& values);
juce::var toVar(const Values& values);
/** Reads a defaults object with the upgrades of older versions and every value clamped. */
Values fromVar(const juce::var& v);
} // namespace UserDefaults
