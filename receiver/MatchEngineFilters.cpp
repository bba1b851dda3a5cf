#include "MatchEngineFilters.h"

namespace MatchEngineFilters
{
namespace
{
constexpr double pi = 3.14159265358979323846;

struct Outputs
{
    float4 high, band, low;
};

// One state-variable section, the arithmetic of juce::dsp::LinkwitzRileyFilter's.
template <typename Corner>
inline Outputs runSection(const Corner& c, float4 x, float4& s1, float4& s2) noexcept
{
    Outputs y;
    y.high = (x - c.r2PlusG * s1 - s2) * c.h;
    y.band = c.g * y.high + s1;
    s1 = c.g * y.high + y.band;
    y.low = c.g * y.band + s2;
    s2 = c.g * y.band + y.low;
    return y;
}

typedef int int4 __attribute__((vector_size(16)));
// Lanes 0 and 1 of a, lanes 2 and 3 of b.
inline float4 lowOfHighOf(float4 a, float4 b) noexcept
{
    return __builtin_shuffle(a, b, int4 { 0, 1, 6, 7 });
}
} // namespace

void Crossover::prepare(double sampleRate, float lowEdgeHz, float highEdgeHz) noexcept
{
    // The coefficients as juce::dsp::LinkwitzRileyFilter<float> computes them.
    const auto corner = [sampleRate](float hz)
    {
        Corner c;
        c.g = static_cast<float>(std::tan(pi * static_cast<double>(hz) / sampleRate));
        c.r2 = static_cast<float>(std::sqrt(2.0));
        c.h = static_cast<float>(1.0 / (1.0 + c.r2 * c.g + c.g * c.g));
        c.r2PlusG = c.r2 + c.g;
        return c;
    };
    low = corner(lowEdgeHz);
    high = corner(highEdgeHz);
    reset();
}

void Crossover::reset() noexcept
{
    lowFirst = lowSecond = highFirst = highSecond = Section {};
}

void Crossover::process(const float* left, const float* right, float* const (&band)[3][2], int n) noexcept
{
    float4 a1 = lowFirst.s1, a2 = lowFirst.s2;
    float4 b1 = lowSecond.s1, b2 = lowSecond.s2;
    float4 c1 = highFirst.s1, c2 = highFirst.s2;
    float4 d1 = highSecond.s1, d2 = highSecond.s2;
    const float4 highR2 = float4 {} + high.r2;
    for (int i = 0; i < n; ++i)
    {
        // Low edge, first section, on the input.
        const Outputs a = runSection(low, float4 { left[i], right[i], left[i], right[i] }, a1, a2);
        // Low edge, second sections: low-pass of the low output, high-pass of the high output.
        const Outputs b = runSection(low, lowOfHighOf(a.low, a.high), b1, b2);
        // High edge: the all-pass on the low part, the first section on the upper part.
        const Outputs c = runSection(high, lowOfHighOf(b.low, b.high), c1, c2);
        const float4 allPass = c.low - highR2 * c.band + c.high;
        // High edge, second sections: low-pass (mid band) and high-pass (high band) of the
        // upper part's first section.
        const Outputs d = runSection(high, __builtin_shuffle(c.low, c.high, int4 { 2, 3, 6, 7 }), d1, d2);
        band[0][0][i] = allPass[0];
        band[0][1][i] = allPass[1];
        band[1][0][i] = d.low[0];
        band[1][1][i] = d.low[1];
        band[2][0][i] = d.high[2];
        band[2][1][i] = d.high[3];
    }
    lowFirst = { a1, a2 };
    lowSecond = { b1, b2 };
    highFirst = { c1, c2 };
    highSecond = { d1, d2 };
}
} // namespace MatchEngineFilters
