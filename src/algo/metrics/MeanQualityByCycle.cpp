/*
 * Adds base qualities into per-cycle sums and counts, kept apart for first and second reads, and
 * divides them only when the rows are printed. Since no mean is stored, accumulators merge by
 * plain addition and finalize has nothing to do. The four vectors share one length, which grow()
 * maintains and the other methods rely on when they index them by the same cycle.
 */
#include "algo/metrics/MeanQualityByCycle.h"

#include <memory>

#include "algo/AlgoBuilder.h"
#include "readdata/reads/BAMRead.h"

void MeanQualityByCycleMetric::grow(size_t n) {
  if (n <= firstSums_.size()) return;
  firstSums_.resize(n, 0.0);
  secondSums_.resize(n, 0.0);
  firstCounts_.resize(n, 0);
  secondCounts_.resize(n, 0);
}

void MeanQualityByCycleMetric::handleRead(const BAMRead* read, const std::string&, Locus) {
  if (read->flag & (0x200 | 0x100 | 0x800)) return;
  // Counts the read but leaves the vectors empty, which is what makes getTitles and getLines
  // produce a blank section.
  if (*originalQualities_) {
    ++reads_;
    return;
  }
  if (!hasBaseQualities(*read)) return;
  ++reads_;
  const size_t len = size_t(read->len);
  grow(len);
  // Both bits are required, so a read with 0x80 but not 0x1 goes to the first set.
  const bool second = (read->flag & 0x81) == 0x81;
  double* sums = second ? secondSums_.data() : firstSums_.data();
  int64_t* counts = second ? secondCounts_.data() : firstCounts_.data();
  const uint8_t* q = read->qual;
  if (read->flag & 0x10) {
    // Stored base 99 of a 100-base reverse read lands in index 0, printed as cycle 1.
    for (size_t i = 0; i < len; ++i) {
      sums[len - 1 - i] += q[i];
      ++counts[len - 1 - i];
    }
  } else {
    for (size_t i = 0; i < len; ++i) {
      sums[i] += q[i];
      ++counts[i];
    }
  }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
  reads_ += o.reads_;
  // Must precede the loop, as the other side may hold longer reads; if it is the shorter one, the
  // cycles beyond it stay as they are.
  grow(o.firstSums_.size());
  for (size_t c = 0; c < o.firstSums_.size(); ++c) {
    firstSums_[c] += o.firstSums_[c];
    secondSums_[c] += o.secondSums_[c];
    firstCounts_[c] += o.firstCounts_[c];
    secondCounts_[c] += o.secondCounts_[c];
  }
}

void MeanQualityByCycleMetric::reset() {
  reads_ = 0;
  firstSums_.clear();
  secondSums_.clear();
  firstCounts_.clear();
  secondCounts_.clear();
}

void MeanQualityByCycleMetric::getTitles(std::vector<std::string>& titles) const {
  if (!*originalQualities_)
    titles.assign(1, "CYCLE\tMEAN_QUALITY\t");
  else
    titles.assign(1, firstSums_.empty() ? "" : "CYCLE\tMEAN_ORIGINAL_QUALITY\t");
}

void MeanQualityByCycleMetric::getLines(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  std::vector<std::string>& rows = lines[0];
  const size_t n = firstSums_.size();
  for (size_t c = 0; c < n; ++c)
    if (firstCounts_[c] > 0) rows.push_back(formatText("%d\t%lf\t", int(c + 1), firstSums_[c] / double(firstCounts_[c])));
  // With n = 100 the second reads start at cycle 101, even if no first read was that long.
  for (size_t c = 0; c < n; ++c)
    if (secondCounts_[c] > 0)
      rows.push_back(formatText("%d\t%lf\t", int(n + 1 + c), secondSums_[c] / double(secondCounts_[c])));
}

uint64_t MeanQualityByCycleMetric::memoryBytes() const {
  return sizeof(*this) + firstSums_.capacity() * 4 * sizeof(double);
}

MeanQualityByCycle::MeanQualityByCycle(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  Segment seg;
  seg.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
              "         --algo %s mq_metrics.txt\n\n";
  if (!parseSegment(argc, argv, seg)) return;
  addFactory<MeanQualityByCycleMetric>(false);
  addFactory<MeanQualityByCycleMetric>(true);
}

namespace {
TemplateAlgoBuilder<MeanQualityByCycle> registerMeanQualityByCycle("MeanQualityByCycle", "Metrics");
}  // namespace
