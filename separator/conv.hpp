// Convolution layers of the separation networks. Shapes are template arguments; the
// shapes the networks use are compiled once in conv.cpp, so including this header costs
// nothing. (conv_impl.hpp holds the bodies, for code that needs other shapes.)
//
// 2-D layers take activations (C, H, W); 1-D layers take (N, C, L): N sequences that
// share the weights. Output sizes round the stride quotient up:
//   Ho = ceil((H + 2*PH - KH) / SH) + 1   (dilation does not enter)
// and a dilated layer fills only the first ceil((H + 2*PH - DH*(KH-1) - 1) / SH) + 1 rows;
// the rows after those stay zero. Transposed layers (padding 0, dilation 1) give
// H'' = (H - 1)*SH + KH.
#pragma once

#include "separator/tensor.hpp"

namespace sepnet
{

// Output rows of a transposed convolution that are made (the 1-D layers: output steps); a
// negative count runs to the end. Layers that crop their output ask only for what they keep.
struct output_rows
{
    Eigen::Index first = 0;
    Eigen::Index count = -1;
};

// (Cin, H, W), weight (Cout, Cin, KH, KW), bias (Cout) -> (Cout, Ho, Wo)
template <int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
tensor3d conv2d(const tensor3d& x, const tensor4d& weight, const tensor1d& bias);

// As conv2d, then exact GELU on every output element.
template <int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
tensor3d conv2d_fused_gelu(const tensor3d& x, const tensor4d& weight, const tensor1d& bias);

// As conv2d, then the gated linear unit over the channels: (Cout / 2, Ho, Wo).
template <int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
tensor3d conv2d_glu(const tensor3d& x, const tensor4d& weight, const tensor1d& bias);

// (Cin, H, W), weight (Cin, Cout, KH, KW), bias (Cout) -> (Cout, H'', W'')
template <int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
tensor3d conv2d_tr(const tensor3d& x, const tensor4d& weight, const tensor1d& bias, output_rows keep = {});

// As conv2d_tr, then exact GELU on every output element.
template <int Cin, int Cout, int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
tensor3d conv2d_tr_fused_gelu(const tensor3d& x, const tensor4d& weight, const tensor1d& bias,
                              output_rows keep = {});

// (N, Cin, L), weight (Cout, Cin, K), bias (Cout) -> (N, Cout, L')
template <int Cin, int Cout, int K, int S, int P, int D>
tensor3d conv1d(const tensor3d& x, const tensor3d& weight, const tensor1d& bias);

// As conv1d, then exact GELU.
template <int Cin, int Cout, int K, int S, int P, int D>
tensor3d conv1d_fused_gelu(const tensor3d& x, const tensor3d& weight, const tensor1d& bias);

// As conv1d, then the gated linear unit over the channels: (N, Cout / 2, L').
template <int Cin, int Cout, int K, int S, int P, int D>
tensor3d conv1d_glu(const tensor3d& x, const tensor3d& weight, const tensor1d& bias);

// (N, Cin, L), weight (Cin, Cout, K), bias (Cout) -> (N, Cout, (L - 1)*S + K)
template <int Cin, int Cout, int K, int S, int P, int D>
tensor3d conv1d_tr(const tensor3d& x, const tensor3d& weight, const tensor1d& bias, output_rows keep = {});

// As conv1d_tr, then exact GELU.
template <int Cin, int Cout, int K, int S, int P, int D>
tensor3d conv1d_tr_fused_gelu(const tensor3d& x, const tensor3d& weight, const tensor1d& bias,
                              output_rows keep = {});

// Patch matrix of (C, H, W): one row per output position (row oh*W' + ow), one column per
// weight of an output channel (column ci*KH*KW + kh*KW + kw); cells outside the input are 0.
template <int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
Eigen::MatrixXf im2col(const tensor3d& x);

// Scatter matrix of (C, H, W) for a transposed convolution: row oh*W'' + ow, column
// ci*KH*KW + kh*KW + kw holds x(ci, ih, iw) where oh = ih*SH + kh and ow = iw*SW + kw.
template <int KH, int KW, int SH, int SW, int PH, int PW, int DH, int DW>
Eigen::MatrixXf im2col_transposed(const tensor3d& x);

} // namespace sepnet
