// Group normalisations of the hybrid v3 network's deep levels. Unlike sepnet::group_norm, which
// takes statistics separately for every d0 index, these pool all d0 indices of a channel group
// into one mean and one variance (n - 1 divisor, eps inside the square root).
#pragma once

#include "separator/tensor.hpp"

#include <functional>

namespace sepnet_v3::groupnorm
{

// x (d0, C, d2), C a multiple of groups -> same shape; activation applied after the affine step.
sepnet::tensor3d generalized_group_norm(const sepnet::tensor3d& x, const sepnet::tensor1d& weight,
                                        const sepnet::tensor1d& bias, int groups, float eps,
                                        const std::function<float(float)>& activation);

// x (d0, C, d2) -> same shape
sepnet::tensor3d group_norm(const sepnet::tensor3d& x, const sepnet::tensor1d& weight,
                            const sepnet::tensor1d& bias, int groups, float eps);

// x (d0, C, d2) -> same shape, exact GELU after the affine step
sepnet::tensor3d group_norm_fused_gelu(const sepnet::tensor3d& x, const sepnet::tensor1d& weight,
                                       const sepnet::tensor1d& bias, int groups, float eps);

// x channel-first (C, F, T) -> (C, F, T); every group's statistics span all F rows
sepnet::tensor3d group_norm_2(const sepnet::tensor3d& x, const sepnet::tensor1d& weight,
                              const sepnet::tensor1d& bias, int groups, float eps);

// x channel-first (C, F, T) -> (C, F, T), exact GELU after the affine step
sepnet::tensor3d group_norm_fused_gelu_2(const sepnet::tensor3d& x, const sepnet::tensor1d& weight,
                                         const sepnet::tensor1d& bias, int groups, float eps);

} // namespace sepnet_v3::groupnorm
