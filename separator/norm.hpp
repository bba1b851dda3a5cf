// Group and layer normalisation of the separation networks. Variances divide by the
// count minus one, and eps goes inside the square root.
#pragma once

#include "separator/tensor.hpp"

namespace sepnet
{

// x (B, C, T), weight and bias (C) -> (B, C, T). Statistics per item b and per group of
// C / groups consecutive channels; channels past groups * (C / groups) stay zero.
tensor3d group_norm(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups, float eps);

// x (B, C, T), weight and bias (C) -> (B, C, T): one group per item, then exact GELU, in x's
// own storage.
tensor3d group_norm_fused_gelu(tensor3d&& x, const tensor1d& weight, const tensor1d& bias, float eps);

// The tail of a DConv layer added to its input x (B, C, Tx): y (B, 2C, T), the layer's last
// convolution, normalised with one group per item (weight and bias 2C), its first C channels
// gated by the sigmoid of the other C and multiplied by scale (C), is added to x's steps. x
// ends with T steps: its steps past T are dropped, missing ones count as zero. Without a
// change of length the sum is made in x's storage.
void add_gated_norm(tensor3d& x, const tensor3d& y, const tensor1d& weight, const tensor1d& bias,
                    const tensor1d& scale, float eps);

// x (A, B, F), weight and bias (F) -> (A, B, F): every vector x(a, b, .) on its own.
tensor3d layer_norm(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, float eps);

// x (1, L, F) as one group (one mean and deviation over all its values), weight and bias per
// feature f, in x's own storage: group_norm with one group of the (1, F, L) transpose, without
// the transposes.
void whole_norm_by_feature(tensor3d& x, const tensor1d& weight, const tensor1d& bias, float eps);

namespace detail
{

// The kernel of the norms above: x laid out as (items, channels, steps), normalised per item
// and per group of channels / groups consecutive channels into out, then exact GELU if
// with_gelu. weight and bias hold one value per channel.
void normalise(const float* x, Eigen::Index items, Eigen::Index channels, Eigen::Index steps, int groups,
               const float* weight, const float* bias, float eps, bool with_gelu, float* out);

// Mean and standard deviation (n - 1 divisor, eps inside the root) of count values from the sum
// of the values less a pivot near their mean and the sum of their squares: the pivot keeps the
// variance free of the cancellation of raw sums.
void shifted_moments(double sum, double squares, float pivot, Eigen::Index count, float eps, float& mean,
                     float& sd);

} // namespace detail

} // namespace sepnet
