/*
 * Tallies reads, bases and quality thresholds into one counter array and prints it as a single
 * row. handleRead and merge work on raw sums; finalize divides the two yield sums by 20 and fills
 * in the mean read length. It must therefore run once, after the last merge and before getLines.
 * Reads failing QC enter the total columns, while the PF columns take only the others.
 */
#include "algo/metrics/QualityYield.h"

#include <memory>

#include "algo/AlgoBuilder.h"
#include "base/OptionTable.h"
#include "readdata/reads/BAMRead.h"

namespace {


}  // namespace

void QualityYieldMetrics::handleRead(const BAMRead* read, const std::string&, Locus) {
  const uint16_t flag = read->flag;
  if ((flag & 0x100) && !settings_->includeSecondary) return;
  if ((flag & 0x800) && !settings_->includeSupplementary) return;
  const bool pf = !(flag & 0x200);
  const int64_t len = read->len;
  c_[kTotalReads] += 1;
  c_[kTotalBases] += len;
  if (pf) {
    c_[kPfReads] += 1;
    c_[kPfBases] += len;
  }
  // A read stored without qualities still counts in the read and base totals above.
  if (!hasBaseQualities(*read)) return;
  int64_t q20 = 0, q30 = 0, sum = 0;
  const uint8_t* q = read->qual;
  for (int64_t i = 0; i < len; ++i) {
    sum += q[i];
    q20 += q[i] >= 20;
    q30 += q[i] >= 30;
  }
  c_[kQ20Bases] += q20;
  c_[kQ30Bases] += q30;
  c_[kQ20Yield] += sum;
  if (pf) {
    c_[kPfQ20Bases] += q20;
    c_[kPfQ30Bases] += q30;
    c_[kPfQ20Yield] += sum;
  }
}

void QualityYieldMetrics::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const QualityYieldMetrics&>(other);
  // The read length is an average that finalize derives from the merged totals, so it is not added
  // up.
  for (int i = 0; i < kColumns; ++i)
    if (i != kReadLength) c_[i] += o.c_[i];
}

void QualityYieldMetrics::reset() {
  for (int64_t& v : c_) v = 0;
}

void QualityYieldMetrics::finalize() {
  c_[kReadLength] = c_[kTotalReads] ? c_[kTotalBases] / c_[kTotalReads] : 0;
  // Integer division, left until everything is merged: sums of 30 and 30 give 60 / 20 = 3, whereas
  // dividing each first would give 1 + 1 = 2. A second call would divide again.
  c_[kQ20Yield] /= 20;
  c_[kPfQ20Yield] /= 20;
}

void QualityYieldMetrics::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1,
                "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
                "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
}

void QualityYieldMetrics::getLines(std::vector<std::vector<std::string>>& lines) const {
  std::string row;
  // Prints in index order, so the counter indices must follow the order of the titles.
  for (int64_t v : c_) row += std::to_string(v) + "\t";
  lines.assign(1, {row});
}

using QualityYieldRow = OptionRows<QualityYieldSettings>;
const OptionDef QualityYield::kOptions[] = {
    QualityYieldRow::boolean<&QualityYieldSettings::includeSecondary>(
        "include_secondary", "Include bases from secondary alignments in metrics\n(default: false)")
        .byDefault("false")
        .invalidText(kMetricBoolText),
    QualityYieldRow::boolean<&QualityYieldSettings::includeSupplementary>(
        "include_supplementary", "Include bases from supplementary alignments in metrics\n(default: false)")
        .byDefault("false")
        .invalidText(kMetricBoolText),
    endOfOptions(),
};

QualityYield::QualityYield(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  QualityYieldSettings settings;
  Segment seg;
  seg.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
              "         --algo %s qy_metrics.txt\n\n";
  seg.options = kOptions;
  // When parsing fails, no accumulator is registered.
  if (!parseSegment(argc, argv, seg, &settings)) return;
  addFactory<QualityYieldMetrics>(settings);
}

namespace {
TemplateAlgoBuilder<QualityYield> registerQualityYield("QualityYield", "Metrics");
}  // namespace
