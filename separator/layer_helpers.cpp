/*
 * Crops a tensor's last dimension or appends one of size 1, leaving the kept values unchanged.
 */
#include "separator/layer_helpers.hpp"

#include <utility>

namespace sepnet
{

using Eigen::Index;

tensor3d first_steps(tensor3d y, Index steps)
{
    if (y.dimension(2) == steps)
        return y;
    // Needs steps <= L: a slice cannot pad.
    const Eigen::array<Index, 3> offsets { 0, 0, 0 };
    const Eigen::array<Index, 3> extents { y.dimension(0), y.dimension(1), steps };
    return y.slice(offsets, extents);
}

tensor4d as_column_kernel(const tensor3d& w)
{
    // A trailing 1 shifts no element's offset, so no shuffle is needed.
    const Eigen::array<Index, 4> dims { w.dimension(0), w.dimension(1), w.dimension(2), 1 };
    return w.reshape(dims);
}

} // namespace sepnet
