/*
 * Maps band indices to frequencies, mostly on logarithmic scales, and maps frequencies back to
 * fractional indices for the two spectrum grids.
 */
#include "BandLayout.h"

#include <cmath>

namespace TonequillShared
{
namespace
{
constexpr float ln1000 = 6.9077554f;
}

float ltasBandEdgeHz(int b) noexcept
{
    return 20.0f * std::pow(1000.0f, static_cast<float>(b) / static_cast<float>(numLtasBands));
}

float fineBandEdgeHz(int i) noexcept
{
    return 20.0f * std::pow(1000.0f, static_cast<float>(i) / static_cast<float>(numFineBands));
}

float ltasBandCentreHz(int i) noexcept
{
    return 20.0f * std::pow(1000.0f, (static_cast<float>(i) + 0.5f) / static_cast<float>(numLtasBands));
}

float fineBandCentreHz(int j) noexcept
{
    return 20.0f * std::pow(1000.0f, (static_cast<float>(j) + 0.5f) / static_cast<float>(numFineBands));
}

float eqBandCentreHz(int k) noexcept
{
    // Dividing by one less than the band count puts the outer centres on the range's ends: k = 0
    // gives 40 Hz, k = 15 gives 16 kHz.
    return 40.0f * std::pow(400.0f, static_cast<float>(k) / static_cast<float>(numEqBands - 1));
}

double sideBandCentreHz(int k) noexcept
{
    return std::sqrt(static_cast<double>(sideBandEdges[k]) * sideBandEdges[k + 1]);
}

float ltasBandPosition(float hz) noexcept
{
    // Inverts the centre formula without clamping: 20 Hz gives -0.5 and 20 kHz 27.5, so callers
    // must bound it before indexing; hz must be above zero.
    return std::log(hz / 20.0f) * static_cast<float>(numLtasBands) / ln1000 - 0.5f;
}

float fineBandPosition(float hz) noexcept
{
    return std::log(hz / 20.0f) * static_cast<float>(numFineBands) / ln1000 - 0.5f;
}
} // namespace TonequillShared
