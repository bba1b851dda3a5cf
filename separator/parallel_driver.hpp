// Segment-parallel driver: cuts a recording into one part per worker thread, widens every part
// by 0.75 s of context on both sides, runs a chunked inference on each part in its own thread and
// blends the part results back into one with a weighted overlap-add. Each worker reports its
// progress as console lines that the master plug-in parses for the percentage.
//
// The driver is generic over the part function, so each network's driver is a thin
// instantiation of `threaded_inference`.
#pragma once

#include "separator/chunked_inference.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace sepnetthreaded
{

inline constexpr int context_length = 33075;             // 0.75 s on each side of a part
inline constexpr int shortest_part = 2 * context_length; // both contexts fit inside the triangle

// What stops a separation: a recording too short for one part, a worker that could not be
// started, or a worker that failed.
struct inference_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// ceil(samples / threads), taken in single precision as the part layout always has been; for
// recordings up to 2^24 samples it equals the integer ceiling.
inline Eigen::Index part_length(Eigen::Index samples, int threads)
{
    return static_cast<Eigen::Index>(std::ceil(static_cast<float>(samples) / static_cast<float>(threads)));
}

// The contexts stay inside the recording and the column weights inside the triangle only when
// every part spans two contexts and the last part holds at least one.
inline bool thread_count_fits(Eigen::Index samples, int threads)
{
    const Eigen::Index part = part_length(samples, threads);
    return part >= shortest_part && (threads - 1) * part + context_length <= samples;
}

// The largest count up to `requested` that fits the recording (a request below 1 counts as 1),
// or 0 when not even one part fits.
inline int usable_thread_count(Eigen::Index samples, int requested)
{
    if (!thread_count_fits(samples, 1))
        return 0;
    // No count above samples / (shortest_part - 1) can give parts of shortest_part samples.
    const Eigen::Index ceiling = samples / (shortest_part - 1) + 1;
    int threads = static_cast<int>(std::clamp<Eigen::Index>(requested, 1, ceiling));
    while (threads > 1 && !thread_count_fits(samples, threads))
        --threads;
    return threads;
}

// prefix + "[THREAD i] (" + percentage with three decimals + "%) " + message, without newline.
inline std::string format_progress_line(const std::string& prefix, int thread, float fraction,
                                        const std::string& message)
{
    const float percent = fraction * 100.0f;
    std::ostringstream line;
    line << prefix << "[THREAD " << thread << "] (" << std::fixed << std::setprecision(3) << std::setw(3)
         << percent << "%) " << message;
    return line.str();
}

namespace detail
{

// Joins every started worker, in start order, on every way out of the driver.
struct worker_threads
{
    std::vector<std::thread> threads;

    void join_all()
    {
        for (std::thread& t : threads)
            if (t.joinable())
                t.join();
    }
    ~worker_threads() { join_all(); }
};

inline std::string describe(const std::exception_ptr& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const std::bad_alloc&)
    {
        return "out of memory";
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown error";
    }
}

// Cuts the recording into `threads` parts of `part` columns, each with the context on either
// side (the first column repeated before the first part, zeros after the last).
inline std::vector<Eigen::MatrixXf> cut_parts(const Eigen::MatrixXf& audio, int threads, Eigen::Index part)
{
    using Eigen::Index;
    constexpr int channels = sepnet::audio_channels;
    constexpr Index context = context_length;
    const Index samples = audio.cols();
    std::vector<Eigen::MatrixXf> inputs;
    inputs.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i)
    {
        const Index start = i * part;
        const Index end = std::min(start + part, samples);
        const Index size = end - start;
        Eigen::MatrixXf input = Eigen::MatrixXf::Zero(channels, size + 2 * context);
        if (i > 0)
            input.leftCols(context) = audio.middleCols(start - context, context);
        else
            input.leftCols(context) = audio.col(0).replicate(1, context);
        if (i < threads - 1)
            input.rightCols(context) = audio.middleCols(end, context);
        else if (end < samples) // the single-precision part length fell short (N above 2^24)
        {
            const Index rest = std::min(samples - end, context);
            input.middleCols(size + context, rest) = audio.middleCols(end, rest);
        }
        input.middleCols(context, size) = audio.middleCols(start, size);
        inputs.push_back(std::move(input));
    }
    return inputs;
}

// Adds the parts' results back into one, each column weighted by where it sits in its part.
inline Eigen::Tensor<float, 3> blend_parts(const std::vector<Eigen::Tensor<float, 3>>& results,
                                           Eigen::Index part, Eigen::Index samples, int sources)
{
    using Eigen::Index;
    constexpr int channels = sepnet::audio_channels;
    constexpr Index context = context_length;
    const auto threads = static_cast<int>(results.size());
    // The triangle rises from 1/ceil(M/2) to 1 in the middle of a part and falls back.
    std::vector<float> triangle(static_cast<std::size_t>(part));
    for (Index k = 0; k < part; ++k)
        triangle[static_cast<std::size_t>(k)] = static_cast<float>(std::min(k + 1, part - k));
    const float peak = *std::max_element(triangle.begin(), triangle.end());
    for (float& w : triangle)
        w /= peak;
    // The flat stretch ends at M, not at M + context: a part's last context columns and its right
    // context both take the falling branch, so neighbouring parts cross-fade over two contexts.
    const auto column_weight = [&](Index k)
    {
        if (k < context)
            return triangle[static_cast<std::size_t>(k)];
        if (k < part)
            return 1.0f;
        return triangle[static_cast<std::size_t>(part + 2 * context - 1 - k)];
    };

    Eigen::Tensor<float, 3> result(sources, channels, samples);
    result.setZero();
    std::vector<float> weight_sum(static_cast<std::size_t>(samples), 0.0f);
    for (int i = 0; i < threads; ++i)
    {
        const Eigen::Tensor<float, 3>& part_result = results[static_cast<std::size_t>(i)];
        const Index start = i * part;
        const Index columns = std::min(part + 2 * context, part_result.dimension(2));
        for (Index k = 0; k < columns; ++k)
        {
            const Index v = start + k - context;
            if (v < 0 || v >= samples)
                continue;
            const float weight = column_weight(k);
            for (int c = 0; c < channels; ++c)
                for (Index s = 0; s < sources; ++s)
                {
                    result(s, c, v) += part_result(s, c, k) * weight;
                    weight_sum[static_cast<std::size_t>(v)] += weight;
                }
        }
    }
    const float entries = static_cast<float>(sources) * 2.0f;
    for (Index v = 0; v < samples; ++v)
    {
        const float total = weight_sum[static_cast<std::size_t>(v)];
        if (total > 0.0f)
            for (int c = 0; c < channels; ++c)
                for (Index s = 0; s < sources; ++s)
                    result(s, c, v) /= total / entries;
    }
    return result;
}

} // namespace detail

// audio: 2 x N, given back once the parts are cut. run_part(part input 2 x (n_i + 66150), progress_callback)
// returns the part's (S, 2, n_i + 66150) result; the part input is moved in, so the part can give it back
// early; it runs on every worker at once, so whatever it shares (the model) it only reads. Returns (S, 2, N).
// Throws inference_error after every started worker has been joined.
template <typename PartFn>
Eigen::Tensor<float, 3> segment_parallel_inference(Eigen::MatrixXf audio, int requested_threads,
                                                   const std::string& prefix, int sources, PartFn&& run_part)
{
    using Eigen::Index;
    constexpr int channels = sepnet::audio_channels;

    // Later numbers the programs print keep this format.
    std::cout << std::fixed << std::setprecision(3);

    const Index samples = audio.cols();
    const int threads = usable_thread_count(samples, requested_threads);
    if (threads == 0)
        throw inference_error("the recording has " + std::to_string(samples) + " samples, at least " +
                              std::to_string(shortest_part) + " are needed");

    std::vector<sepnet::progress_callback> callbacks;
    callbacks.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i)
        callbacks.emplace_back(
            [i, prefix](float fraction, const std::string& message)
            { sepnet::write_console_line(format_progress_line(prefix, i, fraction, message)); });

    const Index part = part_length(samples, threads);
    std::vector<Eigen::MatrixXf> inputs = detail::cut_parts(audio, threads, part);
    // The parts hold all the workers read.
    audio = Eigen::MatrixXf();

    std::vector<Eigen::Tensor<float, 3>> results(static_cast<std::size_t>(threads));
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
    {
        detail::worker_threads workers;
        workers.threads.reserve(static_cast<std::size_t>(threads));
        for (int i = 0; i < threads; ++i)
        {
            const auto u = static_cast<std::size_t>(i);
            auto work = [&, u]
            {
                try
                {
                    const Index columns = inputs[u].cols();
                    Eigen::Tensor<float, 3> result = run_part(std::move(inputs[u]), callbacks[u]);
                    if (result.dimension(0) != sources || result.dimension(1) != channels ||
                        result.dimension(2) != columns)
                        throw inference_error("part result of the wrong shape");
                    results[u] = std::move(result);
                }
                catch (...)
                {
                    failures[u] = std::current_exception();
                }
            };
            try
            {
                workers.threads.emplace_back(std::move(work));
            }
            catch (const std::system_error& e)
            {
                workers.join_all();
                throw inference_error("could not start worker thread " + std::to_string(i) + ": " + e.what());
            }
        }
    }
    for (int i = 0; i < threads; ++i)
        if (failures[static_cast<std::size_t>(i)])
            throw inference_error("worker thread " + std::to_string(i) +
                                  " failed: " + detail::describe(failures[static_cast<std::size_t>(i)]));
    inputs.clear();

    return detail::blend_parts(results, part, samples, sources);
}

// As segment_parallel_inference, for the separator programs: a failure is reported on standard
// error and ends the program with status 1 once every worker has been joined, so no exception
// reaches the program's top level (where it would abort the process).
template <typename PartFn>
Eigen::Tensor<float, 3> threaded_inference(Eigen::MatrixXf audio, int threads, const std::string& prefix,
                                           int sources, PartFn&& run_part)
{
    try
    {
        return segment_parallel_inference(std::move(audio), threads, prefix, sources,
                                          std::forward<PartFn>(run_part));
    }
    catch (const std::bad_alloc&)
    {
        std::cerr << "threaded_inference: out of memory" << std::endl;
    }
    catch (const std::exception& e)
    {
        std::cerr << "threaded_inference: " << e.what() << std::endl;
    }
    std::exit(1);
}

} // namespace sepnetthreaded
