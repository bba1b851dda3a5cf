#pragma once
// Runs tests/master/match_oracle.py (numpy, float64) with one JSON request and returns
// its JSON answer, so tests compare against an implementation written apart from ours.

#include <juce_core/juce_core.h>

#include <array>
#include <vector>

namespace matchtest
{
/** The oracle's answer; fails the calling test (and returns void) when it cannot run. */
juce::var runOracle(const juce::var& request);

juce::var toVar(const float* values, int count);
template <size_t N> juce::var toVar(const std::array<float, N>& values)
{
    return toVar(values.data(), static_cast<int>(N));
}
std::vector<double> toDoubles(const juce::var& list);

/** An object built from name/value pairs. */
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> fields);
} // namespace matchtest
