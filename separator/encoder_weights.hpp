// What the weight records of both networks hold alike: the names the last load did not find,
// encoder levels 0 to 3 of both branches (the strided convolution and the 1 x 1 rewrite; each
// network has DConv blocks of its own) and the frequency embedding.
#pragma once

#include "separator/model_file.hpp"

#include <string>
#include <vector>

namespace sepnet
{

// Every field is allocated at its shape by construction (its values are set by the loader).
// Level index i runs 0..3.
struct hybrid_encoder_weights
{
    hybrid_encoder_weights();
    hybrid_encoder_weights(const hybrid_encoder_weights&) = delete;
    hybrid_encoder_weights& operator=(const hybrid_encoder_weights&) = delete;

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

    Eigen::MatrixXf freq_emb_embedding_weight;
};

// The tensor names of those fields: "encoder." / "tencoder." + i + ".conv.weight", ".conv.bias",
// ".rewrite.weight", ".rewrite.bias", and "freq_emb.embedding.weight".
void add_encoder_fields(field_table& fields, hybrid_encoder_weights& weights);

} // namespace sepnet
