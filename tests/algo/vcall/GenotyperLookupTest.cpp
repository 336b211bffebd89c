// The Genotyper's SNP likelihood tables: the published values, the
// base-pair rows against the model written out term by term, and other
// ploidies.

#include "algo/vcall/GenotyperLookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/genotype/AlleleCount.h"

namespace {

// log10 of the sum of 10^x over xs.
double log10Sum(const std::vector<double>& xs) {
  double m = -INFINITY;
  for (double x : xs) m = std::max(m, x);
  if (m == -INFINITY) return m;
  double s = 0;
  for (double x : xs) s += std::pow(10.0, x - m);
  return m + std::log10(s);
}

// The model term by term in log space: allele j becomes fragment base k
// (F), each mate reads base b from k (T); a quality of 0 says nothing in a
// pair.
double term(int q, int b, int k, bool pairRow) {
  if (pairRow && q == 0) return 0;
  if (k == b) return q == 0 ? -INFINITY : std::log10(1 - std::pow(10.0, -q / 10.0));
  return -q / 10.0 - std::log10(3.0);
}

double fragmentTerm(int ploidy, int j, int k) {
  if (ploidy != 2) return j == k ? 0 : -INFINITY;
  return j == k ? std::log10(1 - 1e-4) : std::log10(1e-4 / 3);
}

// Expected row: per genotype (copies of A C G T) log10(sum_j c_j h_j) - log10 p.
std::vector<double> expectedRow(int ploidy, const std::vector<int>& qs, const std::vector<int>& bs) {
  double h[4];
  for (int j = 0; j < 4; ++j) {
    std::vector<double> parts;
    for (int k = 0; k < 4; ++k) {
      double t = fragmentTerm(ploidy, j, k);
      for (size_t m = 0; m < qs.size(); ++m) t += term(qs[m], bs[m], k, qs.size() == 2);
      parts.push_back(t);
    }
    h[j] = log10Sum(parts);
  }
  std::vector<double> row;
  for (GenotypeIndex g(3, ploidy); g.index != -1; g.next()) {
    std::vector<double> parts;
    for (int j = 0; j < 4; ++j)
      if (g.counts[j] > 0) parts.push_back(std::log10(double(g.counts[j])) + h[j]);
    row.push_back(log10Sum(parts) - std::log10(double(ploidy)));
  }
  return row;
}

double round6(double v) { return std::round(v * 1e6) / 1e6; }

TEST(GenotyperLookup, PublishedDiploidAndHaploidValues) {
  Genotyper::Lookup diploid;
  diploid.init(2, 17);
  ASSERT_EQ(diploid.rowLength(), 10);
  // AA AC CC AG CG GG AT CT GT TT; the genotypes with one A are 1, 3, 6.
  struct Case {
    const char* what;
    const double* row;
    double hom, het, none;
  } cases[] = {
      {"single A, q30", diploid.single(30, 0), -0.000478, -0.301349, -3.435781},
      {"pair A A, q30 q30", diploid.pair(30, 30, 0, 0), -0.000912, -0.301928, -4.476542},
      {"single A, q0", diploid.single(0, 0), -4.477121, -0.778122, -0.477136},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(round6(c.row[0]), c.hom);
    for (int g : {1, 3, 6}) EXPECT_DOUBLE_EQ(round6(c.row[g]), c.het);
    for (int g : {2, 4, 5, 7, 8, 9}) EXPECT_DOUBLE_EQ(round6(c.row[g]), c.none);
  }

  Genotyper::Lookup haploid;
  haploid.init(1, 17);
  ASSERT_EQ(haploid.rowLength(), 4);
  EXPECT_DOUBLE_EQ(round6(haploid.single(30, 0)[0]), -0.000435);
  for (int b = 1; b < 4; ++b) EXPECT_DOUBLE_EQ(round6(haploid.single(30, 0)[b]), -3.477121);
  EXPECT_EQ(haploid.pair(30, 30, 0, 0), nullptr);
}

TEST(GenotyperLookup, PairRowsFollowTheFragmentModelForEveryBaseCombination) {
  Genotyper::Lookup lookup;
  lookup.init(2, 17);
  for (int q1 : {0, 2, 17, 30, 41, 255}) {
    for (int q2 : {0, 7, 30, 60}) {
      for (int b1 = 0; b1 < 4; ++b1) {
        for (int b2 = 0; b2 < 4; ++b2) {
          SCOPED_TRACE(testing::Message() << q1 << " " << q2 << " " << b1 << " " << b2);
          const std::vector<double> want = expectedRow(2, {q1, q2}, {b1, b2});
          const double* row = lookup.pair(q1, q2, b1, b2);
          for (size_t g = 0; g < want.size(); ++g) EXPECT_NEAR(row[g], want[g], 1e-12);
        }
      }
    }
  }
  // Two qualities of 0 carry nothing: a row of zeros.
  for (int g = 0; g < 10; ++g) EXPECT_EQ(lookup.pair(0, 0, 1, 3)[g], 0.0);
}

TEST(GenotyperLookup, OtherPloidiesAndPadding) {
  for (int ploidy : {1, 3, 4}) {
    SCOPED_TRACE(ploidy);
    Genotyper::Lookup lookup;
    lookup.init(ploidy, 17);
    const int count = static_cast<int>(Genotyper::Lookup::genotypeCount(ploidy));
    EXPECT_EQ(lookup.rowLength(), (count + 1) / 2 * 2);
    for (int q : {1, 20, 35}) {
      for (int b = 0; b < 4; ++b) {
        const std::vector<double> want = expectedRow(ploidy, {q}, {b});
        const double* row = lookup.single(q, b);
        for (int g = 0; g < count; ++g) EXPECT_NEAR(row[g], want[static_cast<size_t>(g)], 1e-12);
        for (int g = count; g < lookup.rowLength(); ++g) EXPECT_EQ(row[g], 0.0);
      }
    }
  }
  EXPECT_EQ(Genotyper::Lookup::rowLength(1), 4u);
  EXPECT_EQ(Genotyper::Lookup::rowLength(2), 10u);
  EXPECT_EQ(Genotyper::Lookup::rowLength(3), 20u);
  EXPECT_EQ(Genotyper::Lookup::rowLength(4), 36u);
}

// The tables' size, which bounds the ploidy by their memory, is computed in
// 64 bits: no wrap for the largest int.
TEST(GenotyperLookup, TableBytesGrowWithTheCubeOfThePloidy) {
  EXPECT_EQ(Genotyper::Lookup::tableBytes(2), (1024u + 256u * 4096u) * 10u * 8u);
  EXPECT_EQ(Genotyper::Lookup::tableBytes(44), 1024u * 16216u * 8u);
  EXPECT_GT(Genotyper::Lookup::tableBytes(2147483647), uint64_t(1) << 62);
}

}  // namespace
