/*
 * Slides a fixed-size window along the reference, tallies how many windows and how many read
 * starts fall at each GC percentage, and turns the two into normalized coverage and dropout
 * figures per group of reads. The constructor builds the groups from the header before any metric
 * is made, because a metric sizes its counters from them. Within a shard, each step first extends
 * the table of window GC, counting new windows, and then looks its reads up in that table. Merging
 * adds raw counts only; the derived values come from finalize(), which has to run before either
 * table's rows are asked for.
 */
#include "algo/metrics/GCBias.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "base/FileRefusal.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/Profile.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"

const char* const kGCBiasLevels[4] = {"ALL_READS", "SAMPLE", "LIBRARY", "READ_GROUP"};
const char* const kGCBiasLevelNames[4] = {"All Reads", "Sample", "Library", "Read Group"};

namespace {


// GC percentages run from 0 to 100 inclusive, hence 101; this must match the array sizes in
// GCBiasGroupCounts.
constexpr int kGcValues = 101;

// Lower-case letters lie 32 above their capitals ('a' 97, 'A' 65); characters up to 'Z' pass
// unchanged.
char upper(char c) { return c > 'Z' ? char(c - 32) : c; }

}  // namespace

// Level 0 has no label here and would give "unknown", so buildGCBiasGroups tests for that level
// before comparing labels.
std::string gcBiasLabel(int level, const ReadGroupInfo* rg) {
  const char* value = nullptr;
  if (rg) {
    if (level == 1) value = rg->sample;
    if (level == 2) value = rg->library;
    if (level == 3) value = rg->platformUnit ? rg->platformUnit : rg->id;
  }
  return value ? value : "unknown";
}

// The order of the groups fixes their indexes in membership, in a metric's counts_ and in the
// output rows. Group 0 is the one for all reads and exists whatever levels were chosen.
void buildGCBiasGroups(GCBiasSettings& settings, const std::vector<const ReadGroupInfo*>& readGroups) {
  std::vector<GCBiasGroup>& groups = settings.groups;
  groups.clear();
  auto add = [&](int level, const std::string& label) {
    groups.push_back({level, false, label});
    // The duplicate-free twin directly follows its group and carries the same label, so the label
    // match below puts a read in both; addRead then drops duplicates from the twin.
    if (settings.alsoIgnoreDuplicates) groups.push_back({level, true, label});
  };
  add(0, "All Reads");
  for (int level = 1; level < 4; ++level) {
    // Level 0 was added above, so naming ALL_READS in the option neither adds nor removes a group.
    if (!settings.levels.count(kGCBiasLevels[level])) continue;
    std::set<std::string> seen;
    for (const ReadGroupInfo* rg : readGroups) {
      const std::string label = gcBiasLabel(level, rg);
      // Read groups sharing a label share one group: two lanes of sample S1 give a single SAMPLE
      // group.
      if (seen.insert(label).second) add(level, label);
    }
  }
  // Membership by read group, then for reads without one.
  settings.membership.assign(readGroups.size() + 1, {});
  // The extra round, r equal to the number of read groups, has a null read group labelled
  // "unknown". Reads without a read group therefore join a sample, library or read-group entry
  // only if some header read group was also labelled "unknown".
  for (size_t r = 0; r <= readGroups.size(); ++r) {
    const ReadGroupInfo* rg = r < readGroups.size() ? readGroups[r] : nullptr;
    for (size_t g = 0; g < groups.size(); ++g)
      if (groups[g].level == 0 || groups[g].label == gcBiasLabel(groups[g].level, rg))
        settings.membership[r].push_back(int(g));
  }
}

int32_t countMismatchesWithInsDel(const Read& read, const std::string& slice, Locus sliceStart) {
  // Clipping to the end of the slice keeps the index into it below within bounds.
  const Locus end = std::min<Locus>(read.end, sliceStart + Locus(slice.size()));
  const char* bases = read.bases();
  int32_t count = 0;
  AlignmentBlock blk;
  initAlignmentBlocks(read, blk, read.start, end, BLOCK_MATCH | BLOCK_INSERTION | BLOCK_DELETION);
  while (nextAlignmentBlock(read, blk)) {
    if (blk.kind == BLOCK_INSERTION) {
      // An insertion has no reference bases to compare, so its whole length counts as errors; a
      // deletion likewise counts its reference length.
      count += blk.readEnd - blk.readBegin;
    } else if (blk.kind == BLOCK_DELETION) {
      count += int32_t(blk.refEnd - blk.refBegin);
    } else {
      int32_t i = blk.readBegin;
      for (Locus p = blk.refBegin; p < blk.refEnd && i < read.len; ++p, ++i)
        count += upper(bases[i]) != upper(slice[p - sliceStart]);
    }
  }
  return count;
}

// Rolling works only if each call starts one position after the previous one with the same window
// length. From [10, 110) to [11, 111), the base at 110 is added and the one at 10 removed.
int32_t computeWindowGC(const std::string& slice, Locus sliceStart, Locus start, Locus end, GCWindowState& state) {
  auto tally = [](char c, int32_t sign, GCWindowState& s) {
    if (c == 'C' || c == 'G') s.gcCount += sign;
    if (c == 'N') s.nCount += sign;
  };
  if (state.restart) {
    state.restart = false;
    state.gcCount = state.nCount = 0;
    for (Locus p = start; p < end; ++p) tally(slice[p - sliceStart], 1, state);
  } else {
    tally(slice[end - 1 - sliceStart], 1, state);
    tally(state.firstBase, -1, state);
  }
  // The base that leaves on the next call is remembered here because the next step's slice may
  // begin after it.
  state.firstBase = slice[start - sliceStart];
  // The counts are already updated at this point, so a window rejected for its N bases does not
  // disturb the next ones. Accepted N bases stay in the divisor: 40 G or C and 4 N in 100 bases
  // give 40.
  if (state.nCount > 4) return -1;
  return std::min<int32_t>(state.gcCount * 100 / int32_t(end - start), 100);
}

// ---------------------------------------------------------------------------

GCBiasMetric::GCBiasMetric(const GCBiasSettings* settings)
    : settings_(settings), counts_(settings->groups.size()), status_(settings->groups.size(), 0) {}

void GCBiasMetric::handleRead(const BAMRead*, const std::string&, Locus) {
  throw std::runtime_error("Not support handleRead in GCBiasMetric");
}

// Windows belong to the reference, not to reads, so the groups share the same window counts. g
// must be 0 to 100; callers filter out -1.
void GCBiasMetric::addWindow(int g) {
  for (GCBiasGroupCounts& c : counts_) c.windows[g] += 1;
}

void GCBiasMetric::addRead(const Read& read, const std::string& slice, Locus sliceStart,
                           const std::vector<int8_t>& gc, Locus gcBase) {
  const std::vector<std::vector<int>>& membership = settings_->membership;
  // Starts at the last entry, the one for reads without a read group; an index outside the
  // header's range stays there too.
  size_t rgIndex = membership.size() - 1;
  if (read.readGroup && read.readGroup->index >= 0 && size_t(read.readGroup->index) < rgIndex)
    rgIndex = size_t(read.readGroup->index);
  const uint16_t flag = read.flag;
  if (read.len == 0) return;
  // With a window of 100, a forward read starting at 1000 looks up 1001, and a reverse read ending
  // at 1150 looks up 1050. Signed arithmetic lets a reverse read near the contig start go negative
  // and be turned away below.
  const int64_t lookup = flag & 0x10 ? int64_t(read.end) - settings_->windowSize : int64_t(read.start) + 1;
  int g = -1;
  if (!(flag & 0x4) && lookup >= 1 && lookup >= int64_t(gcBase) && lookup - int64_t(gcBase) < int64_t(gc.size()))
    g = gc[size_t(lookup - int64_t(gcBase))];
  // -1 means not computed yet. The mismatch count walks the alignment, so it is done once, for the
  // first group that needs it, and reused for the others.
  int32_t errors = -1;
  for (int index : membership[rgIndex]) {
    if (settings_->groups[size_t(index)].ignoreDuplicates && (flag & 0x400)) continue;
    GCBiasGroupCounts& c = counts_[size_t(index)];
    // True for unpaired reads and for the first of a pair, so a pair counts once: flag 0x43 masks
    // to 0x41 and counts, 0x83 masks to 0x01 and does not. It precedes the unmapped test, so
    // unmapped reads count as clusters.
    if ((flag & 0x41) != 0x01) c.totalClusters += 1;
    if (flag & 0x4) continue;
    c.alignedReads += 1;
    // A read without a usable window has already been counted as aligned, so alignedReads can
    // exceed the sum of reads[].
    if (g < 0) continue;
    if (errors < 0) errors = countMismatchesWithInsDel(read, slice, sliceStart);
    c.reads[g] += 1;
    c.bases[g] += read.len;
    c.errors[g] += errors;
  }
}

void GCBiasMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const GCBiasMetric&>(other);
  for (size_t i = 0; i < counts_.size() && i < o.counts_.size(); ++i) {
    GCBiasGroupCounts& c = counts_[i];
    const GCBiasGroupCounts& d = o.counts_[i];
    for (int g = 0; g < kGcValues; ++g) {
      c.windows[g] += d.windows[g];
      c.reads[g] += d.reads[g];
      c.bases[g] += d.bases[g];
      c.errors[g] += d.errors[g];
    }
    c.totalClusters += d.totalClusters;
    c.alignedReads += d.alignedReads;
  }
}

// Clears the counts and derived figures but carries the detail rows over, which makes a later
// finalizeGroup return -1 instead of computing them again.
void GCBiasMetric::reset() {
  for (GCBiasGroupCounts& c : counts_) {
    std::vector<GCBiasDetailRow> rows = std::move(c.detailRows);
    c = GCBiasGroupCounts();
    c.detailRows = std::move(rows);
  }
}

int GCBiasMetric::finalizeGroup(GCBiasGroupCounts& c) {
  // Existing rows mark the group as done, so a repeated finalize cannot append them twice.
  if (!c.detailRows.empty()) return -1;
  int64_t totalWindows = 0, totalReads = 0;
  for (int g = 0; g < kGcValues; ++g) {
    totalWindows += c.windows[g];
    totalReads += c.reads[g];
  }
  if (totalReads == 0) return 0;
  const double W = double(totalWindows), R = double(totalReads);
  // With no windows at all this is infinite, but it is used only for GC values or ranges that have
  // windows.
  const double mean = R / W;
  for (int g = 0; g < kGcValues; ++g) {
    if (c.windows[g] == 0) continue;
    GCBiasDetailRow row;
    row.gc = g;
    row.windows = c.windows[g];
    row.readStarts = c.reads[g];
    row.meanBaseQuality = 0;
    if (c.errors[g] > 0) {
      // Phred scale: 5 errors in 5000 bases is a rate of 0.001 and gives 30. Without errors the
      // logarithm is not taken and the quality stays 0.
      const double e = std::max(double(c.errors[g]) / double(c.bases[g]), 1e-20);
      row.meanBaseQuality = int32_t(std::lround(-10.0 * std::log10(e)));
    }
    // If the genome has 500 reads over 1000 windows, the mean is 0.5; 75 reads over 100 windows at
    // this GC then give 0.75 / 0.5 = 1.5.
    row.normalizedCoverage = (double(c.reads[g]) / double(c.windows[g])) / mean;
    row.errorBarWidth = std::sqrt(double(c.reads[g])) / double(c.windows[g]) / mean;
    c.detailRows.push_back(row);
  }
  c.atDropout = c.gcDropout = 0;
  for (const GCBiasDetailRow& row : c.detailRows) {
    // Percentage points by which the share of reads falls short of the share of windows: 10% of
    // windows but 7% of reads adds 3. Surpluses are ignored, not offset.
    const double d = (double(row.windows) / W - double(row.readStarts) / R) * 100;
    if (d <= 0) continue;
    if (row.gc > 50) c.gcDropout += d;
    if (row.gc <= 50) c.atDropout += d;
    // GC 50 belongs to both sides, so its shortfall is added to each dropout.
    if (row.gc == 50) c.gcDropout += d;
  }
  const int ranges[5][2] = {{0, 19}, {20, 39}, {40, 59}, {60, 79}, {80, 100}};
  for (int r = 0; r < 5; ++r) {
    double wr = 0, rr = 0;
    for (int g = ranges[r][0]; g <= ranges[r][1]; ++g) {
      if (c.windows[g] == 0) continue;
      wr += double(c.windows[g]);
      rr += double(c.reads[g]);
    }
    // Pools reads and windows before dividing, so GC values with more windows weigh more than in a
    // plain average of the rows.
    c.gcNormalizedCoverage[r] = wr == 0 ? 0 : rr / (wr * mean);
  }
  return 1;
}

void GCBiasMetric::finalize() {
  for (size_t i = 0; i < counts_.size(); ++i)
    if (finalizeGroup(counts_[i]) == 1) status_[i] = 1;
}

void GCBiasMetric::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1,
                "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\t"
                "ERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP\t");
}

// Level display name and reads used, as the rows of both tables begin.
std::string GCBiasMetric::rowStart(size_t group) const {
  const GCBiasGroup& g = settings_->groups[group];
  return std::string(kGCBiasLevelNames[g.level]) + "\t" + (g.ignoreDuplicates ? "UNIQUE" : "ALL") + "\t";
}

namespace {

// The SAMPLE, LIBRARY and READ_GROUP columns, each followed by a tab.
std::string labelColumns(const GCBiasGroup& g) {
  std::string out;
  // Only the column of the group's own level is filled: sample S1 gives "S1" and three tabs, the
  // all-reads group just three tabs.
  for (int level = 1; level < 4; ++level) out += (g.level == level ? g.label : std::string()) + "\t";
  return out;
}

// Rows are cut at 2047 characters, as a fixed buffer would.
std::string capped(std::string row) {
  if (row.size() > 2047) row.resize(2047);
  return row;
}

}  // namespace

void GCBiasMetric::getLines(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  for (size_t i = 0; i < counts_.size(); ++i) {
    if (status_[i] != 1) continue;
    const std::string start = rowStart(i), labels = labelColumns(settings_->groups[i]);
    for (const GCBiasDetailRow& r : counts_[i].detailRows)
      lines[0].push_back(capped(start + formatText("%d\t%ld\t%ld\t%d\t%lf\t%lf\t", r.gc, long(r.windows),
                                                   long(r.readStarts), r.meanBaseQuality, r.normalizedCoverage,
                                                   r.errorBarWidth) +
                                labels));
  }
}

void GCBiasMetric::getSummaryTitle(std::string& title) const {
  title =
      "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t"
      "GC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\tLIBRARY\tREAD_GROUP\t";
}

void GCBiasMetric::getSummaryLines(std::vector<std::string>& rows) const {
  rows.clear();
  for (size_t i = 0; i < counts_.size(); ++i) {
    if (status_[i] != 1) continue;
    const GCBiasGroupCounts& c = counts_[i];
    const double* nc = c.gcNormalizedCoverage;
    rows.push_back(capped(rowStart(i) +
                          formatText("%d\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t", settings_->windowSize,
                                     long(c.totalClusters), long(c.alignedReads), c.atDropout, c.gcDropout, nc[0],
                                     nc[1], nc[2], nc[3], nc[4]) +
                          labelColumns(settings_->groups[i])));
  }
}

uint64_t GCBiasMetric::memoryBytes() const {
  uint64_t bytes = sizeof(*this) + counts_.size() * (sizeof(GCBiasGroupCounts) + sizeof(int32_t));
  for (const GCBiasGroupCounts& c : counts_) bytes += c.detailRows.capacity() * sizeof(GCBiasDetailRow);
  return bytes;
}

// ---------------------------------------------------------------------------

using GCBiasRow = OptionRows<GCBias>;
const OptionDef GCBias::kOptions[] = {
    GCBiasRow::text<&GCBias::summaryPath_>("summary", "GCBias summary metrics file").files(),
    GCBiasRow::list<&GCBias::settings_, &GCBiasSettings::levels>(
        "accum_level", ",", "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}")
        .byDefault("ALL_READS"),
    GCBiasRow::flag<&GCBias::settings_, &GCBiasSettings::alsoIgnoreDuplicates>(
        "also_ignore_duplicates", "output metrics when only unique reads are used"),
    endOfOptions("GCBias: invalid option ?"),
};

GCBias::GCBias(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  Segment seg;
  seg.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
              "         --algo %s --summary gc_summary.txt gc_metrics.txt\n\n";
  seg.options = kOptions;
  seg.validate = [&]() {
    if (summaryPath_.empty()) throw std::invalid_argument(name() + ": missing option --summary");
  };
  seg.openMore = [&]() {
    if (!summary_.open(name(), summaryPath_))
      throwFileFailure<std::invalid_argument>(summaryPath_, errno,
                                              "cannot open file " + summaryPath_ + ", " + strerror(errno));
  };
  // Returning early leaves no metric registered, a case finish() and handleReads allow for by
  // testing metrics_.
  if (!parseSegment(argc, argv, seg, this)) return;
  summary_.write(commandLineText() + "\n");
  std::vector<const ReadGroupInfo*> readGroups;
  for (const ReadGroupInfo& rg : ctx->reads->header().readGroups) readGroups.push_back(&rg);
  // Must come before the factory is added, since the GCBiasMetric constructor takes its number of
  // counters from settings_.groups.
  buildGCBiasGroups(settings_, readGroups);
  addFactory<GCBiasMetric>(settings_);
}

void GCBias::finish() {
  if (summary_.isOpen() && !metrics_.empty()) {
    auto& metric = dynamic_cast<GCBiasMetric&>(*metrics_[0]);
    // Sets the statuses that getSummaryLines filters on; without it the summary would have a title
    // and no rows.
    metric.finalize();
    std::string title;
    std::vector<std::string> rows;
    metric.getSummaryTitle(title);
    metric.getSummaryLines(rows);
    std::string text = title + "\n";
    for (const std::string& r : rows) text += r + "\n";
    summary_.write(text + "\n");
    summary_.close(name());
  }
  ReadMetricsAlgo::finish();
}

std::unique_ptr<Algo::Engine> GCBias::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

GCBias::Engine::Engine(AlgoContext* ctx, GCBias* algo) : ReadMetricsAlgo::Engine(ctx, algo) {}

// Neither the table nor the rolling counts may cross into another shard, whose positions need not
// follow on and may lie on another contig.
void GCBias::Engine::beginShard() {
  ReadMetricsAlgo::Engine::beginShard();
  table_.clear();
  tableBase_ = 0;
  window_ = GCWindowState();
  restartTable_ = true;
}

// The table covers window starts [A, B + 1), A a window size before the
// step's first read (or its begin) and B the end of its reach, so that every
// read's lookup (start + 1 at most B) falls inside it; the slice reaches a
// window past it.
void GCBias::Engine::handleReads(const std::vector<Read*>& reads, const Step& step) {
  if (metrics_.empty()) return;
  GCBiasMetric& metric = static_cast<GCBiasMetric&>(*metrics_[0]);
  const Locus M = Locus(static_cast<GCBias*>(algo_)->settings().windowSize);
  Locus low = step.begin;
  if (!reads.empty()) low = std::min(low, reads.front()->start);
  low = std::max(low, step.lowerBound);
  // Reads start at low or later, so a reverse read's lookup, its end minus M, cannot fall before
  // low - M. Near the contig start the table begins at 0 instead.
  const Locus A = low >= M ? low - M : 0;
  const Locus B = std::max(step.end, step.sliceEnd);
  const Locus tableEnd = B + 1;

  gcSlice_.assign(tableEnd + M - A, '\0');
  const char* contig = ctx_->shard.contig;
  if (ctx_->reference && contig && strcmp(contig, "NO_COOR") != 0) {
    const int32_t n = ctx_->reference->getSequence(contig, A, tableEnd + M, &gcSlice_[0]);
    if (n < 0) throw std::runtime_error(std::string("cannot fetch ref in contig ") + contig);
    // Fewer bases than asked for can come back at the end of the contig; the shortened length then
    // stops the loop below.
    gcSlice_.resize(size_t(n));
  }
  const Locus L = Locus(gcSlice_.size());

  Locus i;
  // A table ending exactly at A can still be continued, because the next window follows its last
  // one. With a gap in between, the rolling counts would miss bases, so they start afresh.
  if (restartTable_ || tableBase_ + table_.size() < A) {
    restartTable_ = false;
    window_.restart = true;
    table_.assign(tableEnd - A, 0);
    i = A;
  } else {
    i = tableBase_ + Locus(table_.size());
    // Keeps the entries from A on and computes only the rest. If the old table covers [900, 2001)
    // and A is now 1900, 101 entries are kept and i resumes at 2001. The size never drops below
    // what is kept, even when this step ends earlier than the last. The copy relies on A not lying
    // before tableBase_.
    std::vector<int8_t> next(std::max(tableEnd - A, i - A), 0);
    std::copy(table_.begin() + (A - tableBase_), table_.end(), next.begin());
    table_.swap(next);
  }
  tableBase_ = A;

  const Shard& shard = ctx_->shard;
  // The second test is strict: in a contig of 1000 bases the last start taken is 899, whose window
  // ends at 999.
  for (; i < tableEnd && i + M < A + L; ++i) {
    const int32_t gc = computeWindowGC(gcSlice_, A, i, i + M, window_);
    table_[i - A] = int8_t(gc);
    // Starts outside the shard are in the table only for read lookups; counting them as well would
    // count them again in the neighbouring shard.
    if (gc != -1 && i >= shard.begin && i < shard.end && i != 0) metric.addWindow(gc);
  }

  static ProfileCounter* counter = getProfileCounter("gc_handle");
  ProfileTimer timer(counter);
  // Runs after the table is filled, since a read's lookup may reach the last window start of this
  // step.
  for (const Read* r : reads) metric.addRead(*r, gcSlice_, A, table_, tableBase_);
}

namespace {
TemplateAlgoBuilder<GCBias> registerGCBias("GCBias", "Metrics");
}  // namespace
