// 4096-point STFT at hop 1024 with a periodic Hann window, and its inverse, for stereo
// waveforms. Frames are centred on samples 0, 1024, 2048, ... of a waveform mirrored by
// 2048 samples at each end (the edge sample repeated); spectra are scaled by 1/64.
#pragma once

#include "separator/tensor.hpp"

namespace sepnet
{

// All working memory of both transforms for waveforms of one length (at least 2048).
struct stft_buffers
{
    // Frames transformed together, one per vector lane of every butterfly.
    static constexpr int lanes = 16;
    static constexpr int frame_size = 4096; // samples of a frame
    static constexpr int hop = 1024;        // samples from one frame's start to the next

    explicit stft_buffers(int length);
    ~stft_buffers();
    stft_buffers(const stft_buffers&) = delete;
    stft_buffers& operator=(const stft_buffers&) = delete;

    int frame_count; // length / 1024 + 1
    int bin_count;   // 2049
    int pad_length;  // 2048: mirrored samples on each side

    Eigen::MatrixXf waveform;        // 2 x length: input of stft, output of istft
    Eigen::VectorXf window;          // 4096, periodic Hann
    Eigen::VectorXf window_sum;      // frame_count * 1024 + 3072: squared window, overlap-added
    Eigen::VectorXf pad_start;       // 2048, scratch
    Eigen::VectorXf pad_end;         // 2048, scratch
    Eigen::VectorXf padded_waveform; // length + 4096, one channel with its mirrored edges
    Eigen::VectorXf overlap_sum;     // length + 4096, overlap-add accumulator
    // lanes frames at a time: 2049 x lanes real and imaginary parts, twice (data and work).
    Eigen::VectorXf lane_spectra;
    tensor3d_complex spectrogram; // (2, 2049, frame_count): channel, bin, frame
};

// Reads waveform, writes spectrogram.
void stft(stft_buffers& buffers);
// Reads spectrogram, writes waveform.
void istft(stft_buffers& buffers);

// The inverse transform of up to `lanes` frames of one channel, first .. first + count - 1,
// for callers that gather the spectra and overlap-add the frames themselves. Bin k of frame
// first + l is read from [k * lanes + l] of spectrum_re and spectrum_im (2049 rows, every lane
// set; the imaginary parts of bins 0 and 2048 are not read; they may lie in the upper half of
// lane_spectra). Returns frame l at [4096 l]: its samples times the window, divided by the
// window sum at the samples' places, ready to add at sample (first + l) * 1024 - 2048 of the
// waveform. Valid until the next call; kept in lane_spectra.
const float* istft_frames(stft_buffers& buffers, const float* spectrum_re, const float* spectrum_im,
                          int first, int count);

// Mirrors the edges of padded_waveform's middle part into its first and last 2048 samples.
void pad_signal(stft_buffers& buffers);

} // namespace sepnet
