/*
 * Fits two sampling chains, one for copy ratio and one for minor-allele fraction, over a shared
 * list of joint segments, joins neighbours whose summaries agree, and writes the result files.
 * Position s stands for the same segment in the record list, in the SNP ranges and coverages that
 * fitModel builds from it, and in both summary lists, so these lists change in step. A merge pass
 * needs summaries that match the list in length. Writing needs the list to equal the copy taken at
 * the end of the last fit, because the chains' samples describe that list only.
 */
#include "algo/cnv/ACNVModeller.h"

#include <algorithm>
#include <stdexcept>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/ModelResults.h"
#include "base/RunCost.h"

namespace {

constexpr double kAlpha = 0.05;
constexpr int64_t kChainSeed = 42;

// Compares contig, coordinates and the index ranges of targets and SNPs, field by field and in
// order. The ranges matter as well as the coordinates, since fitModel cuts each chain's data by
// them.
bool sameSegments(const std::vector<JointSegment>& a, const std::vector<JointSegment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].contig != b[i].contig || a[i].start != b[i].start || a[i].end != b[i].end ||
        a[i].firstTarget != b[i].firstTarget || a[i].endTarget != b[i].endTarget || a[i].firstSnp != b[i].firstSnp ||
        a[i].endSnp != b[i].endSnp) {
      return false;
    }
  }
  return true;
}

}  // namespace

ACNVModeller::ACNVModeller(std::vector<JointSegment> list, AllelicFraction* af, int32_t crSamples,
                           int32_t crBurnin, int32_t afSamples, int32_t afBurnin)
    : segments(std::move(list)),
      allelicFraction(af),
      numCopyRatioSamples(crSamples),
      numCopyRatioBurnin(crBurnin),
      numAlleleFractionSamples(afSamples),
      numAlleleFractionBurnin(afBurnin) {}

ACNVModeller::~ACNVModeller() = default;

int64_t ACNVModeller::keptSamples(int32_t numSamples, int32_t numBurnin) {
  // At least one iteration is dropped even without burn-in: 100 samples with burn-in 50 keep 50,
  // with burn-in 0 they keep 99, and with burn-in 100 they keep none.
  return numBurnin < numSamples ? int64_t(numSamples) - std::max(numBurnin, 1) : 0;
}

double ACNVModeller::chainBytes(const std::vector<int64_t>& segmentTargets, int64_t copyRatioKept,
                                int64_t alleleFractionKept) {
  const double s = double(segmentTargets.size());
  // A block of n bytes, none for an empty list.
  auto block = [](double n) { return n > 0 ? heapBlockBytes(n) : 0.0; };
  // The items of the lists of samples, and the largest of them again while
  // its list moves into a longer block.
  const double vectorBytes = double(sizeof(std::vector<double>));
  // One kept sample adds two doubles and two list headers, and the last term counts a header again
  // for the time when the outer list moves into a longer block.
  double copyRatio = 2 * sizeof(double) + 2 * vectorBytes + vectorBytes;
  copyRatio += block(8 * s) + block(double(sizeof(std::vector<bool>)) * s);
  // Outlier bits are packed into 64-bit words, so 65 targets take 2 words, or 16 bytes. A segment
  // without targets takes no block, and a negative count is treated as zero.
  for (int64_t n : segmentTargets) copyRatio += block(8 * double((std::max<int64_t>(n, 0) + 63) / 64));
  const double alleleFraction = 3 * sizeof(double) + vectorBytes + vectorBytes + block(8 * s);
  // The larger of the two counts is enough because fitModel summarises the chains one after the
  // other.
  const double summaries = 3 * sizeof(double) * double(std::max(copyRatioKept, alleleFractionKept));
  return double(copyRatioKept) * copyRatio + double(alleleFractionKept) * alleleFraction + summaries;
}

void ACNVModeller::fitModel() {
  // One SNP segment per record, so the allele-fraction likelihood of
  // segment s covers record s's sites.
  AllelicFraction& af = *allelicFraction;
  if (af.snpSegmentation) af.snpSegmentation->rebuildFromJointSegments(segments);
  af.snpSegments.clear();
  af.snpSegments.reserve(segments.size());
  for (const JointSegment& s : segments) {
    if (s.numSnps > 0) {
      af.snpSegments.push_back(AllelicFraction::SnpSegment{s.firstSnp, s.endSnp});
    } else {
      // An empty range keeps the SNP segments aligned with the records. Skipping the record would
      // shift the minor fraction of every later segment.
      af.snpSegments.push_back(AllelicFraction::SnpSegment{0, 0});
    }
  }

  random.setSeed(kChainSeed);
  std::vector<std::vector<double>> coverages;
  coverages.reserve(segments.size());
  for (const JointSegment& s : segments) {
    std::vector<double> values;
    // The target source is read only for a record that has targets. Otherwise an empty list holds
    // the record's place.
    if (s.numTargets > 0) {
      const std::vector<double>& source = s.targetSource->values();
      values.assign(source.begin() + s.firstTarget, source.begin() + s.endTarget);
    }
    coverages.push_back(std::move(values));
  }
  // Cleared before the chains are touched, so that if one of them throws, writeResults refuses
  // instead of mixing samples of two fits.
  fitted_ = false;
  copyRatioModeller.initialize(std::move(coverages));
  alleleFractionModeller.initialize(&af);
  copyRatioModeller.runMCMC(random, numCopyRatioSamples, numCopyRatioBurnin);
  // Seeding again makes the second chain's draws independent of how many numbers the copy-ratio
  // chain consumed.
  random.setSeed(kChainSeed);
  alleleFractionModeller.runMCMC(random, numAlleleFractionSamples, numAlleleFractionBurnin);
  copyRatioSummaries = copyRatioModeller.segmentPosteriorSummaries(kAlpha);
  minorFractionSummaries = alleleFractionModeller.segmentPosteriorSummaries(kAlpha);
  fittedSegments_ = segments;
  fitted_ = true;
}

void ACNVModeller::mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold) {
  if (segments.empty()) return;
  // A pass shrinks the summaries together with the segments, so another pass may follow directly.
  // A list whose length was changed elsewhere is rejected.
  if (copyRatioSummaries.size() != segments.size() || minorFractionSummaries.size() != segments.size()) {
    throw std::logic_error("ACNVModeller: similar segments are merged by the summaries of a fit");
  }
  std::vector<JointSegment> merged{segments[0]};
  std::vector<PosteriorSummary> copyRatio{copyRatioSummaries[0]};
  std::vector<PosteriorSummary> minorFraction{minorFractionSummaries[0]};
  for (size_t s = 1; s < segments.size(); ++s) {
    // The comparison is with the joined segment so far, not with the immediate neighbour. With A
    // and B already joined, C must resemble their combined summary, so a slow drift along a contig
    // does not chain together by neighbouring similarity alone.
    if (merged.back().contig == segments[s].contig &&
        isSimilarSummary(copyRatio.back(), copyRatioSummaries[s], copyRatioThreshold) &&
        isSimilarSummary(minorFraction.back(), minorFractionSummaries[s], alleleFractionThreshold)) {
      merged.back() = mergeJointSegments(merged.back(), segments[s]);
      copyRatio.back() = combinePosteriorSummaries(copyRatio.back(), copyRatioSummaries[s]);
      minorFraction.back() = combinePosteriorSummaries(minorFraction.back(), minorFractionSummaries[s]);
    } else {
      merged.push_back(segments[s]);
      copyRatio.push_back(copyRatioSummaries[s]);
      minorFraction.push_back(minorFractionSummaries[s]);
    }
  }
  // The three lists are replaced only after the whole pass, so the loop reads unmodified input and
  // an exception on the way leaves the old lists in place.
  segments = std::move(merged);
  copyRatioSummaries = std::move(copyRatio);
  minorFractionSummaries = std::move(minorFraction);
}

void ACNVModeller::writeResults(const std::string& outputName, const std::string& sample) {
  // The chains' samples belong to the segments of the last fit: the files
  // are made of those only.
  if (!fitted_ || !sameSegments(segments, fittedSegments_)) {
    throw std::logic_error("ACNVModeller: the result files need a fit of the current segments");
  }
  ModelParameterSummaries parameters;
  const AllelicFractionModeller& af = alleleFractionModeller;
  const CopyRatioModeller& cr = copyRatioModeller;
  parameters.biasVariance = posteriorSummary(af.biasVarianceSamples, kAlpha);
  parameters.meanBias = posteriorSummary(af.meanBiasSamples, kAlpha);
  parameters.alleleFractionOutlierProbability = posteriorSummary(af.outlierProbabilitySamples, kAlpha);
  // Summaries are formed again from the samples rather than taken from the stored members, so the
  // files do not depend on combined values.
  const std::vector<PosteriorSummary> minorFraction = af.segmentPosteriorSummaries(kAlpha);
  parameters.copyRatioOutlierProbability = posteriorSummary(cr.outlierProbabilitySamples, kAlpha);
  const std::vector<PosteriorSummary> copyRatio = cr.segmentPosteriorSummaries(kAlpha);
  parameters.copyRatioVariance = posteriorSummary(cr.varianceSamples, kAlpha);

  std::vector<ModelResultRow> rows;
  rows.reserve(segments.size());
  for (const JointSegment& s : segments) {
    rows.push_back(ModelResultRow{s.contig, s.start, s.end, s.numTargets, s.numSnps});
  }
  writeModelResults(outputName, sample, rows, copyRatio, minorFraction, parameters);
}
