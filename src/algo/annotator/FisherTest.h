#ifndef DRIVER_ALGO_ANNOTATOR_FISHERTEST_H
#define DRIVER_ALGO_ANNOTATOR_FISHERTEST_H

// Fisher's exact test and the symmetric odds ratio of 2x2 tables, as the
// strand-bias annotator and the tumour-normal callers use them.
//
// A table is [[c00, c01], [c10, c11]]; for strand bias the row is the allele
// (REF, ALT) and the column the strand (forward, reverse):
//
//            fwd  rev
//   REF      c00  c01
//   ALT      c10  c11
//
// Counts are 64-bit so deep sites never wrap. The test functions change the
// table they are given (scaling, walking, pseudocounts): hand them copies.
// Stateless; any thread.

#include <cstdint>

struct ContingencyTable {
  int64_t c00 = 0, c01 = 0, c10 = 0, c11 = 0;

  int64_t total() const { return c00 + c01 + c10 + c11; }
  ContingencyTable& operator+=(const ContingencyTable& o) {
    c00 += o.c00;
    c01 += o.c01;
    c10 += o.c10;
    c11 += o.c11;
    return *this;
  }
};

// The hypergeometric probability of the table given its margins.
double fisherTableProbability(const ContingencyTable& table);

// The p-value in [0, 1] of Fisher's exact test. A table of total above
// 2 x targetTotal is first scaled to about targetTotal (each cell times
// targetTotal / total, truncated). The tables reached by moving counts along
// the diagonal in either direction, as long as no cell turns negative, add
// their probabilities when they are at most the observed one (with a
// relative tolerance of 1e-10). Two-sided: both walks. One-sided: the walk
// away from the mode (the one that never met a more probable table; the
// smaller sum when neither did). The table is left changed.
double fisherExactTest(int targetTotal, ContingencyTable& table, bool oneSided);

// ln((R + 1/R) x refRatio / altRatio) with R = c00 c11 / (c01 c10),
// refRatio = min(c00, c01) / max(c00, c01) and altRatio likewise for the ALT
// row, after adding a pseudocount of 1 to every cell (left in the table).
// An all-zero table gives ln 2.
double symmetricOddsRatio(ContingencyTable& table);

// -10 log10(p), never below 0 (so never "-0.000").
double phredOfPValue(double p);

#endif
