#ifndef DRIVER_ALGO_CNV_SVDMATRIX_H
#define DRIVER_ALGO_CNV_SVDMATRIX_H

// The thin singular value decomposition A = U diag(S) Vt of an m x n matrix
// (LAPACK dgesvd), with the pseudo-inverse and the low-rank product that a
// panel of normals is built from. Run compute, then pseudoInverse, then
// lowRank; a caller takes the arrays it keeps by moving them out.
//
// All arrays are column-major: U is m x k, Vt is k x n, the pseudo-inverse
// n x m, the low-rank product m x l, with k = min(m, n).

#include <cstdint>
#include <vector>

class svdMatrix {
 public:
  svdMatrix(int32_t m, int32_t n) : m(m), n(n), k(m < n ? m : n) {}

  // Decomposes a (m x n, column-major). uOption and vtOption are 'S' (thin
  // factor) or 'N' (none); any other letter fails without calling LAPACK.
  // Without copyInput, a is overwritten by LAPACK. Returns success.
  bool compute(double* a, char uOption, char vtOption, bool copyInput);

  // V diag(1/S) Ut. Singular values at or below max(m, n) * epsilon * S[0]
  // are treated as zero (their reciprocal is 0), so near-duplicate or
  // collinear columns cannot blow the inverse up. Fails without U or Vt.
  bool pseudoInverse();

  // Keeps l = min(requested, k) leading components, or when requested <= 0
  // the leading run of singular values above 0.7 times their mean; fills
  // the low-rank product U(:, c) * S(c) for c < l. Fails without U or S.
  bool lowRank(int32_t requested);

  int32_t m;
  int32_t n;
  int32_t k;
  int32_t l = 0;
  std::vector<double> S;
  std::vector<double> U;
  std::vector<double> Vt;
  std::vector<double> pinv;
  std::vector<double> lowRankProduct;
};

#endif
