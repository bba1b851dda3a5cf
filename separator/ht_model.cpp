/*
 * Builds the hybrid transformer's weight record and fills it from a model file. Construction gives
 * the decoder and DConv tensors their 4-source shapes; load_ht_model then hands load_model_file a
 * callback that picks the variant by magic number, re-shapes what differs, creates the matching
 * transformer and returns a table from record names to field addresses. The order matters: the
 * table points into the model, so the transformer must exist before the table is built, and the
 * model must stay in place until loading ends.
 */
#include "separator/ht_model.hpp"

#include <iostream>
#include <optional>

namespace sepnet
{

namespace
{

constexpr const char* loader_name = "load_ht_model";
// Stored little-endian, the lowest byte 0x34 comes first, which gives the text beside it. The
// 6-source value differs in that byte alone.
constexpr std::uint32_t magic_4sources = 0x646D6334; // "4cmd"
constexpr std::uint32_t magic_6sources = 0x646D6336; // "6cmd"

// Entry s names the tensor at refs[s] in add_dconv_fields, so the two lists must change together.
// Positions 2 and 5 of the block have no entry because no field is registered for them.
const char* const dconv_suffixes[9] = { ".0.weight", ".0.bias",   ".1.weight", ".1.bias", ".3.weight",
                                        ".3.bias",   ".4.weight", ".4.bias",   ".6.scale" };

// index is the number used in the record name, level the slot in the weight arrays; they differ
// for decoders, which count from the deepest level. Decoder 0 with j = 1 registers
// "decoder.0.dconv.layers.1.4.weight" for dconv_layers_4_weight[0][1][3][1].
void add_dconv_fields(field_table& fields, ht_model& m, const std::string& prefix, int branch, int section,
                      int level, int index)
{
    for (int j = 0; j < 2; ++j)
    {
        const std::string base = prefix + std::to_string(index) + ".dconv.layers." + std::to_string(j);
        // Seven of the nine pointers share one type, so two in swapped order would still compile
        // and would tie records to the wrong fields.
        const field_ref refs[9] = {
            &m.dconv_layers_0_weight[branch][section][level][j],
            &m.dconv_layers_0_bias[branch][section][level][j],
            &m.dconv_layers_1_weight[branch][section][level][j],
            &m.dconv_layers_1_bias[branch][section][level][j],
            &m.dconv_layers_3_weight[branch][section][level][j],
            &m.dconv_layers_3_bias[branch][section][level][j],
            &m.dconv_layers_4_weight[branch][section][level][j],
            &m.dconv_layers_4_bias[branch][section][level][j],
            &m.dconv_layers_6_scale[branch][section][level][j],
        };
        for (int s = 0; s < 9; ++s)
            fields.emplace(base + dconv_suffixes[s], refs[s]);
    }
}

// Works on the base type, so both variants share these names; the tensors that only the 4-source
// transformer has are added in ht_fields.
void add_transformer_fields(field_table& fields, crosstransformer_base& t)
{
    fields.emplace("crosstransformer.norm_in.weight", &t.norm_in_weight);
    fields.emplace("crosstransformer.norm_in.bias", &t.norm_in_bias);
    fields.emplace("crosstransformer.norm_in_t.weight", &t.norm_in_t_weight);
    fields.emplace("crosstransformer.norm_in_t.bias", &t.norm_in_t_bias);
    for (int b = 0; b < 2; ++b)
    {
        const std::string branch = b == 0 ? "crosstransformer.layers." : "crosstransformer.layers_t.";
        // Self-attention layers carry the even numbers: k = 0, 1, 2 names layers 0, 2 and 4.
        for (int k = 0; k < 3; ++k)
        {
            const std::string p = branch + std::to_string(2 * k);
            fields.emplace(p + ".self_attn.in_proj_weight", &t.layers_self_attn_in_proj_weight[b][k]);
            fields.emplace(p + ".self_attn.in_proj_bias", &t.layers_self_attn_in_proj_bias[b][k]);
            fields.emplace(p + ".self_attn.out_proj.weight", &t.layers_self_attn_out_proj_weight[b][k]);
            fields.emplace(p + ".self_attn.out_proj.bias", &t.layers_self_attn_out_proj_bias[b][k]);
            fields.emplace(p + ".linear1.weight", &t.layers_linear1_weight[b][k]);
            fields.emplace(p + ".linear1.bias", &t.layers_linear1_bias[b][k]);
            fields.emplace(p + ".linear2.weight", &t.layers_linear2_weight[b][k]);
            fields.emplace(p + ".linear2.bias", &t.layers_linear2_bias[b][k]);
            fields.emplace(p + ".norm1.weight", &t.layers_norm1_weight[b][k]);
            fields.emplace(p + ".norm1.bias", &t.layers_norm1_bias[b][k]);
            fields.emplace(p + ".norm2.weight", &t.layers_norm2_weight[b][k]);
            fields.emplace(p + ".norm2.bias", &t.layers_norm2_bias[b][k]);
            fields.emplace(p + ".norm_out.weight", &t.layers_norm_out_weight[b][k]);
            fields.emplace(p + ".norm_out.bias", &t.layers_norm_out_bias[b][k]);
            fields.emplace(p + ".gamma_1.scale", &t.layers_gamma_1_scale[b][k]);
            fields.emplace(p + ".gamma_2.scale", &t.layers_gamma_2_scale[b][k]);
        }
        // Cross-attention layers carry the odd numbers: k = 0, 1 names layers 1 and 3. Suffixes
        // such as .linear1.weight also occur in the self-attention layers, so the layer number is
        // what keeps those names apart.
        for (int k = 0; k < 2; ++k)
        {
            const std::string p = branch + std::to_string(2 * k + 1);
            fields.emplace(p + ".cross_attn.in_proj_weight", &t.layers_cross_attn_in_proj_weight[b][k]);
            fields.emplace(p + ".cross_attn.in_proj_bias", &t.layers_cross_attn_in_proj_bias[b][k]);
            fields.emplace(p + ".cross_attn.out_proj.weight", &t.layers_cross_attn_out_proj_weight[b][k]);
            fields.emplace(p + ".cross_attn.out_proj.bias", &t.layers_cross_attn_out_proj_bias[b][k]);
            fields.emplace(p + ".linear1.weight", &t.layers_cross_linear1_weight[b][k]);
            fields.emplace(p + ".linear1.bias", &t.layers_cross_linear1_bias[b][k]);
            fields.emplace(p + ".linear2.weight", &t.layers_cross_linear2_weight[b][k]);
            fields.emplace(p + ".linear2.bias", &t.layers_cross_linear2_bias[b][k]);
            fields.emplace(p + ".norm1.weight", &t.layers_cross_norm1_weight[b][k]);
            fields.emplace(p + ".norm1.bias", &t.layers_cross_norm1_bias[b][k]);
            fields.emplace(p + ".norm2.weight", &t.layers_cross_norm2_weight[b][k]);
            fields.emplace(p + ".norm2.bias", &t.layers_cross_norm2_bias[b][k]);
            // A third norm, which the self-attention layers do not have.
            fields.emplace(p + ".norm3.weight", &t.layers_cross_norm3_weight[b][k]);
            fields.emplace(p + ".norm3.bias", &t.layers_cross_norm3_bias[b][k]);
            fields.emplace(p + ".norm_out.weight", &t.layers_cross_norm_out_weight[b][k]);
            fields.emplace(p + ".norm_out.bias", &t.layers_cross_norm_out_bias[b][k]);
            fields.emplace(p + ".gamma_1.scale", &t.layers_cross_gamma_1_scale[b][k]);
            fields.emplace(p + ".gamma_2.scale", &t.layers_cross_gamma_2_scale[b][k]);
        }
    }
}

// The table holds addresses, not copies: it is valid while m stays where it is and its transformer
// is not replaced. m.crosstransformer must already be set, as it is dereferenced below and the
// constructor leaves it null.
field_table ht_fields(ht_model& m)
{
    field_table fields;
    add_encoder_fields(fields, m);
    for (int i = 0; i < 4; ++i)
    {
        const std::string n = std::to_string(i);
        fields.emplace("decoder." + n + ".conv_tr.weight", &m.decoder_conv_tr_weight[i]);
        fields.emplace("decoder." + n + ".conv_tr.bias", &m.decoder_conv_tr_bias[i]);
        fields.emplace("decoder." + n + ".rewrite.weight", &m.decoder_rewrite_weight[i]);
        fields.emplace("decoder." + n + ".rewrite.bias", &m.decoder_rewrite_bias[i]);
        fields.emplace("tdecoder." + n + ".conv_tr.weight", &m.tdecoder_conv_tr_weight[i]);
        fields.emplace("tdecoder." + n + ".conv_tr.bias", &m.tdecoder_conv_tr_bias[i]);
        fields.emplace("tdecoder." + n + ".rewrite.weight", &m.tdecoder_rewrite_weight[i]);
        fields.emplace("tdecoder." + n + ".rewrite.bias", &m.tdecoder_rewrite_bias[i]);
        // Decoder i works on the channels of encoder level 3 - i.
        add_dconv_fields(fields, m, "encoder.", 0, 0, i, i);
        add_dconv_fields(fields, m, "decoder.", 0, 1, 3 - i, i);
        add_dconv_fields(fields, m, "tencoder.", 1, 0, i, i);
        add_dconv_fields(fields, m, "tdecoder.", 1, 1, 3 - i, i);
    }
    add_transformer_fields(fields, *m.crosstransformer);
    // The cast gives null for the 6-source transformer, so a 6-source table has no up- or
    // downsampler names.
    if (auto* t4 = dynamic_cast<ht_crosstransformer_4s*>(m.crosstransformer.get()))
    {
        fields.emplace("channel_upsampler.weight", &t4->channel_upsampler_weight);
        fields.emplace("channel_upsampler.bias", &t4->channel_upsampler_bias);
        fields.emplace("channel_downsampler.weight", &t4->channel_downsampler_weight);
        fields.emplace("channel_downsampler.bias", &t4->channel_downsampler_bias);
        fields.emplace("channel_upsampler_t.weight", &t4->channel_upsampler_t_weight);
        fields.emplace("channel_upsampler_t.bias", &t4->channel_upsampler_t_bias);
        fields.emplace("channel_downsampler_t.weight", &t4->channel_downsampler_t_weight);
        fields.emplace("channel_downsampler_t.bias", &t4->channel_downsampler_t_bias);
    }
    return fields;
}

} // namespace

// Sets shapes only. The transformer is left to the loader, since its type depends on the magic
// number.
ht_model::ht_model()
{
    for (int i = 0; i < 4; ++i)
    {
        // The input widths are 384, 192, 96 and 48 for i = 0 to 3. Each decoder before the last
        // halves its width, which gives the next one's input.
        const Eigen::Index in = Eigen::Index(384) >> i; // decoder i input channels
        const Eigen::Index out = in / 2;                // decoder i output channels (4-source at i = 3)
        // The last decoder delivers all sources side by side: 4 sources x 4 channels = 16 for
        // frequency and 4 x 2 = 8 for time, instead of 48 / 2 = 24.
        const Eigen::Index fout = i == 3 ? 16 : out;
        const Eigen::Index tout = i == 3 ? 8 : out;
        decoder_conv_tr_weight[i] = new_weight4d(in, fout, 8, 1);
        decoder_conv_tr_bias[i] = new_weight1d(fout);
        // The rewrite doubles the channels, 384 to 768 at i = 0 and 48 to 96 at i = 3. Its weight
        // has the output channels first, whereas the transposed convolution above has the input
        // channels first.
        decoder_rewrite_weight[i] = new_weight4d(2 * in, in, 3, 3);
        decoder_rewrite_bias[i] = new_weight1d(2 * in);
        tdecoder_conv_tr_weight[i] = new_weight3d(in, tout, 8);
        tdecoder_conv_tr_bias[i] = new_weight1d(tout);
        tdecoder_rewrite_weight[i] = new_weight3d(2 * in, in, 3);
        tdecoder_rewrite_bias[i] = new_weight1d(2 * in);
    }
    for (int b = 0; b < 2; ++b)
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 2; ++j)
                {
                    // c is 48, 96, 192 or 384 and the hidden width c / 8 is 6, 12, 24 or 48. Layer
                    // 0 narrows c to c / 8, layer 3 widens that to 2 * c, and the scale has one
                    // value for each of the c channels. Branch and section do not affect the
                    // shapes.
                    const Eigen::Index c = Eigen::Index(48) << k;
                    dconv_layers_0_weight[b][s][k][j] = new_weight3d(c / 8, c, 3);
                    dconv_layers_0_bias[b][s][k][j] = new_weight1d(c / 8);
                    dconv_layers_1_weight[b][s][k][j] = new_weight1d(c / 8);
                    dconv_layers_1_bias[b][s][k][j] = new_weight1d(c / 8);
                    dconv_layers_3_weight[b][s][k][j] = new_weight3d(2 * c, c / 8, 1);
                    dconv_layers_3_bias[b][s][k][j] = new_weight1d(2 * c);
                    dconv_layers_4_weight[b][s][k][j] = new_weight1d(2 * c);
                    dconv_layers_4_bias[b][s][k][j] = new_weight1d(2 * c);
                    dconv_layers_6_scale[b][s][k][j] = new_weight1d(c);
                }
}

// The record has to be fresh because the 4-source case does not restore the last decoder's shapes
// after a 6-source load. The callback changes the model before the table exists, so a failure
// after that point leaves a partly set record.
bool load_ht_model(const std::string& path, ht_model* model, int threads)
{
    // Has side effects on the model besides returning the table. An unknown magic returns nullopt
    // before anything in the model is touched.
    const auto fields_for_magic = [model](std::uint32_t magic) -> std::optional<field_table>
    {
        if (magic == magic_4sources)
        {
            model->is_4sources = true;
            std::cout << "Model magic is hybrid transformer 4-source" << std::endl;
        }
        else if (magic == magic_6sources)
        {
            model->is_4sources = false;
            std::cout << "Model magic is hybrid transformer 6-source" << std::endl;
            // Six sources: the last decoders deliver 4 (frequency) and 2 (time) channels per source.
            model->decoder_conv_tr_weight[3] = new_weight4d(48, 24, 8, 1);
            // A bias has one value per output channel, so it grows with its weight: 6 x 4 = 24
            // here and 6 x 2 = 12 for time.
            model->decoder_conv_tr_bias[3] = new_weight1d(24);
            model->tdecoder_conv_tr_weight[3] = new_weight3d(48, 12, 8);
            model->tdecoder_conv_tr_bias[3] = new_weight1d(12);
        }
        else
            return std::nullopt;
        // Releases a transformer from an earlier load first, so that the old and the new one are
        // not held in memory together.
        model->crosstransformer.reset();
        if (model->is_4sources)
            model->crosstransformer = std::make_unique<ht_crosstransformer_4s>();
        else
            model->crosstransformer = std::make_unique<ht_crosstransformer_6s>();
        // Has to come last: the table takes the addresses of the re-shaped tensors and of the
        // transformer just created.
        return ht_fields(*model);
    };
    return load_model_file(path, loader_name, fields_for_magic, model->missing_records, threads);
}

} // namespace sepnet
