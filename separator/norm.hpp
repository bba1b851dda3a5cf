// Group and layer normalisation of the separation networks. Variances divide by the
// count minus one, and eps goes inside the square root.
#pragma once

#include "separator/tensor.hpp"

namespace sepnet
{

// x (B, C, T), weight and bias (C) -> (B, C, T). Statistics per item b and per group of
// C / groups consecutive channels; channels past groups * (C / groups) stay zero.
tensor3d group_norm(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, int groups, float eps);

// x (B, C, T), weight and bias (C) -> (B, C, T): one group per item, then exact GELU.
tensor3d group_norm_fused_gelu(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, float eps);

// x (A, B, F), weight and bias (F) -> (A, B, F): every vector x(a, b, .) on its own.
tensor3d layer_norm(const tensor3d& x, const tensor1d& weight, const tensor1d& bias, float eps);

} // namespace sepnet
