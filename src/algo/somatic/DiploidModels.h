#ifndef DRIVER_ALGO_SOMATIC_DIPLOIDMODELS_H
#define DRIVER_ALGO_SOMATIC_DIPLOIDMODELS_H

// Per-base likelihoods of the pileup somatic caller.
//
// Bases are indexes: A 0, C 1, G 2, T 3, anything else 4 (kBaseIndex).
// Qualities are phred values 0..255 with error e = 10^(-q/10). The ten
// diploid genotypes over A, C, G, T are indexed j <= k -> k(k+1)/2 + j:
//
//   index     0  1  2  3  4  5  6  7  8  9
//   genotype  AA AC CC AG CG GG AT CT GT TT
//
// BaseTables holds what one caller instance looks up per base; it is filled
// once by the algorithm's constructor and only read afterwards, so engines
// share it without locks. Each instance has its own (two segments of one run
// may use different minimum qualities).

#include <cstddef>
#include <cstdint>
#include <vector>

extern const uint8_t kBaseIndex[256];
// The two base letters of each genotype, in genotype order.
extern const char kGenotypeAlleles[10][2];

// The genotype index of the unordered pair of base indexes a, b (0..3).
inline int genotypeIndex(int a, int b) { return a <= b ? b * (b + 1) / 2 + a : a * (a + 1) / 2 + b; }

constexpr int kQualEntries = 257;

struct BaseTables {
  // minBaseQual: the quality a base needs to pass (passesMinBaseQual).
  explicit BaseTables(int minBaseQual);

  double errorProbability[kQualEntries];
  double log10OtherBase[kQualEntries];  // log10(2e/3)
  int passesMinBaseQual[kQualEntries];
  int isQ20[kQualEntries];
  // [ref][alt][base][q]: log10 likelihood of the base at alternate fraction 0.
  double nullFractionLikelihood[4][4][4][kQualEntries];

  // log10 likelihood of base at quality q when the reads come from ref with
  // fraction 1 - f and from alt with fraction f.
  double alleleFractionLog10Likelihood(int ref, int alt, int base, int q, double f) const;
};

class DiploidLikelihoodModel {
 public:
  virtual ~DiploidLikelihoodModel() = default;
  // Adds the log10 likelihood of one observed base (index 0..3, quality
  // 0..255) at a site with reference ref to each of the ten entries of gl.
  virtual void addBaseLikelihoods(int ref, int base, int quality, double* gl) const = 0;
};

// Genotypes whose reference allele is carried by a fraction 1 - f of the
// reads and the other allele by f; d is the chance that a read shows a base
// other than the allele it came from.
class VarAlleleDiploidModel final : public DiploidLikelihoodModel {
 public:
  VarAlleleDiploidModel(double f, double d);
  void addBaseLikelihoods(int ref, int base, int quality, double* gl) const override;

 private:
  double w1_[4][10];  // log10 weight of the genotype's first allele, by reference base
  double w2_[4][10];
  double d_;
};

// The likelihoods a VarAlleleDiploidModel gives for one base, tabulated.
class VarAlleleDiploidModelWithCache final : public DiploidLikelihoodModel {
 public:
  VarAlleleDiploidModelWithCache() : table_(4 * 4 * kQualEntries * 10, 0.0) {}
  void fill(double f, double d);
  void addBaseLikelihoods(int ref, int base, int quality, double* gl) const override {
    const double* row = this->row(ref, base, quality);
    for (int g = 0; g < 10; ++g) gl[g] += row[g];
  }
  const double* row(int ref, int base, int quality) const {
    return &table_[((size_t(ref) * 4 + size_t(base)) * kQualEntries + size_t(quality)) * 10];
  }

 private:
  std::vector<double> table_;
};

#endif
