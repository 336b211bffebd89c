/*
 * Reduces lists of sampled values to a mode, an interval and deciles, and compares and joins such
 * summaries. segmentSummaries regroups per-iteration lists into one list per segment and hands
 * each to posteriorSummary, which searches kernelDensity for the mode, scans the sorted samples
 * for the interval and leaves the deciles to computeDeciles. A NaN mode is tested for before the
 * interval is sought or two summaries are weighted. No state is kept between calls.
 */
#include "algo/cnv/PosteriorSummary.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "algo/cnv/BrentOptimizer.h"
#include "algo/cnv/CnvStatistics.h"

double kernelDensity(double x, const std::vector<double>& samples, double h) {
  // h must be above zero, as it is a divisor and its logarithm is taken; posteriorSummary
  // therefore settles a near-zero deviation without coming here.
  const double logNorm = std::log(h) + 0.9189385332046727;
  double sum = 0;
  for (double s : samples) {
    const double z = (x - s) / h;
    sum += std::exp(-0.5 * z * z - logNorm);
  }
  return sum / double(samples.size());
}

void computeDeciles(PosteriorSummary& summary, const std::vector<double>& samples) {
  if (samples.empty()) throw std::invalid_argument("Cannot get percentile for zero-length dataset.");
  for (int i = 0; i < 9; ++i) {
    summary.deciles[size_t(i)] = percentileOfVector(samples, int32_t(samples.size()), 10.0 * (i + 1));
  }
}

PosteriorSummary posteriorSummary(const std::vector<double>& samples, double alpha) {
  if (samples.empty()) throw std::invalid_argument("Cannot get posterior for zero-length dataset.");
  if (!(alpha > 0 && alpha < 1)) throw std::invalid_argument("Alpha should be within 0 and 1.");
  const double n = double(samples.size());
  double sum = 0;
  for (double s : samples) sum += s;
  const double mean = sum / n;
  double squares = 0, deviations = 0;
  for (double s : samples) {
    squares += (s - mean) * (s - mean);
    deviations += s - mean;
  }
  // In exact arithmetic the summed deviations are zero; subtracting their square over n takes out
  // the rounding error left in mean.
  const double sd = std::sqrt((squares - deviations * deviations / n) / (n - 1));
  const auto range = std::minmax_element(samples.begin(), samples.end());
  const double lo = *range.first, hi = *range.second;

  PosteriorSummary out;
  if (std::fabs(sd) < 1e-10) {
    out.mode = mean;
  } else if (std::isnan(mean)) {
    // One NaN sample makes the mean NaN. Passing it on as the mode also keeps NaN out of the sort
    // below, which needs a consistent order.
    out.mode = mean;
  } else {
    // The bandwidth narrows as samples grow: sd 0.1 with 32 samples gives 1.06 * 0.1 * 0.5 =
    // 0.053.
    const double h = 1.06 * sd * std::pow(n, -0.2);
    const BrentOptimizer optimizer(100, 0.01, 0.01 * (hi - lo));
    out.mode =
        optimizer.optimize([&](double x) { return kernelDensity(x, samples, h); }, false, lo, hi, mean).first;
  }

  if (std::isnan(out.mode)) {
    out.lower = out.upper = out.mode;
  } else {
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    const size_t count = sorted.size();
    // With alpha 0.25 and 10 samples k is 7, so windows of 8 samples start at j = 0, 1 and 2. If 1
    // - alpha rounds to 1, k equals count, the loop is skipped and the full range stands.
    const size_t k = size_t(std::floor((1 - alpha) * n));
    out.lower = sorted.front();
    out.upper = sorted.back();
    double width = out.upper - out.lower;
    for (size_t j = 0; k < count && j < count - k; ++j) {
      if (sorted[j + k] - sorted[j] < width) {
        out.lower = sorted[j];
        out.upper = sorted[j + k];
        width = out.upper - out.lower;
      }
    }
  }
  computeDeciles(out, samples);
  return out;
}

std::vector<PosteriorSummary> segmentSummaries(const std::vector<std::vector<double>>& iterations, size_t segments,
                                               double alpha) {
  std::vector<PosteriorSummary> out;
  std::vector<double> samples;
  for (size_t s = 0; s < segments; ++s) {
    samples.clear();
    // Each iteration must hold at least segments entries, as the index is not checked.
    for (const std::vector<double>& iteration : iterations) samples.push_back(iteration[s]);
    out.push_back(posteriorSummary(samples, alpha));
  }
  return out;
}

bool isSimilarSummary(const PosteriorSummary& a, const PosteriorSummary& b, double threshold) {
  if (std::isnan(a.mode) || std::isnan(b.mode)) return true;
  const double d = std::fabs(a.mode - b.mode);
  // With threshold 2 and a width of 0.2, modes 0.35 apart are similar, since 0.4 > 0.35.
  return (a.upper - a.lower) * threshold > d || (b.upper - b.lower) * threshold > d;
}

PosteriorSummary combinePosteriorSummaries(const PosteriorSummary& a, const PosteriorSummary& b) {
  if (std::isnan(a.mode) && !std::isnan(b.mode)) return b;
  if (std::isnan(b.mode)) return a;
  PosteriorSummary out = a;
  const double ha = (a.upper - a.lower) / 2, hb = (b.upper - b.lower) / 2;
  if (ha == 0 || hb == 0) {
    // The limit of the weighting: a certain value outweighs any other.
    out.mode = ha == 0 && hb == 0 ? (a.mode + b.mode) / 2 : (ha == 0 ? a.mode : b.mode);
    out.lower = out.upper = out.mode;
    return out;
  }
  // Half-widths 1 and 2 give v = 1 / (1 + 0.25) = 0.8; modes 0 and 5 then combine to 5 / 4 * 0.8 =
  // 1, with a new half-width of about 0.89.
  const double v = 1 / (1 / (ha * ha) + 1 / (hb * hb));
  out.mode = (b.mode / (hb * hb) + a.mode / (ha * ha)) * v;
  out.lower = out.mode - std::sqrt(v);
  out.upper = out.mode + std::sqrt(v);
  return out;
}
