#include "separator/htv3_inference.hpp"

#include "separator/ht_inference.hpp"
#include "separator/htv3_encoders.hpp"
#include "separator/parallel_driver.hpp"
#include "separator/segment_common.hpp"

#include <cmath>
#include <complex>
#include <utility>

namespace sepnet_v3
{
namespace
{

using Eigen::Index;
using sepnet::tensor3d;

constexpr int stage_count = 22;

// The level's encoder output becomes the skip without a copy.
void keep_as_skip(tensor3d& level, tensor3d& skip)
{
    std::swap(level, skip);
}

using sepnet::segment_common::branch_score;
using sepnet::segment_common::dims_text;
using sepnet::segment_common::normalise_block;
using sepnet::segment_common::release;

} // namespace

void model_v3_inference(const htv3_model& model, htv3_segment_buffers& buffers, sepnet::stft_buffers& stft,
                        sepnet::progress_callback progress, float current_progress, float segment_progress)
{
    htv3_segment_buffers& b = buffers;
    const auto at = [&](int k) {
        return current_progress +
               (segment_progress * static_cast<float>(k)) / static_cast<float>(stage_count);
    };

    progress(current_progress + 0.0f,
             "3., apply_model mix shape: (" + dims_text(b.mix.rows(), b.mix.cols()) + ")");

    sepnet::segment_common::spectrum_input(b, stft, progress, current_progress);

    const branch_score freq_score = normalise_block(b.x);
    b.time_in.resize(1, b.mix.rows(), b.mix.cols());
    std::copy(b.mix.data(), b.mix.data() + b.mix.size(), b.time_in.data());
    progress(current_progress + 0.0f, "Freq branch: normalized");
    const branch_score time_score = normalise_block(b.time_in);
    progress(current_progress + 0.0f, "Time branch: normalized");

    apply_time_encoder_v3(model, 0, b.time_in, b.time_level[0]);
    release(b.time_in);
    progress(at(1), "Time encoder 0");
    apply_freq_encoder_v3(model, 0, b.x, b.freq_level[0]);
    release(b.x);
    progress(at(2), "Freq encoder 0");
    {
        // E = 2 * the transpose of the 512 x 48 table, added at every frame.
        tensor3d& f0 = b.freq_level[0];
        const Eigen::MatrixXf E = 2.0f * model.freq_emb_embedding_weight.transpose();
        for (Index t = 0; t < f0.dimension(2); ++t)
            Eigen::Map<Eigen::MatrixXf>(f0.data() + t * f0.dimension(0) * f0.dimension(1), f0.dimension(0),
                                        f0.dimension(1)) += E;
    }
    progress(at(2), "Freq branch: applied frequency embedding");

    // Levels 0 to 3 are read by the next encoder and after that only as skips.
    for (int l = 1; l < 4; ++l)
    {
        apply_time_encoder_v3(model, l, b.time_level[l - 1], b.time_level[l]);
        progress(at(2 * l + 1), "Time encoder " + std::to_string(l));
        apply_freq_encoder_v3(model, l, b.freq_level[l - 1], b.freq_level[l]);
        progress(at(2 * l + 2), "Freq encoder " + std::to_string(l));
        keep_as_skip(b.freq_level[l - 1], b.freq_skip[l - 1]);
        keep_as_skip(b.time_level[l - 1], b.time_skip[l - 1]);
        release(b.freq_level[l - 1]);
        release(b.time_level[l - 1]);
    }

    apply_time_encoder_4(model, b.time_level[3], b.time_level[4]);
    progress(at(9), "Time encoder 4");
    apply_freq_encoder_4(model, b.freq_level[3], b.time_level[4], b.freq_level[4], b);
    progress(at(10), "Freq encoder 4");
    keep_as_skip(b.freq_level[3], b.freq_skip[3]);
    keep_as_skip(b.time_level[3], b.time_skip[3]);
    release(b.freq_level[3]);
    release(b.time_level[3]);
    b.freq_skip[4] = b.freq_level[4];
    apply_shared_encoder_5(model, b.freq_level[4], b.shared_level, b);
    progress(at(11), "Shared encoder 5");
    apply_shared_decoder_0(model, b.freq_level[4], b.shared_level);
    progress(at(12), "Shared decoder 0");
    const tensor3d before_freq_tr =
        apply_freq_decoder_1(model, b.freq_level[4], b.freq_level[3], b.freq_skip[4]);
    progress(at(13), "Freq decoder 1");
    // Time decoder 0 keeps as many samples as time encoder 3 made.
    b.time_level[3].resize(b.time_skip[3].dimensions());
    apply_time_decoder_0(model, before_freq_tr, b.time_level[3]);
    progress(at(14), "Time decoder 1");

    // A decoder's input and skip are not read again in this segment: the decoder takes them.
    // Each result keeps the rows (samples) of the skip it meets next, the last one those of the
    // branch output.
    for (int k = 0; k < 4; ++k)
    {
        const int l = 3 - k;
        const Index freq_rows = k == 3 ? Index(b.stft_bins - 1) : b.freq_skip[l - 1].dimension(1);
        tensor3d freq = decode_common_level(model, 0, k, std::move(b.freq_level[l]),
                                            std::move(b.freq_skip[l]), freq_rows);
        release(b.freq_level[l]);
        release(b.freq_skip[l]);
        (k == 3 ? b.freq_out : b.freq_level[l - 1]) = std::move(freq);
        progress(at(15 + 2 * k), "Freq decoder " + std::to_string(k + 2));
        const Index time_length = k == 3 ? Index(b.segment_samples) : b.time_skip[l - 1].dimension(2);
        tensor3d time = decode_common_level(model, 1, k, std::move(b.time_level[l]),
                                            std::move(b.time_skip[l]), time_length);
        release(b.time_level[l]);
        release(b.time_skip[l]);
        (k == 3 ? b.time_out : b.time_level[l - 1]) = std::move(time);
        progress(at(16 + 2 * k), "Time decoder " + std::to_string(k + 2));
    }

    const float end = current_progress + segment_progress;
    progress(end, "Mask + istft");

    sepnet::segment_common::recombine_sources(b, stft, sources, freq_score, time_score, progress, end);
    release(b.freq_out);
    release(b.time_out);
}

tensor3d htv3_inference(const htv3_model& model, Eigen::MatrixXf audio, sepnet::progress_callback progress,
                        const sepnet::shift_source& shift)
{
    htv3_segment_buffers buffers(sepnet::audio_channels, sepnet::segment_length, sources);
    sepnet::stft_buffers stft(buffers.padded_samples);
    return sepnet::chunked_inference(
        std::move(audio), buffers,
        [&](htv3_segment_buffers& b, sepnet::progress_callback p, float current, float share)
        { model_v3_inference(model, b, stft, std::move(p), current, share); },
        std::move(progress), shift);
}

} // namespace sepnet_v3

namespace sepnetthreaded_v3
{

Eigen::Tensor<float, 3> threaded_inference(const sepnet_v3::htv3_model& model, Eigen::MatrixXf audio,
                                           int threads, const std::string& prefix)
{
    return sepnetthreaded::threaded_inference(
        std::move(audio), threads, prefix, sepnet_v3::sources,
        [&model](Eigen::MatrixXf part, sepnet::progress_callback progress)
        { return sepnet_v3::htv3_inference(model, std::move(part), std::move(progress)); });
}

} // namespace sepnetthreaded_v3
