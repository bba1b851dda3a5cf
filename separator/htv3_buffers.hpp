// Work record of one 343980-sample segment of the hybrid v3 network: what every segment record
// holds (the segment's audio and sources, the STFT tensors, both branches' inputs and outputs),
// every level's activation and skip, the LSTM state of the deep DConv blocks and the local
// attention's decay kernel. One record per worker, built once and reused for every segment of
// its part. A tensor is given back (left empty) while the segment does not read it: the levels
// and skips once decoded, the network's inputs once encoded, the outputs once recombined, and
// the sources once the next segment starts.
#pragma once

#include "separator/segment_buffers.hpp"
#include "separator/tensor.hpp"

#include <Eigen/Dense>

namespace sepnet_v3
{

using tensor2d = Eigen::Tensor<float, 2, Eigen::ColMajor, Eigen::Index>;

// Time steps and hidden width of the deep levels: e = 0 is encoder level 4, e = 1 level 5.
inline constexpr int deep_steps[2] = { 336, 168 };
inline constexpr int deep_hidden[2] = { 192, 384 };
inline constexpr int decay_rates = 4;
inline constexpr int decay_distances = 336;

// The fixed shapes (levels, LSTM state, kernel) hold for 336 frames, that is 343980 samples;
// the network is only ever built with (2, 343980, 4).
struct htv3_segment_buffers : sepnet::segment_io_buffers
{
    htv3_segment_buffers(int channels, int segment_samples, int sources);

    sepnet::tensor3d freq_level[5]; // (48, 512, T) ... (384, 8, T), (768, 1, T)
    sepnet::tensor3d shared_level;  // (1, 1536, 168)
    sepnet::tensor3d time_level[5]; // (1, 48, 85995) ... (1, 384, 1344), (1, 768, 336)
    sepnet::tensor3d freq_skip[5];  // copies of the frequency encoder outputs
    sepnet::tensor3d time_skip[4];  // copies of the time encoder outputs 0 to 3

    // [e][j][l][d]: deep level, DConv layer, LSTM layer, direction (0 forward, 1 reverse).
    Eigen::MatrixXf lstm_direction_output[2][2][2][2]; // T x H
    Eigen::MatrixXf lstm_hidden_state[2][2][2][2];     // H x 1
    Eigen::MatrixXf lstm_cell_state[2][2][2][2];       // H x 1
    Eigen::MatrixXf lstm_layer_output[2][2][2];        // T x 2H: forward, then reverse

    // (4, 336): element (f, n) = -(f + 1) * n / 2, the decay of rate f + 1 at distance n.
    tensor2d attn_decay_kernel;
};

} // namespace sepnet_v3
