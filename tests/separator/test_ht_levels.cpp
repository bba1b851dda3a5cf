// Encoder and decoder levels, the DConv block and the cross-domain transformer against the
// PyTorch reference, with generated weights. Frequency-branch cases use a few frames (every
// frame is computed the same way); the time branch only takes the segment's own lengths.
#include "separator/crossdomain_transformer.hpp"
#include "separator/ht_encoders.hpp"
#include "separator/ht_inference.hpp"
#include "test_ht_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using ht_test::measure;
using ht_test::store;
using sepnet::tensor3d;

constexpr ht_test::tolerance per_operation { measure::peak, 1e-5 };

TEST(HtLevels, FrequencyLevelsAndShortTimeLevelsMatchTheReference)
{
    // Levels 0 to 2 and the first decoders are the same for both models; the last decoders
    // differ in width (4 or 6 sources).
    const std::vector<ht_test::level_case> cases = {
        { true, "freq_encoder", 0, 4, 2048 },   { true, "freq_encoder", 1, 48, 512 },
        { true, "freq_encoder", 2, 96, 128 },   { true, "freq_encoder", 3, 192, 32 },
        { true, "freq_decoder", 0, 384, 8 },    { true, "freq_decoder", 1, 192, 32 },
        { true, "freq_decoder", 2, 96, 128 },   { true, "freq_decoder", 3, 48, 512 },
        { false, "freq_decoder", 3, 48, 512 },  { true, "time_encoder", 2, 96, 21499 },
        { true, "time_encoder", 3, 192, 5375 }, { true, "time_decoder", 0, 384, 1344 },
        { true, "time_decoder", 1, 192, 5375 },
    };
    ht_test::check_levels("levels", cases);
}

TEST(HtLevels, LastDecodersGiveTheChannelsOfEachSource)
{
    struct width_case
    {
        bool four_sources;
        Eigen::Index freq_channels;
        Eigen::Index time_channels;
    };
    for (const auto& c : { width_case { true, 16, 8 }, width_case { false, 24, 12 } })
    {
        const auto& model = ht_test::model(c.four_sources);
        const tensor3d f = ht_test::random_fill(tensor3d(48, 512, 2), 3);
        tensor3d out;
        sepnet::apply_freq_decoder(model, 3, f, out, f);
        EXPECT_EQ(out.dimensions(), (Eigen::DSizes<Eigen::Index, 3>(c.freq_channels, 2048, 2)));
        const tensor3d t = ht_test::random_fill(tensor3d(1, 48, 85995), 4);
        sepnet::apply_time_decoder(model, 3, t, out, t);
        EXPECT_EQ(out.dimensions(), (Eigen::DSizes<Eigen::Index, 3>(1, c.time_channels, 343980)));
    }
}

TEST(HtDconv, CroppedBlockMatchesTheReference)
{
    // A crop shorter than the input keeps the first steps of the dilated layer and of the
    // residual; every caller of the network passes the full length, which the levels cover.
    // Levels 0 and 1 (hidden widths 6 and 12) run on kernels of their own: lengths across
    // their blocks of positions, crops inside them, several rows.
    ht_test::reference_batch batch("dconv");
    const auto& model = ht_test::model(true);
    struct dconv_case
    {
        int branch, is_decoder, level;
        Eigen::Index rows, length, crop;
    };
    const std::vector<dconv_case> cases = { { 0, 1, 2, 3, 40, 37 },
                                            { 1, 0, 0, 1, 300, 300 },
                                            { 1, 1, 0, 1, 131, 131 },
                                            { 1, 0, 0, 1, 200, 150 },
                                            { 0, 0, 1, 2, 70, 65 } };
    unsigned seed = 20;
    for (const auto& c : cases)
    {
        tensor3d x = ht_test::random_fill(tensor3d(c.rows, Eigen::Index(48) << c.level, c.length), seed++);
        const int id = batch.job("dconv", true,
                                 std::to_string(c.branch) + " " + std::to_string(c.is_decoder) + " " +
                                     std::to_string(c.level) + " " + std::to_string(c.crop));
        batch.input(id, "x", store(x));
        sepnet::apply_dconv(model, x, c.branch, c.is_decoder, c.level, static_cast<int>(c.crop));
        batch.expect(id, "dconv crop " + std::to_string(c.crop), store(x), per_operation);
    }
    batch.run_and_compare();
}

TEST(HtDconv, RowsAreIndependent)
{
    const auto& model = ht_test::model(true);
    const tensor3d x = ht_test::random_fill(tensor3d(4, 96, 30), 7);
    tensor3d changed = x;
    for (Eigen::Index c = 0; c < 96; ++c)
        changed(2, c, 11) += 3.0f;
    tensor3d a = x, b = changed;
    sepnet::apply_dconv(model, a, 0, 0, 1, 30);
    sepnet::apply_dconv(model, b, 0, 0, 1, 30);
    for (Eigen::Index w = 0; w < 4; ++w)
    {
        float difference = 0.0f;
        for (Eigen::Index c = 0; c < 96; ++c)
            for (Eigen::Index l = 0; l < 30; ++l)
                difference = std::max(difference, std::abs(a(w, c, l) - b(w, c, l)));
        if (w == 2)
            EXPECT_GT(difference, 0.0f);
        else
            EXPECT_EQ(difference, 0.0f) << "row " << w;
    }
}

} // namespace

namespace
{

TEST(HtReflectPadding, MirrorsWithTheEdgeSampleRepeated)
{
    struct padding_case
    {
        int left, right;
        std::vector<float> expected; // row 0; row 1 is its negative
    };
    // Margins wider than the signal keep mirroring back and forth and never read past it.
    const std::vector<padding_case> cases = {
        { 2, 2, { 2, 1, 1, 2, 3, 3, 2 } },
        { 0, 1, { 1, 2, 3, 3 } },
        { 5, 4, { 2, 3, 3, 2, 1, 1, 2, 3, 3, 2, 1, 1 } },
    };
    Eigen::MatrixXf in(2, 3);
    in << 1, 2, 3, -1, -2, -3;
    for (const auto& c : cases)
    {
        Eigen::MatrixXf out = Eigen::MatrixXf::Constant(2, c.left + 3 + c.right, 99.0f);
        sepnet::reflect_padding(out, in, c.left, c.right);
        for (Eigen::Index i = 0; i < out.cols(); ++i)
        {
            EXPECT_EQ(out(0, i), c.expected[static_cast<std::size_t>(i)])
                << "left " << c.left << " column " << i;
            EXPECT_EQ(out(1, i), -c.expected[static_cast<std::size_t>(i)])
                << "left " << c.left << " column " << i;
        }
    }
}

} // namespace
