// Cross-domain transformer at the bottleneck of the hybrid transformer network: both branches
// become sequences of d_model-wide features with sinusoidal position codes and pass five layers
// each (self, cross, self, cross, self), the cross layers attending to the other branch.
#pragma once

#include "separator/chunked_inference.hpp"
#include "separator/ht_model.hpp"
#include "separator/tensor.hpp"

namespace sepnet
{

// x (C, F, T1) -> (1, C, F * T1), position t * F + f; xt (1, C, T2) -> (1, C, T2).
// C must be the model's d_model. Reports 13 progress steps, stages 8 to 18 of 26.
void apply_crosstransformer(const ht_model& model, tensor3d& x, tensor3d& xt, progress_callback progress,
                            float current_progress, float segment_progress);

// One transformer layer, self- or cross-attention. q (1, Lq, C) is replaced by the layer's
// output; k (1, Lk, C) is the other branch for cross-attention and is not read for
// self-attention (q attends to itself), nor are the key-norm weights.
void common_encoder_layer(tensor3d& q, const tensor3d& k, const tensor1d& norm1_weight,
                          const tensor1d& norm1_bias, const tensor1d& norm2_weight,
                          const tensor1d& norm2_bias, const Eigen::MatrixXf& in_proj_weight,
                          const Eigen::VectorXf& in_proj_bias, const Eigen::MatrixXf& out_proj_weight,
                          const Eigen::VectorXf& out_proj_bias, const Eigen::VectorXf& gamma_1_scale,
                          const tensor1d& norm3_weight, const tensor1d& norm3_bias,
                          const Eigen::MatrixXf& linear1_weight, const Eigen::VectorXf& linear1_bias,
                          const Eigen::MatrixXf& linear2_weight, const Eigen::VectorXf& linear2_bias,
                          const Eigen::VectorXf& gamma_2_scale, const tensor1d& norm_out_weight,
                          const tensor1d& norm_out_bias, int heads, float eps, bool self_attention);

// The layers of a model's transformer by branch (0 frequency, 1 time) and index within their
// kind (self 0..2 for layers 0, 2, 4; cross 0..1 for layers 1, 3).
void self_attention_layer(const crosstransformer_base& ct, int branch, int k, tensor3d& q);
void cross_attention_layer(const crosstransformer_base& ct, int branch, int k, tensor3d& q,
                           const tensor3d& kv);

// Position codes in sequence layout. Two-dimensional (1, F * T1, C): frames in the first half of
// the channels, frequency rows in the second. One-dimensional (1, T2, C): cosines in the first
// half, sines in the second. C must be a multiple of 4 (2-D) or at least 4 (1-D).
tensor3d positional_table_2d(int channels, int rows, int frames);
tensor3d positional_table_1d(int channels, int frames);

} // namespace sepnet
