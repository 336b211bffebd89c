#ifndef DRIVER_ALGO_CNV_ALLELICFRACTIONMODELLER_H
#define DRIVER_ALGO_CNV_ALLELICFRACTIONMODELLER_H

// AllelicFractionModeller: the allele-fraction model of AllelicFraction
// (one minor-allele fraction per segment; mean bias, bias variance and
// outlier probability shared) sampled by a Markov chain.
//
// initialize() fits the model by maximum likelihood (the chain's start) and
// sets every slice width from the log-likelihood's curvature there.
// Iteration i = 1 .. N - 1 updates by slice steps, in this order, the mean
// bias (on [0, 5]), the bias variance ([0, 1]), the outlier probability
// ([0, 0.1]) and each segment's minor fraction ([0, 0.5]; NaN for a segment
// without SNPs), and hands the new fractions to the data; it is kept when
// i >= B.
//
// The segments are those of the data's snpSegments, which the caller sets
// to one per modelled segment. `data` must outlive the modeller's use.
//
// Thread-safety: none; one thread uses an object (and its data) at a time.

#include <cstdint>
#include <vector>

#include "algo/cnv/PosteriorSummary.h"

class AllelicFraction;
class Lcg48Random;

class AllelicFractionModeller {
 public:
  AllelicFractionModeller() = default;
  virtual ~AllelicFractionModeller() = default;

  void initialize(AllelicFraction* data);
  void runMCMC(Lcg48Random& random, int32_t numSamples, int32_t numBurnin);

  double sampleMeanBias(Lcg48Random& random);
  double sampleBiasVariance(Lcg48Random& random);
  double sampleOutlierProbability(Lcg48Random& random);
  std::vector<double> sampleMinorFractions(Lcg48Random& random);
  // One summary per segment of its kept minor fractions.
  std::vector<PosteriorSummary> segmentPosteriorSummaries(double alpha) const;

  double meanBias = 1.0;
  double biasVariance = 0.1;
  double outlierProbability = 0.01;
  std::vector<double> minorFractions;
  std::vector<double> meanBiasSamples;
  std::vector<double> biasVarianceSamples;
  std::vector<double> outlierProbabilitySamples;
  std::vector<std::vector<double>> minorFractionSamples;
  AllelicFraction* data = nullptr;
  double meanBiasSliceWidth = 0;
  double biasVarianceSliceWidth = 0;
  double outlierProbabilitySliceWidth = 0;
  std::vector<double> minorFractionSliceWidths;
};

#endif
