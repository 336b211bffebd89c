#include "algo/genotype/GenotypeRoom.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "algo/Algo.h"
#include "base/OptionTable.h"
#include "base/RunCost.h"

double genotypeCount(size_t alts, int ploidy) {
  // C(n + p, p) = prod over i = 1 .. min(n, p) of (max(n, p) + i) / i; each
  // partial product is itself a binomial coefficient, so the division is
  // exact while the numbers are.
  const double n = double(alts), p = double(std::max(ploidy, 0));
  const double lo = std::min(n, p), hi = std::max(n, p);
  double c = 1;
  for (double i = 1; i <= lo; ++i) {
    c = c * (hi + i) / i;
    if (c > 1e300) return std::numeric_limits<double>::infinity();
  }
  return c;
}

double genotypeBytes(double genotypes, int ploidy) {
  const double pls = ploidy == 2 ? genotypes : std::min(genotypes, double(kMostPLGenotypes));
  return genotypes * sizeof(double) + pls * sizeof(int);
}

GenotypeRoom::GenotypeRoom(const Algo& algo, size_t samples, int ploidy, double priced)
    : algo_(algo), samples_(samples), ploidy_(ploidy), priced_(priced), held_(priced) {}

GenotypeRoom::~GenotypeRoom() {
  if (held_ > priced_) algo_.releaseMemory(bytesFor(held_) - bytesFor(priced_));
}

bool GenotypeRoom::grow(double genotypes) {
  if (!algo_.drawMemory(bytesFor(genotypes) - bytesFor(held_))) return false;
  held_ = genotypes;
  return true;
}

double GenotypeRoom::mostGenotypes() const {
  // What one sample's lists may take, held and left, turned back into
  // genotypes (genotypeBytes grows by kGenotypeBytes a genotype up to the
  // last PL value kept, by a likelihood's bytes after it).
  const double bytes =
      genotypeBytes(held_, ploidy_) + algo_.memoryLeft() / double(std::max<size_t>(samples_, 1));
  const double allPLs = genotypeBytes(kMostPLGenotypes, ploidy_);
  if (ploidy_ == 2 || bytes <= allPLs) return bytes / kGenotypeBytes;
  return kMostPLGenotypes + (bytes - allPLs) / sizeof(double);
}

size_t GenotypeRoom::mostAltsBelow(size_t alts, size_t extra, int ploidy) const {
  const double most = mostGenotypes();
  size_t fit = alts;
  while (fit > 0 && (fit == alts || genotypeCount(fit + extra, ploidy) > most)) --fit;
  return fit;
}

void GenotypeRoom::refuse(const std::string& site, size_t alts, int ploidy, double genotypes,
                          const std::string& fix) const {
  algo_.refuseMemory("the site " + site + " has " + std::to_string(alts) + " alternate alleles, whose " +
                         formatOptionNumber(genotypes) + " genotypes at --ploidy " + std::to_string(ploidy) +
                         " for " + std::to_string(samples_) + (samples_ == 1 ? " sample" : " samples") + " need " +
                         describeBytes(bytesFor(genotypes)) + " of memory in this thread",
                     fix);
}
