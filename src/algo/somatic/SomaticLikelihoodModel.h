#ifndef DRIVER_ALGO_SOMATIC_SOMATICLIKELIHOODMODEL_H
#define DRIVER_ALGO_SOMATIC_SOMATICLIKELIHOODMODEL_H

// The somatic allele model of the assembly-based tumour-normal caller: the
// reads of one site are a Dirichlet-multinomial draw over its alleles, fitted
// by variational Bayes. An allele's LOD compares the log10 evidence of the
// model with all alleles against the model without that allele.
//
// Matrices are row-major: log10Likelihoods holds nRead rows of nAllele
// log10 likelihoods, the reference allele first. Pseudocounts hold nAllele
// entries, every one positive.
//
// Thread-safety: stateless; every function may run on any thread.

#include <cstddef>
#include <vector>

class SomaticLikelihoodModel {
 public:
  // The digamma function; x must be positive.
  static double digamma(double x);

  // out[k] = (digamma(alpha[k]) - digamma(sum of alpha)) / ln 10.
  static void effectiveLog10Weights(const std::vector<double>& alpha, std::vector<double>& out);

  // The expected allele counts of the reads under the weights of alpha:
  // per read, its row plus the weights as linear probabilities summing to 1.
  static void effectiveCounts(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                              const std::vector<double>& alpha, std::vector<double>& out);

  // The posterior pseudocounts, iterated from all ones until they move by
  // less than 0.001 in total.
  static void getAlleleFractionsPosterior(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                          const std::vector<double>& priorPseudocounts, std::vector<double>& out);

  // The variational lower bound of the log10 evidence; 0 without reads.
  static double log10Evidence(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                              const std::vector<double>& priorPseudocounts);

  // nAllele - 1 LODs, one per alternate column: the evidence with every
  // allele minus the evidence with that column left out (flat priors).
  static void alleleLods(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                         std::vector<double>& out);
};

#endif  // DRIVER_ALGO_SOMATIC_SOMATICLIKELIHOODMODEL_H
