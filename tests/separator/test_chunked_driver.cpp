/*
 * These tests drive the code that cuts a stereo recording into one part per worker thread, hands
 * each part with its surrounding context to a part function, and blends the results back into one
 * tensor. The part functions here are small lambdas in place of a network, so the expected numbers
 * can be worked out by hand. Workers call them concurrently, so the map, offset counter and finish
 * count they share sit behind a mutex or are atomic. Several lambdas recognise their part from
 * column 33075 of the input, the first sample after the left context, which in a ramp recording
 * equals the part's start position.
 */
#include "separator/parallel_driver.hpp"
#include "test_chunked_stubs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace chunked_test;
using sepnetthreaded::inference_error;

// The fraction is printed as a percentage with exactly three decimals: 0.5 / 26 is 0.01923, which
// becomes 1.923%. The prefix goes in front unchanged, so its trailing space has to come from the
// caller.
TEST(ProgressLine, HasTheFormTheMasterParses)
{
    struct Case
    {
        const char* prefix;
        int thread;
        float fraction;
        const char* message;
        const char* line;
    };
    for (const Case& c : {
             Case { "", 0, 0.5f / 26, "Time encoder 0", "[THREAD 0] (1.923%) Time encoder 0" },
             Case { "", 2, 0.0f, "3., apply_model mix shape: (2, 343980)",
                    "[THREAD 2] (0.000%) 3., apply_model mix shape: (2, 343980)" },
             Case { "drums ", 11, 1.0f, "mix: 2, 343980", "drums [THREAD 11] (100.000%) mix: 2, 343980" },
         })
        EXPECT_EQ(sepnetthreaded::format_progress_line(c.prefix, c.thread, c.fraction, c.message), c.line);
}

// The cases fit one rule: take the largest count, up to the requested one, for which the samples
// divided by the count and rounded up still reach 66150. So 132299 samples allow two parts (66150
// and 66149), while 132298 would give 66149 each and drop to one. Requests of zero or less count
// as one, and a result of 0 means that not even a single part fits.
TEST(ThreadCount, IsLoweredToTheLargestThatFitsTheRecording)
{
    struct Case
    {
        Eigen::Index samples;
        int requested, used;
    };
    for (const Case& c : {
             Case { 1323000, 4, 4 },
             Case { 1323000, 0, 1 },
             Case { 1323000, -3, 1 },
             Case { 1323000, 20, 20 }, // parts of exactly 66150 samples
             Case { 1323000, 21, 20 },
             Case { 1323000, 2147483647, 20 },
             Case { 400000, 16, 6 },
             Case { 132298, 2, 1 },
             Case { 132299, 2, 2 },
             Case { 66150, 4, 1 },
             Case { 66149, 1, 0 }, // too short for one part
             Case { 0, 1, 0 },
         })
        EXPECT_EQ(sepnetthreaded::usable_thread_count(c.samples, c.requested), c.used)
            << c.samples << " samples, " << c.requested << " threads requested";
}

// Row 0 holds each sample's position and row 1 its negative, so any column of a part shows where
// in the recording it came from.
Eigen::MatrixXf ramp(Eigen::Index samples)
{
    // Positions stay exact as floats at these lengths, since whole numbers up to 2^24 and halves
    // up to 2^23 are representable. The extra 0.5 in row 1 keeps column 0 from being all zero,
    // which is what lets a repeated first column be told apart from zero padding.
    Eigen::MatrixXf audio(2, samples);
    for (Eigen::Index i = 0; i < samples; ++i)
    {
        audio(0, i) = static_cast<float>(i);
        audio(1, i) = -static_cast<float>(i) - 0.5f;
    }
    return audio;
}

// Part length is the sample count divided by the used threads, rounded up, and the last part takes
// what remains: 400000 samples on 6 threads give five parts of 66667 and one of 66665. Each input
// is then checked in three stretches: left context, the part itself, right context.
TEST(SegmentParallelInference, CutsPartsWithTheirContexts)
{
    struct Case
    {
        Eigen::Index samples;
        int requested;
        Eigen::Index part_length;
        std::vector<Eigen::Index> part_sizes;
    };
    for (const Case& c : {
             Case { 1323000, 4, 330750, { 330750, 330750, 330750, 330750 } },
             Case { 1000001, 3, 333334, { 333334, 333334, 333333 } },
             Case { 66150, 1, 66150, { 66150 } },
             Case { 400000, 16, 66667, { 66667, 66667, 66667, 66667, 66667, 66665 } },
         })
    {
        SCOPED_TRACE(testing::Message() << c.samples << " samples");
        const Eigen::MatrixXf audio = ramp(c.samples);
        std::mutex lock;
        std::map<Eigen::Index, Eigen::MatrixXf> inputs; // by part start
        const auto record = [&](const Eigen::MatrixXf& input, const sepnet::progress_callback&)
        {
            // Workers run this lambda at the same time, and inserting into a std::map from several
            // threads without a lock is a data race.
            const std::lock_guard guard(lock);
            // Parts arrive in no fixed order, so they are filed under the position of their first
            // own sample, read just past the 33075 columns of left context.
            inputs[static_cast<Eigen::Index>(input(0, 33075))] = input;
            // The result spans the whole input, contexts included, and its first dimension matches
            // the source count of 1 passed to the driver below.
            Eigen::Tensor<float, 3> result(1, 2, input.cols());
            result.setZero();
            return result;
        };
        console_capture console;
        sepnetthreaded::segment_parallel_inference(audio, c.requested, "", 1, record);

        ASSERT_EQ(inputs.size(), c.part_sizes.size());
        for (std::size_t i = 0; i < c.part_sizes.size(); ++i)
        {
            SCOPED_TRACE(testing::Message() << "part " << i);
            const Eigen::Index start = static_cast<Eigen::Index>(i) * c.part_length;
            const Eigen::Index size = c.part_sizes[i];
            // Checked before the lookup, because operator[] would quietly insert an empty matrix
            // for a missing start.
            ASSERT_EQ(inputs.count(start), 1u);
            const Eigen::MatrixXf& input = inputs[start];
            ASSERT_EQ(input.cols(), size + 66150);
            // The two ends of the recording are treated differently: the first part's left context
            // repeats the first column, while the last part's right context is exact zeros.
            // Contexts between parts are real neighbouring samples.
            if (i == 0)
                EXPECT_EQ(input.leftCols(33075), audio.col(0).replicate(1, 33075));
            else
                EXPECT_EQ(input.leftCols(33075), audio.middleCols(start - 33075, 33075));
            EXPECT_EQ(input.middleCols(33075, size), audio.middleCols(start, size));
            if (i + 1 < c.part_sizes.size())
                EXPECT_EQ(input.rightCols(33075), audio.middleCols(start + size, 33075));
            else
                EXPECT_TRUE(input.rightCols(33075).isZero(0.0f));
        }
    }
    // The programs print their own numbers in this format afterwards.
    EXPECT_TRUE(std::cout.flags() & std::ios::fixed);
    EXPECT_EQ(std::cout.precision(), 3);
}

// Every part returns its own number + 1 everywhere, so the result at a position is the weighted
// mean of the numbers of the parts that cover it.
TEST(SegmentParallelInference, BlendsPartsWithTheTriangleWeights)
{
    constexpr Eigen::Index samples = 1323000;
    constexpr Eigen::Index part = 330750;
    const Eigen::MatrixXf audio = ramp(samples);
    const auto numbered = [](const Eigen::MatrixXf& input, const sepnet::progress_callback&)
    {
        Eigen::Tensor<float, 3> result(2, 2, input.cols());
        // Part starts are multiples of 330750, so part 2, whose first own sample is 661500, gives
        // 661500 / 330750 + 1 = 3.
        result.setConstant(std::round(input(0, 33075) / part) + 1.0f);
        return result;
    };
    console_capture console;
    const Eigen::Tensor<float, 3> result =
        sepnetthreaded::segment_parallel_inference(audio, 4, "", 2, numbered);

    // Triangle peak 165375: at 330749 parts 0 and 1 weigh 33076 and 33075 (/165375); at 330750
    // 33075/165375 and 1; at 297675 part 0's falling branch starts (66150/165375) and part 1's
    // left context begins (1/165375).
    const double low = 33075.0 / 165375.0;
    struct Case
    {
        Eigen::Index position;
        double value;
    };
    // Position 297675 should be about 1.000015, just far enough from 1 for the 1e-5 tolerance to
    // notice if part 1's context started late. Between 330749 and 330750 the value jumps from
    // about 1.5 to 2.2 / 1.2 = 1.833, because part 1's weight rises from 0.2 to 1 where its own
    // samples begin. Position 363825 is 330750 + 33075, the first one past part 0's right context.
    for (const Case& c : {
             Case { 0, 1.0 },
             Case { 297674, 1.0 },
             Case { 297675, (0.4 + 2.0 / 165375.0) / (0.4 + 1.0 / 165375.0) },
             Case { 330749, (33076.0 + 2.0 * 33075.0) / (33076.0 + 33075.0) },
             Case { 330750, (low + 2.0) / (low + 1.0) },
             Case { 363825, 2.0 },
             Case { samples - 1, 4.0 },
         })
        for (Eigen::Index s = 0; s < 2; ++s)
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_NEAR(result(s, ch, c.position), c.value, 1e-5)
                    << "position " << c.position << " source " << s << " channel " << ch;
}

// The whole road with an identity network: parts, contexts, shift, padding, centring, both
// weightings and the final crops all have to line up for the input to come back.
TEST(SegmentParallelInference, IdentityNetworkReproducesTheInput)
{
    // With row 1 the exact negative of row 0 the mean of the channels is zero everywhere, so there
    // is no deviation to standardise by.
    Eigen::MatrixXf anti_phase = noise(200000, 21);
    anti_phase.row(1) = -anti_phase.row(0);
    struct Case
    {
        const char* name;
        Eigen::MatrixXf audio;
        int threads;
        std::vector<int> offsets; // drawn by the workers in whatever order they start
    };
    const std::vector<Case> cases {
        { "one part of the shortest length", noise(66150, 1), 1, { 0 } },
        { "one part, largest shift", noise(343980, 2), 1, { 22049 } },
        { "short last part", noise(1000001, 3), 3, { 0, 22049, 7 } },
        { "thirty seconds", noise(1323000, 4), 4, { 5, 11025, 22049, 0 } },
        { "too many threads", noise(400000, 5), 16, { 100, 200, 300, 400, 500, 600 } },
        { "no threads", noise(400000, 6), 0, { 17 } },
        { "digital silence", Eigen::MatrixXf::Zero(2, 200000), 2, { 3, 4 } },
        { "exact anti-phase", anti_phase, 2, { 3, 4 } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::atomic<std::size_t> draws { 0 };
        // The counter is atomic because workers draw their offsets concurrently; the modulo keeps
        // the index inside the list however many draws are made.
        const sepnet::shift_source shift = [&] { return c.offsets[draws++ % c.offsets.size()]; };
        const auto run_part = [&](const Eigen::MatrixXf& input, const sepnet::progress_callback& progress)
        {
            // Each call builds its own buffers, so parts running at the same time never write into
            // the same ones.
            stub_buffers buffers(2);
            return sepnet::chunked_inference(input, buffers, identity_segment, progress, shift);
        };
        console_capture console;
        const Eigen::Tensor<float, 3> result =
            sepnetthreaded::segment_parallel_inference(c.audio, c.threads, "", 2, run_part);

        ASSERT_EQ(result.dimension(2), c.audio.cols());
        // The allowed error grows with the recording's peak, as float rounding does; the added 1
        // keeps it above zero for silence.
        const float tolerance = 1e-5f * (1.0f + c.audio.cwiseAbs().maxCoeff());
        Eigen::Index wrong = 0;
        for (Eigen::Index s = 0; s < 2; ++s)
            for (int ch = 0; ch < 2; ++ch)
                for (Eigen::Index i = 0; i < c.audio.cols(); ++i)
                {
                    const float want = expected_identity(c.audio, s, ch, i);
                    // Written as a negated <= so that a NaN counts as wrong, since comparisons
                    // with NaN are false. Only the first five mismatches are printed, but every
                    // one is counted for the check after the loops.
                    if (!(std::abs(result(s, ch, i) - want) <= tolerance) && wrong++ < 5)
                        ADD_FAILURE() << "source " << s << " channel " << ch << " sample " << i << ": "
                                      << result(s, ch, i) << " instead of " << want;
                }
        EXPECT_EQ(wrong, 0);
    }
}

// Four workers report 2000 times each at full speed, so lines written in several unguarded pieces
// would very likely mix. Each captured line is taken apart and counted for its thread.
TEST(SegmentParallelInference, ProgressLinesArriveWhole)
{
    constexpr int threads = 4;
    constexpr int reports = 2000;
    const std::string message = "Freq encoder 3 with a long enough message to be written in pieces";
    const auto chatty = [&](const Eigen::MatrixXf& input, const sepnet::progress_callback& progress)
    {
        for (int r = 0; r < reports; ++r)
            progress(static_cast<float>(r) / reports, message);
        Eigen::Tensor<float, 3> result(1, 2, input.cols());
        result.setZero();
        return result;
    };
    console_capture console;
    // 70000 samples per thread is above the 66150 minimum, so the driver keeps all four threads.
    sepnetthreaded::segment_parallel_inference(noise(threads * 70000, 1), threads, "sep ", 1, chatty);

    // Whole means: "sep [THREAD t] (" + digits "." three digits + "%) " + the message, nothing else.
    const std::string head = "sep [THREAD ";
    const std::string tail = "%) " + message;
    std::vector<int> per_thread(threads, 0);
    for (const std::string& line : console.lines())
    {
        // The thread number must be a single digit, which is why "] (" is expected exactly one
        // character after the head; with ten or more threads this check and the digit conversion
        // below would no longer hold.
        const std::size_t open = line.find("] (");
        const std::size_t close = line.find(tail);
        ASSERT_TRUE(line.rfind(head, 0) == 0 && open == head.size() + 1 && close != std::string::npos &&
                    close + tail.size() == line.size())
            << line;
        const std::string percent = line.substr(open + 3, close - open - 3);
        // Five characters with the point fourth from the end means at least one digit before it
        // and three after, as in 0.000.
        ASSERT_TRUE(percent.size() >= 5 && percent[percent.size() - 4] == '.' &&
                    percent.find_first_not_of("0123456789.") == std::string::npos)
            << line;
        const int thread = line[head.size()] - '0';
        ASSERT_TRUE(thread >= 0 && thread < threads) << line;
        ++per_thread[static_cast<std::size_t>(thread)];
    }
    // Exactly 2000 lines for each thread shows that none was lost, doubled or credited to another
    // worker.
    EXPECT_THAT(per_thread, testing::Each(reports));
}

// A failing worker must not take the process down unjoined; the other workers run to their end.
TEST(SegmentParallelInference, WorkerFailureIsReportedAfterEveryWorkerIsJoined)
{
    struct Case
    {
        const char* name;
        std::function<void()> fail;
        const char* message;
    };
    const std::vector<Case> cases {
        { "out of memory", [] { throw std::bad_alloc(); }, "worker thread 1 failed: out of memory" },
        { "other error", [] { throw std::runtime_error("bad segment"); },
          "worker thread 1 failed: bad segment" },
        { "wrong shape", [] {}, "worker thread 1 failed: part result of the wrong shape" },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::atomic<int> finished { 0 };
        const auto part_fn = [&](const Eigen::MatrixXf& input, const sepnet::progress_callback&)
        {
            Eigen::Tensor<float, 3> result(1, 2, input.cols());
            result.setZero();
            // 600000 samples on three threads start at 0, 200000 and 400000, so only the middle
            // part meets both conditions.
            if (input(0, 33075) != 0.0f && input(0, 33075) < 250000.0f) // part 1 of 3
            {
                // Two cases throw here. In the third the call returns, and the one-column tensor
                // below is then the failure, because it lacks the input's width.
                c.fail();
                return Eigen::Tensor<float, 3>(1, 2, 1);
            }
            // The pause makes it likely that part 1 has failed while the others still run, so a
            // driver that reported the error without waiting would leave the finish count below 2.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++finished;
            return result;
        };
        console_capture console;
        try
        {
            sepnetthreaded::segment_parallel_inference(ramp(600000), 3, "", 1, part_fn);
            ADD_FAILURE() << "no error reported";
        }
        catch (const inference_error& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(finished.load(), 2);
    }
}

// 66149 is one sample short of the minimum. The flag shows that the refusal comes before any part
// is handed out.
TEST(SegmentParallelInference, RefusesARecordingTooShortForOnePart)
{
    bool called = false;
    const auto part_fn = [&](const Eigen::MatrixXf& input, const sepnet::progress_callback&)
    {
        called = true;
        return Eigen::Tensor<float, 3>(1, 2, input.cols());
    };
    EXPECT_THROW(sepnetthreaded::segment_parallel_inference(noise(66149, 1), 1, "", 1, part_fn),
                 inference_error);
    EXPECT_FALSE(called);
}

// The programs' entry ends with status 1 and a message, never through std::terminate.
TEST(ThreadedInferenceDeathTest, FailuresEndTheProgramWithStatusOne)
{
    // The threadsafe style starts the test binary afresh for each death test instead of carrying
    // on from a bare fork, which matters for code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto out_of_memory = [](const Eigen::MatrixXf& input, const sepnet::progress_callback&)
    {
        // 400000 samples on two threads start at 0 and 200000, so part 0 succeeds and part 1 runs
        // out of memory.
        if (input(0, 33075) != 0.0f)
            throw std::bad_alloc();
        Eigen::Tensor<float, 3> result(1, 2, input.cols());
        result.setZero();
        return result;
    };
    EXPECT_EXIT(sepnetthreaded::threaded_inference(ramp(400000), 2, "", 1, out_of_memory),
                testing::ExitedWithCode(1), "threaded_inference: worker thread 1 failed: out of memory");
    // Here the recording itself is too short, so the refusal seen above as an exception must also
    // become a message on stderr and exit status 1.
    EXPECT_EXIT(sepnetthreaded::threaded_inference(noise(1000, 1), 1, "", 1, out_of_memory),
                testing::ExitedWithCode(1),
                "threaded_inference: the recording has 1000 samples, at least 66150");
}

} // namespace
