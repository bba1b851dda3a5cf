// Activations of the separation networks.
#pragma once

#include "separator/tensor.hpp"

namespace sepnet
{

// Exact (erf) GELU, v * 0.5 * (1 + erf(v / sqrt(2))), over n contiguous floats in place.
// Every layer with a GELU goes through this one function. Its erf is a vectorised
// single-precision rational approximation that agrees with the C library's erff to about
// one unit in the last place; erff itself costs more than some of the convolutions.
void gelu_inplace(float* data, Eigen::Index n);

// The numerators of a softmax of n contiguous floats, each divided by `divisor` (> 0), in
// place: e^((v - max) / divisor). Returns their sum, the softmax's common denominator, which
// the caller divides out where it is cheapest (e.g. from the product of the softmax with
// values). Its exponential is vectorised single precision and agrees with expf to a few
// units in the last place.
float softmax_numerators(float* values, Eigen::Index n, float divisor);

// Element-wise exact GELU of a matrix.
Eigen::MatrixXf gelu(const Eigen::MatrixXf& m);

// out = value / (1 + e^-gate) over n values: the gated linear unit of one run of values and
// the run of gates that belongs to it. out may be value.
void gate_values(const float* value, const float* gate, float* out, Eigen::Index n);

// Gated linear unit along dimension dim (0, 1 or 2): first half * sigmoid(second half).
// An odd size along dim is a broken network: message on standard error, exit status 1.
tensor3d glu(const tensor3d& x, int dim);

} // namespace sepnet
