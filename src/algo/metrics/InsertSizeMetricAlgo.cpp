/*
 * Sorts counted pairs into three histograms by orientation, then turns them into summary rows and
 * one joined table. handleRead and merge only add to histograms_; finalize derives the pair
 * totals, then the summaries, and the printing methods rely on both. Finalizing also trims the
 * reported histograms in place, so merging has to come before it. Titles and rows both ask
 * reported() which orientations to show, so their columns agree.
 */
#include "algo/metrics/InsertSizeMetricAlgo.h"

#include <cmath>
#include <cstdlib>

#include "algo/AlgoBuilder.h"
#include "readdata/reads/BAMRead.h"

namespace {

// Indexed by the MateOrientation value, as is kColumns, so both must keep the order of the enum.
const char* const kLabels[] = {"FR", "TANDEM", "RF"};
const char* const kColumns[] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count", "\tAll_Reads.rf_count"};
const double kWidthFractions[10] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.99};

}  // namespace

MateOrientation mateOrientation(const Read& read) {
  const bool reverse = read.flag & 0x10;
  if (reverse == bool(read.flag & 0x20)) return kTandem;
  int64_t forward5, reverse5;
  if (reverse) {
    forward5 = int64_t(read.mateStart);
    reverse5 = int64_t(read.end) - 1;
  } else {
    forward5 = int64_t(read.start);
    // The mate's end is not at hand, so it is derived from the template length: start 100 with
    // isize 300 gives 400 and FR, start 500 with isize -200 gives 300 and RF.
    reverse5 = int64_t(read.start) + read.isize;
  }
  return forward5 < reverse5 ? kFR : kRF;
}

InsertSizeSummary computeInsertSizeSummary(std::map<int32_t, int64_t>& h, double trimDeviations) {
  InsertSizeSummary s;
  if (h.empty()) return s;
  for (const auto& kv : h) s.readPairs += kv.second;
  s.min = h.begin()->first;
  s.max = h.rbegin()->first;
  s.median = histogramMedian(h);
  // The deviations are whole or half numbers; their median is taken as is.
  std::map<double, int64_t> deviations;
  for (const auto& kv : h) deviations[std::fabs(double(kv.first) - s.median)] += kv.second;
  s.mad = histogramMedian(deviations);

  const int64_t m = int64_t(s.median);
  int64_t running = 0;
  // Widens a window around the truncated median by one on each side and records 2k + 1 when a
  // fraction is first held. With sizes {100: 1, 200: 2, 300: 1}, k = 0 holds 2 of 4 pairs, so the
  // widths for 10% to 50% are 1; k = 100 holds all four and the rest become 201.
  for (int64_t k = 0; m - k >= s.min || m + k <= s.max; ++k) {
    auto at = [&](int64_t key) {
      auto it = h.find(int32_t(key));
      return it == h.end() ? int64_t(0) : it->second;
    };
    running += at(m - k);
    // At k = 0 both sides are the same key, which must count once.
    if (k > 0) running += at(m + k);
    const double f = double(running) / double(s.readPairs);
    for (int w = 0; w < 10; ++w)
      if (s.widths[w] == 0 && f >= kWidthFractions[w]) s.widths[w] = 2 * k + 1;
    if (s.widths[9] != 0) break;
  }

  // The extremes, median, widths and pair count describe the whole histogram; only the mean and
  // standard deviation use the trimmed one. With median 200, MAD 20 and 10 deviations, 400 stays
  // and 401 goes.
  const int32_t bound = int32_t(s.median + trimDeviations * s.mad);
  h.erase(h.upper_bound(bound), h.end());
  double sum = 0, count = 0;
  for (const auto& kv : h) {
    sum += double(kv.first) * double(kv.second);
    count += double(kv.second);
  }
  s.mean = sum / count;
  double squares = 0;
  for (const auto& kv : h) squares += double(kv.second) * (double(kv.first) - s.mean) * (double(kv.first) - s.mean);
  s.standardDeviation = std::sqrt(squares / (count - 1));
  return s;
}

void InsertSizeMetric::handleRead(const BAMRead* read, const std::string&, Locus) {
  // The mask does not contain 0x200, so QC-failed reads are counted.
  if ((read->flag & (0x1 | 0xd4c)) != 0x1 || read->isize == 0) return;
  ++histograms_[mateOrientation(*read)][int32_t(std::llabs(int64_t(read->isize)))];
}

void InsertSizeMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const InsertSizeMetric&>(other);
  for (int i = 0; i < 3; ++i)
    for (const auto& kv : o.histograms_[i]) histograms_[i][kv.first] += kv.second;
}

void InsertSizeMetric::reset() {
  for (auto& h : histograms_) h.clear();
}

bool InsertSizeMetric::reported(int o) const {
  // The threshold is truncated and must be exceeded: of 110 pairs, 5.5 becomes 5 and 6 pairs
  // suffice. Without pairs nothing is reported.
  return pairs_[o] > int64_t(double(totalPairs_) * minimumFraction_);
}

void InsertSizeMetric::finalize() {
  totalPairs_ = 0;
  for (int o = 0; o < 3; ++o) {
    pairs_[o] = 0;
    for (const auto& kv : histograms_[o]) pairs_[o] += kv.second;
    totalPairs_ += pairs_[o];
  }
  // A second pass, because reported() needs the total over all orientations. pairs_ keeps the
  // count from before trimming.
  for (int o = 0; o < 3; ++o) {
    summaries_[o] = InsertSizeSummary();
    if (reported(o)) summaries_[o] = computeInsertSizeSummary(histograms_[o], trimDeviations_);
  }
}

void InsertSizeMetric::getTitles(std::vector<std::string>& titles) const {
  std::string histogram = "insert_size";
  for (int o = 0; o < 3; ++o)
    if (reported(o)) histogram += kColumns[o];
  titles = {"MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
            "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
            "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\t"
            "WIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT",
            histogram};
}

void InsertSizeMetric::getLines(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(2, {});
  // The union of the sizes in the reported histograms, so that a size missing from one orientation
  // still gets a row, with 0 in that column.
  std::map<int32_t, bool> keys;
  for (int o = 0; o < 3; ++o) {
    if (!reported(o)) continue;
    const InsertSizeSummary& s = summaries_[o];
    const int64_t* w = s.widths;
    lines[0].push_back(formatText("%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld",
                                  s.median, s.mad, s.min, s.max, s.mean, s.standardDeviation, long(s.readPairs),
                                  kLabels[o], long(w[0]), long(w[1]), long(w[2]), long(w[3]), long(w[4]), long(w[5]),
                                  long(w[6]), long(w[7]), long(w[8]), long(w[9])));
    for (const auto& kv : histograms_[o]) keys[kv.first] = true;
  }
  for (const auto& k : keys) {
    std::string row = std::to_string(k.first);
    for (int o = 0; o < 3; ++o) {
      if (!reported(o)) continue;
      auto it = histograms_[o].find(k.first);
      row += "\t" + std::to_string(it == histograms_[o].end() ? 0 : it->second);
    }
    lines[1].push_back(row);
  }
}

uint64_t InsertSizeMetric::memoryBytes() const {
  return sizeof(*this) + (histograms_[0].size() + histograms_[1].size() + histograms_[2].size()) * 48;
}

InsertSizeMetricAlgo::InsertSizeMetricAlgo(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  Segment seg;
  seg.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
              "\t\t  --algo %s is_metrics\n\n";
  if (!parseSegment(argc, argv, seg)) return;
  addFactory<InsertSizeMetric>(0);
}

namespace {
TemplateAlgoBuilder<InsertSizeMetricAlgo> registerInsertSizeMetricAlgo("InsertSizeMetricAlgo", "Metrics");
}  // namespace
