// The two layers of a DConv block whose products are too thin for BLAS: on the first levels
// the block's hidden width is C / 8 = 6 or 12 channels, so its kernel-3 convolution makes 6
// or 12 outputs of every position and its 1 x 1 convolution reads 6 or 12 values. A product
// of that shape runs at a fifth to a third of the machine's rate, and the 1 x 1 layer's
// output, 2C values a position, goes through memory three times before the norm and gate
// reduce it to C. Here the first runs vectorised over positions, and the second is never
// stored: it is made twice, once for its norm's statistics and once to be normalised, gated
// and added to the block's input, a few positions at a time.
#pragma once

#include "separator/tensor.hpp"

namespace sepnet
{

// x (1, C, L), weight (H, C, 3), bias (H) -> y (1, H, steps): the kernel-3 convolution with
// dilation and padding `dilation`, its outputs past position L (the dilated layer's last two)
// zero. steps runs from 1 to L + 2 * dilation - 2. H is 6 or 12, C a multiple of 4.
tensor3d narrow_conv3(const tensor3d& x, const tensor3d& weight, const tensor1d& bias, int dilation,
                      Eigen::Index steps);

// As add_gated_norm(x, conv1d<H, 2C, 1, 1, 0, 1>(y, w3, b3), weight, bias, scale, eps), without
// the convolution's output: y (1, H, T), w3 (2C, H, 1), b3, weight and bias (2C), scale (C);
// x (1, C, Tx) ends with T steps, its steps past T dropped and missing ones counted as zero.
// H is 6 or 12, C a multiple of 16.
void add_narrow_gated(tensor3d& x, const tensor3d& y, const tensor3d& w3, const tensor1d& b3,
                      const tensor1d& weight, const tensor1d& bias, const tensor1d& scale, float eps);

} // namespace sepnet
