#ifndef DRIVER_ALGO_GENOTYPE_BASELIKELIHOODTABLE_H
#define DRIVER_ALGO_GENOTYPE_BASELIKELIHOODTABLE_H

// BaseLikelihoodTable: log10 likelihoods of one observation under every
// genotype of a ploidy P, by base quality, built once per run.
//
// Row q (0 .. 255) is for a base of quality q that agrees with the
// reference; entry j is log10 P(base | j non-reference copies of P). A base
// that disagrees reads the same row backwards (entry P - j). With the error
// e = 10^(-q/10):
//
//   j = 0:      log10(1 - e)
//   j = P:      log10(e / 3)
//   otherwise:  log10(((P - j)(1 - e) + j e / 3) / P)   (table log-sum)
//
// Row 256 (kNonBaseRow) is evidence that is not a base (indels, clips) at
// the fixed error 10^-4.5, without the division by three.
//
// Rows 257 + q (kActivityRow + q) are the rows of max(P, 2) + 1 entries that
// the activity scan uses: the rows q themselves for P >= 2, and for P = 1
// three-entry rows computed as for P = 2.
//
// Immutable after construction; shared read-only by every engine.

#include <vector>

class BaseLikelihoodTable {
 public:
  static constexpr int kNonBaseRow = 256;
  static constexpr int kActivityRow = 257;
  static constexpr int kRows = 513;

  explicit BaseLikelihoodTable(int ploidy);
  BaseLikelihoodTable(const BaseLikelihoodTable&) = delete;
  BaseLikelihoodTable& operator=(const BaseLikelihoodTable&) = delete;

  int ploidy() const { return ploidy_; }
  // Entries of rows 0 .. 256 (P + 1) and of rows 257 .. 512 (max(P, 2) + 1).
  int rowLength(int row) const { return row < kActivityRow ? ploidy_ + 1 : activityPloidy_ + 1; }
  // Row 0 .. 512.
  const double* row(int index) const { return rows_[index]; }

 private:
  int ploidy_;
  int activityPloidy_;
  std::vector<double> values_;
  const double* rows_[kRows];
};

// Adds entries 0 .. p of row to cells[0 .. p]; reversed (a base that
// disagrees with the reference) adds entry p - m to cell m.
inline void addLikelihoodRow(double* cells, const double* row, int p, bool reversed) {
  if (reversed) {
    for (int m = 0; m <= p; ++m) cells[m] += row[p - m];
  } else {
    for (int m = 0; m <= p; ++m) cells[m] += row[m];
  }
}

#endif  // DRIVER_ALGO_GENOTYPE_BASELIKELIHOODTABLE_H
