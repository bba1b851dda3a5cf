#include "separator/norm.hpp"

#include "separator/activations.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sepnet
{
namespace
{

using Eigen::Index;

// Normalises x, laid out as (items, channels, steps), per item and per group of
// channels / groups consecutive channels. Sums are accumulated in double: a block holds
// up to a few hundred thousand values and a running float sum would lose digits.
void normalise(const float* x, Index items, Index channels, Index steps, int groups, const float* weight,
               const float* bias, float eps, bool with_gelu, float* out)
{
    const Index per_group = channels / groups;
    const Index used = per_group * groups;
    const Index count = per_group * steps;
    const Index stats = items * groups;
    std::vector<double> sum(static_cast<size_t>(stats), 0.0);
    std::vector<double> squares(static_cast<size_t>(stats), 0.0);
    std::vector<float> mean(static_cast<size_t>(stats));
    std::vector<float> sd(static_cast<size_t>(stats));

    if (items == 1)
    {
        // A group's channels are contiguous at every step: reduce them as vectors.
        for (Index t = 0; t < steps; ++t)
            for (int g = 0; g < groups; ++g)
                sum[g] += Eigen::Map<const Eigen::ArrayXf>(x + channels * t + per_group * g, per_group).sum();
        for (int g = 0; g < groups; ++g)
            mean[g] = static_cast<float>(sum[g] / static_cast<double>(count));
        for (Index t = 0; t < steps; ++t)
            for (int g = 0; g < groups; ++g)
                squares[g] +=
                    (Eigen::Map<const Eigen::ArrayXf>(x + channels * t + per_group * g, per_group) - mean[g])
                        .square()
                        .sum();
    }
    else
    {
        for (Index t = 0; t < steps; ++t)
            for (Index ch = 0; ch < used; ++ch)
            {
                const float* row = x + items * (ch + channels * t);
                double* s = sum.data() + items * (ch / per_group);
                for (Index i = 0; i < items; ++i)
                    s[i] += row[i];
            }
        for (Index k = 0; k < stats; ++k)
            mean[k] = static_cast<float>(sum[k] / static_cast<double>(count));
        for (Index t = 0; t < steps; ++t)
            for (Index ch = 0; ch < used; ++ch)
            {
                const float* row = x + items * (ch + channels * t);
                const Index g = ch / per_group;
                const float* m = mean.data() + items * g;
                double* q = squares.data() + items * g;
                for (Index i = 0; i < items; ++i)
                {
                    const float d = row[i] - m[i];
                    q[i] += static_cast<double>(d) * d;
                }
            }
    }
    // n - 1 in the divisor: one value alone gives 0 / 0, NaN, as the unbiased formula says.
    for (Index k = 0; k < stats; ++k)
        sd[k] = std::sqrt(static_cast<float>(squares[k]) / static_cast<float>(count - 1) + eps);

    if (items == 1)
    {
        // One value per channel at each step: the channels of a group are the vector.
        using const_array_map = Eigen::Map<const Eigen::ArrayXf>;
        for (Index t = 0; t < steps; ++t)
        {
            const float* column = x + channels * t;
            float* dst = out + channels * t;
            for (int g = 0; g < groups; ++g)
            {
                const Index first = per_group * g;
                Eigen::Map<Eigen::ArrayXf>(dst + first, per_group) =
                    (const_array_map(column + first, per_group) - mean[g]) / sd[g] *
                        const_array_map(weight + first, per_group) +
                    const_array_map(bias + first, per_group);
            }
            std::fill(dst + used, dst + channels, 0.0f);
        }
        if (with_gelu)
            gelu_inplace(out, channels * steps);
        return;
    }
    for (Index t = 0; t < steps; ++t)
        for (Index ch = 0; ch < channels; ++ch)
        {
            const float* row = x + items * (ch + channels * t);
            float* dst = out + items * (ch + channels * t);
            if (ch >= used)
            {
                for (Index i = 0; i < items; ++i)
                    dst[i] = 0.0f;
                continue;
            }
            const Index g = ch / per_group;
            const float* m = mean.data() + items * g;
            const float* s = sd.data() + items * g;
            for (Index i = 0; i < items; ++i)
                dst[i] = (row[i] - m[i]) / s[i] * weight[ch] + bias[ch];
        }
    if (with_gelu)
        gelu_inplace(out, items * channels * steps);
}

} // namespace

tensor3d group_norm(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups, float eps)
{
    tensor3d out = detail::new_tensor(x.dimension(0), x.dimension(1), x.dimension(2));
    normalise(x.data(), x.dimension(0), x.dimension(1), x.dimension(2), groups, weight.data(), bias.data(),
              eps, false, out.data());
    return out;
}

tensor3d group_norm_fused_gelu(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, float eps)
{
    tensor3d out = detail::new_tensor(x.dimension(0), x.dimension(1), x.dimension(2));
    normalise(x.data(), x.dimension(0), x.dimension(1), x.dimension(2), 1, weight.data(), bias.data(), eps,
              true, out.data());
    return out;
}

tensor3d layer_norm(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, float eps)
{
    // Every (a, b) pair is an item whose F values are its channels.
    tensor3d out = detail::new_tensor(x.dimension(0), x.dimension(1), x.dimension(2));
    normalise(x.data(), x.dimension(0) * x.dimension(1), x.dimension(2), 1, 1, weight.data(), bias.data(),
              eps, false, out.data());
    return out;
}

} // namespace sepnet
