#include "separator/chunked_inference.hpp"
#include "test_chunked_stubs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

using namespace chunked_test;

TEST(SymmetricZeroPadding, CentresTheInputWithTheOddColumnAfterIt)
{
    struct Case
    {
        int total, left, right;
    };
    const Eigen::MatrixXf in = (Eigen::MatrixXf(2, 3) << 1, 2, 3, 4, 5, 6).finished();
    for (const Case& c : { Case { 0, 0, 0 }, Case { 1, 0, 1 }, Case { 5, 2, 3 }, Case { 6, 3, 3 } })
    {
        SCOPED_TRACE(c.total);
        Eigen::MatrixXf out = Eigen::MatrixXf::Constant(2, 3 + c.total, 9.0f);
        const auto [left, right] = sepnet::symmetric_zero_padding(out, in, c.total);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.right);
        EXPECT_TRUE(out.leftCols(c.left).isZero(0.0f));
        EXPECT_EQ(out.middleCols(c.left, 3), in);
        EXPECT_TRUE(out.rightCols(c.right).isZero(0.0f));
    }
}

TEST(SegmentWeight, IsTheTriangleOfHalfASegment)
{
    const std::vector<float> w = sepnet::segment_weight();
    ASSERT_EQ(w.size(), 343980u);
    struct Case
    {
        std::size_t index;
        float value;
    };
    for (const Case& c :
         { Case { 0, 1.0f / 171990 }, Case { 1000, 1001.0f / 171990 }, Case { 171989, 1.0f },
           Case { 171990, 1.0f }, Case { 342979, 1001.0f / 171990 }, Case { 343979, 1.0f / 171990 } })
        EXPECT_FLOAT_EQ(w[c.index], c.value) << "index " << c.index;
}

// What a stub segment function saw of one segment.
struct seen_segment
{
    float current_progress, segment_progress;
    Eigen::Index leading_zeros, trailing_zeros;
};

Eigen::Index leading_zero_columns(const Eigen::MatrixXf& mix)
{
    Eigen::Index n = 0;
    while (n < mix.cols() && mix.col(n).isZero(0.0f))
        ++n;
    return n;
}

Eigen::Index trailing_zero_columns(const Eigen::MatrixXf& mix)
{
    Eigen::Index n = 0;
    while (n < mix.cols() && mix.col(mix.cols() - 1 - n).isZero(0.0f))
        ++n;
    return n;
}

// Zero columns around the recording in a segment are the segment's centring padding plus the
// shift padding that falls inside it, so they show both the centring and where the shift puts
// the recording (column 22050 - offset of the shifted signal).
TEST(ChunkedInference, SplitsShiftsAndCentresSegments)
{
    struct Case
    {
        Eigen::Index samples;
        int offset;
        std::vector<std::string> lines;
        std::vector<seen_segment> segments;
    };
    const std::vector<Case> cases {
        { 343980,
          0,
          { "1., apply model w/ shift, offset: 0",
            "2., apply model w/ split, offset: 0, chunk shape: (2, 343980)",
            "2., apply model w/ split, offset: 257985, chunk shape: (2, 108045)" },
          { { 0.0f, 0.5f, 22050, 0 }, { 0.5f, 0.5f, 117967, 117968 } } },
        { 10,
          3,
          { "1., apply model w/ shift, offset: 3",
            "2., apply model w/ split, offset: 0, chunk shape: (2, 22057)" },
          { { 0.0f, 1.0f, 160961 + 22047, 160962 } } },
        { 10,
          22049,
          { "1., apply model w/ shift, offset: 22049",
            "2., apply model w/ split, offset: 0, chunk shape: (2, 11)" },
          { { 0.0f, 1.0f, 171984 + 1, 171985 } } },
        // A shifted length of exactly one stride is one segment; one sample more makes a second.
        { 235935,
          0,
          { "1., apply model w/ shift, offset: 0",
            "2., apply model w/ split, offset: 0, chunk shape: (2, 257985)" },
          { { 0.0f, 1.0f, 42997 + 22050, 42998 } } },
        { 235936,
          0,
          { "1., apply model w/ shift, offset: 0",
            "2., apply model w/ split, offset: 0, chunk shape: (2, 257986)",
            "2., apply model w/ split, offset: 257985, chunk shape: (2, 1)" },
          { { 0.0f, 0.5f, 42997 + 22050, 42997 }, { 0.5f, 0.5f, 171989, 171990 } } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "samples " << c.samples << ", offset " << c.offset);
        const Eigen::MatrixXf audio = noise(c.samples, 7);
        std::vector<seen_segment> seen;
        auto record =
            [&](stub_buffers& b, const sepnet::progress_callback& progress, float current, float segment)
        {
            seen.push_back({ current, segment, leading_zero_columns(b.mix), trailing_zero_columns(b.mix) });
            progress(current, "segment");
            identity_segment(b, progress, current, segment);
        };
        std::vector<float> reported;
        stub_buffers buffers(1);
        console_capture console;
        sepnet::chunked_inference(
            audio, buffers, record, [&](float fraction, const std::string&) { reported.push_back(fraction); },
            fixed_shift(c.offset));

        EXPECT_EQ(console.lines(), c.lines);
        ASSERT_EQ(seen.size(), c.segments.size());
        for (std::size_t j = 0; j < seen.size(); ++j)
        {
            SCOPED_TRACE(testing::Message() << "segment " << j);
            EXPECT_FLOAT_EQ(seen[j].current_progress, c.segments[j].current_progress);
            EXPECT_FLOAT_EQ(seen[j].segment_progress, c.segments[j].segment_progress);
            EXPECT_EQ(seen[j].leading_zeros, c.segments[j].leading_zeros);
            EXPECT_EQ(seen[j].trailing_zeros, c.segments[j].trailing_zeros);
            EXPECT_FLOAT_EQ(reported.at(j), c.segments[j].current_progress);
        }
    }
}

// Segment j returns j + 1 everywhere, so in the standardised domain the result is the weighted
// mean of the numbers of the segments covering a position. A short last segment is weighted by
// the first values of the triangle, not by the stretch under its centred samples.
TEST(ChunkedInference, BlendsSegmentsWithTheTriangularWeight)
{
    const Eigen::MatrixXf audio = noise(343980, 13); // shifted by 0: segments at 0 and 257985
    int calls = 0;
    const auto numbered = [&](stub_buffers& b, const sepnet::progress_callback&, float, float)
    { b.source_waves.setConstant(static_cast<float>(++calls)); };
    stub_buffers buffers(1);
    console_capture console;
    const Eigen::Tensor<float, 3> result = sepnet::chunked_inference(
        audio, buffers, numbered, [](float, const std::string&) {}, fixed_shift(0));

    const Eigen::ArrayXd mid = audio.cast<double>().colwise().mean().transpose().array();
    const double mean = mid.mean();
    const double deviation = std::sqrt((mid - mean).square().sum() / static_cast<double>(mid.size() - 1));
    struct Case
    {
        Eigen::Index shifted; // position in the shifted signal, 22050 ahead of the recording
        double value;
    };
    for (const Case& c : {
             Case { 22050, 1.0 },
             Case { 257984, 1.0 },
             Case { 257985, (85995.0 + 2.0 * 1.0) / (85995.0 + 1.0) },
             Case { 300000, (43980.0 + 2.0 * 42016.0) / (43980.0 + 42016.0) },
             Case { 343979, (1.0 + 2.0 * 85995.0) / (1.0 + 85995.0) },
             Case { 366029, 2.0 },
         })
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR((result(0, ch, c.shifted - 22050) - mean) / deviation, c.value, 1e-4)
                << "shifted position " << c.shifted << " channel " << ch;
}

void expect_reproduces(const Eigen::Tensor<float, 3>& result, const Eigen::MatrixXf& audio)
{
    ASSERT_EQ(result.dimension(1), 2);
    ASSERT_EQ(result.dimension(2), audio.cols());
    const float tolerance = 1e-5f * (1.0f + audio.cwiseAbs().maxCoeff());
    Eigen::Index wrong = 0;
    for (Eigen::Index s = 0; s < result.dimension(0); ++s)
        for (int c = 0; c < 2; ++c)
            for (Eigen::Index i = 0; i < audio.cols(); ++i)
            {
                const float want = expected_identity(audio, s, c, i);
                if (!(std::abs(result(s, c, i) - want) <= tolerance) && wrong++ < 5)
                    ADD_FAILURE() << "source " << s << " channel " << c << " sample " << i << ": "
                                  << result(s, c, i) << " instead of " << want;
            }
    EXPECT_EQ(wrong, 0);
}

// A stub network would have to be the identity for the output to match the input, whatever the
// shift, the centring of short segments and the blend of overlapping ones.
TEST(ChunkedInference, IdentitySegmentReproducesTheInput)
{
    struct Case
    {
        Eigen::Index samples;
        int offset;
    };
    for (const Case& c : { Case { 1, 0 }, Case { 10, 3 }, Case { 10, 22049 }, Case { 235936, 0 },
                           Case { 343980, 0 }, Case { 343980, 12345 }, Case { 900001, 22049 } })
    {
        SCOPED_TRACE(testing::Message() << "samples " << c.samples << ", offset " << c.offset);
        const Eigen::MatrixXf audio = noise(c.samples, 11);
        stub_buffers buffers(2);
        console_capture console;
        expect_reproduces(
            sepnet::chunked_inference(
                audio, buffers, identity_segment, [](float, const std::string&) {}, fixed_shift(c.offset)),
            audio);
    }
}

// Standardising the input and undoing it on the output makes even a non-linear network scale
// equivariant: f(g x) = g f(x). An odd stub covers negative g too. A missing or half-undone
// standardisation breaks this where the identity test cannot see it.
TEST(ChunkedInference, StandardisationMakesTheResultScaleEquivariant)
{
    const auto saturate = [](stub_buffers& b, const sepnet::progress_callback&, float, float)
    {
        for (Eigen::Index s = 0; s < b.source_waves.dimension(0); ++s)
            for (int c = 0; c < 2; ++c)
                for (Eigen::Index i = 0; i < sepnet::segment_length; ++i)
                    b.source_waves(s, c, i) = std::tanh(3.0f * b.mix(c, i)) * static_cast<float>(s + 1);
    };
    const auto run = [&](const Eigen::MatrixXf& audio)
    {
        stub_buffers buffers(2);
        console_capture console;
        return sepnet::chunked_inference(
            audio, buffers, saturate, [](float, const std::string&) {}, fixed_shift(777));
    };
    const Eigen::MatrixXf audio = noise(400000, 3);
    const Eigen::Tensor<float, 3> base = run(audio);
    for (const float gain : { 1e-3f, 8.0f, -2.5f })
    {
        SCOPED_TRACE(gain);
        const Eigen::Tensor<float, 3> scaled = run(audio * gain);
        const Eigen::Tensor<float, 0> largest = (scaled - base * gain).abs().maximum();
        const Eigen::Tensor<float, 0> reference = (base * gain).abs().maximum();
        EXPECT_LE(largest(), 1e-5f * reference());
    }
}

// A mid signal without deviation must not fill the result with NaN: the recording goes to the
// network unstandardised, so an identity network gives it back unchanged.
TEST(ChunkedInference, MidSignalWithoutDeviationStaysFinite)
{
    const Eigen::MatrixXf music = noise(300000, 5);
    Eigen::MatrixXf anti_phase = music;
    anti_phase.row(1) = -music.row(0);
    struct Case
    {
        const char* name;
        Eigen::MatrixXf audio;
    };
    const std::vector<Case> cases {
        { "digital silence", Eigen::MatrixXf::Zero(2, 300000) },
        { "exact anti-phase", anti_phase },
        { "constant offset", Eigen::MatrixXf::Constant(2, 300000, 0.25f) },
        { "one sample", noise(1, 9) },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        stub_buffers buffers(2);
        console_capture console;
        const Eigen::Tensor<float, 3> result = sepnet::chunked_inference(
            c.audio, buffers, identity_segment, [](float, const std::string&) {}, fixed_shift(100));
        const Eigen::Tensor<bool, 0> finite = result.isfinite().all();
        EXPECT_TRUE(finite());
        expect_reproduces(result, c.audio);
    }
}

} // namespace
