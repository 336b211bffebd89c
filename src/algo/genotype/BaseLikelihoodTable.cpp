/*
 * Computes all rows once into one flat buffer and keeps a pointer to each, so a lookup is plain
 * indexing. The buffer takes its full size before the first pointer is stored, because a later
 * reallocation would leave the pointers dangling. Ploidy 1 appends separate activity rows at the
 * end.
 */
#include "algo/genotype/BaseLikelihoodTable.h"

#include <algorithm>
#include <cmath>

#include "base/NumericUtils.h"

namespace {

// One row for ploidy p: match = log10 P(agreeing base | no alt copy),
// mismatch = log10 P(agreeing base | all copies alt).
void fillRow(double* row, int p, double match, double mismatch) {
  row[0] = match;
  row[p] = mismatch;
  const double log10P = log10Int(p);
  // Empty at p = 1, where both ends are already set; at p = 2 entry 1 averages the two
  // probabilities.
  for (int j = 1; j < p; ++j)
    row[j] = approxLog10SumLog10(log10Int(p - j) + match, log10Int(j) + mismatch) - log10P;
}

}  // namespace

BaseLikelihoodTable::BaseLikelihoodTable(int ploidy) : ploidy_(ploidy), activityPloidy_(std::max(ploidy, 2)) {
  const size_t width = static_cast<size_t>(ploidy) + 1;
  const size_t extra = ploidy == 1 ? 256 * 3 : 0;
  values_.assign(257 * width + extra, 0.0);
  const double log10Three = log10Int(3);
  for (int q = 0; q < 256; ++q) {
    const double e = std::pow(10.0, -q / 10.0);
    double* row = &values_[static_cast<size_t>(q) * width];
    // At q = 0, e is 1, so entry 0 is minus infinity.
    fillRow(row, ploidy, std::log10(1.0 - e), std::log10(e) - log10Three);
    rows_[q] = row;
  }
  double* nonBase = &values_[256 * width];
  fillRow(nonBase, ploidy, std::log10(1.0 - std::pow(10.0, -4.5)), -4.5);
  rows_[kNonBaseRow] = nonBase;
  for (int q = 0; q < 256; ++q) {
    if (ploidy >= 2) {
      rows_[kActivityRow + q] = rows_[q];
      continue;
    }
    const double e = std::pow(10.0, -q / 10.0);
    double* row = &values_[257 * width + static_cast<size_t>(q) * 3];
    fillRow(row, 2, std::log10(1.0 - e), std::log10(e) - log10Three);
    rows_[kActivityRow + q] = row;
  }
}
