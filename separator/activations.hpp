// Activations of the separation networks.
#pragma once

#include "separator/tensor.hpp"

#include <cmath>

namespace sepnet
{

// Exact (erf) GELU in single precision; every fused layer uses this one expression so
// that fused and separate activations agree bit for bit.
inline float gelu_value(float v)
{
    return (std::erf(v / 1.4142135f) + 1.0f) * (v * 0.5f);
}

// Element-wise exact GELU of a matrix.
Eigen::MatrixXf gelu(const Eigen::MatrixXf& m);

// Gated linear unit along dimension dim (0, 1 or 2): first half * sigmoid(second half).
// An odd size along dim is a broken network: message on standard error, exit status 1.
tensor3d glu(const tensor3d& x, int dim);

} // namespace sepnet
