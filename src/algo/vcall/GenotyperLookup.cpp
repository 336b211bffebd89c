#include "algo/vcall/GenotyperLookup.h"

#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algo/genotype/AlleleCount.h"
#include "base/PageMemory.h"
#include "base/Profile.h"

namespace {

// Probability that a fragment carries base k where the allele is j, for the
// diploid model.
constexpr double kFragmentError = 1e-4;

// Linear probabilities of reading base b from fragment base k at quality q:
// read[k] for the four k.
void readProbabilities(int q, int b, bool zeroIsUninformative, double read[4]) {
  if (q == 0 && zeroIsUninformative) {
    for (int k = 0; k < 4; ++k) read[k] = 1.0;
    return;
  }
  const double e = std::pow(10.0, -q / 10.0);
  for (int k = 0; k < 4; ++k) read[k] = k == b ? 1.0 - e : e / 3.0;
}

}  // namespace

void Genotyper::Lookup::Free::operator()(double* p) const { unmapPages(p, bytes); }

uint64_t Genotyper::Lookup::genotypeCount(int ploidy) {
  // Saturates near 2^64 rather than wrapping, so sizes compare safely.
  const uint64_t p = static_cast<uint64_t>(ploidy);
  const uint64_t a = p + 3, b = p + 2, c = p + 1;
  // One of three consecutive numbers divides by 3, one of two by 2.
  uint64_t x = a, y = b, z = c;
  if (x % 3 == 0) x /= 3; else if (y % 3 == 0) y /= 3; else z /= 3;
  if (x % 2 == 0) x /= 2; else if (y % 2 == 0) y /= 2; else z /= 2;
  uint64_t n;
  if (__builtin_mul_overflow(x, y, &n) || __builtin_mul_overflow(n, z, &n)) return UINT64_MAX - 1;
  return n;
}

uint64_t Genotyper::Lookup::rowLength(int ploidy) { return (genotypeCount(ploidy) + 1) & ~uint64_t(1); }

uint64_t Genotyper::Lookup::tableBytes(int ploidy) {
  const uint64_t rows = kSingleRows + (ploidy == 2 ? kPairRows : 0);
  uint64_t bytes;
  if (__builtin_mul_overflow(rows, rowLength(ploidy), &bytes) || __builtin_mul_overflow(bytes, sizeof(double), &bytes))
    return UINT64_MAX;
  return bytes;
}

uint64_t Genotyper::Lookup::initBytes(int ploidy) {
  uint64_t bytes;
  if (__builtin_mul_overflow(genotypeCount(ploidy), 4 * sizeof(int), &bytes)) return UINT64_MAX;
  return bytes;
}

void Genotyper::Lookup::init(int ploidy, int minBaseQual) {
  static ProfileCounter* const counter = getProfileCounter("init_lookup");
  ProfileTimer timer(counter);
  ploidy_ = ploidy;
  rowLength_ = static_cast<int>(rowLength(ploidy));
  minBaseQual_ = minBaseQual;
  // Zeroed pages straight from the system (the padding values must be 0),
  // as huge pages where the system allows: the diploid table is 80 MiB and
  // faulting it in page by page costs more than computing it.
  const size_t bytes = static_cast<size_t>(tableBytes(ploidy));
  void* memory = mapPages(bytes);
  madvise(memory, bytes, MADV_HUGEPAGE);
  rows_ = std::unique_ptr<double, Free>(static_cast<double*>(memory), Free{bytes});

  // The copies of A, C, G, T of every genotype, in number order (a block of
  // their size: initBytes).
  std::vector<int> copies;
  copies.reserve(4 * static_cast<size_t>(genotypeCount(ploidy)));
  for (GenotypeIndex g(3, ploidy); g.index != -1; g.next()) copies.insert(copies.end(), g.counts.begin(), g.counts.end());
  const size_t genotypes = copies.size() / 4;
  const double log10Ploidy = std::log10(static_cast<double>(ploidy));

  // fragment[j][k]: P(fragment base k | allele j).
  double fragment[4][4];
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k)
      fragment[j][k] = ploidy == 2 ? (j == k ? 1.0 - kFragmentError : kFragmentError / 3.0) : (j == k ? 1.0 : 0.0);

  auto fillRow = [&](double* row, const double h[4]) {
    for (size_t g = 0; g < genotypes; ++g) {
      const int* c = &copies[4 * g];
      row[g] = std::log10(c[0] * h[0] + c[1] * h[1] + c[2] * h[2] + c[3] * h[3]) - log10Ploidy;
    }
  };

  for (int q = 0; q < 256; ++q) {
    for (int b = 0; b < 4; ++b) {
      double read[4], h[4];
      readProbabilities(q, b, false, read);
      for (int j = 0; j < 4; ++j) {
        h[j] = 0;
        for (int k = 0; k < 4; ++k) h[j] += fragment[j][k] * read[k];
      }
      fillRow(const_cast<double*>(single(q, b)), h);
    }
  }
  if (ploidy != 2) return;

  // Pair rows. A row depends on the bases only through which alleles equal
  // b1 and b2, so per pair of qualities two rows are computed, for
  // (b1, b2) = (A, A) and (A, C), and the other fourteen are those with the
  // bases renamed: genotype {j, k} of (b1, b2) takes the value of genotype
  // {pi(j), pi(k)} of the computed row, pi mapping b1 to A (and b2 to C).
  int rename[4][4][10];
  for (int b1 = 0; b1 < 4; ++b1) {
    for (int b2 = 0; b2 < 4; ++b2) {
      int pi[4];
      if (b1 == b2) {
        for (int k = 0; k < 4; ++k) pi[k] = k == b1 ? 0 : k == 0 ? b1 : k;
      } else {
        pi[b1] = 0;
        pi[b2] = 1;
        int next = 2;
        for (int k = 0; k < 4; ++k)
          if (k != b1 && k != b2) pi[k] = next++;
      }
      for (int g = 0; g < 10; ++g) {
        const int* c = &copies[4 * static_cast<size_t>(g)];
        int alleles[2], n = 0;
        for (int k = 0; k < 4; ++k)
          for (int i = 0; i < c[k]; ++i) alleles[n++] = pi[k];
        const int lo = alleles[0] < alleles[1] ? alleles[0] : alleles[1];
        const int hi = alleles[0] < alleles[1] ? alleles[1] : alleles[0];
        rename[b1][b2][g] = hi * (hi + 1) / 2 + lo;
      }
    }
  }
  double reads[256][2][4];  // [q][b] for b = A, C
  for (int q = 0; q < 256; ++q)
    for (int b = 0; b < 2; ++b) readProbabilities(q, b, true, reads[q][b]);
  for (int q1 = 0; q1 < 256; ++q1) {
    for (int q2 = 0; q2 < 256; ++q2) {
      double computed[2][10];
      for (int b2 = 0; b2 < 2; ++b2) {
        const double* r1 = reads[q1][0];
        const double* r2 = reads[q2][b2];
        double h[4];
        for (int j = 0; j < 4; ++j) {
          h[j] = 0;
          for (int k = 0; k < 4; ++k) h[j] += fragment[j][k] * r1[k] * r2[k];
        }
        fillRow(computed[b2], h);
      }
      for (int b1 = 0; b1 < 4; ++b1) {
        for (int b2 = 0; b2 < 4; ++b2) {
          double* row = const_cast<double*>(pair(q1, q2, b1, b2));
          const double* from = computed[b1 == b2 ? 0 : 1];
          const int* map = rename[b1][b2];
          for (int g = 0; g < 10; ++g) row[g] = from[map[g]];
        }
      }
    }
  }
}
