// Encoder and decoder levels of the hybrid transformer network, and the residual DConv block
// that runs in the middle of each of them.
//
// Layouts: frequency (C, F, T) with T frames; time (1, C, L); row (W, C, L), in which every
// d0 index is a separate sequence over d2 (the DConv block). Level k works on 48 * 2^k
// channels; decoder i returns to level 3 - i and its skip input is encoder 3 - i's output.
// Every operation resizes its output to the result's shape and checks nothing: the callers
// pass the shapes of a 343980-sample segment.
#pragma once

#include "separator/ht_model.hpp"
#include "separator/tensor.hpp"

#include <cstdint>

namespace sepnet
{

// Lengths of the time branch for a 343980-sample segment: encoder i delivers
// time_level_lengths[i + 1] samples from time_level_lengths[i]; decoder i goes back from
// time_level_lengths[4 - i] to time_level_lengths[3 - i].
inline constexpr int time_level_lengths[5] = { 343980, 85995, 21499, 5375, 1344 };

// x_in (Cin, F, T) -> x_out (Cout, ceil((F - 4) / 4) + 1, T)
void apply_freq_encoder(const ht_model& model, std::int32_t encoder_idx, const tensor3d& x_in,
                        tensor3d& x_out);

// x_in (1, Cin, L) -> x_out (1, Cout, L'), L' from time_level_lengths
void apply_time_encoder(const ht_model& model, std::int32_t encoder_idx, const tensor3d& x_in,
                        tensor3d& x_out);

// x_in, skip (C, F, T) -> x_out (Cout, 4F, T); the last decoder gives 4 channels per source.
// A caller that no longer needs x_in and skip moves them in: their storage is reused or given
// back while the decoder runs.
void apply_freq_decoder(const ht_model& model, std::int32_t decoder_idx, tensor3d x_in, tensor3d& x_out,
                        tensor3d skip);

// x_in, skip (1, C, L) -> x_out (1, Cout, Lout); the last decoder gives 2 channels per source.
// x_in and skip as for the frequency decoder.
void apply_time_decoder(const ht_model& model, std::int32_t decoder_idx, tensor3d x_in, tensor3d& x_out,
                        tensor3d skip);

// x (W, C, L) -> (W, C, crop_length), C = 48 * 2^level. branch 0 frequency, 1 time;
// is_decoder 0 or 1. crop_length runs from 1 to L + 2 (the dilated layer's full output).
void apply_dconv(const ht_model& model, tensor3d& x, std::int32_t branch, std::int32_t is_decoder,
                 std::int32_t level, std::int32_t crop_length);

} // namespace sepnet
