/*
 * Collects read depth per locus, interval and gene in histograms and writes them as tab-separated
 * reports, one set per partition of the read groups. The constructor parses the options, builds
 * the depth bins and partitions, declares the outputs and opens the per-locus file. The results of
 * the engines go to merge(), which gathers them per interval; when the interval changes, the
 * finished one is added to the totals and passed to closeInterval(). finish() closes the last
 * interval and writes the reports from those shared accumulators, so it must come after the last
 * merge().
 */
#include "algo/metrics/CoverageMetrics.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

#include "algo/AlgoBuilder.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/RefSeqTable.h"

// The position of a word is its bit in a partition mask: sample is 1, readgroup 2, library 4,
// platform 8, center 16. The short names below and the values array in buildPartitions() must keep
// the same order.
const char* const kPartitionWords[kAttributes] = {"sample", "readgroup", "library", "platform", "center"};
const char* const kAttributeShortNames[kAttributes] = {"sm", "rg", "lb", "pl", "cn"};

namespace {


constexpr uint32_t kLockedFlags = 0x204;
// Larger histograms only cost memory without telling more.
constexpr int32_t kMaxHistogramHigh = 1000000;
// The bins of DepthBinning::binOf, the one below 0 and the one above the
// highest depth included.
constexpr int32_t kMaxHistogramBins = INT16_MAX - 1;

// The bin holding the quantile q: the first bin where the running count
// reaches N q.
size_t quantileBin(const DepthHistogram& h, double q) {
  // With bins {2, 3, 5}, count 10 and q 0.5 the target is 5; the running count goes 2, 5 and stops
  // at bin 1. An empty histogram has target 0 and gives bin 0.
  const double target = double(h.count) * q;
  if (!(target > 0)) return 0;
  double running = 0;
  for (size_t k = 0; k < h.bins.size(); ++k) {
    running += double(h.bins[k]);
    if (!(target > running)) return k;
  }
  // Reached only when the bins sum to less than the target; the last bin is then the answer.
  return h.bins.empty() ? 0 : h.bins.size() - 1;
}

// The text of a quartile: the edge after the quantile's bin ("1" for a
// histogram that never counted a locus, ">HIGH" past the last bin).
std::string granularQuantile(const DepthHistogram& h, double q) {
  if (!h.binning) return "1";
  // A histogram with a binning but no counted locus takes edge 1, the same as one whose quantile
  // lies in bin 0.
  const size_t r = !(double(h.count) * q > 0) ? 1 : quantileBin(h, q) + 1;
  if (r >= h.bins.size()) return ">" + std::to_string(h.binning->high);
  return std::to_string(h.binning->edge(r));
}

// Percent of loci in the bin of threshold t or above, plus 1e-12.
double percentAtOrAbove(const DepthHistogram& h, int32_t t) {
  // Covers genes that no interval reached, whose histograms have neither counts nor a binning; the
  // result prints as 0.0.
  if (h.count == 0 || !h.binning) return 1e-12;
  // The whole bin counts, even when t lies inside it. With edges 0, 10, 20 and t = 15, loci of
  // depth 10 to 14 are included as well.
  const size_t b = size_t(h.binning->bin(t));
  int64_t sum = 0;
  for (size_t i = b; i < h.bins.size(); ++i) sum += h.bins[i];
  return double(sum) * 100 / double(h.count) + 1e-12;
}

// The lower edge of the bin holding the median.
double binnedMedian(const DepthHistogram& h, const DepthBinning& binning) {
  return double(binning.edge(quantileBin(h, 0.5)));
}

// Turns counts per bin into counts of "this bin or above": {5, 3, 2} becomes {10, 5, 2}. Element 0
// is therefore the total of all bins.
std::vector<int64_t> suffixSums(const std::vector<int64_t>& bins) {
  std::vector<int64_t> s(bins.size(), 0);
  int64_t running = 0;
  for (size_t i = bins.size(); i-- > 0;) {
    running += bins[i];
    s[i] = running;
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------

void DepthBinning::build() {
  // Fills edges, the lower bound of each bin, and binOf, the bin of each depth. It may also change
  // low and binCount, so code that needs the values in force must read them after this call.
  edges.clear();
  if (logScale) {
    edges.push_back(0);
    // Edge 0 is already in the list, so a low of 0 would give a second, empty bin at 0.
    if (low == 0) low = 1;
    edges.push_back(low);
    // Edges grow by powers of ten counted from low. With low 1, high 1001 and 3 bins the step is
    // 1, and the edges are 0, 1, 1 + 1 = 2, 1 + 10 = 11 and 1001.
    const double step = std::log10(double(high - low)) / binCount;
    if (binCount > 1) {
      int32_t prev = low;
      for (int32_t j = 1; j <= binCount - 1; ++j) {
        const int32_t e = low + int32_t(std::trunc(std::pow(10.0, (j - 1) * step)));
        // Near low the powers grow by less than one depth, so truncation would repeat an edge;
        // prev + 1 keeps each inner edge above the one before. With the defaults (1, 500, 499
        // bins) this rule sets the pace, and the edges become 0, 1, 2, ... 500.
        prev = std::max(e, prev + 1);
        edges.push_back(prev);
      }
    }
    edges.push_back(high);
  } else {
    double step = double(high - low) / binCount;
    // A bin cannot be narrower than one depth. A range of 1 to 11 with 499 bins asked for is cut
    // to 10 bins of width 1.
    if (step < 1.0) {
      binCount = high - low;
      step = 1.0;
    }
    // The product is rounded, not the step, so errors do not add up and the last edge is high. For
    // 0 to 10 in 4 bins the step is 2.5 and the edges are 0, 2, 5, 8, 10, as rint takes halves to
    // the even number by default.
    for (int32_t i = 0; i <= binCount; ++i) edges.push_back(low + int32_t(std::rint(i * step)));
    // Gives depths below low a bin of their own, so that binOf can start at depth 0.
    if (low > 0) edges.insert(edges.begin(), 0);
  }
  // A lookup table indexed by depth. Edges 0, 1, 2, 11 give bin 0 for depth 0, bin 1 for depth 1,
  // bin 2 for depths 2 to 10 and bin 3 for depth 11.
  binOf.clear();
  for (size_t j = 0; j + 1 < edges.size(); ++j)
    for (int32_t d = edges[j]; d < edges[j + 1]; ++d) binOf.push_back(int16_t(j));
  // The entry for the last edge stands for the open bin that starts there. With 32766 bins there
  // can be 32768 edges, so the highest index is 32767, the largest an int16_t holds.
  binOf.push_back(int16_t(edges.size() - 1));
}

// Adds bin by bin, so both sides must use the same binning. An empty histogram takes over the
// other's bins, count and binning pointer, which is how presized but unused entries get their
// binning.
void DepthHistogram::combine(const DepthHistogram& other) {
  if (bins.empty()) {
    bins = other.bins;
    count = other.count;
    binning = other.binning;
    return;
  }
  if (bins.size() < other.bins.size()) bins.resize(other.bins.size(), 0);
  for (size_t i = 0; i < other.bins.size(); ++i) bins[i] += other.bins[i];
  count += other.count;
}

// Entries are matched by partition mask and then by position, so value v must mean the same
// partition value on both sides. Entries missing here are created empty and filled by combine().
// The method serves shards into intervals, intervals into totals and intervals into genes.
void CoverageAccumulator::add(const CoverageAccumulator& other) {
  lociCount += other.lociCount;
  depthSum += other.depthSum;
  for (const auto& kv : other.valueStats) {
    std::vector<PartitionValueStats>& mine = valueStats[kv.first];
    if (mine.size() < kv.second.size()) mine.resize(kv.second.size());
    for (size_t v = 0; v < kv.second.size(); ++v) {
      mine[v].histogram.combine(kv.second[v].histogram);
      mine[v].depthSum += kv.second[v].depthSum;
    }
  }
  for (const auto& kv : other.rankHistograms) {
    std::vector<DepthHistogram>& mine = rankHistograms[kv.first];
    if (mine.size() < kv.second.size()) mine.resize(kv.second.size());
    for (size_t k = 0; k < kv.second.size(); ++k) mine[k].combine(kv.second[k]);
  }
}

void CoverageAccumulator::clear() {
  lociCount = depthSum = 0;
  valueStats.clear();
  rankHistograms.clear();
}

// An estimate: it counts the reserved capacity of the bins at 8 bytes each plus a flat 64 bytes
// per histogram, and leaves out the map nodes.
uint64_t CoverageAccumulator::bytes() const {
  uint64_t b = sizeof(*this);
  for (const auto& kv : valueStats)
    for (const auto& v : kv.second) b += sizeof(v) + 8 * v.histogram.bins.capacity() + 64;
  for (const auto& kv : rankHistograms)
    for (const auto& h : kv.second) b += sizeof(h) + 8 * h.bins.capacity() + 64;
  return b;
}

// Joins the words in bit order, so the name does not depend on how the user ordered them:
// "library,sample" is mask 5 and gives "sample_library".
std::string partitionName(int32_t mask) {
  std::string name;
  for (int i = 0; i < kAttributes; ++i) {
    if (!(mask & (1 << i))) continue;
    if (!name.empty()) name += "_";
    name += kPartitionWords[i];
  }
  return name;
}

// Returns 0 on success, -1 for an unknown word and -2 when readgroup is combined with another
// word. The mask is written only on success.
int parsePartition(const std::string& text, int32_t* mask) {
  std::vector<std::string> pieces;
  size_t at = 0;
  for (;;) {
    const size_t comma = text.find(',', at);
    if (comma == std::string::npos) {
      // One trailing comma is accepted, as nothing follows it. An empty piece before a comma is
      // kept and fails the word lookup below, so "sample,,library" returns -1.
      if (at < text.size()) pieces.push_back(text.substr(at));
      break;
    }
    pieces.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  int32_t m = 0;
  for (const std::string& piece : pieces) {
    int bit = -1;
    for (int i = 0; i < kAttributes; ++i)
      if (piece == kPartitionWords[i]) bit = i;
    if (bit < 0) return -1;
    m |= 1 << bit;
  }
  // Bit 2 is readgroup, which is accepted only on its own. Naming it twice is harmless, because
  // the bits are combined with OR.
  if ((m & 2) && m != 2) return -2;
  *mask = m;
  return 0;
}

// ---------------------------------------------------------------------------

const OptionChoice kHistogramScales[] = {{"linear", 0}, {"log", 1}, {nullptr, 0}};

using CoverageRow = OptionRows<CoverageMetrics>;
using C = CoverageMetrics;
// Each row ties an option to the member it fills. The histogram rows write straight into binning_,
// whose edges do not exist until the constructor calls build(). Thresholds and partitions are
// lists without a default here; the constructor adds one when they are still empty after parsing.
const OptionDef CoverageMetrics::kOptions[] = {
    // -1 (the default) and 0 keep every read.
    CoverageRow::number<&C::minMapQual_>("min_map_qual", "Minimum mapping quality (default: -1)")
        .range(-1, 255)
        .byDefault("-1"),
    CoverageRow::number<&C::maxMapQual_>("max_map_qual", "Maximum mapping quality (default: 2147483647)")
        .atLeast(0)
        .byDefault("2147483647"),
    CoverageRow::number<&C::minBaseQual_>("min_base_qual", "Minimum base quality (default: -1)")
        .range(-1, 255)
        .byDefault("-1"),
    CoverageRow::number<&C::maxBaseQual_>("max_base_qual", "Maximum base quality (default: 127)")
        .atLeast(0)
        .byDefault("127"),
    // Overlapping mates: 0 both count, 1 the first only, any other value
    // (2) once where they agree.
    CoverageRow::number<&C::countType_>("count_type", "Count type for overlapping reads (default: 0)").byDefault("0"),
    CoverageRow::text<&C::geneListPath_>("gene_list", "Gene list file").input(),
    CoverageRow::flag<&C::repeatTranscripts_>("overlapping_transcript_count_multiple"),
    CoverageRow::flag<&C::printBaseCounts_>("print_base_counts", "Print base counts to per-locus output"),
    CoverageRow::flag<&C::omitBaseOutput_>("omit_base_output", "Skip output at each base"),
    CoverageRow::flag<&C::omitLocusStat_>("omit_locus_stat", "Skip statistics per locus"),
    CoverageRow::flag<&C::omitIntervalStat_>("omit_interval_stat", "Skip statistics per interval"),
    CoverageRow::flag<&C::omitSampleStat_>("omit_sample_stat", "Skip statistics per sample"),
    CoverageRow::flag<&C::includeRefN_>("include_ref_N", "Include sites with reference set to N"),
    CoverageRow::flag<&C::ignoreDelSites_>("ignore_del_sites", "Ignore sites in deletions"),
    CoverageRow::flag<&C::includeDel_>("include_del", "Include deletions. Also add deletion counts"),
    CoverageRow::call<&C::addPartition>(
        "partition", 1,
        "Partition: readgroup or comma separated combination of\nsample, platform, library, center (default: sample)"),
    // Depths.
    CoverageRow::number<&C::covThresholds_>("cov_thresh", "Percent coverage threshold in statistics").atLeast(0),
    // Degenerate bins (no bin, an upper bound not above the lower one) would
    // make every statistic meaningless; larger histograms only cost memory.
    CoverageRow::number<&C::binning_, &DepthBinning::low>("histogram_low", "Histogram lowest depth (default: 1)")
        .range(0, kMaxHistogramHigh - 1)
        .byDefault("1"),
    CoverageRow::number<&C::binning_, &DepthBinning::high>("histogram_high", "Histogram highest depth (default: 500)")
        .range(1, kMaxHistogramHigh)
        .byDefault("500"),
    // A depth's bin is kept in 16 bits.
    CoverageRow::number<&C::binning_, &DepthBinning::binCount>("histogram_bin_count",
                                                                 "Histogram bin count for depth (default: 499)")
        .countUpTo(kMaxHistogramBins)
        .byDefault("499"),
    CoverageRow::choice<&C::binning_, &DepthBinning::logScale>(
        "histogram_scale", kHistogramScales, "Histogram bin value scale: log or linear (default: log)")
        .byDefault("log")
        .invalidText("{owner}: unknown histogram_scale {value}"),
    CoverageRow::converted<readFlagMaskOption, &C::readFlagMask_>("read_flag_mask").value(kLockedFlags),
    endOfOptions(),
};

// Turns the codes of parsePartition() into exceptions that name the algorithm and the rejected
// text.
void CoverageMetrics::addPartition(const char* value) {
  int32_t mask = 0;
  const int r = parsePartition(value, &mask);
  if (r == -1) throw std::invalid_argument(name() + ": unknown partition " + value);
  if (r == -2)
    throw std::invalid_argument(name() + ": unsupported partition " + value +
                                ", readdgroup cannot combine with the others");
  // "sample,library" and "library,sample" both give mask 5. Keeping it twice would make two
  // partitions that write files of the same names.
  if (std::find(partitionMasks_.begin(), partitionMasks_.end(), mask) == partitionMasks_.end())
    partitionMasks_.push_back(mask);
}

CoverageMetrics::CoverageMetrics(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  // In help mode nothing is parsed or opened. locusFile_ is not set on this path, and finish()
  // returns at once when it is null.
  if (helpMode()) {
    printUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
               "         --algo %s [algo_options] depth\n\n",
               table);
    return;
  }
  const std::vector<std::string> outputs = table.parse(name(), argc, argv, this);
  // Degenerate bins (no bin, an upper bound not above the lower one) would
  // make every statistic meaningless.
  if (binning_.high <= binning_.low)
    throw std::invalid_argument(name() + ": histogram_high " + std::to_string(binning_.high) +
                                " must be above histogram_low " + std::to_string(binning_.low));
  // Needs the parsed values and the check above. The interval histograms later hold the address of
  // binning_, so it must not be rebuilt or moved once counting has begun.
  binning_.build();
  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(name() + ": extra argument after output");
  outputPath_ = outputs[0];
  // The output is the first of a family of files named after it.
  if (!OutputFiles::namesFilesBeside(OutputFiles::streamOf(outputPath_)))
    throw std::invalid_argument(dashOutputRefusal("the output names the summary files written beside it "
                                                  "(OUT.sample_summary, ...); give a name instead, e.g. cov",
                                                  outputPath_));
  if (!geneListPath_.empty()) {
    geneTable_.reset(new RefSeqTable);
    if (!loadRefSeqTranscripts(*geneTable_, geneListPath_.c_str()))
      throw std::invalid_argument(name() + ": failed to load " + geneListPath_);
  }
  // The reference and the reads are both required; the nested test only chooses a message that
  // names everything that is absent.
  if (!ctx->reference) {
    if (ctx->reads) throw std::invalid_argument(formatError("%s: Missing reference", name().c_str()));
    throw std::invalid_argument(formatError("%s: Missing reference and bam input", name().c_str()));
  }
  if (!ctx->reads) throw std::invalid_argument(formatError("%s: Missing bam input", name().c_str()));
  if (covThresholds_.empty()) covThresholds_.push_back(15);
  // Mask 1 is the sample partition.
  if (partitionMasks_.empty()) partitionMasks_.push_back(1);
  // Sorting makes the column order of the per-locus file independent of the order in which the
  // partitions were given.
  std::sort(partitionMasks_.begin(), partitionMasks_.end());
  buildPartitions();

  if (geneTable_) {
    // Record 0 collects the intervals that hit no gene, so the gene with index g is at g + 1.
    // closeInterval() relies on the same shift.
    geneRecords_.resize(geneTable_->genesByIndex().size() + 1);
    geneRecords_[0].name = "UNKNOWN";
    for (size_t g = 0; g < geneTable_->genesByIndex().size(); ++g)
      geneRecords_[g + 1].name = geneTable_->genesByIndex()[g]->name;
    // Sizing the values up front gives a gene that no interval reaches its full set of columns,
    // with zeros, in the gene summary.
    for (GeneCoverage& record : geneRecords_)
      for (const Partition& p : partitions_) record.accumulator.valueStats[p.mask].resize(p.valueNames.size());
  }

  // Every file the run may write is known now: one that cannot be written,
  // or that is another output of the run, is refused before the work.
  OutputFiles& files = OutputFiles::run();
  files.declare(name(), outputPath_);
  for (const Partition& p : partitions_) {
    // These kinds must match the names that the writing methods pass to outputFileName(), and each
    // omit flag must cover the same files here as it does there.
    std::vector<const char*> kinds;
    if (!omitSampleStat_) kinds.insert(kinds.end(), {"summary", "statistics"});
    if (!omitLocusStat_) kinds.insert(kinds.end(), {"cumulative_coverage_counts", "cumulative_coverage_proportions"});
    if (!omitIntervalStat_) kinds.insert(kinds.end(), {"interval_summary", "interval_statistics"});
    if (geneTable_) kinds.push_back("gene_summary");
    for (const char* kind : kinds) files.declare(name(), outputFileName(p.mask, kind));
  }
  // Created even when per-base output is omitted, since an open locusFile_ also tells finish()
  // that there is a run to complete.
  locusFile_ = create(outputPath_);
  if (!omitBaseOutput_) {
    // The averages of all partitions come first, then the columns of each value. For one sample
    // partition with values A and B the header is Locus, Total_Depth, sample_Average_Depth,
    // A_Depth, B_Depth.
    std::string header = "Locus\tTotal_Depth";
    for (const Partition& p : partitions_) header += "\t" + partitionName(p.mask) + "_Average_Depth";
    for (const Partition& p : partitions_) {
      for (const std::string& v : p.valueNames) {
        header += "\t" + v + "_Depth";
        if (printBaseCounts_) header += "\t" + v + "_base_counts";
      }
    }
    header += "\n";
    fwrite(header.data(), 1, header.size(), locusFile_);
  }
}

// Releases the files still open when a run ends before finish() completes. finish() clears each
// pointer before closing its file, so none is closed twice.
CoverageMetrics::~CoverageMetrics() {
  if (locusFile_) fclose(locusFile_);
  for (auto& kv : intervalSummaryFiles_)
    if (kv.second.file) fclose(kv.second.file);
}

// Works in two passes: first each read group becomes a tuple of attribute indexes, then for each
// partition the read groups with equal masked tuples are joined into one value.
void CoverageMetrics::buildPartitions() {
  const MergedBamHeader& header = ctx_->reads->header();
  std::map<std::string, int32_t> seen[kAttributes];
  for (const ReadGroupInfo& rg : header.readGroups) {
    const char* values[kAttributes] = {rg.sample, rg.id, rg.library, rg.platform, rg.center};
    ReadGroupKey key;
    for (int a = 0; a < kAttributes; ++a) {
      // -1 marks an attribute the read group does not have. Such read groups still form a value of
      // their own, shown as "null" in its name.
      key.attr[a] = -1;
      if (!values[a]) continue;
      // Emplace leaves a known string at its old index, so distinct strings are numbered in order
      // of first appearance.
      auto ins = seen[a].emplace(values[a], int32_t(attributeValues_[a].size()));
      if (ins.second) attributeValues_[a].push_back(values[a]);
      key.attr[a] = ins.first->second;
    }
    // Keys are stored at the read group's own index so that they can be looked up by it; one with
    // a negative index goes to the end.
    const size_t at = rg.index >= 0 ? size_t(rg.index) : readGroupKeys_.size();
    if (readGroupKeys_.size() <= at) readGroupKeys_.resize(at + 1);
    readGroupKeys_[at] = key;
  }
  for (int32_t mask : partitionMasks_) {
    Partition p;
    p.mask = mask;
    // Each value is the masked tuple of attribute indexes; values sort by it.
    std::map<std::vector<int32_t>, int32_t> firstReadGroup;
    std::vector<std::vector<int32_t>> tuples(readGroupKeys_.size());
    for (size_t r = 0; r < readGroupKeys_.size(); ++r) {
      for (int a = 0; a < kAttributes; ++a)
        if (mask & (1 << a)) tuples[r].push_back(readGroupKeys_[r].attr[a]);
      // Emplace keeps the first read group of each tuple, which later represents the value and
      // supplies its name.
      firstReadGroup.emplace(tuples[r], int32_t(r));
    }
    std::map<std::vector<int32_t>, int32_t> valueIndex;
    // The map is walked in tuple order, and this fixes the value numbers. Read groups of samples
    // A, B, A have tuples {0}, {1}, {0}; the values are 0 for A and 1 for B, and valueOf becomes
    // 0, 1, 0.
    for (const auto& kv : firstReadGroup) {
      valueIndex[kv.first] = int32_t(p.valueReadGroup.size());
      p.valueReadGroup.push_back(kv.second);
      p.valueNames.push_back(partitionValueName(mask, readGroupKeys_[size_t(kv.second)]));
    }
    for (size_t r = 0; r < readGroupKeys_.size(); ++r) p.valueOf.push_back(valueIndex[tuples[r]]);
    partitions_.push_back(std::move(p));
  }
}

std::string CoverageMetrics::partitionValueName(int32_t mask, const ReadGroupKey& key) const {
  auto value = [&](int a) { return key.attr[a] < 0 ? std::string("null") : attributeValues_[a][size_t(key.attr[a])]; };
  // The sample leads the name whatever the mask. For a library partition, sample S and library L1
  // give "S_lb_L1", where S belongs to the first read group of that library.
  std::string name = value(0);
  for (int a = 1; a < kAttributes; ++a)
    if (mask & (1 << a)) name += std::string("_") + kAttributeShortNames[a] + "_" + value(a);
  return name;
}

// For output "cov", mask 5 and kind "summary" the name is "cov.sample_library_summary".
std::string CoverageMetrics::outputFileName(int32_t mask, const std::string& kind) const {
  return outputPath_ + "." + partitionName(mask) + "_" + kind;
}

// Callers pass masks taken from the accumulators, which should all belong to partitions_; an
// unknown one is a programming error, hence the logic_error.
const Partition& CoverageMetrics::partition(int32_t mask) const {
  for (const Partition& p : partitions_)
    if (p.mask == mask) return p;
  throw std::logic_error("CoverageMetrics: unknown partition");
}

std::unique_ptr<Algo::Engine> CoverageMetrics::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

// Does not return null: a failed open throws. The caller owns the file and should end it with
// close() so that errors are reported.
FILE* CoverageMetrics::create(const std::string& path) const {
  // Outputs of the run, declared as it was set up: a failed run leaves none
  // of them, and no earlier file truncated.
  FILE* f = OutputFiles::run().fopenToWrite(path, "w");
  if (!f)
    throwFileFailure<std::invalid_argument>(path, errno,
                                            name() + ": cannot open file " + path + ", " + strerror(errno));
  return f;
}

// Buffered data may reach the disk only on closing, so a full disk can show up here first. The
// error is thrown and not dropped.
void CoverageMetrics::close(FILE* file, const std::string& path) const {
  const int err = closeChecked(file);
  if (err) throwFileFailure(path, err, formatError("Failed to close file %s: %s\n", path.c_str(), strerror(err)));
}

// ---------------------------------------------------------------------------

void CoverageMetrics::merge(const Shard& shard, std::unique_ptr<Algo::Result> result) {
  // The per-locus text is appended as it arrives, so results must come in output order. Those of
  // one interval must also follow each other, because a different interval closes the current one
  // for good.
  auto* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  static ProfileCounter* counter = getProfileCounter("CoverageMetrics::merge");
  ProfileTimer timer(counter);
  if (r->part) {
    std::unique_ptr<IOHandle> in = r->part->reader();
    if (!in)
      throwFileFailure<std::invalid_argument>(
          r->part->name(), errno, name() + ": cannot open file " + r->part->name() + ", " + strerror(errno));
    char buffer[65536];
    int64_t n;
    while ((n = in->read(buffer, sizeof buffer)) > 0) {
      if (fwrite(buffer, 1, size_t(n), locusFile_) != size_t(n)) {
        // Saved first, since building the message may change errno.
        const int err = errno;
        throwFileFailure(
            outputPath_, err,
            formatError("%s: Failed to write to file %s: %s\n", name().c_str(), outputPath_.c_str(), strerror(err)));
      }
    }
    if (n < 0)
      throw std::runtime_error(formatError("%s: Failed to read file %s: %s\n", name().c_str(),
                                           r->part->name().c_str(), in->strerror()));
    // The reader is released before the part it reads from is removed.
    in.reset();
    r->part->remove();
  }
  // Shards cut from one work interval share its bounds and so end up in one row. Without a work
  // interval the shard's own range is used. The member length is taken as the end position here,
  // as the counterpart of shard.end.
  Interval interval;
  if (shard.workInterval) {
    interval.contig = shard.workInterval->name ? shard.workInterval->name : "";
    interval.begin = shard.workInterval->begin;
    interval.end = shard.workInterval->length;
  } else {
    interval.contig = shard.contig ? shard.contig : "";
    interval.begin = shard.begin;
    interval.end = shard.end;
  }
  if (!currentInterval_) currentInterval_.reset(new Interval(interval));
  const bool same = currentInterval_->contig == interval.contig && currentInterval_->begin == interval.begin &&
                    currentInterval_->end == interval.end;
  if (same) {
    intervalAccumulator_.add(r->accumulator);
  } else {
    // Both calls read the finished interval's accumulator, so they must come before it is replaced
    // by the new result.
    totals_.add(intervalAccumulator_);
    closeInterval(*currentInterval_, intervalAccumulator_);
    intervalAccumulator_ = std::move(r->accumulator);
    *currentInterval_ = interval;
  }
}

void CoverageMetrics::finish() {
  if (!locusFile_) return;
  // An interval is otherwise closed only when the next one arrives, so the last one is closed
  // here, before the reports read the totals.
  if (currentInterval_) {
    totals_.add(intervalAccumulator_);
    closeInterval(*currentInterval_, intervalAccumulator_);
    currentInterval_.reset();
  }
  writeSummary();
  writeStatistics();
  writeCumulativeCoverage();
  for (auto& kv : intervalSummaryFiles_) {
    FILE* f = kv.second.file;
    // Cleared before close(), which may throw; the destructor would otherwise close the same file
    // again.
    kv.second.file = nullptr;
    close(f, kv.second.path);
  }
  writeIntervalStatistics();
  writeGeneSummary();
  FILE* f = locusFile_;
  locusFile_ = nullptr;
  close(f, outputPath_);
}

// ---------------------------------------------------------------------------

std::string CoverageMetrics::valueHeader(const Partition& p) const {
  // The order must match valueColumns(): total, mean, three quartiles, then one column per
  // threshold. One value with the single default threshold gives six columns.
  std::string out;
  for (const std::string& L : p.valueNames) {
    out += "\t" + L + "_total_cvg\t" + L + "_mean_cvg\t" + L + "_granular_Q1\t" + L + "_granular_median\t" + L +
           "_granular_Q3";
    for (int32_t t : covThresholds_) out += "\t" + L + "_%_above_" + std::to_string(t);
  }
  return out;
}

std::string CoverageMetrics::valueColumns(const std::vector<PartitionValueStats>& values, int64_t lociCount,
                                          bool byCount) const {
  std::string out;
  for (const PartitionValueStats& v : values) {
    const DepthHistogram& h = v.histogram;
    // Interval rows divide by the loci of the interval, gene rows by the loci counted in the
    // value's own histogram.
    const double denominator = double(byCount ? h.count : lociCount);
    // A zero sum gives 0 directly, which avoids 0 / 0 for a gene without loci. The 1e-12 lifts
    // exact halves: a mean of 0.125 prints as 0.13 instead of 0.12.
    const double mean = v.depthSum == 0 ? 0 : double(v.depthSum) / denominator + 1e-12;
    out += formatText("\t%ld\t%.2f\t%s\t%s\t%s", long(v.depthSum), mean, granularQuantile(h, 0.25).c_str(),
                      granularQuantile(h, 0.5).c_str(), granularQuantile(h, 0.75).c_str());
    for (int32_t t : covThresholds_) out += formatText("\t%.1f", percentAtOrAbove(h, t));
  }
  return out;
}

void CoverageMetrics::closeInterval(const Interval& interval, const CoverageAccumulator& acc) {
  for (const auto& kv : acc.valueStats) {
    const int32_t mask = kv.first;
    const std::vector<PartitionValueStats>& values = kv.second;
    std::vector<DepthHistogram>& ranks = intervalRankHistograms_[mask];
    // Made at the first interval, one histogram per rank, with as many ranks as the partition has
    // values.
    if (ranks.empty()) {
      ranks.resize(values.size());
      for (DepthHistogram& h : ranks) {
        h.bins.assign(binning_.size(), 0);
        h.binning = &binning_;
      }
    }
    std::vector<double> medians;
    for (const PartitionValueStats& v : values) medians.push_back(binnedMedian(v.histogram, binning_));
    // After the descending sort, rank r holds the highest depth that at least r + 1 values reach
    // as their median. Medians 30, 10, 20 become 30, 20, 10, so rank 1 records 20: two values have
    // a median of 20 or more.
    std::sort(medians.begin(), medians.end(), [](double a, double b) { return a > b; });
    for (size_t r = 0; r < medians.size() && r < ranks.size(); ++r) {
      ranks[r].bins[size_t(binning_.bin(int64_t(medians[r])))] += 1;
      ranks[r].count += 1;
    }
    if (omitIntervalStat_) continue;
    OpenFile& out = intervalSummaryFiles_[mask];
    // Opened at the first closed interval, which also writes the header once; the file then stays
    // open until finish().
    if (!out.file) {
      out.path = outputFileName(mask, "interval_summary");
      out.file = create(out.path);
      const std::string header = "Target\ttotal_coverage\taverage_coverage" + valueHeader(partition(mask)) + "\n";
      fwrite(header.data(), 1, header.size(), out.file);
    }
    // The begin is printed plus one and the end as it is, so 99 and 200 appear as 100-200.
    std::string row = formatText("%s:%u-%u\t%ld\t%.2f", interval.contig.c_str(), interval.begin + 1, interval.end,
                                 long(acc.depthSum), double(acc.depthSum) / double(acc.lociCount) + 1e-12);
    row += valueColumns(values, acc.lociCount, false) + "\n";
    fwrite(row.data(), 1, row.size(), out.file);
  }
  if (!geneTable_) return;
  std::vector<const RefSeqGene*> genes;
  if (geneTable_->findGenes(interval.contig, int32_t(interval.begin), int32_t(interval.end), genes,
                            repeatTranscripts_)) {
    // Each gene found receives the numbers of the whole interval, not cut to the gene's bounds. An
    // interval with several genes counts in each, so the gene rows can add up to more than the
    // totals.
    for (const RefSeqGene* g : genes) geneRecords_[size_t(g->index) + 1].accumulator.add(acc);
  } else {
    geneRecords_[0].accumulator.add(acc);
  }
}

void CoverageMetrics::writeSummary() {
  if (omitSampleStat_) return;
  for (const auto& kv : totals_.valueStats) {
    const std::string path = outputFileName(kv.first, "summary");
    FILE* f = create(path);
    std::string text = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3";
    for (int32_t t : covThresholds_) text += "\t%_bases_above_" + std::to_string(t);
    text += "\n";
    const Partition& p = partition(kv.first);
    for (size_t v = 0; v < kv.second.size(); ++v) {
      const PartitionValueStats& s = kv.second[v];
      // The mean is taken over all loci of the run, while the quartiles and percentages below rest
      // on the value's own histogram.
      const double mean = s.depthSum == 0 ? 0 : double(s.depthSum) / double(totals_.lociCount) + 1e-12;
      text += formatText("%s\t%ld\t%.2f\t%s\t%s\t%s", p.valueNames[v].c_str(), long(s.depthSum), mean,
                         granularQuantile(s.histogram, 0.25).c_str(), granularQuantile(s.histogram, 0.5).c_str(),
                         granularQuantile(s.histogram, 0.75).c_str());
      for (int32_t t : covThresholds_) text += formatText("\t%.1f", percentAtOrAbove(s.histogram, t));
      text += "\n";
    }
    text += formatText("%s\t%ld\t%.2f\tN/A\tN/A\tN/A\n", "Total", long(totals_.depthSum),
                       double(totals_.depthSum) / double(totals_.lociCount) + 1e-12);
    fwrite(text.data(), 1, text.size(), f);
    close(f, path);
  }
}

void CoverageMetrics::writeStatistics() {
  if (omitSampleStat_) return;
  const size_t m = binning_.size();
  for (const auto& kv : totals_.valueStats) {
    const std::string path = outputFileName(kv.first, "statistics");
    FILE* f = create(path);
    std::string text = "Source_of_reads";
    // There is one closed range per pair of neighboring edges and one open range at the end, which
    // matches the number of bins. Edges 0, 1, 2 give 0 to 1, 1 to 2 and 2 to inf.
    for (size_t j = 1; j < m; ++j) text += formatText("\tfrom_%d_to_%d)", binning_.edge(j - 1), binning_.edge(j));
    text += formatText("\tfrom_%d_to_inf\n", binning_.edge(m - 1));
    const Partition& p = partition(kv.first);
    for (size_t v = 0; v < kv.second.size(); ++v) {
      text += "sample_" + p.valueNames[v];
      for (int64_t b : kv.second[v].histogram.bins) text += "\t" + std::to_string(b);
      text += "\n";
    }
    fwrite(text.data(), 1, text.size(), f);
    close(f, path);
  }
}

void CoverageMetrics::writeCumulativeCoverage() {
  if (omitLocusStat_) return;
  const size_t m = binning_.size();
  std::string header;
  for (size_t i = 0; i < m; ++i) header += "\tgte_" + std::to_string(binning_.edge(i));
  header += "\n";
  for (const auto& kv : totals_.rankHistograms) {
    const std::string path = outputFileName(kv.first, "cumulative_coverage_counts");
    FILE* f = create(path);
    std::string text = header;
    for (size_t k = 0; k < kv.second.size(); ++k) {
      text += "NSamples_" + std::to_string(k + 1);
      // Each column counts its own bin and all higher ones, as the gte_ headings say, so a row
      // never rises from left to right.
      for (int64_t s : suffixSums(kv.second[k].bins)) text += "\t" + std::to_string(s);
      text += "\n";
    }
    fwrite(text.data(), 1, text.size(), f);
    close(f, path);
  }
  for (const auto& kv : totals_.valueStats) {
    const std::string path = outputFileName(kv.first, "cumulative_coverage_proportions");
    FILE* f = create(path);
    std::string text = header;
    const Partition& p = partition(kv.first);
    for (size_t v = 0; v < kv.second.size(); ++v) {
      text += p.valueNames[v];
      const std::vector<int64_t> s = suffixSums(kv.second[v].histogram.bins);
      // s[0] is the row's total, so bins {5, 3, 2} print as 1.00, 0.50, 0.20. With no bins the
      // loop does not run and s[0] is not read.
      for (int64_t x : s) text += formatText("\t%.2f", double(x) / double(s[0]));
      text += "\n";
    }
    fwrite(text.data(), 1, text.size(), f);
    close(f, path);
  }
}

// Reports the rank histograms that closeInterval() filled, so the last interval must be closed
// first. The suffix sum for rank k at an edge is the number of intervals where at least k + 1
// values have a binned median at that edge or above.
void CoverageMetrics::writeIntervalStatistics() {
  if (omitIntervalStat_) return;
  const size_t m = binning_.size();
  for (const auto& kv : intervalRankHistograms_) {
    const std::string path = outputFileName(kv.first, "interval_statistics");
    FILE* f = create(path);
    std::string text = "\t";
    for (size_t i = 0; i < m; ++i) text += "\tdepth>=" + std::to_string(binning_.edge(i));
    text += "\n";
    for (size_t k = 0; k < kv.second.size(); ++k) {
      text += "At_least_" + std::to_string(k + 1) + "_samples";
      for (int64_t s : suffixSums(kv.second[k].bins)) text += "\t" + std::to_string(s);
      text += "\n";
    }
    fwrite(text.data(), 1, text.size(), f);
    close(f, path);
  }
}

void CoverageMetrics::writeGeneSummary() {
  // The records exist only when a gene list was given. The first row is UNKNOWN, for intervals
  // outside the listed genes.
  if (geneRecords_.empty()) return;
  for (const Partition& p : partitions_) {
    const std::string path = outputFileName(p.mask, "gene_summary");
    FILE* f = create(path);
    std::string text = "Gene\ttotal_coverage\taverage_coverage" + valueHeader(p) + "\n";
    for (const GeneCoverage& record : geneRecords_) {
      const CoverageAccumulator& acc = record.accumulator;
      // A gene that no interval reached has no loci, so the division is skipped and 0 is printed.
      const double average = acc.depthSum == 0 ? 0 : double(acc.depthSum) / double(acc.lociCount) + 1e-12;
      text += formatText("%s\t%ld\t%.2f", record.name.c_str(), long(acc.depthSum), average);
      auto it = acc.valueStats.find(p.mask);
      if (it != acc.valueStats.end()) text += valueColumns(it->second, acc.lociCount, true);
      text += "\n";
    }
    fwrite(text.data(), 1, text.size(), f);
    close(f, path);
  }
}

namespace {
// The constructor of this object runs during static initialization, so no other code has to call
// it.
TemplateAlgoBuilder<CoverageMetrics> registerCoverageMetrics("CoverageMetrics", "Metrics");
}  // namespace
