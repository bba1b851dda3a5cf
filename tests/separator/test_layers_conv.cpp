// Convolution layers against PyTorch's conv1d/conv2d/conv_transpose1d/conv_transpose2d in
// float64, for every geometry the networks build (with small channel counts), lengths of
// every residue of the stride, several sequences at once, and real network instances.
#include "separator/conv_impl.hpp"
#include "test_layers_oracle.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

namespace
{

using namespace layers_test;
using Eigen::Index;
using sepnet::tensor1d;
using sepnet::tensor3d;
using sepnet::tensor4d;

constexpr double atol = 3e-5;
constexpr double rtol = 1e-4;

enum class kind
{
    plain,
    gelu,
    glu
};

// How the oracle names the activation that follows a layer.
constexpr int act_code(kind k)
{
    return k == kind::plain ? 0 : k == kind::gelu ? 1 : 2;
}

constexpr const char* act_suffix(kind k)
{
    return k == kind::plain ? "" : k == kind::gelu ? "_fused_gelu" : "_glu";
}

std::string params(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += std::to_string(v) + ' ';
    return s;
}

template <int Cin, int Cout, int K, int S, int P, int D, kind Act>
void conv1d_case(oracle_batch& batch, random_source& rnd, Index n, Index length)
{
    const tensor3d x = rnd.fill(tensor3d(n, Cin, length));
    const tensor3d w = rnd.fill(tensor3d(Cout, Cin, K), 1.0f / std::sqrt(float(Cin * K)));
    const tensor1d b = rnd.fill(tensor1d(Cout));
    tensor3d y;
    if constexpr (Act == kind::gelu)
        y = sepnet::conv1d_fused_gelu<Cin, Cout, K, S, P, D>(x, w, b);
    else if constexpr (Act == kind::glu)
        y = sepnet::conv1d_glu<Cin, Cout, K, S, P, D>(x, w, b);
    else
        y = sepnet::conv1d<Cin, Cout, K, S, P, D>(x, w, b);
    const int id = batch.job("conv1d", params({ S, P, D, act_code(Act) }));
    batch.input(id, "x", store(x));
    batch.input(id, "w", store(w));
    batch.input(id, "b", store(b));
    batch.expect(id,
                 "conv1d" + std::string(act_suffix(Act)) + "<" + params({ Cin, Cout, K, S, P, D }) + "> N " +
                     std::to_string(n) + " L " + std::to_string(length),
                 store(y), atol, rtol);
}

template <int Cin, int Cout, int K, int S, kind Act>
void conv1d_tr_case(oracle_batch& batch, random_source& rnd, Index n, Index length)
{
    const tensor3d x = rnd.fill(tensor3d(n, Cin, length));
    const tensor3d w = rnd.fill(tensor3d(Cin, Cout, K), 1.0f / std::sqrt(float(Cin * K)));
    const tensor1d b = rnd.fill(tensor1d(Cout));
    const tensor3d y = Act == kind::gelu ? sepnet::conv1d_tr_fused_gelu<Cin, Cout, K, S, 0, 1>(x, w, b)
                                         : sepnet::conv1d_tr<Cin, Cout, K, S, 0, 1>(x, w, b);
    const int id = batch.job("conv1d_tr", params({ S, Act == kind::gelu }));
    batch.input(id, "x", store(x));
    batch.input(id, "w", store(w));
    batch.input(id, "b", store(b));
    batch.expect(id,
                 "conv1d_tr" + std::string(Act == kind::gelu ? "_fused_gelu" : "") + "<" +
                     params({ Cin, Cout, K, S }) + "> N " + std::to_string(n) + " L " +
                     std::to_string(length),
                 store(y), atol, rtol);
}

template <int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW, kind Act>
void conv2d_case(oracle_batch& batch, random_source& rnd, Index h, Index w_)
{
    const tensor3d x = rnd.fill(tensor3d(Cin, h, w_));
    const tensor4d w = rnd.fill(tensor4d(Cout, Cin, KH, KW), 1.0f / std::sqrt(float(Cin * KH * KW)));
    const tensor1d b = rnd.fill(tensor1d(Cout));
    tensor3d y;
    if constexpr (Act == kind::gelu)
        y = sepnet::conv2d_fused_gelu<Cin, Cout, KH, KW, SH, SW, PH, PW, DH, DW>(x, w, b);
    else if constexpr (Act == kind::glu)
        y = sepnet::conv2d_glu<Cin, Cout, KH, KW, SH, SW, PH, PW, DH, DW>(x, w, b);
    else
        y = sepnet::conv2d<Cin, Cout, KH, KW, SH, SW, PH, PW, DH, DW>(x, w, b);
    const int id = batch.job("conv2d", params({ SH, SW, PH, PW, DH, DW, act_code(Act) }));
    batch.input(id, "x", store(x));
    batch.input(id, "w", store(w));
    batch.input(id, "b", store(b));
    batch.expect(id,
                 "conv2d" + std::string(act_suffix(Act)) + "<" +
                     params({ Cin, Cout, KH, KW, SH, SW, PH, PW, DH, DW }) + "> H " + std::to_string(h) +
                     " W " + std::to_string(w_),
                 store(y), atol, rtol);
}

template <int Cin, int Cout, int KH, int KW, int SH, int SW, kind Act>
void conv2d_tr_case(oracle_batch& batch, random_source& rnd, Index h, Index w_)
{
    const tensor3d x = rnd.fill(tensor3d(Cin, h, w_));
    const tensor4d w = rnd.fill(tensor4d(Cin, Cout, KH, KW), 1.0f / std::sqrt(float(Cin * KH * KW)));
    const tensor1d b = rnd.fill(tensor1d(Cout));
    const tensor3d y = Act == kind::gelu
                           ? sepnet::conv2d_tr_fused_gelu<Cin, Cout, KH, KW, SH, SW, 0, 0, 1, 1>(x, w, b)
                           : sepnet::conv2d_tr<Cin, Cout, KH, KW, SH, SW, 0, 0, 1, 1>(x, w, b);
    const int id = batch.job("conv2d_tr", params({ SH, SW, Act == kind::gelu }));
    batch.input(id, "x", store(x));
    batch.input(id, "w", store(w));
    batch.input(id, "b", store(b));
    batch.expect(id,
                 "conv2d_tr" + std::string(Act == kind::gelu ? "_fused_gelu" : "") + "<" +
                     params({ Cin, Cout, KH, KW, SH, SW }) + "> H " + std::to_string(h) + " W " +
                     std::to_string(w_),
                 store(y), atol, rtol);
}

// The patch layout, checked against torch's unfold (transposed).
template <int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
void im2col_case(oracle_batch& batch, random_source& rnd, Index c, Index h, Index w)
{
    const tensor3d x = rnd.fill(tensor3d(c, h, w));
    const int id = batch.job("im2col", params({ KH, KW, SH, SW, PH, PW, DH, DW }));
    batch.input(id, "x", store(x));
    batch.expect(id, "im2col<" + params({ KH, KW, SH, SW, PH, PW, DH, DW }) + "> H " + std::to_string(h),
                 store(sepnet::im2col<KH, KW, SH, SW, PH, PW, DH, DW>(x)), 0.0, 0.0);
}

// The scatter matrix times the rearranged weights, bias added, is the transposed
// convolution: checks the scatter layout against conv_transpose2d.
template <int Cin, int Cout, int KH, int SH>
void im2col_transposed_case(oracle_batch& batch, random_source& rnd, Index h, Index w_)
{
    const tensor3d x = rnd.fill(tensor3d(Cin, h, w_));
    const tensor4d w = rnd.fill(tensor4d(Cin, Cout, KH, 1), 1.0f / std::sqrt(float(Cin * KH)));
    const tensor1d b = rnd.fill(tensor1d(Cout));
    const Eigen::MatrixXf scatter = sepnet::im2col_transposed<KH, 1, SH, 1, 0, 0, 1, 1>(x);
    Eigen::MatrixXf weights(Cout, Cin * KH);
    for (Index ci = 0; ci < Cin; ++ci)
        for (Index co = 0; co < Cout; ++co)
            for (Index kh = 0; kh < KH; ++kh)
                weights(co, ci * KH + kh) = w(ci, co, kh, 0);
    const Eigen::MatrixXf product = scatter * weights.transpose(); // rows oh * W'' + ow
    const Index out_h = (h - 1) * SH + KH;
    tensor3d y(Cout, out_h, w_);
    for (Index oh = 0; oh < out_h; ++oh)
        for (Index ow = 0; ow < w_; ++ow)
            for (Index co = 0; co < Cout; ++co)
                y(co, oh, ow) = product(oh * w_ + ow, co) + b(co);
    const int id = batch.job("conv2d_tr", params({ SH, 1, 0 }));
    batch.input(id, "x", store(x));
    batch.input(id, "w", store(w));
    batch.input(id, "b", store(b));
    batch.expect(id, "im2col_transposed<" + params({ KH, SH }) + ">", store(y), atol, rtol);
}

TEST(ConvLayers, OneDimensionalGeometriesMatchTorch)
{
    oracle_batch batch("conv1d");
    random_source rnd(11);
    // Pointwise, also with the dilation 0 that one network instance carries.
    for (auto [n, l] : { std::pair<Index, Index> { 1, 7 }, { 3, 5 } })
    {
        conv1d_case<3, 5, 1, 1, 0, 1, kind::plain>(batch, rnd, n, l);
        conv1d_case<3, 5, 1, 1, 0, 0, kind::plain>(batch, rnd, n, l);
    }
    // Kernel 3, plain and dilated (the dilated ones return L + 2 with the last two zero).
    for (auto [n, l] : { std::pair<Index, Index> { 1, 1 }, { 1, 2 }, { 1, 9 }, { 3, 6 } })
    {
        conv1d_case<4, 3, 3, 1, 1, 1, kind::plain>(batch, rnd, n, l);
        conv1d_case<4, 3, 3, 1, 2, 2, kind::plain>(batch, rnd, n, l);
    }
    // Strided: every residue of the stride, a length whose last window reaches past the
    // padded input, and several sequences.
    for (Index l : { 1, 8, 9 })
        conv1d_case<3, 4, 4, 2, 1, 1, kind::plain>(batch, rnd, 1, l);
    conv1d_case<3, 4, 4, 2, 1, 1, kind::plain>(batch, rnd, 2, 7);
    for (Index l : { 1, 2, 6, 12, 13, 14, 15 })
    {
        conv1d_case<3, 4, 8, 4, 2, 1, kind::plain>(batch, rnd, 1, l);
        conv1d_case<2, 4, 8, 4, 2, 1, kind::gelu>(batch, rnd, 1, l);
    }
    conv1d_case<3, 4, 8, 4, 2, 1, kind::plain>(batch, rnd, 3, 10);
    conv1d_case<2, 4, 8, 4, 2, 1, kind::gelu>(batch, rnd, 3, 11);
    // The gated rewrites: one sequence, several (the 2-D path) and many (gated after the
    // per-step products), pointwise and kernel 3.
    for (auto [n, l] : { std::pair<Index, Index> { 1, 9 }, { 3, 6 }, { 64, 5 } })
    {
        conv1d_case<3, 8, 1, 1, 0, 1, kind::glu>(batch, rnd, n, l);
        conv1d_case<3, 8, 3, 1, 1, 1, kind::glu>(batch, rnd, n, l);
    }
    // From 64 sequences on, every output step is its own product over a window of the
    // input: edges, dilation and every kernel once more on that path.
    for (Index l : { 1, 6, 13 })
    {
        conv1d_case<3, 4, 8, 4, 2, 1, kind::plain>(batch, rnd, 64, l);
        conv1d_case<2, 4, 8, 4, 2, 1, kind::gelu>(batch, rnd, 70, l);
        conv1d_case<4, 3, 3, 1, 1, 1, kind::plain>(batch, rnd, 65, l);
        conv1d_case<4, 3, 3, 1, 2, 2, kind::plain>(batch, rnd, 64, l);
        conv1d_case<3, 4, 4, 2, 1, 1, kind::plain>(batch, rnd, 64, l);
        conv1d_case<3, 5, 1, 1, 0, 0, kind::plain>(batch, rnd, 64, l);
    }
    // Transposed: L -> 4L + 4 and 2L + 2. From 64 steps on the outputs are made a group of
    // strides at a time.
    for (auto [n, l] :
         { std::pair<Index, Index> { 1, 1 }, { 1, 5 }, { 3, 4 }, { 64, 3 }, { 1, 70 }, { 3, 64 } })
    {
        conv1d_tr_case<3, 4, 8, 4, kind::plain>(batch, rnd, n, l);
        conv1d_tr_case<3, 4, 4, 2, kind::plain>(batch, rnd, n, l);
        conv1d_tr_case<3, 4, 8, 4, kind::gelu>(batch, rnd, n, l);
    }
    batch.run_and_compare();
}

TEST(ConvLayers, TwoDimensionalGeometriesMatchTorch)
{
    oracle_batch batch("conv2d");
    random_source rnd(12);
    for (auto [h, w] : { std::pair<Index, Index> { 1, 1 }, { 2, 3 }, { 5, 7 } })
    {
        conv2d_case<3, 4, 3, 3, 1, 1, 1, 1, 1, 1, kind::plain>(batch, rnd, h, w);
        conv2d_case<3, 4, 3, 3, 1, 1, 1, 1, 1, 1, kind::glu>(batch, rnd, h, w);
    }
    // Height 1 gives no rows; 7 and 9 to 11 cover the residues of stride 4.
    for (Index h : { 1, 7, 8, 9, 10, 11 })
        conv2d_case<3, 4, 8, 1, 4, 1, 0, 0, 1, 1, kind::plain>(batch, rnd, h, 3);
    // Height 6 gives 2 rows (a floor formula gives 1); the second reads rows 2 to 5 and zeros.
    for (Index h : { 6, 12, 13, 14, 15 })
        conv2d_case<3, 4, 8, 1, 4, 1, 2, 0, 1, 1, kind::gelu>(batch, rnd, h, 2);
    for (auto [h, w] : { std::pair<Index, Index> { 1, 1 }, { 5, 3 } })
    {
        conv2d_tr_case<3, 4, 8, 1, 4, 1, kind::plain>(batch, rnd, h, w);
        conv2d_tr_case<3, 4, 4, 1, 2, 1, kind::plain>(batch, rnd, h, w);
        conv2d_tr_case<3, 4, 8, 1, 4, 1, kind::gelu>(batch, rnd, h, w);
    }
    // A shape outside the network's (kernel width 2, stride wider than the kernel) takes
    // the general scatter.
    conv2d_tr_case<2, 3, 3, 2, 2, 1, kind::gelu>(batch, rnd, 4, 3);
    conv2d_tr_case<2, 3, 2, 1, 3, 1, kind::plain>(batch, rnd, 4, 3);
    batch.run_and_compare();
}

// Network instances from the compiled set, with inputs larger than one tile of the
// patch matrix so that tiles join up.
TEST(ConvLayers, NetworkInstancesMatchTorch)
{
    oracle_batch batch("network");
    random_source rnd(13);
    conv2d_case<48, 96, 3, 3, 1, 1, 1, 1, 1, 1, kind::plain>(batch, rnd, 40, 36);
    conv2d_case<384, 768, 3, 3, 1, 1, 1, 1, 1, 1, kind::plain>(batch, rnd, 8, 5);
    conv2d_case<48, 96, 3, 3, 1, 1, 1, 1, 1, 1, kind::glu>(batch, rnd, 40, 36);
    conv1d_case<96, 192, 1, 1, 0, 1, kind::glu>(batch, rnd, 1, 3000);
    conv1d_case<192, 384, 3, 1, 1, 1, kind::glu>(batch, rnd, 1, 700);
    conv1d_case<48, 96, 8, 4, 2, 1, kind::gelu>(batch, rnd, 5, 66);
    conv1d_case<2, 48, 8, 4, 2, 1, kind::gelu>(batch, rnd, 1, 4001);
    conv1d_case<384, 48, 3, 1, 2, 2, kind::plain>(batch, rnd, 3, 20);
    conv1d_case<48, 96, 1, 1, 0, 1, kind::plain>(batch, rnd, 2, 1500);
    conv1d_case<768, 1536, 4, 2, 1, 1, kind::plain>(batch, rnd, 1, 9);
    conv2d_tr_case<48, 16, 8, 1, 4, 1, kind::plain>(batch, rnd, 100, 50);
    conv2d_tr_case<96, 48, 8, 1, 4, 1, kind::gelu>(batch, rnd, 8, 6);
    conv1d_tr_case<768, 384, 8, 4, kind::plain>(batch, rnd, 1, 12);
    conv1d_tr_case<1536, 768, 4, 2, kind::plain>(batch, rnd, 2, 3);
    conv1d_tr_case<192, 96, 8, 4, kind::gelu>(batch, rnd, 1, 300);
    batch.run_and_compare();
}

TEST(ConvLayers, UnfoldingLayoutsMatchTorch)
{
    oracle_batch batch("unfold");
    random_source rnd(14);
    for (Index h : { 6, 9 })
    {
        im2col_case<1, 1, 1, 1, 0, 0, 1, 1>(batch, rnd, 2, h, 3);
        im2col_case<1, 1, 1, 1, 0, 0, 0, 1>(batch, rnd, 2, h, 3);
        im2col_case<3, 1, 1, 1, 1, 0, 1, 1>(batch, rnd, 2, h, 3);
        im2col_case<3, 1, 1, 1, 2, 0, 2, 1>(batch, rnd, 2, h, 3);
        im2col_case<3, 3, 1, 1, 1, 1, 1, 1>(batch, rnd, 2, h, 3);
        im2col_case<4, 1, 2, 1, 1, 0, 1, 1>(batch, rnd, 2, h, 3);
        im2col_case<8, 1, 4, 1, 0, 0, 1, 1>(batch, rnd, 2, h + 4, 3);
        im2col_case<8, 1, 4, 1, 2, 0, 1, 1>(batch, rnd, 2, h, 3);
    }
    im2col_transposed_case<3, 4, 8, 4>(batch, rnd, 5, 3);
    im2col_transposed_case<3, 4, 4, 2>(batch, rnd, 4, 2);
    batch.run_and_compare();
}

// A dilated layer fills its first L positions and leaves exactly zeros after them.
TEST(ConvLayers, DilatedTailIsExactlyZero)
{
    random_source rnd(15);
    const tensor3d x = rnd.fill(tensor3d(2, 4, 9));
    const tensor3d w = rnd.fill(tensor3d(3, 4, 3));
    const tensor1d b = rnd.fill(tensor1d(3));
    const tensor3d y = sepnet::conv1d<4, 3, 3, 1, 2, 2>(x, w, b);
    ASSERT_EQ(y.dimension(2), 11);
    for (Index n = 0; n < 2; ++n)
        for (Index c = 0; c < 3; ++c)
        {
            EXPECT_EQ(y(n, c, 9), 0.0f);
            EXPECT_EQ(y(n, c, 10), 0.0f);
        }
}

// A transposed layer asked for a band of its output rows (steps) makes exactly those values of
// the whole output (checked against torch above): inputs of few rows (products first, then
// streamed into the rows, or scattered for kernel width 2) and of many (groups of rows), bands
// at both ends, inside, past the end and empty, over whole groups of rows and across them.
TEST(ConvLayers, TransposedBandsAreExactRowsOfTheWholeOutput)
{
    for (const Index h : { 5, 70 })
    {
        random_source rnd(16);
        const tensor3d x2 = rnd.fill(tensor3d(3, h, 2));
        const tensor4d w2 = rnd.fill(tensor4d(3, 4, 8, 1));
        const tensor4d w_wide = rnd.fill(tensor4d(3, 4, 3, 2));
        const tensor3d x1 = rnd.fill(tensor3d(2, 3, h));
        const tensor3d w1 = rnd.fill(tensor3d(3, 4, 8));
        const tensor1d b = rnd.fill(tensor1d(4));
        const tensor3d whole2 = sepnet::conv2d_tr_fused_gelu<3, 4, 8, 1, 4, 1, 0, 0, 1, 1>(x2, w2, b);
        const tensor3d whole_wide = sepnet::conv2d_tr<3, 4, 3, 2, 2, 1, 0, 0, 1, 1>(x2, w_wide, b);
        const tensor3d whole1 = sepnet::conv1d_tr<3, 4, 8, 4, 0, 1>(x1, w1, b);
        struct band
        {
            Index first, count;
        };
        // { 2, 4h } is the decoders' crop.
        for (const band r : { band { 0, 3 }, band { 2, 4 * h }, band { 5, 9 }, band { 20, 10 }, band { 4, 0 },
                              band { 3, -1 }, band { 4 * h + 1, 10 } })
        {
            const sepnet::output_rows keep { r.first, r.count };
            const tensor3d part2 =
                sepnet::conv2d_tr_fused_gelu<3, 4, 8, 1, 4, 1, 0, 0, 1, 1>(x2, w2, b, keep);
            const tensor3d part_wide = sepnet::conv2d_tr<3, 4, 3, 2, 2, 1, 0, 0, 1, 1>(x2, w_wide, b, keep);
            const tensor3d part1 = sepnet::conv1d_tr<3, 4, 8, 4, 0, 1>(x1, w1, b, keep);
            const auto expect_band = [&](const tensor3d& whole, const tensor3d& part, int row_axis)
            {
                const Index rows = whole.dimension(row_axis);
                const Index left = std::max<Index>(rows - r.first, 0);
                const Index expected = r.count < 0 ? left : std::min(r.count, left);
                ASSERT_EQ(part.dimension(row_axis), expected)
                    << "band " << r.first << " " << r.count << " of " << h << " rows";
                for (int a = 0; a < 3; ++a)
                    if (a != row_axis)
                    {
                        ASSERT_EQ(part.dimension(a), whole.dimension(a));
                    }
                for (Index i = 0; i < part.dimension(0); ++i)
                    for (Index j = 0; j < part.dimension(1); ++j)
                        for (Index k = 0; k < part.dimension(2); ++k)
                        {
                            const Index wi = row_axis == 0 ? i + r.first : i;
                            const Index wj = row_axis == 1 ? j + r.first : j;
                            const Index wk = row_axis == 2 ? k + r.first : k;
                            ASSERT_EQ(part(i, j, k), whole(wi, wj, wk))
                                << "band " << r.first << " " << r.count << " of " << h << " rows";
                        }
            };
            expect_band(whole2, part2, 1);
            expect_band(whole_wide, part_wide, 1);
            expect_band(whole1, part1, 2);
        }
    }
}

} // namespace
