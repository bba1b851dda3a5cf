// Tensor types of the separation networks. Everything is column-major (first index
// fastest) with 64-bit dimensions: the layers unfold, reshape and copy relying on it.
#pragma once

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <complex>
#include <cstdint>

#include <sys/mman.h>

namespace sepnet
{

using tensor1d = Eigen::Tensor<float, 1, Eigen::ColMajor, Eigen::Index>;
using tensor3d = Eigen::Tensor<float, 3, Eigen::ColMajor, Eigen::Index>;
using tensor4d = Eigen::Tensor<float, 4, Eigen::ColMajor, Eigen::Index>;
using tensor3d_complex = Eigen::Tensor<std::complex<float>, 3, Eigen::ColMajor, Eigen::Index>;

namespace detail
{

// Asks for transparent huge pages under a fresh, not yet touched buffer. Layer outputs
// run to tens of megabytes and are new allocations on every call; faulting them in 4 KiB
// at a time costs more than the arithmetic of some layers. Only a hint: ignored where
// the kernel does not offer it.
inline void prefer_huge_pages(float* data, Eigen::Index count)
{
    constexpr std::uintptr_t huge = std::uintptr_t(1) << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto end = begin + static_cast<std::uintptr_t>(count) * sizeof(float);
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = end & ~(huge - 1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

inline tensor3d new_tensor(Eigen::Index d0, Eigen::Index d1, Eigen::Index d2)
{
    tensor3d t(d0, d1, d2);
    prefer_huge_pages(t.data(), t.size());
    return t;
}

inline Eigen::MatrixXf new_matrix(Eigen::Index rows, Eigen::Index cols)
{
    Eigen::MatrixXf m(rows, cols);
    prefer_huge_pages(m.data(), m.size());
    return m;
}

} // namespace detail

} // namespace sepnet
