// Weights of the hybrid transformer's cross-domain transformer. The model record owns one
// object of the subclass that matches its model file; the loader fills it, the transformer
// only reads it.
#pragma once

#include "separator/model_file.hpp"

namespace sepnet
{

class crosstransformer_base
{
public:
    // d_model, 3 x d_model (in-projection rows) and 4 x d_model (feed-forward width).
    crosstransformer_base(int d_model, int d_model_x3, int d_model_x4);
    virtual ~crosstransformer_base() = default;

    crosstransformer_base(const crosstransformer_base&) = delete;
    crosstransformer_base& operator=(const crosstransformer_base&) = delete;

    tensor1d norm_in_weight;
    tensor1d norm_in_bias;
    tensor1d norm_in_t_weight;
    tensor1d norm_in_t_bias;

    // Self-attention layers [branch][k], k = model-file layer / 2 (layers 0, 2, 4); branch 0
    // is the frequency branch, 1 the time branch.
    Eigen::MatrixXf layers_self_attn_in_proj_weight[2][3];
    Eigen::VectorXf layers_self_attn_in_proj_bias[2][3];
    Eigen::MatrixXf layers_self_attn_out_proj_weight[2][3];
    Eigen::VectorXf layers_self_attn_out_proj_bias[2][3];
    Eigen::MatrixXf layers_linear1_weight[2][3];
    Eigen::VectorXf layers_linear1_bias[2][3];
    Eigen::MatrixXf layers_linear2_weight[2][3];
    Eigen::VectorXf layers_linear2_bias[2][3];
    tensor1d layers_norm1_weight[2][3];
    tensor1d layers_norm1_bias[2][3];
    tensor1d layers_norm2_weight[2][3];
    tensor1d layers_norm2_bias[2][3];
    tensor1d layers_norm_out_weight[2][3];
    tensor1d layers_norm_out_bias[2][3];
    Eigen::VectorXf layers_gamma_1_scale[2][3];
    Eigen::VectorXf layers_gamma_2_scale[2][3];

    // Cross-attention layers [branch][k], k = (model-file layer - 1) / 2 (layers 1, 3).
    Eigen::MatrixXf layers_cross_attn_in_proj_weight[2][2];
    Eigen::VectorXf layers_cross_attn_in_proj_bias[2][2];
    Eigen::MatrixXf layers_cross_attn_out_proj_weight[2][2];
    Eigen::VectorXf layers_cross_attn_out_proj_bias[2][2];
    Eigen::MatrixXf layers_cross_linear1_weight[2][2];
    Eigen::VectorXf layers_cross_linear1_bias[2][2];
    Eigen::MatrixXf layers_cross_linear2_weight[2][2];
    Eigen::VectorXf layers_cross_linear2_bias[2][2];
    tensor1d layers_cross_norm1_weight[2][2];
    tensor1d layers_cross_norm1_bias[2][2];
    tensor1d layers_cross_norm2_weight[2][2];
    tensor1d layers_cross_norm2_bias[2][2];
    tensor1d layers_cross_norm3_weight[2][2];
    tensor1d layers_cross_norm3_bias[2][2];
    tensor1d layers_cross_norm_out_weight[2][2];
    tensor1d layers_cross_norm_out_bias[2][2];
    Eigen::VectorXf layers_cross_gamma_1_scale[2][2];
    Eigen::VectorXf layers_cross_gamma_2_scale[2][2];
};

// 4-source model: width 512, with 1 x 1 channel samplers between the 384-channel encoders
// and the transformer.
class ht_crosstransformer_4s : public crosstransformer_base
{
public:
    ht_crosstransformer_4s();

    tensor3d channel_upsampler_weight;
    tensor1d channel_upsampler_bias;
    tensor3d channel_downsampler_weight;
    tensor1d channel_downsampler_bias;
    tensor3d channel_upsampler_t_weight;
    tensor1d channel_upsampler_t_bias;
    tensor3d channel_downsampler_t_weight;
    tensor1d channel_downsampler_t_bias;
};

// 6-source model: width 384, the encoders feed the transformer directly.
class ht_crosstransformer_6s : public crosstransformer_base
{
public:
    ht_crosstransformer_6s();
};

} // namespace sepnet
