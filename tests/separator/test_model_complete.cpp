// Complete generated model files of the three kinds: counts, sizes and messages, every field
// filled, and independence of record order. Labelled slow: each writes and loads files of 50
// to 160 MB, which the sanitizer run cannot afford; the small-file tests cover the same code
// paths there.
#include "separator/ht_model.hpp"
#include "separator/htv3_model.hpp"
#include "tests/separator/model_test_support.hpp"
#include "tools/modelgen/model_writer.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

using namespace model_test;
using modelgen::model_kind;
using modelgen::write_options;

// ---------------------------------------------------------------------------------------
// Complete files

template <class Model>
void expect_complete_load(model_kind kind, const std::string& lines, const std::string& summary,
                          std::size_t tensors, Eigen::Index floats)
{
    Model model;
    // Shuffled, so nothing depends on the order in which the generator lists its tensors.
    write_options options;
    options.shuffle = true;
    const temp_file file = generate(kind, options);
    const load_run run = load(file.path(), model);
    ASSERT_TRUE(run.ok) << run.err;
    EXPECT_EQ(run.err,
              std::string(std::is_same_v<Model, sepnet::ht_model> ? "load_ht_model" : "load_htv3_model") +
                  ": loading model\n");
    EXPECT_EQ(run.out.substr(0, lines.size()), lines);
    EXPECT_EQ(summary_of(run.out), summary);

    // Every field got its own record: a field no record reached would still be all zero.
    const auto fields = model_fields::of(model);
    EXPECT_EQ(fields.size(), tensors);
    Eigen::Index total = 0;
    int unfilled = 0;
    for (const auto& f : fields)
    {
        total += f.size;
        unfilled += all_zero(f);
    }
    EXPECT_EQ(total, floats);
    EXPECT_EQ(unfilled, 0);
}

TEST(ModelLoaders, CompleteFourSourceFile)
{
    expect_complete_load<sepnet::ht_model>(model_kind::ht4, ht_lines_4s,
                                           "Loaded model (533 tensors,  80.08 MB)", 533, 41984456);
}

TEST(ModelLoaders, CompleteSixSourceFile)
{
    expect_complete_load<sepnet::ht_model>(model_kind::ht6, ht_lines_6s,
                                           "Loaded model (525 tensors,  52.29 MB)", 525, 27414996);
}

TEST(ModelLoaders, CompleteHybridV3File)
{
    expect_complete_load<sepnet_v3::htv3_model>(model_kind::v3, v3_lines,
                                                "Loaded model (395 tensors, 159.53 MB)", 395, 83637832);
}

// The same values land in every field whatever the records' order and however many threads
// widen them.
template <class Model> void expect_order_free(model_kind kind)
{
    Model in_order, shuffled;
    write_options options;
    options.seed = 5;
    {
        const temp_file file = generate(kind, options);
        ASSERT_TRUE(load(file.path(), in_order).ok);
    }
    options.shuffle = true;
    {
        const temp_file file = generate(kind, options);
        ASSERT_TRUE(load(file.path(), shuffled, 4).ok);
    }
    const auto a = model_fields::of(in_order);
    const auto b = model_fields::of(shuffled);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t f = 0; f < a.size(); ++f)
    {
        ASSERT_EQ(a[f].size, b[f].size);
        EXPECT_EQ(std::memcmp(a[f].data, b[f].data, sizeof(float) * std::size_t(a[f].size)), 0)
            << "field " << f;
    }
}

TEST(ModelLoaders, RecordOrderAndLoaderThreadsDoNotMatter)
{
    expect_order_free<sepnet::ht_model>(model_kind::ht4);
    expect_order_free<sepnet::ht_model>(model_kind::ht6);
    expect_order_free<sepnet_v3::htv3_model>(model_kind::v3);
}

} // namespace
