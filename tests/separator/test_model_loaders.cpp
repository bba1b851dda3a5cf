// Both loaders against small files written by the model-file generator, whose tensor tables
// are its own: which field each name fills and how values are laid out, missing, cut,
// duplicated and refused records, and the messages of each path.
#include "separator/ht_model.hpp"
#include "separator/htv3_model.hpp"
#include "tests/separator/model_test_support.hpp"
#include "tools/modelgen/model_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace
{

using namespace model_test;
using modelgen::model_kind;
using modelgen::write_options;

// ---------------------------------------------------------------------------------------
// Which field a name fills, and how its values are laid out

// A field seen through its own indexing, with its dims padded to four.
struct probe
{
    // The shape check compares all four entries, so a field of lower rank must report 1 in its
    // unused places: a matrix of 512 by 384 gives {512, 384, 1, 1}.
    std::array<Eigen::Index, 4> dims;
    // Takes four indices whatever the field's rank; the overloads below ignore the ones their
    // field lacks, which callers pass as 0. It reads the field when called and holds no copy of
    // it.
    std::function<float(Eigen::Index, Eigen::Index, Eigen::Index, Eigen::Index)> at;
};

// The lambda keeps a reference to the argument, so a probe is valid only while the model that owns
// the field lives. The same holds for the overloads below.
probe of(const sepnet::tensor1d& t)
{
    return { { t.dimension(0), 1, 1, 1 }, [&t](auto i, auto, auto, auto) { return t(i); } };
}
probe of(const sepnet::tensor3d& t)
{
    return { { t.dimension(0), t.dimension(1), t.dimension(2), 1 },
             [&t](auto i, auto j, auto k, auto) { return t(i, j, k); } };
}
probe of(const sepnet::tensor4d& t)
{
    return { { t.dimension(0), t.dimension(1), t.dimension(2), t.dimension(3) },
             [&t](auto i, auto j, auto k, auto l) { return t(i, j, k, l); } };
}
// Reads through m(i, j), so the check depends on row and column numbers and not on the order in
// which Eigen stores a matrix, which is by columns unless asked otherwise.
probe of(const Eigen::MatrixXf& m)
{
    return { { m.rows(), m.cols(), 1, 1 }, [&m](auto i, auto j, auto, auto) { return m(i, j); } };
}
// Vectors need their own overload: Eigen would otherwise convert one into a temporary MatrixXf,
// and the lambda would be left with a reference to an object that is gone once the call returns.
probe of(const Eigen::VectorXf& v)
{
    return { { v.size(), 1, 1, 1 }, [&v](auto i, auto, auto, auto) { return v(i); } };
}

// One row of a placement test: the record's name in the file, and how to reach the field that must
// hold it. The accessor runs after loading, on the loaded model.
template <class Model> struct placement
{
    const char* name;
    std::function<probe(const Model&)> field;
};

// Writes a file of just the listed records and checks that each landed, value for value, in
// the field its row names, with element (i, j, k, l) taken from the record's (i, j, k, l).
template <class Model> void expect_placements(model_kind kind, const std::vector<placement<Model>>& rows)
{
    // The seed is used twice, by the generator to write the file and further down to compute the
    // expected values again. Both uses must see the same number, or every comparison would fail.
    write_options options;
    options.seed = 11;
    for (const auto& row : rows)
        options.only.push_back(row.name);
    const temp_file file = generate(kind, options);
    Model model;
    const load_run run = load(file.path(), model);
    ASSERT_TRUE(run.ok) << run.err;

    // Expected shapes come from the generator's table and not from the model, so a field of the
    // wrong shape can't confirm itself.
    const auto table = modelgen::model_table(kind);
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const auto entry =
            std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.name == row.name; });
        ASSERT_NE(entry, table.end());
        // Padded with ones like the dims of a probe, so a record of shape {384} is expected as
        // {384, 1, 1, 1}, with a count of 384.
        std::array<Eigen::Index, 4> want { 1, 1, 1, 1 };
        std::int64_t count = 1;
        for (std::size_t d = 0; d < entry->dims.size(); ++d)
        {
            want[d] = entry->dims[d];
            count *= entry->dims[d];
        }
        // The values depend on the entry, the seed and the count, so this call gives back what was
        // written for the record without reading the file.
        const std::vector<std::uint16_t> values = modelgen::tensor_values(*entry, options.seed, count);
        const probe p = row.field(model);
        // Must stay an assertion that ends the test: the loops below index the field with the
        // record's dims and would read outside a smaller field.
        ASSERT_EQ(p.dims, want);
        std::int64_t at = 0;
        int wrong = 0;
        // The last index runs fastest, as in the file. For a record of {48, 24, 8} element (0, 1,
        // 0) is value 8 and element (1, 0, 0) is value 24 * 8 = 192, so swapped axes show up as
        // wrong values even where the shape happens to agree.
        for (Eigen::Index i = 0; i < want[0]; ++i)
            for (Eigen::Index j = 0; j < want[1]; ++j)
                for (Eigen::Index k = 0; k < want[2]; ++k)
                    for (Eigen::Index l = 0; l < want[3]; ++l)
                        wrong += p.at(i, j, k, l) != sepnet::half_to_float(values[std::size_t(at++)]);
        // Mismatches are counted and reported once for each record, as a wrong layout would
        // otherwise print a failure for thousands of elements.
        EXPECT_EQ(wrong, 0);
    }
}

// Gives the part of the transformer that both hybrid transformer kinds have. It follows the
// pointer without a check, so the model must already hold a transformer.
const sepnet::crosstransformer_base& transformer(const sepnet::ht_model& m)
{
    return *m.crosstransformer;
}
// For models loaded from a four-source file only. The cast is to a reference, so a transformer of
// another type throws std::bad_cast, which fails the test instead of reading the wrong object.
const sepnet::ht_crosstransformer_4s& transformer_4s(const sepnet::ht_model& m)
{
    return dynamic_cast<const sepnet::ht_crosstransformer_4s&>(*m.crosstransformer);
}

// DConv fields are indexed by branch (1 for names with a leading t), encoder or decoder, level,
// and DConv layer: tencoder.1.dconv.layers.1 is [1][0][1][1]. Transformer fields take the branch
// (1 for layers_t) and then half the layer number, rounded down, because even layers are
// self-attention and odd ones cross-attention with fields of their own: layers.4 is [0][2] of the
// first sort, layers_t.3 is [1][1] of the second.
TEST(ModelLoaders, FourSourceNamesFillTheirFields)
{
    using M = sepnet::ht_model;
    expect_placements<M>(
        model_kind::ht4,
        {
            { "encoder.0.conv.weight", [](const M& m) { return of(m.encoder_conv_weight[0]); } },
            { "tencoder.2.conv.bias", [](const M& m) { return of(m.tencoder_conv_bias[2]); } },
            { "encoder.3.rewrite.weight", [](const M& m) { return of(m.encoder_rewrite_weight[3]); } },
            { "decoder.1.rewrite.weight", [](const M& m) { return of(m.decoder_rewrite_weight[1]); } },
            { "decoder.3.conv_tr.weight", [](const M& m) { return of(m.decoder_conv_tr_weight[3]); } },
            { "tdecoder.2.conv_tr.weight", [](const M& m) { return of(m.tdecoder_conv_tr_weight[2]); } },
            { "tdecoder.0.rewrite.bias", [](const M& m) { return of(m.tdecoder_rewrite_bias[0]); } },
            // Decoder i works on the channels of level 3 - i.
            { "decoder.0.dconv.layers.1.3.weight",
              [](const M& m) { return of(m.dconv_layers_3_weight[0][1][3][1]); } },
            { "tdecoder.3.dconv.layers.0.0.weight",
              [](const M& m) { return of(m.dconv_layers_0_weight[1][1][0][0]); } },
            { "encoder.2.dconv.layers.0.6.scale",
              [](const M& m) { return of(m.dconv_layers_6_scale[0][0][2][0]); } },
            { "tencoder.1.dconv.layers.1.4.bias",
              [](const M& m) { return of(m.dconv_layers_4_bias[1][0][1][1]); } },
            { "decoder.2.dconv.layers.0.1.weight",
              [](const M& m) { return of(m.dconv_layers_1_weight[0][1][1][0]); } },
            { "freq_emb.embedding.weight", [](const M& m) { return of(m.freq_emb_embedding_weight); } },
            { "crosstransformer.norm_in_t.bias",
              [](const M& m) { return of(transformer(m).norm_in_t_bias); } },
            { "crosstransformer.layers.4.self_attn.in_proj_weight",
              [](const M& m) { return of(transformer(m).layers_self_attn_in_proj_weight[0][2]); } },
            { "crosstransformer.layers.2.gamma_2.scale",
              [](const M& m) { return of(transformer(m).layers_gamma_2_scale[0][1]); } },
            { "crosstransformer.layers_t.0.norm_out.weight",
              [](const M& m) { return of(transformer(m).layers_norm_out_weight[1][0]); } },
            { "crosstransformer.layers_t.1.linear2.weight",
              [](const M& m) { return of(transformer(m).layers_cross_linear2_weight[1][0]); } },
            { "crosstransformer.layers_t.3.norm3.bias",
              [](const M& m) { return of(transformer(m).layers_cross_norm3_bias[1][1]); } },
            { "crosstransformer.layers.3.cross_attn.in_proj_bias",
              [](const M& m) { return of(transformer(m).layers_cross_attn_in_proj_bias[0][1]); } },
            { "channel_upsampler.bias",
              [](const M& m) { return of(transformer_4s(m).channel_upsampler_bias); } },
            { "channel_downsampler_t.weight",
              [](const M& m) { return of(transformer_4s(m).channel_downsampler_t_weight); } },
        });
}

// The model type and the load call are the same as for four sources, so the loader learns the kind
// from the file alone. The last decoder's transposed convolutions matter most here, since their
// shape differs between the kinds: 24 against 16 in the second dimension of the spectral weight.
TEST(ModelLoaders, SixSourceNamesFillTheirFields)
{
    using M = sepnet::ht_model;
    expect_placements<M>(
        model_kind::ht6,
        {
            { "decoder.3.conv_tr.weight", [](const M& m) { return of(m.decoder_conv_tr_weight[3]); } },
            { "decoder.3.conv_tr.bias", [](const M& m) { return of(m.decoder_conv_tr_bias[3]); } },
            { "tdecoder.3.conv_tr.weight", [](const M& m) { return of(m.tdecoder_conv_tr_weight[3]); } },
            { "tdecoder.3.conv_tr.bias", [](const M& m) { return of(m.tdecoder_conv_tr_bias[3]); } },
            { "crosstransformer.layers_t.0.linear1.weight",
              [](const M& m) { return of(transformer(m).layers_linear1_weight[1][0]); } },
            { "crosstransformer.layers.1.cross_attn.out_proj.weight",
              [](const M& m) { return of(transformer(m).layers_cross_attn_out_proj_weight[0][0]); } },
        });
}

// Many fields cover only some levels, so their first index is the level minus the first one
// covered: encoder.5 is [1] in an encoder_4_5 field. Fields shared by both decoders take the
// branch first, then the level counted from 2 for decoder and from 1 for tdecoder, so decoder.5 is
// [0][3] and tdecoder.4 is [1][3]. LSTM fields go by level, DConv layer, LSTM layer and direction:
// encoder.5, layers.0, l1_reverse is [1][0][1][1].
TEST(ModelLoaders, HybridV3NamesFillTheirFields)
{
    using M = sepnet_v3::htv3_model;
    expect_placements<M>(
        model_kind::v3,
        {
            { "encoder.1.conv.weight", [](const M& m) { return of(m.encoder_conv_weight[1]); } },
            { "tencoder.0.conv.weight", [](const M& m) { return of(m.tencoder_conv_weight[0]); } },
            { "tencoder.3.dconv.layers.1.0.weight",
              [](const M& m) { return of(m.tencoder_dconv_layers_0_weight[3][1]); } },
            { "encoder.2.dconv.layers.0.3.weight",
              [](const M& m) { return of(m.encoder_dconv_layers_3_weight[2][0]); } },
            { "tencoder.4.conv.weight", [](const M& m) { return of(m.tencoder_4_conv_weight); } },
            { "encoder.4.conv.weight", [](const M& m) { return of(m.encoder_4_conv_weight); } },
            { "encoder.5.conv.bias", [](const M& m) { return of(m.encoder_4_5_conv_bias[1]); } },
            { "encoder.4.norm2.weight", [](const M& m) { return of(m.encoder_4_5_norm2_weight[0]); } },
            { "encoder.4.dconv.layers.1.3.lstm.weight_ih_l0",
              [](const M& m) { return of(m.encoder_4_5_dconv_layers_3_lstm_weight_ih[0][1][0][0]); } },
            { "encoder.4.dconv.layers.1.3.lstm.weight_ih_l0_reverse",
              [](const M& m) { return of(m.encoder_4_5_dconv_layers_3_lstm_weight_ih[0][1][0][1]); } },
            { "encoder.5.dconv.layers.1.3.lstm.weight_ih_l1",
              [](const M& m) { return of(m.encoder_4_5_dconv_layers_3_lstm_weight_ih[1][1][1][0]); } },
            { "encoder.5.dconv.layers.0.3.lstm.bias_hh_l1_reverse",
              [](const M& m) { return of(m.encoder_4_5_dconv_layers_3_lstm_bias_hh[1][0][1][1]); } },
            { "encoder.4.dconv.layers.0.3.linear.bias",
              [](const M& m) { return of(m.encoder_4_5_dconv_layers_3_linear_bias[0][0]); } },
            { "encoder.5.dconv.layers.1.4.query_decay.weight",
              [](const M& m) { return of(m.encoder_4_5_dconv_layers_4_query_decay_weight[1][1]); } },
            { "encoder.4.dconv.layers.1.8.scale",
              [](const M& m) { return of(m.encoder_4_5_dconv_layers_8_scale[0][1]); } },
            { "decoder.5.conv_tr.bias",
              [](const M& m) { return of(m.decoder_tdecoder_conv_tr_bias[0][3]); } },
            { "tdecoder.4.conv_tr.bias",
              [](const M& m) { return of(m.decoder_tdecoder_conv_tr_bias[1][3]); } },
            { "decoder.2.rewrite.bias",
              [](const M& m) { return of(m.decoder_tdecoder_rewrite_bias[0][0]); } },
            { "tdecoder.1.rewrite.weight", [](const M& m) { return of(m.tdecoder_1_4_rewrite_weight[0]); } },
            { "decoder.3.conv_tr.weight", [](const M& m) { return of(m.decoder_2_5_conv_tr_weight[1]); } },
            { "decoder.1.norm1.weight", [](const M& m) { return of(m.decoder_0_1_norm1_weight[1]); } },
            { "decoder.0.norm2.bias", [](const M& m) { return of(m.decoder_0_1_norm2_bias[0]); } },
            { "tdecoder.0.norm2.bias", [](const M& m) { return of(m.tdecoder_0_norm2_bias); } },
            { "freq_emb.embedding.weight", [](const M& m) { return of(m.freq_emb_embedding_weight); } },
        });
}

// ---------------------------------------------------------------------------------------
// Small files: every other path through the loaders

enum class loader
{
    // Kept apart from the kind of the file, because several cases hand a file of one network to
    // the loader of the other.
    ht,
    v3
};

// One generated file, the loader it goes to and everything that loader must report. The messages
// are compared as exact text, so a change of wording in a loader has to be made here too.
struct file_case
{
    const char* label;
    loader use;
    model_kind kind;
    write_options options;
    bool ok;
    std::string err;     // whole standard error
    std::string summary; // closing line without the time; empty when there is none
};

// Limits the file to the named records of the kind's table. The helpers below take such options by
// value and return them, so that calls can be nested within a table row.
write_options only(std::vector<std::string> names)
{
    write_options o;
    o.only = std::move(names);
    return o;
}

// Gives listed records a shape other than the table's. The name stays a known one, so what is
// tested is the loader's check of the shape and not its search for the name.
write_options with_dims(write_options o, std::vector<modelgen::named_dims> dims)
{
    o.dims = std::move(dims);
    return o;
}

// Adds records on top of those chosen from the table. This is how a file gets a name its kind does
// not have, or the same name a second time.
write_options with_extra(write_options o, std::vector<modelgen::named_dims> extra)
{
    o.extra = std::move(extra);
    return o;
}

// Leaves out the table's records but not the extra ones: combined with with_extra, the file holds
// the magic followed by just the extra records.
write_options magic_only()
{
    write_options o;
    o.magic_only = true;
    return o;
}

TEST(ModelLoaders, SmallFilesLoadOrFailWithTheirMessages)
{
    // Each loader prints this line before it looks at the file, so it opens the expected errors of
    // successful and failed loads alike.
    const std::string ht = "load_ht_model: loading model\n";
    const std::string v3 = "load_htv3_model: loading model\n";
    // Sizes in the closing lines count two bytes for each value and 1048576 bytes to the MB. The
    // two hybrid transformer records with changed ranks have 384 * 192 * 8 + 48 * 4 * 8 = 591360
    // values, or 1182720 bytes, shown as 1.13. Trailing dims of 1 may be present or absent, which
    // is why { 768, 1 } fits a field of one dimension. A record present twice is counted twice,
    // and its 1536 bytes round to 0.00.
    const file_case cases[] = {
        { "magic alone, hybrid transformer", loader::ht, model_kind::ht4, magic_only(), true, ht,
          "Loaded model (0 tensors,   0.00 MB)" },
        { "magic alone, hybrid v3", loader::v3, model_kind::v3, magic_only(), true, v3,
          "Loaded model (0 tensors,   0.00 MB)" },
        { "four-source file to the v3 loader", loader::v3, model_kind::ht4, only({ "encoder.0.conv.bias" }),
          false, v3 + "load_htv3_model: invalid model data (bad magic)\n", "" },
        { "six-source file to the v3 loader", loader::v3, model_kind::ht6, magic_only(), false,
          v3 + "load_htv3_model: invalid model data (bad magic)\n", "" },
        { "v3 file to the hybrid transformer loader", loader::ht, model_kind::v3, magic_only(), false,
          ht + "load_ht_model: invalid model data (bad magic)\n", "" },
        { "channel sampler in a six-source file", loader::ht, model_kind::ht6,
          with_extra(only({ "encoder.0.conv.bias" }), { { "channel_upsampler.weight", { 512, 384, 1 } } }),
          false, ht + "load_ht_model: failed to load channel_upsampler.weight\n", "" },
        { "six-source last decoder in a four-source file", loader::ht, model_kind::ht4,
          with_dims(only({ "decoder.3.conv_tr.weight" }),
                    { { "decoder.3.conv_tr.weight", { 48, 24, 8, 1 } } }),
          false,
          ht + "load_single_tensor4d: tensor 'decoder.3.conv_tr.weight' has wrong size in model file\n"
               "load_single_tensor4d: model file shape: [48, 24, 8, 1], model shape: [48, 16, 8, 1]\n"
               "load_ht_model: failed to load decoder.3.conv_tr.weight\n",
          "" },
        { "cross-attention suffix on a self-attention layer", loader::ht, model_kind::ht4,
          with_extra(magic_only(), { { "crosstransformer.layers.2.norm3.bias", { 512 } } }), false,
          ht + "load_ht_model: failed to load crosstransformer.layers.2.norm3.bias\n", "" },
        { "transformer name in a v3 file", loader::v3, model_kind::v3,
          with_extra(magic_only(), { { "crosstransformer.norm_in.weight", { 512 } } }), false,
          v3 + "load_htv3_model: failed to load crosstransformer.norm_in.weight\n", "" },
        { "DConv sublayer the v3 level lacks", loader::v3, model_kind::v3,
          with_extra(magic_only(), { { "encoder.0.dconv.layers.0.2.weight", { 12 } } }), false,
          v3 + "load_htv3_model: failed to load encoder.0.dconv.layers.0.2.weight\n", "" },
        { "v3 level 5 data in the level 4 field", loader::v3, model_kind::v3,
          with_dims(only({ "encoder.4.conv.weight" }), { { "encoder.4.conv.weight", { 1536, 768, 4 } } }),
          false,
          v3 + "load_single_tensor4d: tensor 'encoder.4.conv.weight' has wrong size in model file\n"
               "load_single_tensor4d: model file shape: [1536, 768, 4, 1], model shape: [768, 384, 8, 1]\n"
               "load_htv3_model: failed to load encoder.4.conv.weight\n",
          "" },
        { "3-D and 4-D records for 4-D and 3-D fields", loader::ht, model_kind::ht4,
          with_dims(only({ "decoder.0.conv_tr.weight", "encoder.0.conv.weight" }),
                    { { "decoder.0.conv_tr.weight", { 384, 192, 8 } },
                      { "encoder.0.conv.weight", { 48, 4, 8, 1 } } }),
          true, ht, "Loaded model (2 tensors,   1.13 MB)" },
        { "v3 records with fewer and more dims", loader::v3, model_kind::v3,
          with_dims(only({ "encoder.4.conv.weight", "encoder.4.dconv.layers.0.3.lstm.bias_ih_l0" }),
                    { { "encoder.4.conv.weight", { 768, 384, 8 } },
                      { "encoder.4.dconv.layers.0.3.lstm.bias_ih_l0", { 768, 1 } } }),
          true, v3, "Loaded model (2 tensors,   4.50 MB)" },
        { "record of five dims", loader::ht, model_kind::ht4,
          with_dims(only({ "encoder.0.conv.bias" }), { { "encoder.0.conv.bias", { 48, 1, 1, 1, 1 } } }),
          false, ht + "load_ht_model: record header has 5 dims, at most 4 are allowed\n", "" },
        { "record present twice", loader::v3, model_kind::v3,
          with_extra(only({ "tdecoder.0.norm2.bias" }), { { "tdecoder.0.norm2.bias", { 384 } } }), true, v3,
          "Loaded model (2 tensors,   0.00 MB)" },
        { "magic of no network", loader::ht, model_kind::ht4,
          []
          {
              write_options o = magic_only();
              // With no records in the file, the magic is the only thing the loader can object to.
              o.magic = 0x646D6335;
              return o;
          }(),
          false, ht + "load_ht_model: invalid model data (bad magic)\n", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        const temp_file file = generate(c.kind, c.options);
        load_run run;
        // Expected start of standard output, which depends on the loader and, for the hybrid
        // transformer, on the number of sources. It is compared only when the load should succeed.
        std::string lines;
        if (c.use == loader::ht)
        {
            // A new model for each case, so values and missing names from an earlier file can't
            // hide a failure.
            sepnet::ht_model model;
            run = load(file.path(), model);
            lines = c.kind == model_kind::ht6 ? ht_lines_6s : ht_lines_4s;
        }
        else
        {
            sepnet_v3::htv3_model model;
            run = load(file.path(), model);
            lines = v3_lines;
        }
        EXPECT_EQ(run.ok, c.ok);
        EXPECT_EQ(run.err, c.err);
        if (c.ok)
        {
            // Only the start is compared as it stands; the closing line contains a time that
            // varies from run to run, so summary_of takes that out before the second comparison.
            EXPECT_EQ(run.out.substr(0, lines.size()), lines);
            EXPECT_EQ(summary_of(run.out), c.summary);
        }
        else
        {
            // A refused file must not also announce success.
            EXPECT_EQ(run.out.find("Loaded model"), std::string::npos);
        }
    }
}

// These files are spelled out byte by byte because they are malformed in ways that the generator's
// options are not used for here. After the four bytes of the magic a record has its number of
// dims, the length of its name and the dims, as little-endian 32-bit integers, then the name and
// the values. The empty-name row is thus a complete record: one dim of 4, no name, and eight bytes
// for four values.
TEST(ModelLoaders, FilesThatAreNoModelFiles)
{
    const struct
    {
        const char* label;
        std::vector<unsigned char> bytes; // empty with `missing`: no file at all
        bool missing;
        // Start of standard output. It shows how far the loader got: a short file stops at the
        // magic check, while a bad record is met only after the lines for a recognised model.
        std::string out;
        // Whole standard error, where PATH stands for the temporary file's name, known only once
        // the test runs.
        std::string err;
    } cases[] = {
        { "no such file",
          {},
          true,
          "Loading model_file... \n",
          "load_ht_model: loading model\nload_ht_model: failed to open PATH\n" },
        { "shorter than the magic",
          { 0x34, 0x63, 0x6D },
          false,
          "Loading model_file... \nChecking the magic of model_file\n",
          "load_ht_model: loading model\nload_ht_model: invalid model data (bad magic)\n" },
        { "negative name length",
          { 0x34, 0x63, 0x6D, 0x64, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0 },
          false,
          ht_lines_4s,
          "load_ht_model: loading model\n"
          "load_ht_model: record header has a name length of -1 bytes, allowed are 0 to 1024\n" },
        { "empty name",
          { 0x34, 0x63, 0x6D, 0x64, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
          false,
          ht_lines_4s,
          "load_ht_model: loading model\nload_ht_model: failed to load \n" },
        { "record cut inside its header",
          { 0x34, 0x63, 0x6D, 0x64, 3, 0, 0, 0, 4, 0, 0, 0, 48 },
          false,
          ht_lines_4s,
          "load_ht_model: loading model\n"
          "load_ht_model: the model file ends inside a record header: it is cut short\n" },
        { "magic and five bytes",
          { 0x34, 0x63, 0x6D, 0x64, 1, 2, 3, 4, 5 },
          false,
          ht_lines_4s,
          "load_ht_model: loading model\n"
          "load_ht_model: the model file ends inside a record header: it is cut short\n" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        temp_file file;
        if (!c.missing)
        {
            // The stream lives in this block so that it is closed, and its bytes are flushed,
            // before the loader opens the file. Binary mode keeps the bytes from being translated
            // on any platform.
            std::ofstream out(file.path(), std::ios::binary);
            out.write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        }
        sepnet::ht_model model;
        const load_run run = load(file.path(), model);
        std::string err = c.err;
        // The row is constant, so the path is put into a copy. Only the row with no file has the
        // placeholder; the others pass through unchanged.
        if (const auto at = err.find("PATH"); at != std::string::npos)
            err.replace(at, 4, file.path());
        // Success is expected only of a row whose output includes the closing line.
        EXPECT_EQ(run.ok, c.out.find("Loaded model") != std::string::npos);
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
    }
}

// A file that lacks records loads, but names what it lacks (the driver refuses it); what it
// did not supply stays zero, never unset memory. A file that ends inside a record is refused.
template <class Model>
void expect_gaps_are_zero(model_kind kind, const std::string& kept, const std::string& absent,
                          std::function<probe(const Model&)> kept_field)
{
    write_options options;
    options.only = { kept };
    const temp_file file = generate(kind, options);
    Model model;
    const load_run run = load(file.path(), model);
    ASSERT_TRUE(run.ok) << run.err;
    EXPECT_NE(summary_of(run.out).find("(1 tensors,"), std::string::npos) << run.out;
    // One record was supplied, so all the others in the table must be listed. The count catches
    // names that are left out or listed twice, which the two searches below would not notice.
    EXPECT_EQ(model.missing_records.size(), modelgen::model_table(kind).size() - 1);
    // A binary search works only on sorted names, so the loader has to leave missing_records in
    // ascending order.
    EXPECT_TRUE(std::binary_search(model.missing_records.begin(), model.missing_records.end(), absent));
    EXPECT_FALSE(std::binary_search(model.missing_records.begin(), model.missing_records.end(), kept));

    // Every field but the one stays as construction left it: zero.
    const probe k = kept_field(model);
    // Counting over all fields shows that the record reached one field and no second one. The
    // check of the kept field after it shows that this was the right one.
    int filled = 0;
    for (const auto& f : model_fields::of(model))
        filled += !all_zero(f);
    EXPECT_EQ(filled, 1);
    // Relies on the kept record having a nonzero first value. Both callers pass a norm weight, and
    // the generator draws such weights close to 1.
    EXPECT_NE(k.at(0, 0, 0, 0), 0.0f);

    // The same file cut 100 values into its record.
    options.cut = kept;
    // The options still name the one kept record, so the file ends right after these values. The
    // record must have more than 100 of them for the cut to fall inside it.
    options.cut_values = 100;
    const temp_file cut = generate(kind, options);
    Model cut_model;
    const load_run cut_run = load(cut.path(), cut_model);
    EXPECT_FALSE(cut_run.ok);
    // Only the start of the message is matched, up to the count that was read, because the full
    // count differs between the two callers' records.
    EXPECT_NE(cut_run.err.find("'" + kept + "' ends after 100 of its"), std::string::npos) << cut_run.err;
}

// The absent names come from other parts of the networks than the kept ones, a convolution and an
// LSTM weight, so the list of missing records is seen to reach beyond the kept record's
// neighbours.
TEST(ModelLoaders, MissingRecordsAreNamedAndCutRecordsRefused)
{
    expect_gaps_are_zero<sepnet::ht_model>(
        model_kind::ht4, "crosstransformer.layers_t.4.norm2.weight", "tencoder.1.conv.weight",
        [](const sepnet::ht_model& m) { return of(transformer(m).layers_norm2_weight[1][2]); });
    expect_gaps_are_zero<sepnet_v3::htv3_model>(
        model_kind::v3, "decoder.0.norm1.weight", "encoder.5.dconv.layers.1.3.lstm.weight_hh_l0",
        [](const sepnet_v3::htv3_model& m) { return of(m.decoder_0_1_norm1_weight[0]); });
}

TEST(ModelLoaders, LaterDuplicateWins)
{
    // Also when other threads widen the records: the earlier record must not land last.
    for (const int threads : { 1, 4 })
    {
        SCOPED_TRACE(threads);
        write_options options = only({ "tdecoder.0.norm2.bias" });
        // The table's record and this one share name and shape but have different values, so the
        // field's contents tell which of them was stored last.
        options.extra = { { "tdecoder.0.norm2.bias", { 384 } } };
        const temp_file file = generate(model_kind::v3, options);
        sepnet_v3::htv3_model model;
        ASSERT_TRUE(load(file.path(), model, threads).ok);
        // These are the values of the second record; the first has those of tensor_values. The
        // seed is left at its default and read from the options, to match the file.
        const auto values = modelgen::extra_values("tdecoder.0.norm2.bias", options.seed, 384);
        for (int i = 0; i < 384; ++i)
            ASSERT_EQ(model.tdecoder_0_norm2_bias(i), sepnet::half_to_float(values[std::size_t(i)])) << i;
    }
}

// ---------------------------------------------------------------------------------------
// The generator as a program

TEST(ModelGenerator, CommandLineWritesLoadableFiles)
{
    temp_file file;
    const std::string gen = TQ_MODELGEN;
    // Covers the options together in one run. Shuffling shows that the loader does not rely on the
    // table's order, the omitted bias must not stop the load, and the weight is given three dims
    // where other files write a fourth of 1. A return value of 0 means that the program ran and
    // reported success.
    ASSERT_EQ(std::system((gen +
                           " --kind ht6 --seed 3 --shuffle --omit decoder.3.conv_tr.bias --dims "
                           "decoder.3.conv_tr.weight=48,24,8 --out " +
                           file.path())
                              .c_str()),
              0);
    sepnet::ht_model model;
    const load_run run = load(file.path(), model);
    ASSERT_TRUE(run.ok) << run.err;
    // The count is one below the size of the kind's table, because of the omitted bias. Shuffling
    // and the changed number of dims affect neither the count nor the size.
    EXPECT_EQ(summary_of(run.out), "Loaded model (524 tensors,  52.29 MB)");

    // Refused invocations: a name the kind does not have, and no output file.
    EXPECT_NE(std::system(
                  (gen + " --kind ht6 --omit channel_upsampler.weight --out " + file.path() + " 2>/dev/null")
                      .c_str()),
              0);
    EXPECT_NE(std::system((gen + " --kind v3 2>/dev/null").c_str()), 0);
}

} // namespace
