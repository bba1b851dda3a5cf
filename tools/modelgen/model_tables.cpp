/*
 * Lists the tensors of three separation networks, each with its name, shape, kind of values and a
 * bound for them; no value is drawn here. model_table picks a builder by model kind, the builder
 * walks the network level by level, and the helpers append to one table_builder whose entries
 * become the result. Entries stand in call order, so moving a call reorders the table. Shapes must
 * chain by hand: a level's input width has to equal the width the level before it gives out, as
 * nothing here checks it.
 */
#include "tools/modelgen/model_tables.hpp"

#include <cmath>

namespace modelgen
{

namespace
{

using dims_t = std::vector<std::int32_t>;

class table_builder
{
public:
    // Kept in the order of the calls, neither sorted nor checked for a name entered twice.
    std::vector<tensor_entry> entries;

    // A layer's weight, drawn within 1/sqrt(fan-in), with its bias drawn within the same bound.
    // Fan-in is every dim but the first: (out, in, kernel...) for convolutions and linear maps;
    // transposed convolutions are stored (in, out, kernel...) and are drawn the same way their
    // framework initialises them, from the second dim on.
    void layer(const std::string& prefix, dims_t weight, const std::string& weight_suffix = ".weight",
               const std::string& bias_suffix = ".bias", std::int32_t bias_length = -1)
    {
        // Starts at 1, so a one-dim weight would get the bound 1. For { 48, 4, 8 } the fan-in is 4
        // * 8 = 32 and the bound about 0.177.
        double fan_in = 1;
        for (std::size_t d = 1; d < weight.size(); ++d)
            fan_in *= weight[d];
        const double bound = 1.0 / std::sqrt(fan_in);
        // Read before the next line moves weight away. Without a bias_length the bias has one
        // value per first dim, which is wrong for a transposed convolution: { 384, 192, 8, 1 }
        // needs 192, so those calls pass it.
        const std::int32_t bias = bias_length > 0 ? bias_length : weight[0];
        entries.push_back({ prefix + weight_suffix, std::move(weight), value_kind::uniform, bound });
        entries.push_back({ prefix + bias_suffix, { bias }, value_kind::uniform, bound });
    }

    void norm(const std::string& prefix, std::int32_t channels)
    {
        entries.push_back({ prefix + ".weight", { channels }, value_kind::norm_weight, 0.05 });
        entries.push_back({ prefix + ".bias", { channels }, value_kind::norm_bias, 0.05 });
    }

    void scale(const std::string& name, std::int32_t channels)
    {
        entries.push_back({ name, { channels }, value_kind::layer_scale, 0.05 });
    }

    // For a tensor without a paired bias, or whose bound does not follow from its own fan-in, such
    // as the LSTM matrices.
    void plain(const std::string& name, dims_t dims, double bound)
    {
        entries.push_back({ name, std::move(dims), value_kind::uniform, bound });
    }
};

// Adds no separator: the prefix has to bring its own dot, and "_l" with 0 gives "_l0".
std::string at(const std::string& prefix, int n)
{
    return prefix + std::to_string(n);
}

// Hybrid transformer DConv block on c channels: a compressing kernel-3 convolution, group
// norm, GELU, a widening 1x1 convolution, group norm, GLU and a layer scale.
void ht_dconv(table_builder& t, const std::string& level_prefix, std::int32_t c)
{
    for (int j = 0; j < 2; ++j)
    {
        // The numbers after the prefix are positions in the block, so 2 and 5 are skipped: the
        // activations there hold no weights. With c = 48 the widths run 48, 6, 96, and the GLU
        // halves 96 back to 48, which is why the scale has c values.
        const std::string p = at(level_prefix + ".dconv.layers.", j);
        t.layer(p + ".0", { c / 8, c, 3 });
        t.norm(p + ".1", c / 8);
        t.layer(p + ".3", { 2 * c, c / 8, 1 });
        t.norm(p + ".4", 2 * c);
        t.scale(p + ".6.scale", c);
    }
}

void transformer_layer(table_builder& t, const std::string& p, bool cross, std::int32_t d)
{
    const std::string attn = cross ? ".cross_attn" : ".self_attn";
    // Query, key and value projections share one matrix, stacked along the first dim, hence 3 * d
    // rows. Its fan-in is still d, so the bound is 1/sqrt(d).
    t.layer(p + attn, { 3 * d, d }, ".in_proj_weight", ".in_proj_bias");
    t.layer(p + attn + ".out_proj", { d, d });
    t.layer(p + ".linear1", { 4 * d, d });
    t.layer(p + ".linear2", { d, 4 * d });
    t.norm(p + ".norm1", d);
    t.norm(p + ".norm2", d);
    // Cross-attention layers carry one norm more than self-attention layers.
    if (cross)
        t.norm(p + ".norm3", d);
    t.norm(p + ".norm_out", d);
    t.scale(p + ".gamma_1.scale", d);
    t.scale(p + ".gamma_2.scale", d);
}

std::vector<tensor_entry> ht_table(int sources)
{
    table_builder t;
    for (int branch = 0; branch < 2; ++branch)
    {
        const std::string enc = branch == 0 ? "encoder." : "tencoder.";
        const std::string dec = branch == 0 ? "decoder." : "tdecoder.";
        const std::int32_t audio_in =
            branch == 0 ? 4 : 2; // real and imaginary parts of 2 channels, or 2 channels
        for (int i = 0; i < 4; ++i)
        {
            // Widths 48, 96, 192, 384; past the first level the input is the previous level's
            // width, c / 2.
            const std::int32_t c = 48 << i;
            const std::int32_t in = i == 0 ? audio_in : c / 2;
            t.layer(at(enc, i) + ".conv", { c, in, 8 });
            t.layer(at(enc, i) + ".rewrite", { 2 * c, c, 1 });
            ht_dconv(t, at(enc, i), c);
        }
        for (int i = 0; i < 4; ++i)
        {
            const std::int32_t c = 384 >> i;
            // The decoder mirrors the encoder, 384 down to 48. Its last level gives every source
            // its own set of channels: with 4 sources 16 in the frequency branch and 8 in the time
            // branch, with 6 sources 24 and 12.
            const std::int32_t out = i < 3 ? c / 2 : (branch == 0 ? 4 : 2) * sources;
            // The transposed convolution's bias has one value per output channel (its second dim).
            if (branch == 0)
            {
                t.layer(at(dec, i) + ".conv_tr", { c, out, 8, 1 }, ".weight", ".bias", out);
                t.layer(at(dec, i) + ".rewrite", { 2 * c, c, 3, 3 });
            }
            else
            {
                t.layer(at(dec, i) + ".conv_tr", { c, out, 8 }, ".weight", ".bias", out);
                t.layer(at(dec, i) + ".rewrite", { 2 * c, c, 3 });
            }
            ht_dconv(t, at(dec, i), c);
        }
    }
    t.plain("freq_emb.embedding.weight", { 512, 48 }, 1.0);

    // The encoders end at 384 channels. At 384 the transformer takes them as they are; at 512 it
    // needs the 1x1 convolutions below to widen its input and narrow its output again.
    const std::int32_t d = sources == 4 ? 512 : 384;
    if (sources == 4)
    {
        for (const std::string suffix : { "", "_t" })
        {
            t.layer("channel_upsampler" + suffix, { 512, 384, 1 });
            t.layer("channel_downsampler" + suffix, { 384, 512, 1 });
        }
    }
    t.norm("crosstransformer.norm_in", d);
    t.norm("crosstransformer.norm_in_t", d);
    // Odd layers attend across the branches: 1 and 3 are cross, 0, 2 and 4 are self.
    for (const std::string branch : { "crosstransformer.layers.", "crosstransformer.layers_t." })
        for (int layer = 0; layer < 5; ++layer)
            transformer_layer(t, at(branch, layer), layer % 2 == 1, d);
    return t.entries;
}

// Hybrid v3 DConv block of the two deepest levels: kernel-3 convolution, group norm, a
// two-layer bidirectional LSTM with its output projection, local attention, a 1x1
// convolution, group norm and a layer scale.
void v3_deep_dconv(table_builder& t, const std::string& level_prefix, std::int32_t c)
{
    const std::int32_t h = c / 4;
    // One bound for all LSTM tensors, from the hidden size rather than each tensor's fan-in: c =
    // 768 gives h = 192 and about 0.072.
    const double lstm_bound = 1.0 / std::sqrt(double(h));
    for (int j = 0; j < 2; ++j)
    {
        const std::string p = at(level_prefix + ".dconv.layers.", j);
        t.layer(p + ".0", { h, c, 3 });
        t.norm(p + ".1", h);
        for (int l = 0; l < 2; ++l)
            for (const std::string direction : { "", "_reverse" })
            {
                const std::string s = at("_l", l) + direction;
                // The four gates' weights are stacked, hence 4 * h rows. The second layer reads
                // both directions of the first, so its input is 2 * h wide.
                t.plain(p + ".3.lstm.weight_ih" + s, { 4 * h, l == 0 ? h : 2 * h }, lstm_bound);
                t.plain(p + ".3.lstm.weight_hh" + s, { 4 * h, h }, lstm_bound);
                t.plain(p + ".3.lstm.bias_ih" + s, { 4 * h }, lstm_bound);
                t.plain(p + ".3.lstm.bias_hh" + s, { 4 * h }, lstm_bound);
            }
        t.layer(p + ".3.linear", { h, 2 * h });
        for (const std::string part : { ".4.content", ".4.query", ".4.key", ".4.proj" })
            t.layer(p + part, { h, h, 1 });
        t.layer(p + ".4.query_decay", { 16, h, 1 });
        t.layer(p + ".5", { 2 * c, h, 1 });
        t.norm(p + ".6", 2 * c);
        t.scale(p + ".8.scale", c);
    }
}

std::vector<tensor_entry> v3_table()
{
    table_builder t;
    for (int branch = 0; branch < 2; ++branch)
    {
        const std::string enc = branch == 0 ? "encoder." : "tencoder.";
        for (int i = 0; i < 4; ++i)
        {
            const std::int32_t c = 48 << i;
            const std::int32_t in = i == 0 ? (branch == 0 ? 4 : 2) : c / 2;
            t.layer(at(enc, i) + ".conv", { c, in, 8 });
            t.layer(at(enc, i) + ".rewrite", { 2 * c, c, 1 });
            // Laid out as in ht_dconv but compressed by 4 instead of 8: c = 48 gives 12 channels,
            // not 6.
            for (int j = 0; j < 2; ++j)
            {
                const std::string p = at(at(enc, i) + ".dconv.layers.", j);
                t.layer(p + ".0", { c / 4, c, 3 });
                t.norm(p + ".1", c / 4);
                t.layer(p + ".3", { 2 * c, c / 4, 1 });
                t.norm(p + ".4", 2 * c);
                t.scale(p + ".6.scale", c);
            }
        }
    }
    // The time branch's last encoder level, then the two shared deep levels.
    t.layer("tencoder.4.conv", { 768, 384, 8 });
    t.layer("encoder.4.conv", { 768, 384, 8, 1 });
    t.layer("encoder.5.conv", { 1536, 768, 4 });
    for (int level = 4; level < 6; ++level)
    {
        const std::int32_t c = level == 4 ? 768 : 1536;
        t.norm(at("encoder.", level) + ".norm1", c);
        t.layer(at("encoder.", level) + ".rewrite", { 2 * c, c, 1 });
        t.norm(at("encoder.", level) + ".norm2", 2 * c);
        v3_deep_dconv(t, at("encoder.", level), c);
    }

    // Decoders: deep levels 0 and 1 of the frequency branch, level 0 of the time branch, then
    // the outer levels of both.
    t.layer("decoder.0.rewrite", { 3072, 1536, 3 });
    // norm1 follows the rewrite and has its 2 * c channels; a GLU halves them to what conv_tr
    // takes in, and norm2 matches conv_tr's output.
    t.norm("decoder.0.norm1", 3072);
    t.layer("decoder.0.conv_tr", { 1536, 768, 4 }, ".weight", ".bias", 768);
    t.norm("decoder.0.norm2", 768);
    t.layer("decoder.1.rewrite", { 1536, 768, 3, 3 });
    t.norm("decoder.1.norm1", 1536);
    t.layer("decoder.1.conv_tr", { 768, 384, 8, 1 }, ".weight", ".bias", 384);
    t.norm("decoder.1.norm2", 384);
    t.layer("tdecoder.0.conv_tr", { 768, 384, 8 }, ".weight", ".bias", 384);
    t.norm("tdecoder.0.norm2", 384);
    for (int k = 0; k < 4; ++k)
    {
        const std::int32_t c = 384 >> k;
        // The last level's 16 and 8 equal what ht_table works out for 4 sources.
        const std::int32_t fout = k < 3 ? c / 2 : 16, tout = k < 3 ? c / 2 : 8;
        // The offsets 2 and 1 skip the deep decoder levels listed above, two in the frequency
        // branch and one in the time branch.
        t.layer(at("decoder.", 2 + k) + ".rewrite", { 2 * c, c, 3, 3 });
        t.layer(at("decoder.", 2 + k) + ".conv_tr", { c, fout, 8, 1 }, ".weight", ".bias", fout);
        t.layer(at("tdecoder.", 1 + k) + ".rewrite", { 2 * c, c, 3 });
        t.layer(at("tdecoder.", 1 + k) + ".conv_tr", { c, tout, 8 }, ".weight", ".bias", tout);
    }
    t.plain("freq_emb.embedding.weight", { 512, 48 }, 1.0);
    return t.entries;
}

} // namespace

std::vector<tensor_entry> model_table(model_kind kind)
{
    // v3 leaves the switch for the return after it, so a value outside the enum also yields the v3
    // table; model_magic falls through the same way, which keeps the two in step.
    switch (kind)
    {
    case model_kind::ht4:
        return ht_table(4);
    case model_kind::ht6:
        return ht_table(6);
    case model_kind::v3:
        break;
    }
    return v3_table();
}

std::uint32_t model_magic(model_kind kind)
{
    switch (kind)
    {
    case model_kind::ht4:
        // The text reads the bytes from the lowest up: 34 63 6D 64 is "4cmd". Only the lowest byte
        // differs between the kinds.
        return 0x646D6334; // "4cmd"
    case model_kind::ht6:
        return 0x646D6336; // "6cmd"
    case model_kind::v3:
        break;
    }
    return 0x646D6333; // "3cmd"
}

} // namespace modelgen
