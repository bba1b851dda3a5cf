// Residual DConv blocks of the hybrid v3 encoders: the plain block of levels 0 to 3 (hidden
// width C / 4) and the deep block of levels 4 and 5, which runs a bidirectional LSTM and the
// local attention between its activation and its 1 x 1 convolution.
#pragma once

#include "separator/htv3_buffers.hpp"
#include "separator/htv3_model.hpp"
#include "separator/tensor.hpp"

#include <cstdint>

namespace sepnet_v3
{

// x (B, C, T) -> (B, C, crop_length), C = 48 * 2^level. branch 0 frequency ("encoder."
// weights), 1 time ("tencoder."). crop_length runs from 1 to T + 2; residual steps past T
// count as zero.
void apply_dconv_v3(const htv3_model& model, sepnet::tensor3d& x, std::int32_t branch, std::int32_t level,
                    std::int32_t crop_length);

// x (1, C, T) -> (1, C, crop_length); e 0: C 768, T 336; e 1: C 1536, T 168. crop_length 1 to
// T. Uses and resets the LSTM state of (e, 0) and (e, 1) in buffers.
void apply_dconv_v3_encoder_4_5(const htv3_model& model, sepnet::tensor3d& x, std::int32_t e,
                                std::int32_t crop_length, htv3_segment_buffers& buffers);

} // namespace sepnet_v3
