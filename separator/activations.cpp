#include "separator/activations.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

} // namespace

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
    Eigen::array<Eigen::Index, 3> first { 0, 0, 0 };
    Eigen::array<Eigen::Index, 3> second { 0, 0, 0 };
    second[dim] = size / 2;
    const auto gate = x.slice(second, extent);
    tensor3d out = x.slice(first, extent) * (gate.constant(1.0f) + (-gate).exp()).inverse();
    return out;
}

} // namespace sepnet
