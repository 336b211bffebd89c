#ifndef DRIVER_ALGO_CNV_COPYRATIOMODELLER_H
#define DRIVER_ALGO_CNV_COPYRATIOMODELLER_H

// CopyRatioModeller: the Bayesian copy-ratio model of a segment list,
// sampled by a Markov chain.
//
// Model: each segment s has a mean mu_s, all share one variance; a target's
// value is normal around its segment's mean unless the target is an outlier
// (probability p, Beta(5, 95) prior), in which case it is uniform over the
// range of all values. Priors are uniform: means on [min, max] of the
// values, the variance on [1e-10, 10].
//
// Chain: iteration i = 1 .. N - 1 updates, in this order, the variance (a
// slice step), p (one nextDouble: a Beta quantile), each segment mean (a
// slice step each; NaN for a segment without targets) and each target's
// outlier flag (one nextDouble per target, whatever its probability); it is
// kept when i >= B. So N - max(B, 1) iterations are kept when B < N.
//
// Thread-safety: none; one thread uses an object at a time.

#include <cstdint>
#include <vector>

#include "algo/cnv/PosteriorSummary.h"

class Lcg48Random;

class CopyRatioModeller {
 public:
  CopyRatioModeller() = default;
  virtual ~CopyRatioModeller() = default;

  // Rebuilds all state from the per-segment target values (segment order,
  // target order). The starting variance pools the sample variances of the
  // segments with two targets or more; throws std::runtime_error when no
  // segment has two.
  void initialize(std::vector<std::vector<double>> segmentCoverages);
  void runMCMC(Lcg48Random& random, int32_t numSamples, int32_t numBurnin);

  double segmentMeanLogLikelihood(double mean, uint64_t segment) const;
  double varianceLogLikelihood(double variance) const;
  double sampleVariance(Lcg48Random& random);
  double sampleOutlierProbability(Lcg48Random& random);
  std::vector<double> sampleSegmentMeans(Lcg48Random& random);
  std::vector<std::vector<bool>> sampleOutlierIndicators(Lcg48Random& random);
  // One summary per segment of its kept means.
  std::vector<PosteriorSummary> segmentPosteriorSummaries(double alpha) const;

  std::vector<double> segmentMeans;
  std::vector<std::vector<bool>> outlierIndicators;
  double variance = 0;
  double outlierProbability = 0.05;
  std::vector<std::vector<double>> segmentMeanSamples;
  std::vector<std::vector<std::vector<bool>>> outlierIndicatorSamples;
  std::vector<double> varianceSamples;
  std::vector<double> outlierProbabilitySamples;
  std::vector<std::vector<double>> coverages;
  double pooledVariance = 0;
  double varianceSliceWidth = 0;
  double coverageMin = 0;
  double coverageMax = 0;
  double meanSliceWidth = 0;
  double outlierLogDensity = 0;
  int32_t numTargets = 0;
};

// The probability that a target is an outlier from the two log10 terms,
// normalised; 1 when lIn is minus infinity, 0 when lOut is.
double outlierPosterior(double lOut, double lIn);

#endif
