#include "separator/layer_helpers.hpp"

#include <utility>

namespace sepnet
{

using Eigen::Index;

void scale_channels(tensor3d& y, const tensor1d& scale)
{
    const Index W = y.dimension(0);
    const Index C = y.dimension(1);
    const Index L = y.dimension(2);
    if (W == 1)
    {
        // One sequence: every step is a column of C channels, multiplied as a whole.
        Eigen::Map<Eigen::ArrayXXf>(y.data(), C, L).colwise() *=
            Eigen::Map<const Eigen::ArrayXf>(scale.data(), C);
        return;
    }
    float* p = y.data();
    for (Index l = 0; l < L; ++l)
        for (Index c = 0; c < C; ++c, p += W)
        {
            const float s = scale(c);
            for (Index w = 0; w < W; ++w)
                p[w] *= s;
        }
}

tensor3d first_steps(tensor3d y, Index steps)
{
    if (y.dimension(2) == steps)
        return y;
    const Eigen::array<Index, 3> offsets { 0, 0, 0 };
    const Eigen::array<Index, 3> extents { y.dimension(0), y.dimension(1), steps };
    return y.slice(offsets, extents);
}

void add_residual(tensor3d& x, tensor3d&& y, const tensor3d& r)
{
    const Index steps = y.dimension(2);
    const Eigen::array<Index, 3> offsets { 0, 0, 0 };
    if (steps <= r.dimension(2))
    {
        const Eigen::array<Index, 3> extents { r.dimension(0), r.dimension(1), steps };
        y += r.slice(offsets, extents);
    }
    else
    {
        const Eigen::array<Index, 3> extents { r.dimension(0), r.dimension(1), r.dimension(2) };
        y.slice(offsets, extents) += r;
    }
    x = std::move(y);
}

tensor4d as_column_kernel(const tensor3d& w)
{
    const Eigen::array<Index, 4> dims { w.dimension(0), w.dimension(1), w.dimension(2), 1 };
    return w.reshape(dims);
}

} // namespace sepnet
