#include "MatchEngineFilters.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace MatchEngineFilters
{
namespace
{
constexpr double pi = 3.14159265358979323846;

typedef float float8 __attribute__((vector_size(32)));
typedef long long long2 __attribute__((vector_size(16)));

// Biquad::run on one or two channels, or on several biquads side by side (vector
// coefficients).
template <typename Q, typename V>
[[gnu::always_inline]] inline void runOne(const Q& q, const V& x, V& y, V& s0, V& s1) noexcept
{
    y = q.b0 * x + s0;
    s0 = q.b1 * x - q.a1 * y + s1;
    s1 = q.b2 * x - q.a2 * y;
}

// G biquads in series over x[0..n), n >= G, states s[j][0..1]. Band j works on sample
// t - j while band 0 takes sample t.
template <typename V, int G> void runSkewed(V* x, int n, const Biquad* const* q, V* const* s) noexcept
{
    V s0[G], s1[G], carry[G]; // carry[j]: band j's output not yet taken by band j + 1
    for (int j = 0; j < G; ++j)
    {
        s0[j] = s[j][0];
        s1[j] = s[j][1];
        carry[j] = V {};
    }
    // Start: band j joins at t = j.
    for (int t = 0; t < G - 1; ++t)
        for (int j = t; j >= 0; --j)
            runOne(*q[j], j == 0 ? x[t] : carry[j - 1], carry[j], s0[j], s1[j]);
    for (int t = G - 1; t < n; ++t)
    {
        V next[G];
        runOne(*q[0], x[t], next[0], s0[0], s1[0]);
        for (int j = 1; j < G; ++j)
            runOne(*q[j], carry[j - 1], next[j], s0[j], s1[j]);
        x[t - (G - 1)] = next[G - 1];
        for (int j = 0; j < G; ++j)
            carry[j] = next[j];
    }
    // Drain: band j leaves after its last sample, at t = n - 1 + j.
    for (int t = n; t < n + G - 1; ++t)
    {
        for (int j = G - 1; j > t - n; --j)
        {
            const V in = carry[j - 1];
            runOne(*q[j], in, carry[j], s0[j], s1[j]);
        }
        x[t - (G - 1)] = carry[G - 1];
    }
    for (int j = 0; j < G; ++j)
    {
        s[j][0] = s0[j];
        s[j][1] = s1[j];
    }
}

// Two biquads side by side in one vector: the lanes of one channel's value E, the first
// biquad's in the low half and the second's in the high half.
template <typename E> struct Pair;
template <> struct Pair<double>
{
    using V = double2;
    using Mask = long2;
    [[gnu::always_inline]] static void join(V& v, double a, double b) noexcept { v = V { a, b }; }
    [[gnu::always_inline]] static double low(const V& v) noexcept { return v[0]; }
    [[gnu::always_inline]] static double high(const V& v) noexcept { return v[1]; }
    [[gnu::always_inline]] static void mask(Mask& m, bool a, bool b) noexcept
    {
        m = Mask { a ? -1LL : 0LL, b ? -1LL : 0LL };
    }
};
template <typename V> struct PairedBiquad
{
    V b0, b1, b2, a1, a2;
};

// 2H biquads in series over x[0..n), states s[k][0..1]: the first H run in the low half
// and the last H in the high half of H vectors, so one vector step does the work of two
// biquads. As in runSkewed, band j of a half works on sample t - j, and the high half runs
// H samples behind the low one, fed by the low half's last band. At the two ends of the
// block a half whose sample lies outside it keeps its state.
template <typename E, int H>
[[gnu::always_inline]] inline void runPaired(E* x, int n, const Biquad* const* q, E* const* s) noexcept
{
    using P = Pair<E>;
    using V = typename P::V;
    PairedBiquad<V> c[H] = {};
    V s0[H] = {}, s1[H] = {}, carry[H] = {};
    for (int j = 0; j < H; ++j)
    {
        const Biquad& a = *q[j];
        const Biquad& b = *q[H + j];
        P::join(c[j].b0, a.b0, b.b0);
        P::join(c[j].b1, a.b1, b.b1);
        P::join(c[j].b2, a.b2, b.b2);
        P::join(c[j].a1, a.a1, b.a1);
        P::join(c[j].a2, a.a2, b.a2);
        P::join(s0[j], s[j][0], s[H + j][0]);
        P::join(s1[j], s[j][1], s[H + j][1]);
    }
    // One iteration: every half of every vector takes its next sample; `masked` keeps the
    // state of a half whose sample lies outside the block.
    const auto iterate = [&](int t, bool masked) __attribute__((always_inline))
    {
        V next[H] = {}, first = {};
        P::join(first, t < n ? x[t] : E {}, P::low(carry[H - 1]));
        for (int j = 0; j < H; ++j)
        {
            V n0 = s0[j], n1 = s1[j];
            runOne(c[j], j == 0 ? first : carry[j - 1], next[j], n0, n1);
            if (masked)
            {
                typename P::Mask inside = {};
                P::mask(inside, t - j >= 0 && t - j < n, t - H - j >= 0 && t - H - j < n);
                n0 = inside ? n0 : s0[j];
                n1 = inside ? n1 : s1[j];
            }
            s0[j] = n0;
            s1[j] = n1;
        }
        for (int j = 0; j < H; ++j)
            carry[j] = next[j];
        if (t >= 2 * H - 1)
            x[t - (2 * H - 1)] = P::high(next[H - 1]);
    };
    const int whole = std::min(2 * H - 1, n);
    for (int t = 0; t < whole; ++t)
        iterate(t, true);
    for (int t = whole; t < n; ++t)
        iterate(t, false);
    for (int t = std::max(n, whole); t < n + 2 * H - 1; ++t)
        iterate(t, true);
    for (int j = 0; j < H; ++j)
    {
        s[j][0] = P::low(s0[j]);
        s[j][1] = P::low(s1[j]);
        s[H + j][0] = P::high(s0[j]);
        s[H + j][1] = P::high(s1[j]);
    }
}

// Up to eight biquads at a time paired, then the odd one out on its own.
template <typename E>
[[gnu::always_inline]] inline int runAllPaired(E* x, int n, const Biquad* const* q, E* const* s,
                                               int count) noexcept
{
    int k = 0;
    for (; k + 8 <= count; k += 8)
        runPaired<E, 4>(x, n, q + k, s + k);
    switch ((count - k) / 2)
    {
    case 3:
        runPaired<E, 3>(x, n, q + k, s + k);
        break;
    case 2:
        runPaired<E, 2>(x, n, q + k, s + k);
        break;
    case 1:
        runPaired<E, 1>(x, n, q + k, s + k);
        break;
    default:
        break;
    }
    return k + (count - k) / 2 * 2;
}

// 8 V-wide groups of samples of the sum stay in registers while every tap adds to them.
template <typename V>
[[gnu::always_inline]] inline void sumTapsWith(const float* const* stretch, const float* gains, int count,
                                               int n, float* out) noexcept
{
    constexpr int lanes = static_cast<int>(sizeof(V) / sizeof(float));
    constexpr int step = 8 * lanes;
    int i0 = 0;
    for (; i0 + step <= n; i0 += step)
    {
        V sum[8] = {};
        for (int j = 0; j < count; ++j)
        {
            const float gain = gains[j];
            for (int v = 0; v < 8; ++v)
            {
                V x;
                std::memcpy(&x, stretch[j] + i0 + lanes * v, sizeof x);
                sum[v] += x * gain;
            }
        }
        std::memcpy(out + i0, sum, sizeof sum);
    }
    for (int i = i0; i < n; ++i)
    {
        float sum = 0.0f;
        for (int j = 0; j < count; ++j)
            sum += stretch[j][i] * gains[j];
        out[i] = sum;
    }
}

__attribute__((target("avx2"))) void sumTapsAvx2(const float* const* stretch, const float* gains, int count,
                                                 int n, float* out) noexcept
{
    sumTapsWith<float8>(stretch, gains, count, n, out);
}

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

Build widestBuild() noexcept
{
    static const Build chosen = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? Build::avx2 : Build::generic;
    }();
    return chosen;
}

void runSeries(double* x, int n, const Biquad* const* q, double* const* s, int count) noexcept
{
    const int k = runAllPaired(x, n, q, s, count);
    if (k < count)
        runSkewed<double, 1>(x, n, q + k, s + k);
}

void runSeries(double2* x, int n, const Biquad* const* q, double2* const* s, int count) noexcept
{
    int k = 0;
    if (n >= 4)
        for (; k + 4 <= count; k += 4)
            runSkewed<double2, 4>(x, n, q + k, s + k);
    const int left = count - k;
    if (left >= 2 && n >= left)
    {
        if (left == 3)
            runSkewed<double2, 3>(x, n, q + k, s + k);
        else
            runSkewed<double2, 2>(x, n, q + k, s + k);
        k = count;
    }
    for (; k < count; ++k)
        runSkewed<double2, 1>(x, n, q + k, s + k);
}

void sumTaps(const float* const* stretch, const float* gains, int count, int n, float* out,
             Build build) noexcept
{
    if (build == Build::avx2 && widestBuild() == Build::avx2)
        sumTapsAvx2(stretch, gains, count, n, out);
    else
        sumTapsWith<float4>(stretch, gains, count, n, out);
}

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
