// What the segment records of both networks hold alike: the sizes of a segment and of its
// padded STFT input, the segment's audio and sources, its spectrum, and both branches' inputs
// and outputs. Each network's record adds its own levels and skips.
#pragma once

#include "separator/tensor.hpp"

#include <Eigen/Dense>

namespace sepnet
{

struct segment_io_buffers
{
    segment_io_buffers(int channels, int segment_samples, int sources);
    segment_io_buffers(const segment_io_buffers&) = delete;
    segment_io_buffers& operator=(const segment_io_buffers&) = delete;

    int segment_samples; // N
    int frames_kept;     // ceil(N / 1024)
    int pad_left;        // 1536
    int pad_right;       // frames_kept * 1024 - N + 1536
    int padded_samples;  // frames_kept * 1024 + 3072
    int stft_frames;     // N / 1024 + 1
    int stft_bins;       // 2049

    Eigen::MatrixXf mix;        // channels x N: the segment, written by the caller
    tensor3d source_waves;      // (S, channels, N): the result
    Eigen::MatrixXf mix_padded; // channels x padded_samples
    tensor3d_complex z;         // (channels, stft_bins, stft_frames): the shape the network sees
    tensor3d x;                 // (2 channels, stft_bins - 1, stft_frames)
    tensor3d freq_out;          // (2 channels S, 2048, stft_frames)
    tensor3d time_in;           // (1, channels, N)
    tensor3d time_out;          // (1, channels S, N)
};

} // namespace sepnet
