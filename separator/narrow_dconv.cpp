#include "separator/narrow_dconv.hpp"

#include "separator/norm.hpp"
#include "separator/vector_math.hpp"

#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sepnet
{
namespace
{

using Eigen::Index;
using namespace simd;

// Positions of the kernel-3 convolution made from one transposed tile of the input.
constexpr Index conv_block = 128;

// dst[c * ldd + i] = src[c + channels * i] for i < count, c < channels (a multiple of 4): the
// channels of `count` positions turned into rows of positions, in 4 x 4 blocks.
[[gnu::always_inline]] inline void rows_of_channels(const float* src, Index channels, Index count, float* dst,
                                                    Index ldd)
{
    Index i = 0;
    for (; i + 4 <= count; i += 4)
        for (Index c = 0; c < channels; c += 4)
        {
            __m128 r0 = _mm_loadu_ps(src + c + channels * i);
            __m128 r1 = _mm_loadu_ps(src + c + channels * (i + 1));
            __m128 r2 = _mm_loadu_ps(src + c + channels * (i + 2));
            __m128 r3 = _mm_loadu_ps(src + c + channels * (i + 3));
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(dst + c * ldd + i, r0);
            _mm_storeu_ps(dst + (c + 1) * ldd + i, r1);
            _mm_storeu_ps(dst + (c + 2) * ldd + i, r2);
            _mm_storeu_ps(dst + (c + 3) * ldd + i, r3);
        }
    for (; i < count; ++i)
        for (Index c = 0; c < channels; ++c)
            dst[c * ldd + i] = src[c + channels * i];
}

struct conv3_job
{
    const float* x; // (channels, length)
    Index channels, length;
    const float* weight; // (H, channels, 3)
    const float* bias;   // (H)
    int dilation;
    Index steps;
    float* y; // (H, steps)
};

// A tile of conv_block positions at a time: the input positions it reads become rows (zero
// outside the input), and every output of `width` positions is H vectors of sums over the
// channels and taps, each weight broadcast once.
template <typename V, int H> [[gnu::always_inline]] inline void conv3_run(const conv3_job& job)
{
    constexpr Index width = lanes<V>::count;
    const Index C = job.channels;
    const Index L = job.length;
    const Index d = job.dilation;
    const Index filled = std::min(L, job.steps);
    const float* const weight = job.weight;
    float* const y = job.y;
    // Rows padded to whole vectors: a group's taps read up to 2d positions past it.
    const Index span = (conv_block + 2 * d + width - 1) / width * width + width;
    std::vector<float> rows(static_cast<size_t>(C * span));
    float lanes_out[H][width];
    for (Index l0 = 0; l0 < filled; l0 += conv_block)
    {
        const Index count = std::min(conv_block, filled - l0);
        // Row i holds input position l0 - d + i.
        const Index first = std::max<Index>(0, l0 - d);
        const Index last = std::min(L, l0 + count + d);
        const Index lead = first - (l0 - d);
        const Index read = last - first;
        for (Index c = 0; c < C; ++c)
        {
            std::fill_n(rows.data() + c * span, lead, 0.0f);
            std::fill(rows.data() + c * span + lead + read, rows.data() + (c + 1) * span, 0.0f);
        }
        rows_of_channels(job.x + C * first, C, read, rows.data() + lead, span);
        for (Index i0 = 0; i0 < count; i0 += width)
        {
            V acc[H];
            for (int h = 0; h < H; ++h)
                acc[h] = V {} + job.bias[h];
            for (Index c = 0; c < C; ++c)
                for (Index k = 0; k < 3; ++k)
                {
                    V v;
                    load(v, rows.data() + c * span + i0 + k * d);
                    const float* w = weight + H * (c + C * k);
                    for (int h = 0; h < H; ++h)
                        acc[h] += v * w[h];
                }
            const Index n = std::min(width, count - i0);
            for (int h = 0; h < H; ++h)
                store(lanes_out[h], acc[h]);
            float* out = y + H * (l0 + i0);
            for (Index i = 0; i < n; ++i)
                for (int h = 0; h < H; ++h)
                    out[H * i + h] = lanes_out[h][i];
        }
    }
    std::fill(y + H * filled, y + H * job.steps, 0.0f);
}

struct gated_job
{
    const float* y; // (H, steps)
    Index channels, steps;
    const float* w3; // (2 channels, H)
    const float* b3;
    const float* weight; // of the norm, 2 channels
    const float* bias;
    const float* scale; // channels
    float eps;
    const float* residual; // (channels, residual_steps)
    Index residual_steps;
    float* out; // (channels, steps); may be residual
};

// z = b + w * y_at: `width` rows of the 1 x 1 layer at one position.
template <typename V, int H>
[[gnu::always_inline]] inline void made_rows(V& z, const V (&w)[H], const V& b, const float* y_at)
{
    z = b;
    for (int h = 0; h < H; ++h)
        z += w[h] * y_at[h];
}

// Rows [row, row + width) of the 1 x 1 layer's weights (one vector a hidden channel) and bias.
template <typename V, int H>
[[gnu::always_inline]] inline void weights_of(const gated_job& job, Index row, V (&w)[H], V& b)
{
    for (int h = 0; h < H; ++h)
        load(w[h], job.w3 + row + 2 * job.channels * h);
    load(b, job.b3 + row);
}

template <typename V, int H> [[gnu::always_inline]] inline void gated_run(const gated_job& job)
{
    constexpr Index width = lanes<V>::count;
    const Index C = job.channels;
    const Index rows = 2 * C;
    const Index T = job.steps;
    if (T == 0)
        return;
    // The norm's statistics over every value of the 1 x 1 layer, from sums less a pivot: the
    // mean of the first position's values. Lanes add in float over runs of positions, then
    // into double.
    float pivot = 0.0f;
    for (Index r = 0; r < rows; ++r)
    {
        float z = job.b3[r];
        for (int h = 0; h < H; ++h)
            z += job.w3[r + rows * h] * job.y[h];
        pivot += z;
    }
    pivot /= static_cast<float>(rows);
    double sum = 0.0, squares = 0.0;
    constexpr Index run = 256;
    for (Index row = 0; row < rows; row += width)
    {
        V w[H], b;
        weights_of<V, H>(job, row, w, b);
        for (Index l0 = 0; l0 < T; l0 += run)
        {
            V s {}, q {};
            for (Index l = l0; l < std::min(T, l0 + run); ++l)
            {
                V z;
                made_rows<V, H>(z, w, b, job.y + H * l);
                z -= pivot;
                s += z;
                q += z * z;
            }
            sum += static_cast<double>(lane_sum(s));
            squares += static_cast<double>(lane_sum(q));
        }
    }
    float mean = 0.0f, sd = 0.0f;
    detail::shifted_moments(sum, squares, pivot, rows * T, job.eps, mean, sd);
    const float inverse = 1.0f / sd;

    // Values and their gates, normalised, gated, scaled and added to the residual. The job's
    // fields are read once: the stores could alias them as far as the compiler knows.
    const float* const y = job.y;
    const float* const residual = job.residual;
    const Index residual_steps = job.residual_steps;
    float* const out = job.out;
    for (Index c = 0; c < C; c += width)
    {
        V wv[H], bv, wg[H], bg;
        weights_of<V, H>(job, c, wv, bv);
        weights_of<V, H>(job, C + c, wg, bg);
        V av, cv, ag, cg, sc;
        load(av, job.weight + c);
        load(cv, job.bias + c);
        load(ag, job.weight + C + c);
        load(cg, job.bias + C + c);
        load(sc, job.scale + c);
        av *= inverse;
        ag *= inverse;
        for (Index l = 0; l < T; ++l)
        {
            const float* y_at = y + H * l;
            V v, g;
            made_rows<V, H>(v, wv, bv, y_at);
            made_rows<V, H>(g, wg, bg, y_at);
            v = (v - mean) * av + cv;
            g = (g - mean) * ag + cg;
            gated(v, g);
            V r {};
            if (l < residual_steps)
                load(r, residual + c + C * l);
            store(out + c + C * l, v * sc + r);
        }
    }
}

template <typename V> [[gnu::always_inline]] inline void conv3_any(const conv3_job& job, int h)
{
    if (h == 6)
        conv3_run<V, 6>(job);
    else
        conv3_run<V, 12>(job);
}

template <typename V> [[gnu::always_inline]] inline void gated_any(const gated_job& job, int h)
{
    if (h == 6)
        gated_run<V, 6>(job);
    else
        gated_run<V, 12>(job);
}

// Three builds of each kernel; see vector_math.hpp.
__attribute__((target("avx512f"))) void conv3_512(const conv3_job& job, int h)
{
    conv3_any<float16>(job, h);
}
__attribute__((target("avx2,fma"))) void conv3_256(const conv3_job& job, int h)
{
    conv3_any<float8>(job, h);
}
void conv3_generic(const conv3_job& job, int h)
{
    conv3_any<float8>(job, h);
}

__attribute__((target("avx512f"))) void gated_512(const gated_job& job, int h)
{
    gated_any<float16>(job, h);
}
__attribute__((target("avx2,fma"))) void gated_256(const gated_job& job, int h)
{
    gated_any<float8>(job, h);
}
void gated_generic(const gated_job& job, int h)
{
    gated_any<float8>(job, h);
}

} // namespace

tensor3d narrow_conv3(const tensor3d& x, const tensor3d& weight, const tensor1d& bias, int dilation,
                      Index steps)
{
    static const auto kernel = pick(conv3_512, conv3_256, conv3_generic);
    const auto h = static_cast<int>(weight.dimension(0));
    tensor3d y = detail::new_tensor(1, h, steps);
    kernel(conv3_job { x.data(), x.dimension(1), x.dimension(2), weight.data(), bias.data(), dilation, steps,
                       y.data() },
           h);
    return y;
}

void add_narrow_gated(tensor3d& x, const tensor3d& y, const tensor3d& w3, const tensor1d& b3,
                      const tensor1d& weight, const tensor1d& bias, const tensor1d& scale, float eps)
{
    static const auto kernel = pick(gated_512, gated_256, gated_generic);
    const Index channels = x.dimension(1);
    const Index steps = y.dimension(2);
    // The sum goes straight into x when x keeps its length.
    tensor3d resized;
    float* out = x.data();
    if (x.dimension(2) != steps)
    {
        resized = detail::new_tensor(1, channels, steps);
        out = resized.data();
    }
    kernel(gated_job { y.data(), channels, steps, w3.data(), b3.data(), weight.data(), bias.data(),
                       scale.data(), eps, x.data(), std::min(steps, x.dimension(2)), out },
           static_cast<int>(y.dimension(1)));
    if (out != x.data())
        x = std::move(resized);
}

} // namespace sepnet
