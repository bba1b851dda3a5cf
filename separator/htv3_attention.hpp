// Local attention of the hybrid v3 network's deep DConv blocks: four heads over time whose
// scores are penalised by the distance between key and query, at a rate each query position
// picks through four decay weights.
#pragma once

#include "separator/htv3_buffers.hpp"
#include "separator/tensor.hpp"

#include <cstdint>

namespace sepnet_v3
{

// x (B, C, T) += proj(attention(x)), C = channels (192, else 384), T at most the kernel's
// distance count. Weights (C, C, 1) and (16, C, 1) for the decay projection; biases (C) and
// (16). decay_kernel (4, distances): element (f, n) is the decay term of rate f + 1 at
// distance n.
void local_attention(sepnet::tensor3d& x, const sepnet::tensor3d& content_weight,
                     const sepnet::tensor1d& content_bias, const sepnet::tensor3d& query_weight,
                     const sepnet::tensor1d& query_bias, const sepnet::tensor3d& key_weight,
                     const sepnet::tensor1d& key_bias, const sepnet::tensor3d& query_decay_weight,
                     const sepnet::tensor1d& query_decay_bias, const tensor2d& decay_kernel,
                     const sepnet::tensor3d& proj_weight, const sepnet::tensor1d& proj_bias,
                     std::int32_t channels);

} // namespace sepnet_v3
