/*
 * Runs LAPACK's thin SVD into S, U and Vt, then derives two products from those factors. The
 * pseudo-inverse and the low-rank product both read what compute left in the object, and neither
 * uses the other's result. Each call resizes its own output arrays, so one object can be reused
 * for further matrices of the same shape.
 */
#include "algo/cnv/SvdMatrix.h"

#include <algorithm>
#include <cmath>
#include <limits>

extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info);

bool svdMatrix::compute(double* a, char uOption, char vtOption, bool copyInput) {
  if ((uOption != 'S' && uOption != 'N') || (vtOption != 'S' && vtOption != 'N')) return false;
  S.assign(std::max(k, 0), 0.0);
  if (uOption == 'S') {
    U.assign(static_cast<size_t>(m) * k, 0.0);
  } else {
    U.clear();
  }
  if (vtOption == 'S') {
    Vt.assign(static_cast<size_t>(k) * n, 0.0);
  } else {
    Vt.clear();
  }
  // With a zero dimension the arrays are already empty, and this counts as success without a
  // LAPACK call.
  if (k <= 0) return true;
  std::vector<double> copy;
  if (copyInput) {
    copy.assign(a, a + static_cast<size_t>(m) * n);
    a = copy.data();
  }
  const int lda = m, ldu = m, ldvt = std::max(k, 1);
  // An unrequested factor still needs an address to pass; LAPACK does not reference it under
  // option 'N'.
  double dummy = 0;
  double* u = U.empty() ? &dummy : U.data();
  double* vt = Vt.empty() ? &dummy : Vt.data();
  int info = 0;
  double query = 0;
  // A workspace length of -1 makes the first call only report the best size in query; the second
  // call decomposes.
  int lwork = -1;
  dgesvd_(&uOption, &vtOption, &m, &n, a, &lda, S.data(), u, &ldu, vt, &ldvt, &query, &lwork, &info);
  if (info != 0) return false;
  lwork = std::max(1, static_cast<int>(query));
  std::vector<double> work(lwork);
  dgesvd_(&uOption, &vtOption, &m, &n, a, &lda, S.data(), u, &ldu, vt, &ldvt, work.data(), &lwork, &info);
  return info == 0;
}

bool svdMatrix::pseudoInverse() {
  if (U.empty() || Vt.empty()) return false;
  pinv.assign(static_cast<size_t>(n) * m, 0.0);
  if (m <= 0 || n <= 0) return true;
  // LAPACK returns S in descending order, so S[0] is the largest. For a 1000 x 40 matrix with S[0]
  // = 50 the cutoff is about 1.1e-11.
  const double cutoff = std::max(m, n) * std::numeric_limits<double>::epsilon() * S[0];
  std::vector<double> inverse(k);
  for (int32_t j = 0; j < k; ++j) inverse[j] = S[j] > cutoff ? 1.0 / S[j] : 0.0;
  // pinv(i, r) = sum_j Vt(j, i) / S(j) * U(r, j), column-major n x m.
  for (int32_t r = 0; r < m; ++r) {
    double* out = pinv.data() + static_cast<size_t>(r) * n;
    for (int32_t j = 0; j < k; ++j) {
      if (inverse[j] == 0.0) continue;
      const double w = inverse[j] * U[r + static_cast<size_t>(j) * m];
      // Row j of Vt starts at offset j, and its elements lie k apart.
      const double* vtColumn = Vt.data() + j;
      for (int32_t i = 0; i < n; ++i) out[i] += vtColumn[static_cast<size_t>(i) * k] * w;
    }
  }
  return true;
}

bool svdMatrix::lowRank(int32_t requested) {
  if (requested > 0) {
    l = std::min(requested, k);
  } else {
    l = 0;
    if (k > 0) {
      double sum = 0;
      for (int32_t j = 0; j < k; ++j) sum += S[j];
      // For S = 10, 6, 2 the mean is 6 and the threshold 4.2, so l becomes 2.
      const double threshold = 0.7 * (sum / k);
      while (l < k && S[l] > threshold) ++l;
    }
  }
  // l has been set by now, even when this returns false.
  if (U.empty() || S.empty()) return false;
  lowRankProduct.assign(static_cast<size_t>(m) * l, 0.0);
  for (int32_t c = 0; c < l; ++c)
    for (int32_t r = 0; r < m; ++r)
      lowRankProduct[r + static_cast<size_t>(c) * m] = U[r + static_cast<size_t>(c) * m] * S[c];
  return true;
}
