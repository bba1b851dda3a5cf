// Tensor types of the separation networks. Everything is column-major (first index
// fastest) with 64-bit dimensions: the layers unfold, reshape and copy relying on it.
#pragma once

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <complex>

namespace sepnet
{

using tensor1d = Eigen::Tensor<float, 1, Eigen::ColMajor, Eigen::Index>;
using tensor3d = Eigen::Tensor<float, 3, Eigen::ColMajor, Eigen::Index>;
using tensor4d = Eigen::Tensor<float, 4, Eigen::ColMajor, Eigen::Index>;
using tensor3d_complex = Eigen::Tensor<std::complex<float>, 3, Eigen::ColMajor, Eigen::Index>;

} // namespace sepnet
