// Stand-ins for a network segment: the chunked inference and the driver only need a record with
// `mix` and `source_waves` and a function that fills one from the other.
#pragma once

#include "separator/chunked_inference.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <cmath>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace chunked_test
{

struct stub_buffers
{
    Eigen::MatrixXf mix { sepnet::audio_channels, sepnet::segment_length };
    Eigen::Tensor<float, 3> source_waves;

    explicit stub_buffers(int sources) : source_waves(sources, sepnet::audio_channels, sepnet::segment_length)
    {
    }
};

// Source 0 is the segment itself, source 1 the segment with its channels swapped, so a mix-up of
// sources or channels anywhere in the recombination shows.
inline void identity_segment(stub_buffers& b, const sepnet::progress_callback&, float, float)
{
    for (Eigen::Index s = 0; s < b.source_waves.dimension(0); ++s)
        for (int c = 0; c < 2; ++c)
            for (Eigen::Index i = 0; i < sepnet::segment_length; ++i)
                b.source_waves(s, c, i) = b.mix(s % 2 == 0 ? c : 1 - c, i);
}

inline float expected_identity(const Eigen::MatrixXf& audio, Eigen::Index source, int channel, Eigen::Index i)
{
    return audio(source % 2 == 0 ? channel : 1 - channel, i);
}

// Noise around a DC offset, never exactly zero, so the standardisation has work to do.
inline Eigen::MatrixXf noise(Eigen::Index samples, unsigned seed, float dc = 0.3f)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(0.05f, 0.5f);
    std::bernoulli_distribution sign;
    Eigen::MatrixXf audio(2, samples);
    for (Eigen::Index i = 0; i < samples; ++i)
        for (int c = 0; c < 2; ++c)
            audio(c, i) = dc + (sign(generator) ? 1.0f : -1.0f) * uniform(generator);
    return audio;
}

inline sepnet::shift_source fixed_shift(int offset)
{
    return [offset] { return offset; };
}

// Collects what is written to std::cout while it lives.
class console_capture
{
public:
    console_capture() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
    ~console_capture() { std::cout.rdbuf(saved_); }
    console_capture(const console_capture&) = delete;
    console_capture& operator=(const console_capture&) = delete;

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(text_.str());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

private:
    std::ostringstream text_;
    std::streambuf* saved_;
};

} // namespace chunked_test
