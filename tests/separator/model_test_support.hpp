// What the model-file tests share: every weight field of the two model records as a flat
// view (in declaration order, so tests can compare whole records and see which fields a load
// filled), generated files that clean up after themselves, and loads with their console output.
#pragma once

#include "separator/ht_model.hpp"
#include "separator/htv3_model.hpp"

#include "tools/modelgen/model_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace model_fields
{

// Flattens the weights of a loaded model into a list of pointer and length pairs, and runs the
// write, load and capture cycle that tests build on. Each `of` overload passes a record's fields
// through `add`, so records of the same shape line up index by index. `generate` writes a file,
// its path goes to `load`, which fills the caller's record and returns the console text, and
// `summary_of` cuts the closing line out of that text. Views own nothing: they hold only while the
// record lives and its fields are not resized.
struct view
{
    const float* data;
    // Counts coefficients, not bytes.
    Eigen::Index size;
};

// Recurses until it reaches something with `data()` and `size()`, so a field declared as `[2][3]`
// matrices leaves six views in the order [0][0], [0][1], [0][2], [1][0] and so on. The parameter
// must stay a reference: by value an array would decay to a pointer and the array test would fail.
template <class T> void add(std::vector<view>& out, const T& field)
{
    // The choice has to be made at compile time, because a plain array has no `data()` member and
    // the other branch would not compile for it.
    if constexpr (std::is_array_v<T>)
    {
        for (const auto& element : field)
            add(out, element);
    }
    else
    {
        // An empty field is still pushed, with size 0, so the fields after it keep their index.
        out.push_back({ field.data(), static_cast<Eigen::Index>(field.size()) });
    }
}

// The fields both records hold alike.
inline void add_encoders(std::vector<view>& v, const sepnet::hybrid_encoder_weights& m)
{
    // Both records are read through their common base here, which puts these views at the front of
    // either list.
    add(v, m.encoder_conv_weight);
    add(v, m.encoder_conv_bias);
    add(v, m.encoder_rewrite_weight);
    add(v, m.encoder_rewrite_bias);
    add(v, m.tencoder_conv_weight);
    add(v, m.tencoder_conv_bias);
    add(v, m.tencoder_rewrite_weight);
    add(v, m.tencoder_rewrite_bias);
    add(v, m.freq_emb_embedding_weight);
}

// The length of the list depends on the record: the transformer's fields join only if one is
// present, and some of them only for one transformer type. Compare the sizes of two lists before
// walking them together.
inline std::vector<view> of(const sepnet::ht_model& m)
{
    std::vector<view> v;
    add_encoders(v, m);
    add(v, m.decoder_conv_tr_weight);
    add(v, m.decoder_conv_tr_bias);
    add(v, m.decoder_rewrite_weight);
    add(v, m.decoder_rewrite_bias);
    add(v, m.tdecoder_conv_tr_weight);
    add(v, m.tdecoder_conv_tr_bias);
    add(v, m.tdecoder_rewrite_weight);
    add(v, m.tdecoder_rewrite_bias);
    add(v, m.dconv_layers_0_weight);
    add(v, m.dconv_layers_0_bias);
    add(v, m.dconv_layers_1_weight);
    add(v, m.dconv_layers_1_bias);
    add(v, m.dconv_layers_3_weight);
    add(v, m.dconv_layers_3_bias);
    add(v, m.dconv_layers_4_weight);
    add(v, m.dconv_layers_4_bias);
    add(v, m.dconv_layers_6_scale);
    // A record whose transformer is not allocated ends its list here instead of failing.
    if (const auto* t = m.crosstransformer.get())
    {
        add(v, t->norm_in_weight);
        add(v, t->norm_in_bias);
        add(v, t->norm_in_t_weight);
        add(v, t->norm_in_t_bias);
        add(v, t->layers_self_attn_in_proj_weight);
        add(v, t->layers_self_attn_in_proj_bias);
        add(v, t->layers_self_attn_out_proj_weight);
        add(v, t->layers_self_attn_out_proj_bias);
        add(v, t->layers_linear1_weight);
        add(v, t->layers_linear1_bias);
        add(v, t->layers_linear2_weight);
        add(v, t->layers_linear2_bias);
        add(v, t->layers_norm1_weight);
        add(v, t->layers_norm1_bias);
        add(v, t->layers_norm2_weight);
        add(v, t->layers_norm2_bias);
        add(v, t->layers_norm_out_weight);
        add(v, t->layers_norm_out_bias);
        add(v, t->layers_gamma_1_scale);
        add(v, t->layers_gamma_2_scale);
        add(v, t->layers_cross_attn_in_proj_weight);
        add(v, t->layers_cross_attn_in_proj_bias);
        add(v, t->layers_cross_attn_out_proj_weight);
        add(v, t->layers_cross_attn_out_proj_bias);
        add(v, t->layers_cross_linear1_weight);
        add(v, t->layers_cross_linear1_bias);
        add(v, t->layers_cross_linear2_weight);
        add(v, t->layers_cross_linear2_bias);
        add(v, t->layers_cross_norm1_weight);
        add(v, t->layers_cross_norm1_bias);
        add(v, t->layers_cross_norm2_weight);
        add(v, t->layers_cross_norm2_bias);
        add(v, t->layers_cross_norm3_weight);
        add(v, t->layers_cross_norm3_bias);
        add(v, t->layers_cross_norm_out_weight);
        add(v, t->layers_cross_norm_out_bias);
        add(v, t->layers_cross_gamma_1_scale);
        add(v, t->layers_cross_gamma_2_scale);
        // The channel resampling weights exist only in the 4-source type, so the dynamic type
        // decides. They come last, which keeps every earlier index the same for both kinds of
        // transformer.
        if (const auto* t4 = dynamic_cast<const sepnet::ht_crosstransformer_4s*>(t))
        {
            add(v, t4->channel_upsampler_weight);
            add(v, t4->channel_upsampler_bias);
            add(v, t4->channel_downsampler_weight);
            add(v, t4->channel_downsampler_bias);
            add(v, t4->channel_upsampler_t_weight);
            add(v, t4->channel_upsampler_t_bias);
            add(v, t4->channel_downsampler_t_weight);
            add(v, t4->channel_downsampler_t_bias);
        }
    }
    return v;
}

// No field here depends on a pointer or a condition, so any two records give lists of equal
// length.
inline std::vector<view> of(const sepnet_v3::htv3_model& m)
{
    std::vector<view> v;
    add_encoders(v, m);
    // To trace an index back to its field, count these calls in order, with an array taking one
    // index per element; encoder and tencoder fields alternate here.
    add(v, m.encoder_dconv_layers_0_weight);
    add(v, m.tencoder_dconv_layers_0_weight);
    add(v, m.encoder_dconv_layers_0_bias);
    add(v, m.tencoder_dconv_layers_0_bias);
    add(v, m.encoder_dconv_layers_1_weight);
    add(v, m.tencoder_dconv_layers_1_weight);
    add(v, m.encoder_dconv_layers_1_bias);
    add(v, m.tencoder_dconv_layers_1_bias);
    add(v, m.encoder_dconv_layers_3_weight);
    add(v, m.tencoder_dconv_layers_3_weight);
    add(v, m.encoder_dconv_layers_3_bias);
    add(v, m.tencoder_dconv_layers_3_bias);
    add(v, m.encoder_dconv_layers_4_weight);
    add(v, m.tencoder_dconv_layers_4_weight);
    add(v, m.encoder_dconv_layers_4_bias);
    add(v, m.tencoder_dconv_layers_4_bias);
    add(v, m.encoder_dconv_layers_6_scale);
    add(v, m.tencoder_dconv_layers_6_scale);
    add(v, m.tencoder_4_conv_weight);
    add(v, m.tencoder_4_conv_bias);
    add(v, m.encoder_4_conv_weight);
    add(v, m.encoder_5_conv_weight);
    add(v, m.encoder_4_5_conv_bias);
    add(v, m.encoder_4_5_norm1_weight);
    add(v, m.encoder_4_5_norm1_bias);
    add(v, m.encoder_4_5_rewrite_weight);
    add(v, m.encoder_4_5_rewrite_bias);
    add(v, m.encoder_4_5_norm2_weight);
    add(v, m.encoder_4_5_norm2_bias);
    add(v, m.encoder_4_5_dconv_layers_0_weight);
    add(v, m.encoder_4_5_dconv_layers_0_bias);
    add(v, m.encoder_4_5_dconv_layers_1_weight);
    add(v, m.encoder_4_5_dconv_layers_1_bias);
    add(v, m.encoder_4_5_dconv_layers_3_lstm_weight_ih);
    add(v, m.encoder_4_5_dconv_layers_3_lstm_bias_ih);
    add(v, m.encoder_4_5_dconv_layers_3_lstm_weight_hh);
    add(v, m.encoder_4_5_dconv_layers_3_lstm_bias_hh);
    add(v, m.encoder_4_5_dconv_layers_3_linear_weight);
    add(v, m.encoder_4_5_dconv_layers_3_linear_bias);
    add(v, m.encoder_4_5_dconv_layers_4_content_weight);
    add(v, m.encoder_4_5_dconv_layers_4_content_bias);
    add(v, m.encoder_4_5_dconv_layers_4_query_weight);
    add(v, m.encoder_4_5_dconv_layers_4_query_bias);
    add(v, m.encoder_4_5_dconv_layers_4_key_weight);
    add(v, m.encoder_4_5_dconv_layers_4_key_bias);
    add(v, m.encoder_4_5_dconv_layers_4_query_decay_weight);
    add(v, m.encoder_4_5_dconv_layers_4_query_decay_bias);
    add(v, m.encoder_4_5_dconv_layers_4_proj_weight);
    add(v, m.encoder_4_5_dconv_layers_4_proj_bias);
    add(v, m.encoder_4_5_dconv_layers_5_weight);
    add(v, m.encoder_4_5_dconv_layers_5_bias);
    add(v, m.encoder_4_5_dconv_layers_6_weight);
    add(v, m.encoder_4_5_dconv_layers_6_bias);
    add(v, m.encoder_4_5_dconv_layers_8_scale);
    add(v, m.decoder_2_5_conv_tr_weight);
    add(v, m.tdecoder_1_4_conv_tr_weight);
    add(v, m.decoder_tdecoder_conv_tr_bias);
    add(v, m.decoder_2_5_rewrite_weight);
    add(v, m.tdecoder_1_4_rewrite_weight);
    add(v, m.decoder_tdecoder_rewrite_bias);
    add(v, m.decoder_0_conv_tr_weight);
    add(v, m.decoder_1_conv_tr_weight);
    add(v, m.decoder_0_1_conv_tr_bias);
    add(v, m.decoder_0_1_norm2_weight);
    add(v, m.decoder_0_1_norm2_bias);
    add(v, m.decoder_0_rewrite_weight);
    add(v, m.decoder_1_rewrite_weight);
    add(v, m.decoder_0_1_rewrite_bias);
    add(v, m.decoder_0_1_norm1_weight);
    add(v, m.decoder_0_1_norm1_bias);
    add(v, m.tdecoder_0_conv_tr_weight);
    add(v, m.tdecoder_0_conv_tr_bias);
    add(v, m.tdecoder_0_norm2_weight);
    add(v, m.tdecoder_0_norm2_bias);
    return v;
}

} // namespace model_fields

namespace model_test
{

using modelgen::model_kind;
using modelgen::write_options;

// A file in the test temp folder, removed when the test is done with it.
class temp_file
{
public:
    // Only picks a name; nothing is created on disk until someone writes to the path.
    temp_file()
    {
        // One counter serves all instances in the process, and the process id keeps test programs
        // running in parallel apart: process 4242 gets tq_model_4242_0.bin, then
        // tq_model_4242_1.bin.
        static std::atomic<int> serial { 0 };
        path_ = std::filesystem::path(testing::TempDir()) /
                ("tq_model_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".bin");
    }
    // If nothing was ever written at the path, `remove` just returns false.
    ~temp_file() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Keep the result in a named variable while the path is in use: with `generate(kind).path()` the
// file is gone at the end of that statement.
inline temp_file generate(model_kind kind, const write_options& options = {})
{
    temp_file file;
    const std::string error = modelgen::write_model_file(file.path(), kind, options);
    // An empty string means success. This is EXPECT because the ASSERT macros return without a
    // value and cannot be used in a function that returns one.
    EXPECT_EQ(error, "");
    return file;
}

struct load_run
{
    bool ok = false;
    std::string out;
    std::string err;
};

// The model type selects the loader: `ht_model` gets its own, any other type goes to the v3 one.
template <class Model> load_run load(const std::string& path, Model& model, int threads = 1)
{
    load_run run;
    // GoogleTest allows one capture per stream at a time, so the caller must not be capturing
    // already.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if constexpr (std::is_same_v<Model, sepnet::ht_model>)
        run.ok = sepnet::load_ht_model(path, &model, threads);
    else
        run.ok = sepnet_v3::load_htv3_model(path, &model, threads);
    // Reading the text also ends the capture, so both streams have to be read before the next
    // `load`.
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

// The closing line up to the elapsed time, e.g. "Loaded model (533 tensors,  80.08 MB)".
inline std::string summary_of(const std::string& out)
{
    // The last match is taken, so earlier output cannot be mistaken for the closing line.
    const auto at = out.rfind("Loaded model (");
    // No failure is recorded here; the caller sees the empty result.
    if (at == std::string::npos)
        return "";
    const auto end = out.find(')', at);
    const std::string tail = out.substr(end + 1);
    float seconds = -1;
    char unit = 0;
    // For a tail of " in 1.25 s" both conversions succeed, giving 1.25 and 's'. If parsing fails,
    // the starting values -1 and 0 make the checks below fail too.
    EXPECT_EQ(std::sscanf(tail.c_str(), " in %f %c", &seconds, &unit), 2) << tail;
    EXPECT_EQ(unit, 's');
    EXPECT_GE(seconds, 0.0f);
    EXPECT_EQ(tail.back(), '\n');
    // The +1 keeps the closing bracket in the result.
    return out.substr(at, end + 1 - at);
}

// The space before the first and fourth line breaks is part of the text.
inline const std::string ht_lines_4s = "Loading model_file... \nChecking the magic of model_file\n"
                                       "Model magic is hybrid transformer 4-source\n"
                                       "Loading separation model... \nLoading weights from model_file\n";
inline const std::string ht_lines_6s = "Loading model_file... \nChecking the magic of model_file\n"
                                       "Model magic is hybrid transformer 6-source\n"
                                       "Loading separation model... \nLoading weights from model_file\n";
inline const std::string v3_lines =
    "Loading model_file... \nChecking the magic of model_file\nModel magic is hybrid v3\n"
    "Loading separation model... \nLoading weights from model_file\n";

// The comparison is exact: -0.0 counts as zero, while NaN does not. An empty view also returns
// true, so check `size` as well when a field is expected to have been allocated.
inline bool all_zero(const model_fields::view& v)
{
    for (Eigen::Index i = 0; i < v.size; ++i)
        if (v.data[i] != 0.0f)
            return false;
    return true;
}

} // namespace model_test
