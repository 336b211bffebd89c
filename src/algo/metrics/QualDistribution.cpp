/*
 * Counts base qualities into a fixed array of bins and prints the bins that are not zero.
 * Accumulators combine by adding bin to bin. The settings decide which reads and bases are taken,
 * and reads_ doubles as the sign that the original-quality variant has anything to print.
 */
#include "algo/metrics/QualDistribution.h"

#include <memory>

#include "algo/AlgoBuilder.h"
#include "readdata/reads/BAMRead.h"

void QualityDistributionMetric::handleRead(const BAMRead* read, const std::string&, Locus) {
  const uint16_t flag = read->flag;
  if (settings_->skipQcFailed && (flag & 0x200)) return;
  if (settings_->skipUnmapped && (flag & 0x4)) return;
  if (flag & (0x100 | 0x800)) return;
  // Returns before reads_ is raised, so it stays 0 and both getTitles and getLines leave the
  // section blank.
  if (settings_->useOriginalQualities) return;
  // Counted before the length test, so a read without bases still adds to getCount.
  ++reads_;
  const int len = read->len;
  if (len <= 0) return;
  const uint8_t* q = read->qual;
  // When no-calls count too, the bases need not be looked at.
  if (settings_->countNoCalls) {
    for (int i = 0; i < len; ++i)
      if (q[i] < kBins) ++histogram_[q[i]];
    return;
  }
  const char* bases = read->bases();
  for (int i = 0; i < len; ++i) {
    const char b = bases[i];
    // 'N', or '.' and 'n' (equal once bit 0x40 is cleared).
    if (b == 'N' || (b & ~0x40) == '.') continue;
    // The bound also keeps a value of 128 or more from indexing past the histogram.
    if (q[i] < kBins) ++histogram_[q[i]];
  }
}

void QualityDistributionMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const QualityDistributionMetric&>(other);
  for (int i = 0; i < kBins; ++i) histogram_[i] += o.histogram_[i];
  reads_ += o.reads_;
}

void QualityDistributionMetric::reset() {
  for (int64_t& v : histogram_) v = 0;
  reads_ = 0;
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1, "");
  if (!settings_->useOriginalQualities)
    titles[0] = "QUALITY\tCOUNT_OF_Q\t";
  else if (reads_ != 0)
    titles[0] = "QUALITY\tCOUNT_OF_OQ\t";
}

void QualityDistributionMetric::getLines(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  if (settings_->useOriginalQualities && reads_ == 0) return;
  for (int q = 0; q < kBins; ++q)
    if (histogram_[q] != 0) lines[0].push_back(formatText("%lu\t%ld\t", (unsigned long)q, (long)histogram_[q]));
}

QualDistribution::QualDistribution(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  Segment seg;
  seg.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
              "         --algo %s qd_metrics.txt\n\n";
  if (!parseSegment(argc, argv, seg)) return;
  QualityDistributionSettings settings;
  addFactory<QualityDistributionMetric>(settings);
  settings.useOriginalQualities = true;
  addFactory<QualityDistributionMetric>(settings);
}

namespace {
TemplateAlgoBuilder<QualDistribution> registerQualDistribution("QualDistribution", "Metrics");
}  // namespace
