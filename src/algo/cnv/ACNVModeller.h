#ifndef DRIVER_ALGO_CNV_ACNVMODELLER_H
#define DRIVER_ALGO_CNV_ACNVMODELLER_H

// ACNVModeller: models the final segments of a tumour, copy ratio and
// minor-allele fraction per segment, and writes the result files.
//
// The caller alternates fits and merge passes:
//   ACNVModeller m(segments, &af, 100, 50, 200, 100);
//   m.fitModel();
//   m.mergeSimilarSegments(2.0, 2.0);  // as often as it wants, fitting between
//   m.fitModel();                      // the files need a fit of the current segments
//   m.writeResults(outputName, sample);
//
// fitModel re-partitions the AllelicFraction's SNP segments to the current
// segments (one per segment, in order), then runs the copy-ratio chain and
// the allele-fraction chain, each from seed 42, and summarises both per
// segment. So equal segments and data give equal results in any fit, run
// or thread.
//
// mergeSimilarSegments is one left-to-right pass: a segment joins the one
// before it (same contig) when both its copy-ratio and its minor-fraction
// summaries are similar (isSimilarSummary with the thresholds); the joined
// segment carries the combined summaries (combinePosteriorSummaries) until
// the next fit.
//
// Thread-safety: none; `af` (not owned) must outlive the modeller and is
// used by it alone while it fits.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/AllelicFractionModeller.h"
#include "algo/cnv/CopyRatioModeller.h"
#include "algo/cnv/PosteriorSummary.h"
#include "algo/cnv/Segments.h"
#include "base/Lcg48Random.h"

class AllelicFraction;

class ACNVModeller {
 public:
  ACNVModeller(std::vector<JointSegment> segments, AllelicFraction* af, int32_t numCopyRatioSamples,
               int32_t numCopyRatioBurnin, int32_t numAlleleFractionSamples, int32_t numAlleleFractionBurnin);
  virtual ~ACNVModeller();
  ACNVModeller(const ACNVModeller&) = delete;
  ACNVModeller& operator=(const ACNVModeller&) = delete;

  // Throws std::invalid_argument "Cannot get posterior for zero-length
  // dataset." when a chain keeps no sample (and there are segments), and
  // the copy-ratio modeller's error when no segment has two targets.
  void fitModel();
  void mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold);
  size_t segmentCount() const { return segments.size(); }
  // The samples a chain of numSamples iterations keeps after numBurnin.
  static int64_t keptSamples(int32_t numSamples, int32_t numBurnin);
  // The bytes the two chains hold over segments of segmentTargets targets
  // each: a kept copy-ratio sample holds its variance and outlier
  // probability, a list of a mean per segment and a list of outlier bits per
  // segment (each list a block of the heap, heapBlockBytes), a kept
  // allele-fraction sample three values and a list of a minor fraction per
  // segment; the lists of samples grow by moving into a block twice as long,
  // and the summaries copy the longer chain's values of a segment twice. A
  // double, so that no product overflows.
  static double chainBytes(const std::vector<int64_t>& segmentTargets, int64_t copyRatioKept,
                           int64_t alleleFractionKept);
  // O.seg, O.af.param and O.cr.param, all three or none. Throws
  // std::logic_error when the segments changed after the last fit, the
  // posterior error of a chain without samples, and the file errors of
  // writeModelResults.
  void writeResults(const std::string& outputName, const std::string& sample);

  std::vector<JointSegment> segments;
  AllelicFraction* allelicFraction;
  Lcg48Random random{0};
  int32_t numCopyRatioSamples;
  int32_t numCopyRatioBurnin;
  int32_t numAlleleFractionSamples;
  int32_t numAlleleFractionBurnin;
  std::vector<PosteriorSummary> copyRatioSummaries;
  std::vector<PosteriorSummary> minorFractionSummaries;
  CopyRatioModeller copyRatioModeller;
  AllelicFractionModeller alleleFractionModeller;

 private:
  std::vector<JointSegment> fittedSegments_;  // the segments of the last fit
  bool fitted_ = false;
};

#endif
