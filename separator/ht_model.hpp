// Weight record of the hybrid transformer network (4 or 6 sources) and its loader.
#pragma once

#include "separator/crossdomain_weights.hpp"
#include "separator/encoder_weights.hpp"

#include <memory>
#include <string>

namespace sepnet
{

// Every field is allocated at its 4-source shape by construction (its values are set by the
// loader); the loader re-shapes the last decoder level for 6-source files. Level index i runs
// 0..3. The encoder levels' weights and the frequency embedding are the v3 network's too.
struct ht_model : hybrid_encoder_weights
{
    ht_model();

    bool is_4sources = false;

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

    // Declared last so that it is destroyed before the fields above.
    std::unique_ptr<crosstransformer_base> crosstransformer;
};

// Reads a model file into a freshly constructed record. Prints its progress on standard
// output and every failure on standard error; false on any failure. Up to `threads`
// threads widen the records into the fields.
bool load_ht_model(const std::string& path, ht_model* model, int threads = 1);

} // namespace sepnet
