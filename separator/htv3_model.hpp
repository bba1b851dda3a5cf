// Weight record of the hybrid v3 network (the drum separator) and its loader.
#pragma once

#include "separator/encoder_weights.hpp"

#include <string>

namespace sepnet_v3
{

// Every field is allocated at its fixed shape by construction (its values are set by the
// loader). The outer encoders' convolutions and rewrites and the frequency embedding are those
// of the hybrid transformer's record. Subscripts: i level 0..3 of the outer encoders; j DConv
// layer; e deep level 4 + e (C = 768, 1536; H = C / 4); l LSTM layer; d direction (0 forward,
// 1 reverse); k outer decoder position (frequency level 2 + k, time level 1 + k); b decoder row
// (0 frequency, 1 time); m decoder level 0 or 1.
struct htv3_model : sepnet::hybrid_encoder_weights
{
    htv3_model();

    sepnet::tensor3d encoder_dconv_layers_0_weight[4][2];
    sepnet::tensor3d tencoder_dconv_layers_0_weight[4][2];
    sepnet::tensor1d encoder_dconv_layers_0_bias[4][2];
    sepnet::tensor1d tencoder_dconv_layers_0_bias[4][2];
    sepnet::tensor1d encoder_dconv_layers_1_weight[4][2];
    sepnet::tensor1d tencoder_dconv_layers_1_weight[4][2];
    sepnet::tensor1d encoder_dconv_layers_1_bias[4][2];
    sepnet::tensor1d tencoder_dconv_layers_1_bias[4][2];
    sepnet::tensor3d encoder_dconv_layers_3_weight[4][2];
    sepnet::tensor3d tencoder_dconv_layers_3_weight[4][2];
    sepnet::tensor1d encoder_dconv_layers_3_bias[4][2];
    sepnet::tensor1d tencoder_dconv_layers_3_bias[4][2];
    sepnet::tensor1d encoder_dconv_layers_4_weight[4][2];
    sepnet::tensor1d tencoder_dconv_layers_4_weight[4][2];
    sepnet::tensor1d encoder_dconv_layers_4_bias[4][2];
    sepnet::tensor1d tencoder_dconv_layers_4_bias[4][2];
    sepnet::tensor1d encoder_dconv_layers_6_scale[4][2];
    sepnet::tensor1d tencoder_dconv_layers_6_scale[4][2];

    sepnet::tensor3d tencoder_4_conv_weight;
    sepnet::tensor1d tencoder_4_conv_bias;
    sepnet::tensor4d encoder_4_conv_weight;
    sepnet::tensor3d encoder_5_conv_weight;
    sepnet::tensor1d encoder_4_5_conv_bias[2];
    sepnet::tensor1d encoder_4_5_norm1_weight[2];
    sepnet::tensor1d encoder_4_5_norm1_bias[2];
    sepnet::tensor3d encoder_4_5_rewrite_weight[2];
    sepnet::tensor1d encoder_4_5_rewrite_bias[2];
    sepnet::tensor1d encoder_4_5_norm2_weight[2];
    sepnet::tensor1d encoder_4_5_norm2_bias[2];

    sepnet::tensor3d encoder_4_5_dconv_layers_0_weight[2][2];
    sepnet::tensor1d encoder_4_5_dconv_layers_0_bias[2][2];
    sepnet::tensor1d encoder_4_5_dconv_layers_1_weight[2][2];
    sepnet::tensor1d encoder_4_5_dconv_layers_1_bias[2][2];
    Eigen::MatrixXf encoder_4_5_dconv_layers_3_lstm_weight_ih[2][2][2][2];
    Eigen::MatrixXf encoder_4_5_dconv_layers_3_lstm_bias_ih[2][2][2][2];
    Eigen::MatrixXf encoder_4_5_dconv_layers_3_lstm_weight_hh[2][2][2][2];
    Eigen::MatrixXf encoder_4_5_dconv_layers_3_lstm_bias_hh[2][2][2][2];
    Eigen::MatrixXf encoder_4_5_dconv_layers_3_linear_weight[2][2];
    Eigen::VectorXf encoder_4_5_dconv_layers_3_linear_bias[2][2];
    sepnet::tensor3d encoder_4_5_dconv_layers_4_content_weight[2][2];
    sepnet::tensor1d encoder_4_5_dconv_layers_4_content_bias[2][2];
    sepnet::tensor3d encoder_4_5_dconv_layers_4_query_weight[2][2];
    sepnet::tensor1d encoder_4_5_dconv_layers_4_query_bias[2][2];
    sepnet::tensor3d encoder_4_5_dconv_layers_4_key_weight[2][2];
    sepnet::tensor1d encoder_4_5_dconv_layers_4_key_bias[2][2];
    sepnet::tensor3d encoder_4_5_dconv_layers_4_query_decay_weight[2][2];
    sepnet::tensor1d encoder_4_5_dconv_layers_4_query_decay_bias[2][2];
    sepnet::tensor3d encoder_4_5_dconv_layers_4_proj_weight[2][2];
    sepnet::tensor1d encoder_4_5_dconv_layers_4_proj_bias[2][2];
    sepnet::tensor3d encoder_4_5_dconv_layers_5_weight[2][2];
    sepnet::tensor1d encoder_4_5_dconv_layers_5_bias[2][2];
    sepnet::tensor1d encoder_4_5_dconv_layers_6_weight[2][2];
    sepnet::tensor1d encoder_4_5_dconv_layers_6_bias[2][2];
    sepnet::tensor1d encoder_4_5_dconv_layers_8_scale[2][2];

    sepnet::tensor4d decoder_2_5_conv_tr_weight[4];
    sepnet::tensor3d tdecoder_1_4_conv_tr_weight[4];
    sepnet::tensor1d decoder_tdecoder_conv_tr_bias[2][4];
    sepnet::tensor4d decoder_2_5_rewrite_weight[4];
    sepnet::tensor3d tdecoder_1_4_rewrite_weight[4];
    sepnet::tensor1d decoder_tdecoder_rewrite_bias[2][4];

    sepnet::tensor3d decoder_0_conv_tr_weight;
    sepnet::tensor4d decoder_1_conv_tr_weight;
    sepnet::tensor1d decoder_0_1_conv_tr_bias[2];
    sepnet::tensor1d decoder_0_1_norm2_weight[2];
    sepnet::tensor1d decoder_0_1_norm2_bias[2];
    sepnet::tensor3d decoder_0_rewrite_weight;
    sepnet::tensor4d decoder_1_rewrite_weight;
    sepnet::tensor1d decoder_0_1_rewrite_bias[2];
    sepnet::tensor1d decoder_0_1_norm1_weight[2];
    sepnet::tensor1d decoder_0_1_norm1_bias[2];

    sepnet::tensor3d tdecoder_0_conv_tr_weight;
    sepnet::tensor1d tdecoder_0_conv_tr_bias;
    sepnet::tensor1d tdecoder_0_norm2_weight;
    sepnet::tensor1d tdecoder_0_norm2_bias;
};

// Reads a hybrid v3 model file into a constructed record. Prints its progress on standard
// output and every failure on standard error; false on any failure. Up to `threads`
// threads widen the records into the fields.
bool load_htv3_model(const std::string& path, htv3_model* model, int threads = 1);

} // namespace sepnet_v3
