/*
 * Shapes the weight tensors of the model and maps the record names of a model file to them. The
 * constructor sizes tensors through the make functions; load_htv3_model later gives the shared
 * loader a callback that builds the name table when the file's magic fits. The table holds
 * pointers into the model, so the model must stay in place while it loads. The add and make
 * functions here walk the same fields with the same indices, so a change to a DConv, inner encoder
 * or decoder field belongs in both.
 */
#include "separator/htv3_model.hpp"

#include <iostream>
#include <optional>

namespace sepnet_v3
{

using sepnet::field_table;
using sepnet::new_weight1d;
using sepnet::new_weight3d;
using sepnet::new_weight4d;
using sepnet::new_weight_matrix;
using sepnet::new_weight_vector;

namespace
{

constexpr const char* loader_name = "load_htv3_model";
constexpr std::uint32_t magic_v3 = 0x646D6333; // "3cmd"

std::string num(int n)
{
    return std::to_string(n);
}

// The dconv branches of the first four encoder levels of both paths.
void add_dconv_fields(field_table& f, htv3_model& m)
{
    // i is the encoder level and j the layer of its DConv block. For example
    // encoder.2.dconv.layers.1.0.weight goes to encoder_dconv_layers_0_weight[2][1], so the number
    // in the field name is the last one in the record name.
    for (int i = 0; i < 4; ++i)
    {
        const std::string enc = "encoder." + num(i), tenc = "tencoder." + num(i);
        for (int j = 0; j < 2; ++j)
        {
            const std::string e = enc + ".dconv.layers." + num(j), t = tenc + ".dconv.layers." + num(j);
            f.emplace(e + ".0.weight", &m.encoder_dconv_layers_0_weight[i][j]);
            f.emplace(t + ".0.weight", &m.tencoder_dconv_layers_0_weight[i][j]);
            f.emplace(e + ".0.bias", &m.encoder_dconv_layers_0_bias[i][j]);
            f.emplace(t + ".0.bias", &m.tencoder_dconv_layers_0_bias[i][j]);
            f.emplace(e + ".1.weight", &m.encoder_dconv_layers_1_weight[i][j]);
            f.emplace(t + ".1.weight", &m.tencoder_dconv_layers_1_weight[i][j]);
            f.emplace(e + ".1.bias", &m.encoder_dconv_layers_1_bias[i][j]);
            f.emplace(t + ".1.bias", &m.tencoder_dconv_layers_1_bias[i][j]);
            // The record numbers jump from 1 to 3 and later from 4 to 6: the positions between
            // carry no weights.
            f.emplace(e + ".3.weight", &m.encoder_dconv_layers_3_weight[i][j]);
            f.emplace(t + ".3.weight", &m.tencoder_dconv_layers_3_weight[i][j]);
            f.emplace(e + ".3.bias", &m.encoder_dconv_layers_3_bias[i][j]);
            f.emplace(t + ".3.bias", &m.tencoder_dconv_layers_3_bias[i][j]);
            f.emplace(e + ".4.weight", &m.encoder_dconv_layers_4_weight[i][j]);
            f.emplace(t + ".4.weight", &m.tencoder_dconv_layers_4_weight[i][j]);
            f.emplace(e + ".4.bias", &m.encoder_dconv_layers_4_bias[i][j]);
            f.emplace(t + ".4.bias", &m.tencoder_dconv_layers_4_bias[i][j]);
            f.emplace(e + ".6.scale", &m.encoder_dconv_layers_6_scale[i][j]);
            f.emplace(t + ".6.scale", &m.tencoder_dconv_layers_6_scale[i][j]);
        }
    }
}

// The two innermost encoders, whose dconv branches hold an LSTM and local attention.
void add_inner_encoder_fields(field_table& f, htv3_model& m)
{
    // The time branch has just a convolution at level 4, so these two records are all it gets
    // here.
    f.emplace("tencoder.4.conv.weight", &m.tencoder_4_conv_weight);
    f.emplace("tencoder.4.conv.bias", &m.tencoder_4_conv_bias);
    // The two convolution weights have fields of their own because their ranks differ: level 4
    // still convolves over frequency with a 4-D kernel, level 5 has a 3-D one. Their biases are
    // both vectors and share an array below.
    f.emplace("encoder.4.conv.weight", &m.encoder_4_conv_weight);
    f.emplace("encoder.5.conv.weight", &m.encoder_5_conv_weight);
    for (int e = 0; e < 2; ++e)
    {
        // e = 0 is encoder.4 and e = 1 is encoder.5; both belong to the shared path, so there is
        // no tencoder twin.
        const std::string enc = "encoder." + num(4 + e);
        f.emplace(enc + ".conv.bias", &m.encoder_4_5_conv_bias[e]);
        f.emplace(enc + ".norm1.weight", &m.encoder_4_5_norm1_weight[e]);
        f.emplace(enc + ".norm1.bias", &m.encoder_4_5_norm1_bias[e]);
        f.emplace(enc + ".rewrite.weight", &m.encoder_4_5_rewrite_weight[e]);
        f.emplace(enc + ".rewrite.bias", &m.encoder_4_5_rewrite_bias[e]);
        f.emplace(enc + ".norm2.weight", &m.encoder_4_5_norm2_weight[e]);
        f.emplace(enc + ".norm2.bias", &m.encoder_4_5_norm2_bias[e]);
        for (int j = 0; j < 2; ++j)
        {
            const std::string p = enc + ".dconv.layers." + num(j);
            // Positions 0 and 1 match the plain block. The LSTM and the attention take 3 and 4, so
            // what was 3, 4 and 6 there is 5, 6 and 8 here.
            f.emplace(p + ".0.weight", &m.encoder_4_5_dconv_layers_0_weight[e][j]);
            f.emplace(p + ".0.bias", &m.encoder_4_5_dconv_layers_0_bias[e][j]);
            f.emplace(p + ".1.weight", &m.encoder_4_5_dconv_layers_1_weight[e][j]);
            f.emplace(p + ".1.bias", &m.encoder_4_5_dconv_layers_1_bias[e][j]);
            for (int l = 0; l < 2; ++l)
                for (int d = 0; d < 2; ++d)
                {
                    // Gives _l0, _l0_reverse, _l1 and _l1_reverse, the names PyTorch uses for the
                    // weights of a bidirectional LSTM. The index d = 1 must stay the reverse
                    // direction, as lstm_forward walks backwards for it.
                    const std::string s = "_l" + num(l) + (d == 1 ? "_reverse" : "");
                    f.emplace(p + ".3.lstm.weight_ih" + s,
                              &m.encoder_4_5_dconv_layers_3_lstm_weight_ih[e][j][l][d]);
                    f.emplace(p + ".3.lstm.bias_ih" + s,
                              &m.encoder_4_5_dconv_layers_3_lstm_bias_ih[e][j][l][d]);
                    f.emplace(p + ".3.lstm.weight_hh" + s,
                              &m.encoder_4_5_dconv_layers_3_lstm_weight_hh[e][j][l][d]);
                    f.emplace(p + ".3.lstm.bias_hh" + s,
                              &m.encoder_4_5_dconv_layers_3_lstm_bias_hh[e][j][l][d]);
                }
            f.emplace(p + ".3.linear.weight", &m.encoder_4_5_dconv_layers_3_linear_weight[e][j]);
            f.emplace(p + ".3.linear.bias", &m.encoder_4_5_dconv_layers_3_linear_bias[e][j]);
            f.emplace(p + ".4.content.weight", &m.encoder_4_5_dconv_layers_4_content_weight[e][j]);
            f.emplace(p + ".4.content.bias", &m.encoder_4_5_dconv_layers_4_content_bias[e][j]);
            f.emplace(p + ".4.query.weight", &m.encoder_4_5_dconv_layers_4_query_weight[e][j]);
            f.emplace(p + ".4.query.bias", &m.encoder_4_5_dconv_layers_4_query_bias[e][j]);
            f.emplace(p + ".4.key.weight", &m.encoder_4_5_dconv_layers_4_key_weight[e][j]);
            f.emplace(p + ".4.key.bias", &m.encoder_4_5_dconv_layers_4_key_bias[e][j]);
            f.emplace(p + ".4.query_decay.weight", &m.encoder_4_5_dconv_layers_4_query_decay_weight[e][j]);
            f.emplace(p + ".4.query_decay.bias", &m.encoder_4_5_dconv_layers_4_query_decay_bias[e][j]);
            f.emplace(p + ".4.proj.weight", &m.encoder_4_5_dconv_layers_4_proj_weight[e][j]);
            f.emplace(p + ".4.proj.bias", &m.encoder_4_5_dconv_layers_4_proj_bias[e][j]);
            f.emplace(p + ".5.weight", &m.encoder_4_5_dconv_layers_5_weight[e][j]);
            f.emplace(p + ".5.bias", &m.encoder_4_5_dconv_layers_5_bias[e][j]);
            f.emplace(p + ".6.weight", &m.encoder_4_5_dconv_layers_6_weight[e][j]);
            f.emplace(p + ".6.bias", &m.encoder_4_5_dconv_layers_6_bias[e][j]);
            f.emplace(p + ".8.scale", &m.encoder_4_5_dconv_layers_8_scale[e][j]);
        }
    }
}

void add_decoder_fields(field_table& f, htv3_model& m)
{
    for (int k = 0; k < 4; ++k)
    {
        // The time decoders are numbered one lower, because the frequency side has one more deep
        // decoder: k = 0 pairs decoder.2 with tdecoder.1, and k = 3 pairs decoder.5 with
        // tdecoder.4.
        const std::string dec = "decoder." + num(2 + k), tdec = "tdecoder." + num(1 + k);
        f.emplace(dec + ".conv_tr.weight", &m.decoder_2_5_conv_tr_weight[k]);
        f.emplace(tdec + ".conv_tr.weight", &m.tdecoder_1_4_conv_tr_weight[k]);
        // Biases are vectors in both branches and share one array, with first index 0 for
        // frequency and 1 for time. The weights differ in rank and stay apart.
        f.emplace(dec + ".conv_tr.bias", &m.decoder_tdecoder_conv_tr_bias[0][k]);
        f.emplace(tdec + ".conv_tr.bias", &m.decoder_tdecoder_conv_tr_bias[1][k]);
        f.emplace(dec + ".rewrite.weight", &m.decoder_2_5_rewrite_weight[k]);
        f.emplace(tdec + ".rewrite.weight", &m.tdecoder_1_4_rewrite_weight[k]);
        f.emplace(dec + ".rewrite.bias", &m.decoder_tdecoder_rewrite_bias[0][k]);
        f.emplace(tdec + ".rewrite.bias", &m.decoder_tdecoder_rewrite_bias[1][k]);
    }

    // decoder.0 works on a sequence and decoder.1 on a (C, F, T) tensor, so their weights have
    // separate fields, while the biases and norms in the loop share arrays.
    f.emplace("decoder.0.conv_tr.weight", &m.decoder_0_conv_tr_weight);
    f.emplace("decoder.1.conv_tr.weight", &m.decoder_1_conv_tr_weight);
    f.emplace("decoder.0.rewrite.weight", &m.decoder_0_rewrite_weight);
    f.emplace("decoder.1.rewrite.weight", &m.decoder_1_rewrite_weight);
    for (int lvl = 0; lvl < 2; ++lvl)
    {
        const std::string dec = "decoder." + num(lvl);
        f.emplace(dec + ".conv_tr.bias", &m.decoder_0_1_conv_tr_bias[lvl]);
        f.emplace(dec + ".norm2.weight", &m.decoder_0_1_norm2_weight[lvl]);
        f.emplace(dec + ".norm2.bias", &m.decoder_0_1_norm2_bias[lvl]);
        f.emplace(dec + ".rewrite.bias", &m.decoder_0_1_rewrite_bias[lvl]);
        f.emplace(dec + ".norm1.weight", &m.decoder_0_1_norm1_weight[lvl]);
        f.emplace(dec + ".norm1.bias", &m.decoder_0_1_norm1_bias[lvl]);
    }

    // No rewrite or first norm for this decoder: it starts from the activation of frequency
    // decoder 1, which has been rewritten and gated already.
    f.emplace("tdecoder.0.conv_tr.weight", &m.tdecoder_0_conv_tr_weight);
    f.emplace("tdecoder.0.conv_tr.bias", &m.tdecoder_0_conv_tr_bias);
    f.emplace("tdecoder.0.norm2.weight", &m.tdecoder_0_norm2_weight);
    f.emplace("tdecoder.0.norm2.bias", &m.tdecoder_0_norm2_bias);
}

// Joins the groups into one table. The entries point at members of m, so the table must not be
// used after m is moved or destroyed.
field_table htv3_fields(htv3_model& m)
{
    field_table f;
    sepnet::add_encoder_fields(f, m);
    add_dconv_fields(f, m);
    add_inner_encoder_fields(f, m);
    add_decoder_fields(f, m);
    return f;
}

} // namespace

namespace
{
void make_dconv_weights(htv3_model& m)
{
    for (int i = 0; i < 4; ++i)
    {
        // Channels double with the level: 48, 96, 192, 384. The hidden width c / 4 is then 12, 24,
        // 48 and 96.
        const Eigen::Index c = Eigen::Index(48) << i;
        for (int j = 0; j < 2; ++j)
        {
            // Sizes run output channels, input channels, kernel length: 12 x 48 x 3 at level 0.
            // The frequency and time blocks have equal shapes, so each loop sizes both.
            for (auto* w :
                 { &m.encoder_dconv_layers_0_weight[i][j], &m.tencoder_dconv_layers_0_weight[i][j] })
                *w = new_weight3d(c / 4, c, 3);
            // The bias of the narrowing convolution, and the weight and bias of the norm after it,
            // have one value per hidden channel.
            for (auto* w : { &m.encoder_dconv_layers_0_bias[i][j], &m.tencoder_dconv_layers_0_bias[i][j],
                             &m.encoder_dconv_layers_1_weight[i][j], &m.tencoder_dconv_layers_1_weight[i][j],
                             &m.encoder_dconv_layers_1_bias[i][j], &m.tencoder_dconv_layers_1_bias[i][j] })
                *w = new_weight1d(c / 4);
            // Widens to twice the block's channels, 12 to 96 at level 0, because a gate then
            // halves them back to c.
            for (auto* w :
                 { &m.encoder_dconv_layers_3_weight[i][j], &m.tencoder_dconv_layers_3_weight[i][j] })
                *w = new_weight3d(2 * c, c / 4, 1);
            // The second norm sits before that gate and so needs the doubled width.
            for (auto* w : { &m.encoder_dconv_layers_3_bias[i][j], &m.tencoder_dconv_layers_3_bias[i][j],
                             &m.encoder_dconv_layers_4_weight[i][j], &m.tencoder_dconv_layers_4_weight[i][j],
                             &m.encoder_dconv_layers_4_bias[i][j], &m.tencoder_dconv_layers_4_bias[i][j] })
                *w = new_weight1d(2 * c);
            // The scale applies after the gate, so it has c values and not 2 * c.
            for (auto* w : { &m.encoder_dconv_layers_6_scale[i][j], &m.tencoder_dconv_layers_6_scale[i][j] })
                *w = new_weight1d(c);
        }
    }
}

void make_inner_encoder_weights(htv3_model& m)
{
    // Plain convolutions list the output channels first: 384 channels in, 768 out, kernel 8.
    m.tencoder_4_conv_weight = new_weight3d(768, 384, 8);
    m.tencoder_4_conv_bias = new_weight1d(768);
    // The trailing 1 is the kernel's extent in time; the 8 covers the eight frequency rows left at
    // this level.
    m.encoder_4_conv_weight = new_weight4d(768, 384, 8, 1);
    m.encoder_5_conv_weight = new_weight3d(1536, 768, 4);
    for (int e = 0; e < 2; ++e)
    {
        const Eigen::Index c = e == 0 ? 768 : 1536;
        // 192 at level 4 and 384 at level 5, the same width H that lstm_forward is given.
        const Eigen::Index h = c / 4;
        m.encoder_4_5_conv_bias[e] = new_weight1d(c);
        m.encoder_4_5_norm1_weight[e] = new_weight1d(c);
        m.encoder_4_5_norm1_bias[e] = new_weight1d(c);
        // Twice the channels for the gate at the end of the level, which brings them back to c.
        // The second norm comes before the gate and has the same doubled width.
        m.encoder_4_5_rewrite_weight[e] = new_weight3d(2 * c, c, 1);
        m.encoder_4_5_rewrite_bias[e] = new_weight1d(2 * c);
        m.encoder_4_5_norm2_weight[e] = new_weight1d(2 * c);
        m.encoder_4_5_norm2_bias[e] = new_weight1d(2 * c);
        for (int j = 0; j < 2; ++j)
        {
            m.encoder_4_5_dconv_layers_0_weight[e][j] = new_weight3d(h, c, 3);
            m.encoder_4_5_dconv_layers_0_bias[e][j] = new_weight1d(h);
            m.encoder_4_5_dconv_layers_1_weight[e][j] = new_weight1d(h);
            m.encoder_4_5_dconv_layers_1_bias[e][j] = new_weight1d(h);
            for (int l = 0; l < 2; ++l)
                for (int d = 0; d < 2; ++d)
                {
                    // Layer 1 reads both directions of layer 0.
                    m.encoder_4_5_dconv_layers_3_lstm_weight_ih[e][j][l][d] =
                        new_weight_matrix(4 * h, l == 0 ? h : 2 * h);
                    // Biases are matrices of one column, and lstm_forward reads them through
                    // col(0). The 4 * h rows are the four gate blocks, 768 rows for h = 192.
                    m.encoder_4_5_dconv_layers_3_lstm_bias_ih[e][j][l][d] = new_weight_matrix(4 * h, 1);
                    // The recurrent weight has h columns in both layers, since a direction feeds
                    // back only its own hidden state.
                    m.encoder_4_5_dconv_layers_3_lstm_weight_hh[e][j][l][d] = new_weight_matrix(4 * h, h);
                    m.encoder_4_5_dconv_layers_3_lstm_bias_hh[e][j][l][d] = new_weight_matrix(4 * h, 1);
                }
            // Brings the joined directions, 2 * h wide, back to h, the input width of the
            // attention weights that follow.
            m.encoder_4_5_dconv_layers_3_linear_weight[e][j] = new_weight_matrix(h, 2 * h);
            m.encoder_4_5_dconv_layers_3_linear_bias[e][j] = new_weight_vector(h);
            m.encoder_4_5_dconv_layers_4_content_weight[e][j] = new_weight3d(h, h, 1);
            m.encoder_4_5_dconv_layers_4_content_bias[e][j] = new_weight1d(h);
            m.encoder_4_5_dconv_layers_4_query_weight[e][j] = new_weight3d(h, h, 1);
            m.encoder_4_5_dconv_layers_4_query_bias[e][j] = new_weight1d(h);
            m.encoder_4_5_dconv_layers_4_key_weight[e][j] = new_weight3d(h, h, 1);
            m.encoder_4_5_dconv_layers_4_key_bias[e][j] = new_weight1d(h);
            // 16 outputs whatever h is, unlike the other attention weights, which map h channels
            // to h.
            m.encoder_4_5_dconv_layers_4_query_decay_weight[e][j] = new_weight3d(16, h, 1);
            m.encoder_4_5_dconv_layers_4_query_decay_bias[e][j] = new_weight1d(16);
            m.encoder_4_5_dconv_layers_4_proj_weight[e][j] = new_weight3d(h, h, 1);
            m.encoder_4_5_dconv_layers_4_proj_bias[e][j] = new_weight1d(h);
            // From the hidden width straight to the doubled one: 192 to 1536 at level 4 and 384 to
            // 3072 at level 5. The gate and the scale of c values follow as in the plain block.
            m.encoder_4_5_dconv_layers_5_weight[e][j] = new_weight3d(2 * c, h, 1);
            m.encoder_4_5_dconv_layers_5_bias[e][j] = new_weight1d(2 * c);
            m.encoder_4_5_dconv_layers_6_weight[e][j] = new_weight1d(2 * c);
            m.encoder_4_5_dconv_layers_6_bias[e][j] = new_weight1d(2 * c);
            m.encoder_4_5_dconv_layers_8_scale[e][j] = new_weight1d(c);
        }
    }
}

void make_decoder_weights(htv3_model& m)
{
    for (int k = 0; k < 4; ++k)
    {
        // Input widths are 384, 192, 96 and 48, the reverse of the encoder levels.
        const Eigen::Index in = Eigen::Index(384) >> k;
        const Eigen::Index out = in / 2;
        // Transposed convolutions list the input channels first, the opposite of the plain ones.
        // Halving would give 24 at the last level; the branch outputs have 16 and 8 channels
        // instead, so k = 3 is set by hand.
        m.decoder_2_5_conv_tr_weight[k] = new_weight4d(in, k == 3 ? 16 : out, 8, 1);
        m.tdecoder_1_4_conv_tr_weight[k] = new_weight3d(in, k == 3 ? 8 : out, 8);
        m.decoder_tdecoder_conv_tr_bias[0][k] = new_weight1d(k == 3 ? 16 : out);
        m.decoder_tdecoder_conv_tr_bias[1][k] = new_weight1d(k == 3 ? 8 : out);
        // The rewrite doubles the channels for its gate. At k = 0 that is 768 x 384 with a 3 x 3
        // kernel, and a kernel of 3 in the time branch.
        m.decoder_2_5_rewrite_weight[k] = new_weight4d(2 * in, in, 3, 3);
        m.tdecoder_1_4_rewrite_weight[k] = new_weight3d(2 * in, in, 3);
        m.decoder_tdecoder_rewrite_bias[0][k] = new_weight1d(2 * in);
        m.decoder_tdecoder_rewrite_bias[1][k] = new_weight1d(2 * in);
    }

    // Input first again: 1536 to 768 with kernel 4, then 768 to 384 with a kernel of 8 rows by 1
    // frame.
    m.decoder_0_conv_tr_weight = new_weight3d(1536, 768, 4);
    m.decoder_1_conv_tr_weight = new_weight4d(768, 384, 8, 1);
    for (int lvl = 0; lvl < 2; ++lvl)
    {
        // Output width of the transposed convolution, which its bias and the second norm after it
        // share.
        const Eigen::Index out = lvl == 0 ? 768 : 384;
        m.decoder_0_1_conv_tr_bias[lvl] = new_weight1d(out);
        m.decoder_0_1_norm2_weight[lvl] = new_weight1d(out);
        m.decoder_0_1_norm2_bias[lvl] = new_weight1d(out);
    }
    m.decoder_0_rewrite_weight = new_weight3d(3072, 1536, 3);
    m.decoder_1_rewrite_weight = new_weight4d(1536, 768, 3, 3);
    for (int lvl = 0; lvl < 2; ++lvl)
    {
        // Output width of the rewrite, before the gate halves it; the first norm runs at that
        // point. It is 3072 for decoder 0 and 1536 for decoder 1.
        const Eigen::Index c = lvl == 0 ? 3072 : 1536;
        m.decoder_0_1_rewrite_bias[lvl] = new_weight1d(c);
        m.decoder_0_1_norm1_weight[lvl] = new_weight1d(c);
        m.decoder_0_1_norm1_bias[lvl] = new_weight1d(c);
    }

    // Same widths and kernel length as decoder 1, but over time samples, so the weight is 3-D.
    m.tdecoder_0_conv_tr_weight = new_weight3d(768, 384, 8);
    m.tdecoder_0_conv_tr_bias = new_weight1d(384);
    m.tdecoder_0_norm2_weight = new_weight1d(384);
    m.tdecoder_0_norm2_bias = new_weight1d(384);
}
} // namespace

// The three calls set different fields, so their order does not matter.
htv3_model::htv3_model()
{
    make_dconv_weights(*this);
    make_inner_encoder_weights(*this);
    make_decoder_weights(*this);
}

// model must not be null: it is dereferenced for the table and for missing_records. The return
// value is the loader's own.
bool load_htv3_model(const std::string& path, htv3_model* model, int threads)
{
    const auto fields_for_magic = [model](std::uint32_t magic) -> std::optional<field_table>
    {
        // An empty result tells the loader that this magic has no table here, so a file of another
        // kind is not matched to these fields.
        if (magic != magic_v3)
            return std::nullopt;
        // Printed as soon as the magic matches, before the table exists, so the line does not mean
        // that the weights have loaded.
        std::cout << "Model magic is hybrid v3" << std::endl;
        return htv3_fields(*model);
    };
    return sepnet::load_model_file(path, loader_name, fields_for_magic, model->missing_records, threads);
}

} // namespace sepnet_v3
