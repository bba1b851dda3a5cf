// Encoder and decoder levels of the hybrid v3 network. Levels 0 to 3 of each branch are built
// like the hybrid transformer's (with the v3 DConv block); at level 4 the frequency axis
// collapses and the time branch is added in, levels 4 and 5 form one shared path, and the
// time branch splits off again at time decoder 0. Every operation checks nothing: the callers
// pass the shapes of a 343980-sample segment.
#pragma once

#include "separator/htv3_buffers.hpp"
#include "separator/htv3_model.hpp"
#include "separator/tensor.hpp"

#include <cstdint>

namespace sepnet_v3
{

// x_in (Cin, F, T) -> x_out (48 * 2^i, ceil((F - 4) / 4) + 1, T), i = 0 to 3
void apply_freq_encoder_v3(const htv3_model& model, std::int32_t encoder_idx, const sepnet::tensor3d& x_in,
                           sepnet::tensor3d& x_out);

// x_in (1, Cin, L) -> x_out (1, 48 * 2^i, L'), L' = 85995, 21499, 5375, 1344
void apply_time_encoder_v3(const htv3_model& model, std::int32_t encoder_idx, const sepnet::tensor3d& x_in,
                           sepnet::tensor3d& x_out);

// x_in (1, 384, 1344) -> x_out (1, 768, 336)
void apply_time_encoder_4(const htv3_model& model, const sepnet::tensor3d& x_in, sepnet::tensor3d& x_out);

// x_in (384, 8, 336), x_time (1, 768, 336) -> x_out (768, 1, 336)
void apply_freq_encoder_4(const htv3_model& model, const sepnet::tensor3d& x_in,
                          const sepnet::tensor3d& x_time, sepnet::tensor3d& x_out,
                          htv3_segment_buffers& buffers);

// x_in (768, 1, 336) -> x_out (1, 1536, 168)
void apply_shared_encoder_5(const htv3_model& model, const sepnet::tensor3d& x_in, sepnet::tensor3d& x_out,
                            htv3_segment_buffers& buffers);

// x_in (1, 1536, 168) -> x_out (1, 768, 336); returns the activation before the transposed
// convolution, (1, 1536, 168). Output before input, as every caller has it.
sepnet::tensor3d apply_shared_decoder_0(const htv3_model& model, sepnet::tensor3d& x_out,
                                        const sepnet::tensor3d& x_in);

// x_in (1, 768, 336), skip (768, 1, 336) -> x_out (384, 8, 336); returns the activation before
// the transposed convolution, (768, 1, 336), the input of time decoder 0.
sepnet::tensor3d apply_freq_decoder_1(const htv3_model& model, const sepnet::tensor3d& x_in,
                                      sepnet::tensor3d& x_out, const sepnet::tensor3d& skip);

// x_in (768, 1, 336) -> x_out (1, 384, L): x_out's own length L before the call (at most
// 1346) sets how many samples it keeps, from sample 2 on.
void apply_time_decoder_0(const htv3_model& model, const sepnet::tensor3d& x_in, sepnet::tensor3d& x_out);

// branch 0 frequency, 1 time; k = 0 to 3 from the deepest common level (384 channels in) to the
// branch output (16 or 8 channels out). x_in, skip (C, F, T) or (1, C, L). x_out keeps its own
// row count (frequency) or length (time), taken from row or sample 2 of the transposed
// convolution's 4F + 4 or 4L + 4.
void apply_common_decoder(const htv3_model& model, std::int32_t branch, std::int32_t decoder_idx,
                          const sepnet::tensor3d& x_in, sepnet::tensor3d& x_out,
                          const sepnet::tensor3d& skip);

// As apply_common_decoder, returning the result, which keeps `kept` rows or samples. A caller
// that no longer needs x_in and skip moves them in: their storage is reused or given back
// while the decoder runs.
sepnet::tensor3d decode_common_level(const htv3_model& model, std::int32_t branch, std::int32_t decoder_idx,
                                     sepnet::tensor3d x_in, sepnet::tensor3d skip, Eigen::Index kept);

} // namespace sepnet_v3
