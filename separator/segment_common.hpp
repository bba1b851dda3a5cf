#pragma once
// What the segment inference of both networks shares: the normalisation of a whole branch
// input and the shape text of the progress lines.

#include "separator/chunked_inference.hpp"
#include "separator/stft.hpp"
#include "separator/tensor.hpp"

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
    for (int s = 0; s < sources; ++s)
    {
        stft.spectrogram.setZero();
        for (Eigen::Index t = 0; t < T; ++t)
            for (Eigen::Index f = 0; f < bins; ++f)
                for (Eigen::Index c = 0; c < channels; ++c)
                {
                    const float re = b.freq_out(4 * s + 2 * c, f, t) * freq_score.deviation + freq_score.mean;
                    const float im =
                        b.freq_out(4 * s + 2 * c + 1, f, t) * freq_score.deviation + freq_score.mean;
                    stft.spectrogram(c, f, t + 2) = std::complex<float>(re, im);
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
