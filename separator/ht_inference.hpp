// One 343980-sample segment through the hybrid transformer network (STFT, both branches, the
// cross-domain transformer, inverse STFT), and the chunked and segment-parallel inference of a
// whole recording built on it.
#pragma once

#include "separator/chunked_inference.hpp"
#include "separator/ht_model.hpp"
#include "separator/segment_buffers.hpp"
#include "separator/stft.hpp"
#include "separator/tensor.hpp"

#include <string>

namespace sepnet
{

// Every work tensor of one segment. One record per worker, built once and reused for every
// segment of its part; no tensor is cleared here, each is written before it is read. A tensor
// is given back (left empty) while the segment does not read it: the levels and skips once
// decoded, the network's inputs once encoded, the outputs once recombined, and the sources
// once the next segment starts.
struct ht_segment_buffers : segment_io_buffers
{
    ht_segment_buffers(int channels, int segment_samples, int sources);

    tensor3d freq_level[4]; // (48, 512, T), (96, 128, T), (192, 32, T), (384, 8, T)
    tensor3d freq_up;       // (512, 8, T), four-source model only
    tensor3d time_level[4]; // (1, 48, 85995), (1, 96, 21499), (1, 192, 5375), (1, 384, 1344)
    tensor3d time_up;       // (1, 512, 1344), four-source model only
    tensor3d freq_skip[4];  // copies of the frequency encoder outputs
    tensor3d time_skip[4];  // copies of the time encoder outputs
};

// out: 2 x (left + n + right), in: 2 x n. Mirrors `in` into both margins, the edge sample
// included (out[left - 1] = in[0]). Margins wider than `in` keep mirroring back and forth.
void reflect_padding(Eigen::MatrixXf& out, const Eigen::MatrixXf& in, int left, int right);

// Separates buffers.mix into buffers.source_waves. stft is built for buffers.padded_samples.
// Reports 26 stages between current_progress and current_progress + segment_progress.
void model_inference(const ht_model& model, ht_segment_buffers& buffers, stft_buffers& stft,
                     progress_callback progress, float current_progress, float segment_progress);

// audio 2 x N -> (S, 2, N), S = 4 or 6 by the model. The shift source is the random offset's
// generator; tests fix it.
tensor3d ht_inference(const ht_model& model, Eigen::MatrixXf audio, progress_callback progress,
                      const shift_source& shift = default_shift_source());

} // namespace sepnet

namespace sepnetthreaded
{

// audio 2 x N -> (S, 2, N) over `threads` worker threads, progress lines on standard output
// with `prefix`. A failure ends the program with a message and status 1.
Eigen::Tensor<float, 3> threaded_inference(const sepnet::ht_model& model, Eigen::MatrixXf audio, int threads,
                                           const std::string& prefix);

} // namespace sepnetthreaded
