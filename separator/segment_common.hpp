#pragma once
// What the segment inference of both networks shares: the spectrum the network sees, the
// normalisation of a whole branch input, the shape text of the progress lines and the
// recombination of the sources.

#include "separator/chunked_inference.hpp"
#include "separator/ht_inference.hpp"
#include "separator/stft.hpp"
#include "separator/tensor.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>

namespace sepnet::segment_common
{
inline constexpr float branch_eps = 1e-5f;

inline std::string dims_text(Eigen::Index a, Eigen::Index b)
{
    return std::to_string(a) + ", " + std::to_string(b);
}

template <typename T> std::string dims_text(const T& t)
{
    return std::to_string(t.dimension(0)) + ", " + std::to_string(t.dimension(1)) + ", " +
           std::to_string(t.dimension(2));
}

// Gives back the storage of a tensor the segment no longer reads.
inline void release(tensor3d& t)
{
    t = tensor3d();
}

// The segment's spectrum as the network sees it: frames 2 .. F - 3 and bins 0 .. 2047 of the
// reflect-padded mix, real and imaginary parts as channels, into b.x; b.z takes only the
// shape. The last segment's sources, already taken, and the spectrum, which the inverse
// transform makes anew, are given back.
template <typename Buffers>
void spectrum_input(Buffers& b, stft_buffers& stft, progress_callback& progress, float at)
{
    release(b.source_waves);
    reflect_padding(b.mix_padded, b.mix, b.pad_left, b.pad_right);
    if (stft.waveform.rows() != b.mix_padded.rows() || stft.waveform.cols() != b.mix_padded.cols())
        stft.waveform.resize(b.mix_padded.rows(), b.mix_padded.cols());
    stft.waveform = b.mix_padded;
    sepnet::stft(stft);

    const Eigen::DSizes<Eigen::Index, 3> extents(stft.spectrogram.dimension(0), stft.spectrogram.dimension(1),
                                                 stft.spectrogram.dimension(2) - 4);
    if (b.z.dimensions() != extents)
        b.z.resize(extents);
    progress(at, "buffers.z: " + dims_text(b.z));

    const Eigen::Index T = b.z.dimension(2);
    const Eigen::Index bins = b.z.dimension(1) - 1;
    const Eigen::Index channels = b.z.dimension(0);
    b.x.resize(2 * channels, bins, T);
    // (re, im) of (channel, bin) run in the same order in both: one frame is one copy.
    const Eigen::Index run = 2 * channels * bins;
    const float* spectrum = reinterpret_cast<const float*>(stft.spectrogram.data());
    for (Eigen::Index t = 0; t < T; ++t)
    {
        const float* frame = spectrum + 2 * channels * (bins + 1) * (t + 2);
        std::copy(frame, frame + run, b.x.data() + run * t);
    }
    stft.spectrogram = tensor3d_complex();
    progress(at, "buffers.x: " + dims_text(b.x));
}

struct branch_score
{
    float mean;
    float deviation;
};

// Normalises the whole tensor as one block: (v - mean) / (deviation + eps), the deviation with
// the n - 1 divisor.
inline branch_score normalise_block(tensor3d& t)
{
    const float n = static_cast<float>(t.size());
    const Eigen::Tensor<float, 0, Eigen::ColMajor, Eigen::Index> sum = t.sum();
    const float mean = sum() / n;
    const Eigen::Tensor<float, 0, Eigen::ColMajor, Eigen::Index> squares = (t - mean).square().sum();
    const float deviation = std::sqrt(squares() / (n - 1.0f));
    t = (t - mean) / (deviation + branch_eps);
    return { mean, deviation };
}
// Per source: the de-normalised spectrogram (zero in the top bin and the two frames at each
// end) back to a waveform, plus the de-normalised time branch, into b.source_waves.
template <typename Buffers>
void recombine_sources(Buffers& b, stft_buffers& stft, int sources, const branch_score& freq_score,
                       const branch_score& time_score, progress_callback& progress, float end)
{
    const Eigen::Index T = b.z.dimension(2);
    const Eigen::Index bins = b.z.dimension(1) - 1;
    const Eigen::Index N = b.mix.cols();
    const Eigen::Index channels = b.mix.rows();
    stft.spectrogram.resize(channels, bins + 1, T + 4);
    b.source_waves.resize(sources, channels, N);
    // Only the two frames at each end and the top bin stay zero; the rest is written anew for
    // every source.
    const Eigen::Index frame_floats = 2 * channels * (bins + 1);
    float* spectrum = reinterpret_cast<float*>(stft.spectrogram.data());
    std::fill(spectrum, spectrum + 2 * frame_floats, 0.0f);
    std::fill(spectrum + (T + 2) * frame_floats, spectrum + (T + 4) * frame_floats, 0.0f);
    for (Eigen::Index t = 0; t < T; ++t)
        std::fill_n(spectrum + (t + 3) * frame_floats - 2 * channels, 2 * channels, 0.0f);
    const Eigen::Index out_rows = b.freq_out.dimension(0);
    for (int s = 0; s < sources; ++s)
    {
        // (re, im) of each channel follow one another in both, for every bin.
        for (Eigen::Index t = 0; t < T; ++t)
        {
            float* frame = spectrum + (t + 2) * frame_floats;
            const float* out = b.freq_out.data() + out_rows * bins * t + 2 * channels * s;
            for (Eigen::Index f = 0; f < bins; ++f)
                for (Eigen::Index q = 0; q < 2 * channels; ++q)
                    frame[2 * channels * f + q] =
                        out[out_rows * f + q] * freq_score.deviation + freq_score.mean;
        }
        istft(stft);
        progress(end, "mix: " + dims_text(b.mix.rows(), b.mix.cols()));
        for (Eigen::Index i = 0; i < N; ++i)
            for (Eigen::Index c = 0; c < channels; ++c)
                b.source_waves(s, c, i) =
                    stft.waveform(c, b.pad_left + i) +
                    (b.time_out(0, 2 * s + c, i) * time_score.deviation + time_score.mean);
    }
}
} // namespace sepnet::segment_common
