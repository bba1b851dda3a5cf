/*
 * Adds local attention over time to x in place. Convolutions of kernel size 1 turn x into queries,
 * keys, content and decay weights; each head of each batch row scores every key against every
 * query, adds the distance terms, takes the softmax and mixes the content. x is written only by
 * the final projection, so all steps before it see the original values.
 */
#include "separator/htv3_attention.hpp"

#include "separator/activations.hpp"
#include "separator/conv.hpp"

#include <cmath>
#include <vector>

namespace sepnet_v3
{
namespace
{

using Eigen::Index;
using sepnet::tensor1d;
using sepnet::tensor3d;

constexpr int heads = 4;
// Replaces the score of a step with itself. Against a competing score of 0 it weighs e^-100, so
// the result is drawn from the other steps.
constexpr float self_score = -100.0f;

// z has 16 channels, four decay weights for each of the four heads: channel 4 * h + f belongs to
// head h and rate f + 1.
struct projections
{
    tensor3d q, k, v, z;
};

// The arguments come in the order content, query, key, decay, but the result is filled as q, k, v,
// z, so the content lands in v.
template <int C>
projections project(const tensor3d& x, const tensor3d& cw, const tensor1d& cb, const tensor3d& qw,
                    const tensor1d& qb, const tensor3d& kw, const tensor1d& kb, const tensor3d& zw,
                    const tensor1d& zb)
{
    return { sepnet::conv1d<C, C, 1, 1, 0, 1>(x, qw, qb), sepnet::conv1d<C, C, 1, 1, 0, 1>(x, kw, kb),
             sepnet::conv1d<C, C, 1, 1, 0, 1>(x, cw, cb), sepnet::conv1d<C, 16, 1, 1, 0, 1>(x, zw, zb) };
}

} // namespace

void local_attention(tensor3d& x, const tensor3d& content_weight, const tensor1d& content_bias,
                     const tensor3d& query_weight, const tensor1d& query_bias, const tensor3d& key_weight,
                     const tensor1d& key_bias, const tensor3d& query_decay_weight,
                     const tensor1d& query_decay_bias, const tensor2d& decay_kernel,
                     const tensor3d& proj_weight, const tensor1d& proj_bias, std::int32_t channels)
{
    // Any channel count other than 192 runs as 384, so x must really have that many channels.
    projections p = channels == 192
                        ? project<192>(x, content_weight, content_bias, query_weight, query_bias, key_weight,
                                       key_bias, query_decay_weight, query_decay_bias)
                        : project<384>(x, content_weight, content_bias, query_weight, query_bias, key_weight,
                                       key_bias, query_decay_weight, query_decay_bias);
    const Index B = x.dimension(0);
    const Index C = x.dimension(1);
    const Index T = x.dimension(2);
    const Index d = C / heads;

    // Half the logistic sigmoid: every decay weight lies in (0, 0.5).
    p.z = 0.5f / (1.0f + (-p.z).exp());

    // d is 48 for 192 channels and 96 for 384, which makes the scale about 6.93 or 9.80.
    const float scale = static_cast<float>(std::sqrt(static_cast<double>(d)));
    // Row f of the decay kernel mirrored about distance 0: [T - 1 + t - s] is the term of
    // rate f + 1 between key t and query s, so a query's terms are one contiguous run.
    const Index span = 2 * T - 1;
    // With T = 3 a row holds the distances 2, 1, 0, 1, 2. Query s = 1 starts at offset T - 1 - s =
    // 1 and reads 1, 0, 1 for keys 0, 1 and 2.
    std::vector<float> mirrored(static_cast<std::size_t>(4 * span));
    for (Index f = 0; f < 4; ++f)
        for (Index i = 0; i < span; ++i)
            mirrored[static_cast<std::size_t>(f * span + i)] =
                decay_kernel(f, i < T ? T - 1 - i : i - (T - 1));

    // One head of one row as a d x T matrix: the scores and the weighted sums are products.
    using strided = Eigen::Map<const Eigen::MatrixXf, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
    // Element (b, c, t) lies at b + B * (c + C * t), so the next channel is B floats away and the
    // next time step B * C.
    const Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic> head_stride(B * C, B);
    const auto head = [&](const tensor3d& t, Index b, Index h)
    { return strided(t.data() + b + B * h * d, d, T, head_stride); };
    Eigen::MatrixXf query(d, T), key(d, T), value(d, T), mixed(d, T);
    // Column s: scores, then weights, over keys t for query s.
    Eigen::MatrixXf w(T, T);
    // Each query's softmax denominator, divided out of its weighted sum.
    Eigen::RowVectorXf sums(T);
    tensor3d out(B, C, T);
    for (Index b = 0; b < B; ++b)
        for (Index h = 0; h < heads; ++h)
        {
            query = head(p.q, b, h);
            key = head(p.k, b, h);
            value = head(p.v, b, h);
            w.noalias() = key.transpose() * query;
            for (Index s = 0; s < T; ++s)
            {
                float* column = w.data() + s * T;
                const float z0 = p.z(b, 4 * h, s);
                const float z1 = p.z(b, 4 * h + 1, s);
                const float z2 = p.z(b, 4 * h + 2, s);
                const float z3 = p.z(b, 4 * h + 3, s);
                const float* k0 = mirrored.data() + (T - 1 - s);
                const float* k1 = k0 + span;
                const float* k2 = k1 + span;
                const float* k3 = k2 + span;
                for (Index t = 0; t < T; ++t)
                    column[t] = column[t] / scale + (k0[t] * z0 + k1[t] * z1 + k2[t] * z2 + k3[t] * z3);
                // Must follow the loop, which would overwrite it, and precede the softmax, which
                // reads the whole column.
                column[s] = self_score;
                sums(s) = sepnet::softmax_numerators(column, T, 1.0f);
            }
            mixed.noalias() = value * w;
            mixed.array().rowwise() /= sums.array();
            Eigen::Map<Eigen::MatrixXf, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>(
                out.data() + b + B * h * d, d, T, head_stride) = mixed;
        }

    if (channels == 192)
        x += sepnet::conv1d<192, 192, 1, 1, 0, 1>(out, proj_weight, proj_bias);
    else
        x += sepnet::conv1d<384, 384, 1, 1, 0, 1>(out, proj_weight, proj_bias);
}

} // namespace sepnet_v3
