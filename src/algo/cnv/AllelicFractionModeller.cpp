/*
 * Runs a Markov chain over the allele-fraction model: this object holds the current value of each
 * parameter, while the likelihoods come from the borrowed AllelicFraction. initialize must run
 * first, because it sets the starting point and the slice widths that the samplers read. A sampler
 * only returns its draw; runMCMC stores it before calling the next one, so later updates of an
 * iteration condition on the earlier ones. The whole-data likelihood reads the minor fractions
 * from the data object, not from here, so the chain copies them back each time.
 */
#include "algo/cnv/AllelicFractionModeller.h"

#include <cmath>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/SliceSampler.h"
#include "base/Lcg48Random.h"

void AllelicFractionModeller::initialize(AllelicFraction* af) {
  data = af;
  data->estimateParameters();
  meanBias = data->meanBias;
  biasVariance = data->biasVariance;
  outlierProbability = data->outlierProbability;
  minorFractions = data->minorFractions;
  const double mu = meanBias, variance = biasVariance, pi = outlierProbability;
  // Each width is measured along one parameter with the others held at their fitted values, which
  // the lambdas capture by value.
  meanBiasSliceWidth = estimateSliceWidth([af, variance, pi](double x) { return af->logLikelihood(x, variance, pi); }, mu);
  biasVarianceSliceWidth =
      estimateSliceWidth([af, mu, pi](double x) { return af->logLikelihood(mu, x, pi); }, variance);
  outlierProbabilitySliceWidth =
      estimateSliceWidth([af, mu, variance](double x) { return af->logLikelihood(mu, variance, x); }, pi);
  minorFractionSliceWidths.clear();
  for (size_t s = 0; s < minorFractions.size(); ++s) {
    const int32_t index = int32_t(s);
    minorFractionSliceWidths.push_back(estimateSliceWidth(
        [af, index, mu, variance, pi](double f) { return af->segmentLogLikelihood(index, mu, variance, pi, f); },
        minorFractions[s]));
  }
  // Samples of an earlier chain are dropped, so a second initialize starts clean.
  meanBiasSamples.clear();
  biasVarianceSamples.clear();
  outlierProbabilitySamples.clear();
  minorFractionSamples.clear();
}

double AllelicFractionModeller::sampleMeanBias(Lcg48Random& random) {
  AllelicFraction* af = data;
  const double variance = biasVariance, pi = outlierProbability;
  return sliceSample(
      random, [af, variance, pi](double x) { return af->logLikelihood(x, variance, pi); }, 0, 5, meanBias,
      meanBiasSliceWidth);
}

double AllelicFractionModeller::sampleBiasVariance(Lcg48Random& random) {
  AllelicFraction* af = data;
  const double mu = meanBias, pi = outlierProbability;
  return sliceSample(
      random, [af, mu, pi](double x) { return af->logLikelihood(mu, x, pi); }, 0, 1, biasVariance,
      biasVarianceSliceWidth);
}

double AllelicFractionModeller::sampleOutlierProbability(Lcg48Random& random) {
  AllelicFraction* af = data;
  const double mu = meanBias, variance = biasVariance;
  return sliceSample(
      random, [af, mu, variance](double x) { return af->logLikelihood(mu, variance, x); }, 0, 0.1,
      outlierProbability, outlierProbabilitySliceWidth);
}

std::vector<double> AllelicFractionModeller::sampleMinorFractions(Lcg48Random& random) {
  AllelicFraction* af = data;
  const double mu = meanBias, variance = biasVariance, pi = outlierProbability;
  std::vector<double> out;
  out.reserve(minorFractions.size());
  for (size_t s = 0; s < minorFractions.size(); ++s) {
    const AllelicFraction::SnpSegment& segment = af->snpSegments[s];
    if (segment.endSite <= segment.firstSite) {
      // NaN keeps the slot of a segment without sites, so indices still match snpSegments; no
      // random number is drawn for it here.
      out.push_back(std::nan(""));
      continue;
    }
    const int32_t index = int32_t(s);
    out.push_back(sliceSample(
        random,
        [af, index, mu, variance, pi](double f) { return af->segmentLogLikelihood(index, mu, variance, pi, f); }, 0,
        0.5, minorFractions[s], minorFractionSliceWidths[s]));
  }
  return out;
}

void AllelicFractionModeller::runMCMC(Lcg48Random& random, int32_t numSamples, int32_t numBurnin) {
  // Counting starts at 1: numSamples 100 and numBurnin 50 run iterations 1 to 99 and keep 50 to
  // 99, which is 50 samples.
  for (int32_t i = 1; i < numSamples; ++i) {
    meanBias = sampleMeanBias(random);
    biasVariance = sampleBiasVariance(random);
    outlierProbability = sampleOutlierProbability(random);
    minorFractions = sampleMinorFractions(random);
    // logLikelihood sums over the data's own minorFractions; without this copy the next global
    // updates would use stale fractions.
    data->minorFractions = minorFractions;
    if (i >= numBurnin) {
      meanBiasSamples.push_back(meanBias);
      biasVarianceSamples.push_back(biasVariance);
      outlierProbabilitySamples.push_back(outlierProbability);
      minorFractionSamples.push_back(minorFractions);
    }
  }
}

std::vector<PosteriorSummary> AllelicFractionModeller::segmentPosteriorSummaries(double alpha) const {
  return segmentSummaries(minorFractionSamples, minorFractions.size(), alpha);
}
