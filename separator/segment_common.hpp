#pragma once
// What the segment inference of both networks shares: the spectrum the network sees, the
// normalisation of a whole branch input, encoder levels 0 to 3 of both branches, the shape
// text of the progress lines, the recombination of the sources, and the chunked inference
// around the segment function.

#include "separator/chunked_inference.hpp"
#include "separator/ht_inference.hpp"
#include "separator/stft.hpp"
#include "separator/tensor.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <utility>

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

// The progress fraction of stage k of a segment that reports `stages` stages over its share
// of the run, in single precision as the progress lines have always been.
struct stage_progress
{
    float current; // where the segment starts
    float share;   // its part of the whole run
    int stages;

    float at(int k) const { return current + (static_cast<float>(k) * share) / static_cast<float>(stages); }
    float end() const { return current + share; }
};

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

struct branch_scores
{
    branch_score freq;
    branch_score time;
};

// An encoder level of one branch: (model, level, input, output).
template <typename Model>
using encoder_level = void (*)(const Model&, std::int32_t, const tensor3d&, tensor3d&);

// The start of a segment, alike in both networks: the shape line, the spectrum and the waveform
// normalised as the two branch inputs, encoder levels 0 to 3 of both branches (time first),
// and the frequency embedding after level 0 (twice the transpose of the model's 512 x 48 table,
// added at every frame). Levels 0 to 2 become their skips once the next level has read them;
// level 3 stays in the levels for the network's own bottom. Reports stages 0 to 8.
template <typename Model, typename Buffers>
branch_scores encode_levels(const Model& model, Buffers& b, stft_buffers& stft,
                            encoder_level<Model> time_encoder, encoder_level<Model> freq_encoder,
                            progress_callback& progress, const stage_progress& stage)
{
    progress(stage.at(0), "3., apply_model mix shape: (" + dims_text(b.mix.rows(), b.mix.cols()) + ")");
    spectrum_input(b, stft, progress, stage.at(0));

    branch_scores scores;
    scores.freq = normalise_block(b.x);
    b.time_in.resize(1, b.mix.rows(), b.mix.cols());
    std::copy(b.mix.data(), b.mix.data() + b.mix.size(), b.time_in.data());
    progress(stage.at(0), "Freq branch: normalized");
    scores.time = normalise_block(b.time_in);
    progress(stage.at(0), "Time branch: normalized");

    time_encoder(model, 0, b.time_in, b.time_level[0]);
    release(b.time_in);
    progress(stage.at(1), "Time encoder 0");
    freq_encoder(model, 0, b.x, b.freq_level[0]);
    release(b.x);
    progress(stage.at(2), "Freq encoder 0");
    {
        tensor3d& f0 = b.freq_level[0];
        const Eigen::MatrixXf E = 2.0f * model.freq_emb_embedding_weight.transpose();
        for (Eigen::Index t = 0; t < f0.dimension(2); ++t)
            Eigen::Map<Eigen::MatrixXf>(f0.data() + t * f0.dimension(0) * f0.dimension(1), f0.dimension(0),
                                        f0.dimension(1)) += E;
    }
    progress(stage.at(2), "Freq branch: applied frequency embedding");

    for (int l = 1; l < 4; ++l)
    {
        time_encoder(model, l, b.time_level[l - 1], b.time_level[l]);
        progress(stage.at(2 * l + 1), "Time encoder " + std::to_string(l));
        freq_encoder(model, l, b.freq_level[l - 1], b.freq_level[l]);
        progress(stage.at(2 * l + 2), "Freq encoder " + std::to_string(l));
        // The level's encoder output becomes the skip without a copy; the level itself is
        // written again by its decoder.
        std::swap(b.freq_level[l - 1], b.freq_skip[l - 1]);
        std::swap(b.time_level[l - 1], b.time_skip[l - 1]);
        release(b.freq_level[l - 1]);
        release(b.time_level[l - 1]);
    }
    return scores;
}

// Per source: the de-normalised spectrogram (zero in the top bin and the two frames at each
// end) back to a waveform, plus the de-normalised time branch, into b.source_waves. The
// inverse transform runs a batch of frames at a time for every source and channel: the
// decoder output holds all of them for one bin together, so it is read once, a batch of
// frames while they are in cache, and the frames are added straight onto the time branch.
template <typename Buffers>
void recombine_sources(Buffers& b, stft_buffers& stft, int sources, const branch_score& freq_score,
                       const branch_score& time_score, progress_callback& progress, float end)
{
    constexpr int lanes = stft_buffers::lanes;
    const Eigen::Index T = b.z.dimension(2);
    const Eigen::Index bins = b.z.dimension(1) - 1;
    const Eigen::Index N = b.mix.cols();
    const Eigen::Index channels = b.mix.rows();
    const Eigen::Index S = sources;
    b.source_waves.resize(sources, channels, N);
    float* waves = b.source_waves.data();
    const float* time = b.time_out.data();
    for (Eigen::Index i = 0; i < N; ++i)
        for (Eigen::Index c = 0; c < channels; ++c)
            for (Eigen::Index s = 0; s < S; ++s)
                waves[s + S * (c + channels * i)] =
                    time[2 * s + c + 2 * S * i] * time_score.deviation + time_score.mean;

    // Row q = 2 (channels s + c) + (0 real, 1 imaginary) of the decoder output, bin f, lane l
    // at [q * plane + f * lanes + l].
    const Eigen::Index rows = b.freq_out.dimension(0);
    const Eigen::Index plane = (bins + 1) * lanes;
    Eigen::VectorXf spectra(rows * plane);
    const Eigen::Index frame_count = T + 4;
    for (Eigen::Index first = 0; first < frame_count; first += lanes)
    {
        const int count = static_cast<int>(std::min<Eigen::Index>(lanes, frame_count - first));
        const float* frame_out[lanes] = {};
        for (int l = 0; l < count; ++l)
        {
            const Eigen::Index t = first + l - 2;
            if (t >= 0 && t < T)
                frame_out[l] = b.freq_out.data() + rows * bins * t;
        }
        // A block of bins at a time: each frame's part of the block is one short sequential
        // read, and the lanes written stay in the first-level cache.
        constexpr Eigen::Index block = 32;
        for (Eigen::Index f0 = 0; f0 < bins; f0 += block)
            for (int l = 0; l < lanes; ++l)
                for (Eigen::Index f = f0; f < std::min(f0 + block, bins); ++f)
                {
                    float* dst = spectra.data() + f * lanes + l;
                    if (frame_out[l] == nullptr)
                    {
                        for (Eigen::Index q = 0; q < rows; ++q)
                            dst[q * plane] = 0.0f;
                        continue;
                    }
                    const float* src = frame_out[l] + rows * f;
                    for (Eigen::Index q = 0; q < rows; ++q)
                        dst[q * plane] = src[q] * freq_score.deviation + freq_score.mean;
                }
        for (Eigen::Index q = 0; q < rows; ++q)
            std::fill_n(spectra.data() + q * plane + bins * lanes, lanes, 0.0f);

        for (Eigen::Index s = 0; s < S; ++s)
            for (Eigen::Index c = 0; c < channels; ++c)
            {
                const float* re = spectra.data() + (2 * (channels * s + c)) * plane;
                const float* frames = istft_frames(stft, re, re + plane, static_cast<int>(first), count);
                for (int l = 0; l < count; ++l)
                {
                    if (frame_out[l] == nullptr)
                        continue; // a zero spectrum adds nothing
                    // Sample i of the frame is sample at + i of the segment.
                    constexpr Eigen::Index size = stft_buffers::frame_size;
                    const Eigen::Index at = (first + l) * stft_buffers::hop - stft.pad_length - b.pad_left;
                    const Eigen::Index from = std::max<Eigen::Index>(0, -at);
                    const Eigen::Index to = std::min<Eigen::Index>(size, N - at);
                    const float* frame = frames + Eigen::Index(l) * size;
                    float* out = waves + s + S * c;
                    for (Eigen::Index i = from; i < to; ++i)
                        out[S * channels * (at + i)] += frame[i];
                }
            }
    }
    for (int s = 0; s < sources; ++s)
        progress(end, "mix: " + dims_text(b.mix.rows(), b.mix.cols()));
}

// The end of a segment once both branches are decoded: the sources back to waveforms, and
// the branch outputs given back.
template <typename Buffers>
void finish_segment(Buffers& b, stft_buffers& stft, int sources, const branch_scores& scores,
                    progress_callback& progress, const stage_progress& stage)
{
    progress(stage.end(), "Mask + istft");
    recombine_sources(b, stft, sources, scores.freq, scores.time, progress, stage.end());
    release(b.freq_out);
    release(b.time_out);
}

// audio 2 x N -> (sources, 2, N): the chunked inference of one network, with one segment
// record and one STFT record for the whole call. segment(model, buffers, stft, progress,
// current_progress, segment_progress) runs one segment.
template <typename Buffers, typename Model, typename SegmentFn>
tensor3d run_chunked(const Model& model, int sources, SegmentFn segment, Eigen::MatrixXf audio,
                     progress_callback progress, const shift_source& shift)
{
    Buffers buffers(audio_channels, segment_length, sources);
    stft_buffers stft(buffers.padded_samples);
    return chunked_inference(
        std::move(audio), buffers,
        [&](Buffers& b, progress_callback p, float current, float share)
        { segment(model, b, stft, std::move(p), current, share); },
        std::move(progress), shift);
}

} // namespace sepnet::segment_common
