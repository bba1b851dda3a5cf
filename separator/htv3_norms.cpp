#include "separator/htv3_norms.hpp"

#include "separator/norm.hpp"

namespace sepnet_v3::groupnorm
{
namespace
{

using Eigen::Index;
using sepnet::tensor1d;
using sepnet::tensor3d;

// x (d0, C, d2): a channel group's d0 rows at one step are one contiguous run, so the pooled
// norm is the single-item norm of d0 * C channels whose weights repeat over the d0 rows.
tensor3d pooled(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups, float eps,
                bool with_gelu)
{
    const Index rows = x.dimension(0);
    const Index channels = x.dimension(1);
    tensor3d out = sepnet::detail::new_tensor(rows, channels, x.dimension(2));
    Eigen::ArrayXXf w(rows, channels), b(rows, channels);
    w.rowwise() = Eigen::Map<const Eigen::ArrayXf>(weight.data(), channels).transpose();
    b.rowwise() = Eigen::Map<const Eigen::ArrayXf>(bias.data(), channels).transpose();
    sepnet::detail::normalise(x.data(), 1, rows * channels, x.dimension(2), groups, w.data(), b.data(), eps,
                              with_gelu, out.data());
    return out;
}

tensor3d swap_d0_d1(const tensor3d& x)
{
    const Eigen::array<Index, 3> order { 1, 0, 2 };
    return x.shuffle(order);
}

} // namespace

tensor3d generalized_group_norm(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups,
                                float eps, const std::function<float(float)>& activation)
{
    tensor3d out = pooled(x, weight, bias, groups, eps, false);
    for (Index i = 0; i < out.size(); ++i)
        out.data()[i] = activation(out.data()[i]);
    return out;
}

tensor3d group_norm(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups, float eps)
{
    return pooled(x, weight, bias, groups, eps, false);
}

tensor3d group_norm_fused_gelu(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups,
                               float eps)
{
    return pooled(x, weight, bias, groups, eps, true);
}

tensor3d group_norm_2(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups, float eps)
{
    // Normalising the channel-first layout in place of the two shuffles (it is the
    // single-item norm over F * T steps) raised the v3 program's peak memory by 23 MB.
    return swap_d0_d1(pooled(swap_d0_d1(x), weight, bias, groups, eps, false));
}

tensor3d group_norm_fused_gelu_2(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups,
                                 float eps)
{
    return swap_d0_d1(pooled(swap_d0_d1(x), weight, bias, groups, eps, true));
}

} // namespace sepnet_v3::groupnorm
