// One 343980-sample segment through the hybrid v3 network (STFT, six encoder levels with the
// shared deep path, decoders, inverse STFT), and the chunked and segment-parallel inference of
// a whole recording built on it.
#pragma once

#include "separator/chunked_inference.hpp"
#include "separator/htv3_buffers.hpp"
#include "separator/htv3_model.hpp"
#include "separator/stft.hpp"
#include "separator/tensor.hpp"

#include <string>

namespace sepnet_v3
{

inline constexpr int sources = 4;

// Separates buffers.mix (2 x 343980) into buffers.source_waves (4, 2, 343980). stft is built
// for buffers.padded_samples. Reports 33 times between current_progress and
// current_progress + segment_progress.
void model_v3_inference(const htv3_model& model, htv3_segment_buffers& buffers, sepnet::stft_buffers& stft,
                        sepnet::progress_callback progress, float current_progress, float segment_progress);

// audio 2 x N -> (4, 2, N). The shift source is the random offset's generator; tests fix it.
sepnet::tensor3d htv3_inference(const htv3_model& model, Eigen::MatrixXf audio,
                                sepnet::progress_callback progress,
                                const sepnet::shift_source& shift = sepnet::default_shift_source());

} // namespace sepnet_v3

namespace sepnetthreaded_v3
{

// audio 2 x N -> (4, 2, N) over `threads` worker threads, progress lines on standard output
// with `prefix`. A failure ends the program with a message and status 1.
Eigen::Tensor<float, 3> threaded_inference(const sepnet_v3::htv3_model& model, Eigen::MatrixXf audio,
                                           int threads, const std::string& prefix);

} // namespace sepnetthreaded_v3
