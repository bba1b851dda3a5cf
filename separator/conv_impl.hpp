// Bodies of the convolution templates declared in conv.hpp. Only conv.cpp (the network's
// shapes) and code that needs shapes of its own (tests, benchmarks) include this.
//
// Memory layout used inside: a patch matrix with one column per output position
// (column oh + H'*ow) and one row per weight (row ci + Cin*(kh + KH*kw)). With that order
// a column is KH*KW runs of Cin contiguous input values, the weight tensor's own storage
// is already the (Cout x Cin*KH*KW) weight matrix, and the product's columns are the
// output tensor's columns. The patch matrix is built a tile of positions at a time so it
// stays in cache between unfolding and multiplying. Pointwise layers multiply the input
// itself, and 1-D layers over many sequences multiply windows of the input in place
// (conv1d_steps): neither unfolds anything.
//
// Transposed layers over many input rows make each group of stride rows of their output as
// one column of a product (conv2d_tr_groups); over few rows they multiply first and
// scatter-add the products (col2im). Both are the sums of multiplying a mostly-zero scatter
// matrix, at a fraction of the memory and arithmetic.
#pragma once

#include "separator/activations.hpp"
#include "separator/conv.hpp"
#include "separator/matrix_product.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace sepnet
{
namespace detail
{

using Eigen::Index;
using const_matrix_map = Eigen::Map<const Eigen::MatrixXf>;

// Positions of a convolution along one axis. The quotient is a float rounded up, so a
// last position that reaches past the padded input still counts (it reads zeros).
inline Index conv_positions(Index n, int k, int s, int p, int d)
{
    const float numerator =
        static_cast<float>(n + 2 * static_cast<Index>(p) - static_cast<Index>(d) * (k - 1) - 1);
    const Index positions = static_cast<Index>(std::ceil(numerator / static_cast<float>(s))) + 1;
    return std::max<Index>(positions, 0);
}

// Columns of one tile: about 2 MiB of its taller matrix (patch or product), at least 64.
inline Index tile_columns(Index rows)
{
    return std::max<Index>(64, (Index(1) << 19) / std::max<Index>(rows, 1));
}

// Where the product of grid position (oh, ow), channel co lands in the output.
struct output_layout
{
    Index channel_stride; // distance between channels
    Index row_stride;     // between output rows (oh)
    Index column_stride;  // between output columns (ow)
};

// Fills columns [first, first + count) of the patch matrix (Cin*KH*KW rows, columns
// ordered oh + grid_h*ow) from x (Cin, H, W).
template <int Cin, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
void unfold_tile(const float* x, Index H, Index W, Index grid_h, Index first, Index count, float* patch)
{
    constexpr Index rows = Index(Cin) * KH * KW;
    Index oh = first % grid_h;
    Index ow = first / grid_h;
    for (Index j = 0; j < count; ++j)
    {
        float* column = patch + j * rows;
        for (int kw = 0; kw < KW; ++kw)
        {
            const Index xs = ow * SW + Index(kw) * DW - PW;
            for (int kh = 0; kh < KH; ++kh)
            {
                const Index ys = oh * SH + Index(kh) * DH - PH;
                float* dst = column + Index(Cin) * (kh + KH * kw);
                if (ys >= 0 && ys < H && xs >= 0 && xs < W)
                    std::memcpy(dst, x + Index(Cin) * (ys + H * xs), sizeof(float) * Cin);
                else
                    std::memset(dst, 0, sizeof(float) * Cin);
            }
        }
        if (++oh == grid_h)
        {
            oh = 0;
            ++ow;
        }
    }
}

// What a convolution does to its products before they are stored: nothing, the exact GELU,
// or the gated linear unit over the channels (Cout / 2 channels stored). Done on the product
// tile while it is in cache, instead of in a pass over a stored layer output twice as large.
enum class epilogue
{
    none,
    gelu,
    glu
};

template <epilogue E, int Cout> constexpr int stored_channels = E == epilogue::glu ? Cout / 2 : Cout;

// Cross-correlation of x (Cin, H, W) with weight (Cout, Cin, KH, KW) into out, whose
// layout is given; out must hold zeros wherever the grid does not reach.
template <epilogue E, int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
void conv2d_into(const float* x, Index H, Index W, const float* weight, const float* bias, float* out,
                 Index out_h, Index out_w, const output_layout& layout)
{
    constexpr bool pointwise = KH == 1 && KW == 1 && SH == 1 && SW == 1 && PH == 0 && PW == 0;
    constexpr Index rows = Index(Cin) * KH * KW;
    constexpr Index stored = stored_channels<E, Cout>;
    static_assert(E != epilogue::glu || Cout % 2 == 0, "the gated linear unit needs an even channel count");
    const Index grid_h = std::min(conv_positions(H, KH, SH, PH, DH), out_h);
    const Index grid_w = std::min(conv_positions(W, KW, SW, PW, DW), out_w);
    const Index positions = grid_h * grid_w;
    if (positions == 0)
        return;

    // Sized by the product as well: a 1 x 1 layer from few channels to many would otherwise
    // get a product tile of tens of megabytes, new on every call and out of cache.
    const Index tile = std::min(tile_columns(std::max(rows, Index(Cout))), positions);
    Eigen::MatrixXf patch;
    if constexpr (!pointwise)
        patch.resize(rows, tile);
    Eigen::MatrixXf product(Cout, tile);

    for (Index first = 0; first < positions; first += tile)
    {
        const Index count = std::min(tile, positions - first);
        const float* columns = x + rows * first;
        if constexpr (!pointwise)
        {
            unfold_tile<Cin, KH, KW, SH, SW, PH, PW, DH, DW>(x, H, W, grid_h, first, count, patch.data());
            columns = patch.data();
        }
        product_with_bias(Cout, count, rows, weight, Cout, columns, rows, false, bias, true, product.data());
        if constexpr (E == epilogue::gelu)
            gelu_inplace(product.data(), Cout * count);

        Index oh = first % grid_h;
        Index ow = first / grid_h;
        for (Index j = 0; j < count; ++j)
        {
            float* src = product.data() + j * Cout;
            float* dst = out + oh * layout.row_stride + ow * layout.column_stride;
            if (layout.channel_stride == 1)
            {
                if constexpr (E == epilogue::glu)
                    gate_values(src, src + stored, dst, stored);
                else
                    std::memcpy(dst, src, sizeof(float) * stored);
            }
            else
            {
                if constexpr (E == epilogue::glu)
                    gate_values(src, src + stored, src, stored);
                for (Index co = 0; co < stored; ++co)
                    dst[co * layout.channel_stride] = src[co];
            }
            if (++oh == grid_h)
            {
                oh = 0;
                ++ow;
            }
        }
    }
}

template <epilogue E, int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
tensor3d conv2d_run(const tensor3d& x, const tensor4d& weight, const tensor1d& bias)
{
    constexpr Index stored = stored_channels<E, Cout>;
    const Index H = x.dimension(1);
    const Index W = x.dimension(2);
    const Index out_h = conv_positions(H, KH, SH, PH, 1);
    const Index out_w = conv_positions(W, KW, SW, PW, 1);
    tensor3d out = new_tensor(stored, out_h, out_w);
    if (conv_positions(H, KH, SH, PH, DH) < out_h || conv_positions(W, KW, SW, PW, DW) < out_w)
        out.setZero();
    const output_layout layout { 1, stored, stored * out_h };
    conv2d_into<E, Cin, Cout, KH, KW, SH, SW, PH, PW, DH, DW>(x.data(), H, W, weight.data(), bias.data(),
                                                              out.data(), out_h, out_w, layout);
    return out;
}

// Rows [keep.first, keep.first + keep.count) of a transposed convolution's full_h output rows,
// as a start row and a count; a negative count runs to the end.
inline std::pair<Index, Index> kept_rows(output_rows keep, Index full_h)
{
    const Index first = std::clamp<Index>(keep.first, 0, full_h);
    const Index count = keep.count < 0 ? full_h - first : std::min(keep.count, full_h - first);
    return { first, count };
}

// The transposed convolution's weights as one product's: weight row co + Cout*p, column
// ci + Cin*s is tap p + SH*(T - 1 - s) of ci to co, so that patch row ci + Cin*s reads input row
// g - T + 1 + s. The bias goes with every row.
template <int Cin, int Cout, int KH, int SH>
void group_weights(const float* weight, const float* bias, Eigen::MatrixXf& slices, Eigen::VectorXf& row_bias)
{
    constexpr int T = KH / SH;
    for (Index s = 0; s < T; ++s)
        for (Index ci = 0; ci < Cin; ++ci)
            for (Index p = 0; p < SH; ++p)
                for (Index co = 0; co < Cout; ++co)
                    slices(co + Cout * p, ci + Cin * s) =
                        weight[ci + Cin * (co + Cout * (p + SH * (T - 1 - s)))];
    for (Index p = 0; p < SH; ++p)
        row_bias.segment(Cout * p, Cout) = Eigen::Map<const Eigen::VectorXf>(bias, Cout);
}

// The patch of group g of column w: T input rows of Cin channels, zeros outside the input.
template <int Cin, int T> void gather_group(const float* x, Index H, Index g, Index w, float* column)
{
    const Index top = g - (T - 1); // input row of s = 0
    const float* source = x + Cin * (top + H * w);
    if (top >= 0 && top + T <= H)
        std::memcpy(column, source, sizeof(float) * Index(Cin) * T);
    else
        for (Index s = 0; s < T; ++s)
        {
            if (top + s >= 0 && top + s < H)
                std::memcpy(column + Cin * s, source + Cin * s, sizeof(float) * Cin);
            else
                std::memset(column + Cin * s, 0, sizeof(float) * Cin);
        }
}

// Transposed convolution of x (Cin, H, W) with weight (Cin, Cout, KH, 1), KH a multiple of SH,
// into the kept rows of its (Cout, (H - 1)*SH + KH, W) output.
//
// Output rows SH*g .. SH*g + SH - 1 (group g) take their sums from input rows g - T + 1 .. g
// (T = KH / SH taps; rows outside the input count as zero), each row of the group through
// its own slice of the weights. So a group is one column of an ordinary product: SH*Cout
// outputs, which lie together in the output, from a patch of T*Cin input values, which lie
// together in the input. The products go straight into the output, onto the bias, and every
// output value is made once: no scatter, no second pass, and a patch twice as deep as the
// input's channels.
//
// The output is cut into slots of SH rows from the first kept row on, over the kept rows of
// all columns together when every column holds whole slots (else column by column), and the
// product makes one group per slot. Where a slot's rows are not all one group's (a crop that
// starts inside a group, a column that ends inside one) the rows of the other group are made
// apart, by the same product, a tile's worth at a time.
template <bool Gelu, int Cin, int Cout, int KH, int SH>
tensor3d conv2d_tr_groups(const float* x, Index H, Index W, const float* weight, const float* bias,
                          output_rows keep)
{
    static_assert(KH % SH == 0, "a group's rows need whole taps");
    constexpr int T = KH / SH;
    constexpr Index rows = Index(Cout) * SH; // of the product: one group's outputs
    constexpr Index depth = Index(Cin) * T;  // of the patch: one group's inputs
    const Index full_h = (H - 1) * SH + KH;
    const auto [keep_first, out_h] = kept_rows(keep, full_h);
    tensor3d out = new_tensor(Cout, out_h, W);
    if (out_h == 0 || W == 0)
        return out;

    Eigen::MatrixXf slices(rows, depth);
    Eigen::VectorXf row_bias(rows);
    group_weights<Cin, Cout, KH, SH>(weight, bias, slices, row_bias);

    const Index lead = keep_first % SH; // the first slot starts lead rows before the first kept row
    const bool joined = out_h % SH == 0;
    const Index run_columns = joined ? W : 1;
    const Index run_rows = out_h * run_columns;
    const Index slots = (lead + run_rows + SH - 1) / SH;
    // Row r of a run is kept row r % out_h of the run's column r / out_h: its group and phase.
    const auto group_of = [&](Index r) { return (keep_first + r % out_h) / SH; };
    const auto phase_of = [&](Index r) { return (keep_first + r % out_h) % SH; };
    const auto gather = [&](Index g, Index w, float* column)
    { gather_group<Cin, KH / SH>(x, H, g, w, column); };

    // About half a megabyte of the taller of patch and product: both stay in the second-level
    // cache from the gathering to the GELU.
    const Index tile = std::min(std::max<Index>(64, (Index(1) << 17) / std::max(rows, depth)), slots);
    Eigen::MatrixXf patch(depth, tile);
    // Rows a slot's own group does not make: the groups they need, made together, and where
    // each row goes (run row, column of the group in `others`, phase).
    struct placed_row
    {
        Index row, group, phase;
    };
    std::vector<placed_row> placed;
    // At most one a slot, and two at either end of the run.
    Eigen::MatrixXf other_patch(depth, tile + 4);
    Eigen::MatrixXf others(rows, tile + 4);
    for (Index w0 = 0; w0 < W; w0 += run_columns)
    {
        float* run_out = out.data() + Cout * out_h * w0;
        for (Index q0 = 0; q0 < slots; q0 += tile)
        {
            const Index q1 = std::min(q0 + tile, slots);
            // The product writes whole slots: those that lie inside the run.
            const Index qa = std::max(q0, (lead + SH - 1) / SH);
            const Index qb = std::min(q1, (lead + run_rows) / SH);
            placed.clear();
            Index other_groups = 0;
            const auto add_rows = [&](Index from, Index to)
            {
                for (Index r = from; r < to; ++r)
                {
                    const Index g = group_of(r), w = w0 + r / out_h;
                    if (r == from || phase_of(r) == 0 || r % out_h == 0)
                        gather(g, w, other_patch.data() + depth * other_groups++);
                    placed.push_back({ r, other_groups - 1, phase_of(r) });
                }
            };
            if (qa > q0)
                add_rows(std::max<Index>(0, SH * q0 - lead), std::min(run_rows, SH * qa - lead));
            for (Index q = qa; q < qb; ++q)
            {
                const Index first = SH * q - lead;
                gather(group_of(first), w0 + first / out_h, patch.data() + depth * (q - qa));
                // A slot across two columns: the rows of the second column.
                if (first / out_h != (first + SH - 1) / out_h)
                    add_rows((first / out_h + 1) * out_h, first + SH);
            }
            if (qb < q1)
                add_rows(std::max<Index>(0, SH * qb - lead), std::min(run_rows, SH * q1 - lead));
            if (qb > qa)
                product_with_bias(rows, qb - qa, depth, slices.data(), rows, patch.data(), depth, false,
                                  row_bias.data(), true, run_out + Cout * (SH * qa - lead));
            if (other_groups > 0)
            {
                product_with_bias(rows, other_groups, depth, slices.data(), rows, other_patch.data(), depth,
                                  false, row_bias.data(), true, others.data());
                for (const placed_row& p : placed)
                    std::memcpy(run_out + Cout * p.row, others.data() + rows * p.group + Cout * p.phase,
                                sizeof(float) * Cout);
            }
            if constexpr (Gelu)
            {
                const Index from = std::max<Index>(0, SH * q0 - lead);
                const Index to = std::min(run_rows, SH * q1 - lead);
                gelu_inplace(run_out + Cout * from, Cout * (to - from));
            }
        }
    }
    return out;
}

// The transposed convolutions that the row groups do not serve: the product of every input
// position first, then added onto the output rows it reaches. With KW = SW = 1 and SH <= KH
// the output is streamed: input
// positions come in order, row ih*SH + kh of an output column is first reached by input
// row ih when kh >= KH - SH (or ih = 0), and the rows below (ih + 1)*SH are final once
// input row ih is done. So the first contribution is stored rather than added (no
// zero-fill), and the bias and GELU go onto finished rows while they are still in cache.
template <bool Gelu, int Cin, int Cout, int KH, int KW, int SH, int SW>
tensor3d conv2d_tr_products(const float* x, Index H, Index W, const float* weight, const float* bias,
                            output_rows keep)
{
    constexpr Index rows = Index(Cout) * KH * KW;
    constexpr bool streamed = KW == 1 && SW == 1 && SH <= KH;
    const Index full_h = (H - 1) * SH + KH;
    const auto [keep_first, out_h] = kept_rows(keep, full_h);
    const Index keep_end = keep_first + out_h;
    const Index out_w = (W - 1) * SW + KW;
    tensor3d out = new_tensor(Cout, out_h, out_w);
    const Index positions = H * W;
    float* o = out.data();
    const Eigen::Map<const Eigen::VectorXf> bias_vector(bias, Cout);
    const auto finish = [&](float* first, Index count)
    {
        Eigen::Map<Eigen::MatrixXf>(first, Cout, count).colwise() += bias_vector;
        if constexpr (Gelu)
            gelu_inplace(first, Cout * count);
    };
    if (!streamed || positions == 0)
        out.setZero();

    if (positions > 0)
    {
        // Row co + Cout*(kh + KH*kw) of the product holds what one input position adds to
        // output channel co at offset (kh, kw).
        const const_matrix_map weights(weight, Cin, rows);
        const Index tile = std::min(tile_columns(rows), positions);
        Eigen::MatrixXf product(rows, tile);
        for (Index first = 0; first < positions; first += tile)
        {
            const Index count = std::min(tile, positions - first);
            product.leftCols(count).noalias() =
                weights.transpose() * const_matrix_map(x + Index(Cin) * first, Cin, count);
            Index ih = first % H;
            Index iw = first / H;
            for (Index j = 0; j < count; ++j)
            {
                const float* src = product.data() + j * rows;
                if constexpr (streamed)
                {
                    float* column = o + Index(Cout) * out_h * iw;
                    for (int kh = 0; kh < KH; ++kh)
                    {
                        const Index row = ih * SH + kh;
                        if (row < keep_first || row >= keep_end)
                            continue;
                        float* dst = column + Index(Cout) * (row - keep_first);
                        const float* add = src + Index(Cout) * kh;
                        if (ih == 0 || kh >= KH - SH)
                            std::memcpy(dst, add, sizeof(float) * Cout);
                        else
                            for (Index co = 0; co < Cout; ++co)
                                dst[co] += add[co];
                    }
                    const Index done = std::min(ih + 1 == H ? full_h : (ih + 1) * SH, keep_end);
                    const Index from = std::max(ih * SH, keep_first);
                    if (done > from)
                        finish(column + Index(Cout) * (from - keep_first), done - from);
                }
                else
                {
                    for (int kw = 0; kw < KW; ++kw)
                        for (int kh = 0; kh < KH; ++kh)
                        {
                            const Index row = ih * SH + kh;
                            if (row < keep_first || row >= keep_end)
                                continue;
                            float* dst = o + Index(Cout) * (row - keep_first + out_h * (iw * SW + kw));
                            const float* add = src + Index(Cout) * (kh + KH * kw);
                            for (Index co = 0; co < Cout; ++co)
                                dst[co] += add[co];
                        }
                }
                if (++ih == H)
                {
                    ih = 0;
                    ++iw;
                }
            }
        }
    }

    if (!streamed || positions == 0)
        finish(o, out_h * out_w);
    return out;
}

// Row groups pay for the rows a crop drops from their first and last group of each column;
// below this many input rows that costs more than the deeper products gain.
constexpr Index min_rows_for_groups = 64;

// Transposed convolution of x (Cin, H, W) with weight (Cin, Cout, KH, KW); the full output
// is (Cout, (H - 1)*SH + KH, (W - 1)*SW + KW), of which rows [keep.first, keep.first +
// keep.count) are made and returned: the layers that crop their output get no full-size
// intermediate.
template <bool Gelu, int Cin, int Cout, int KH, int KW, int SH, int SW>
tensor3d conv2d_tr_run(const float* x, Index H, Index W, const float* weight, const float* bias,
                       output_rows keep)
{
    if constexpr (KW == 1 && SW == 1 && KH % SH == 0)
        if (H >= min_rows_for_groups)
            return conv2d_tr_groups<Gelu, Cin, Cout, KH, SH>(x, H, W, weight, bias, keep);
    return conv2d_tr_products<Gelu, Cin, Cout, KH, KW, SH, SW>(x, H, W, weight, bias, keep);
}

// (N, Cin, L) -> (Cin, L, N): the 1-D layers run as 2-D ones with the sequences as width.
// (With N = 1 the two orders are the same storage and callers skip this.)
inline tensor3d sequences_to_2d(const tensor3d& x)
{
    const Eigen::array<Index, 3> order { 1, 2, 0 };
    return x.shuffle(order);
}

// (C, L, N) -> (N, C, L)
inline tensor3d sequences_from_2d(tensor3d&& y)
{
    if (y.dimension(2) == 1)
    {
        y.resize(1, y.dimension(0), y.dimension(1)); // same size: keeps the storage
        return y;
    }
    const Eigen::array<Index, 3> order { 2, 0, 1 };
    return y.shuffle(order);
}

// Many sequences (N, Cin, L): seen as an N x (Cin*L) matrix, x holds the N x Cin slice of
// each step in Cin consecutive columns, so the taps an output step reads are consecutive
// columns too (dilation 1, away from the edges). Each output step is then one product of
// that window with the weights, written straight into its N x Cout slice of the output:
// nothing is unfolded or shuffled. Taps that fall into the padding are left out.
template <epilogue E, int Cin, int Cout, int K, int S, int P, int D>
void conv1d_steps(const tensor3d& x, const float* weight, const float* bias, float* out, Index steps)
{
    const Index N = x.dimension(0);
    const Index L = x.dimension(2);
    const const_matrix_map weights(weight, Cout, Index(Cin) * K);
    const Eigen::Map<const Eigen::RowVectorXf> bias_row(bias, Cout);
    const const_matrix_map xs(x.data(), N, Index(Cin) * L);
    for (Index l = 0; l < steps; ++l)
    {
        Eigen::Map<Eigen::MatrixXf> step(out + N * Cout * l, N, Cout);
        const Index first = l * S - P;
        const Index last = first + Index(D) * (K - 1);
        if (D == 1 && first >= 0 && last < L)
        {
            product_with_bias(N, Cout, Index(Cin) * K, x.data() + N * Cin * first, N, weight, Cout, true,
                              bias, false, step.data());
        }
        else
        {
            step.setZero();
            for (int k = 0; k < K; ++k)
            {
                const Index t = first + Index(k) * D;
                if (t >= 0 && t < L)
                    step.noalias() +=
                        xs.middleCols(Cin * t, Cin) * weights.middleCols(Index(Cin) * k, Cin).transpose();
            }
            step.rowwise() += bias_row;
        }
        if constexpr (E == epilogue::gelu)
            gelu_inplace(step.data(), N * Cout);
    }
}

// Below this many sequences the per-step products are too thin to run well, and the
// sequences go through the 2-D path as the width instead.
constexpr Index min_sequences_for_steps = 64;

template <epilogue E, int Cin, int Cout, int K, int S, int P, int D>
tensor3d conv1d_run(const tensor3d& x, const tensor3d& weight, const tensor1d& bias)
{
    const Index N = x.dimension(0);
    if constexpr (E == epilogue::glu)
    {
        // The per-step products store whole (N, Cout) slices: the gate runs after them.
        if (N >= min_sequences_for_steps)
            return glu(conv1d_run<epilogue::none, Cin, Cout, K, S, P, D>(x, weight, bias), 1);
    }
    constexpr Index stored = stored_channels<E, Cout>;
    const Index L = x.dimension(2);
    const Index out_l = conv_positions(L, K, S, P, 1);
    const Index filled = std::min(conv_positions(L, K, S, P, D), out_l);
    tensor3d out = new_tensor(N, stored, out_l);
    // Steps past the filled ones (dilated layers) stay zero.
    std::fill(out.data() + N * stored * filled, out.data() + out.size(), 0.0f);
    if constexpr (E != epilogue::glu)
    {
        if (N >= min_sequences_for_steps)
        {
            conv1d_steps<E, Cin, Cout, K, S, P, D>(x, weight.data(), bias.data(), out.data(), filled);
            return out;
        }
    }
    // The product is written straight into the (N, Cout, L') order.
    const output_layout layout { N, N * stored, 1 };
    if (N == 1)
    {
        conv2d_into<E, Cin, Cout, K, 1, S, 1, P, 0, D, 1>(x.data(), L, 1, weight.data(), bias.data(),
                                                          out.data(), out_l, 1, layout);
    }
    else
    {
        const tensor3d x2 = sequences_to_2d(x);
        conv2d_into<E, Cin, Cout, K, 1, S, 1, P, 0, D, 1>(x2.data(), L, N, weight.data(), bias.data(),
                                                          out.data(), out_l, N, layout);
    }
    return out;
}

template <bool Gelu, int Cin, int Cout, int K, int S>
tensor3d conv1d_tr_run(const tensor3d& x, const tensor3d& weight, const tensor1d& bias, output_rows keep)
{
    if (x.dimension(0) == 1)
        return sequences_from_2d(conv2d_tr_run<Gelu, Cin, Cout, K, 1, S, 1>(
            x.data(), x.dimension(2), 1, weight.data(), bias.data(), keep));
    const tensor3d x2 = sequences_to_2d(x);
    return sequences_from_2d(conv2d_tr_run<Gelu, Cin, Cout, K, 1, S, 1>(
        x2.data(), x2.dimension(1), x2.dimension(2), weight.data(), bias.data(), keep));
}

} // namespace detail

template <int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
tensor3d conv2d(const tensor3d& x, const tensor4d& weight, const tensor1d& bias)
{
    return detail::conv2d_run<detail::epilogue::none, Cin, Cout, KH, KW, SH, SW, PH, PW, DH, DW>(x, weight,
                                                                                                 bias);
}

template <int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
tensor3d conv2d_fused_gelu(const tensor3d& x, const tensor4d& weight, const tensor1d& bias)
{
    return detail::conv2d_run<detail::epilogue::gelu, Cin, Cout, KH, KW, SH, SW, PH, PW, DH, DW>(x, weight,
                                                                                                 bias);
}

// Transposed members are only built with padding 0 and dilation 1; other values are not
// given a meaning.
template <int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
tensor3d conv2d_tr(const tensor3d& x, const tensor4d& weight, const tensor1d& bias, output_rows keep)
{
    static_assert(PH == 0 && PW == 0 && DH == 1 && DW == 1,
                  "transposed convolutions take no padding or dilation");
    return detail::conv2d_tr_run<false, Cin, Cout, KH, KW, SH, SW>(x.data(), x.dimension(1), x.dimension(2),
                                                                   weight.data(), bias.data(), keep);
}

template <int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
tensor3d conv2d_tr_fused_gelu(const tensor3d& x, const tensor4d& weight, const tensor1d& bias,
                              output_rows keep)
{
    static_assert(PH == 0 && PW == 0 && DH == 1 && DW == 1,
                  "transposed convolutions take no padding or dilation");
    return detail::conv2d_tr_run<true, Cin, Cout, KH, KW, SH, SW>(x.data(), x.dimension(1), x.dimension(2),
                                                                  weight.data(), bias.data(), keep);
}

template <int Cin, int Cout, int K, int S, int P, int D>
tensor3d conv1d(const tensor3d& x, const tensor3d& weight, const tensor1d& bias)
{
    return detail::conv1d_run<detail::epilogue::none, Cin, Cout, K, S, P, D>(x, weight, bias);
}

template <int Cin, int Cout, int K, int S, int P, int D>
tensor3d conv1d_fused_gelu(const tensor3d& x, const tensor3d& weight, const tensor1d& bias)
{
    return detail::conv1d_run<detail::epilogue::gelu, Cin, Cout, K, S, P, D>(x, weight, bias);
}

template <int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
tensor3d conv2d_glu(const tensor3d& x, const tensor4d& weight, const tensor1d& bias)
{
    return detail::conv2d_run<detail::epilogue::glu, Cin, Cout, KH, KW, SH, SW, PH, PW, DH, DW>(x, weight,
                                                                                                bias);
}

template <int Cin, int Cout, int K, int S, int P, int D>
tensor3d conv1d_glu(const tensor3d& x, const tensor3d& weight, const tensor1d& bias)
{
    return detail::conv1d_run<detail::epilogue::glu, Cin, Cout, K, S, P, D>(x, weight, bias);
}

template <int Cin, int Cout, int K, int S, int P, int D>
tensor3d conv1d_tr(const tensor3d& x, const tensor3d& weight, const tensor1d& bias, output_rows keep)
{
    static_assert(P == 0 && D == 1, "transposed convolutions take no padding or dilation");
    return detail::conv1d_tr_run<false, Cin, Cout, K, S>(x, weight, bias, keep);
}

template <int Cin, int Cout, int K, int S, int P, int D>
tensor3d conv1d_tr_fused_gelu(const tensor3d& x, const tensor3d& weight, const tensor1d& bias,
                              output_rows keep)
{
    static_assert(P == 0 && D == 1, "transposed convolutions take no padding or dilation");
    return detail::conv1d_tr_run<true, Cin, Cout, K, S>(x, weight, bias, keep);
}

template <int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
Eigen::MatrixXf im2col(const tensor3d& x)
{
    using Eigen::Index;
    const Index C = x.dimension(0);
    const Index H = x.dimension(1);
    const Index W = x.dimension(2);
    const Index grid_h = detail::conv_positions(H, KH, SH, PH, DH);
    const Index grid_w = detail::conv_positions(W, KW, SW, PW, DW);
    Eigen::MatrixXf patch = Eigen::MatrixXf::Zero(grid_h * grid_w, C * KH * KW);
    for (Index ci = 0; ci < C; ++ci)
        for (int kh = 0; kh < KH; ++kh)
            for (int kw = 0; kw < KW; ++kw)
            {
                const Index column = ci * KH * KW + kh * KW + kw;
                for (Index oh = 0; oh < grid_h; ++oh)
                {
                    const Index y = oh * SH + Index(kh) * DH - PH;
                    if (y < 0 || y >= H)
                        continue;
                    for (Index ow = 0; ow < grid_w; ++ow)
                    {
                        const Index xs = ow * SW + Index(kw) * DW - PW;
                        if (xs >= 0 && xs < W)
                            patch(oh * grid_w + ow, column) = x(ci, y, xs);
                    }
                }
            }
    return patch;
}

template <int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
Eigen::MatrixXf im2col_transposed(const tensor3d& x)
{
    static_assert(PH == 0 && PW == 0 && DH == 1 && DW == 1,
                  "transposed convolutions take no padding or dilation");
    using Eigen::Index;
    const Index C = x.dimension(0);
    const Index H = x.dimension(1);
    const Index W = x.dimension(2);
    const Index out_h = (H - 1) * SH + KH;
    const Index out_w = (W - 1) * SW + KW;
    Eigen::MatrixXf scatter = Eigen::MatrixXf::Zero(out_h * out_w, C * KH * KW);
    for (Index ci = 0; ci < C; ++ci)
        for (int kh = 0; kh < KH; ++kh)
            for (int kw = 0; kw < KW; ++kw)
            {
                const Index column = ci * KH * KW + kh * KW + kw;
                for (Index ih = 0; ih < H; ++ih)
                    for (Index iw = 0; iw < W; ++iw)
                        scatter((ih * SH + kh) * out_w + iw * SW + kw, column) = x(ci, ih, iw);
            }
    return scatter;
}

} // namespace sepnet
