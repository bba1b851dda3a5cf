// The cross-domain transformer against the PyTorch reference (nn.MultiheadAttention for the
// attention core), on short sequences of the models' own widths.
#include "separator/crossdomain_transformer.hpp"
#include "test_ht_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{

using ht_test::measure;
using ht_test::store;
using sepnet::tensor3d;

// Tighter than the limit for whole segments, and on the peak instead of the rms, so that one wrong
// element in a layer is not averaged away.
constexpr ht_test::tolerance per_operation { measure::peak, 1e-5 };

// Runs single layers of both branches at each model's own width, with self-attention at indices 0
// and 2 and cross-attention at index 1. The layers overwrite their query, so each input is stored
// before the call and the same tensor is stored again as the result.
TEST(HtTransformer, LayersMatchTheReference)
{
    ht_test::reference_batch batch("layers");
    unsigned seed = 100;
    for (const bool four : { true, false })
    {
        const auto& ct = *ht_test::model(four).crosstransformer;
        const Eigen::Index C = four ? 512 : 384;
        for (int branch = 0; branch < 2; ++branch)
        {
            for (const int k : { 0, 2 })
            {
                tensor3d q = ht_test::random_fill(tensor3d(1, 37, C), seed++);
                const int id =
                    batch.job("self_layer", four, std::to_string(branch) + " " + std::to_string(k));
                batch.input(id, "q", store(q));
                sepnet::self_attention_layer(ct, branch, k, q);
                batch.expect(id, "self " + std::to_string(branch) + "/" + std::to_string(k), store(q),
                             per_operation);
            }
            // The query has 29 positions and the other sequence 43, so code that confuses the two
            // lengths cannot pass unnoticed.
            tensor3d q = ht_test::random_fill(tensor3d(1, 29, C), seed++);
            const tensor3d kv = ht_test::random_fill(tensor3d(1, 43, C), seed++);
            const int id = batch.job("cross_layer", four, std::to_string(branch) + " 1");
            batch.input(id, "q", store(q));
            batch.input(id, "kv", store(kv));
            sepnet::cross_attention_layer(ct, branch, 1, q, kv);
            batch.expect(id, "cross " + std::to_string(branch) + "/1", store(q), per_operation);
        }
    }
    batch.run_and_compare();
}

struct report
{
    float fraction;
    std::string message;
};

// Both branches are updated in place by one call, so both inputs are recorded first and the single
// job has two results, told apart by the last argument of expect.
TEST(HtTransformer, WholeTransformerMatchesTheReferenceAndReportsItsStages)
{
    ht_test::reference_batch batch("crosstransformer");
    unsigned seed = 200;
    for (const bool four : { true, false })
    {
        const Eigen::Index C = four ? 512 : 384;
        tensor3d x = ht_test::random_fill(tensor3d(C, 8, 6), seed++);
        tensor3d xt = ht_test::random_fill(tensor3d(1, C, 21), seed++);
        const int id = batch.job("crosstransformer", four);
        batch.input(id, "x", store(x));
        batch.input(id, "xt", store(xt));
        std::vector<report> reports;
        // With a start of 0 and a share of 1 the fraction is the bare stage over 26; layer 2 of
        // the frequency branch gives 13 / 26 = 0.5.
        sepnet::apply_crosstransformer(
            ht_test::model(four), x, xt,
            [&](float f, const std::string& m) {
                reports.push_back({ f, m });
            },
            0.0f, 1.0f);
        batch.expect(id, std::string("crosstransformer freq") + (four ? " (4)" : " (6)"), store(x),
                     per_operation, 0);
        batch.expect(id, std::string("crosstransformer time") + (four ? " (4)" : " (6)"), store(xt),
                     per_operation, 1);

        // Counting starts at 8 because the encoders of a full segment use the stages before it.
        // The finishing message of a full segment is not expected from this call.
        const std::vector<std::pair<int, std::string>> expected = {
            { 8, "Applying crosstransformer" },
            { 8, "Freq (crosstransformer): norm + pos_embed" },
            { 8, "Time (crosstransformer): norm + pos_embed" },
            { 9, "Freq (crosstransformer): layer 0" },
            { 10, "Time (crosstransformer): layer 0" },
            { 11, "Freq (crosstransformer): layer 1" },
            { 12, "Time (crosstransformer): layer 1" },
            { 13, "Freq (crosstransformer): layer 2" },
            { 14, "Time (crosstransformer): layer 2" },
            { 15, "Freq (crosstransformer): layer 3" },
            { 16, "Time (crosstransformer): layer 3" },
            { 17, "Freq (crosstransformer): layer 4" },
            { 18, "Time (crosstransformer): layer 4" },
        };
        ASSERT_EQ(reports.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ(reports[i].message, expected[i].second);
            EXPECT_FLOAT_EQ(reports[i].fraction, static_cast<float>(expected[i].first) / 26.0f);
        }
    }
    batch.run_and_compare();
}

// Body of the death test, run in the child process. The callback writes to stderr because that is
// the stream EXPECT_EXIT matches; the zeros are enough, as the process ends before the second
// report.
void run_narrow_transformer()
{
    // Width 6 is even but no multiple of four, so it is refused by the stricter rule even though
    // the message speaks of an odd dimension.
    tensor3d x(6, 2, 2), xt(1, 6, 3);
    x.setZero();
    xt.setZero();
    sepnet::apply_crosstransformer(
        ht_test::model(false), x, xt,
        [](float, const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); }, 0.0f, 1.0f);
}

TEST(HtTransformerDeathTest, WidthNotAMultipleOfFourEndsTheProcess)
{
    // Loaded in the parent first, so that a child forked in the default death test style inherits
    // the model and does not load it itself.
    ht_test::model(false);
    // Both lines must appear next to each other, which places the exit after the first progress
    // report and before the norm report of the frequency branch.
    EXPECT_EXIT(run_narrow_transformer(), testing::ExitedWithCode(1),
                "Applying crosstransformer\nCannot use sin/cos positional encoding with odd dimension\n");
}

} // namespace
