#pragma once
// What the segment inference of both networks shares: the normalisation of a whole branch
// input and the shape text of the progress lines.

#include "separator/tensor.hpp"

#include <cmath>
#include <string>

namespace sepnet::segment_common
{
inline constexpr float branch_eps = 1e-5f;

inline std::string dims_text(Eigen::Index a, Eigen::Index b)
{
    return std::to_string(a) + ", " + std::to_string(b);
}

template <typename T> std::string dims_text(const T& t)
{
    return std::to_string(t.dimension(0)) + ", " + std::to_string(t.dimension(1)) + ", " +
           std::to_string(t.dimension(2));
}

struct branch_score
{
    float mean;
    float deviation;
};

// Normalises the whole tensor as one block: (v - mean) / (deviation + eps), the deviation with
// the n - 1 divisor.
inline branch_score normalise_block(tensor3d& t)
{
    const float n = static_cast<float>(t.size());
    const Eigen::Tensor<float, 0, Eigen::ColMajor, Eigen::Index> sum = t.sum();
    const float mean = sum() / n;
    const Eigen::Tensor<float, 0, Eigen::ColMajor, Eigen::Index> squares = (t - mean).square().sum();
    const float deviation = std::sqrt(squares() / (n - 1.0f));
    t = (t - mean) / (deviation + branch_eps);
    return { mean, deviation };
}
} // namespace sepnet::segment_common
