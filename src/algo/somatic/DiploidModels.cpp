/*
 * Turns single observed bases into log10 likelihoods in two ways. BaseTables scores a base against
 * one ref/alt pair, with alternate fraction 0 tabulated and other fractions computed per call. The
 * diploid model scores it against all ten genotypes, mixing two per-allele probabilities with
 * weights fixed at construction. The cached variant runs that model once per ref, base and
 * quality, so fill() must come before its lookups mean anything.
 */
#include "algo/somatic/DiploidModels.h"

#include <algorithm>
#include <cmath>

namespace {

// log10 of e/3 written as the sum the model adds: q/-10 - log10(3).
constexpr double kLog10Three = 0.47712125471966244;

}  // namespace

// Lowercase letters map to 4 too, which is outside the 0..3 that the likelihood tables accept.
const uint8_t kBaseIndex[256] = {
#define R4(x) x, x, x, x
#define R16(x) R4(x), R4(x), R4(x), R4(x)
    R16(4), R16(4), R16(4), R16(4),                      // 0..63
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,      // 64..79: A C G
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,      // 80..95: T
    R16(4), R16(4),                                      // 96..127
    R16(4), R16(4), R16(4), R16(4), R16(4), R16(4), R16(4), R16(4),
#undef R16
#undef R4
};

// The order must match genotypeIndex(): CG is the pair (1, 2), so 2*3/2 + 1 = 4.
const char kGenotypeAlleles[10][2] = {{'A', 'A'}, {'A', 'C'}, {'C', 'C'}, {'A', 'G'}, {'C', 'G'},
                                      {'G', 'G'}, {'A', 'T'}, {'C', 'T'}, {'G', 'T'}, {'T', 'T'}};

BaseTables::BaseTables(int minBaseQual) {
  for (int q = 0; q < kQualEntries; ++q) {
    const double e = std::pow(10.0, double(q) / -10.0);
    errorProbability[q] = e;
    log10OtherBase[q] = std::log10((e + e) / 3.0);
    passesMinBaseQual[q] = q >= minBaseQual ? 1 : 0;
    isQ20[q] = q > 19 ? 1 : 0;
  }
  for (int ref = 0; ref < 4; ++ref)
    for (int alt = 0; alt < 4; ++alt)
      for (int base = 0; base < 4; ++base)
        for (int q = 0; q < kQualEntries; ++q) {
          const double e = errorProbability[q];
          double v;
          // ref is tested first, so with ref == alt a matching base counts as a correct read.
          if (base == ref)
            v = std::log10(1.0 - e);
          else if (base == alt)
            v = std::log10(e / 3.0);
          else
            v = log10OtherBase[q];
          nullFractionLikelihood[ref][alt][base][q] = v;
        }
}

double BaseTables::alleleFractionLog10Likelihood(int ref, int alt, int base, int q, double f) const {
  const double e = errorProbability[q];
  if (base == ref) return std::log10(f * e / 3.0 + (1.0 - f) * (1.0 - e));
  if (base == alt) return std::log10(f * (1.0 - e) + (1.0 - f) * e / 3.0);
  return log10OtherBase[q];
}

// A homozygote keeps 0.5 + 0.5 on the same allele, as does a heterozygote without ref. For ref A
// and f = 0.1, AC gets 0.9 and 0.1.
VarAlleleDiploidModel::VarAlleleDiploidModel(double f, double d) : d_(d) {
  const double half = std::log10(0.5);
  for (int r = 0; r < 4; ++r)
    for (int g = 0; g < 10; ++g) {
      const int x = kBaseIndex[uint8_t(kGenotypeAlleles[g][0])];
      const int y = kBaseIndex[uint8_t(kGenotypeAlleles[g][1])];
      double a = 0.5, b = 0.5;
      if (x != y && x == r) {
        a = 1.0 - f;
        b = f;
      } else if (x != y && y == r) {
        a = f;
        b = 1.0 - f;
      }
      w1_[r][g] = (a == 0.5) ? half : std::log10(a);
      w2_[r][g] = (b == 0.5) ? half : std::log10(b);
    }
}

void VarAlleleDiploidModel::addBaseLikelihoods(int ref, int base, int quality, double* gl) const {
  // log10 P(base | true allele a): the allele may have turned into another
  // base (substitution, d) which was then read with error e.
  double logP[4];
  // Zeros make each genotype's weighted sum 1, so a quality 0 base adds nothing beyond rounding.
  if (quality == 0) {
    for (double& v : logP) v = 0.0;
  } else {
    const double e = std::pow(10.0, double(quality) / -10.0);
    const double logRight = std::log10(1.0 - e);
    const double logWrong = double(quality) / -10.0 - kLog10Three;
    const double logKeep = std::log10(1.0 - d_);
    const double logSwap = std::log10(d_ / 3.0);
    for (int a = 0; a < 4; ++a) {
      double p = 0.0;
      // Sums over the base k present when read. With d = 0.03, quality 20 and a == base: 0.97*0.99
      // + 3*(0.01*0.01/3) = 0.9604.
      for (int k = 0; k < 4; ++k) p += std::pow(10.0, (k == a ? logKeep : logSwap) + (base == k ? logRight : logWrong));
      logP[a] = std::log10(p);
    }
  }
  for (int g = 0; g < 10; ++g) {
    const int x = kBaseIndex[uint8_t(kGenotypeAlleles[g][0])];
    const int y = kBaseIndex[uint8_t(kGenotypeAlleles[g][1])];
    gl[g] += std::log10(std::pow(10.0, w1_[ref][g] + logP[x]) + std::pow(10.0, w2_[ref][g] + logP[y]));
  }
}

void VarAlleleDiploidModelWithCache::fill(double f, double d) {
  // The model adds to its target, so a refill must start from zero. The offset below must stay
  // equal to the one in row().
  std::fill(table_.begin(), table_.end(), 0.0);
  VarAlleleDiploidModel model(f, d);
  for (int ref = 0; ref < 4; ++ref)
    for (int base = 0; base < 4; ++base)
      for (int q = 0; q < kQualEntries; ++q) model.addBaseLikelihoods(ref, base, q, &table_[((size_t(ref) * 4 + size_t(base)) * kQualEntries + size_t(q)) * 10]);
}
