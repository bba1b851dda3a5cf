// Small pieces that the levels of both separation networks share: step crops, the frequency
// branch's column kernels, and the dispatch from a level number to the channel widths the
// layer templates are built for.
#pragma once

#include "separator/tensor.hpp"

#include <type_traits>

namespace sepnet
{

// The first `steps` steps of y (W, C, L). Takes its input by value: a tensor that already has
// `steps` steps is moved through, not copied.
tensor3d first_steps(tensor3d y, Eigen::Index steps);

// The frequency branch convolves along d1 of (C, F, T); a 1-D weight (Cout, Cin, K) is the
// same storage as the 2-D weight (Cout, Cin, K, 1) of that convolution.
tensor4d as_column_kernel(const tensor3d& w);

template <int N> using width = std::integral_constant<int, N>;

// Calls f(width<C>) with level's channel count, C = 48 * 2^level (level 0 to 3).
template <typename F> void with_level_width(int level, F&& f)
{
    switch (level)
    {
    case 0:
        f(width<48>());
        break;
    case 1:
        f(width<96>());
        break;
    case 2:
        f(width<192>());
        break;
    default:
        f(width<384>());
        break;
    }
}

// Calls f(width<Cin>, width<Cout>) with encoder i's widths (i 0 to 3); encoder 0 reads FirstIn
// channels.
template <int FirstIn, typename F> void with_encoder_widths(int i, F&& f)
{
    switch (i)
    {
    case 0:
        f(width<FirstIn>(), width<48>());
        break;
    case 1:
        f(width<48>(), width<96>());
        break;
    case 2:
        f(width<96>(), width<192>());
        break;
    default:
        f(width<192>(), width<384>());
        break;
    }
}

// Calls f(width<C>, width<Cout>, gelu) with decoder i's widths (i 0 to 3): decoder i works on
// 384 / 2^i channels and halves them, but the last one gives LastOut channels and no GELU.
template <int LastOut, typename F> void with_decoder_widths(int i, F&& f)
{
    switch (i)
    {
    case 0:
        f(width<384>(), width<192>(), std::true_type());
        break;
    case 1:
        f(width<192>(), width<96>(), std::true_type());
        break;
    case 2:
        f(width<96>(), width<48>(), std::true_type());
        break;
    default:
        f(width<48>(), width<LastOut>(), std::false_type());
        break;
    }
}

} // namespace sepnet
