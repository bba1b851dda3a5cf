#pragma once
// The match engine's recursive filters over whole blocks.
//
// A biquad or a filter section is a recursion: each sample waits for the one before, so a
// chain of them run one after another leaves the processor idle most of the time. These
// kernels give it independent work instead: both channels travel in one vector, and
// biquads in series run skewed by one sample each, four at a time, so four recursions
// overlap. Each sample still sees exactly the operations, in the same order, of the
// one-sample forms (Biquad::run, the Linkwitz-Riley sections), so the output is the same
// to the bit.

#include <cmath>

/** One biquad coefficient set, already divided by a0. Runs in transposed direct form II
    in double precision. */
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

    /** One sample through the filter with state s[2]. */
    double run(double x, double* s) const noexcept
    {
        const double y = b0 * x + s[0];
        s[0] = b1 * x - a1 * y + s[1];
        s[1] = b2 * x - a2 * y;
        return y;
    }
};

namespace MatchEngineFilters
{
/** Two doubles (left and right) in one SSE2 register. */
typedef double double2 __attribute__((vector_size(16)));
/** Four floats in one SSE register. */
typedef float float4 __attribute__((vector_size(16)));

/** Biquad::run for one or two channels. */
template <typename V> inline V runOne(const Biquad& q, V x, V& s0, V& s1) noexcept
{
    const V y = q.b0 * x + s0;
    s0 = q.b1 * x - q.a1 * y + s1;
    s1 = q.b2 * x - q.a2 * y;
    return y;
}

/** True when `q` with state `s` passes every finite sample through unchanged and keeps its
    state at zero: y = 1 x + 0, s0 = b1 x - a1 y + 0 = 0, s1 = b2 x - a2 y = 0. */
inline bool isIdentity(const Biquad& q, const double* s) noexcept
{
    return q.b0 == 1.0 && q.b1 == q.a1 && q.b2 == q.a2 && s[0] == 0.0 && s[1] == 0.0;
}

/** G biquads in series over x[0..n), n >= G, states s[j][0..1]. Band j works on sample
    t - j while band 0 takes sample t. */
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
            carry[j] = runOne(*q[j], j == 0 ? x[t] : carry[j - 1], s0[j], s1[j]);
    for (int t = G - 1; t < n; ++t)
    {
        V next[G];
        next[0] = runOne(*q[0], x[t], s0[0], s1[0]);
        for (int j = 1; j < G; ++j)
            next[j] = runOne(*q[j], carry[j - 1], s0[j], s1[j]);
        x[t - (G - 1)] = next[G - 1];
        for (int j = 0; j < G; ++j)
            carry[j] = next[j];
    }
    // Drain: band j leaves after its last sample, at t = n - 1 + j.
    for (int t = n; t < n + G - 1; ++t)
    {
        for (int j = G - 1; j > t - n; --j)
            carry[j] = runOne(*q[j], carry[j - 1], s0[j], s1[j]);
        x[t - (G - 1)] = carry[G - 1];
    }
    for (int j = 0; j < G; ++j)
    {
        s[j][0] = s0[j];
        s[j][1] = s1[j];
    }
}

/** `count` biquads in series (coefficients q[k], states s[k][0..1]) over x[0..n) in
    place. V is double (one channel) or double2 (two). */
template <typename V> void runSeries(V* x, int n, const Biquad* const* q, V* const* s, int count) noexcept
{
    int k = 0;
    if (n >= 4)
        for (; k + 4 <= count; k += 4)
            runSkewed<V, 4>(x, n, q + k, s + k);
    const int left = count - k;
    if (left >= 2 && n >= left)
    {
        if (left == 3)
            runSkewed<V, 3>(x, n, q + k, s + k);
        else
            runSkewed<V, 2>(x, n, q + k, s + k);
        k = count;
    }
    for (; k < count; ++k)
        runSkewed<V, 1>(x, n, q + k, s + k);
}

/** The width stage's three-band split of a stereo signal: fourth-order Linkwitz-Riley
    low- and high-pass at the low edge, the same at the high edge on the upper part, and
    a second-order all-pass at the high edge on the low part, so the bands sum to an
    all-pass version of the input. Each is built, as juce::dsp::LinkwitzRileyFilter is,
    from topology-preserving state-variable sections. A low- and a high-pass at one corner
    fed the same input share their first section; the remaining sections run four lanes
    at a time (left and right of two filters with one corner). */
class Crossover
{
public:
    void prepare(double sampleRate, float lowEdgeHz, float highEdgeHz) noexcept;
    void reset() noexcept;

    /** Splits n samples of `left` and `right` into band[b][channel], b = low, mid, high. */
    void process(const float* left, const float* right, float* const (&band)[3][2], int n) noexcept;

private:
    struct Corner
    {
        float g = 0.0f, h = 0.0f, r2 = 0.0f, r2PlusG = 0.0f;
    };
    struct Section
    {
        float4 s1 {}, s2 {};
    };
    Corner low, high;
    // The shared first section at the low edge (left, right, and the same again); the
    // second sections at the low edge (low-pass left and right, high-pass left and right);
    // at the high edge the low part's all-pass and the upper part's shared first section;
    // the second sections at the high edge (mid low-pass, high high-pass).
    Section lowFirst, lowSecond, highFirst, highSecond;
};
} // namespace MatchEngineFilters
