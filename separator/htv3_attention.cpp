#include "separator/htv3_attention.hpp"

#include "separator/conv.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace sepnet_v3
{
namespace
{

using Eigen::Index;
using sepnet::tensor1d;
using sepnet::tensor3d;

constexpr int heads = 4;
constexpr float self_score = -100.0f;

struct projections
{
    tensor3d q, k, v, z;
};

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

    const float scale = static_cast<float>(std::sqrt(static_cast<double>(d)));
    // [t + T * s] of one (b, h): scores, then weights, over keys t for query s.
    std::vector<float> w(static_cast<std::size_t>(T * T));
    tensor3d out(B, C, T);
    out.setZero();
    for (Index b = 0; b < B; ++b)
        for (Index h = 0; h < heads; ++h)
        {
            for (Index s = 0; s < T; ++s)
            {
                float* column = w.data() + s * T;
                const float z0 = p.z(b, 4 * h, s);
                const float z1 = p.z(b, 4 * h + 1, s);
                const float z2 = p.z(b, 4 * h + 2, s);
                const float z3 = p.z(b, 4 * h + 3, s);
                for (Index t = 0; t < T; ++t)
                {
                    if (t == s)
                    {
                        column[t] = self_score;
                        continue;
                    }
                    float dot = 0.0f;
                    for (Index c = 0; c < d; ++c)
                        dot += p.k(b, h * d + c, t) * p.q(b, h * d + c, s);
                    const Index n = t > s ? t - s : s - t;
                    const float decay = decay_kernel(0, n) * z0 + decay_kernel(1, n) * z1 +
                                        decay_kernel(2, n) * z2 + decay_kernel(3, n) * z3;
                    column[t] = dot / scale + decay;
                }
                float m = -std::numeric_limits<float>::infinity();
                for (Index t = 0; t < T; ++t)
                    m = std::max(m, column[t]);
                float sum = 0.0f;
                for (Index t = 0; t < T; ++t)
                {
                    column[t] = std::exp(column[t] - m);
                    sum += column[t];
                }
                for (Index t = 0; t < T; ++t)
                    column[t] /= sum;
            }
            for (Index s = 0; s < T; ++s)
            {
                const float* column = w.data() + s * T;
                for (Index t = 0; t < T; ++t)
                {
                    const float weight = column[t];
                    for (Index c = 0; c < d; ++c)
                        out(b, h * d + c, s) += weight * p.v(b, h * d + c, t);
                }
            }
        }

    if (channels == 192)
        x += sepnet::conv1d<192, 192, 1, 1, 0, 1>(out, proj_weight, proj_bias);
    else
        x += sepnet::conv1d<384, 384, 1, 1, 0, 1>(out, proj_weight, proj_bias);
}

} // namespace sepnet_v3
