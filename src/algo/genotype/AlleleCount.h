#ifndef DRIVER_ALGO_GENOTYPE_ALLELECOUNT_H
#define DRIVER_ALGO_GENOTYPE_ALLELECOUNT_H

// Allele-count models: how strongly the genotype likelihoods of all samples at
// one site support each alternate allele being present in the cohort.
//
// Input: one GenotypeLikelihoods per sample and log10 priors indexed by the
// total alternate allele count (AC). Output: an AlleleCountResult with the
// likelihood, prior and posterior of AC = 0 against AC > 0, the
// maximum-likelihood count of every alternate allele and the log10
// probability that each is absent.
//
// The models are exact in the sense of the hypergeometric model: given a
// total of n alternate copies among the cohort's chromosomes, every placement
// of those copies is equally likely, so
//   L(n) = sum over genotype combinations with n alternate copies of
//          prod_k C(p_k, c_k) * 10^gl_k[c_k]  /  C(sum p_k, n)
// (p_k the ploidy and c_k the alternate copies of sample k). A sample-by-
// sample recurrence computes it with the table-driven approxLog10SumLog10;
// only the final totals use the exact sum. The loop over n stops once L(n)
// falls 6 log10 units below the best so far.
//
// Several alternate alleles are handled one at a time, each collapsed to an
// allele-against-the-rest problem (likelihoods rounded to whole 0.1 log10
// units with the best at 0), and once as reference against all alternates.
//
// Thread-safety: stateless; concurrent calls on distinct results are safe.
// Precondition failures (wrong allele count, too few priors, wrong vector
// length) are caller defects and stop the process through assert.

#include <cstddef>
#include <vector>

// One sample's genotype likelihoods at a site.
struct GenotypeLikelihoods {
  int id = 0;      // the caller's own; the models neither read nor write it
  int ploidy = 2;  // chromosome copies
  // log10 likelihood of every genotype in VCF order (diploid j/k, j <= k, at
  // k(k+1)/2 + j); empty when the sample has no data at the site.
  std::vector<double> gl;
};

// The outcome for one site; owned by the caller and reusable from site to
// site (the vectors keep their storage).
struct AlleleCountResult {
  // Normalised so that 10^AC0 + 10^ACPos = 1.
  double log10LikelihoodAC0 = 0;
  double log10LikelihoodACPos = 0;
  double log10PriorAC0 = 0;    // log10Priors[0]
  double log10PriorACPos = 0;  // log10 of the sum of the other priors
  // Likelihood plus prior, normalised.
  double log10PosteriorAC0 = 0;
  double log10PosteriorACPos = 0;
  // One entry per alternate allele, in allele order.
  std::vector<int> mleCounts;       // maximum-likelihood allele count
  std::vector<double> log10PAbsent;  // log10 probability the allele is absent
};

// Walks the genotypes of a ploidy over a number of alleles in VCF order, as
// copy counts per allele (reference first). For three alleles at ploidy 2:
// (2,0,0) (1,1,0) (0,2,0) (1,0,1) (0,1,1) (0,0,2), at index 0 .. 5.
//
//   GenotypeIndex g(alts, ploidy);
//   for (; g.index != -1; g.next()) use(g.counts, gl[g.index]);
//
// Or build one genotype: set() every allele's count, then recalc().
struct GenotypeIndex {
  int index;  // VCF position of the current genotype; -1 for none / stale
  int ploidy;
  std::vector<int> counts;  // copies of each allele; alts + 1 entries

  // All copies on the reference; index 0, or -1 for ploidy 0.
  GenotypeIndex(size_t alts, int ploidy);
  // The same on this value (counts keeps its size).
  void reset(int ploidy);
  // The next genotype in VCF order; index -1 after the last.
  void next();
  // Sets one allele's count (count >= 0); index becomes -1 until recalc().
  void set(size_t allele, int count);
  // ploidy := sum of counts; index := the VCF position of the counts (-1 when
  // there are no copies).
  void recalc();
};

// One alternate allele, diploid samples (three likelihoods each). With
// skipUninformative, samples whose likelihoods sum to -0.1 or more are left
// out; empty samples always are.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skipUninformative);

// One alternate allele, any ploidy (ploidy + 1 likelihoods per sample).
// Uninformative samples are always left out; the flag is accepted for
// symmetry with the diploid form.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result,
                                 bool skipUninformative);

// Entry points. log10Priors needs at least (total ploidy of the samples with
// likelihoods) + 1 entries; any further entries add to the prior of AC > 0.
struct BiAllelicDiploidACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                      const std::vector<double>& log10Priors, AlleleCountResult& result);
};

struct BiAllelicACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                      const std::vector<double>& log10Priors, AlleleCountResult& result);
};

struct MultiAllelicDiploidACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                      const std::vector<double>& log10Priors, AlleleCountResult& result);
};

struct MultiAllelicACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                      const std::vector<double>& log10Priors, AlleleCountResult& result);
};

#endif
