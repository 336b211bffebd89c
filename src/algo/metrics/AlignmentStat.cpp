/*
 * Sums alignment statistics over reads and prints them as a table with one row per read category.
 * MultiCategroyReadMetric picks the category from the pairing flags and hands the read to that
 * category's AlignmentSummaryMetric, which adds to integer counters and two histograms. Partial
 * results are joined with merge; finalize then derives the rates, so it has to run after the last
 * merge and before getLines. PAIR gets no reads directly, as finalize fills it from the two paired
 * categories. The AlignmentStat constructor turns the adapter option into 16-mers and sets up the
 * metric with them.
 */
#include "algo/metrics/AlignmentStat.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/BAMRead.h"

namespace {

// What the options set: the adapter list.
struct AdapterOptions {
  std::vector<std::string> adapters = defaultAdapters();
};

constexpr int kKmer = 16;
constexpr uint8_t kHqMapq = 20;
constexpr uint8_t kQ20 = 20;

bool isNoCall(char b) { return b == 'N' || b == 'n' || b == '.'; }

// Works by ASCII distance: 'a' (97) becomes 'A' (65), while upper-case letters and '.' lie at or
// below 'Z' and stay. It is meant for base letters, not for arbitrary characters.
char upper(char c) { return c > 'Z' ? char(c - 32) : c; }

// Knows upper-case bases only; an 'N' or anything else gives 'N'.
char complement(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    default: return 'N';
  }
}

// Indexed by MultiCategroyReadMetric's Category, so the order must follow that enum.
const char* const kCategoryNames[] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};

}  // namespace

// The list is built on the first call and never freed, so the reference stays valid even while
// static objects are destroyed at exit.
const std::vector<std::string>& defaultAdapters() {
  static const std::vector<std::string>* adapters = new std::vector<std::string>{
      "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
      "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
      "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
      "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
      "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
      "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
  };
  return *adapters;
}

// Slides a 16-base window along each adapter: one of 17 bases gives 2 windows and so up to 4
// strings with the reverse complements, one shorter than 16 gives none. The set drops duplicates,
// so an adapter listed twice costs isAdapter no extra comparisons, and returns the k-mers sorted.
std::vector<std::string> adapterKmers(const std::vector<std::string>& adapters) {
  std::set<std::string> kmers;
  for (const std::string& a : adapters) {
    for (size_t s = 0; s + kKmer <= a.size(); ++s) {
      const std::string window = a.substr(s, kKmer);
      // Where an adapter has a run of N, windows covering two or more of them are dropped: two
      // differences already rule out a match, so a called read could not meet such a window.
      if (std::count(window.begin(), window.end(), 'N') > 1) continue;
      std::string rc(kKmer, 'N');
      for (int i = 0; i < kKmer; ++i) rc[size_t(i)] = complement(window[size_t(kKmer - 1 - i)]);
      kmers.insert(window);
      kmers.insert(rc);
    }
  }
  return std::vector<std::string>(kmers.begin(), kmers.end());
}

// ---------------------------------------------------------------------------

void AlignmentSummaryMetric::noCallCycles(const BAMRead& read) {
  // Cycles count from 1 in sequencing order. A reverse-strand read is stored turned around, so its
  // last stored base is cycle 1: with len 100, i = 99 gives 100 - 99 = 1 and i = 0 gives 100.
  const char* bases = read.bases();
  const int len = read.len;
  const bool reverse = read.flag & 0x10;
  for (int i = 0; i < len; ++i)
    if (isNoCall(bases[i])) ++cycles_[reverse ? len - i : i + 1];
}

// Compares the first 16 stored bases alone with each k-mer, letter by letter and case-sensitively.
// The inner loop stops at the second difference, so diff is below 2 exactly when the whole k-mer
// was compared with at most one difference.
bool AlignmentSummaryMetric::isAdapter(const BAMRead& read) const {
  if (read.len < kKmer) return false;
  const char* bases = read.bases();
  for (const std::string& k : settings_->adapterKmers) {
    int diff = 0;
    for (int i = 0; i < kKmer && diff < 2; ++i) diff += bases[i] != k[size_t(i)];
    if (diff < 2) return true;
  }
  return false;
}

// A candidate pair is whole when its reads lie on one contig, on opposite
// strands, facing each other within the maximum insert size, and the read
// has no supplementary alignment (SA); positions are compared as signed
// 64-bit numbers, the reverse read's 5' end being its last aligned base.
bool AlignmentSummaryMetric::isChimera(const BAMRead& read) const {
  if (bam_aux_find(&read.record, "SA")) return true;
  if ((read.flag & 0x9) != 0x1) return false;  // unpaired or mate unmapped: only SA counts
  if (std::llabs(int64_t(read.isize)) > settings_->maxInsertSize) return true;
  if (read.tid != read.mateTid) return true;
  const bool reverse = read.flag & 0x10;
  // Equal strand bits mean that both reads point the same way.
  if (reverse == bool(read.flag & 0x20)) return true;
  // end is one past the last aligned base, hence the - 1: with end 251 the 5' end is 250, and the
  // pair is whole if the mate starts at 249 or before.
  if (reverse) return !(int64_t(read.mateStart) < int64_t(read.end) - 1);
  // A forward read looks for its mate downstream, which a positive template length stands for; 0
  // or less makes the pair a chimera.
  return !(read.isize > 0);
}

// Each early return closes one class of reads, so the order of the tests decides which counters a
// read reaches. A read that fails the quality filter stops before pfReads, an unmapped one before
// pfReadsAligned. Both go through noCallCycles over all their bases, whereas a mapped read has its
// cycles counted in the block loop, over aligned bases only.
void AlignmentSummaryMetric::handleRead(const BAMRead* r, const std::string& slice, Locus sliceStart) {
  const BAMRead& read = *r;
  const uint16_t flag = read.flag;
  // Secondary and supplementary records are left out, so that a read with several alignments
  // counts once.
  if (flag & (0x100 | 0x800)) return;
  const int len = read.len;
  c_.totalReads += 1;
  c_.readLengthSum += len;
  if (flag & 0x200) {
    noCallCycles(read);
    return;
  }
  c_.pfReads += 1;
  if (bam_aux_to_int(bam_aux_find(&read.record, "XN")) == 1) c_.pfNoiseReads += 1;
  if (flag & 0x4) {
    if (isAdapter(read)) c_.adapterReads += 1;
    noCallCycles(read);
    return;
  }
  c_.pfReadsAligned += 1;
  if (!(flag & 0x10)) c_.forwardAlignedReads += 1;
  const uint8_t mapq = read.mapq;
  const bool hq = mapq >= kHqMapq;

  // Chimeras: a pair is judged when the mate's mapping quality (MQ), if
  // known, and the read's are both high; a read without a mapped mate when
  // its own is.
  bool candidate;
  if ((flag & 0x9) == 0x1) {
    c_.readsAlignedInPairs += 1;
    const uint8_t* mq = bam_aux_find(&read.record, "MQ");
    // Without an MQ tag the pair is a candidate whatever the read's own mapping quality; with one,
    // both qualities must reach kHqMapq.
    candidate = !mq || (hq && bam_aux_to_int(mq) >= kHqMapq);
  } else {
    candidate = hq;
  }
  if (candidate) {
    c_.chimeraCandidates += 1;
    if (isChimera(read)) c_.chimeras += 1;
  }
  if (hq) c_.pfHqAlignedReads += 1;

  // Aligned bases against the slice.
  const char* bases = read.bases();
  const uint8_t* quals = read.qual;
  const bool hasQuals = hasBaseQualities(read);
  const bool reverse = flag & 0x10;
  const Locus sliceEnd = sliceStart + Locus(slice.size());
  int64_t hqMismatches = 0;
  AlignmentBlock blk;
  // The end is cut to the slice, which keeps p - sliceStart below slice.size(). Nothing here
  // guards the lower side: the read must not start before sliceStart.
  initAlignmentBlocks(read, blk, read.start, std::min(read.end, sliceEnd), BLOCK_MATCH);
  while (nextAlignmentBlock(read, blk)) {
    int32_t i = blk.readBegin;
    // The test on i ends the walk at the read's last base, so a read of length 0 adds no aligned
    // bases.
    for (Locus p = blk.refBegin; p < blk.refEnd && i < len; ++p, ++i) {
      const char ref = upper(slice[p - sliceStart]), b = upper(bases[i]);
      const bool q20 = hasQuals && quals[i] >= kQ20;
      c_.pfAlignedBases += 1;
      c_.comparableBases += 1;
      if (hq) {
        c_.pfHqAlignedBases += 1;
        c_.comparableHqBases += 1;
        c_.pfHqAlignedQ20Bases += q20;
      }
      if (ref == b) {
        // A no-call facing an equal reference letter is no mismatch but still marks its cycle.
        // Against any other letter it is a mismatch and is marked below, so one base never marks
        // its cycle twice.
        if (isNoCall(bases[i])) ++cycles_[reverse ? len - i : i + 1];
        continue;
      }
      c_.mismatches += 1;
      hqMismatches += hq;
      ++cycles_[reverse ? len - i : i + 1];
    }
  }
  // Every mapped read that gets here adds one entry, also with 0 mismatches; a read below kHqMapq
  // adds to the entry for 0.
  ++mismatches_[hqMismatches];

  // Indels are counted per aligned base: a read without bases has neither.
  if (!read.hasBases()) return;
  // Takes the read's full extent, not the part cut to the slice, because counting indels needs no
  // reference bases. A block counts once whatever its length.
  initAlignmentBlocks(read, blk, read.start, read.end, BLOCK_INSERTION | BLOCK_DELETION);
  while (nextAlignmentBlock(read, blk)) c_.indels += 1;
}

// Adds the counters by walking both structs as arrays of int64_t. This needs Counters to hold
// int64_t fields only, with totalReads first; a field of another type must be added separately.
// Derived values are not merged, so finalize has to run again afterwards. An accumulator of
// another type makes the cast throw std::bad_cast.
void AlignmentSummaryMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const AlignmentSummaryMetric&>(other);
  int64_t* mine = &c_.totalReads;
  const int64_t* theirs = &o.c_.totalReads;
  for (size_t i = 0; i < sizeof(Counters) / sizeof(int64_t); ++i) mine[i] += theirs[i];
  for (const auto& kv : o.cycles_) cycles_[kv.first] += kv.second;
  for (const auto& kv : o.mismatches_) mismatches_[kv.first] += kv.second;
}

void AlignmentSummaryMetric::reset() {
  c_ = Counters{};
  d_ = Derived{};
  cycles_.clear();
  mismatches_.clear();
}

// Starts from cleared values and leaves the counters alone, so it can be repeated after further
// reads or merges. A rate whose denominator is 0 stays 0.
void AlignmentSummaryMetric::finalize() {
  d_ = Derived{};
  if (c_.totalReads == 0) return;
  const double total = double(c_.totalReads);
  // A cycle is bad when its no-calls and mismatches reach 80% of all reads counted, failed and
  // unmapped ones included: of 100 reads, 80 suffice and 79 do not.
  for (const auto& kv : cycles_)
    if (double(kv.second) / total >= 0.8) d_.badCycles += 1;
  d_.pctPfReads = double(c_.pfReads) / total;
  if (c_.pfReads > 0) d_.pctAdapter = double(c_.adapterReads) / double(c_.pfReads);
  d_.meanReadLength = double(c_.readLengthSum) / total;
  if (c_.pfReads > 0) d_.pctPfReadsAligned = double(c_.pfReadsAligned) / double(c_.pfReads);
  if (c_.pfReadsAligned > 0) {
    d_.pctReadsAlignedInPairs = double(c_.readsAlignedInPairs) / double(c_.pfReadsAligned);
    d_.strandBalance = double(c_.forwardAlignedReads) / double(c_.pfReadsAligned);
  }
  if (c_.chimeraCandidates > 0) d_.pctChimeras = double(c_.chimeras) / double(c_.chimeraCandidates);
  if (c_.comparableBases > 0) d_.pfMismatchRate = double(c_.mismatches) / double(c_.comparableBases);
  d_.pfHqMedianMismatches = histogramMedian(mismatches_);
  if (c_.comparableHqBases > 0) {
    // Weighting each mismatch count by its reads gives back the total of high-quality mismatches:
    // 7 reads with 0 and 3 reads with 2 make 6.
    double sum = 0;
    for (const auto& kv : mismatches_) sum += double(kv.first) * double(kv.second);
    d_.pfHqErrorRate = sum / double(c_.comparableHqBases);
  }
  if (c_.pfAlignedBases > 0) d_.pfIndelRate = double(c_.indels) / double(c_.pfAlignedBases);
}

// The 21 columns must keep the order and number of the values in getLines; both end in a tab.
void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1,
                "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\t"
                "PF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\t"
                "PF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\t"
                "READS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\tBAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\t"
                "PCT_ADAPTER\t");
}

void AlignmentSummaryMetric::getLines(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {formatText("%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", long(c_.totalReads), long(c_.pfReads),
                              d_.pctPfReads, long(c_.pfNoiseReads), long(c_.pfReadsAligned), d_.pctPfReadsAligned,
                              long(c_.pfAlignedBases)) +
                   formatText("%ld\t%ld\t%ld\t%lf\t%lf\t", long(c_.pfHqAlignedReads), long(c_.pfHqAlignedBases),
                              long(c_.pfHqAlignedQ20Bases), d_.pfHqMedianMismatches, d_.pfMismatchRate) +
                   formatText("%lf\t%lf\t%lf\t%ld\t%lf\t", d_.pfHqErrorRate, d_.pfIndelRate, d_.meanReadLength,
                              long(c_.readsAlignedInPairs), d_.pctReadsAlignedInPairs) +
                   formatText("%ld\t%lf\t%lf\t%lf\t", long(d_.badCycles), d_.strandBalance, d_.pctChimeras,
                              d_.pctAdapter)});
}

uint64_t AlignmentSummaryMetric::memoryBytes() const {
  // A map node holds its pair and about four pointers.
  return sizeof(*this) + (cycles_.size() + mismatches_.size()) * 48;
}

// ---------------------------------------------------------------------------

template <class Metric>
void MultiCategroyReadMetric<Metric>::handleRead(const BAMRead* read, const std::string& slice, Locus sliceStart) {
  // A paired read without the first-of-pair bit goes to SECOND_OF_PAIR, whether or not its own
  // second-of-pair bit is set.
  Category c = kUnpaired;
  if (read->flag & 0x1) c = read->flag & 0x40 ? kFirstOfPair : kSecondOfPair;
  categories_[c]->handleRead(read, slice, sliceStart);
}

template <class Metric>
void MultiCategroyReadMetric<Metric>::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const MultiCategroyReadMetric<Metric>&>(other);
  for (int i = 0; i < kCategories; ++i) categories_[i]->merge(*o.categories_[i]);
}

template <class Metric>
void MultiCategroyReadMetric<Metric>::reset() {
  for (auto& c : categories_) c->reset();
}

template <class Metric>
void MultiCategroyReadMetric<Metric>::finalize() {
  // Cleared first so that a repeated call does not count the pairs twice. PAIR is merged from
  // counts and histograms before it is finalized itself, since a median or a number of bad cycles
  // cannot be had from the two finished results.
  categories_[kPair]->reset();
  categories_[kPair]->merge(*categories_[kFirstOfPair]);
  categories_[kPair]->merge(*categories_[kSecondOfPair]);
  for (auto& c : categories_) c->finalize();
}

template <class Metric>
void MultiCategroyReadMetric<Metric>::getTitles(std::vector<std::string>& titles) const {
  std::vector<std::string> inner;
  categories_[kUnpaired]->getTitles(inner);
  // One title belongs to each output type, and getLines holds the rows to the same count.
  if (inner.size() != size_t(getNType())) throw std::runtime_error("inTitles.size() != nType");
  titles.clear();
  for (const std::string& t : inner) titles.push_back("CATEGORY\t" + t);
}

template <class Metric>
void MultiCategroyReadMetric<Metric>::getLines(std::vector<std::vector<std::string>>& lines) const {
  const size_t n = size_t(getNType());
  std::vector<std::vector<std::string>> inner[kCategories];
  for (int i = 0; i < kCategories; ++i) {
    categories_[i]->getLines(inner[i]);
    if (inner[i].size() != n) throw std::runtime_error("inTextOutput[i].size() != nType");
  }
  const bool paired = categories_[kFirstOfPair]->getCount() > 0;
  // Without first-of-pair reads the UNPAIRED row is printed even when empty, so the table always
  // has a row.
  const bool unpaired = categories_[kUnpaired]->getCount() > 0 || !paired;
  lines.assign(n, {});
  for (size_t s = 0; s < n; ++s) {
    auto add = [&](int c) {
      for (const std::string& row : inner[c][s]) lines[s].push_back(std::string(kCategoryNames[c]) + "\t" + row);
    };
    if (paired) {
      add(kFirstOfPair);
      add(kSecondOfPair);
      add(kPair);
    }
    if (unpaired) add(kUnpaired);
  }
}

template <class Metric>
int64_t MultiCategroyReadMetric<Metric>::getCount() const {
  // PAIR is left out because after finalize it repeats the reads of the two paired categories.
  return categories_[kUnpaired]->getCount() + categories_[kFirstOfPair]->getCount() +
         categories_[kSecondOfPair]->getCount();
}

template <class Metric>
uint64_t MultiCategroyReadMetric<Metric>::memoryBytes() const {
  uint64_t bytes = sizeof(*this);
  for (const auto& c : categories_) bytes += c->memoryBytes();
  return bytes;
}

// The member templates are defined in this source file, so a further Metric used elsewhere needs
// its own instantiation here.
template class MultiCategroyReadMetric<AlignmentSummaryMetric>;

// ---------------------------------------------------------------------------

const OptionDef AlignmentStat::kOptions[] = {
    // Each value replaces the whole list; an empty one leaves no adapter.
    OptionRows<AdapterOptions>::list<&AdapterOptions::adapters>(
        "adapter_seq", ",", "Comma separated list of adapters\n(default: 6 illumina adapters)"),
    endOfOptions("{owner}: invalid option ?"),
};

AlignmentStat::AlignmentStat(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  AdapterOptions options;
  Segment seg;
  seg.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
              "         --algo %s [algo_options] aln_metrics.txt\n\n";
  seg.options = kOptions;
  seg.quoteEmpty = true;
  // When parsing returns false, no metric is set up.
  if (!parseSegment(argc, argv, seg, &options)) return;
  AlignmentSummarySettings settings;
  settings.adapterKmers = adapterKmers(options.adapters);
  addFactory<MultiCategroyReadMetric<AlignmentSummaryMetric>>(settings);
}

namespace {
TemplateAlgoBuilder<AlignmentStat> registerAlignmentStat("AlignmentStat", "Metrics");
}  // namespace
