// 4096-point STFT at hop 1024 with a periodic Hann window, and its inverse, for stereo
// waveforms. Frames are centred on samples 0, 1024, 2048, ... of a waveform mirrored by
// 2048 samples at each end (the edge sample repeated); spectra are scaled by 1/64.
#pragma once

#include "separator/tensor.hpp"

#include <unsupported/Eigen/FFT>

#include <complex>
#include <vector>

namespace sepnet
{

// All working memory of both transforms for waveforms of one length (at least 2048).
struct stft_buffers
{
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
    Eigen::VectorXf frame;           // 4096
    std::vector<std::vector<std::complex<float>>> frame_spectra; // frame_count x 2049
    tensor3d_complex spectrogram; // (2, 2049, frame_count): channel, bin, frame
};

using fft_type = Eigen::FFT<float>;

// Reads waveform, writes spectrogram.
void stft(stft_buffers& buffers);
// Reads spectrogram, writes waveform.
void istft(stft_buffers& buffers);

// The steps of the two transforms, for one channel at a time.
fft_type get_fft_cfg();
void pad_signal(stft_buffers& buffers);
void stft_inner(stft_buffers& buffers, fft_type& fft);
void istft_inner(stft_buffers& buffers, fft_type& fft);

} // namespace sepnet
