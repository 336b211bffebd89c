#ifndef DRIVER_ALGO_CNV_POSTERIORSUMMARY_H
#define DRIVER_ALGO_CNV_POSTERIORSUMMARY_H

// A posterior sample reduced to what the copy-number results report: the
// mode of a Gaussian kernel density estimate, the shortest window of the
// sorted samples holding the credible mass, and the nine deciles; and the
// two rules by which neighbouring segments' summaries are compared and
// combined when similar segments merge.
//
// Missing values are NaN: a parameter never sampled (a segment without
// SNPs, say) has NaN mode and interval, is similar to anything, and gives
// way to the other summary when combined.

#include <array>
#include <cstddef>
#include <vector>

struct PosteriorSummary {
  double mode = 0;
  double lower = 0;
  double upper = 0;
  std::array<double, 9> deciles{};  // 10th, 20th, ..., 90th percentile
};

// Throws std::invalid_argument "Cannot get posterior for zero-length
// dataset." without samples and "Alpha should be within 0 and 1." unless
// 0 < alpha < 1. The interval holds floor((1 - alpha) n) + 1 samples; of
// equally short windows the lowest wins.
PosteriorSummary posteriorSummary(const std::vector<double>& samples, double alpha);

// One summary per segment from per-iteration lists of per-segment values:
// segment s gets the s-th entry of every iteration, in iteration order.
std::vector<PosteriorSummary> segmentSummaries(const std::vector<std::vector<double>>& iterations, size_t segments,
                                               double alpha);

// The nine deciles at positions p (n + 1) / 100 of the sorted samples,
// interpolated. Throws std::invalid_argument "Cannot get percentile for
// zero-length dataset." without samples.
void computeDeciles(PosteriorSummary& summary, const std::vector<double>& samples);

// The Gaussian kernel density with bandwidth h at x.
double kernelDensity(double x, const std::vector<double>& samples, double h);

// Either mode NaN, or the modes closer than threshold widths of either
// interval.
bool isSimilarSummary(const PosteriorSummary& a, const PosteriorSummary& b, double threshold);

// a (left) and b (right) combined by inverse-variance weighting, each
// half-width standing for a standard deviation; a's deciles. A NaN mode
// gives way to the other summary; a zero-width interval is certain, so its
// mode wins with zero width (two of them: the mean of their modes).
PosteriorSummary combinePosteriorSummaries(const PosteriorSummary& a, const PosteriorSummary& b);

#endif
