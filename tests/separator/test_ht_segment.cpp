// Whole segments through the hybrid transformer network, four and six sources, against the
// PyTorch reference; the progress stages of a segment; silence; reuse of the segment record.
// These run the full 343980-sample network several times (tens of seconds): they carry the
// "slow" label, and they are the only check that the levels, the transformer, the STFT and the
// de-normalisation are joined as the network defines.
#include "separator/ht_inference.hpp"
#include "test_ht_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

using ht_test::measure;
using ht_test::store;
using sepnet::tensor3d;

// The segment reference runs in single precision (its float64 attention and convolutions take
// minutes per segment); float32 rounding through every level of both sides stays far below this.
constexpr ht_test::tolerance per_segment { measure::rms, 1e-3 };

// One call of the progress callback. The message is held by value, so the whole sequence can be
// compared after the network has returned.
struct report
{
    float fraction;
    std::string message;
};

// Builds the texts in the order one segment must report them: 45 entries with four sources and 43
// with six. expected_stages is the parallel list, entry for entry, so a message added or moved
// here needs the same change there.
std::vector<std::string> expected_messages(bool four_sources)
{
    std::vector<std::string> m = { "3., apply_model mix shape: (2, 343980)",
                                   "buffers.z: 2, 2049, 336",
                                   "buffers.x: 4, 2048, 336",
                                   "Freq branch: normalized",
                                   "Time branch: normalized",
                                   "Time encoder 0",
                                   "Freq encoder 0",
                                   "Freq branch: applied frequency embedding",
                                   "Time encoder 1",
                                   "Freq encoder 1",
                                   "Time encoder 2",
                                   "Freq encoder 2",
                                   "Time encoder 3",
                                   "Freq encoder 3" };
    // These two entries, and their downsampling partners below, belong to the four-source list
    // alone. That model's transformer is 512 wide while its decoders start from 384 channels; the
    // six-source transformer works at 384 directly.
    if (four_sources)
        m.insert(m.end(), { "Freq channels upsampled", "Time channels upsampled" });
    m.insert(m.end(), { "Applying crosstransformer", "Freq (crosstransformer): norm + pos_embed",
                        "Time (crosstransformer): norm + pos_embed" });
    // Within a layer the frequency report comes before the time report, the opposite of the
    // encoders above, where time comes first.
    for (int layer = 0; layer < 5; ++layer)
        for (const char* branch : { "Freq", "Time" })
            m.push_back(std::string(branch) + " (crosstransformer): layer " + std::to_string(layer));
    m.push_back("Crosstransformer finished");
    if (four_sources)
        m.insert(m.end(), { "Freq channels downsampled", "Time channels downsampled" });
    for (int d = 0; d < 4; ++d)
        m.insert(m.end(), { "Freq: decoder " + std::to_string(d), "Time: decoder " + std::to_string(d) });
    m.push_back("Mask + istft");
    // One closing entry for each source written, which is why the six-source list regains two of
    // the four entries it lacks.
    for (int s = 0; s < (four_sources ? 4 : 6); ++s)
        m.push_back("mix: 2, 343980");
    return m;
}

// Stage k of the 26 at every report, with current 0.5 and share 0.25.
std::vector<int> expected_stages(bool four_sources)
{
    // The first five reports come before any level is done and carry stage 0. Each encoder then
    // adds one, and the frequency embedding repeats the 2 of the encoder it follows, so the eight
    // encoders end at 8.
    std::vector<int> k = { 0, 0, 0, 0, 0, 1, 2, 2, 3, 4, 5, 6, 7, 8 };
    if (four_sources)
        k.insert(k.end(), { 8, 8 });
    // The start of the transformer and the two norm reports stay at 8, the ten layer reports run
    // from 9 to 18, and the finishing report repeats 18.
    k.insert(k.end(), { 8, 8, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 18 });
    if (four_sources)
        k.insert(k.end(), { 18, 18 });
    // Eight decoder reports take the stage from 19 to 26. The mask report and the one for each
    // source stay at 26, so the fraction no longer moves while the waves are written.
    k.insert(k.end(), { 19, 20, 21, 22, 23, 24, 25, 26, 26 });
    for (int s = 0; s < (four_sources ? 4 : 6); ++s)
        k.push_back(26);
    return k;
}

// What one run leaves behind. The waves are a copy, since the next run on the same record
// overwrites its source_waves.
struct segment_run
{
    tensor3d waves;
    std::vector<report> reports;
    double seconds;
};

// Runs one segment on the caller's record. The STFT buffers are built anew on each call, so the
// segment record is the only working storage a second run can inherit from the first. The 0.5 and
// 0.25 passed at the end are the values check_reports computes with.
segment_run run_segment(bool four, sepnet::ht_segment_buffers& buffers, const Eigen::MatrixXf& mix)
{
    sepnet::stft_buffers stft(buffers.padded_samples);
    segment_run run;
    buffers.mix = mix;
    const auto start = std::chrono::steady_clock::now();
    sepnet::model_inference(
        ht_test::model(four), buffers, stft,
        [&](float f, const std::string& m) {
            run.reports.push_back({ f, m });
        },
        0.5f, 0.25f);
    // The clock covers the network call alone; building the STFT buffers and copying the mix and
    // the waves stay outside it.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.waves = buffers.source_waves;
    return run;
}

// Compares the reports with both expected lists. A fatal failure here leaves only this function,
// so the calling test goes on to check its waves.
void check_reports(const std::vector<report>& reports, bool four)
{
    const auto messages = expected_messages(four);
    const auto stages = expected_stages(four);
    // Must come before the loop, which indexes the expected lists by the number of reports
    // received.
    ASSERT_EQ(reports.size(), messages.size());
    for (std::size_t i = 0; i < reports.size(); ++i)
    {
        EXPECT_EQ(reports[i].message, messages[i]) << "report " << i;
        // Stage 13 gives 0.5 + 13 * 0.25 / 26 = 0.625. The comparison is exact, so the grouping of
        // the operations matters: the same formula in another order could differ in the last bit
        // and fail.
        const float expected = 0.5f + (static_cast<float>(stages[i]) * 0.25f) / 26.0f;
        EXPECT_EQ(reports[i].fraction, expected) << reports[i].message;
    }
}

// Music-like test input: a few tones, a little noise, different in the two channels.
Eigen::MatrixXf test_mix(unsigned seed)
{
    Eigen::MatrixXf mix = ht_test::random_fill(Eigen::MatrixXf(2, sepnet::segment_length), seed, 0.05f);
    for (Eigen::Index i = 0; i < mix.cols(); ++i)
    {
        // Time in seconds at 44100 samples per second; a whole segment lasts 343980 / 44100 = 7.8
        // s.
        const float t = static_cast<float>(i) / 44100.0f;
        mix(0, i) += 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) +
                     0.1f * std::sin(2.0f * 3.14159265f * 1760.0f * t);
        mix(1, i) += 0.25f * std::sin(2.0f * 3.14159265f * 330.0f * t + 0.3f);
    }
    return mix;
}

// Covers the time levels that the short level tests leave out. Each encoder quarters the length,
// rounding up: 343980 becomes 85995, then 21499. Decoder 3 runs for both models because its output
// has 8 channels for four sources and 12 for six.
TEST(HtLevels, LongTimeLevelsMatchTheReference)
{
    // The time branch only takes the segment's own lengths, and the reference's float64
    // convolutions take seconds over the long ones.
    const std::vector<ht_test::level_case> cases = {
        { true, "time_encoder", 0, 2, 343980 },  { true, "time_encoder", 1, 48, 85995 },
        { true, "time_decoder", 2, 96, 21499 },  { true, "time_decoder", 3, 48, 85995 },
        { false, "time_decoder", 3, 48, 85995 },
    };
    ht_test::check_levels("time-levels", cases);
}

// Pins the derived sizes. The padded length is 1536 + 343980 + 1620 = 347136, and the right side
// has 84 samples more than the left because 343980 + 84 = 336 * 1024.
TEST(HtSegment, BufferRecordHasTheSegmentGeometry)
{
    const sepnet::ht_segment_buffers b(2, 343980, 6);
    EXPECT_EQ(b.frames_kept, 336);
    EXPECT_EQ(b.pad_left, 1536);
    EXPECT_EQ(b.pad_right, 1620);
    EXPECT_EQ(b.padded_samples, 347136);
    EXPECT_EQ(b.stft_frames, 336);
    // The output widths grow with the sources: 6 * 4 = 24 frequency channels and 6 * 2 = 12 time
    // channels.
    EXPECT_EQ(b.freq_out.dimension(0), 24);
    EXPECT_EQ(b.time_out.dimension(1), 12);
    EXPECT_EQ(b.source_waves.dimension(0), 6);
}

// The order of the runs is the test: silence and then music on one record, then the same music on
// a fresh one. Only the fresh result goes to the reference; the exact match between the two
// carries that check over to the reused record.
TEST(HtSegment, FourSourcesMatchTheReferenceAndReuseTheRecord)
{
    sepnet::ht_segment_buffers reused(2, sepnet::segment_length, 4);

    // Silence first: exact zeros, and the record is left full of non-zero intermediates.
    const segment_run silent = run_segment(true, reused, Eigen::MatrixXf::Zero(2, sepnet::segment_length));
    check_reports(silent.reports, true);
    // Fatal on the first bad element, since a broken run could otherwise print up to 4 * 2 *
    // 343980 failures.
    for (Eigen::Index i = 0; i < silent.waves.size(); ++i)
        ASSERT_EQ(silent.waves.data()[i], 0.0f) << "element " << i;

    const Eigen::MatrixXf mix = test_mix(5);
    const segment_run second = run_segment(true, reused, mix);
    sepnet::ht_segment_buffers fresh(2, sepnet::segment_length, 4);
    const segment_run first = run_segment(true, fresh, mix);
    // Both runs perform the same arithmetic, so no tolerance is allowed: one differing bit means
    // that something left in the record reached the output.
    for (Eigen::Index i = 0; i < first.waves.size(); ++i)
        ASSERT_EQ(second.waves.data()[i], first.waves.data()[i]) << "element " << i;

    ht_test::reference_batch batch("segment4");
    const int id = batch.job("segment", true, "32");
    batch.input(id, "mix", store(mix));
    batch.expect(id, "segment (4 sources)", store(first.waves), per_segment);
    const std::string reference = batch.run_and_compare();
    std::printf("one segment, 4 sources, one thread: %.1f s; %s", first.seconds, reference.c_str());
}

// The report check also shows that the six-source network skips the four resampling stages, as its
// list is shorter.
TEST(HtSegment, SixSourcesMatchTheReference)
{
    sepnet::ht_segment_buffers buffers(2, sepnet::segment_length, 6);
    const Eigen::MatrixXf mix = test_mix(6);
    const segment_run run = run_segment(false, buffers, mix);
    check_reports(run.reports, false);

    ht_test::reference_batch batch("segment6");
    const int id = batch.job("segment", false, "32");
    batch.input(id, "mix", store(mix));
    batch.expect(id, "segment (6 sources)", store(run.waves), per_segment);
    const std::string reference = batch.run_and_compare();
    std::printf("one segment, 6 sources, one thread: %.1f s; %s", run.seconds, reference.c_str());
}

TEST(HtInference, ScalingTheInputScalesTheOutput)
{
    // Standardisation takes the level away before the network and gives it back after, so a
    // gain passes straight through; a power of two does so without a rounding difference.
    const auto& model = ht_test::model(true);
    const Eigen::MatrixXf audio = test_mix(7).leftCols(30000);
    // The shift has to be the same in all runs. With a different offset the audio would lie
    // elsewhere in the segment and the outputs would no longer be comparable sample by sample.
    const sepnet::shift_source fixed = [] { return 1234; };
    const auto quiet = [](float, const std::string&) {};
    const tensor3d base = sepnet::ht_inference(model, audio, quiet, fixed);
    ASSERT_EQ(base.dimensions(), (Eigen::DSizes<Eigen::Index, 3>(4, 2, 30000)));
    struct gain_case
    {
        float gain;
        float relative_tolerance;
    };
    // A gain of 4 changes only the exponents of the samples, so its tolerance is zero. The factor
    // 0.37 rounds every sample and is allowed 1e-4 of the output peak.
    for (const auto& c : { gain_case { 4.0f, 0.0f }, gain_case { 0.37f, 1e-4f } })
    {
        const tensor3d scaled = sepnet::ht_inference(model, Eigen::MatrixXf(audio * c.gain), quiet, fixed);
        float peak = 0.0f, deviation = 0.0f;
        for (Eigen::Index i = 0; i < base.size(); ++i)
        {
            peak = std::max(peak, std::abs(base.data()[i] * c.gain));
            deviation = std::max(deviation, std::abs(scaled.data()[i] - base.data()[i] * c.gain));
        }
        // The bound is relative to the largest scaled output, not to each sample, so quiet samples
        // are not held to a tolerance finer than the rounding of loud ones.
        EXPECT_LE(deviation, c.relative_tolerance * peak) << "gain " << c.gain;
    }
}

TEST(HtInference, SilentAndAntiPhaseInputsStayFinite)
{
    const auto& model = ht_test::model(false);
    const auto quiet = [](float, const std::string&) {};
    const sepnet::shift_source fixed = [] { return 77; };
    Eigen::MatrixXf anti = test_mix(8).leftCols(20000);
    // The channels now cancel at every sample, so their average is exactly zero although the input
    // is not silent. A level measured on that average would be zero, as it is for silence.
    anti.row(1) = -anti.row(0);
    struct input_case
    {
        const char* name;
        Eigen::MatrixXf audio;
        bool silent;
    };
    for (const auto& c : { input_case { "silence", Eigen::MatrixXf::Zero(2, 20000), true },
                           input_case { "anti-phase", anti, false } })
    {
        const tensor3d out = sepnet::ht_inference(model, c.audio, quiet, fixed);
        ASSERT_EQ(out.dimensions(), (Eigen::DSizes<Eigen::Index, 3>(6, 2, 20000))) << c.name;
        float peak = 0.0f;
        for (Eigen::Index i = 0; i < out.size(); ++i)
        {
            // Checked before the peak is updated, because std::max keeps its first argument when
            // the second is NaN and the peak would hide it.
            ASSERT_TRUE(std::isfinite(out.data()[i])) << c.name << " element " << i;
            peak = std::max(peak, std::abs(out.data()[i]));
        }
        if (c.silent)
            EXPECT_EQ(peak, 0.0f);
        else
            EXPECT_GT(peak, 0.0f);
    }
}

TEST(HtInference, ThreadedDriverSeparatesOverTwoWorkers)
{
    const Eigen::MatrixXf audio = test_mix(9).leftCols(140000);
    // Fetched before the capture starts, so a first load of the model stays out of the captured
    // text.
    const auto& model = ht_test::model(true);
    testing::internal::CaptureStdout();
    const Eigen::Tensor<float, 3> out = sepnetthreaded::threaded_inference(model, audio, 2, "");
    // Ends the capture and must follow every CaptureStdout before another one can begin.
    const std::string lines = testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.dimensions(), (Eigen::DSizes<Eigen::Index, 3>(4, 2, 140000)));
    for (Eigen::Index i = 0; i < out.size(); ++i)
        ASSERT_TRUE(std::isfinite(out.data()[i])) << "element " << i;
    // Searched for as a substring because the lines of two workers can interleave in any order.
    // Stage 26 of 26 is what brings the mask report to 100 percent.
    EXPECT_NE(lines.find("[THREAD 1] (100.000%) Mask + istft"), std::string::npos);
}

} // namespace
