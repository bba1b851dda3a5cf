/*
 * Runs the vectorised inner loops for softmax numerators, gated linear units and GELU over
 * contiguous floats, with matrix and tensor wrappers on top. Each kernel body is one template over
 * a vector type; the public functions ask pick which build to call and then keep using it. Whole
 * vectors are processed first and a partial load and store takes the remainder, so n need not be a
 * multiple of the vector width. gelu and glu only size a result and pass contiguous runs to those
 * functions.
 */
#include "separator/activations.hpp"

#include "separator/vector_math.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace sepnet
{

using Eigen::Index;

namespace
{

using namespace simd;

// Two passes: find the maximum, then exponentiate. With the maximum subtracted no exponent is
// above zero, so the largest term is e^0 = 1 and finite scores cannot overflow. Scores {1, 3} with
// divisor 2 become {e^-1, 1}, and about 1.368 is returned. Inlining is forced so that the body is
// compiled for the instruction set of the calling build.
template <typename V>
[[gnu::always_inline]] inline float softmax_numerators_run(float* values, Index n, float divisor)
{
    constexpr Index width = lanes<V>::count;
    // For n = 27, sixteen lanes give full = 16 and rest = 11; eight lanes give full = 24 and rest
    // = 3.
    const Index full = n - n % width;
    const Index rest = n - full;
    // The largest score of the raw values: dividing by a positive divisor keeps the order.
    V top = V {} - std::numeric_limits<float>::infinity();
    for (Index i = 0; i < full; i += width)
    {
        V v;
        load(v, values + i);
        top = v > top ? v : top;
    }
    // The tail must take part too: the second pass needs the maximum of all n values, or a tail
    // score could get a positive exponent.
    float largest = lane_max(top);
    for (Index i = full; i < n; ++i)
        largest = std::max(largest, values[i]);

    const float reciprocal = 1.0f / divisor;
    V sums {};
    for (Index i = 0; i < full; i += width)
    {
        V v;
        load(v, values + i);
        v = (v - largest) * reciprocal;
        exp_inplace(v);
        store(values + i, v);
        sums += v;
    }
    // Only the first `rest` lanes hold scores, so only they are added; the exponentials of the
    // other lanes would inflate the denominator.
    if (rest > 0)
    {
        V v;
        load_part(v, values + full, rest);
        v = (v - largest) * reciprocal;
        exp_inplace(v);
        store_part(values + full, v, rest);
        for (Index k = 0; k < rest; ++k)
            sums[k] += v[k];
    }
    return lane_sum(sums);
}

// Each step loads both inputs before it stores, which is what lets out be the same array as value.
template <typename V>
[[gnu::always_inline]] inline void gate_values_run(const float* value, const float* gate, float* out, Index n)
{
    constexpr Index width = lanes<V>::count;
    Index i = 0;
    for (; i + width <= n; i += width)
    {
        V v, g;
        load(v, value + i);
        load(g, gate + i);
        gated(v, g);
        store(out + i, v);
    }
    if (i < n)
    {
        V v, g;
        load_part(v, value + i, n - i);
        load_part(g, gate + i, n - i);
        gated(v, g);
        store_part(out + i, v, n - i);
    }
}

template <typename V> [[gnu::always_inline]] inline void gelu_run(float* data, Index n)
{
    constexpr Index width = lanes<V>::count;
    Index i = 0;
    for (; i + width <= n; i += width)
    {
        V v;
        load(v, data + i);
        gelu_of(v);
        store(data + i, v);
    }
    if (i < n)
    {
        V v;
        load_part(v, data + i, n - i);
        gelu_of(v);
        store_part(data + i, v, n - i);
    }
}

// Three builds of each kernel; see vector_math.hpp.
__attribute__((target("avx512f"))) float softmax_numerators_512(float* values, Index n, float divisor)
{
    return softmax_numerators_run<float16>(values, n, divisor);
}
__attribute__((target("avx2"))) float softmax_numerators_256(float* values, Index n, float divisor)
{
    return softmax_numerators_run<float8>(values, n, divisor);
}
// Same eight-lane code as the AVX2 build, but without a target attribute, so it needs only the
// baseline instruction set.
float softmax_numerators_generic(float* values, Index n, float divisor)
{
    return softmax_numerators_run<float8>(values, n, divisor);
}

__attribute__((target("avx512f"))) void gate_values_512(const float* value, const float* gate, float* out,
                                                        Index n)
{
    gate_values_run<float16>(value, gate, out, n);
}
__attribute__((target("avx2"))) void gate_values_256(const float* value, const float* gate, float* out,
                                                     Index n)
{
    gate_values_run<float8>(value, gate, out, n);
}
void gate_values_generic(const float* value, const float* gate, float* out, Index n)
{
    gate_values_run<float8>(value, gate, out, n);
}

__attribute__((target("avx512f"))) void gelu_512(float* data, Index n)
{
    gelu_run<float16>(data, n);
}
__attribute__((target("avx2"))) void gelu_256(float* data, Index n)
{
    gelu_run<float8>(data, n);
}
void gelu_generic(float* data, Index n)
{
    gelu_run<float8>(data, n);
}

} // namespace

// The attention's softmax runs hundreds of millions of exponentials a segment, the GLU
// follows the largest convolutions, and the C library's scalar erff costs more than some of
// the convolutions that GELU follows.
float softmax_numerators(float* values, Index n, float divisor)
{
    // The function-local static makes the choice once, on the first call; the language guarantees
    // that concurrent first calls initialise it only once.
    static const auto kernel =
        pick(softmax_numerators_512, softmax_numerators_256, softmax_numerators_generic);
    return kernel(values, n, divisor);
}

void gate_values(const float* value, const float* gate, float* out, Index n)
{
    static const auto kernel = pick(gate_values_512, gate_values_256, gate_values_generic);
    kernel(value, gate, out, n);
}

void gelu_inplace(float* data, Index n)
{
    static const auto kernel = pick(gelu_512, gelu_256, gelu_generic);
    kernel(data, n);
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
    // For a 4 x 6 x 3 tensor and dim = 1, run = 3 * 4 = 12 and blocks = 3. Block 1 then reads
    // values from offset 24 and gates from 36, and writes from 12.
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
