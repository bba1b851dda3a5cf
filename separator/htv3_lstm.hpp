// Two-layer bidirectional LSTM of the deep DConv blocks (encoder levels 4 and 5). Its state and
// outputs live in the segment buffers; every run is followed by a reset so each segment starts
// from zero states.
#pragma once

#include "separator/htv3_buffers.hpp"
#include "separator/htv3_model.hpp"

#include <Eigen/Dense>

#include <cstdint>

namespace sepnet_v3
{

// input T x H (row t = step t) -> buffers.lstm_layer_output[e][j][1], T x 2H (forward, then
// reverse hidden state of LSTM layer 1). e 0 or 1 (level 4 or 5), j the DConv layer, H 192 or
// 384. Continues from whatever state (e, j) holds; clears nothing.
void lstm_forward(const htv3_model& model, std::int32_t e, std::int32_t j, const Eigen::MatrixXf& input,
                  htv3_segment_buffers& buffers, std::int32_t H);

// Zeroes the states, direction outputs and layer outputs of (e, j); shapes stay.
void lstm_reset_zero(std::int32_t e, std::int32_t j, htv3_segment_buffers& buffers);

} // namespace sepnet_v3
