#pragma once
// The match engine's recursive filters and its velvet tap sum over whole blocks.
//
// A biquad or a filter section is a recursion: each sample waits for the one before, so a
// chain of them run one after another leaves the processor idle most of the time. These
// kernels give it independent work instead: both channels travel in one vector, and
// biquads in series run skewed by one sample each, several at a time, so their recursions
// overlap. Each sample still sees exactly the operations, in the same order, of the
// one-sample forms (Biquad::run, the Linkwitz-Riley sections, a sum of taps in tap order),
// so the output is the same to the bit.
//
// The code is built without -march: the kernels that gain from wider vectors are compiled
// twice, for any x86-64 (SSE2) and for AVX2, and the AVX2 build runs where the processor
// has it. Neither uses fused multiply-adds, which would round differently.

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

/** Which build of the kernels runs. */
enum class Build
{
    generic, // any x86-64
    avx2
};

/** The widest build this processor runs (decided once). */
Build widestBuild() noexcept;

/** True when `q` with state `s` passes every finite sample through unchanged and keeps its
    state at zero: y = 1 x + 0, s0 = b1 x - a1 y + 0 = 0, s1 = b2 x - a2 y = 0. */
inline bool isIdentity(const Biquad& q, const double* s) noexcept
{
    return q.b0 == 1.0 && q.b1 == q.a1 && q.b2 == q.a2 && s[0] == 0.0 && s[1] == 0.0;
}

/** x[0..n) of one channel in place through `count` biquads in series, coefficients q[k],
    states s[k][0..1]. */
void runSeries(double* x, int n, const Biquad* const* q, double* const* s, int count) noexcept;

/** The same for two channels (left, right) in each x[i] and s[k][0..1]. */
void runSeries(double2* x, int n, const Biquad* const* q, double2* const* s, int count) noexcept;

/** out[i] = the sum over the taps j < count, in tap order from 0, of stretch[j][i] x gains[j],
    for i < n. A build the processor does not run is replaced by the generic one. */
void sumTaps(const float* const* stretch, const float* gains, int count, int n, float* out,
             Build build = widestBuild()) noexcept;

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
