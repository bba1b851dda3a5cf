// Building blocks of the separators' elementwise kernels: GCC vector types 8 and 16 floats
// wide, an exponential and the erf GELU over them, and the choice of the widest build of a
// kernel that the processor runs. The code is built without -march, so each kernel is
// compiled three times (AVX-512 with 16 lanes, AVX2 with 8, any x86-64 with 8) and the
// build is picked once, on its first call. Every helper here is always inlined, so it
// compiles for the target of the kernel that uses it.
#pragma once

#include <Eigen/Core>

#include <cstring>

namespace sepnet::simd
{

typedef float float8 __attribute__((vector_size(32)));
typedef float float16 __attribute__((vector_size(64)));
typedef int int8 __attribute__((vector_size(32)));
typedef int int16 __attribute__((vector_size(64)));

template <typename V> struct lanes;
template <> struct lanes<float8>
{
    using ints = int8;
    static constexpr Eigen::Index count = 8;
};
template <> struct lanes<float16>
{
    using ints = int16;
    static constexpr Eigen::Index count = 16;
};

template <typename V> [[gnu::always_inline]] inline void load(V& v, const float* p)
{
    std::memcpy(&v, p, sizeof v);
}

template <typename V> [[gnu::always_inline]] inline void store(float* p, const V& v)
{
    std::memcpy(p, &v, sizeof v);
}

// The first `count` lanes from p, the others zero.
template <typename V> [[gnu::always_inline]] inline void load_part(V& v, const float* p, Eigen::Index count)
{
    v = V {};
    std::memcpy(&v, p, sizeof(float) * static_cast<size_t>(count));
}

template <typename V> [[gnu::always_inline]] inline void store_part(float* p, const V& v, Eigen::Index count)
{
    std::memcpy(p, &v, sizeof(float) * static_cast<size_t>(count));
}

template <typename V> [[gnu::always_inline]] inline float lane_sum(const V& v)
{
    float sum = 0.0f;
    for (Eigen::Index k = 0; k < lanes<V>::count; ++k)
        sum += v[k];
    return sum;
}

template <typename V> [[gnu::always_inline]] inline float lane_max(const V& v)
{
    float top = v[0];
    for (Eigen::Index k = 1; k < lanes<V>::count; ++k)
        top = v[k] > top ? v[k] : top;
    return top;
}

// e^x in place: x = n ln 2 + r with |r| <= ln 2 / 2, a polynomial for e^r and n put into the
// exponent bits. n is rounded by adding and taking away 1.5 * 2^23, and the same sum holds n
// in its low bits. Below about -87.3 the result is the smallest normal numbers, from about
// 88.03 up it is infinite; a NaN stays NaN.
template <typename V> [[gnu::always_inline]] inline void exp_inplace(V& x)
{
    using ints = typename lanes<V>::ints;
    const V zero {};
    const float shifter = 12582912.0f;
    x = x > zero + 88.3762626647950f ? zero + 88.3762626647950f : x;
    x = x < zero - 87.3365447505531f ? zero - 87.3365447505531f : x;
    const V shifted = x * 1.44269504088896341f + shifter;
    const V n = shifted - shifter;
    const V r = x - n * 0.693359375f - n * -2.12194440e-4f;
    const V r2 = r * r;
    V p = r * 1.9875691500E-4f + 1.3981999507E-3f;
    p = r * p + 8.3334519073E-3f;
    p = r * p + 4.1665795894E-2f;
    p = r * p + 1.6666665459E-1f;
    p = r * p + 5.0000001201E-1f;
    p = p * r2 + r + 1.0f;
    ints bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    int shifter_bits;
    std::memcpy(&shifter_bits, &shifter, sizeof shifter_bits);
    bits = (bits - shifter_bits + 127) << 23;
    V scale;
    std::memcpy(&scale, &bits, sizeof scale);
    x = p * scale;
}

// The gated linear unit of one vector: v := v / (1 + e^-g), g := e^-g
template <typename V> [[gnu::always_inline]] inline void gated(V& v, V& g)
{
    g = -g;
    exp_inplace(g);
    v = v / (1.0f + g);
}

// Exact GELU in place, v * 0.5 * (1 + erf(v / sqrt(2))). erf is a rational function, odd
// over even polynomial in x, on [-4, 4]; beyond that it is +-1 to single precision. A NaN
// stays NaN through v * 0.5.
template <typename V> [[gnu::always_inline]] inline void gelu_of(V& v)
{
    const V zero {};
    V x = v * (1.0f / 1.4142135f);
    x = x > zero + 4.0f ? zero + 4.0f : x;
    x = x < zero - 4.0f ? zero - 4.0f : x;
    const V x2 = x * x;
    V p = x2 * -2.72614225801306e-10f + 2.77068142495902e-08f;
    p = x2 * p + -2.10102402082508e-06f;
    p = x2 * p + -5.69250639462346e-05f;
    p = x2 * p + -7.34990630326855e-04f;
    p = x2 * p + -2.95459980854025e-03f;
    p = x2 * p + -1.60960333262415e-02f;
    p = x * p;
    V q = x2 * -1.45660718464996e-05f + -2.13374055278905e-04f;
    q = x2 * q + -1.68282697438203e-03f;
    q = x2 * q + -7.37332916720468e-03f;
    q = x2 * q + -1.42647390514189e-02f;
    v = (p / q + 1.0f) * (v * 0.5f);
}

enum class build
{
    avx512,
    avx2,
    generic
};

// The widest build this processor runs.
inline build widest_build()
{
    static const build chosen = []
    {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f"))
            return build::avx512;
        if (__builtin_cpu_supports("avx2"))
            return build::avx2;
        return build::generic;
    }();
    return chosen;
}

// Of three builds of a kernel, the one for this processor.
template <typename F> F* pick(F* avx512, F* avx2, F* generic)
{
    switch (widest_build())
    {
    case build::avx512:
        return avx512;
    case build::avx2:
        return avx2;
    default:
        return generic;
    }
}

} // namespace sepnet::simd
