/*
 * Counts, for each sequencing cycle and read end, how often each base occurs, and prints the
 * shares as percentages. handleRead filters the reads and adds their bases to ends_, merge adds
 * the counts of another accumulator, and getLines computes the percentages straight from the
 * counts, with no finishing step between. Both ends are kept at the same length, which merge,
 * getLines and memoryBytes rely on.
 */
#include "algo/metrics/BaseDistributionByCycle.h"

#include <memory>

#include "algo/AlgoBuilder.h"
#include "base/BaseIndex.h"
#include "base/OptionTable.h"
#include "readdata/reads/BAMRead.h"

namespace {



}  // namespace

// Only ever lengthens, and always both ends together; new cycles start at zero and counts already
// held are kept.
void BaseDistributionByCycleMetrics::grow(size_t n) {
  if (n <= ends_[0].size()) return;
  ends_[0].resize(n, Cycle{});
  ends_[1].resize(n, Cycle{});
}

void BaseDistributionByCycleMetrics::handleRead(const BAMRead* read, const std::string&, Locus) {
  const uint16_t flag = read->flag;
  if (settings_->pfReadsOnly && (flag & 0x200)) return;
  if (settings_->alignedReadsOnly && (flag & 0x4)) return;
  if (flag & (0x100 | 0x800)) return;
  // Reads turned away above are not counted, but one without bases is.
  ++reads_;
  const size_t len = size_t(read->len);
  if (len == 0) return;
  grow(len);
  // Needs both the paired bit (0x1) and the second-of-pair bit (0x80) for end 2; an unpaired read
  // goes to end 1 whatever its other bits.
  Cycle* cycles = ends_[(flag & 0x81) == 0x81 ? 1 : 0].data();
  const uint8_t* bases = reinterpret_cast<const uint8_t*>(read->bases());
  if (flag & 0x10) {
    // A reverse-strand read is stored turned around, so its last base is the first cycle: with len
    // 5, i = 4 goes to index 0 and i = 0 to index 4.
    for (size_t i = 0; i < len; ++i) ++cycles[len - 1 - i].base[kBaseIndexTable.code[bases[i]]];
  } else {
    for (size_t i = 0; i < len; ++i) ++cycles[i].base[kBaseIndexTable.code[bases[i]]];
  }
}

void BaseDistributionByCycleMetrics::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const BaseDistributionByCycleMetrics&>(other);
  reads_ += o.reads_;
  // Makes room before adding; if the other one is shorter, the cycles beyond its length stay as
  // they are.
  grow(o.ends_[0].size());
  for (int e = 0; e < 2; ++e)
    for (size_t c = 0; c < o.ends_[e].size(); ++c)
      for (int b = 0; b < 5; ++b) ends_[e][c].base[b] += o.ends_[e][c].base[b];
}

void BaseDistributionByCycleMetrics::reset() {
  ends_[0].clear();
  ends_[1].clear();
  reads_ = 0;
}

void BaseDistributionByCycleMetrics::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

void BaseDistributionByCycleMetrics::getLines(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  const size_t n = ends_[0].size();
  for (int e = 0; e < 2; ++e) {
    for (size_t c = 0; c < n; ++c) {
      const int64_t* b = ends_[e][c].base;
      const int64_t total = b[0] + b[1] + b[2] + b[3] + b[4];
      // Skips cycles without bases, which avoids dividing by 0 and leaves out end 2 when there are
      // no second reads.
      if (total == 0) continue;
      const double t = double(total);
      // Cycles of end 2 go on after those of end 1: with n = 100, its first cycle is printed as
      // 101, even if the second reads are shorter.
      lines[0].push_back(formatText("%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf\t", e + 1, int(e == 0 ? c + 1 : n + 1 + c),
                                    100.0 * double(b[0]) / t, 100.0 * double(b[1]) / t, 100.0 * double(b[2]) / t,
                                    100.0 * double(b[3]) / t, 100.0 * double(b[4]) / t));
    }
  }
}

uint64_t BaseDistributionByCycleMetrics::memoryBytes() const {
  // One capacity stands for both ends, since they are resized alike.
  return sizeof(*this) + 2 * ends_[0].capacity() * sizeof(Cycle);
}

using BaseDistributionRow = OptionRows<BaseDistributionSettings>;
const OptionDef BaseDistributionByCycle::kOptions[] = {
    BaseDistributionRow::boolean<&BaseDistributionSettings::alignedReadsOnly>(
        "aligned_reads_only", "Calculate the base distribution over aligned reads only\n(default: false)")
        .byDefault("false")
        .invalidText(kMetricBoolText),
    BaseDistributionRow::boolean<&BaseDistributionSettings::pfReadsOnly>(
        "pf_reads_only", "Calculate the base distribution over PF reads only\n(default: false)")
        .byDefault("false")
        .invalidText(kMetricBoolText),
    endOfOptions(),
};

BaseDistributionByCycle::BaseDistributionByCycle(AlgoContext* ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argv[0]) {
  BaseDistributionSettings settings;
  Segment seg;
  seg.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
              "         --algo %s bd_metrics.txt\n\n";
  seg.options = kOptions;
  // When parsing returns false, no metric is set up.
  if (!parseSegment(argc, argv, seg, &settings)) return;
  addFactory<BaseDistributionByCycleMetrics>(settings);
}

namespace {
TemplateAlgoBuilder<BaseDistributionByCycle> registerBaseDistributionByCycle("BaseDistributionByCycle", "Metrics");
}  // namespace
