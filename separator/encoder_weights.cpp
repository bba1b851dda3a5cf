/*
 * Allocates the encoder weights of both branches and enters them by tensor name in a field table.
 * The table receives the addresses of the record's own members, so the record must stay alive for
 * as long as the table is used.
 */
#include "separator/encoder_weights.hpp"

namespace sepnet
{

hybrid_encoder_weights::hybrid_encoder_weights()
{
    // Input channels of encoder i, frequency and time branch: level 0 takes the spectrum's
    // real and imaginary parts of both channels, or the two channels.
    const Eigen::Index in[2][4] = { { 4, 48, 96, 192 }, { 2, 48, 96, 192 } };
    // Level 2, for example, has c = 192: its convolution is (192, 96, 8) and its rewrite (384,
    // 192, 1) in both branches.
    for (int i = 0; i < 4; ++i)
    {
        const Eigen::Index c = Eigen::Index(48) << i; // encoder i output channels
        encoder_conv_weight[i] = new_weight3d(c, in[0][i], 8);
        encoder_conv_bias[i] = new_weight1d(c);
        // The rewrite makes twice the channels because the GLU after it halves them again.
        encoder_rewrite_weight[i] = new_weight3d(2 * c, c, 1);
        encoder_rewrite_bias[i] = new_weight1d(2 * c);
        tencoder_conv_weight[i] = new_weight3d(c, in[1][i], 8);
        tencoder_conv_bias[i] = new_weight1d(c);
        tencoder_rewrite_weight[i] = new_weight3d(2 * c, c, 1);
        tencoder_rewrite_bias[i] = new_weight1d(2 * c);
    }
    // One row for each of the 512 frequency rows that encoder 0 delivers, as wide as its 48
    // channels.
    freq_emb_embedding_weight = new_weight_matrix(512, 48);
}

void add_encoder_fields(field_table& fields, hybrid_encoder_weights& m)
{
    for (int i = 0; i < 4; ++i)
    {
        const std::string enc = "encoder." + std::to_string(i), tenc = "tencoder." + std::to_string(i);
        fields.emplace(enc + ".conv.weight", &m.encoder_conv_weight[i]);
        fields.emplace(enc + ".conv.bias", &m.encoder_conv_bias[i]);
        fields.emplace(enc + ".rewrite.weight", &m.encoder_rewrite_weight[i]);
        fields.emplace(enc + ".rewrite.bias", &m.encoder_rewrite_bias[i]);
        fields.emplace(tenc + ".conv.weight", &m.tencoder_conv_weight[i]);
        fields.emplace(tenc + ".conv.bias", &m.tencoder_conv_bias[i]);
        fields.emplace(tenc + ".rewrite.weight", &m.tencoder_rewrite_weight[i]);
        fields.emplace(tenc + ".rewrite.bias", &m.tencoder_rewrite_bias[i]);
    }
    fields.emplace("freq_emb.embedding.weight", &m.freq_emb_embedding_weight);
}

} // namespace sepnet
