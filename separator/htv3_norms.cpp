#include "separator/htv3_norms.hpp"

#include <cmath>

namespace sepnet_v3::groupnorm
{
namespace
{

using Eigen::Index;
using sepnet::tensor1d;
using sepnet::tensor3d;

float gelu(float y)
{
    return (std::erf(y / 1.4142135f) + 1.0f) * (0.5f * y);
}

float identity(float y)
{
    return y;
}

tensor3d swap_d0_d1(const tensor3d& x)
{
    const Eigen::array<Index, 3> order { 1, 0, 2 };
    return x.shuffle(order);
}

template <typename Activation>
tensor3d normalise(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups, float eps,
                   const Activation& activation)
{
    const Index d0 = x.dimension(0);
    const Index channels = x.dimension(1);
    const Index d2 = x.dimension(2);
    const Index per_group = channels / groups;
    tensor3d out = sepnet::detail::new_tensor(d0, channels, d2);
    out.setZero();
    for (int g = 0; g < groups; ++g)
    {
        const Eigen::array<Index, 3> offsets { 0, g * per_group, 0 };
        const Eigen::array<Index, 3> extents { d0, per_group, d2 };
        const tensor3d block = x.slice(offsets, extents);
        const float n = static_cast<float>(block.size());
        const Eigen::Tensor<float, 0, Eigen::ColMajor, Index> sum = block.sum();
        const float mean = sum() / n;
        const Eigen::Tensor<float, 0, Eigen::ColMajor, Index> squares = (block - mean).square().sum();
        const float s = std::sqrt(squares() / (n - 1.0f) + eps);
        for (Index t = 0; t < d2; ++t)
            for (Index c = 0; c < per_group; ++c)
            {
                const Index channel = g * per_group + c;
                const float w = weight(channel);
                const float b = bias(channel);
                for (Index r = 0; r < d0; ++r)
                    out(r, channel, t) = activation((block(r, c, t) - mean) / s * w + b);
            }
    }
    return out;
}

} // namespace

tensor3d generalized_group_norm(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups,
                                float eps, const std::function<float(float)>& activation)
{
    return normalise(x, weight, bias, groups, eps, activation);
}

tensor3d group_norm(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups, float eps)
{
    return normalise(x, weight, bias, groups, eps, identity);
}

tensor3d group_norm_fused_gelu(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups,
                               float eps)
{
    return normalise(x, weight, bias, groups, eps, gelu);
}

tensor3d group_norm_2(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups, float eps)
{
    return swap_d0_d1(group_norm(swap_d0_d1(x), weight, bias, groups, eps));
}

tensor3d group_norm_fused_gelu_2(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups,
                                 float eps)
{
    return swap_d0_d1(group_norm_fused_gelu(swap_d0_d1(x), weight, bias, groups, eps));
}

} // namespace sepnet_v3::groupnorm
