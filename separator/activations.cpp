#include "separator/activations.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace sepnet
{

namespace
{

typedef float float8 __attribute__((vector_size(32)));

// GELU of eight values. erf is a rational function, odd over even polynomial in x, on
// [-4, 4]; beyond that it is +-1 to single precision. A NaN stays NaN through v * 0.5.
// Always inlined, so each build of gelu_inplace compiles it for its own target.
__attribute__((always_inline)) inline void gelu8(float* values)
{
    const float8 zero {};
    float8 v;
    std::memcpy(&v, values, sizeof v);
    float8 x = v * (1.0f / 1.4142135f);
    x = x > zero + 4.0f ? zero + 4.0f : x;
    x = x < zero - 4.0f ? zero - 4.0f : x;
    const float8 x2 = x * x;
    float8 p = x2 * -2.72614225801306e-10f + 2.77068142495902e-08f;
    p = x2 * p + -2.10102402082508e-06f;
    p = x2 * p + -5.69250639462346e-05f;
    p = x2 * p + -7.34990630326855e-04f;
    p = x2 * p + -2.95459980854025e-03f;
    p = x2 * p + -1.60960333262415e-02f;
    p = x * p;
    float8 q = x2 * -1.45660718464996e-05f + -2.13374055278905e-04f;
    q = x2 * q + -1.68282697438203e-03f;
    q = x2 * q + -7.37332916720468e-03f;
    q = x2 * q + -1.42647390514189e-02f;
    v = (p / q + 1.0f) * (v * 0.5f);
    std::memcpy(values, &v, sizeof v);
}

typedef int int8 __attribute__((vector_size(32)));

// e^x of eight values, in place: x = n ln 2 + r with |r| <= ln 2 / 2, a polynomial for
// e^r and n put into the exponent bits. Below about -87.3 the result is 0 or a tiny normal
// number, from about 88.03 up it is infinite; a NaN stays NaN.
__attribute__((always_inline)) inline void exp8(float8& x)
{
    const float8 zero {};
    x = x > zero + 88.3762626647950f ? zero + 88.3762626647950f : x;
    x = x < zero - 88.3762626647949f ? zero - 88.3762626647949f : x;
    float8 n = x * 1.44269504088896341f + 0.5f;
    const float8 truncated = __builtin_convertvector(__builtin_convertvector(n, int8), float8);
    n = truncated > n ? truncated - 1.0f : truncated;
    const float8 r = x - n * 0.693359375f - n * -2.12194440e-4f;
    const float8 r2 = r * r;
    float8 p = r * 1.9875691500E-4f + 1.3981999507E-3f;
    p = r * p + 8.3334519073E-3f;
    p = r * p + 4.1665795894E-2f;
    p = r * p + 1.6666665459E-1f;
    p = r * p + 5.0000001201E-1f;
    p = p * r2 + r + 1.0f;
    const int8 bits = (__builtin_convertvector(n, int8) + 127) << 23;
    float8 scale;
    std::memcpy(&scale, &bits, sizeof scale);
    x = p * scale;
}

} // namespace

// Built for AVX2 and for any x86-64 like gelu_inplace: the softmax over attention scores
// runs hundreds of millions of exponentials a segment.
__attribute__((target_clones("avx2", "default"))) void softmax_inplace(float* values, Eigen::Index n,
                                                                       float divisor)
{
    const float8 zero {};
    Eigen::Index full = n - n % 8;
    float8 top = zero - std::numeric_limits<float>::infinity();
    for (Eigen::Index i = 0; i < full; i += 8)
    {
        float8 v;
        std::memcpy(&v, values + i, sizeof v);
        v /= divisor;
        std::memcpy(values + i, &v, sizeof v);
        top = v > top ? v : top;
    }
    float largest = -std::numeric_limits<float>::infinity();
    for (int k = 0; k < 8; ++k)
        largest = std::max(largest, top[k]);
    for (Eigen::Index i = full; i < n; ++i)
    {
        values[i] /= divisor;
        largest = std::max(largest, values[i]);
    }

    float8 sums = zero;
    float tail[8] = {};
    const auto rest = static_cast<size_t>(n - full);
    for (Eigen::Index i = 0; i < full; i += 8)
    {
        float8 v;
        std::memcpy(&v, values + i, sizeof v);
        v -= largest;
        exp8(v);
        std::memcpy(values + i, &v, sizeof v);
        sums += v;
    }
    float sum = 0.0f;
    if (rest > 0)
    {
        float8 v = zero;
        std::memcpy(&v, values + full, sizeof(float) * rest);
        v -= largest;
        exp8(v);
        std::memcpy(tail, &v, sizeof tail);
        std::memcpy(values + full, tail, sizeof(float) * rest);
        for (size_t k = 0; k < rest; ++k)
            sum += tail[k];
    }
    for (int k = 0; k < 8; ++k)
        sum += sums[k];

    for (Eigen::Index i = 0; i < n; ++i)
        values[i] /= sum;
}

// AVX2 and generic builds as above.
__attribute__((target_clones("avx2", "default"))) void gate_values(const float* value, const float* gate,
                                                                   float* out, Eigen::Index n)
{
    const auto gate8 = [](float8& v, float8 g)
    {
        g = -g;
        exp8(g);
        v = v * (1.0f / (1.0f + g));
    };
    Eigen::Index i = 0;
    for (; i + 8 <= n; i += 8)
    {
        float8 v, g;
        std::memcpy(&v, value + i, sizeof v);
        std::memcpy(&g, gate + i, sizeof g);
        gate8(v, g);
        std::memcpy(out + i, &v, sizeof v);
    }
    if (i < n)
    {
        const auto count = static_cast<size_t>(n - i);
        float8 v {}, g {};
        std::memcpy(&v, value + i, sizeof(float) * count);
        std::memcpy(&g, gate + i, sizeof(float) * count);
        gate8(v, g);
        std::memcpy(out + i, &v, sizeof(float) * count);
    }
}

// Built twice, for AVX2 and for any x86-64, and chosen when the program loads: GELU
// follows the largest convolutions, and the C library's scalar erff costs more than some
// of them.
__attribute__((target_clones("avx2", "default"))) void gelu_inplace(float* data, Eigen::Index n)
{
    Eigen::Index i = 0;
    for (; i + 8 <= n; i += 8)
        gelu8(data + i);
    if (i < n)
    {
        float tail[8] = {};
        const auto count = static_cast<size_t>(n - i);
        std::memcpy(tail, data + i, sizeof(float) * count);
        gelu8(tail);
        std::memcpy(data + i, tail, sizeof(float) * count);
    }
}

Eigen::MatrixXf gelu(const Eigen::MatrixXf& m)
{
    Eigen::MatrixXf result = m;
    gelu_inplace(result.data(), result.size());
    return result;
}

tensor3d glu(const tensor3d& x, int dim)
{
    const Eigen::Index size = x.dimension(dim);
    if (size % 2 != 0)
    {
        std::fprintf(stderr, "Dimension size must be evenly divisible by 2\n");
        std::exit(1);
    }
    Eigen::array<Eigen::Index, 3> extent { x.dimension(0), x.dimension(1), x.dimension(2) };
    extent[dim] = size / 2;
    tensor3d out = detail::new_tensor(extent[0], extent[1], extent[2]);
    // Column-major: below `dim` each half is one contiguous run of `run` values, and the
    // blocks above it repeat `blocks` times. Contiguous runs vectorise; the sliced tensor
    // expression did not.
    Eigen::Index run = size / 2;
    for (int d = 0; d < dim; ++d)
        run *= x.dimension(d);
    Eigen::Index blocks = 1;
    for (int d = dim + 1; d < 3; ++d)
        blocks *= x.dimension(d);
    for (Eigen::Index b = 0; b < blocks; ++b)
    {
        const float* first = x.data() + 2 * run * b;
        gate_values(first, first + run, out.data() + run * b, run);
    }
    return out;
}

} // namespace sepnet
