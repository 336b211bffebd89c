/*
 * Computes Fisher's exact test and a symmetric odds ratio for 2x2 count tables, and puts p-values
 * on the phred scale. Table probabilities come from sums of log10 factorials, so large counts do
 * not overflow. The exact test scores the observed table, then walks from it in both directions
 * with the margins fixed, adding up the tables that are no more probable.
 */
#include "algo/annotator/FisherTest.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/NumericUtils.h"

namespace {

// log10(n!) for any count: the shared table when n fits it, else log-gamma.
double log10Fact(int64_t n) {
  if (n <= INT_MAX) return log10Factorial(static_cast<int>(n));
  return std::lgamma(static_cast<double>(n) + 1.0) / std::log(10.0);
}

}  // namespace

double fisherTableProbability(const ContingencyTable& t) {
  double x = log10Fact(t.c00 + t.c01) + log10Fact(t.c10 + t.c11) + log10Fact(t.c00 + t.c10) +
             log10Fact(t.c01 + t.c11) - log10Fact(t.c00) - log10Fact(t.c01) - log10Fact(t.c10) -
             log10Fact(t.c11) - log10Fact(t.total());
  return std::exp(2.302585092994046 * x);
}

double fisherExactTest(int targetTotal, ContingencyTable& table, bool oneSided) {
  const int64_t n = table.total();
  // Totals up to twice targetTotal stay unscaled. With targetTotal 200, cells 300, 100, 60, 40
  // shrink by 0.4 to 120, 40, 24, 16.
  if (n > 2 * static_cast<int64_t>(targetTotal)) {
    const double scale = static_cast<double>(targetTotal) / static_cast<double>(n);
    table.c00 = static_cast<int64_t>(static_cast<double>(table.c00) * scale);
    table.c01 = static_cast<int64_t>(static_cast<double>(table.c01) * scale);
    table.c10 = static_cast<int64_t>(static_cast<double>(table.c10) * scale);
    table.c11 = static_cast<int64_t>(static_cast<double>(table.c11) * scale);
  }
  const ContingencyTable start = table;
  const double p0 = fisherTableProbability(start);
  const double bound = p0 + 1e-10 * p0;
  // Moves step (+1 or -1) along the diagonal until a cell turns negative.
  auto walk = [&](int step, bool& tail) {
    double sum = 0;
    tail = true;
    // Each walk restarts here because the one before it leaves the shared table with a negative
    // cell.
    table = start;
    for (;;) {
      table.c00 += step;
      table.c11 += step;
      table.c01 -= step;
      table.c10 -= step;
      if (table.c00 < 0 || table.c01 < 0 || table.c10 < 0 || table.c11 < 0) return sum;
      double p = fisherTableProbability(table);
      if (p <= bound)
        sum += p;
      else
        tail = false;
    }
  };
  bool tailA, tailB;
  const double a = walk(-1, tailA);
  const double b = walk(+1, tailB);
  double p;
  // For cells 3, 1, 1, 3, p0 is 16/70, a 17/70 and b 1/70, so two-sided gives 34/70. The -1 walk
  // met the likelier 2, 2, 2, 2, so one-sided gives p0 + b = 17/70.
  if (!oneSided)
    p = p0 + a + b;
  else if (!tailA)
    p = p0 + b;
  else if (!tailB)
    p = p0 + a;
  else
    p = p0 + std::min(a, b);
  return std::min(1.0, p);
}

double symmetricOddsRatio(ContingencyTable& t) {
  t.c00 += 1;
  t.c01 += 1;
  t.c10 += 1;
  t.c11 += 1;
  // Products in double: counts of deep sites overflow 64-bit products only far
  // beyond any coverage, but double keeps it safe anyway.
  const double r = (static_cast<double>(t.c00) * static_cast<double>(t.c11)) /
                   (static_cast<double>(t.c01) * static_cast<double>(t.c10));
  // The pseudocounts keep these divisors above 0.
  const double refRatio = static_cast<double>(std::min(t.c00, t.c01)) / static_cast<double>(std::max(t.c00, t.c01));
  const double altRatio = static_cast<double>(std::min(t.c10, t.c11)) / static_cast<double>(std::max(t.c10, t.c11));
  return std::log((r + 1.0 / r) * refRatio / altRatio);
}

double phredOfPValue(double p) {
  double q = -10.0 * std::log10(p);
  return q > 0 ? q : 0.0;
}
