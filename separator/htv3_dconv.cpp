/*
 * Runs the residual DConv blocks of the hybrid v3 encoders, changing x in place. Each block has
 * two layers that narrow x to a quarter of its channels, normalise it, widen it to twice the
 * channels and add the gated result back to x, so the second layer works on the first one's
 * output. The two deep levels also pass the narrow signal through an LSTM and local attention,
 * with the LSTM state kept in the worker's segment buffers. Those buffers are therefore shared by
 * successive calls and must not be used by two threads at once.
 */
#include "separator/htv3_dconv.hpp"

#include "separator/activations.hpp"
#include "separator/conv.hpp"
#include "separator/htv3_attention.hpp"
#include "separator/htv3_lstm.hpp"
#include "separator/layer_helpers.hpp"
#include "separator/norm.hpp"

#include <utility>

namespace sepnet_v3
{
namespace
{

using Eigen::Index;
using sepnet::first_steps;
using sepnet::tensor1d;
using sepnet::tensor3d;

// Keeps the normalisations' division defined when the variance is zero.
constexpr float norm_eps = 1e-5f;

// The dilated layer's steps up to `steps`. Steps past the input's length read only its last
// values and the zero padding; our convolution stops at the input's length, so for those the
// input is extended with zero steps first, which leaves the earlier steps as they were.
template <int C, int H>
tensor3d dilated_steps(const tensor3d& x, const tensor3d& weight, const tensor1d& bias, Index steps)
{
    // With 336 input steps and steps = 340, missing is 4 and the convolution runs over 340 steps.
    // If missing is zero or negative, the output keeps the input's length and the caller cuts it.
    const Index missing = steps - x.dimension(2);
    if (missing <= 0)
        return sepnet::conv1d<C, H, 3, 1, 2, 2>(x, weight, bias);
    const Eigen::array<std::pair<Index, Index>, 3> padding { std::make_pair(0, 0), std::make_pair(0, 0),
                                                             std::make_pair(0, missing) };
    const tensor3d extended = x.pad(padding);
    return sepnet::conv1d<C, H, 3, 1, 2, 2>(extended, weight, bias);
}

// Borrowed pointers to one layer's weights, valid as long as the model stays in place. The digit
// is the position within the layer, as in the model's field names.
struct plain_weights
{
    const tensor3d* w0;
    const tensor1d* b0;
    const tensor1d* w1;
    const tensor1d* b1;
    const tensor3d* w3;
    const tensor1d* b3;
    const tensor1d* w4;
    const tensor1d* b4;
    const tensor1d* scale;
};

// Any branch other than 0 selects the time encoder. The braces fill plain_weights by position and
// most members share a type, so a swapped pair would still compile.
plain_weights plain_layer(const htv3_model& m, int branch, int level, int j)
{
    if (branch == 0)
        return { &m.encoder_dconv_layers_0_weight[level][j], &m.encoder_dconv_layers_0_bias[level][j],
                 &m.encoder_dconv_layers_1_weight[level][j], &m.encoder_dconv_layers_1_bias[level][j],
                 &m.encoder_dconv_layers_3_weight[level][j], &m.encoder_dconv_layers_3_bias[level][j],
                 &m.encoder_dconv_layers_4_weight[level][j], &m.encoder_dconv_layers_4_bias[level][j],
                 &m.encoder_dconv_layers_6_scale[level][j] };
    return { &m.tencoder_dconv_layers_0_weight[level][j], &m.tencoder_dconv_layers_0_bias[level][j],
             &m.tencoder_dconv_layers_1_weight[level][j], &m.tencoder_dconv_layers_1_bias[level][j],
             &m.tencoder_dconv_layers_3_weight[level][j], &m.tencoder_dconv_layers_3_bias[level][j],
             &m.tencoder_dconv_layers_4_weight[level][j], &m.tencoder_dconv_layers_4_bias[level][j],
             &m.tencoder_dconv_layers_6_scale[level][j] };
}

// crop_length affects the second layer only; the first keeps x's length.
template <int C> void plain_dconv(const htv3_model& m, tensor3d& x, int branch, int level, int crop_length)
{
    constexpr int H = C / 4;
    // Each layer's residual is x as the layer finds it.
    for (int j = 0; j < 2; ++j)
    {
        const plain_weights w = plain_layer(m, branch, level, j);
        tensor3d y;
        if (j == 0)
            y = sepnet::conv1d<C, H, 3, 1, 1, 1>(x, *w.w0, *w.b0);
        else
            y = first_steps(dilated_steps<C, H>(x, *w.w0, *w.b0, crop_length), crop_length);
        y = sepnet::group_norm_fused_gelu(std::move(y), *w.w1, *w.b1, norm_eps);
        y = sepnet::conv1d<H, 2 * C, 1, 1, 0, 1>(y, *w.w3, *w.b3);
        // Takes y with 2 * C channels and adds the gated, scaled result to x, which the next layer
        // then reads.
        sepnet::add_gated_norm(x, y, *w.w4, *w.b4, *w.scale, norm_eps);
    }
}

// e picks the weights and LSTM buffers, and C must match it: 768 / 4 = 192 and 1536 / 4 = 384 are
// the hidden widths those buffers are built for. After the crop, the step count must fit the
// buffers' 336 or 168 rows.
template <int C>
void deep_dconv(const htv3_model& m, tensor3d& x, int e, int crop_length, htv3_segment_buffers& buffers)
{
    constexpr int H = C / 4;
    // Each layer's residual is x as the layer finds it.
    for (int j = 0; j < 2; ++j)
    {
        tensor3d y =
            j == 0
                ? sepnet::conv1d<C, H, 3, 1, 1, 1>(x, m.encoder_4_5_dconv_layers_0_weight[e][j],
                                                   m.encoder_4_5_dconv_layers_0_bias[e][j])
                : first_steps(sepnet::conv1d<C, H, 3, 1, 2, 2>(x, m.encoder_4_5_dconv_layers_0_weight[e][j],
                                                               m.encoder_4_5_dconv_layers_0_bias[e][j]),
                              crop_length);
        y = sepnet::group_norm_fused_gelu(std::move(y), m.encoder_4_5_dconv_layers_1_weight[e][j],
                                          m.encoder_4_5_dconv_layers_1_bias[e][j], norm_eps);

        // Recurrent layer: one row per time step, the LSTM, its projection and its skip sum.
        const Index T = y.dimension(2);
        // Viewing y as an H x T matrix relies on its first dimension being 1. M is a copy, so it
        // still holds the LSTM's input for the skip sum after y is overwritten.
        const Eigen::MatrixXf M = Eigen::Map<const Eigen::MatrixXf>(y.data(), H, T).transpose();
        lstm_forward(m, e, j, M, buffers, H);
        // Index 1 is the second LSTM layer, whose rows hold both directions, 2 * H values. The
        // result is copied out before the reset below works on the buffers.
        Eigen::MatrixXf O = buffers.lstm_layer_output[e][j][1].topRows(T);
        lstm_reset_zero(e, j, buffers);
        // The weight is H x 2H, so the T x 2H output becomes T x H and can be added to M.
        O = O * m.encoder_4_5_dconv_layers_3_linear_weight[e][j].transpose();
        O.rowwise() += m.encoder_4_5_dconv_layers_3_linear_bias[e][j].transpose();
        O += M;
        Eigen::Map<Eigen::MatrixXf>(y.data(), H, T) = O.transpose();

        // H is 192 or 384, the two channel counts local_attention handles. It adds its own
        // residual to y, so no skip sum is needed here.
        local_attention(
            y, m.encoder_4_5_dconv_layers_4_content_weight[e][j],
            m.encoder_4_5_dconv_layers_4_content_bias[e][j], m.encoder_4_5_dconv_layers_4_query_weight[e][j],
            m.encoder_4_5_dconv_layers_4_query_bias[e][j], m.encoder_4_5_dconv_layers_4_key_weight[e][j],
            m.encoder_4_5_dconv_layers_4_key_bias[e][j],
            m.encoder_4_5_dconv_layers_4_query_decay_weight[e][j],
            m.encoder_4_5_dconv_layers_4_query_decay_bias[e][j], buffers.attn_decay_kernel,
            m.encoder_4_5_dconv_layers_4_proj_weight[e][j], m.encoder_4_5_dconv_layers_4_proj_bias[e][j], H);

        y = sepnet::conv1d<H, 2 * C, 1, 1, 0, 1>(y, m.encoder_4_5_dconv_layers_5_weight[e][j],
                                                 m.encoder_4_5_dconv_layers_5_bias[e][j]);
        sepnet::add_gated_norm(x, y, m.encoder_4_5_dconv_layers_6_weight[e][j],
                               m.encoder_4_5_dconv_layers_6_bias[e][j],
                               m.encoder_4_5_dconv_layers_8_scale[e][j], norm_eps);
    }
}

} // namespace

// Turns the runtime level into the compile-time channel count that the convolution templates need.
void apply_dconv_v3(const htv3_model& model, tensor3d& x, std::int32_t branch, std::int32_t level,
                    std::int32_t crop_length)
{
    sepnet::with_level_width(level, [&]<int C>(sepnet::width<C>)
                             { plain_dconv<C>(model, x, branch, level, crop_length); });
}

void apply_dconv_v3_encoder_4_5(const htv3_model& model, tensor3d& x, std::int32_t e,
                                std::int32_t crop_length, htv3_segment_buffers& buffers)
{
    // Any e other than 0 is run as the second deep level, with 1536 channels.
    if (e == 0)
        deep_dconv<768>(model, x, 0, crop_length, buffers);
    else
        deep_dconv<1536>(model, x, 1, crop_length, buffers);
}

} // namespace sepnet_v3
