/*
 * Takes a segment through the encoders, the shared deep path and the decoders, and builds the
 * chunked and threaded runs on that. The segment buffers carry the data: level tensors pass from
 * step to step, become skips once the next encoder has read them, and are used up by the decoders
 * from the deepest level back. The order of the deep steps is fixed, since frequency encoder 4
 * adds in the output of time encoder 4 and time decoder 0 starts from what frequency decoder 1
 * returns. threaded_inference runs htv3_inference on each part, and that hands model_v3_inference
 * to the chunking code.
 */
#include "separator/htv3_inference.hpp"

#include "separator/htv3_encoders.hpp"
#include "separator/parallel_driver.hpp"
#include "separator/segment_common.hpp"

#include <utility>

namespace sepnet_v3
{
namespace
{

using Eigen::Index;
using sepnet::tensor3d;
using sepnet::segment_common::release;

// The highest stage reported below is 16 + 2 * 3 = 22; adding a stage means renumbering and
// raising this.
constexpr int stage_count = 22;

// The level's encoder output becomes the skip without a copy.
void keep_as_skip(tensor3d& level, tensor3d& skip)
{
    // After the swap, level holds what the skip held before, and that is what gets released.
    std::swap(level, skip);
    release(level);
}

} // namespace

void model_v3_inference(const htv3_model& model, htv3_segment_buffers& buffers, sepnet::stft_buffers& stft,
                        sepnet::progress_callback progress, float current_progress, float segment_progress)
{
    htv3_segment_buffers& b = buffers;
    const sepnet::segment_common::stage_progress stage { current_progress, segment_progress, stage_count };

    const sepnet::segment_common::branch_scores scores = sepnet::segment_common::encode_levels(
        model, b, stft, apply_time_encoder_v3, apply_freq_encoder_v3, progress, stage);

    apply_time_encoder_4(model, b.time_level[3], b.time_level[4]);
    progress(stage.at(9), "Time encoder 4");
    apply_freq_encoder_4(model, b.freq_level[3], b.time_level[4], b.freq_level[4], b);
    progress(stage.at(10), "Freq encoder 4");
    // Level 3 turns into skips only now, because both encoders of level 4 read it above.
    keep_as_skip(b.freq_level[3], b.freq_skip[3]);
    keep_as_skip(b.time_level[3], b.time_skip[3]);
    // Copied, not swapped: shared encoder 5 still reads freq_level[4], and shared decoder 0 then
    // overwrites it.
    b.freq_skip[4] = b.freq_level[4];
    apply_shared_encoder_5(model, b.freq_level[4], b.shared_level, b);
    progress(stage.at(11), "Shared encoder 5");
    // The returned activation is not needed here and is dropped.
    apply_shared_decoder_0(model, b.freq_level[4], b.shared_level);
    progress(stage.at(12), "Shared decoder 0");
    const tensor3d before_freq_tr =
        apply_freq_decoder_1(model, b.freq_level[4], b.freq_level[3], b.freq_skip[4]);
    progress(stage.at(13), "Freq decoder 1");
    // Time decoder 0 keeps as many samples as time encoder 3 made.
    b.time_level[3].resize(b.time_skip[3].dimensions());
    apply_time_decoder_0(model, before_freq_tr, b.time_level[3]);
    progress(stage.at(14), "Time decoder 1");

    // A decoder's input and skip are not read again in this segment: the decoder takes them.
    // Each result keeps the rows (samples) of the skip it meets next, the last one those of the
    // branch output.
    for (int k = 0; k < 4; ++k)
    {
        // Decoders count up while levels count down: k = 0 works on level 3, k = 3 on level 0.
        const int l = 3 - k;
        const Index freq_rows = k == 3 ? Index(b.stft_bins - 1) : b.freq_skip[l - 1].dimension(1);
        tensor3d freq = decode_common_level(model, 0, k, std::move(b.freq_level[l]),
                                            std::move(b.freq_skip[l]), freq_rows);
        // Leaves the moved-from tensors in a definite empty state before the result is stored.
        release(b.freq_level[l]);
        release(b.freq_skip[l]);
        (k == 3 ? b.freq_out : b.freq_level[l - 1]) = std::move(freq);
        // Decoders 0 and 1 have run already, so the printed numbers start at 2. Frequency takes
        // stages 15, 17, 19 and 21, time the even ones up to 22.
        progress(stage.at(15 + 2 * k), "Freq decoder " + std::to_string(k + 2));
        const Index time_length = k == 3 ? Index(b.segment_samples) : b.time_skip[l - 1].dimension(2);
        tensor3d time = decode_common_level(model, 1, k, std::move(b.time_level[l]),
                                            std::move(b.time_skip[l]), time_length);
        release(b.time_level[l]);
        release(b.time_skip[l]);
        (k == 3 ? b.time_out : b.time_level[l - 1]) = std::move(time);
        progress(stage.at(16 + 2 * k), "Time decoder " + std::to_string(k + 2));
    }

    sepnet::segment_common::finish_segment(b, stft, sources, scores, progress, stage);
}

tensor3d htv3_inference(const htv3_model& model, Eigen::MatrixXf audio, sepnet::progress_callback progress,
                        const sepnet::shift_source& shift)
{
    return sepnet::segment_common::run_chunked<htv3_segment_buffers>(
        model, sources, model_v3_inference, std::move(audio), std::move(progress), shift);
}

} // namespace sepnet_v3

namespace sepnetthreaded_v3
{

Eigen::Tensor<float, 3> threaded_inference(const sepnet_v3::htv3_model& model, Eigen::MatrixXf audio,
                                           int threads, const std::string& prefix)
{
    // The lambda holds the model by reference, so the model must outlive the call; the parts share
    // it as const.
    return sepnetthreaded::threaded_inference(
        std::move(audio), threads, prefix, sepnet_v3::sources,
        [&model](Eigen::MatrixXf part, sepnet::progress_callback progress)
        { return sepnet_v3::htv3_inference(model, std::move(part), std::move(progress)); });
}

} // namespace sepnetthreaded_v3
