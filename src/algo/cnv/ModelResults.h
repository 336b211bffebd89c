#ifndef DRIVER_ALGO_CNV_MODELRESULTS_H
#define DRIVER_ALGO_CNV_MODELRESULTS_H

// The result files of the copy-number model fit, beside the output name O:
//   O.seg       one line per segment: sample, contig, 0-based start, end,
//               target and SNP counts, then mode, 95% interval and deciles
//               of the copy ratio (Segment_Mean_Post_*) and of the
//               minor-allele fraction (MAF_Post_*): 30 columns;
//   O.af.param  MEAN_BIAS, BIAS_VARIANCE and OUTLIER_PROBABILITY of the
//               allele-fraction model;
//   O.cr.param  VARIANCE and OUTLIER_PROBABILITY of the copy-ratio model;
//               parameter lines have 13 columns: name, mode, interval,
//               deciles.
// Tab-separated, numbers "%.8f" (a missing value prints as "nan"). All
// three are written under temporary names and renamed into place once all
// three are complete.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/PosteriorSummary.h"

struct ModelResultRow {
  std::string contig;
  uint32_t start;  // 0-based
  uint32_t end;    // exclusive
  int32_t numTargets;
  int32_t numSnps;
};

struct ModelParameterSummaries {
  PosteriorSummary meanBias;
  PosteriorSummary biasVariance;
  PosteriorSummary alleleFractionOutlierProbability;
  PosteriorSummary copyRatioVariance;
  PosteriorSummary copyRatioOutlierProbability;
};

// rows, copyRatio and minorFraction: one entry per segment. Throws
// std::runtime_error "Failed to open file PATH" when a file cannot be made
// (and then writes none), or the write or close error of the file that
// failed. Prints a warning to standard error for every segment column whose
// values are all missing.
void writeModelResults(const std::string& outputName, const std::string& sample,
                       const std::vector<ModelResultRow>& rows, const std::vector<PosteriorSummary>& copyRatio,
                       const std::vector<PosteriorSummary>& minorFraction, const ModelParameterSummaries& parameters);

#endif
