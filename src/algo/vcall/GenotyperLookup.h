#ifndef DRIVER_ALGO_VCALL_GENOTYPERLOOKUP_H
#define DRIVER_ALGO_VCALL_GENOTYPERLOOKUP_H

// Genotyper::Lookup: the SNP likelihood tables of the pileup caller.
//
// A genotype of ploidy p over the four bases is a count of copies of A, C, G
// and T summing to p, numbered in VCF order with A as allele 0 (the order
// GenotypeIndex walks); for p = 2: AA AC CC AG CG GG AT CT GT TT, so j/k
// (j <= k) has number k(k+1)/2 + j. A row holds, per genotype number, the
// log10 likelihood of one observation given that genotype; its length G is
// the genotype count rounded up to an even number (4, 10, 20, 36 for p = 1
// to 4; the padding values are 0), so rows add two doubles at a time.
//
// Single-base rows, for a base b (A 0, C 1, G 2, T 3) of quality q (0..255):
//   e = 10^(-q/10); the base is read right with probability 1 - e and as each
//   other base with e/3. For p = 2 the DNA fragment itself may carry another
//   base than the allele (probability 1e-4, spread evenly):
//     h_j = sum_k P(fragment base k | allele j) * P(read b | fragment k)
//     row[genotype c] = log10(sum_j c_j h_j) - log10 p
//   For other ploidies the fragment always carries the allele.
// Base-pair rows (p = 2 only), for the two overlapping mates of one fragment
// with bases b1, b2 and qualities q1, q2: both bases are read from the same
// fragment base k, h_j = sum_k P(k | j) P(b1 | k) P(b2 | k), where a base of
// quality 0 tells nothing (probability 1 for every k). So two mates agreeing
// weigh little more than one base: for two A of quality 30 the AA, het-A and
// no-A values are -0.000912, -0.301928, -4.476542 against a single base's
// -0.000478, -0.301349, -3.435781.
//
// Memory: 1024 single-base rows, plus 256 x 4096 pair rows for p = 2 (80 MiB
// of doubles), in one page-aligned buffer.
//
// Thread-safety: built once (init) on one thread, then only read.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "algo/vcall/Genotyper.h"

class Genotyper::Lookup {
 public:
  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // Builds the tables for a ploidy (>= 1) and the minimum base quality,
  // under the profiling counter "init_lookup".
  void init(int ploidy, int minBaseQual);

  // Genotypes over four bases of a ploidy, and the padded row length.
  static uint64_t genotypeCount(int ploidy);
  static uint64_t rowLength(int ploidy);
  // Bytes of the tables of a ploidy, in 64 bits (no overflow for any int).
  static uint64_t tableBytes(int ploidy);
  // Bytes init holds besides the tables while it builds them: the copies of
  // each base in every genotype.
  static uint64_t initBytes(int ploidy);

  int ploidy() const { return ploidy_; }
  int rowLength() const { return rowLength_; }
  int minBaseQual() const { return minBaseQual_; }

  // The row of base code b (0..3) at quality q (0..255).
  const double* single(int q, int b) const { return rows_.get() + static_cast<size_t>(4 * q + b) * rowLength_; }
  // The row of two mates' bases (p = 2 only; null otherwise).
  const double* pair(int q1, int q2, int b1, int b2) const {
    if (ploidy_ != 2) return nullptr;
    return rows_.get() + (kSingleRows + static_cast<size_t>(4096 * q1 + 16 * q2 + 4 * b1 + b2)) * rowLength_;
  }

  static constexpr size_t kSingleRows = 1024;
  static constexpr size_t kPairRows = 256 * 4096;

 private:
  struct Free {
    size_t bytes;
    void operator()(double* p) const;
  };

  int ploidy_ = 0;
  int rowLength_ = 0;
  int minBaseQual_ = 0;
  std::unique_ptr<double, Free> rows_{nullptr, Free{0}};
};

// Base code of a byte: A 0, C 1, G 2, T 3; everything else (N, IUPAC codes,
// '=', lower case) 4.
inline int genotyperBaseCode(char c) {
  switch (c) {
    case 'A':
      return 0;
    case 'C':
      return 1;
    case 'G':
      return 2;
    case 'T':
      return 3;
    default:
      return 4;
  }
}

#endif
