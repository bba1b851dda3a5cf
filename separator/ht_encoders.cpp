#include "separator/ht_encoders.hpp"

#include "separator/activations.hpp"
#include "separator/conv.hpp"
#include "separator/layer_helpers.hpp"
#include "separator/narrow_dconv.hpp"
#include "separator/norm.hpp"

#include <algorithm>
#include <utility>

namespace sepnet
{
namespace
{

using Eigen::Index;

constexpr float norm_eps = 1e-5f;

// The first levels' hidden width (6 and 12 channels) is too thin for BLAS: their layers run
// on kernels of their own.
template <int C> constexpr bool narrow_hidden = C / 8 <= 12;

// Second half of one DConv layer, added to its input x: norm with GELU, 1 x 1 to 2C, norm,
// GLU, layer scale.
template <int C>
void add_dconv_tail(const ht_model& m, tensor3d& x, tensor3d&& y, int b, int s, int level, int j)
{
    constexpr int H = C / 8;
    y = group_norm_fused_gelu(std::move(y), m.dconv_layers_1_weight[b][s][level][j],
                              m.dconv_layers_1_bias[b][s][level][j], norm_eps);
    if constexpr (narrow_hidden<C>)
    {
        add_narrow_gated(x, y, m.dconv_layers_3_weight[b][s][level][j], m.dconv_layers_3_bias[b][s][level][j],
                         m.dconv_layers_4_weight[b][s][level][j], m.dconv_layers_4_bias[b][s][level][j],
                         m.dconv_layers_6_scale[b][s][level][j], norm_eps);
        return;
    }
    y = conv1d<H, 2 * C, 1, 1, 0, 1>(y, m.dconv_layers_3_weight[b][s][level][j],
                                     m.dconv_layers_3_bias[b][s][level][j]);
    add_gated_norm(x, y, m.dconv_layers_4_weight[b][s][level][j], m.dconv_layers_4_bias[b][s][level][j],
                   m.dconv_layers_6_scale[b][s][level][j], norm_eps);
}

// The kernel-3 convolution of DConv layer j (dilation 1, then 2), its first `steps` steps.
template <int C>
tensor3d dconv_conv(const ht_model& m, const tensor3d& x, int b, int s, int level, int j, Index steps)
{
    constexpr int H = C / 8;
    const tensor3d& w = m.dconv_layers_0_weight[b][s][level][j];
    const tensor1d& bias = m.dconv_layers_0_bias[b][s][level][j];
    if constexpr (narrow_hidden<C>)
        return narrow_conv3(x, w, bias, j == 0 ? 1 : 2, steps);
    else if (j == 0)
        return conv1d<C, H, 3, 1, 1, 1>(x, w, bias);
    else
        return first_steps(conv1d<C, H, 3, 1, 2, 2>(x, w, bias), steps);
}

template <int C> void dconv(const ht_model& m, tensor3d& x, int b, int s, int level, int crop_length)
{
    // Layer 0, dilation 1.
    tensor3d y = dconv_conv<C>(m, x, b, s, level, 0, x.dimension(2));
    add_dconv_tail<C>(m, x, std::move(y), b, s, level, 0);

    // Layer 1, dilation 2: the convolution delivers L + 2 steps, of which crop_length stay.
    // The residual has no steps past L: they count as zero.
    y = dconv_conv<C>(m, x, b, s, level, 1, crop_length);
    add_dconv_tail<C>(m, x, std::move(y), b, s, level, 1);
}

// Runs the DConv block on every frequency row of y (C, F, T) as its own sequence (1, C, T),
// gathered straight from the frequency layout: the block's norms and convolutions then work
// on contiguous data, several times faster than on all rows at once in row layout.
void freq_dconv(const ht_model& m, tensor3d& y, int is_decoder, int level)
{
    const Index C = y.dimension(0);
    const Index F = y.dimension(1);
    const Index T = y.dimension(2);
    tensor3d row;
    for (Index f = 0; f < F; ++f)
    {
        row.resize(1, C, T);
        for (Index t = 0; t < T; ++t)
            std::copy_n(&y(0, f, t), C, &row(0, 0, t));
        apply_dconv(m, row, 0, is_decoder, level, static_cast<std::int32_t>(T));
        for (Index t = 0; t < T; ++t)
            std::copy_n(&row(0, 0, t), C, &y(0, f, t));
    }
}

// Row layout (W, C, L): each row is an independent sequence, run one at a time.
template <int C> void dconv_rows(const ht_model& m, tensor3d& x, int b, int s, int level, int crop_length)
{
    const Index W = x.dimension(0);
    if (W == 1)
    {
        dconv<C>(m, x, b, s, level, crop_length);
        return;
    }
    const Index L = x.dimension(2);
    tensor3d out(W, C, crop_length);
    tensor3d row;
    for (Index w = 0; w < W; ++w)
    {
        row.resize(1, C, L);
        for (Index i = 0; i < C * L; ++i)
            row.data()[i] = x.data()[w + W * i];
        dconv<C>(m, row, b, s, level, crop_length);
        for (Index i = 0; i < C * Index(crop_length); ++i)
            out.data()[w + W * i] = row.data()[i];
    }
    x = std::move(out);
}

template <int Cin, int Cout>
void freq_encoder(const ht_model& m, int i, const tensor3d& x_in, tensor3d& x_out)
{
    const Index T = x_in.dimension(2);
    tensor3d y = conv2d_fused_gelu<Cin, Cout, 8, 1, 4, 1, 2, 0, 1, 1>(
        x_in, as_column_kernel(m.encoder_conv_weight[i]), m.encoder_conv_bias[i]);
    const Index F = y.dimension(1);
    freq_dconv(m, y, 0, i);
    // The 1 x 1 rewrite sees (C, F, T) as one sequence (1, C, F * T): the same storage, so a
    // resize to the same size views it without a copy, and back.
    y.resize(1, Cout, F * T);
    x_out = conv1d_glu<Cout, 2 * Cout, 1, 1, 0, 1>(y, m.encoder_rewrite_weight[i], m.encoder_rewrite_bias[i]);
    x_out.resize(Cout, F, T);
}

template <int Cin, int Cout>
void time_encoder(const ht_model& m, int i, const tensor3d& x_in, tensor3d& x_out)
{
    tensor3d y =
        conv1d_fused_gelu<Cin, Cout, 8, 4, 2, 1>(x_in, m.tencoder_conv_weight[i], m.tencoder_conv_bias[i]);
    apply_dconv(m, y, 1, 0, i, time_level_lengths[i + 1]);
    x_out =
        conv1d_glu<Cout, 2 * Cout, 1, 1, 0, 1>(y, m.tencoder_rewrite_weight[i], m.tencoder_rewrite_bias[i]);
}

// The decoders own their input and skip: the sum goes into the input's storage and the skip
// is given back before the layers make their outputs.
template <int C, int Cout, bool Gelu>
void freq_decoder(const ht_model& m, int i, tensor3d y, tensor3d& x_out, tensor3d skip)
{
    const Index F = y.dimension(1);
    y += skip;
    skip = tensor3d();
    y = conv2d_glu<C, 2 * C, 3, 3, 1, 1, 1, 1, 1, 1>(y, m.decoder_rewrite_weight[i],
                                                     m.decoder_rewrite_bias[i]);
    freq_dconv(m, y, 1, 3 - i);
    // 4F + 4 rows: two at each end go.
    const output_rows keep { 2, 4 * F };
    if constexpr (Gelu)
        x_out = conv2d_tr_fused_gelu<C, Cout, 8, 1, 4, 1, 0, 0, 1, 1>(y, m.decoder_conv_tr_weight[i],
                                                                      m.decoder_conv_tr_bias[i], keep);
    else
        x_out = conv2d_tr<C, Cout, 8, 1, 4, 1, 0, 0, 1, 1>(y, m.decoder_conv_tr_weight[i],
                                                           m.decoder_conv_tr_bias[i], keep);
}

template <int C, int Cout, bool Gelu>
void time_decoder(const ht_model& m, int i, tensor3d y, tensor3d& x_out, tensor3d skip)
{
    y += skip;
    skip = tensor3d();
    y = conv1d_glu<C, 2 * C, 3, 1, 1, 1>(y, m.tdecoder_rewrite_weight[i], m.tdecoder_rewrite_bias[i]);
    apply_dconv(m, y, 1, 1, 3 - i, time_level_lengths[4 - i]);
    // 4L + 4 samples: the level's length from sample 2 on.
    const output_rows keep { 2, time_level_lengths[3 - i] };
    if constexpr (Gelu)
        x_out = conv1d_tr_fused_gelu<C, Cout, 8, 4, 0, 1>(y, m.tdecoder_conv_tr_weight[i],
                                                          m.tdecoder_conv_tr_bias[i], keep);
    else
        x_out =
            conv1d_tr<C, Cout, 8, 4, 0, 1>(y, m.tdecoder_conv_tr_weight[i], m.tdecoder_conv_tr_bias[i], keep);
}

} // namespace

void apply_dconv(const ht_model& model, tensor3d& x, std::int32_t branch, std::int32_t is_decoder,
                 std::int32_t level, std::int32_t crop_length)
{
    with_level_width(level, [&]<int C>(width<C>)
                     { dconv_rows<C>(model, x, branch, is_decoder, level, crop_length); });
}

void apply_freq_encoder(const ht_model& model, std::int32_t encoder_idx, const tensor3d& x_in,
                        tensor3d& x_out)
{
    with_encoder_widths<4>(encoder_idx, [&]<int Cin, int Cout>(width<Cin>, width<Cout>)
                           { freq_encoder<Cin, Cout>(model, encoder_idx, x_in, x_out); });
}

void apply_time_encoder(const ht_model& model, std::int32_t encoder_idx, const tensor3d& x_in,
                        tensor3d& x_out)
{
    with_encoder_widths<2>(encoder_idx, [&]<int Cin, int Cout>(width<Cin>, width<Cout>)
                           { time_encoder<Cin, Cout>(model, encoder_idx, x_in, x_out); });
}

void apply_freq_decoder(const ht_model& model, std::int32_t decoder_idx, tensor3d x_in, tensor3d& x_out,
                        tensor3d skip)
{
    const auto run = [&]<int C, int Cout, bool Gelu>(width<C>, width<Cout>, std::bool_constant<Gelu>)
    { freq_decoder<C, Cout, Gelu>(model, decoder_idx, std::move(x_in), x_out, std::move(skip)); };
    if (model.is_4sources)
        with_decoder_widths<16>(decoder_idx, run);
    else
        with_decoder_widths<24>(decoder_idx, run);
}

void apply_time_decoder(const ht_model& model, std::int32_t decoder_idx, tensor3d x_in, tensor3d& x_out,
                        tensor3d skip)
{
    const auto run = [&]<int C, int Cout, bool Gelu>(width<C>, width<Cout>, std::bool_constant<Gelu>)
    { time_decoder<C, Cout, Gelu>(model, decoder_idx, std::move(x_in), x_out, std::move(skip)); };
    if (model.is_4sources)
        with_decoder_widths<8>(decoder_idx, run);
    else
        with_decoder_widths<12>(decoder_idx, run);
}

} // namespace sepnet
