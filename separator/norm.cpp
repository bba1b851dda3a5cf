#include "separator/norm.hpp"

#include "separator/vector_math.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace sepnet
{
namespace
{

using Eigen::Index;
using namespace simd;

// x laid out as (items, channels, steps), normalised per item and per group of
// channels / groups consecutive channels into out.
struct norm_job
{
    const float* x;
    Index items, channels, steps;
    int groups;
    const float* weight;
    const float* bias;
    float eps;
    bool with_gelu;
    float* out;
};

// Sums of a group's values less a pivot near their mean, and of their squares: one pass
// gives the variance without the cancellation of raw sums.
struct shifted_sums
{
    double sum = 0.0;
    double squares = 0.0;
};

// Adds n contiguous values less pivot to sums. Lanes add in float over runs of a few
// thousand values, then into double: a block holds up to a few hundred thousand values.
template <typename V>
[[gnu::always_inline]] inline void add_shifted(const float* p, Index n, float pivot, shifted_sums& sums)
{
    constexpr Index width = lanes<V>::count;
    constexpr Index run = 256 * width;
    for (Index first = 0; first < n; first += run)
    {
        const Index count = std::min(run, n - first);
        const Index full = count - count % width;
        // Four pairs of accumulators: one pair would wait on its own additions.
        V s[4] {}, q[4] {};
        Index i = 0;
        for (; i + 4 * width <= full; i += 4 * width)
            for (int k = 0; k < 4; ++k)
            {
                V v;
                load(v, p + first + i + k * width);
                v -= pivot;
                s[k] += v;
                q[k] += v * v;
            }
        for (; i < full; i += width)
        {
            V v;
            load(v, p + first + i);
            v -= pivot;
            s[0] += v;
            q[0] += v * v;
        }
        if (full < count)
        {
            V v;
            load_part(v, p + first + full, count - full);
            for (Index k = 0; k < count - full; ++k)
                v[k] -= pivot;
            s[0] += v;
            q[0] += v * v;
        }
        sums.sum += static_cast<double>(lane_sum((s[0] + s[1]) + (s[2] + s[3])));
        sums.squares += static_cast<double>(lane_sum((q[0] + q[1]) + (q[2] + q[3])));
    }
}

inline void moments(const shifted_sums& sums, float pivot, Index count, float eps, float& mean, float& sd)
{
    detail::shifted_moments(sums.sum, sums.squares, pivot, count, eps, mean, sd);
}

// Mean and standard deviation of each item's group of per_group channels from `first`, x laid
// out as (items, channels, steps). One item's group is contiguous at every step (and is one
// run when it spans every channel); several items go along together, a row of one value per
// item at each channel and step.
template <typename V>
[[gnu::always_inline]] inline void group_moments(const float* x, Index items, Index channels, Index steps,
                                                 Index first, Index per_group, float eps, float* mean,
                                                 float* sd)
{
    if (items == 1)
    {
        const float* start = x + first;
        // Pivot: the mean of the group's first step.
        float pivot = 0.0f;
        for (Index c = 0; c < per_group; ++c)
            pivot += start[c];
        pivot /= static_cast<float>(per_group);
        shifted_sums sums;
        if (per_group == channels)
            add_shifted<V>(start, channels * steps, pivot, sums);
        else
            for (Index t = 0; t < steps; ++t)
                add_shifted<V>(start + channels * t, per_group, pivot, sums);
        moments(sums, pivot, per_group * steps, eps, mean[0], sd[0]);
        return;
    }
    const auto n = static_cast<size_t>(items);
    std::vector<float> pivot(x + items * first, x + items * (first + 1));
    std::vector<double> sum(n, 0.0), squares(n, 0.0);
    for (Index t = 0; t < steps; ++t)
        for (Index ch = first; ch < first + per_group; ++ch)
        {
            const float* row = x + items * (ch + channels * t);
            for (size_t i = 0; i < n; ++i)
            {
                const double d = row[i] - pivot[i];
                sum[i] += d;
                squares[i] += d * d;
            }
        }
    for (size_t i = 0; i < n; ++i)
        moments(shifted_sums { sum[i], squares[i] }, pivot[i], per_group * steps, eps, mean[i], sd[i]);
}

// v := (v - mean) * scale + bias, then GELU if asked, with the coefficients at `at`.
template <typename V>
[[gnu::always_inline]] inline void affine_one(V& v, const float* mean, const float* scale, const float* bias,
                                              Index at, bool with_gelu)
{
    V m, a, b;
    load(m, mean + at);
    load(a, scale + at);
    load(b, bias + at);
    v = (v - m) * a + b;
    if (with_gelu)
        gelu_of(v);
}

// out = (x - mean) * scale + bias over n contiguous values, then GELU if asked. The
// coefficient arrays hold whole vectors past n.
template <typename V>
[[gnu::always_inline]] inline void affine(const float* x, const float* mean, const float* scale,
                                          const float* bias, Index n, bool with_gelu, float* out)
{
    constexpr Index width = lanes<V>::count;
    Index i = 0;
    for (; i + width <= n; i += width)
    {
        V v;
        load(v, x + i);
        affine_one(v, mean, scale, bias, i, with_gelu);
        store(out + i, v);
    }
    if (i < n)
    {
        V v;
        load_part(v, x + i, n - i);
        affine_one(v, mean, scale, bias, i, with_gelu);
        store_part(out + i, v, n - i);
    }
}

// One item: a group's channels are contiguous at every step, and with one group the whole
// block is one run.
template <typename V> [[gnu::always_inline]] inline void normalise_one_item(const norm_job& job)
{
    constexpr Index width = lanes<V>::count;
    const Index channels = job.channels;
    const Index steps = job.steps;
    if (channels == 0 || steps == 0)
        return;
    const Index per_group = channels / job.groups;
    const Index used = per_group * job.groups;
    std::vector<float> group_mean(static_cast<size_t>(job.groups));
    std::vector<float> group_sd(static_cast<size_t>(job.groups));
    for (int g = 0; g < job.groups; ++g)
        group_moments<V>(job.x, 1, channels, steps, per_group * g, per_group, job.eps,
                         &group_mean[static_cast<size_t>(g)], &group_sd[static_cast<size_t>(g)]);

    // The coefficients of `repeat` steps in a row, so that a few hundred values go through
    // the vector loop at a time however few channels there are.
    const Index repeat = std::max<Index>(1, std::min(512 / channels, steps));
    const Index pattern = channels * repeat;
    const auto padded = static_cast<size_t>(pattern + width);
    std::vector<float> mean(padded, 0.0f), scale(padded, 0.0f), bias(padded, 0.0f);
    for (int g = 0; g < job.groups; ++g)
    {
        const Index first = per_group * g;
        const float inverse = 1.0f / group_sd[static_cast<size_t>(g)];
        std::fill_n(mean.begin() + first, per_group, group_mean[static_cast<size_t>(g)]);
        for (Index c = first; c < first + per_group; ++c)
            scale[static_cast<size_t>(c)] = job.weight[c] * inverse;
    }
    std::copy_n(job.bias, used, bias.begin());
    for (Index r = 1; r < repeat; ++r)
        for (auto* coefficients : { &mean, &scale, &bias })
            std::copy_n(coefficients->begin(), channels, coefficients->begin() + channels * r);
    for (Index t = 0; t < steps; t += repeat)
    {
        const Index first = channels * t;
        const Index count = channels * std::min(repeat, steps - t);
        affine<V>(job.x + first, mean.data(), scale.data(), bias.data(), count, job.with_gelu,
                  job.out + first);
    }
    if (used < channels)
        for (Index t = 0; t < steps; ++t)
            std::fill(job.out + channels * t + used, job.out + channels * (t + 1), 0.0f);
}

// Several items: each channel at each step is a row of one value per item, and the
// statistics of all items go along together.
template <typename V> [[gnu::always_inline]] inline void normalise_items(const norm_job& job)
{
    const Index items = job.items;
    const Index channels = job.channels;
    const Index per_group = channels / job.groups;
    const Index used = per_group * job.groups;
    const auto n = static_cast<size_t>(items);
    const auto padded = n + lanes<V>::count;
    std::vector<float> inverse(n), mean(padded), scale(padded), offset(padded);
    const auto row_of = [&](Index ch, Index t) { return items * (ch + channels * t); };
    for (int g = 0; g < job.groups; ++g)
    {
        const Index first = per_group * g;
        // `inverse` takes the deviations, then their inverses.
        group_moments<V>(job.x, items, channels, job.steps, first, per_group, job.eps, mean.data(),
                         inverse.data());
        for (size_t i = 0; i < n; ++i)
            inverse[i] = 1.0f / inverse[i];
        for (Index t = 0; t < job.steps; ++t)
            for (Index ch = first; ch < first + per_group; ++ch)
            {
                for (size_t i = 0; i < n; ++i)
                    scale[i] = inverse[i] * job.weight[ch];
                std::fill_n(offset.begin(), n, job.bias[ch]);
                const Index at = row_of(ch, t);
                affine<V>(job.x + at, mean.data(), scale.data(), offset.data(), items, job.with_gelu,
                          job.out + at);
            }
    }
    for (Index t = 0; t < job.steps; ++t)
        std::fill(job.out + row_of(used, t), job.out + row_of(channels, t), 0.0f);
}

template <typename V> [[gnu::always_inline]] inline void normalise_run(const norm_job& job)
{
    if (job.items == 1)
        normalise_one_item<V>(job);
    else
        normalise_items<V>(job);
}

// x (1, L, F) normalised as one group, weight and bias per feature: each feature is a run of L
// values with coefficients of its own.
struct feature_norm_job
{
    float* x;
    Index length, features;
    const float* weight;
    const float* bias;
    float eps;
};

template <typename V> [[gnu::always_inline]] inline void feature_norm_run(const feature_norm_job& job)
{
    constexpr Index width = lanes<V>::count;
    const Index n = job.length;
    if (n == 0 || job.features == 0)
        return;
    float mean = 0.0f, sd = 0.0f;
    // Seen as one item of n channels over `features` steps: one group of every value.
    group_moments<V>(job.x, 1, n, job.features, 0, n, job.eps, &mean, &sd);
    const float inverse = 1.0f / sd;
    for (Index f = 0; f < job.features; ++f)
    {
        float* run = job.x + n * f;
        const V m = V {} + mean;
        const V a = V {} + job.weight[f] * inverse;
        const V b = V {} + job.bias[f];
        Index i = 0;
        for (; i + width <= n; i += width)
        {
            V v;
            load(v, run + i);
            store(run + i, (v - m) * a + b);
        }
        if (i < n)
        {
            V v;
            load_part(v, run + i, n - i);
            store_part(run + i, (v - m) * a + b, n - i);
        }
    }
}

// The tail of a DConv layer (see add_gated_norm): y laid out as (items, 2 * channels, steps),
// out and residual as (items, channels, steps); residual steps from residual_steps on count
// as zero. out may be residual.
struct gated_job
{
    const float* y;
    Index items, channels, steps;
    const float* weight;
    const float* bias;
    const float* scale;
    float eps;
    const float* residual;
    Index residual_steps;
    float* out;
};

template <typename V> [[gnu::always_inline]] inline void add_gated_run(const gated_job& job)
{
    constexpr Index width = lanes<V>::count;
    const Index items = job.items;
    const Index channels = job.channels;
    const Index block = items * channels;
    if (block == 0 || job.steps == 0)
        return;
    const auto n = static_cast<size_t>(items);
    std::vector<float> item_mean(n), item_sd(n);
    group_moments<V>(job.y, items, 2 * channels, job.steps, 0, 2 * channels, job.eps, item_mean.data(),
                     item_sd.data());
    // For every value of a step's block (item fastest): the norm's coefficients of the value
    // and of its gate, and the layer scale.
    const auto padded = static_cast<size_t>(block + width);
    std::vector<float> mean(padded, 0.0f), value_scale(padded, 0.0f), value_bias(padded, 0.0f),
        gate_scale(padded, 0.0f), gate_bias(padded, 0.0f), layer_scale(padded, 0.0f);
    for (Index c = 0; c < channels; ++c)
        for (size_t i = 0; i < n; ++i)
        {
            const auto at = i + n * static_cast<size_t>(c);
            const float inverse = 1.0f / item_sd[i];
            mean[at] = item_mean[i];
            value_scale[at] = job.weight[c] * inverse;
            value_bias[at] = job.bias[c];
            gate_scale[at] = job.weight[channels + c] * inverse;
            gate_bias[at] = job.bias[channels + c];
            layer_scale[at] = job.scale[c];
        }
    for (Index t = 0; t < job.steps; ++t)
    {
        const float* value = job.y + 2 * block * t;
        const float* gate = value + block;
        const float* residual = t < job.residual_steps ? job.residual + block * t : nullptr;
        float* out = job.out + block * t;
        for (Index k = 0; k < block; k += width)
        {
            const Index count = std::min(width, block - k);
            V v, g, r {};
            if (count == width)
            {
                load(v, value + k);
                load(g, gate + k);
                if (residual != nullptr)
                    load(r, residual + k);
            }
            else
            {
                load_part(v, value + k, count);
                load_part(g, gate + k, count);
                if (residual != nullptr)
                    load_part(r, residual + k, count);
            }
            V m, a, b;
            load(m, mean.data() + k);
            load(a, value_scale.data() + k);
            load(b, value_bias.data() + k);
            v = (v - m) * a + b;
            load(a, gate_scale.data() + k);
            load(b, gate_bias.data() + k);
            g = (g - m) * a + b;
            gated(v, g);
            load(a, layer_scale.data() + k);
            v = v * a + r;
            if (count == width)
                store(out + k, v);
            else
                store_part(out + k, v, count);
        }
    }
}

__attribute__((target("avx512f"))) void add_gated_512(const gated_job& job)
{
    add_gated_run<float16>(job);
}
__attribute__((target("avx2"))) void add_gated_256(const gated_job& job)
{
    add_gated_run<float8>(job);
}
void add_gated_generic(const gated_job& job)
{
    add_gated_run<float8>(job);
}

__attribute__((target("avx512f"))) void feature_norm_512(const feature_norm_job& job)
{
    feature_norm_run<float16>(job);
}
__attribute__((target("avx2"))) void feature_norm_256(const feature_norm_job& job)
{
    feature_norm_run<float8>(job);
}
void feature_norm_generic(const feature_norm_job& job)
{
    feature_norm_run<float8>(job);
}

__attribute__((target("avx512f"))) void normalise_512(const norm_job& job)
{
    normalise_run<float16>(job);
}
__attribute__((target("avx2"))) void normalise_256(const norm_job& job)
{
    normalise_run<float8>(job);
}
void normalise_generic(const norm_job& job)
{
    normalise_run<float8>(job);
}

} // namespace

void detail::normalise(const float* x, Index items, Index channels, Index steps, int groups,
                       const float* weight, const float* bias, float eps, bool with_gelu, float* out)
{
    static const auto kernel = pick(normalise_512, normalise_256, normalise_generic);
    kernel(norm_job { x, items, channels, steps, groups, weight, bias, eps, with_gelu, out });
}

// n - 1 in the divisor: one value alone gives 0 / 0, NaN, as the unbiased formula says.
void detail::shifted_moments(double sum, double squares, float pivot, Index count, float eps, float& mean,
                             float& sd)
{
    const double n = static_cast<double>(count);
    const double shift = sum / n;
    const double spread = std::max(0.0, squares - sum * shift);
    mean = static_cast<float>(static_cast<double>(pivot) + shift);
    sd = std::sqrt(static_cast<float>(spread) / static_cast<float>(count - 1) + eps);
}

tensor3d group_norm(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups, float eps)
{
    tensor3d out = detail::new_tensor(x.dimension(0), x.dimension(1), x.dimension(2));
    detail::normalise(x.data(), x.dimension(0), x.dimension(1), x.dimension(2), groups, weight.data(),
                      bias.data(), eps, false, out.data());
    return out;
}

tensor3d group_norm_fused_gelu(tensor3d&& x, const tensor1d& weight, const tensor1d& bias, float eps)
{
    detail::normalise(x.data(), x.dimension(0), x.dimension(1), x.dimension(2), 1, weight.data(), bias.data(),
                      eps, true, x.data());
    return std::move(x);
}

void add_gated_norm(tensor3d& x, const tensor3d& y, const tensor1d& weight, const tensor1d& bias,
                    const tensor1d& scale, float eps)
{
    static const auto kernel = pick(add_gated_512, add_gated_256, add_gated_generic);
    const Index items = y.dimension(0);
    const Index channels = y.dimension(1) / 2;
    const Index steps = y.dimension(2);
    // The sum goes straight into x when x keeps its length.
    tensor3d resized;
    float* out = x.data();
    if (x.dimension(2) != steps)
    {
        resized = detail::new_tensor(items, channels, steps);
        out = resized.data();
    }
    kernel(gated_job { y.data(), items, channels, steps, weight.data(), bias.data(), scale.data(), eps,
                       x.data(), std::min(steps, x.dimension(2)), out });
    if (out != x.data())
        x = std::move(resized);
}

tensor3d layer_norm(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, float eps)
{
    // Every (a, b) pair is an item whose F values are its channels.
    tensor3d out = detail::new_tensor(x.dimension(0), x.dimension(1), x.dimension(2));
    detail::normalise(x.data(), x.dimension(0) * x.dimension(1), x.dimension(2), 1, 1, weight.data(),
                      bias.data(), eps, false, out.data());
    return out;
}

void whole_norm_by_feature(tensor3d& x, const tensor1d& weight, const tensor1d& bias, float eps)
{
    static const auto kernel = pick(feature_norm_512, feature_norm_256, feature_norm_generic);
    kernel(feature_norm_job { x.data(), x.dimension(1), x.dimension(2), weight.data(), bias.data(), eps });
}

} // namespace sepnet
