// Chunked inference: separates a stereo recording of any length with a network that only takes
// fixed segments of 343980 samples. The recording is standardised, padded, shifted by a random
// offset, cut into segments that overlap by a quarter, run through the segment function, blended
// with a triangular weight, shifted back and de-standardised.
//
// The networks plug in through their segment record and segment function, so each network's
// chunked inference is a thin instantiation of `chunked_inference`.
#pragma once

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sepnet
{

// Fraction of one chunked inference (0 to 1) and a message. Every level takes it by value and
// calls its own copy on its own thread only.
using progress_callback = std::function<void(float, const std::string&)>;

// One raw draw of a random generator; the chunked inference takes it modulo `shift_range`.
using shift_source = std::function<int()>;

inline constexpr int audio_channels = 2;
inline constexpr int segment_length = 343980;      // 7.8 s at 44100 Hz, the networks' input
inline constexpr int segment_stride = 257985;      // three quarters of a segment
inline constexpr int shift_range = 22050;          // 0.5 s of padding on each side
inline constexpr int segment_weight_peak = 171990; // half a segment

// Workers of the separator programs share standard output with each other and with the master
// that parses it: every line goes out whole, with its newline, under one lock.
inline void write_console_line(const std::string& line)
{
    static std::mutex console;
    const std::lock_guard lock(console);
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.put('\n');
    std::cout.flush();
}

// The generator is never seeded, so every run of a program draws the same offsets; the lock is
// there because the workers of one run share it.
inline int draw_rand()
{
    static std::mutex generator;
    const std::lock_guard lock(generator);
    return std::rand();
}

inline shift_source default_shift_source()
{
    return draw_rand;
}

// out: 2 x (n + total), already sized; in: 2 x n. Puts `in` between floor(total / 2) zero columns
// and the rest of `total` and returns those two counts.
inline std::pair<int, int> symmetric_zero_padding(Eigen::MatrixXf& out,
                                                  const Eigen::Ref<const Eigen::MatrixXf>& in, int total)
{
    const int left = static_cast<int>(std::floor(static_cast<float>(total) * 0.5f));
    const int right = total - left;
    out.leftCols(left).setZero();
    out.middleCols(left, in.cols()) = in;
    out.rightCols(right).setZero();
    return { left, right };
}

// (343980): min(i + 1, 343980 - i) / 171990, from 1/171990 at both ends to 1 in the middle.
inline std::vector<float> segment_weight()
{
    std::vector<float> w(segment_length);
    for (int i = 0; i < segment_weight_peak; ++i)
        w[i] = static_cast<float>(i + 1);
    for (int i = segment_weight_peak; i < segment_length; ++i)
        w[i] = w[segment_length - 1 - i];
    const float peak = *std::max_element(w.begin(), w.end());
    for (float& v : w)
        v /= peak;
    return w;
}

namespace detail
{

struct standard_score
{
    float mean = 0.0f;
    float deviation = 1.0f;
};

// Mean and deviation (n - 1 divisor) of the mid signal, the mean of the two channels.
inline standard_score mid_signal_score(const Eigen::MatrixXf& audio)
{
    const Eigen::RowVectorXf mid = audio.colwise().mean();
    const float mean = mid.sum() / static_cast<float>(mid.size());
    const float squares = (mid.array() - mean).square().sum();
    return { mean, std::sqrt(squares / static_cast<float>(mid.size() - 1)) };
}

inline int wrap_shift(int draw)
{
    return ((draw % shift_range) + shift_range) % shift_range;
}

} // namespace detail

// audio: 2 x N (N >= 1), given back once the standardised copy is made. buffers: a segment record with `mix`
// (2 x 343980), written here before every segment, and `source_waves` (S, 2, 343980), read after it.
// run_segment(buffers, progress, current_progress, segment_progress) separates `mix` into `source_waves`; it
// gets its own copy of `progress` for every segment. The caller builds the record once, sized for one
// segment, and every segment of the call reuses it. Returns (S, 2, N).
template <typename Buffers, typename SegmentFn>
Eigen::Tensor<float, 3> chunked_inference(Eigen::MatrixXf audio, Buffers& buffers, SegmentFn&& run_segment,
                                          progress_callback progress,
                                          const shift_source& shift = default_shift_source())
{
    const Eigen::Index samples = audio.cols();
    const Eigen::Index sources = buffers.source_waves.dimension(0);
    assert(audio.rows() == audio_channels && samples >= 1);
    assert(buffers.mix.rows() == audio_channels && buffers.mix.cols() == segment_length);
    assert(buffers.source_waves.dimension(1) == audio_channels &&
           buffers.source_waves.dimension(2) == segment_length);

    detail::standard_score score = detail::mid_signal_score(audio);
    // A mid signal without deviation (digital silence, exact anti-phase stereo, one sample) has
    // no standard score, and dividing by it would fill the segments and the overlap-add with
    // NaN. Such a recording goes to the network unstandardised: silence comes back as silence
    // (the network normalises and de-normalises by a deviation of zero), and anti-phase content
    // is separated at its own level rather than thrown away.
    if (!std::isnormal(score.deviation))
        score = {};

    // The standardised recording between 22050 zero columns on each side.
    Eigen::MatrixXf padded = Eigen::MatrixXf::Zero(audio_channels, samples + 2 * shift_range);
    padded.middleCols(shift_range, samples) = (audio.array() - score.mean) / score.deviation;
    audio = Eigen::MatrixXf();

    const int offset = detail::wrap_shift(shift());
    write_console_line("1., apply model w/ shift, offset: " + std::to_string(offset));
    // The shifted recording is columns offset .. of `padded`; it is read in place.
    const Eigen::Index shifted_length = samples + shift_range - offset;

    Eigen::Tensor<float, 3> sum(sources, audio_channels, shifted_length);
    sum.setZero();
    std::vector<float> weight_sum(static_cast<std::size_t>(shifted_length), 0.0f);
    const std::vector<float> weight = segment_weight();

    const int segments =
        static_cast<int>(std::ceil(static_cast<float>(shifted_length) / static_cast<float>(segment_stride)));
    const float segment_progress = 1.0f / static_cast<float>(segments);
    float current_progress = 0.0f;

    for (Eigen::Index start = 0; start < shifted_length; start += segment_stride)
    {
        const Eigen::Index length = std::min<Eigen::Index>(shifted_length - start, segment_length);
        write_console_line("2., apply model w/ split, offset: " + std::to_string(start) + ", chunk shape: (" +
                           std::to_string(audio_channels) + ", " + std::to_string(length) + ")");

        const int left = symmetric_zero_padding(buffers.mix, padded.middleCols(offset + start, length),
                                                segment_length - static_cast<int>(length))
                             .first;
        run_segment(buffers, progress, current_progress, segment_progress);

        // A short last segment takes only the first `length` weights, not its centred stretch.
        for (Eigen::Index k = 0; k < length; ++k)
        {
            const float w = weight[static_cast<std::size_t>(k)];
            for (int c = 0; c < audio_channels; ++c)
                for (Eigen::Index s = 0; s < sources; ++s)
                    sum(s, c, start + k) += w * buffers.source_waves(s, c, left + k);
            weight_sum[static_cast<std::size_t>(start + k)] += w;
        }
        current_progress += segment_progress;
    }

    // Every shifted position lies in some segment, so no weight sum is zero.
    for (Eigen::Index t = 0; t < shifted_length; ++t)
        for (int c = 0; c < audio_channels; ++c)
            for (Eigen::Index s = 0; s < sources; ++s)
                sum(s, c, t) /= weight_sum[static_cast<std::size_t>(t)];

    Eigen::Tensor<float, 3> result(sources, audio_channels, samples);
    const Eigen::Index first = shift_range - offset;
    for (Eigen::Index i = 0; i < samples; ++i)
        for (int c = 0; c < audio_channels; ++c)
            for (Eigen::Index s = 0; s < sources; ++s)
                result(s, c, i) = sum(s, c, first + i) * score.deviation + score.mean;
    return result;
}

} // namespace sepnet
