/*
 * Runs the hybrid transformer network on one segment and offers entry points for whole recordings.
 * A segment passes through the encoders of both branches, the transformer at the lowest level and
 * the decoders, which take the encoder outputs back as skips. The segment buffers carry all
 * intermediate tensors between these stages, and the decoders give their storage back on the way,
 * so the stages must run in this order. The entry points pass the segment function to a chunking
 * driver, and that in turn to a threaded one, with the model only read.
 */
#include "separator/ht_inference.hpp"

#include "separator/conv.hpp"
#include "separator/crossdomain_transformer.hpp"
#include "separator/ht_encoders.hpp"
#include "separator/parallel_driver.hpp"
#include "separator/segment_common.hpp"

#include <utility>

namespace sepnet
{
namespace
{

using Eigen::Index;

// The highest stage reported is the last decoder's, 20 + 2 * 3 = 26; adding or removing a stage
// means changing this count as well.
constexpr int stage_count = 26;
// Rows after encoders 0 to 3, each level a quarter of the one before.
constexpr int freq_rows[4] = { 512, 128, 32, 8 };
using segment_common::release;

// Mirror index of position p (any integer) into 0 .. n - 1, the edge sample repeated.
Index mirror(Index p, Index n)
{
    // The mirrored signal repeats every 2n positions, so any distance outside is folded into one
    // period; n must be positive. The C++ remainder keeps the sign of p, hence the correction
    // below: with n = 4, p = -1 gives -1, then 7, and finally index 0.
    Index m = p % (2 * n);
    if (m < 0)
        m += 2 * n;
    // The second half of a period runs backwards: with n = 4, position 4 gives 3 and position 5
    // gives 2.
    return m < n ? m : 2 * n - 1 - m;
}

// The element count must stay the same. The result is a new tensor, so callers can assign it to
// the very tensor they passed in.
tensor3d reshaped(const tensor3d& t, Index d0, Index d1, Index d2)
{
    const Eigen::array<Index, 3> dims { d0, d1, d2 };
    return t.reshape(dims);
}

} // namespace

// The transformer inputs are sized for level 3 at width 512; model_inference uses them only for
// the 4-source model.
ht_segment_buffers::ht_segment_buffers(int channels, int samples, int sources)
    : segment_io_buffers(channels, samples, sources), freq_up(512, 8, stft_frames),
      time_up(1, 512, time_level_lengths[4])
{
    // Time lengths are read at l + 1 because entry 0 is the length of the segment itself, before
    // any encoder.
    for (int l = 0; l < 4; ++l)
    {
        const Index width = Index(48) << l;
        freq_level[l].resize(width, freq_rows[l], stft_frames);
        freq_skip[l].resize(width, freq_rows[l], stft_frames);
        time_level[l].resize(1, width, time_level_lengths[l + 1]);
        time_skip[l].resize(1, width, time_level_lengths[l + 1]);
    }
}

// Columns are time steps. The caller sizes out to left + n + right columns beforehand, and it must
// not be the same matrix as in. Padding may exceed n, as mirror folds any position: columns a b c
// with left = 2 and right = 2 become b a a b c c b.
void reflect_padding(Eigen::MatrixXf& out, const Eigen::MatrixXf& in, int left, int right)
{
    const Index n = in.cols();
    out.middleCols(left, n) = in;
    for (Index i = 0; i < left; ++i)
        out.col(left - 1 - i) = in.col(mirror(-1 - i, n));
    for (Index i = 0; i < right; ++i)
        out.col(left + n + i) = in.col(mirror(n + i, n));
}

void model_inference(const ht_model& model, ht_segment_buffers& buffers, stft_buffers& stft,
                     progress_callback progress, float current_progress, float segment_progress)
{
    ht_segment_buffers& b = buffers;
    const segment_common::stage_progress stage { current_progress, segment_progress, stage_count };
    const int sources = model.is_4sources ? 4 : 6;

    // The scores are kept through the whole network and handed on unchanged to finish_segment.
    const segment_common::branch_scores scores = segment_common::encode_levels(
        model, b, stft, apply_time_encoder, apply_freq_encoder, progress, stage);
    // Level 3 goes on into the transformer, which changes it, so its skip is a copy.
    b.freq_skip[3] = b.freq_level[3];
    b.time_skip[3] = b.time_level[3];

    tensor3d& f3 = b.freq_level[3];
    // Rows and frames are noted now because the transformer returns them flattened into one
    // dimension, from which they can't be recovered.
    const Index rows3 = f3.dimension(1);
    const Index frames3 = f3.dimension(2);
    if (model.is_4sources)
    {
        // The cast is unchecked, so is_4sources must agree with the subclass the model was built
        // with.
        const auto& ct = static_cast<const ht_crosstransformer_4s&>(*model.crosstransformer);
        // A kernel of 1 treats each position alone, so rows and frames can be run as one long
        // sequence without mixing neighbours.
        b.freq_up = conv1d<384, 512, 1, 1, 0, 1>(reshaped(f3, 1, f3.dimension(0), rows3 * frames3),
                                                 ct.channel_upsampler_weight, ct.channel_upsampler_bias);
        b.freq_up = reshaped(b.freq_up, 512, rows3, frames3);
        progress(stage.at(8), "Freq channels upsampled");
        b.time_up = conv1d<384, 512, 1, 1, 0, 1>(b.time_level[3], ct.channel_upsampler_t_weight,
                                                 ct.channel_upsampler_t_bias);
        progress(stage.at(8), "Time channels upsampled");

        apply_crosstransformer(model, b.freq_up, b.time_up, progress, current_progress, segment_progress);
        progress(stage.at(18), "Crosstransformer finished");

        // The transformer left freq_up as (1, 512, F * T), which is already the layout conv1d
        // takes; only the result is reshaped. It lands in level 3, where the first decoder reads
        // it.
        f3 = conv1d<512, 384, 1, 1, 0, 0>(b.freq_up, ct.channel_downsampler_weight,
                                          ct.channel_downsampler_bias);
        f3 = reshaped(f3, 384, rows3, frames3);
        progress(stage.at(18), "Freq channels downsampled");
        b.time_level[3] = conv1d<512, 384, 1, 1, 0, 0>(b.time_up, ct.channel_downsampler_t_weight,
                                                       ct.channel_downsampler_t_bias);
        progress(stage.at(18), "Time channels downsampled");
    }
    else
    {
        const Index width = f3.dimension(0);
        // Here the transformer works in place on the level 3 tensors, which the skips copied above
        // do not share.
        apply_crosstransformer(model, f3, b.time_level[3], progress, current_progress, segment_progress);
        // (1, C, F * T) to (C, 1, F * T) keeps the storage order: a plain view as (C, F, T).
        f3 = reshaped(f3, width, rows3, frames3);
        progress(stage.at(18), "Crosstransformer finished");
    }

    // A decoder's input and skip are not read again in this segment: their storage goes back
    // before the next, larger level is made. The smaller time level is decoded first, so the
    // frequency decoder, the larger, no longer runs beside the time level and its skip.
    for (int k = 0; k < 4; ++k)
    {
        // Decoder k consumes level l and writes level l - 1, overwriting what was there; the last
        // one, with l = 0, has no level below and writes the output tensors.
        const int l = 3 - k;
        tensor3d& freq_target = k == 3 ? b.freq_out : b.freq_level[l - 1];
        tensor3d& time_target = k == 3 ? b.time_out : b.time_level[l - 1];
        apply_time_decoder(model, k, std::move(b.time_level[l]), time_target, std::move(b.time_skip[l]));
        release(b.time_level[l]);
        release(b.time_skip[l]);
        apply_freq_decoder(model, k, std::move(b.freq_level[l]), freq_target, std::move(b.freq_skip[l]));
        release(b.freq_level[l]);
        release(b.freq_skip[l]);
        // Both reports wait until the pair is done, so the stage numbers rise although the time
        // decoder ran first: 19 and 20 for k = 0, 25 and 26 for k = 3.
        progress(stage.at(19 + 2 * k), "Freq: decoder " + std::to_string(k));
        progress(stage.at(20 + 2 * k), "Time: decoder " + std::to_string(k));
    }

    segment_common::finish_segment(b, stft, sources, scores, progress, stage);
}

// The audio is taken by value and moved on, so a caller that no longer needs it can move it in and
// save a copy.
tensor3d ht_inference(const ht_model& model, Eigen::MatrixXf audio, progress_callback progress,
                      const shift_source& shift)
{
    return segment_common::run_chunked<ht_segment_buffers>(model, model.is_4sources ? 4 : 6, model_inference,
                                                           std::move(audio), std::move(progress), shift);
}

} // namespace sepnet

namespace sepnetthreaded
{

// Calls the overload that takes a callback in place of a model. The callback holds the model by
// reference, so all parts share one set of weights, and it leaves the shift source at its default.
Eigen::Tensor<float, 3> threaded_inference(const sepnet::ht_model& model, Eigen::MatrixXf audio, int threads,
                                           const std::string& prefix)
{
    return threaded_inference(std::move(audio), threads, prefix, model.is_4sources ? 4 : 6,
                              [&model](Eigen::MatrixXf part, sepnet::progress_callback progress)
                              { return sepnet::ht_inference(model, std::move(part), std::move(progress)); });
}

} // namespace sepnetthreaded
