// The matrix product every layer of the separation networks goes through: onto a bias that is
// written first, in one BLAS call. Eigen's product would clear the destination first and the
// bias would take another pass over it.
#pragma once

#include <Eigen/Dense>

#include <cblas.h>

namespace sepnet
{

// c (m x n, leading dimension m) := a (m x k) * op(b) (k x n), plus a bias: c(i, j) starts at
// bias[i] with bias_per_row, else at bias[j].
inline void product_with_bias(Eigen::Index m, Eigen::Index n, Eigen::Index k, const float* a,
                              Eigen::Index lda, const float* b, Eigen::Index ldb, bool transpose_b,
                              const float* bias, bool bias_per_row, float* c)
{
    Eigen::Map<Eigen::MatrixXf> out(c, m, n);
    if (bias_per_row)
        out.colwise() = Eigen::Map<const Eigen::VectorXf>(bias, m);
    else
        for (Eigen::Index j = 0; j < n; ++j)
            out.col(j).setConstant(bias[j]);
    const auto blas = [](Eigen::Index v) { return static_cast<blasint>(v); };
    cblas_sgemm(CblasColMajor, CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans, blas(m), blas(n),
                blas(k), 1.0f, a, blas(lda), b, blas(ldb), 1.0f, c, blas(m));
}

} // namespace sepnet
