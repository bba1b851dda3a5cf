/*
 * Runs the encoder and decoder levels of the network as chains of convolution, activation or group
 * norm, residual block and gated rewrite. Levels 0 to 3 and the four common decoders are templates
 * on their channel widths, and the public functions turn a run-time index into those widths.
 * Frequency tensors are (C, F, T) and time or shared tensors (1, C, L), so the deep levels swap
 * the first two axes where the two meet. Weights are only read; the LSTM state in the segment
 * buffers passes through levels 4 and 5. The decoders that crop take their output size from the
 * caller, so it must be set before the call.
 */
#include "separator/htv3_encoders.hpp"

#include "separator/activations.hpp"
#include "separator/conv.hpp"
#include "separator/htv3_dconv.hpp"
#include "separator/htv3_norms.hpp"
#include "separator/layer_helpers.hpp"
#include "separator/norm.hpp"

#include <algorithm>

#include <xmmintrin.h>

namespace sepnet_v3
{
namespace
{

using Eigen::Index;
using sepnet::as_column_kernel;
using sepnet::tensor1d;
using sepnet::tensor3d;
using sepnet::width;

constexpr float norm_eps = 1e-5f;
// The channel counts normalised here, 384, 768, 1536 and 3072, divide evenly into 4 groups.
constexpr int norm_groups = 4;

// (a, b, c) -> (b, a, c): the frequency branch's DConv sees every row as its own sequence.
tensor3d swap_d0_d1(const tensor3d& x)
{
    // Output axis 0 is input axis 1 and the reverse, so the same call also undoes itself: (768, 1,
    // 336) becomes (1, 768, 336) and back.
    const Eigen::array<Index, 3> order { 1, 0, 2 };
    return x.shuffle(order);
}

// dst (b x a, column-major, leading dimension ldd) = the transpose of src (a x b, leading
// dimension lds), in 4 x 4 blocks: moving rows to and from the DConv block's order was
// one strided scalar load and store per value.
void transpose(const float* src, Index lds, Index a, Index b, float* dst, Index ldd)
{
    // Full blocks of four columns come first, then what is left of rows and columns in plain
    // loops. src and dst must not overlap, since dst is written while later parts of src are still
    // unread.
    Index j = 0;
    for (; j + 4 <= b; j += 4)
    {
        Index i = 0;
        for (; i + 4 <= a; i += 4)
        {
            // Unaligned loads and stores, because a group may start at any row of the tensor and
            // the leading dimensions need not be multiples of 4.
            __m128 c0 = _mm_loadu_ps(src + i + lds * j);
            __m128 c1 = _mm_loadu_ps(src + i + lds * (j + 1));
            __m128 c2 = _mm_loadu_ps(src + i + lds * (j + 2));
            __m128 c3 = _mm_loadu_ps(src + i + lds * (j + 3));
            // Turns four source columns into four source rows: c0 then holds row i of columns j to
            // j + 3, which is a contiguous piece of dst column i.
            _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
            _mm_storeu_ps(dst + j + ldd * i, c0);
            _mm_storeu_ps(dst + j + ldd * (i + 1), c1);
            _mm_storeu_ps(dst + j + ldd * (i + 2), c2);
            _mm_storeu_ps(dst + j + ldd * (i + 3), c3);
        }
        // Rows left over when a is not a multiple of 4: with a = 6, rows 4 and 5 of these four
        // columns.
        for (; i < a; ++i)
            for (Index q = j; q < j + 4; ++q)
                dst[q + ldd * i] = src[i + lds * q];
    }
    // The last b % 4 columns, over their full height.
    for (; j < b; ++j)
        for (Index i = 0; i < a; ++i)
            dst[j + ldd * i] = src[i + lds * j];
}

// Frequency rows that go through an encoder's DConv block together: enough for the per-step
// products of many sequences, few enough to keep the block's temporaries small.
constexpr Index dconv_row_group = 64;

// Time-branch lengths of a 343980-sample segment after encoders 0 to 3.
constexpr int time_encoder_lengths[4] = { 85995, 21499, 5375, 1344 };

tensor3d slice_d2(const tensor3d& y, Index offset, Index extent)
{
    // The result is a tensor of its own, not a view, so it may replace or outlive y.
    const Eigen::array<Index, 3> offsets { 0, 0, offset };
    const Eigen::array<Index, 3> extents { y.dimension(0), y.dimension(1), extent };
    return y.slice(offsets, extents);
}

// Convolves along frequency, runs the DConv block along time and ends with the gated 1 x 1
// rewrite. T stays the same throughout; only the row count and the channels change.
template <int Cin, int Cout>
void freq_encoder(const htv3_model& m, int i, const tensor3d& x_in, tensor3d& x_out)
{
    const Index T = x_in.dimension(2);
    // Kernel 8, stride 4 and padding 2 act on the rows, with a width of one frame in time. 32 rows
    // give (32 + 4 - 8) / 4 + 1 = 8, the count encoder 4 needs.
    tensor3d y = sepnet::conv2d_fused_gelu<Cin, Cout, 8, 1, 4, 1, 2, 0, 1, 1>(
        x_in, as_column_kernel(m.encoder_conv_weight[i]), m.encoder_conv_bias[i]);
    const Index F = y.dimension(1);
    // Every frequency row is its own sequence, so the rows go through the DConv block a
    // group at a time: the block's temporaries are those of one group, not of all rows.
    const Index group = std::min<Index>(F, dconv_row_group);
    tensor3d rows;
    for (Index first = 0; first < F; first += group)
    {
        // The last group may be short: 100 rows would go as 64 and 36. With fewer than 64 rows
        // there is one group of F.
        const Index count = std::min(group, F - first);
        rows.resize(count, Cout, T);
        // rows(r, c, t) = y(c, first + r, t), and back after the block.
        for (Index t = 0; t < T; ++t)
            transpose(&y(0, first, t), Cout, Cout, count, &rows(0, 0, t), count);
        // The crop length is T itself, so the block returns as many frames as the copy back into y
        // expects.
        apply_dconv_v3(m, rows, 0, i, static_cast<std::int32_t>(T));
        for (Index t = 0; t < T; ++t)
            transpose(&rows(0, 0, t), count, count, Cout, &y(0, first, t), Cout);
    }
    // The 1 x 1 rewrite sees (C, F, T) as one sequence of F * T positions: the same storage,
    // so a resize to the same size views it without a copy, and back.
    y.resize(1, Cout, F * T);
    // Flattening is sound because the kernel covers one position, so the end of one row never
    // mixes with the start of the next. The gate halves the 2 * Cout channels to Cout.
    x_out = sepnet::conv1d_glu<Cout, 2 * Cout, 1, 1, 0, 1>(y, m.encoder_rewrite_weight[i],
                                                           m.encoder_rewrite_bias[i]);
    // Gating left Cout * F * T values, so this too only changes the shape.
    x_out.resize(Cout, F, T);
}

// Time counterpart of freq_encoder. The batch is a single sequence, so neither row groups nor
// transposes are needed.
template <int Cin, int Cout>
void time_encoder(const htv3_model& m, int i, const tensor3d& x_in, tensor3d& x_out)
{
    tensor3d y = sepnet::conv1d_fused_gelu<Cin, Cout, 8, 4, 2, 1>(x_in, m.tencoder_conv_weight[i],
                                                                  m.tencoder_conv_bias[i]);
    // The block returns exactly the tabled length, ceil((L - 4) / 4) + 1: for L = 85995 that is
    // 21498 + 1 = 21499. The 1 x 1 rewrite keeps it, and the skips later fix the decoder lengths
    // by it.
    apply_dconv_v3(m, y, 1, i, time_encoder_lengths[i]);
    x_out = sepnet::conv1d_glu<Cout, 2 * Cout, 1, 1, 0, 1>(y, m.tencoder_rewrite_weight[i],
                                                           m.tencoder_rewrite_bias[i]);
}

// The common decoders own their input and skip: the sum goes into the input's storage and the
// skip is given back before the layers make their outputs. `kept` rows (frequency) or samples
// (time) of the transposed convolution's 4F + 4 or 4L + 4 are made, from the third on.
template <int C, int Cout, bool Gelu>
tensor3d freq_common_decoder(const htv3_model& m, int k, tensor3d y, tensor3d skip, Index kept)
{
    // Adds in place, so y and skip must have the same shape; Eigen does not broadcast here.
    y += skip;
    skip = tensor3d();
    // Padding 1 around a 3 x 3 kernel keeps F and T, and the gate brings 2C channels back to C.
    y = sepnet::conv2d_glu<C, 2 * C, 3, 3, 1, 1, 1, 1, 1, 1>(y, m.decoder_2_5_rewrite_weight[k],
                                                             m.decoder_tdecoder_rewrite_bias[0][k]);
    // F = 8 gives 7 * 4 + 8 = 36 rows. Keeping 32 from row 2 drops two at each end, the
    // counterpart of the encoder's padding of 2.
    const sepnet::output_rows keep { 2, kept };
    // Without Gelu the convolution's values leave unchanged, negative ones included.
    if constexpr (Gelu)
        return sepnet::conv2d_tr_fused_gelu<C, Cout, 8, 1, 4, 1, 0, 0, 1, 1>(
            y, m.decoder_2_5_conv_tr_weight[k], m.decoder_tdecoder_conv_tr_bias[0][k], keep);
    else
        return sepnet::conv2d_tr<C, Cout, 8, 1, 4, 1, 0, 0, 1, 1>(
            y, m.decoder_2_5_conv_tr_weight[k], m.decoder_tdecoder_conv_tr_bias[0][k], keep);
}

template <int C, int Cout, bool Gelu>
tensor3d time_common_decoder(const htv3_model& m, int k, tensor3d y, tensor3d skip, Index kept)
{
    y += skip;
    skip = tensor3d();
    y = sepnet::conv1d_glu<C, 2 * C, 3, 1, 1, 1>(y, m.tdecoder_1_4_rewrite_weight[k],
                                                 m.decoder_tdecoder_rewrite_bias[1][k]);
    // 1344 samples give 1343 * 4 + 8 = 5380. Keeping 5375 takes samples 2 to 5376, so the end may
    // lose more than the start.
    const sepnet::output_rows keep { 2, kept };
    if constexpr (Gelu)
        return sepnet::conv1d_tr_fused_gelu<C, Cout, 8, 4, 0, 1>(y, m.tdecoder_1_4_conv_tr_weight[k],
                                                                 m.decoder_tdecoder_conv_tr_bias[1][k], keep);
    else
        return sepnet::conv1d_tr<C, Cout, 8, 4, 0, 1>(y, m.tdecoder_1_4_conv_tr_weight[k],
                                                      m.decoder_tdecoder_conv_tr_bias[1][k], keep);
}

} // namespace

void apply_freq_encoder_v3(const htv3_model& model, std::int32_t encoder_idx, const tensor3d& x_in,
                           tensor3d& x_out)
{
    // The 4 is the channel count entering level 0 of this branch, against 2 in the time branch;
    // from there both use the same widths.
    sepnet::with_encoder_widths<4>(encoder_idx, [&]<int Cin, int Cout>(width<Cin>, width<Cout>)
                                   { freq_encoder<Cin, Cout>(model, encoder_idx, x_in, x_out); });
}

void apply_time_encoder_v3(const htv3_model& model, std::int32_t encoder_idx, const tensor3d& x_in,
                           tensor3d& x_out)
{
    sepnet::with_encoder_widths<2>(encoder_idx, [&]<int Cin, int Cout>(width<Cin>, width<Cout>)
                                   { time_encoder<Cin, Cout>(model, encoder_idx, x_in, x_out); });
}

// Convolution alone, without activation or norm: the result is first added to the frequency branch
// in apply_freq_encoder_4, and the sum is normalised there. The length goes from 1344 to (1344 + 4
// - 8) / 4 + 1 = 336.
void apply_time_encoder_4(const htv3_model& model, const tensor3d& x_in, tensor3d& x_out)
{
    x_out =
        sepnet::conv1d<384, 768, 8, 4, 2, 1>(x_in, model.tencoder_4_conv_weight, model.tencoder_4_conv_bias);
}

void apply_freq_encoder_4(const htv3_model& model, const tensor3d& x_in, const tensor3d& x_time,
                          tensor3d& x_out, htv3_segment_buffers& buffers)
{
    // No padding here, so the 8 rows fit the kernel exactly once: (8 - 8) / 4 + 1 = 1 row.
    const tensor3d y = sepnet::conv2d<384, 768, 8, 1, 4, 1, 0, 0, 1, 1>(x_in, model.encoder_4_conv_weight,
                                                                        model.encoder_4_5_conv_bias[0]);
    // After the swap y is (1, 768, 336), the shape of x_time, and the sequence layout the norm and
    // the DConv block work on.
    tensor3d z = swap_d0_d1(y) + x_time;
    z = groupnorm::group_norm_fused_gelu(z, model.encoder_4_5_norm1_weight[0],
                                         model.encoder_4_5_norm1_bias[0], norm_groups, norm_eps);
    apply_dconv_v3_encoder_4_5(model, z, 0, static_cast<std::int32_t>(z.dimension(2)), buffers);
    z = sepnet::conv1d<768, 1536, 1, 1, 0, 1>(z, model.encoder_4_5_rewrite_weight[0],
                                              model.encoder_4_5_rewrite_bias[0]);
    // No GELU at the second norm, because the gate that follows needs the signed values of both
    // halves.
    z = sepnet::group_norm(z, model.encoder_4_5_norm2_weight[0], model.encoder_4_5_norm2_bias[0], norm_groups,
                           norm_eps);
    // Swapping back puts the 1536 channels in dimension 0, so the gate halves that one and leaves
    // (768, 1, 336).
    x_out = sepnet::glu(swap_d0_d1(z), 0);
}

void apply_shared_encoder_5(const htv3_model& model, const tensor3d& x_in, tensor3d& x_out,
                            htv3_segment_buffers& buffers)
{
    // Kernel 4, stride 2 and padding 1 halve the length: (336 + 2 - 4) / 2 + 1 = 168. Index 1 of
    // the shared weight arrays is level 5.
    tensor3d z = sepnet::conv1d<768, 1536, 4, 2, 1, 1>(swap_d0_d1(x_in), model.encoder_5_conv_weight,
                                                       model.encoder_4_5_conv_bias[1]);
    z = groupnorm::group_norm_fused_gelu(z, model.encoder_4_5_norm1_weight[1],
                                         model.encoder_4_5_norm1_bias[1], norm_groups, norm_eps);
    apply_dconv_v3_encoder_4_5(model, z, 1, static_cast<std::int32_t>(z.dimension(2)), buffers);
    z = sepnet::conv1d<1536, 3072, 1, 1, 0, 1>(z, model.encoder_4_5_rewrite_weight[1],
                                               model.encoder_4_5_rewrite_bias[1]);
    z = sepnet::group_norm(z, model.encoder_4_5_norm2_weight[1], model.encoder_4_5_norm2_bias[1], norm_groups,
                           norm_eps);
    x_out = sepnet::glu(z, 1);
}

// Adds no skip, since its input is the deepest level itself.
tensor3d apply_shared_decoder_0(const htv3_model& model, tensor3d& x_out, const tensor3d& x_in)
{
    tensor3d y = sepnet::conv1d<1536, 3072, 3, 1, 1, 1>(x_in, model.decoder_0_rewrite_weight,
                                                        model.decoder_0_1_rewrite_bias[0]);
    y = groupnorm::group_norm(y, model.decoder_0_1_norm1_weight[0], model.decoder_0_1_norm1_bias[0],
                              norm_groups, norm_eps);
    y = sepnet::glu(y, 1);
    // A copy is needed, as y is overwritten by the transposed convolution on the next step.
    tensor3d before = y;
    y = sepnet::conv1d_tr<1536, 768, 4, 2, 0, 1>(y, model.decoder_0_conv_tr_weight,
                                                 model.decoder_0_1_conv_tr_bias[0]);
    y = groupnorm::group_norm_fused_gelu(y, model.decoder_0_1_norm2_weight[0],
                                         model.decoder_0_1_norm2_bias[0], norm_groups, norm_eps);
    // The transposed convolution makes 167 * 2 + 4 = 338 samples; dropping one at each end
    // restores the 336 of level 4.
    x_out = slice_d2(y, 1, y.dimension(2) - 2);
    return before;
}

tensor3d apply_freq_decoder_1(const htv3_model& model, const tensor3d& x_in, tensor3d& x_out,
                              const tensor3d& skip)
{
    tensor3d y = swap_d0_d1(x_in) + skip;
    y = sepnet::conv2d<768, 1536, 3, 3, 1, 1, 1, 1, 1, 1>(y, model.decoder_1_rewrite_weight,
                                                          model.decoder_0_1_rewrite_bias[1]);
    // The tensor is (C, F, T) here, with the channels in dimension 0; the norms without the suffix
    // are given (1, C, L).
    y = groupnorm::group_norm_2(y, model.decoder_0_1_norm1_weight[1], model.decoder_0_1_norm1_bias[1],
                                norm_groups, norm_eps);
    y = sepnet::glu(y, 0);
    tensor3d before = y;
    // The single row becomes (1 - 1) * 4 + 8 = 8 rows, just what level 3 has, so nothing is cut.
    y = sepnet::conv2d_tr<768, 384, 8, 1, 4, 1, 0, 0, 1, 1>(y, model.decoder_1_conv_tr_weight,
                                                            model.decoder_0_1_conv_tr_bias[1]);
    x_out = groupnorm::group_norm_fused_gelu_2(y, model.decoder_0_1_norm2_weight[1],
                                               model.decoder_0_1_norm2_bias[1], norm_groups, norm_eps);
    return before;
}

void apply_time_decoder_0(const htv3_model& model, const tensor3d& x_in, tensor3d& x_out)
{
    // Read before x_out is replaced below, as this size is the caller's request.
    const Index length = x_out.dimension(2);
    tensor3d y = sepnet::conv1d_tr<768, 384, 8, 4, 0, 1>(swap_d0_d1(x_in), model.tdecoder_0_conv_tr_weight,
                                                         model.tdecoder_0_conv_tr_bias);
    y = groupnorm::group_norm_fused_gelu(y, model.tdecoder_0_norm2_weight, model.tdecoder_0_norm2_bias,
                                         norm_groups, norm_eps);
    // 336 samples become 335 * 4 + 8 = 1348. From sample 2 on 1346 remain, so a longer request
    // would run past the end.
    x_out = slice_d2(y, 2, length);
}

tensor3d decode_common_level(const htv3_model& model, std::int32_t branch, std::int32_t decoder_idx,
                             tensor3d x_in, tensor3d skip, Index kept)
{
    tensor3d out;
    // Any branch value other than 0 selects the time decoder.
    if (branch == 0)
        sepnet::with_decoder_widths<16>(
            decoder_idx,
            [&]<int C, int Cout, bool Gelu>(width<C>, width<Cout>, std::bool_constant<Gelu>) {
                // x_in and skip are moved from inside the lambda, so it may run only once per
                // call.
                out = freq_common_decoder<C, Cout, Gelu>(model, decoder_idx, std::move(x_in), std::move(skip),
                                                         kept);
            });
    else
        sepnet::with_decoder_widths<8>(
            decoder_idx,
            [&]<int C, int Cout, bool Gelu>(width<C>, width<Cout>, std::bool_constant<Gelu>) {
                out = time_common_decoder<C, Cout, Gelu>(model, decoder_idx, std::move(x_in), std::move(skip),
                                                         kept);
            });
    return out;
}

void apply_common_decoder(const htv3_model& model, std::int32_t branch, std::int32_t decoder_idx,
                          const tensor3d& x_in, tensor3d& x_out, const tensor3d& skip)
{
    // x_in and skip are copied into the by-value parameters and stay intact for the caller. The
    // old size of x_out is read before the assignment replaces it.
    x_out = decode_common_level(model, branch, decoder_idx, x_in, skip,
                                branch == 0 ? x_out.dimension(1) : x_out.dimension(2));
}

} // namespace sepnet_v3
