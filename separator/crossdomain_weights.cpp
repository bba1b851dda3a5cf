/*
 * Allocates every weight of the cross-domain transformer at its final shape. The base constructor
 * makes the input norms and the layers of both branches for a given width, and the two subclasses
 * fix that width. The wider model adds the channel samplers around the transformer once its base
 * is built. Matrix weights are shaped (outputs, inputs) and convolution weights (outputs, inputs,
 * kernel), which has to agree with the template arguments where they are applied.
 */
#include "separator/crossdomain_weights.hpp"

namespace sepnet
{

// The caller keeps the second and third sizes at 3 and 4 times the first, since the constructor
// takes each of them as given.
crosstransformer_base::crosstransformer_base(int d_model, int d_model_x3, int d_model_x4)
    : norm_in_weight(new_weight1d(d_model)), norm_in_bias(new_weight1d(d_model)),
      norm_in_t_weight(new_weight1d(d_model)), norm_in_t_bias(new_weight1d(d_model))
{
    const Eigen::Index d = d_model, d3 = d_model_x3, d4 = d_model_x4;
    for (int b = 0; b < 2; ++b)
    {
        for (int k = 0; k < 3; ++k)
        {
            // Query, key and value projections share one matrix, d rows apiece: 1536 x 512 at
            // width 512.
            layers_self_attn_in_proj_weight[b][k] = new_weight_matrix(d3, d);
            layers_self_attn_in_proj_bias[b][k] = new_weight_vector(d3);
            layers_self_attn_out_proj_weight[b][k] = new_weight_matrix(d, d);
            layers_self_attn_out_proj_bias[b][k] = new_weight_vector(d);
            // The feed-forward part widens and then narrows again, so the two shapes mirror each
            // other: 2048 x 512, then 512 x 2048 at width 512.
            layers_linear1_weight[b][k] = new_weight_matrix(d4, d);
            layers_linear1_bias[b][k] = new_weight_vector(d4);
            layers_linear2_weight[b][k] = new_weight_matrix(d, d4);
            layers_linear2_bias[b][k] = new_weight_vector(d);
            layers_norm1_weight[b][k] = new_weight1d(d);
            layers_norm1_bias[b][k] = new_weight1d(d);
            layers_norm2_weight[b][k] = new_weight1d(d);
            layers_norm2_bias[b][k] = new_weight1d(d);
            layers_norm_out_weight[b][k] = new_weight1d(d);
            layers_norm_out_bias[b][k] = new_weight1d(d);
            layers_gamma_1_scale[b][k] = new_weight_vector(d);
            layers_gamma_2_scale[b][k] = new_weight_vector(d);
        }
        // A cross layer has one norm more than a self layer, because its keys come from the other
        // branch and need a norm apart from the queries' own.
        for (int k = 0; k < 2; ++k)
        {
            layers_cross_attn_in_proj_weight[b][k] = new_weight_matrix(d3, d);
            layers_cross_attn_in_proj_bias[b][k] = new_weight_vector(d3);
            layers_cross_attn_out_proj_weight[b][k] = new_weight_matrix(d, d);
            layers_cross_attn_out_proj_bias[b][k] = new_weight_vector(d);
            layers_cross_linear1_weight[b][k] = new_weight_matrix(d4, d);
            layers_cross_linear1_bias[b][k] = new_weight_vector(d4);
            layers_cross_linear2_weight[b][k] = new_weight_matrix(d, d4);
            layers_cross_linear2_bias[b][k] = new_weight_vector(d);
            layers_cross_norm1_weight[b][k] = new_weight1d(d);
            layers_cross_norm1_bias[b][k] = new_weight1d(d);
            layers_cross_norm2_weight[b][k] = new_weight1d(d);
            layers_cross_norm2_bias[b][k] = new_weight1d(d);
            layers_cross_norm3_weight[b][k] = new_weight1d(d);
            layers_cross_norm3_bias[b][k] = new_weight1d(d);
            layers_cross_norm_out_weight[b][k] = new_weight1d(d);
            layers_cross_norm_out_bias[b][k] = new_weight1d(d);
            layers_cross_gamma_1_scale[b][k] = new_weight_vector(d);
            layers_cross_gamma_2_scale[b][k] = new_weight_vector(d);
        }
    }
}

// The samplers have kernel 1, so they change only the channel count: 384 to 512 on the way in and
// back on the way out, with a separate pair for the time branch.
ht_crosstransformer_4s::ht_crosstransformer_4s()
    : crosstransformer_base(512, 1536, 2048), channel_upsampler_weight(new_weight3d(512, 384, 1)),
      channel_upsampler_bias(new_weight1d(512)), channel_downsampler_weight(new_weight3d(384, 512, 1)),
      channel_downsampler_bias(new_weight1d(384)), channel_upsampler_t_weight(new_weight3d(512, 384, 1)),
      channel_upsampler_t_bias(new_weight1d(512)), channel_downsampler_t_weight(new_weight3d(384, 512, 1)),
      channel_downsampler_t_bias(new_weight1d(384))
{
}

// Level 3 of the encoders delivers 48 * 2^3 = 384 channels, already this model's width, so no
// samplers are needed.
ht_crosstransformer_6s::ht_crosstransformer_6s() : crosstransformer_base(384, 1152, 1536) {}

} // namespace sepnet
