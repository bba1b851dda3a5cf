// Whole segments of the hybrid v3 network and its segment-parallel driver. Slow: every case runs
// the network over at least one full 343980-sample segment (and the reference runs one in
// float64), because nothing smaller exercises the STFT road, the 33 progress stages and the
// record reuse end to end.
#include "separator/htv3_buffers.hpp"
#include "separator/htv3_inference.hpp"
#include "test_htv3_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Eigen::Index;
using htv3_test::measure;
using htv3_test::store;
using sepnet::tensor3d;
using sepnet_v3::htv3_segment_buffers;

struct report
{
    float value;
    std::string message;
};

// A stereo test signal: two detuned tones and noise, different per channel.
Eigen::MatrixXf test_mix(unsigned seed, Index samples = 343980)
{
    Eigen::MatrixXf mix = htv3_test::random_fill(Eigen::MatrixXf(2, samples), seed, 0.05f);
    for (Index n = 0; n < samples; ++n)
    {
        mix(0, n) += 0.3f * std::sin(0.031f * static_cast<float>(n));
        mix(1, n) += 0.2f * std::sin(0.017f * static_cast<float>(n) + 1.0f);
    }
    return mix;
}

tensor3d run_segment(htv3_segment_buffers& b, const Eigen::MatrixXf& mix,
                     std::vector<report>* reports = nullptr)
{
    sepnet::stft_buffers stft(b.padded_samples);
    b.mix = mix;
    sepnet_v3::model_v3_inference(
        htv3_test::model(), b, stft,
        [reports](float v, const std::string& message)
        {
            if (reports)
                reports->push_back({ v, message });
        },
        0.5f, 0.25f);
    return b.source_waves;
}

TEST(Htv3Segment, MatchesReferenceReportsItsStagesAndReusesItsRecord)
{
    const auto used = std::make_unique<htv3_segment_buffers>(2, 343980, 4);
    const Eigen::MatrixXf a = test_mix(1);
    std::vector<report> reports;
    const tensor3d ours = run_segment(*used, a, &reports);

    htv3_test::reference_batch batch("segment");
    const int id = batch.job("segment");
    batch.input(id, "mix", store(a));
    batch.expect(id, "whole segment", store(ours), { measure::rms, 1e-4 });
    batch.run_and_compare();

    // Five reports at the start, one per stage (two at stage 2), then five at the end.
    const std::vector<std::pair<int, std::string>> expected = {
        { 0, "3., apply_model mix shape: (2, 343980)" },
        { 0, "buffers.z: 2, 2049, 336" },
        { 0, "buffers.x: 4, 2048, 336" },
        { 0, "Freq branch: normalized" },
        { 0, "Time branch: normalized" },
        { 1, "Time encoder 0" },
        { 2, "Freq encoder 0" },
        { 2, "Freq branch: applied frequency embedding" },
        { 3, "Time encoder 1" },
        { 4, "Freq encoder 1" },
        { 5, "Time encoder 2" },
        { 6, "Freq encoder 2" },
        { 7, "Time encoder 3" },
        { 8, "Freq encoder 3" },
        { 9, "Time encoder 4" },
        { 10, "Freq encoder 4" },
        { 11, "Shared encoder 5" },
        { 12, "Shared decoder 0" },
        { 13, "Freq decoder 1" },
        { 14, "Time decoder 1" },
        { 15, "Freq decoder 2" },
        { 16, "Time decoder 2" },
        { 17, "Freq decoder 3" },
        { 18, "Time decoder 3" },
        { 19, "Freq decoder 4" },
        { 20, "Time decoder 4" },
        { 21, "Freq decoder 5" },
        { 22, "Time decoder 5" },
        { 22, "Mask + istft" },
        { 22, "mix: 2, 343980" },
        { 22, "mix: 2, 343980" },
        { 22, "mix: 2, 343980" },
        { 22, "mix: 2, 343980" },
    };
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(reports[i].message, expected[i].second) << i;
        EXPECT_FLOAT_EQ(reports[i].value, 0.5f + 0.25f * static_cast<float>(expected[i].first) / 22.0f) << i;
    }

    // A second segment on the used record equals the same segment on a fresh one: nothing,
    // the LSTM state included, carries over.
    const Eigen::MatrixXf b = test_mix(2);
    const tensor3d second = run_segment(*used, b);
    const auto fresh = std::make_unique<htv3_segment_buffers>(2, 343980, 4);
    const tensor3d on_fresh = run_segment(*fresh, b);
    const Eigen::Map<const Eigen::VectorXf> s(second.data(), second.size());
    const Eigen::Map<const Eigen::VectorXf> f(on_fresh.data(), on_fresh.size());
    EXPECT_TRUE(s == f);

    // Digital silence: both deviations are 0, so every source is exactly 0.
    const tensor3d silent = run_segment(*fresh, Eigen::MatrixXf::Zero(2, 343980));
    const Eigen::Map<const Eigen::VectorXf> z(silent.data(), silent.size());
    EXPECT_EQ(z.cwiseAbs().maxCoeff(), 0.0f);
}

TEST(Htv3Driver, ThreadsGiveFourSourcesWithV3ProgressLines)
{
    // Two parts of one segment each; silence keeps the expected result exact.
    constexpr Index samples = 150000;
    const auto& model = htv3_test::model(); // the loader captures its own output
    testing::internal::CaptureStdout();
    const Eigen::Tensor<float, 3> result =
        sepnetthreaded_v3::threaded_inference(model, Eigen::MatrixXf::Zero(2, samples), 2, "pre ");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.dimension(0), 4);
    EXPECT_EQ(result.dimension(1), 2);
    EXPECT_EQ(result.dimension(2), samples);
    const Eigen::Map<const Eigen::VectorXf> r(result.data(), result.size());
    EXPECT_EQ(r.cwiseAbs().maxCoeff(), 0.0f);
    for (const char* line :
         { "pre [THREAD 0] (0.000%) 3., apply_model mix shape: (2, 343980)",
           "pre [THREAD 1] (100.000%) Time decoder 5", "pre [THREAD 1] (100.000%) mix: 2, 343980" })
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out.substr(0, 2000);
}

} // namespace
