// The convolution shapes both separation networks use, compiled once here.
#include "separator/conv_impl.hpp"

namespace sepnet
{

// 1-D shapes: Cin, Cout, K, S, P, D. Each also builds its 2-D counterpart.
#define SEPNET_CONV1D_SHAPES(X)                                                                              \
    X(6, 96, 1, 1, 0, 1)                                                                                     \
    X(12, 96, 1, 1, 0, 1)                                                                                    \
    X(12, 192, 1, 1, 0, 1)                                                                                   \
    X(24, 192, 1, 1, 0, 1)                                                                                   \
    X(24, 384, 1, 1, 0, 1)                                                                                   \
    X(48, 96, 1, 1, 0, 1)                                                                                    \
    X(48, 384, 1, 1, 0, 1)                                                                                   \
    X(48, 768, 1, 1, 0, 1)                                                                                   \
    X(96, 192, 1, 1, 0, 1)                                                                                   \
    X(96, 768, 1, 1, 0, 1)                                                                                   \
    X(192, 16, 1, 1, 0, 1)                                                                                   \
    X(192, 192, 1, 1, 0, 1)                                                                                  \
    X(192, 384, 1, 1, 0, 1)                                                                                  \
    X(192, 1536, 1, 1, 0, 1)                                                                                 \
    X(384, 16, 1, 1, 0, 1)                                                                                   \
    X(384, 384, 1, 1, 0, 1)                                                                                  \
    X(384, 512, 1, 1, 0, 1)                                                                                  \
    X(384, 768, 1, 1, 0, 1)                                                                                  \
    X(384, 3072, 1, 1, 0, 1)                                                                                 \
    X(768, 1536, 1, 1, 0, 1)                                                                                 \
    X(1536, 3072, 1, 1, 0, 1)                                                                                \
    X(512, 384, 1, 1, 0, 0)                                                                                  \
    X(48, 6, 3, 1, 1, 1)                                                                                     \
    X(48, 12, 3, 1, 1, 1)                                                                                    \
    X(48, 96, 3, 1, 1, 1)                                                                                    \
    X(96, 12, 3, 1, 1, 1)                                                                                    \
    X(96, 24, 3, 1, 1, 1)                                                                                    \
    X(96, 192, 3, 1, 1, 1)                                                                                   \
    X(192, 24, 3, 1, 1, 1)                                                                                   \
    X(192, 48, 3, 1, 1, 1)                                                                                   \
    X(192, 384, 3, 1, 1, 1)                                                                                  \
    X(384, 48, 3, 1, 1, 1)                                                                                   \
    X(384, 96, 3, 1, 1, 1)                                                                                   \
    X(384, 768, 3, 1, 1, 1)                                                                                  \
    X(768, 192, 3, 1, 1, 1)                                                                                  \
    X(1536, 384, 3, 1, 1, 1)                                                                                 \
    X(1536, 3072, 3, 1, 1, 1)                                                                                \
    X(48, 6, 3, 1, 2, 2)                                                                                     \
    X(48, 12, 3, 1, 2, 2)                                                                                    \
    X(96, 12, 3, 1, 2, 2)                                                                                    \
    X(96, 24, 3, 1, 2, 2)                                                                                    \
    X(192, 24, 3, 1, 2, 2)                                                                                   \
    X(192, 48, 3, 1, 2, 2)                                                                                   \
    X(384, 48, 3, 1, 2, 2)                                                                                   \
    X(384, 96, 3, 1, 2, 2)                                                                                   \
    X(768, 192, 3, 1, 2, 2)                                                                                  \
    X(1536, 384, 3, 1, 2, 2)                                                                                 \
    X(768, 1536, 4, 2, 1, 1)                                                                                 \
    X(384, 768, 8, 4, 2, 1)

// Same six numbers as the list above, for layers whose GELU runs on each product tile before it is
// stored. Kernel 8, stride 4 and padding 2 give ceil(L / 4) output steps: for L = 10 the quotient
// (10 + 4 - 8) / 4 = 1.5 rounds up to 2, plus 1 makes 3 steps, the last one reading zeros past the
// end.
#define SEPNET_CONV1D_GELU_SHAPES(X)                                                                         \
    X(2, 48, 8, 4, 2, 1)                                                                                     \
    X(4, 48, 8, 4, 2, 1)                                                                                     \
    X(48, 96, 8, 4, 2, 1)                                                                                    \
    X(96, 192, 8, 4, 2, 1)                                                                                   \
    X(192, 384, 8, 4, 2, 1)

// Padding must stay 0 and dilation 1 here, since the transposed templates assert both. Every
// kernel is twice its stride, so each output step sums at most two input steps, and conv2d_tr_run
// can take the row-group path once the input has 64 steps or more; shorter inputs go through
// conv2d_tr_products. An input of 100 steps with kernel 8 and stride 4 gives 99 * 4 + 8 = 404
// steps before any crop.
#define SEPNET_CONV1D_TR_SHAPES(X)                                                                           \
    X(48, 8, 8, 4, 0, 1)                                                                                     \
    X(48, 12, 8, 4, 0, 1)                                                                                    \
    X(768, 384, 8, 4, 0, 1)                                                                                  \
    X(1536, 768, 4, 2, 0, 1)

// Transposed layers that apply GELU to finished output while it is still in cache. With kernel 8
// and stride 4, output step 10 lies in group 10 / 4 = 2 at phase 2, so it sums input step 1
// through tap 6 and input step 2 through tap 2.
#define SEPNET_CONV1D_TR_GELU_SHAPES(X)                                                                      \
    X(96, 48, 8, 4, 0, 1)                                                                                    \
    X(192, 96, 8, 4, 0, 1)                                                                                   \
    X(384, 192, 8, 4, 0, 1)

// Rewrite convolutions, each followed by the gated linear unit: the encoders' 1 x 1 and the
// time decoders' kernel-3 layers.
#define SEPNET_CONV1D_GLU_SHAPES(X)                                                                          \
    X(48, 96, 1, 1, 0, 1)                                                                                    \
    X(96, 192, 1, 1, 0, 1)                                                                                   \
    X(192, 384, 1, 1, 0, 1)                                                                                  \
    X(384, 768, 1, 1, 0, 1)                                                                                  \
    X(48, 96, 3, 1, 1, 1)                                                                                    \
    X(96, 192, 3, 1, 1, 1)                                                                                   \
    X(192, 384, 3, 1, 1, 1)                                                                                  \
    X(384, 768, 3, 1, 1, 1)

// The frequency decoders' 3 x 3 rewrites with their gated linear unit.
#define SEPNET_CONV2D_GLU_SHAPES(X)                                                                          \
    X(48, 96, 3, 3, 1, 1, 1, 1, 1, 1)                                                                        \
    X(96, 192, 3, 3, 1, 1, 1, 1, 1, 1)                                                                       \
    X(192, 384, 3, 3, 1, 1, 1, 1, 1, 1)                                                                      \
    X(384, 768, 3, 3, 1, 1, 1, 1, 1, 1)

// 2-D shapes used directly: Cin, Cout, KH, KW, SH, SW, PH, PW, DH, DW.
#define SEPNET_CONV2D_SHAPES(X)                                                                              \
    X(48, 96, 3, 3, 1, 1, 1, 1, 1, 1)                                                                        \
    X(96, 192, 3, 3, 1, 1, 1, 1, 1, 1)                                                                       \
    X(192, 384, 3, 3, 1, 1, 1, 1, 1, 1)                                                                      \
    X(384, 768, 3, 3, 1, 1, 1, 1, 1, 1)                                                                      \
    X(768, 1536, 3, 3, 1, 1, 1, 1, 1, 1)                                                                     \
    X(384, 768, 8, 1, 4, 1, 0, 0, 1, 1)

// Ten numbers in the order of the 2-D list above. Kernel width and stride width are 1, so W is
// unchanged and only H grows, to (H - 1) * 4 + 8. A K x 1 shape already produced from
// SEPNET_CONV1D_TR_SHAPES must not be repeated here, because that would explicitly instantiate the
// same conv2d_tr twice.
#define SEPNET_CONV2D_TR_SHAPES(X)                                                                           \
    X(48, 16, 8, 1, 4, 1, 0, 0, 1, 1)                                                                        \
    X(48, 24, 8, 1, 4, 1, 0, 0, 1, 1)

// Geometries of the unfolding functions: KH, KW, SH, SW, PH, PW, DH, DW.
#define SEPNET_IM2COL_GEOMETRIES(X)                                                                          \
    X(1, 1, 1, 1, 0, 0, 1, 1)                                                                                \
    X(1, 1, 1, 1, 0, 0, 0, 1)                                                                                \
    X(3, 1, 1, 1, 1, 0, 1, 1)                                                                                \
    X(3, 1, 1, 1, 2, 0, 2, 1)                                                                                \
    X(3, 3, 1, 1, 1, 1, 1, 1)                                                                                \
    X(4, 1, 2, 1, 1, 0, 1, 1)                                                                                \
    X(8, 1, 4, 1, 0, 0, 1, 1)                                                                                \
    X(8, 1, 4, 1, 2, 0, 1, 1)

// Eight numbers in the order of the list above, without channel counts, because im2col_transposed
// reads C from its input. Padding 0 and dilation 1 are asserted there. For H = 3 and W = 5 the
// first geometry gives (2 * 4 + 8) * 5 = 80 rows and 8 * C columns.
#define SEPNET_IM2COL_TRANSPOSED_GEOMETRIES(X)                                                               \
    X(8, 1, 4, 1, 0, 0, 1, 1)                                                                                \
    X(4, 1, 2, 1, 0, 0, 1, 1)

// An explicit instantiation definition: it makes the compiler emit the body here, so callers that
// include just conv.hpp can link to it. The parameter list has to match the declaration in
// conv.hpp exactly, or no template is found to instantiate. The semicolon is part of the macro,
// which is why list entries follow one another without separators.
#define SEPNET_2D(name, ci, co, kh, kw, sh, sw, ph, pw, dh, dw)                                              \
    template tensor3d name<ci, co, kh, kw, sh, sw, ph, pw, dh, dw>(const tensor3d&, const tensor4d&,         \
                                                                   const tensor1d&);
// The 1-D form takes six numbers, and its weight is a tensor3d (Cout, Cin, K) rather than a
// tensor4d.
#define SEPNET_1D(name, ci, co, k, s, p, d)                                                                  \
    template tensor3d name<ci, co, k, s, p, d>(const tensor3d&, const tensor3d&, const tensor1d&);
// The transposed signature ends in output_rows, passed by value. Its default of {} in the
// declaration is not part of the function's type, so the parameter must still be written out here.
#define SEPNET_2D_TR(name, ci, co, kh, kw, sh, sw, ph, pw, dh, dw)                                           \
    template tensor3d name<ci, co, kh, kw, sh, sw, ph, pw, dh, dw>(const tensor3d&, const tensor4d&,         \
                                                                   const tensor1d&, output_rows);
// The 1-D transposed form; here output_rows counts output steps, because conv1d_tr_run treats the
// sequence length as the height.
#define SEPNET_1D_TR(name, ci, co, k, s, p, d)                                                               \
    template tensor3d name<ci, co, k, s, p, d>(const tensor3d&, const tensor3d&, const tensor1d&,            \
                                               output_rows);

// One entry yields two functions: the 2-D one has a K x 1 kernel, with stride, padding and
// dilation applied to the height alone. X(384, 768, 8, 4, 2, 1) becomes conv1d<384, 768, 8, 4, 2,
// 1> and conv2d<384, 768, 8, 1, 4, 1, 2, 0, 1, 1>. The entry in SEPNET_CONV2D_SHAPES with the same
// channels and kernel has padding 0, so it is a different instantiation and does not clash.
#define SEPNET_CONV1D(ci, co, k, s, p, d)                                                                    \
    SEPNET_1D(conv1d, ci, co, k, s, p, d) SEPNET_2D(conv2d, ci, co, k, 1, s, 1, p, 0, d, 1)
// Maps to K x 1 in the same way, so X(2, 48, 8, 4, 2, 1) also gives conv2d_fused_gelu<2, 48, 8, 1,
// 4, 1, 2, 0, 1, 1>.
#define SEPNET_CONV1D_GELU(ci, co, k, s, p, d)                                                               \
    SEPNET_1D(conv1d_fused_gelu, ci, co, k, s, p, d)                                                         \
    SEPNET_2D(conv2d_fused_gelu, ci, co, k, 1, s, 1, p, 0, d, 1)
// Both p and d are passed on although the bodies do no work with them: the static_asserts in
// conv1d_tr and conv2d_tr check them, so an entry with padding or dilation stops the build.
#define SEPNET_CONV1D_TR(ci, co, k, s, p, d)                                                                 \
    SEPNET_1D_TR(conv1d_tr, ci, co, k, s, p, d) SEPNET_2D_TR(conv2d_tr, ci, co, k, 1, s, 1, p, 0, d, 1)
// Instantiates the variants that run the same transposed code with Gelu = true.
#define SEPNET_CONV1D_TR_GELU(ci, co, k, s, p, d)                                                            \
    SEPNET_1D_TR(conv1d_tr_fused_gelu, ci, co, k, s, p, d)                                                   \
    SEPNET_2D_TR(conv2d_tr_fused_gelu, ci, co, k, 1, s, 1, p, 0, d, 1)
// Builds the 1-D function alone; gated 2-D shapes have their own list. Here co counts channels
// before the gate and must be even: X(48, 96, 1, 1, 0, 1) computes 96 channels and returns 48.
// From 64 sequences on, conv1d_run computes the ungated layer first and applies the gate to its
// stored result.
#define SEPNET_CONV1D_GLU(ci, co, k, s, p, d) SEPNET_1D(conv1d_glu, ci, co, k, s, p, d)
// The ten numbers of an entry pass through unchanged. In the 3 x 3 shapes listed, padding 1 with
// stride 1 keeps H and W, while the gate halves the channels, for example 768 to 384.
#define SEPNET_CONV2D_GLU(...) SEPNET_2D(conv2d_glu, __VA_ARGS__)
// Instantiates the same conv2d template as SEPNET_CONV1D does, so the two lists must not produce
// the same ten numbers. For the 8 x 1 shape with stride 4 and no padding, H = 10 gives ceil(2 / 4)
// + 1 = 2 rows; the second reads input rows 4 to 11, of which 10 and 11 count as zero.
#define SEPNET_CONV2D(...) SEPNET_2D(conv2d, __VA_ARGS__)
// Shares conv2d_tr with SEPNET_CONV1D_TR, under the same rule against duplicates.
#define SEPNET_CONV2D_TR(...) SEPNET_2D_TR(conv2d_tr, __VA_ARGS__)
// The layers unfold with unfold_tile, not with im2col, and the two layouts differ: im2col has one
// row per output position with the width running fastest, unfold_tile one column per position with
// the height running fastest. The 1 x 1 geometry with DH = 0 gives the same matrix as DH = 1,
// because dilation is multiplied by a kernel offset of 0.
#define SEPNET_IM2COL(kh, kw, sh, sw, ph, pw, dh, dw)                                                        \
    template Eigen::MatrixXf im2col<kh, kw, sh, sw, ph, pw, dh, dw>(const tensor3d&);
// Builds the full scatter matrix, mostly zeros, whereas the transposed layers reach the same sums
// without forming it.
#define SEPNET_IM2COL_TRANSPOSED(kh, kw, sh, sw, ph, pw, dh, dw)                                             \
    template Eigen::MatrixXf im2col_transposed<kh, kw, sh, sw, ph, pw, dh, dw>(const tensor3d&);

// Each list is handed the name of the macro to apply to its entries, and these ten lines emit all
// the functions. They must stay inside namespace sepnet, as the template names are unqualified. A
// layer with a shape that is in no list still compiles against conv.hpp but fails at link time, so
// a new shape needs an entry in the list for its function, once.
SEPNET_CONV1D_SHAPES(SEPNET_CONV1D)
SEPNET_CONV1D_GELU_SHAPES(SEPNET_CONV1D_GELU)
SEPNET_CONV1D_TR_SHAPES(SEPNET_CONV1D_TR)
SEPNET_CONV1D_TR_GELU_SHAPES(SEPNET_CONV1D_TR_GELU)
SEPNET_CONV1D_GLU_SHAPES(SEPNET_CONV1D_GLU)
SEPNET_CONV2D_GLU_SHAPES(SEPNET_CONV2D_GLU)
SEPNET_CONV2D_SHAPES(SEPNET_CONV2D)
SEPNET_CONV2D_TR_SHAPES(SEPNET_CONV2D_TR)
SEPNET_IM2COL_GEOMETRIES(SEPNET_IM2COL)
SEPNET_IM2COL_TRANSPOSED_GEOMETRIES(SEPNET_IM2COL_TRANSPOSED)

} // namespace sepnet
