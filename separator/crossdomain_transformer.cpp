#include "separator/crossdomain_transformer.hpp"

#include "separator/activations.hpp"
#include "separator/matrix_product.hpp"
#include "separator/norm.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace sepnet
{
namespace
{

using Eigen::Index;

constexpr int attention_heads = 8;
constexpr float layer_eps = 1e-5f;
constexpr int stage_count = 26;
// Queries whose scores are held at once: a few megabytes of scores rather than the whole
// Lk x Lq matrix. (256 is 2-3 % faster per layer on the longest branch, but moves the
// programs' peak memory up by 16-30 MB.)
constexpr Eigen::Index query_block = 512;

// (1, L, C) <-> (1, C, L)
tensor3d swap_last_two(const tensor3d& x)
{
    const Eigen::array<Index, 3> order { 0, 2, 1 };
    return x.shuffle(order);
}

// x (rows x in, leading dimension ldx) * w^T + b, w (out x in, leading dimension ldw): one BLAS
// call onto the bias.
Eigen::MatrixXf linear(Index rows, Index in, Index out, const float* x, Index ldx, const float* w, Index ldw,
                       const float* b)
{
    Eigen::MatrixXf y = detail::new_matrix(rows, out);
    product_with_bias(rows, out, in, x, ldx, w, ldw, true, b, false, y.data());
    return y;
}

// q (rows x out) += (x * w^T + b) * scale, the scale per output feature: a layer's branch added
// to its residual. The weights are scaled once and the product goes straight onto q, with no
// branch output of its own.
void add_scaled_linear(float* q, Index rows, Index in, const float* x, const Eigen::MatrixXf& w,
                       const Eigen::VectorXf& b, const Eigen::VectorXf& scale)
{
    const Index out = w.rows();
    const Eigen::MatrixXf scaled = scale.asDiagonal() * w;
    Eigen::Map<Eigen::MatrixXf>(q, rows, out).rowwise() += (b.array() * scale.array()).matrix().transpose();
    const auto blas = [](Index v) { return static_cast<blasint>(v); };
    cblas_sgemm(CblasColMajor, CblasNoTrans, CblasTrans, blas(rows), blas(out), blas(in), 1.0f, x, blas(rows),
                scaled.data(), blas(out), 1.0f, q, blas(rows));
}

} // namespace

tensor3d positional_table_2d(int channels, int rows, int frames)
{
    const int quarter = channels / 4;
    const int half = channels / 2;
    const float a = -9.2103405f / static_cast<float>(half);
    std::vector<float> div(static_cast<std::size_t>(quarter));
    for (int w = 0; w < quarter; ++w)
        div[static_cast<std::size_t>(w)] = std::exp(static_cast<float>(2 * w) * a);

    const Index positions = Index(rows) * frames;
    tensor3d p(1, positions, channels);
    for (int w = 0; w < quarter; ++w)
    {
        const float d = div[static_cast<std::size_t>(w)];
        for (int t = 0; t < frames; ++t)
        {
            const float frame_angle = static_cast<float>(t) * d;
            const float frame_sin = std::sin(frame_angle);
            const float frame_cos = std::cos(frame_angle);
            for (int f = 0; f < rows; ++f)
            {
                const Index l = Index(t) * rows + f;
                const float row_angle = static_cast<float>(f) * d;
                p(0, l, 2 * w) = frame_sin;
                p(0, l, 2 * w + 1) = frame_cos;
                p(0, l, half + 2 * w) = std::sin(row_angle);
                p(0, l, half + 2 * w + 1) = std::cos(row_angle);
            }
        }
    }
    return p;
}

tensor3d positional_table_1d(int channels, int frames)
{
    const int half = channels / 2;
    tensor3d q(1, frames, channels);
    for (int k = 0; k < half; ++k)
    {
        const float e = static_cast<float>(k) / static_cast<float>(half - 1);
        const float omega = std::pow(10000.0f, e);
        for (int t = 0; t < frames; ++t)
        {
            const float angle = static_cast<float>(t) / omega;
            q(0, t, k) = std::cos(angle);
            q(0, t, half + k) = std::sin(angle);
        }
    }
    return q;
}

void common_encoder_layer(tensor3d& q, const tensor3d& k, const tensor1d& norm1_weight,
                          const tensor1d& norm1_bias, const tensor1d& norm2_weight,
                          const tensor1d& norm2_bias, const Eigen::MatrixXf& in_proj_weight,
                          const Eigen::VectorXf& in_proj_bias, const Eigen::MatrixXf& out_proj_weight,
                          const Eigen::VectorXf& out_proj_bias, const Eigen::VectorXf& gamma_1_scale,
                          const tensor1d& norm3_weight, const tensor1d& norm3_bias,
                          const Eigen::MatrixXf& linear1_weight, const Eigen::VectorXf& linear1_bias,
                          const Eigen::MatrixXf& linear2_weight, const Eigen::VectorXf& linear2_bias,
                          const Eigen::VectorXf& gamma_2_scale, const tensor1d& norm_out_weight,
                          const tensor1d& norm_out_bias, int heads, float eps, bool self_attention)
{
    const Index Lq = q.dimension(1);
    const Index C = q.dimension(2);
    {
        // The attention's temporaries end with this block, before the feed-forward makes its own.
        const tensor3d qn = layer_norm(q, norm1_weight, norm1_bias, eps);
        tensor3d kn_own;
        if (!self_attention)
            kn_own = layer_norm(k, norm2_weight, norm2_bias, eps);
        const tensor3d& kn = self_attention ? qn : kn_own;
        const Index Lk = kn.dimension(1);

        // The in-projection's rows are the queries', the keys' and the values' weights: one
        // product makes all three of self-attention, one the keys and values of cross-attention.
        const Index ldw = in_proj_weight.rows();
        Eigen::MatrixXf projected;
        Eigen::MatrixXf key_values;
        const float* Q;
        const float* K;
        if (self_attention)
        {
            projected = linear(Lq, C, 3 * C, qn.data(), Lq, in_proj_weight.data(), ldw, in_proj_bias.data());
            Q = projected.data();
            K = Q + Lq * C;
        }
        else
        {
            projected = linear(Lq, C, C, qn.data(), Lq, in_proj_weight.data(), ldw, in_proj_bias.data());
            key_values =
                linear(Lk, C, 2 * C, kn.data(), Lk, in_proj_weight.data() + C, ldw, in_proj_bias.data() + C);
            Q = projected.data();
            K = key_values.data();
        }
        const float* V = K + Lk * C;

        // One head and one block of queries at a time, so only a slice of one score matrix
        // exists. It is held transposed (keys down the columns) so that the softmax over the
        // keys runs along contiguous memory.
        const Index hd = C / heads;
        const float root = std::sqrt(static_cast<float>(hd));
        const Index block = std::min<Index>(Lq, query_block);
        Eigen::MatrixXf O = detail::new_matrix(Lq, C);
        Eigen::MatrixXf scores = detail::new_matrix(Lk, block);
        Eigen::ArrayXf denominators(block);
        // The products go straight to BLAS with beta 0: Eigen would first clear the
        // destination, one more pass over every score.
        const auto blas = [](Index n) { return static_cast<blasint>(n); };
        for (int h = 0; h < heads; ++h)
            for (Index first = 0; first < Lq; first += block)
            {
                const Index count = std::min(block, Lq - first);
                // scores (Lk, count) = K_h (Lk, hd) * Q_h(first .. first + count)^T
                cblas_sgemm(CblasColMajor, CblasNoTrans, CblasTrans, blas(Lk), blas(count), blas(hd), 1.0f,
                            K + Lk * h * hd, blas(Lk), Q + first + Lq * h * hd, blas(Lq), 0.0f, scores.data(),
                            blas(Lk));
                // Softmax of each query's column while the column is in cache. Its denominator
                // is divided out of the head's output row, hd values instead of Lk.
                for (Index s = 0; s < count; ++s)
                    denominators(s) = softmax_numerators(scores.col(s).data(), Lk, root);
                // O(first .. first + count, head h) = scores^T (count, Lk) * V_h (Lk, hd)
                cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, blas(count), blas(hd), blas(Lk), 1.0f,
                            scores.data(), blas(Lk), V + Lk * h * hd, blas(Lk), 0.0f,
                            O.data() + first + Lq * h * hd, blas(Lq));
                O.block(first, h * hd, count, hd).array().colwise() *= denominators.head(count).inverse();
            }

        add_scaled_linear(q.data(), Lq, C, O.data(), out_proj_weight, out_proj_bias, gamma_1_scale);
    }

    const tensor3d n = layer_norm(q, norm3_weight, norm3_bias, eps);
    Eigen::MatrixXf G = linear(Lq, C, linear1_weight.rows(), n.data(), Lq, linear1_weight.data(),
                               linear1_weight.rows(), linear1_bias.data());
    gelu_inplace(G.data(), G.size());
    add_scaled_linear(q.data(), Lq, G.cols(), G.data(), linear2_weight, linear2_bias, gamma_2_scale);

    // One mean and variance over the whole sequence, weights per feature.
    whole_norm_by_feature(q, norm_out_weight, norm_out_bias, eps);
}

void self_attention_layer(const crosstransformer_base& ct, int b, int k, tensor3d& q)
{
    common_encoder_layer(
        q, q, ct.layers_norm1_weight[b][k], ct.layers_norm1_bias[b][k], ct.layers_norm1_weight[b][k],
        ct.layers_norm1_bias[b][k], ct.layers_self_attn_in_proj_weight[b][k],
        ct.layers_self_attn_in_proj_bias[b][k], ct.layers_self_attn_out_proj_weight[b][k],
        ct.layers_self_attn_out_proj_bias[b][k], ct.layers_gamma_1_scale[b][k], ct.layers_norm2_weight[b][k],
        ct.layers_norm2_bias[b][k], ct.layers_linear1_weight[b][k], ct.layers_linear1_bias[b][k],
        ct.layers_linear2_weight[b][k], ct.layers_linear2_bias[b][k], ct.layers_gamma_2_scale[b][k],
        ct.layers_norm_out_weight[b][k], ct.layers_norm_out_bias[b][k], attention_heads, layer_eps, true);
}

void cross_attention_layer(const crosstransformer_base& ct, int b, int k, tensor3d& q, const tensor3d& kv)
{
    common_encoder_layer(q, kv, ct.layers_cross_norm1_weight[b][k], ct.layers_cross_norm1_bias[b][k],
                         ct.layers_cross_norm2_weight[b][k], ct.layers_cross_norm2_bias[b][k],
                         ct.layers_cross_attn_in_proj_weight[b][k], ct.layers_cross_attn_in_proj_bias[b][k],
                         ct.layers_cross_attn_out_proj_weight[b][k], ct.layers_cross_attn_out_proj_bias[b][k],
                         ct.layers_cross_gamma_1_scale[b][k], ct.layers_cross_norm3_weight[b][k],
                         ct.layers_cross_norm3_bias[b][k], ct.layers_cross_linear1_weight[b][k],
                         ct.layers_cross_linear1_bias[b][k], ct.layers_cross_linear2_weight[b][k],
                         ct.layers_cross_linear2_bias[b][k], ct.layers_cross_gamma_2_scale[b][k],
                         ct.layers_cross_norm_out_weight[b][k], ct.layers_cross_norm_out_bias[b][k],
                         attention_heads, layer_eps, false);
}

void apply_crosstransformer(const ht_model& model, tensor3d& x, tensor3d& xt, progress_callback progress,
                            float current_progress, float segment_progress)
{
    const crosstransformer_base& ct = *model.crosstransformer;
    const auto stage = [&](int n) {
        return (static_cast<float>(n) * segment_progress) / static_cast<float>(stage_count) +
               current_progress;
    };

    const Index C = x.dimension(0);
    const Index F = x.dimension(1);
    const Index T1 = x.dimension(2);
    const Index T2 = xt.dimension(2);

    progress(stage(8), "Applying crosstransformer");
    if (C % 4 != 0)
    {
        std::fprintf(stderr, "Cannot use sin/cos positional encoding with odd dimension\n");
        std::exit(1);
    }

    // (C, F, T1) -> (1, F * T1, C), position t * F + f.
    {
        const Eigen::array<Index, 3> order { 1, 2, 0 };
        const Eigen::array<Index, 3> dims { 1, F * T1, C };
        const tensor3d seq = x.shuffle(order).reshape(dims);
        x = layer_norm(seq, ct.norm_in_weight, ct.norm_in_bias, layer_eps) +
            positional_table_2d(static_cast<int>(C), static_cast<int>(F), static_cast<int>(T1));
    }
    progress(stage(8), "Freq (crosstransformer): norm + pos_embed");

    xt = layer_norm(swap_last_two(xt), ct.norm_in_t_weight, ct.norm_in_t_bias, layer_eps) +
         positional_table_1d(static_cast<int>(C), static_cast<int>(T2));
    progress(stage(8), "Time (crosstransformer): norm + pos_embed");

    self_attention_layer(ct, 0, 0, x);
    progress(stage(9), "Freq (crosstransformer): layer 0");
    self_attention_layer(ct, 1, 0, xt);
    progress(stage(10), "Time (crosstransformer): layer 0");

    // Each branch attends to the other's state from before this layer.
    tensor3d x_before = x;
    cross_attention_layer(ct, 0, 0, x, xt);
    progress(stage(11), "Freq (crosstransformer): layer 1");
    cross_attention_layer(ct, 1, 0, xt, x_before);
    progress(stage(12), "Time (crosstransformer): layer 1");

    self_attention_layer(ct, 0, 1, x);
    progress(stage(13), "Freq (crosstransformer): layer 2");
    self_attention_layer(ct, 1, 1, xt);
    progress(stage(14), "Time (crosstransformer): layer 2");

    x_before = x;
    cross_attention_layer(ct, 0, 1, x, xt);
    progress(stage(15), "Freq (crosstransformer): layer 3");
    cross_attention_layer(ct, 1, 1, xt, x_before);
    progress(stage(16), "Time (crosstransformer): layer 3");

    self_attention_layer(ct, 0, 2, x);
    progress(stage(17), "Freq (crosstransformer): layer 4");
    self_attention_layer(ct, 1, 2, xt);
    progress(stage(18), "Time (crosstransformer): layer 4");

    x = swap_last_two(x);
    xt = swap_last_two(xt);
}

} // namespace sepnet
