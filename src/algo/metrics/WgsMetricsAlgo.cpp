/*
 * Measures how deeply aligned reads cover the reference and writes one row of coverage statistics
 * followed by a depth histogram. Each engine clears its metrics in beginShard, adds windows to
 * them in process, and hands back a trimmed copy in finish. The algo's merge sums those copies
 * into totals_, which init has sized beforehand. At the end finish calls finalize, which turns the
 * sums into means, fractions and the het SNP sensitivity, and then format, which prints them.
 * Until finalize runs, the exclusion and threshold values are plain counts, and that is what makes
 * shard results addable.
 */
#include "algo/metrics/WgsMetricsAlgo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/metrics/HetSnpSensitivity.h"
#include "base/ErrorFormat.h"
#include "base/RunCost.h"
#include "base/coop.h"
#include "base/OptionTable.h"
#include "base/Profile.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"

// Must stay in ascending order, because process stops at the first threshold a depth does not
// reach. Entry t is counted in values[kPct1 + t], so the order here also has to match the kPct
// values.
const int WgsMetrics::kThresholds[14] = {1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100};

namespace {


// Bases of quality below this never count.
constexpr uint8_t kQualityFloor = 3;

// Lower-case bases and ambiguity codes other than N do count. A position that fails this test adds
// nothing to the territory or to either depth histogram.
bool countable(char refBase) { return refBase != 'N' && refBase != 'n' && refBase != '.'; }

// A quality of 255 marks a base without quality.
bool usableQualities(const Read& read) { return hasBaseQualities(read); }

// The target grows to the longer length and never shrinks, so a shard's trimmed histogram can be
// added to a full-size total and missing entries act as zeros.
void addInto(std::vector<int64_t>& to, const std::vector<int64_t>& from) {
  if (to.size() < from.size()) to.resize(from.size(), 0);
  for (size_t i = 0; i < from.size(); ++i) to[i] += from[i];
}

// Grows the histogram on demand: index 20 on an empty one makes 21 entries, the last of them 1.
void bump(std::vector<int64_t>& h, size_t index) {
  if (h.size() <= index) h.resize(index + 1, 0);
  h[index] += 1;
}

// Only brings equal names together cheaply when sorting. Two different names may share a hash, so
// the code that uses it still compares the names themselves.
uint64_t hashName(const char* name) {
  uint64_t h = 1469598103934665603ULL;
  for (const char* p = name; *p; ++p) h = (h ^ uint8_t(*p)) * 1099511628211ULL;
  return h;
}

}  // namespace

// Adds only what is a plain sum: territory, exclusion counts, threshold counts and histograms.
// Mean, median, deviations and sensitivity cannot be added and are left to finalize, so both sides
// must still be unfinalized.
void WgsMetrics::add(const WgsMetrics& other) {
  territory += other.territory;
  for (int c = kExcMapq; c <= kExcCapped; ++c) values[c] += other.values[c];
  for (int c = kPct1; c <= kPct100; ++c) values[c] += other.values[c];
  addInto(baseQualityHistogram, other.baseQualityHistogram);
  addInto(unfilteredDepthHistogram, other.unfilteredDepthHistogram);
  addInto(depthHistogram, other.depthHistogram);
}

// Leaves the histograms empty, not zero-filled; beginShard gives the two depth histograms their
// size again afterwards.
void WgsMetrics::reset() {
  territory = 0;
  for (double& v : values) v = 0;
  baseQualityHistogram.clear();
  unfilteredDepthHistogram.clear();
  depthHistogram.clear();
}

// ---------------------------------------------------------------------------

using WgsRow = OptionRows<WgsMetricsAlgo::Param>;
using WgsParam = WgsMetricsAlgo::Param;
// A coverage cap of at least 1 guarantees a bin for depth 0 and one for the cap itself.
const OptionDef WgsMetricsAlgo::kOptions[] = {
    WgsRow::number<&WgsParam::minMapQual>("min_map_qual", "Minimum read mapping quality (default: 20)")
        .range(0, 255)
        .byDefault("20"),
    WgsRow::number<&WgsParam::minBaseQual>("min_base_qual", "Minimum base quality (default: 20)")
        .range(0, 255)
        .byDefault("20"),
    // Every engine keeps two histograms of a count per depth up to the cap
    // (bounded by their memory once the threads are known).
    WgsRow::number<&WgsParam::coverageCap>("coverage_cap", "Maximum coverage limit for histogram")
        .atLeast(1)
        .byDefault("250")
        .message("{owner}: coverage_cap should be a positive number"),
    WgsRow::boolean<&WgsParam::includeUnpaired>(
        "include_unpaired", "Count unpaired reads, and paired reads with one end\nunmapped (default: false)")
        .byDefault("false")
        .invalidText(kMetricBoolText),
    WgsRow::boolean<&WgsParam::baseQualHistogram>("base_qual_histogram", "Report base quality histogram (default:false)")
        .byDefault("false")
        .invalidText(kMetricBoolText),
    // The sensitivity keeps a running sum per sample for each depth up to
    // the cap or 1000 (bounded by their memory below); 0 or less: none.
    WgsRow::number<&WgsParam::sampleSize>(
        "sample_size", "Sample Size used for Theoretical Het Sensitivity\nsampling (default: 10000)")
        .byDefault("10000"),
    endOfOptions("{owner}: invalid option?"),
};

// In help mode it returns before opening the output, which finish later takes as the sign to do
// nothing. Otherwise arguments, inputs and memory needs are checked first and the output is
// created last, so a run rejected by those checks does not create the file.
WgsMetricsAlgo::WgsMetricsAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  if (helpMode()) {
    printUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s \\\n"
               "         wgs_metrics.txt\n\n",
               table);
    return;
  }
  const std::string commandLine = metricCommandLine(*ctx, argc, argv, false);
  const std::vector<std::string> outputs = table.parse(name(), argc, argv, &param_);
  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(name() + ": extra argument after output");
  if (!ctx->reference && !ctx->reads)
    throw std::invalid_argument(formatError("%s: Missing reference and bam input", name().c_str()));
  if (!ctx->reference) throw std::invalid_argument(formatError("%s: Missing reference", name().c_str()));
  if (!ctx->reads) throw std::invalid_argument(formatError("%s: Missing bam input", name().c_str()));
  // Depths run from 0 to the cap, hence the +1, and finalize passes no more than
  // kSensitivityDepths of them. The sum is done in double so that a very large cap cannot
  // overflow.
  const double depths = std::min(double(param_.coverageCap) + 1, double(kSensitivityDepths));
  priceMemory("sample_size", hetSnpSensitivityBytes(param_.sampleSize, size_t(depths)),
              "--sample_size " + std::to_string(param_.sampleSize) + " makes sums of " +
                  std::to_string(param_.sampleSize) + " samples over " + formatOptionNumber(depths) +
                  " depths for the het SNP sensitivity",
              "lower --sample_size");
  // Two histograms of 8-byte counts in every engine and in the totals. A
  // shard's result holds the depths its positions reached, not the cap's
  // (Engine::finish), and the totals are written a piece at a time.
  const size_t threads = size_t(std::max(1, ctx->threadCount));
  // With the default cap of 250 there are 251 bins. One thread then needs 251 × 16 × 2 = 8032
  // bytes: two 8-byte histograms for the engine and two for the totals.
  const double bins = double(param_.coverageCap) + 1;
  priceMemory("coverage_cap", bins * 16.0 * double(threads + 1),
              "--coverage_cap " + std::to_string(param_.coverageCap) + " with " + std::to_string(threads) +
                  (threads == 1 ? " thread" : " threads") + " makes " + std::to_string(2 * (threads + 1)) +
                  " depth histograms of " + formatCount(bins) + " counts",
              threadedMemoryFix({"coverage_cap"}, int(threads), bins * 16.0, bins * 16.0));
  const std::string& path = outputs[0];
  if (!output_.open(name(), path))
    throw std::invalid_argument(name() + ": failed to create output file " + path + ": " + strerror(errno));
  output_.write(commandLine + "\n");
}

// The totals get their full length here because shard results arrive trimmed. Without it the
// printed table would end at the deepest position reached instead of having a row for every depth
// up to the cap.
void WgsMetricsAlgo::init() {
  Algo::init();
  totals_.baseQualityHistogram.assign(127, 0);
  totals_.unfilteredDepthHistogram.assign(size_t(param_.coverageCap) + 1, 0);
  totals_.depthHistogram.assign(size_t(param_.coverageCap) + 1, 0);
}

// Only sums are combined, so the shards' order does not affect the counts. A result of another
// type is ignored.
void WgsMetricsAlgo::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  auto* r = dynamic_cast<Result*>(result.get());
  if (r) totals_.add(r->metrics);
}

std::unique_ptr<Algo::Engine> WgsMetricsAlgo::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

// Works in place and must run exactly once, after the last merge, since it overwrites counts with
// fractions. With no territory it returns at once, which avoids dividing by zero and leaves the
// values as they were.
void WgsMetricsAlgo::finalize(WgsMetrics& m, const Param& param) {
  if (m.territory == 0) return;
  double* v = m.values;
  const std::vector<int64_t>& h = m.depthHistogram;
  uint64_t N = 0;
  double S = 0;
  // Keeps only depths that occur, as the ordered depth-to-count map the median is taken from.
  std::map<int64_t, int64_t> depths;
  for (size_t k = 0; k < h.size(); ++k) {
    N += uint64_t(h[k]);
    // Sums depth times positions, that is, the bases kept after capping. For the histogram {1, 2,
    // 1}, N is 4 and S is 0 + 2 + 2 = 4, so the mean is 1.
    S += double(uint64_t(int64_t(k) * h[k]));
    if (h[k]) depths[int64_t(k)] = h[k];
  }
  const double mean = S / double(N);
  v[WgsMetrics::kMean] = mean;
  double squares = 0, count = 0;
  for (size_t k = 0; k < h.size(); ++k) {
    squares += double(h[k]) * (double(k) - mean) * (double(k) - mean);
    count += double(h[k]);
  }
  // Sample standard deviation, dividing by one less than the number of positions. For {1, 2, 1}
  // the squares sum to 2 and the result is sqrt(2 / 3), about 0.816.
  v[WgsMetrics::kSd] = std::sqrt(squares / (count - 1));
  const double median = histogramMedian(depths);
  v[WgsMetrics::kMedian] = median;
  // The deviations from a median of x.5 are half numbers; their median is
  // taken as they are.
  std::map<double, int64_t> deviations;
  // Depths on both sides of the median can be equally far from it, so counts are added: around a
  // median of 10, depths 9 and 11 both go to key 1.
  for (const auto& kv : depths) deviations[std::fabs(double(kv.first) - median)] += kv.second;
  v[WgsMetrics::kMad] = histogramMedian(deviations);

  // The sum has to be taken before the loop below divides each count in place. With 900 bases kept
  // and 100 excluded, 40 of them for mapping quality, the total becomes 0.1 and that category
  // 0.04.
  double excluded = 0;
  for (int c = WgsMetrics::kExcMapq; c <= WgsMetrics::kExcCapped; ++c) excluded += v[c];
  const double all = double(uint64_t(S)) + excluded;
  v[WgsMetrics::kExcTotal] = excluded / all;
  for (int c = WgsMetrics::kExcMapq; c <= WgsMetrics::kExcCapped; ++c) v[c] /= all;
  for (int c = WgsMetrics::kPct1; c <= WgsMetrics::kPct100; ++c) v[c] /= double(m.territory);

  // Both histograms are turned into distributions that sum to 1, so an empty one would mean
  // dividing by zero. In that case the sensitivity and its Q keep their earlier values.
  int64_t qualitySum = 0, depthSum = 0;
  for (int64_t x : m.baseQualityHistogram) qualitySum += x;
  for (int64_t x : m.unfilteredDepthHistogram) depthSum += x;
  if (qualitySum != 0 && depthSum != 0) {
    // The sensitivity reads the first kSensitivityDepths depths only.
    std::vector<double> qualities, unfiltered;
    // Only this many depths are passed on, but each is still divided by the sum over the whole
    // histogram, so the passed part may add up to less than 1.
    const size_t depths = std::min(m.unfilteredDepthHistogram.size(), kSensitivityDepths);
    for (int64_t x : m.baseQualityHistogram) qualities.push_back(double(x) / double(qualitySum));
    for (size_t k = 0; k < depths; ++k) unfiltered.push_back(double(m.unfilteredDepthHistogram[k]) / double(depthSum));
    const double sensitivity = hetSnpSensitivity(qualities, unfiltered, param.sampleSize, 3.0);
    v[WgsMetrics::kHetSnpSensitivity] = sensitivity;
    // Phred scale of the missed share: a sensitivity of 0.99 gives -10 · log10(0.01) = 20.
    v[WgsMetrics::kHetSnpQ] = std::round(-10 * std::log10(1 - sensitivity));
  }
}

// Collects the pieces of the streaming overload into one string, so the whole table is held in
// memory.
std::string WgsMetricsAlgo::format(const WgsMetrics& m, const Param& param) {
  std::string text;
  format(m, param, [&text](const std::string& piece) { text += piece; });
  return text;
}

void WgsMetricsAlgo::format(const WgsMetrics& m, const Param& param,
                            const std::function<void(const std::string&)>& write) {
  // The histogram has a line a depth up to the cap: it goes out in pieces
  // of about this size, never whole.
  constexpr size_t kPiece = size_t(1) << 20;
  std::string out =
      "GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\tPCT_EXC_DUPE\t"
      "PCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\t"
      "PCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\t"
      "HET_SNP_SENSITIVITY\tHET_SNP_Q\t\n";
  out += std::to_string(m.territory) + "\t";
  // Values are printed in array order, so the order of the value constants has to match the column
  // names above. Each value ends in a tab, as each column name does.
  for (double v : m.values) out += formatText("%.5g\t", v);
  out += "\n\n";
  out += param.baseQualHistogram ? "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"
                                 : "coverage\thigh_quality_coverage_count\t\n";
  // The row number j serves two columns: it is a depth for the first count and a base quality for
  // the optional second one. Rows past the end of the quality histogram print 0.
  for (size_t j = 0; j < m.depthHistogram.size(); ++j) {
    out += std::to_string(j) + "\t" + std::to_string(m.depthHistogram[j]);
    if (param.baseQualHistogram)
      out += "\t" + std::to_string(j < m.baseQualityHistogram.size() ? m.baseQualityHistogram[j] : 0);
    out += "\n";
    if (out.size() >= kPiece) {
      write(out);
      out.clear();
    }
  }
  // Writes what is left below the piece size, including the whole table when it never reached that
  // size.
  write(out);
}

// The output is not open after help mode, so nothing is computed or written then.
void WgsMetricsAlgo::finish() {
  if (!output_.isOpen()) return;
  finalize(totals_, param_);
  format(totals_, param_, [this](const std::string& piece) { output_.write(piece); });
  output_.close(name());
}

// ---------------------------------------------------------------------------

WgsMetricsAlgo::Engine::Engine(AlgoContext* ctx, WgsMetricsAlgo* algo)
    : Algo::Engine(ctx, algo), param_(&algo->param()) {}

// Clears what the previous shard left in this engine. The quality histogram starts empty and grows
// through bump, while the depth histograms get a bin for every depth up to the cap.
void WgsMetricsAlgo::Engine::beginShard() {
  Algo::Engine::beginShard();
  metrics_.reset();
  metrics_.depthHistogram.assign(size_t(param_->coverageCap) + 1, 0);
  metrics_.unfilteredDepthHistogram.assign(size_t(param_->coverageCap) + 1, 0);
}

std::unique_ptr<Algo::Result> WgsMetricsAlgo::Engine::finish() {
  // The histograms up to the largest depth counted: a shard's result holds
  // what its positions reached, not a count for every depth to the cap, so
  // that the results waiting for the merge take next to nothing whatever
  // the cap (copies of the engine's histograms took the cap's memory each).
  auto counted = [](const std::vector<int64_t>& h) {
    // Trailing zeros are dropped but inner ones kept: {5, 0, 3, 0, 0} becomes {5, 0, 3}. Indexes
    // still mean depths, and addInto fills in the rest.
    size_t n = h.size();
    while (n > 0 && h[n - 1] == 0) --n;
    return std::vector<int64_t>(h.begin(), h.begin() + std::ptrdiff_t(n));
  };
  std::unique_ptr<Result> r(new Result);
  r->metrics.territory = metrics_.territory;
  std::copy(std::begin(metrics_.values), std::end(metrics_.values), r->metrics.values);
  r->metrics.baseQualityHistogram = metrics_.baseQualityHistogram;
  r->metrics.unfilteredDepthHistogram = counted(metrics_.unfilteredDepthHistogram);
  r->metrics.depthHistogram = counted(metrics_.depthHistogram);
  return std::unique_ptr<Algo::Result>(r.release());
}

// Adds 1 at each window position (from begin) where a base of the read
// passes the quality tests; every other base at a countable position is a
// base-quality exclusion.
void WgsMetricsAlgo::Engine::highQualityBases(const Read& read, uint32_t begin, int32_t* counts) {
  // The window's length comes from ref_, so process must have loaded and trimmed the reference
  // first. Blocks are clipped to this window, so a read crossing into the next one has each base
  // judged in one window only.
  const uint32_t end = begin + uint32_t(ref_.size());
  const bool quals = usableQualities(read);
  const char* bases = read.bases();
  // A requested minimum of 0 still acts as 3, the floor also used for the unfiltered depth.
  const int minQual = std::max<int>(param_->minBaseQual, kQualityFloor);
  double excluded = 0;
  AlignmentBlock blk;
  initAlignmentBlocks(read, blk, begin, end, BLOCK_MATCH);
  while (nextAlignmentBlock(read, blk)) {
    int32_t i = blk.readBegin;
    for (uint32_t p = blk.refBegin; p < blk.refEnd && i < read.len; ++p, ++i) {
      if (!countable(ref_[p - begin])) continue;
      const uint8_t q = read.qual[i];
      if (quals && q != 0xff && q >= minQual && bases[i] != 'N')
        counts[p - begin] += 1;
      else
        excluded += 1;
    }
  }
  metrics_.values[WgsMetrics::kExcBaseq] += excluded;
}

// Handles one window: fetches reference and reads, sorts out unusable reads, builds the unfiltered
// depth, then builds the filtered depth by read name and adds both to the shard's histograms. The
// buffers are members and are refilled on each call.
void WgsMetricsAlgo::Engine::process(uint32_t begin, uint32_t end) {
  spanBegin_ = end;
  const Param& param = *param_;
  double* v = metrics_.values;
  ref_.resize(end - begin);
  // Stays -1 when there is no reference or contig, and the window then adds nothing, not even
  // territory.
  int32_t n = -1;
  {
    static ProfileCounter* counter = getProfileCounter("fetch_ref");
    ProfileTimer timer(counter);
    if (ctx_->reference && ctx_->shard.contig)
      n = ctx_->reference->getSequence(ctx_->shard.contig, begin, end, &ref_[0]);
  }
  if (n < 1) return;
  // The reference may return fewer bases than requested. From here on the window ends at wend, and
  // the per-position arrays have n entries.
  ref_.resize(size_t(n));
  const uint32_t wend = begin + uint32_t(n);
  // The mask 0x304 covers the SAM flags for unmapped, secondary and quality-failed reads.
  // Duplicates (0x400) are not in it because they are reported as an exclusion below, nor are
  // supplementary alignments (0x800).
  reads_.clear();
  {
    static ProfileCounter* counter = getProfileCounter("fetch");
    ProfileTimer timer(counter);
    // A read without bases has no base to count, nor to exclude.
    if (ctx_->reads) ctx_->reads->getReads(begin, wend, 0x304 | kReadMaskNoBases, reads_);
  }
  const uint32_t lower = stepLowerBound(ctx_->shard, begin);

  eligible_.clear();
  for (const Read* r : reads_) {
    // Counts the aligned bases of the whole read, not only those in this window, because an
    // excluded read is charged in full at one time.
    int64_t aligned = 0;
    AlignmentBlock blk;
    initAlignmentBlocks(*r, blk, r->start, r->end, BLOCK_MATCH);
    while (nextAlignmentBlock(*r, blk)) aligned += int64_t(blk.refEnd - blk.refBegin);
    // The first matching reason wins, so a duplicate with low mapping quality is charged to
    // mapping quality only and no base is excluded twice. The flag test 0x9 demands a paired read
    // (0x1) whose mate is not unmapped (0x8).
    int exclusion = -1;
    if (r->mapq < param.minMapQual)
      exclusion = WgsMetrics::kExcMapq;
    else if (r->flag & 0x400)
      exclusion = WgsMetrics::kExcDupe;
    else if (!param.includeUnpaired && (r->flag & 0x9) != 0x1)
      exclusion = WgsMetrics::kExcUnpaired;
    // A read reaching across windows is fetched by more than one of them. The start test keeps its
    // full aligned length from being charged again in a later window, while eligible reads are
    // kept wherever they start.
    if (exclusion < 0) {
      eligible_.push_back(r);
    } else if (r->start >= lower) {
      v[exclusion] += double(aligned);
    }
  }

  // Unfiltered depth and the qualities behind it, up to the cap.
  unfiltered_.assign(size_t(n), 0);
  // Mates are counted separately here, and the user's minimum base quality is not applied, only
  // the floor.
  std::vector<int64_t>& qualities = metrics_.baseQualityHistogram;
  for (const Read* r : eligible_) {
    if (!usableQualities(*r)) continue;
    AlignmentBlock blk;
    initAlignmentBlocks(*r, blk, begin, wend, BLOCK_MATCH);
    while (nextAlignmentBlock(*r, blk)) {
      int32_t i = blk.readBegin;
      for (uint32_t p = blk.refBegin; p < blk.refEnd && i < r->len; ++p, ++i) {
        const uint32_t w = p - begin;
        const uint8_t q = r->qual[i];
        // Once a position is at the cap, further bases add neither depth nor quality, so both
        // histograms describe the same bases. Which bases make it in depends on the order of the
        // reads.
        if (!countable(ref_[w]) || q < kQualityFloor || q == 0xff || unfiltered_[w] >= param.coverageCap) continue;
        bump(qualities, q);
        unfiltered_[w] += 1;
      }
    }
  }

  // Name groups: reads sharing a name (mates and their supplementary
  // alignments) add depth once per position.
  {
    static ProfileCounter* counter = getProfileCounter("find_overlaps");
    ProfileTimer timer(counter);
    names_.clear();
    for (uint32_t i = 0; i < eligible_.size(); ++i) names_.emplace_back(hashName(eligible_[i]->name), i);
    // Sorting by hash, then name, then index puts reads of one name side by side even if another
    // name has the same hash, and makes the order fully determined.
    std::sort(names_.begin(), names_.end(), [this](const std::pair<uint64_t, uint32_t>& a,
                                                   const std::pair<uint64_t, uint32_t>& b) {
      if (a.first != b.first) return a.first < b.first;
      const int c = strcmp(eligible_[a.second]->name, eligible_[b.second]->name);
      return c != 0 ? c < 0 : a.second < b.second;
    });
  }

  int64_t territory = 0;
  // Uses the same test as the histogram loop at the end, so the depth histogram's counts add up to
  // the territory.
  for (char b : ref_) territory += countable(b);
  metrics_.territory += territory;

  depth_.assign(size_t(n), 0);
  group_.assign(size_t(n), 0);
  // Each pass takes one run of equal names, from at up to but not including last.
  for (size_t at = 0; at < names_.size();) {
    size_t last = at + 1;
    while (last < names_.size() && names_[last].first == names_[at].first &&
           strcmp(eligible_[names_[last].second]->name, eligible_[names_[at].second]->name) == 0)
      ++last;
    if (last - at == 1) {
      // A read alone under its name cannot overlap a mate, so it adds straight to the depth and
      // needs no scratch counts.
      highQualityBases(*eligible_[names_[at].second], begin, depth_.data());
    } else {
      // lo and hi enclose the part of the window that the group's reads cover, so only that
      // stretch is scanned and cleared.
      uint32_t lo = wend, hi = begin;
      for (size_t k = at; k < last; ++k) {
        const Read& r = *eligible_[names_[k].second];
        highQualityBases(r, begin, group_.data());
        lo = std::min(lo, std::max(r.start, begin));
        hi = std::max(hi, std::min(r.end, wend));
      }
      for (uint32_t p = lo; p < hi; ++p) {
        int32_t& c = group_[p - begin];
        // Two mates that both pass at a position give c = 2: depth rises by 1 and the overlap
        // exclusion by 1. If only one passes, c is 1 and nothing is lost to overlap.
        if (c >= 1) {
          depth_[p - begin] += 1;
          v[WgsMetrics::kExcOverlap] += c - 1;
        }
        // Has to return to zero at every position, because the next name group uses the same array
        // without clearing it.
        c = 0;
      }
    }
    at = last;
  }

  const int32_t cap = param.coverageCap;
  for (size_t w = 0; w < size_t(n); ++w) {
    if (!countable(ref_[w])) continue;
    int32_t d = depth_[w];
    // With a cap of 250, a depth of 300 charges 50 bases to the cap exclusion and is counted in
    // bin 250.
    if (d > cap) {
      v[WgsMetrics::kExcCapped] += d - cap;
      d = cap;
    }
    bump(metrics_.depthHistogram, size_t(d));
    // A depth of 12 counts towards 1, 5 and 10 and stops at 15. The capped depth is used, so
    // thresholds above the cap stay at 0.
    for (int t = 0; t < 14 && d >= WgsMetrics::kThresholds[t]; ++t) v[WgsMetrics::kPct1 + t] += 1;
    bump(metrics_.unfilteredDepthHistogram, size_t(std::min(unfiltered_[w], cap)));
  }
}

// Counts reserved capacity, not just used entries, at 8 bytes per histogram count.
uint64_t WgsMetricsAlgo::Result::size() const {
  return sizeof(*this) + 8 * (metrics.baseQualityHistogram.capacity() + metrics.unfilteredDepthHistogram.capacity() +
                              metrics.depthHistogram.capacity());
}

namespace {
// A namespace-scope object, so its constructor registers the algo during static initialization
// without an explicit call.
TemplateAlgoBuilder<WgsMetricsAlgo> registerWgsMetricsAlgo("WgsMetricsAlgo", "Metrics");
}  // namespace
