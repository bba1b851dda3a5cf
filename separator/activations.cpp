#include "separator/activations.hpp"

#include <unsupported/Eigen/SpecialFunctions>

#include <cstdio>
#include <cstdlib>

namespace sepnet
{

void gelu_inplace(float* data, Eigen::Index n)
{
    Eigen::Map<Eigen::ArrayXf> v(data, n);
    v = ((v * (1.0f / 1.4142135f)).erf() + 1.0f) * (v * 0.5f);
}

Eigen::MatrixXf gelu(const Eigen::MatrixXf& m)
{
    Eigen::MatrixXf result = m;
    gelu_inplace(result.data(), result.size());
    return result;
}

tensor3d glu(const tensor3d& x, int dim)
{
    const Eigen::Index size = x.dimension(dim);
    if (size % 2 != 0)
    {
        std::fprintf(stderr, "Dimension size must be evenly divisible by 2\n");
        std::exit(1);
    }
    Eigen::array<Eigen::Index, 3> extent { x.dimension(0), x.dimension(1), x.dimension(2) };
    extent[dim] = size / 2;
    Eigen::array<Eigen::Index, 3> first { 0, 0, 0 };
    Eigen::array<Eigen::Index, 3> second { 0, 0, 0 };
    second[dim] = size / 2;
    const auto gate = x.slice(second, extent);
    tensor3d out = x.slice(first, extent) * (gate.constant(1.0f) + (-gate).exp()).inverse();
    return out;
}

} // namespace sepnet
