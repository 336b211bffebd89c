/*
 * Samples the posterior of a segmented copy-ratio model. initialize takes the target values and
 * sets the starting state, runMCMC then replaces one part of that state at a time, and
 * segmentPosteriorSummaries condenses the kept segment means. The samplers return new values
 * without storing them; they read the current state from the members, so runMCMC must assign each
 * result before it calls the next sampler.
 */
#include "algo/cnv/CopyRatioModeller.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/math/special_functions/beta.hpp>

#include "algo/cnv/SliceSampler.h"
#include "base/Lcg48Random.h"
#include "base/NumericUtils.h"

namespace {

// The base-10 logarithm of e: multiplying a natural logarithm by it gives a base-10 one.
constexpr double kLog10E = 0.4342944819032518;

}  // namespace

double outlierPosterior(double lOut, double lIn) {
  const double minusInf = -std::numeric_limits<double>::infinity();
  // The infinite cases are settled before normalising; since lIn is tested first, two infinite
  // terms give 1.
  if (lIn == minusInf) return 1;
  if (lOut == minusInf) return 0;
  double terms[2] = {lOut, lIn};
  normalizeLog10(terms, terms + 2, false);
  return terms[0];
}

void CopyRatioModeller::initialize(std::vector<std::vector<double>> segmentCoverages) {
  coverages = std::move(segmentCoverages);
  segmentMeans.clear();
  outlierIndicators.clear();
  numTargets = 0;
  coverageMin = 2147483647.0;
  coverageMax = -2147483647.0;
  double variances = 0;
  int32_t pooled = 0;
  for (const std::vector<double>& values : coverages) {
    double sum = 0;
    for (double v : values) {
      sum += v;
      ++numTargets;
      if (v < coverageMin) coverageMin = v;
      if (v > coverageMax) coverageMax = v;
    }
    const double n = double(values.size());
    // An empty segment gets 0/0 = NaN here, the same value sampleSegmentMeans gives it.
    const double mean = sum / n;
    // A segment of one target has no sample variance; it does not join the
    // pool (0/0 would make the whole chain NaN).
    if (values.size() >= 2) {
      double squares = 0, deviations = 0;
      for (double v : values) {
        squares += (v - mean) * (v - mean);
        deviations += v - mean;
      }
      // The deviations sum to zero in exact arithmetic, so their term only corrects rounding.
      // Values 1, 2, 3 give squares 2 and a variance of 2 / 2 = 1.
      variances += (squares - deviations * deviations / n) / (n - 1);
      ++pooled;
    }
    segmentMeans.push_back(mean);
    outlierIndicators.emplace_back(values.size(), false);
  }
  if (pooled == 0) {
    throw std::runtime_error(
        "CopyRatioModeller: no segment has two or more targets, so the copy-ratio variance cannot be estimated");
  }
  // Each segment weighs the same whatever its size: variances 0.01 and 0.03 pool to 0.02.
  pooledVariance = variances / pooled;
  varianceSliceWidth = std::sqrt(2 * pooledVariance / numTargets) / 10;
  // About the standard error of the mean of an average-sized segment: 10 segments, variance 0.04
  // and 1000 targets give sqrt(0.0004) = 0.02.
  meanSliceWidth = std::sqrt(double(coverages.size()) * pooledVariance / numTargets);
  // Natural log of the uniform outlier density over the value range; a range of 4 gives -ln 4,
  // about -1.386.
  outlierLogDensity = -std::log(coverageMax - coverageMin);
  variance = pooledVariance;
  outlierProbability = 0.05;
  segmentMeanSamples.clear();
  outlierIndicatorSamples.clear();
  varianceSamples.clear();
  outlierProbabilitySamples.clear();
}

// Terms that do not depend on the mean are left out, as they shift the whole curve equally. If all
// targets of the segment are flagged as outliers the curve is flat, and the data no longer pull on
// the mean.
double CopyRatioModeller::segmentMeanLogLikelihood(double mean, uint64_t segment) const {
  const std::vector<double>& values = coverages[segment];
  const std::vector<bool>& outliers = outlierIndicators[segment];
  double sum = 0;
  for (size_t j = 0; j < values.size(); ++j) {
    if (!outliers[j]) sum += (values[j] - mean) * (values[j] - mean);
  }
  return -sum / (2 * variance);
}

double CopyRatioModeller::varianceLogLikelihood(double x) const {
  // Unlike in the mean's likelihood, this term varies with the sampled parameter, so it must be
  // added once per target that is not an outlier.
  const double halfLog = 0.5 * std::log(x);
  double sum = 0;
  for (size_t s = 0; s < coverages.size(); ++s) {
    const double mean = segmentMeans[s];
    for (size_t j = 0; j < coverages[s].size(); ++j) {
      if (outlierIndicators[s][j]) continue;
      const double d = coverages[s][j] - mean;
      sum += d * d / (2 * x) + halfLog;
    }
  }
  return -sum;
}

double CopyRatioModeller::sampleVariance(Lcg48Random& random) {
  return sliceSample(
      random, [this](double x) { return varianceLogLikelihood(x); }, 1e-10, 10, variance, varianceSliceWidth);
}

double CopyRatioModeller::sampleOutlierProbability(Lcg48Random& random) {
  int64_t outliers = 0;
  for (const std::vector<bool>& flags : outlierIndicators) {
    for (bool flag : flags) outliers += flag ? 1 : 0;
  }
  // The Beta prior is conjugate to the outlier flags, so the counts simply add to it: 20 outliers
  // among 1000 targets give Beta(25, 1075), with mean 25 / 1100, about 0.023.
  const double alpha = 5.0 + double(outliers);
  const double beta = 95.0 + double(numTargets) - double(outliers);
  const double u = random.nextDouble();
  return boost::math::ibeta_inv(alpha, beta, u);
}

std::vector<double> CopyRatioModeller::sampleSegmentMeans(Lcg48Random& random) {
  std::vector<double> means;
  means.reserve(coverages.size());
  for (size_t s = 0; s < coverages.size(); ++s) {
    if (coverages[s].empty()) {
      means.push_back(std::nan(""));
      continue;
    }
    // Each slice step starts from the segment's current mean. Given the variance and the flags the
    // segments are independent, so the order affects only which random numbers each one uses.
    means.push_back(sliceSample(
        random, [this, s](double mu) { return segmentMeanLogLikelihood(mu, s); }, coverageMin, coverageMax,
        segmentMeans[s], meanSliceWidth));
  }
  return means;
}

std::vector<std::vector<bool>> CopyRatioModeller::sampleOutlierIndicators(Lcg48Random& random) {
  const double p = outlierProbability;
  const double lOut = (std::log(p) + outlierLogDensity) * kLog10E;
  // The part of the normal log density that all targets share, computed once outside the loops.
  const double c0 = std::log(1 - p) - 0.5 * std::log(2 * M_PI * variance);
  std::vector<std::vector<bool>> flags;
  flags.reserve(coverages.size());
  for (size_t s = 0; s < coverages.size(); ++s) {
    const double mean = segmentMeans[s];
    std::vector<bool> segmentFlags(coverages[s].size(), false);
    for (size_t j = 0; j < coverages[s].size(); ++j) {
      const double d = coverages[s][j] - mean;
      const double lIn = (c0 - d * d / (2 * variance)) * kLog10E;
      const double probability = outlierPosterior(lOut, lIn);
      // Drawn even when the probability is 0 or 1, so the number of draws here depends only on the
      // number of targets.
      const double u = random.nextDouble();
      segmentFlags[j] = probability > u;
    }
    flags.push_back(std::move(segmentFlags));
  }
  return flags;
}

void CopyRatioModeller::runMCMC(Lcg48Random& random, int32_t numSamples, int32_t numBurnin) {
  // The state left by initialize counts as iteration 0. With 200 samples and a burn-in of 100,
  // iterations 100 to 199 are kept.
  for (int32_t i = 1; i < numSamples; ++i) {
    variance = sampleVariance(random);
    outlierProbability = sampleOutlierProbability(random);
    segmentMeans = sampleSegmentMeans(random);
    outlierIndicators = sampleOutlierIndicators(random);
    if (i >= numBurnin) {
      varianceSamples.push_back(variance);
      outlierProbabilitySamples.push_back(outlierProbability);
      segmentMeanSamples.push_back(segmentMeans);
      // Stores one flag per target for each kept iteration, so memory grows with the product of
      // the two.
      outlierIndicatorSamples.push_back(outlierIndicators);
    }
  }
}

std::vector<PosteriorSummary> CopyRatioModeller::segmentPosteriorSummaries(double alpha) const {
  return segmentSummaries(segmentMeanSamples, coverages.size(), alpha);
}
