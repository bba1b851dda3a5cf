#include "separator/stft.hpp"

#include <algorithm>
#include <cmath>

namespace sepnet
{
namespace
{

constexpr int fft_size = 4096;
constexpr int hop = 1024;
constexpr int bins = fft_size / 2 + 1;
constexpr int edge = fft_size / 2;

} // namespace

stft_buffers::stft_buffers(int length)
    : frame_count(length / hop + 1), bin_count(bins), pad_length(edge),
      waveform(Eigen::MatrixXf::Zero(2, length)), window(Eigen::VectorXf::Zero(fft_size)),
      window_sum(Eigen::VectorXf::Zero(Eigen::Index(frame_count) * hop + (fft_size - hop))),
      pad_start(Eigen::VectorXf::Zero(edge)), pad_end(Eigen::VectorXf::Zero(edge)),
      padded_waveform(Eigen::VectorXf::Zero(Eigen::Index(length) + fft_size)),
      overlap_sum(Eigen::VectorXf::Zero(Eigen::Index(length) + fft_size)),
      frame(Eigen::VectorXf::Zero(fft_size)),
      frame_spectra(static_cast<size_t>(frame_count), std::vector<std::complex<float>>(bins)),
      spectrogram(2, bins, frame_count)
{
    spectrogram.setZero();
    for (int i = 0; i < fft_size; ++i)
        window[i] = (1.0f - std::cos((static_cast<float>(i) * 6.2831855f) * (1.0f / fft_size))) * 0.5f;
    for (int j = 0; j < frame_count; ++j)
        window_sum.segment(Eigen::Index(j) * hop, fft_size) += window.cwiseAbs2();
}

stft_buffers::~stft_buffers() = default;

fft_type get_fft_cfg()
{
    // Every flag bit: unscaled transforms over half spectra.
    fft_type fft;
    fft.SetFlag(static_cast<fft_type::Flag>(0x7fff));
    return fft;
}

void pad_signal(stft_buffers& b)
{
    const Eigen::Index n = b.padded_waveform.size() - fft_size;
    auto& p = b.padded_waveform;
    if (n >= edge)
    {
        b.pad_start = p.segment(edge, edge).reverse();
        b.pad_end = p.segment(n, edge).reverse();
        p.head(edge) = b.pad_start;
        p.tail(edge) = b.pad_end;
        return;
    }
    // Shorter than the padding: keep mirroring, edge samples repeated, as far as needed.
    for (Eigen::Index i = 0; i < edge; ++i)
    {
        const auto mirror = [n](Eigen::Index k)
        {
            if (n == 0)
                return Eigen::Index(-1);
            k %= 2 * n;
            if (k < 0)
                k += 2 * n;
            return k < n ? k : 2 * n - 1 - k;
        };
        const Eigen::Index before = mirror(-1 - i);
        const Eigen::Index after = mirror(n + i);
        p[edge - 1 - i] = before < 0 ? 0.0f : p[edge + before];
        p[edge + n + i] = after < 0 ? 0.0f : p[edge + after];
    }
}

void stft_inner(stft_buffers& b, fft_type& fft)
{
    for (int j = 0; j < b.frame_count; ++j)
    {
        b.frame = b.padded_waveform.segment(Eigen::Index(j) * hop, fft_size).cwiseProduct(b.window);
        auto& spectrum = b.frame_spectra[static_cast<size_t>(j)];
        fft.fwd(spectrum.data(), b.frame.data(), fft_size);
        for (auto& v : spectrum)
            v *= 0.015625f;
    }
}

void istft_inner(stft_buffers& b, fft_type& fft)
{
    b.overlap_sum.setZero();
    for (int j = 0; j < b.frame_count; ++j)
    {
        auto& spectrum = b.frame_spectra[static_cast<size_t>(j)];
        for (auto& v : spectrum)
            v *= 64.0f;
        fft.inv(b.frame.data(), spectrum.data(), fft_size);
        const Eigen::Index start = Eigen::Index(j) * hop;
        b.overlap_sum.segment(start, fft_size).array() +=
            (b.frame.array() * b.window.array() * (1.0f / fft_size)) /
            (b.window_sum.segment(start, fft_size).array() + 1e-8f);
    }
}

void stft(stft_buffers& b)
{
    fft_type fft = get_fft_cfg();
    const Eigen::Index n = b.waveform.cols();
    for (int channel = 0; channel < 2; ++channel)
    {
        b.padded_waveform.segment(edge, n) = b.waveform.row(channel).transpose();
        pad_signal(b);
        stft_inner(b, fft);
        for (int j = 0; j < b.frame_count; ++j)
        {
            const auto& spectrum = b.frame_spectra[static_cast<size_t>(j)];
            for (int k = 0; k < bins; ++k)
                b.spectrogram(channel, k, j) = spectrum[static_cast<size_t>(k)];
        }
    }
}

void istft(stft_buffers& b)
{
    fft_type fft = get_fft_cfg();
    const Eigen::Index n = b.waveform.cols();
    for (int channel = 0; channel < 2; ++channel)
    {
        for (int j = 0; j < b.frame_count; ++j)
        {
            auto& spectrum = b.frame_spectra[static_cast<size_t>(j)];
            for (int k = 0; k < bins; ++k)
                spectrum[static_cast<size_t>(k)] = b.spectrogram(channel, k, j);
        }
        istft_inner(b, fft);
        b.waveform.row(channel) = b.overlap_sum.segment(edge, n).transpose();
    }
}

} // namespace sepnet
