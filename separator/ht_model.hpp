// Weight record of the hybrid transformer network (4 or 6 sources) and its loader.
#pragma once

#include "separator/crossdomain_weights.hpp"
#include "separator/model_file.hpp"

#include <memory>
#include <string>
#include <vector>

namespace sepnet
{

// Every field is allocated at its 4-source shape by construction (its values are set by the
// loader); the loader re-shapes the last decoder level for 6-source files. Level index i runs 0..3.
struct ht_model
{
    ht_model();
    ht_model(const ht_model&) = delete;
    ht_model& operator=(const ht_model&) = delete;

    bool is_4sources = false;
    // Tensor names of the network that the last load did not find in the file, sorted. A
    // partial file loads; whoever runs the network refuses it (the missing weights are zero).
    std::vector<std::string> missing_records;

    tensor3d encoder_conv_weight[4];
    tensor1d encoder_conv_bias[4];
    tensor3d encoder_rewrite_weight[4];
    tensor1d encoder_rewrite_bias[4];
    tensor3d tencoder_conv_weight[4];
    tensor1d tencoder_conv_bias[4];
    tensor3d tencoder_rewrite_weight[4];
    tensor1d tencoder_rewrite_bias[4];
    tensor4d decoder_conv_tr_weight[4];
    tensor1d decoder_conv_tr_bias[4];
    tensor4d decoder_rewrite_weight[4];
    tensor1d decoder_rewrite_bias[4];
    tensor3d tdecoder_conv_tr_weight[4];
    tensor1d tdecoder_conv_tr_bias[4];
    tensor3d tdecoder_rewrite_weight[4];
    tensor1d tdecoder_rewrite_bias[4];

    // DConv blocks of all four branches, [branch][section][level][layer]: branch 0 frequency,
    // 1 time; section 0 encoder, 1 decoder; level k works on 48 x 2^k channels.
    tensor3d dconv_layers_0_weight[2][2][4][2];
    tensor1d dconv_layers_0_bias[2][2][4][2];
    tensor1d dconv_layers_1_weight[2][2][4][2];
    tensor1d dconv_layers_1_bias[2][2][4][2];
    tensor3d dconv_layers_3_weight[2][2][4][2];
    tensor1d dconv_layers_3_bias[2][2][4][2];
    tensor1d dconv_layers_4_weight[2][2][4][2];
    tensor1d dconv_layers_4_bias[2][2][4][2];
    tensor1d dconv_layers_6_scale[2][2][4][2];

    Eigen::MatrixXf freq_emb_embedding_weight;

    // Declared last so that it is destroyed before the fields above.
    std::unique_ptr<crosstransformer_base> crosstransformer;
};

// Reads a model file into a freshly constructed record. Prints its progress on standard
// output and every failure on standard error; false on any failure. Up to `threads`
// threads widen the records into the fields.
bool load_ht_model(const std::string& path, ht_model* model, int threads = 1);

} // namespace sepnet
