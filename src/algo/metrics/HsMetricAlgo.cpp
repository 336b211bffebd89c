/*
 * Measures how well aligned reads hit a set of bait and target intervals and reports the result as
 * two text tables. The algorithm's constructor loads both interval lists, works out territory,
 * genome size and GC content, and hands them in one shared block to a factory that makes the
 * accumulators. Each accumulator tallies reads in handleRead, can be folded into another by merge,
 * turns its tallies into ratios in finalize and prints them in getLines. finalize therefore has to
 * run after the last merge and before getLines. Per-target depths are keyed by the address of the
 * interval entry in the shared block, so only accumulators built on the same block can be merged.
 */
#include "algo/metrics/HsMetricAlgo.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "base/OptionTable.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/reference/FAHandle.h"

namespace {

// The two interval lists the options name.
struct HsLists {
  std::string targets, baits;
};


// The largest value an int16_t depth cell can hold. It also sizes the depth table in
// computeCoverageStats, which is indexed by depth without a bounds check.
constexpr int16_t kMaxDepth = 32767;
// One bin for every value of a uint8_t quality, so handleRead can index the histogram with a raw
// quality byte.
constexpr int kQualityBins = 256;
// The order is that of the PCT_TARGET_BASES columns in getTitles, as getLines prints
// depthFractions_ by index. A change here needs the same change there and in the loops that run to
// 8.
const int kDepthThresholds[8] = {1, 2, 10, 20, 30, 40, 50, 100};
// The order is that of the HS_PENALTY columns in getTitles; finalize fills penalties_ by the same
// index.
const int kPenaltyGoals[6] = {10, 20, 30, 40, 50, 100};

// The sum is formed in int, so it cannot wrap: 32767 + 1 stays 32767, and merging two full cells
// gives 65534 before the cut back to 32767.
void saturatingAdd(int16_t& depth, int add) { depth = int16_t(std::min<int>(kMaxDepth, int(depth) + add)); }

// A double as a default output stream prints it (six significant digits).
std::string streamDouble(double v) { return formatText("%g", v); }

// Owns the shared block while the accumulators it creates hold only a raw pointer to it, so the
// factory has to outlive them.
class HsMetricBuilder final : public ReadMetricsFactory {
 public:
  explicit HsMetricBuilder(std::unique_ptr<HsMetricShared> shared) : shared_(std::move(shared)) {}
  std::unique_ptr<ReadMetrics> create() const override { return std::unique_ptr<ReadMetrics>(new HsMetric(shared_.get())); }

 private:
  std::unique_ptr<HsMetricShared> shared_;
};

}  // namespace

// Takes the file name without its directory and last extension: "/data/x.y.list" gives "x.y". The
// directory is cut first so that a dot in a directory name is not mistaken for the extension; a
// name without a dot is kept whole.
std::string baitSetName(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

// Fills out with the entries that overlap the half-open range [s, e) once widened by pad on both
// sides. The cursor only moves forward, so calls for one contig need rising s; handleRead sets it
// back to 0 when the contig changes. Touching is not overlap: with pad 0, entry [100, 200) and
// read [200, 250) give max 200 and min 200, and the entry is left out.
void collectOverlappingIntervals(int32_t s, int32_t e, const IntervalEntries& entries, int32_t* cursor, int32_t pad,
                                 std::vector<const IntervalList::Entry*>& out) {
  out.clear();
  const int32_t n = int32_t(entries.size());
  // Sorted and disjoint, the entries' ends rise: the first one reaching s is
  // found by bisection. An accumulator is made per shard, its cursor at 0,
  // and a walk from there cost a shard all the entries before it.
  if (*cursor < n && int32_t(entries[size_t(*cursor)].end) + pad < s)
    *cursor = int32_t(std::partition_point(entries.begin() + *cursor, entries.end(),
                                           [&](const IntervalList::Entry& x) { return int32_t(x.end) + pad < s; }) -
                      entries.begin());
  // The walk uses its own index and leaves the cursor alone, because a later read may still
  // overlap the entries passed here.
  for (int32_t i = *cursor; i < n; ++i) {
    const IntervalList::Entry& x = entries[size_t(i)];
    // Signed arithmetic lets the widened begin drop below 0 near the contig start: begin 50 with
    // pad 250 gives -200 instead of wrapping.
    const int32_t b = int32_t(x.begin) - pad, end = int32_t(x.end) + pad;
    if (std::max(s, b) < std::min(e, end))
      out.push_back(&x);
    else if (b > e)
      break;
  }
}

// Estimates the number of distinct molecules X from n pairs of which c are unique, by solving c /
// X = 1 - exp(-n / X) with X = c * k. For n = 100 and c = 80 the root is k of about 2.69, and 215
// is returned. Without duplicates there is no finite solution, so the result is 0.
int64_t solveLibrarySize(int64_t pairs, int64_t uniquePairs) {
  const double n = double(pairs), c = double(uniquePairs);
  if (pairs - uniquePairs <= 0 || pairs <= 0) return 0;
  // At k = 1 this is exp(-n / c), above 0, and for large k it turns negative because n exceeds c.
  // The root therefore lies between lower and an upper that is widened tenfold until the sign
  // changes.
  auto f = [&](double k) { return c / (c * k) - 1 + std::exp(-n / (c * k)); };
  double lower = 1, upper = 100;
  while (f(upper) >= 0) upper *= 10;
  // Forty halvings shrink the bracket by a factor of 2^40. With no unique pairs f is NaN, both
  // loops still end, and the product with c = 0 returns 0.
  for (int i = 0; i < 40; ++i) {
    const double m = (lower + upper) * 0.5;
    const double y = f(m);
    if (y == 0) break;
    if (y > 0)
      lower = m;
    else
      upper = m;
  }
  return int64_t(c * (lower + upper) * 0.5);
}

// ---------------------------------------------------------------------------

HsMetric::HsMetric(const HsMetricShared* shared)
    : shared_(shared),
      baseQualityHistogram_(kQualityBins, 0),
      coverageHistogram_(size_t(shared->params.coverageCap) + 1, 0) {}

// The mate is not needed: what handleRead must know of it comes from the read's own mate fields,
// so both overloads give the same tallies.
void HsMetric::handleRead(const BAMRead* read, const std::string& slice, Locus sliceStart) {
  handleRead(read, nullptr, slice, sliceStart);
}

// Returns how many reference positions of this read its mate will cover, or 0 when this read is
// the one to be counted in full. Only a paired read with a mapped mate on the same contig,
// starting at or after this read, can give up bases, so at most one of two mates is clipped.
int64_t HsMetric::countMateOverlap(const Read& read) {
  if ((read.flag & 0x9) != 0x1 || read.tid != read.mateTid || read.mateStart < read.start) return 0;
  // When both mates start together, the first of pair (0x40) keeps its bases.
  if (read.mateStart == read.start && (read.flag & 0x40)) return 0;
  // The reference the read covers from its mate's start on: matched and
  // deleted positions, a block straddling the mate start taken from there.
  // Inserted bases have no reference position the mate could also cover.
  if (read.mateStart >= read.end) return 0;
  int64_t sum = 0;
  AlignmentBlock blk;
  initAlignmentBlocks(read, blk, read.mateStart, read.end, BLOCK_MATCH | BLOCK_DELETION);
  while (nextAlignmentBlock(read, blk))
    if (blk.refEnd > blk.refBegin) sum += int64_t(blk.refEnd) - int64_t(blk.refBegin);
  return sum;
}

// Tallies one read in stages: read counts, then bait overlap of aligned bases, then per-base
// target depth. Each filter returns at the point where the read stops counting, so moving a filter
// changes which totals include the read.
void HsMetric::handleRead(const BAMRead* r, const BAMRead*, const std::string&, Locus) {
  const Read& read = *r;
  const uint16_t F = read.flag;
  const HsMetricParams& params = shared_->params;
  // Secondary alignments are left out of every tally, including the total.
  if (F & 0x100) return;
  const bool supplementary = F & 0x800, duplicate = F & 0x400;
  // A supplementary alignment is a further piece of a read counted elsewhere, so it adds aligned
  // bases below but no read counts.
  if (!supplementary) {
    c_.totalReads += 1;
    if (!(F & 0x200)) {
      c_.pfReads += 1;
      c_.pfBases += read.len;
      if (!duplicate) c_.pfUniqueReads += 1;
    }
  }
  // Reads that are unmapped (0x4) or fail vendor quality checks (0x200) stop here, having added to
  // the read totals only.
  if (F & 0x204) return;

  // The read's targets and the baits within reach.
  const char* contig = read.contigName();
  const std::string contigName = contig ? contig : "";
  // The cursors point into one contig's entries and only advance, so they are meaningless on
  // another contig and start again from 0.
  if (contigName != cursorContig_) {
    cursorContig_ = contigName;
    targetCursor_ = baitCursor_ = 0;
  }
  targets_.clear();
  baits_.clear();
  const int32_t s = int32_t(read.start), e = int32_t(read.end);
  auto t = shared_->targetMap->find(contigName);
  if (t != shared_->targetMap->end()) collectOverlappingIntervals(s, e, t->second, &targetCursor_, 0, targets_);
  auto b = shared_->baitMap->find(contigName);
  if (b != shared_->baitMap->end())
    collectOverlappingIntervals(s, e, b->second, &baitCursor_, params.nearDistance, baits_);

  // Of the masked bits only paired (0x1) and first of pair (0x40) may be set, so both mates are
  // mapped and the pair is counted once, through its first read. These two counts are the input of
  // solveLibrarySize.
  if (!supplementary && (F & 0x4d) == 0x41 && !baits_.empty()) {
    c_.nearBaitPairs += 1;
    if (!duplicate) c_.nearBaitUniquePairs += 1;
  }

  // A read without bases counts as a read and aligns no base.
  int64_t aligned = 0, onBait = 0;
  size_t firstBait = 0;
  AlignmentBlock blk;
  initAlignmentBlocks(read, blk, read.start, read.end, BLOCK_MATCH);
  while (read.hasBases() && nextAlignmentBlock(read, blk)) {
    // Skipping blocks without a reference span also keeps the subtraction below from running
    // backwards.
    if (blk.refEnd <= blk.refBegin) continue;
    aligned += blk.refEnd - blk.refBegin;
    // Overlap with the baits themselves, not widened; the baits are sorted
    // and disjoint, and so are the blocks.
    while (firstBait < baits_.size() && baits_[firstBait]->end <= blk.refBegin) ++firstBait;
    for (size_t k = firstBait; k < baits_.size() && baits_[k]->begin < blk.refEnd; ++k)
      onBait += int64_t(std::min(blk.refEnd, baits_[k]->end)) - int64_t(std::max(blk.refBegin, baits_[k]->begin));
  }
  // Duplicates are included here, and this total is the denominator of the exclusion columns in
  // getLines.
  c_.pfBasesAligned += aligned;
  if (duplicate)
    exclusions_[kExcDupe] += double(aligned);
  else
    c_.pfUniqueBasesAligned += aligned;
  // The choice between near and off bait is made for the whole read. If it reaches no widened
  // bait, all its aligned bases are off bait; otherwise those not on a bait are near bait. A read
  // with block [100, 200) and bait [150, 400) adds 50 to on bait and 50 to near bait.
  if (baits_.empty()) {
    c_.offBaitBases += aligned;
  } else {
    c_.onBaitBases += onBait;
    c_.nearBaitBases += aligned - onBait;
  }
  // The bait tallies above include duplicates, while everything from here on, target depth
  // included, does not.
  if (duplicate) return;
  if (!supplementary) c_.pfUniqueReadsAligned += 1;
  // The read was already counted as unique and aligned, so a low mapping quality removes its bases
  // from the depths but not from that count.
  if (read.mapq < params.minMapQual) {
    exclusions_[kExcMapq] += double(aligned);
    return;
  }
  if (!read.hasBases()) return;

  // Overlapping mates: the bases of the read from its mate's start on are
  // counted once, through the mate; of two mates starting together, the one
  // not first of pair gives way whole (its overlap is its whole span).
  Locus limit = read.end;
  if (params.clipOverlappingReads) {
    // With a read on 100 to 200, no gaps and its mate starting at 160, the overlap is 40 and the
    // limit becomes 160. An overlap as long as the read sets the limit to its start, and the test
    // below then ends the work.
    const int64_t o = countMateOverlap(read);
    exclusions_[kExcOverlap] += double(o);
    if (o > 0) limit = o >= int64_t(read.end - read.start) ? read.start : Locus(int64_t(read.end) - o);
  }
  if (limit <= read.start) return;

  // Depth vectors of the read's targets, looked up once per read.
  Depths* high[8];
  Depths* low[8];
  // The first eight targets are kept in the arrays above and only further ones go to the vectors,
  // so a read with few targets puts no pointers on the heap. highAt and lowAt hide the split.
  const size_t nTargets = std::min<size_t>(targets_.size(), 8);
  std::vector<Depths*> highMore, lowMore;
  // Creates a target's zeroed depth vector on first use, one cell per position. Inserting into a
  // std::map does not move its other elements, so the returned pointers stay valid while further
  // targets are added.
  auto depthsOf = [](std::map<const IntervalList::Entry*, Depths>& m, const IntervalList::Entry* x) {
    Depths& d = m[x];
    if (d.empty()) d.assign(x->end - x->begin, 0);
    return &d;
  };
  // Both maps get an entry even if no base passes later, so a target present in highQuality_ may
  // still hold only zeros. computeCoverageStats and the debug dump check for that.
  for (size_t k = 0; k < targets_.size(); ++k) {
    Depths* h = depthsOf(highQuality_, targets_[k]);
    Depths* u = depthsOf(unfiltered_, targets_[k]);
    if (k < nTargets) {
      high[k] = h;
      low[k] = u;
    } else {
      highMore.push_back(h);
      lowMore.push_back(u);
    }
  }
  auto highAt = [&](size_t k) { return k < nTargets ? high[k] : highMore[k - nTargets]; };
  auto lowAt = [&](size_t k) { return k < nTargets ? low[k] : lowMore[k - nTargets]; };

  const uint8_t* quals = read.qual;
  const bool paired = (F & 0x9) == 0x1;
  size_t firstTarget = 0;
  // Only blocks up to the limit are walked, which is what drops the bases the mate will supply.
  initAlignmentBlocks(read, blk, read.start, limit, BLOCK_MATCH);
  while (nextAlignmentBlock(read, blk)) {
    int32_t i = blk.readBegin;
    for (Locus p = blk.refBegin; p < blk.refEnd && i < read.len; ++p, ++i) {
      const uint8_t q = quals[i];
      // Qualities of 0 to 2 count as excluded and reach neither depth map nor the quality
      // histogram. With a minimum of 20, a quality of 10 inside a target still enters the
      // unfiltered depth and the histogram, but is also counted as excluded.
      if (q <= 2) {
        exclusions_[kExcBaseq] += 1;
        continue;
      }
      const bool passes = q >= params.minBaseQual;
      while (firstTarget < targets_.size() && targets_[firstTarget]->end <= p) ++firstTarget;
      bool inTarget = false;
      for (size_t k = firstTarget; k < targets_.size() && targets_[k]->begin <= p; ++k) {
        const IntervalList::Entry* x = targets_[k];
        if (p >= x->end) continue;
        inTarget = true;
        const size_t at = p - x->begin;
        if (passes) {
          c_.onTargetBases += 1;
          if (paired) c_.onTargetPairedBases += 1;
          saturatingAdd((*highAt(k))[at], 1);
        }
        saturatingAdd((*lowAt(k))[at], 1);
        baseQualityHistogram_[q] += 1;
      }
      // A base failing the quality test is a base-quality exclusion
      // wherever it lies; a passing base outside every target is off target.
      if (!passes)
        exclusions_[kExcBaseq] += 1;
      else if (!inTarget)
        exclusions_[kExcOffTarget] += 1;
    }
  }
}

// Adds another accumulator's raw tallies to this one. Derived figures and the coverage histogram
// are not combined, since finalize rebuilds them from the tallies. The cast throws std::bad_cast
// if other is a different kind of metric.
void HsMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const HsMetric&>(other);
  // The counters are walked as a flat array of int64_t, which holds only while totalReads is the
  // first field of Counters and every field is an int64_t.
  int64_t* mine = &c_.totalReads;
  const int64_t* theirs = &o.c_.totalReads;
  for (size_t i = 0; i < sizeof(Counters) / sizeof(int64_t); ++i) mine[i] += theirs[i];
  for (int i = 0; i < kExclusions; ++i) exclusions_[i] += o.exclusions_[i];
  auto addDepths = [](std::map<const IntervalList::Entry*, Depths>& to,
                      const std::map<const IntervalList::Entry*, Depths>& from) {
    for (const auto& kv : from) {
      // The key is the entry's address, so depths meet only when both sides use the same shared
      // block. Cells saturate at 32767, which makes the result independent of the merge order.
      Depths& d = to[kv.first];
      if (d.empty()) d.assign(kv.second.size(), 0);
      if (d.size() != kv.second.size()) throw std::runtime_error("depth_ref.size() != size");
      for (size_t i = 0; i < d.size(); ++i) saturatingAdd(d[i], kv.second[i]);
    }
  };
  addDepths(highQuality_, o.highQuality_);
  addDepths(unfiltered_, o.unfiltered_);
  for (size_t i = 0; i < baseQualityHistogram_.size() && i < o.baseQualityHistogram_.size(); ++i)
    baseQualityHistogram_[i] += o.baseQualityHistogram_[i];
}

// Clears the cursors and the contig name as well as the tallies, so the next read may lie
// anywhere, even before the last one seen.
void HsMetric::reset() {
  c_ = Counters{};
  for (double& x : exclusions_) x = 0;
  highQuality_.clear();
  unfiltered_.clear();
  std::fill(baseQualityHistogram_.begin(), baseQualityHistogram_.end(), 0);
  std::fill(coverageHistogram_.begin(), coverageHistogram_.end(), 0);
  for (double& x : v_) x = 0;
  for (double& x : depthFractions_) x = 0;
  for (double& x : penalties_) x = 0;
  librarySize_ = 0;
  targetCursor_ = baitCursor_ = 0;
  cursorContig_.clear();
}

// Derives mean coverage, the fold-80 figure, the depth fractions and the coverage histogram from
// highQuality_. It adds to the histogram, so finalize has to clear that first.
void HsMetric::computeCoverageStats() {
  const int cap = shared_->params.coverageCap;
  std::vector<int64_t> local(size_t(kMaxDepth) + 1, 0);
  int64_t targets = 0, territory = 0, zero = 0, depthSum = 0, positions = 0;
  int64_t reached[8] = {};
  for (const auto& contig : *shared_->targetMap) {
    for (const IntervalList::Entry& x : contig.second) {
      targets += 1;
      territory += int64_t(x.end) - int64_t(x.begin);
      auto it = highQuality_.find(&x);
      bool covered = false;
      if (it != highQuality_.end())
        for (int16_t d : it->second) covered = covered || d > 0;
      // A target without depth puts its positions in histogram bin 0 but not in local, so the
      // fold-80 figure below describes covered targets only.
      if (!covered) {
        zero += 1;
        coverageHistogram_[0] += int64_t(x.end) - int64_t(x.begin);
        continue;
      }
      for (int16_t d : it->second) {
        local[size_t(d)] += 1;
        // Depths beyond the cap share the last bin: with a cap of 200, a depth of 350 lands in bin
        // 200. The local table keeps the uncapped depth.
        coverageHistogram_[size_t(std::min<int>(d, cap))] += 1;
        depthSum += d;
        positions += 1;
        // The counts are cumulative: a depth of 25 counts for the thresholds 1, 2, 10 and 20.
        for (int k = 0; k < 8; ++k) reached[k] += d >= kDepthThresholds[k];
      }
    }
  }
  // Dividing by the whole territory makes uncovered targets count as depth 0. At least one
  // position was seen, so the territory is not 0.
  if (positions > 0) v_[kMeanTargetCoverage] = double(depthSum) / double(shared_->baitSet.targetTerritory);
  int64_t n = 0;
  for (int64_t x : local) n += x;
  // A fifth of the covered targets' positions. The depth at which the running count reaches it is
  // one that about 80 percent of them attain: if that depth is 30 and the mean is 60, the figure
  // is 2. When depth 0 alone already fills the fifth, the figure stays 0.
  const int64_t limit = std::max<int64_t>(0, int64_t(std::floor(double(n) * 0.2)));
  if (local[0] < limit) {
    int64_t running = local[0];
    for (size_t i = 1; i < local.size(); ++i) {
      running += local[i];
      if (running >= limit) {
        v_[kFold80] = v_[kMeanTargetCoverage] / double(i);
        break;
      }
    }
  }
  if (shared_->targetCount > 0 && targets > 0) v_[kZeroCvgTargetsPct] = double(zero) / double(targets);
  if (territory != 0)
    for (int k = 0; k < 8; ++k) depthFractions_[k] = double(reached[k]) / double(territory);
}

// Compares, for each whole percent of GC, the share of target territory with the share of
// sequenced depth and adds up the shortfalls. It adds to v_, which finalize has set to 0.
void HsMetric::computeDropout() {
  double territory[101] = {}, depth[101] = {};
  for (const auto& contig : *shared_->targetMap) {
    auto gc = shared_->baitSet.gcByContig.find(contig.first);
    for (size_t i = 0; i < contig.second.size(); ++i) {
      const IntervalList::Entry& x = contig.second[i];
      // The GC values run parallel to the contig's entries, so index i must mean the same target
      // in both. A missing value counts as 0.5 and falls in bin 50.
      const double g = gc != shared_->baitSet.gcByContig.end() && i < gc->second.size() ? gc->second[i] : 0.5;
      const int bin = int(std::lround(100 * g));
      territory[bin] += double(x.end) - double(x.begin);
      auto it = highQuality_.find(&x);
      if (it != highQuality_.end())
        for (int16_t d : it->second) depth[bin] += d;
    }
  }
  double T = 0, D = 0;
  for (int j = 0; j <= 100; ++j) {
    T += territory[j];
    D += depth[j];
  }
  if (D == 0 || T == 0) return;
  for (int j = 0; j <= 100; ++j) {
    // A bin with 10 percent of the territory and 4 percent of the depth gives -6 and adds 6 to the
    // dropout. Surpluses are ignored, and bin 50 counts towards both the AT and the GC side.
    const double a = (depth[j] / D - territory[j] / T) * 100;
    if (a >= 0) continue;
    if (j <= 50) v_[kAtDropout] += -a;
    if (j >= 50) v_[kGcDropout] += -a;
  }
}

// Finds the multiple x of the present pairs at which unique pairs have grown by the factor target,
// then combines the duplication, uneven coverage and off-target losses at that point into one
// factor. Returns 0 without a library size and -1 when the goal has no usable solution.
double HsMetric::hsPenalty(int64_t L, int goal) const {
  // solveLibrarySize gives 0 when there are no pairs or no unique pairs, so past this test the
  // divisions by c are defined.
  if (L <= 0) return 0;
  const double territory = double(shared_->baitSet.targetTerritory);
  const double mean = territory > 0 ? double(c_.onTargetPairedBases) / territory : 0;
  const double fraction =
      c_.pfUniqueBasesAligned > 0 ? double(c_.onTargetBases) / double(c_.pfUniqueBasesAligned) : 0;
  const double F = v_[kFold80], n = double(c_.nearBaitPairs), c = double(c_.nearBaitUniquePairs);
  double target = 0, x = 1;
  bool rising = false;
  if (mean > 0) {
    // With a mean of 20, a goal of 30 and a fold-80 figure of 1.5, unique coverage has to grow by
    // 30 / 20 * 1.5 = 2.25.
    target = goal / mean * F;
    x = target;
    rising = target >= 1;
  }
  double step = 1;
  bool converged = false;
  for (int tries = 0; tries < 10000; ++tries) {
    // The unique pairs expected from x * n pairs, relative to those seen now. It levels off at L /
    // c, so with L = 215 and c = 80 a growth of 3 is out of reach: x climbs until the tries run
    // out and the result is -1.
    const double y = double(L) * (1 - std::exp(-(x * n) / double(L))) / c;
    if (std::fabs(y - target) <= 0.001 * target) {
      converged = true;
      break;
    }
    // Each time the search passes the target it turns round and halves its step.
    if ((y > target && rising) || (y < target && !rising)) {
      step /= 2;
      rising = !rising;
    }
    x = rising ? x + step : x - step;
  }
  if (!converged || x == -1) return -1;
  // w is the number of pairs needed and u their unique share. With L = 215, c = 80 and target 2, w
  // is about 293 and u about 0.55; a fold-80 figure of 2 and half the bases on target then give
  // about 7.3. A target of 0 ends with w = 0 and returns -1.
  const double w = x * n, u = target * c / w;
  if (w > 0 && u > 0 && fraction > 0) return (1 / u) * F * (1 / fraction);
  return -1;
}

// Turns the tallies into the reported ratios. Coverage comes before the penalties because
// hsPenalty reads the fold-80 figure, and the library size is solved first for the same reason.
// Clearing the outputs at the start lets it run again on the same tallies. Ratios with an empty
// denominator stay 0.
void HsMetric::finalize() {
  const BaitSetInfo& bait = shared_->baitSet;
  for (double& x : v_) x = 0;
  for (double& x : depthFractions_) x = 0;
  std::fill(coverageHistogram_.begin(), coverageHistogram_.end(), 0);
  if (c_.totalReads != 0) {
    const double total = double(c_.totalReads);
    v_[kPctPfReads] = double(c_.pfReads) / total;
    v_[kPctPfUqReads] = double(c_.pfUniqueReads) / total;
    if (c_.pfUniqueReads > 0) v_[kPctPfUqReadsAligned] = double(c_.pfUniqueReadsAligned) / double(c_.pfUniqueReads);
    const double selected = double(c_.onBaitBases + c_.nearBaitBases);
    const double all = selected + double(c_.offBaitBases);
    if (all > 0) {
      v_[kPctSelectedBases] = selected / all;
      v_[kPctOffBait] = double(c_.offBaitBases) / all;
    }
    if (selected > 0) v_[kOnBaitVsSelected] = double(c_.onBaitBases) / selected;
    if (bait.baitTerritory > 0) {
      v_[kMeanBaitCoverage] = double(c_.onBaitBases) / double(bait.baitTerritory);
      // With 40 percent of the aligned bases on baits that make up 1 percent of the genome, the
      // enrichment is 0.4 / 0.01 = 40.
      if (bait.genomeSize > 0 && all > 0)
        v_[kFoldEnrichment] =
            (double(c_.onBaitBases) / all) / (double(bait.baitTerritory) / double(bait.genomeSize));
    }
    // Setting this environment variable, to any value, prints the position depths of each covered
    // target to stderr.
    if (getenv("debugDump")) {
      for (const auto& contig : *shared_->targetMap) {
        for (const IntervalList::Entry& x : contig.second) {
          auto it = highQuality_.find(&x);
          if (it == highQuality_.end()) continue;
          int64_t sum = 0;
          for (int16_t d : it->second) sum += d;
          if (sum <= 0) continue;
          // Entries are 0-based and half-open, the printed range 1-based and inclusive: begin 99
          // and end 200 print as 100-200.
          std::string line = contig.first + ":" + std::to_string(x.begin + 1) + "-" + std::to_string(x.end) + ":" +
                             std::to_string(sum) + ":";
          for (size_t i = 0; i < it->second.size(); ++i) line += (i ? ", " : "") + std::to_string(it->second[i]);
          fprintf(stderr, "%s\n", line.c_str());
          fflush(stderr);
        }
      }
    }
    computeCoverageStats();
    computeDropout();
  }
  // This depends on the interval lists alone, so it is reported even when no read was seen.
  if (bait.baitTerritory > 0) v_[kBaitDesignEfficiency] = double(bait.targetTerritory) / double(bait.baitTerritory);
  if (c_.pfBases > 0) {
    v_[kPctUsableOnBait] = double(c_.onBaitBases) / double(c_.pfBases);
    v_[kPctUsableOnTarget] = double(c_.onTargetBases) / double(c_.pfBases);
  }
  librarySize_ = solveLibrarySize(c_.nearBaitPairs, c_.nearBaitUniquePairs);
  for (int k = 0; k < 6; ++k) penalties_[k] = hsPenalty(librarySize_, kPenaltyGoals[k]);
}

// Gives the header of each of the two tables. The first must keep the column order in which
// getLines appends its values, and ends in a tab because every value there does.
void HsMetric::getTitles(std::vector<std::string>& titles) const {
  titles = {"BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\tTOTAL_READS\tPF_READS\t"
            "PF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\tPF_UQ_READS_ALIGNED\tPCT_PF_UQ_READS_ALIGNED\t"
            "PF_BASES_ALIGNED\tPF_UQ_BASES_ALIGNED\tON_BAIT_BASES\tNEAR_BAIT_BASES\tOFF_BAIT_BASES\tON_TARGET_BASES\t"
            "PCT_SELECTED_BASES\tPCT_OFF_BAIT\tON_BAIT_VS_SELECTED\tMEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\t"
            "PCT_USABLE_BASES_ON_BAIT\tPCT_USABLE_BASES_ON_TARGET\tFOLD_ENRICHMENT\tZERO_CVG_TARGETS_PCT\t"
            "PCT_EXC_DUPE\tPCT_EXC_MAPQ\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_OFF_TARGET\tFOLD_80_BASE_PENALTY\t"
            "PCT_TARGET_BASES_1X\tPCT_TARGET_BASES_2X\tPCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\t"
            "PCT_TARGET_BASES_30X\tPCT_TARGET_BASES_40X\tPCT_TARGET_BASES_50X\tPCT_TARGET_BASES_100X\t"
            "HS_LIBRARY_SIZE\tHS_PENALTY_10X\tHS_PENALTY_20X\tHS_PENALTY_30X\tHS_PENALTY_40X\tHS_PENALTY_50X\t"
            "HS_PENALTY_100X\tAT_DROPOUT\tGC_DROPOUT\t",
            "coverage\tcount\tbaseq_count"};
}

void HsMetric::getLines(std::vector<std::vector<std::string>>& lines) const {
  const BaitSetInfo& bait = shared_->baitSet;
  std::string row;
  auto i64 = [&](int64_t x) { row += std::to_string(x) + "\t"; };
  auto dbl = [&](double x) { row += streamDouble(x) + "\t"; };
  const double pfAligned = double(c_.pfBasesAligned);
  // A share of all aligned bases, duplicates included, or 0 when nothing aligned.
  auto exclusion = [&](int k) { return c_.pfBasesAligned > 0 ? exclusions_[k] / pfAligned : 0.0; };
  row += bait.name + "\t";
  i64(bait.genomeSize);
  i64(bait.baitTerritory);
  i64(bait.targetTerritory);
  dbl(v_[kBaitDesignEfficiency]);
  i64(c_.totalReads);
  i64(c_.pfReads);
  i64(c_.pfUniqueReads);
  dbl(v_[kPctPfReads]);
  dbl(v_[kPctPfUqReads]);
  i64(c_.pfUniqueReadsAligned);
  dbl(v_[kPctPfUqReadsAligned]);
  i64(c_.pfBasesAligned);
  i64(c_.pfUniqueBasesAligned);
  i64(c_.onBaitBases);
  i64(c_.nearBaitBases);
  i64(c_.offBaitBases);
  i64(c_.onTargetBases);
  dbl(v_[kPctSelectedBases]);
  dbl(v_[kPctOffBait]);
  dbl(v_[kOnBaitVsSelected]);
  dbl(v_[kMeanBaitCoverage]);
  dbl(v_[kMeanTargetCoverage]);
  dbl(v_[kPctUsableOnBait]);
  dbl(v_[kPctUsableOnTarget]);
  dbl(v_[kFoldEnrichment]);
  dbl(v_[kZeroCvgTargetsPct]);
  // The loop prints in the order of the exclusion constants, which has to match the order of the
  // PCT_EXC columns.
  for (int k = 0; k < kExclusions; ++k) dbl(c_.totalReads != 0 ? exclusion(k) : 0.0);
  dbl(v_[kFold80]);
  for (double f : depthFractions_) dbl(f);
  i64(librarySize_);
  for (double p : penalties_) dbl(p);
  dbl(v_[kAtDropout]);
  dbl(v_[kGcDropout]);
  lines.assign(2, {});
  lines[0].push_back(row);
  // Row i pairs the positions at depth i with the bases of quality i, two unrelated counts sharing
  // an index. The coverage cap sets the number of rows; with a cap of 300, rows 256 to 300 show 0
  // for the quality.
  for (size_t i = 0; i < coverageHistogram_.size(); ++i)
    lines[1].push_back(std::to_string(i) + "\t" + std::to_string(coverageHistogram_[i]) + "\t" +
                       std::to_string(i < baseQualityHistogram_.size() ? baseQualityHistogram_[i] : 0));
}

// An estimate that grows with the targets touched so far: each map entry is charged a fixed 64
// bytes plus two bytes per depth cell.
uint64_t HsMetric::memoryBytes() const {
  uint64_t bytes = sizeof(*this) + 8 * (baseQualityHistogram_.capacity() + coverageHistogram_.capacity());
  for (const auto& kv : highQuality_) bytes += 64 + 2 * kv.second.capacity();
  for (const auto& kv : unfiltered_) bytes += 64 + 2 * kv.second.capacity();
  return bytes;
}

// ---------------------------------------------------------------------------

const OptionDef HsMetricAlgo::kOptions[] = {
    OptionRows<HsLists>::text<&HsLists::targets>("targets_list", "Targets location interval list file").input(),
    OptionRows<HsLists>::text<&HsLists::baits>("baits_list", "Baits location interval list file").input(),
    OptionRows<HsMetricParams>::boolean<&HsMetricParams::clipOverlappingReads>(
        "clip_overlapping_reads", "Clip overlapping reads (default: true)")
        .ignoreCase()
        .byDefault("true")
        .invalidText("HsMetricAlgo: clip_overlapping_reads possible values: {true, false} "),
    OptionRows<HsMetricParams>::number<&HsMetricParams::minMapQual>("min_map_qual",
                                                                    "Minimum read mapping quality (default: 20)")
        .byDefault("20"),
    OptionRows<HsMetricParams>::number<&HsMetricParams::minBaseQual>("min_base_qual",
                                                                     "Minimum base quality (default: 20)")
        .byDefault("20"),
    // The histograms hold a bin per depth up to the cap, and depths stop at
    // 32767.
    OptionRows<HsMetricParams>::number<&HsMetricParams::coverageCap>("coverage_cap",
                                                                     "Maximum coverage limit for histogram")
        .range(1, kMaxDepth)
        .byDefault("200")
        .message("{owner}: coverage_cap should be a number from 1 to 32767"),
    endOfOptions("HsMetricAlgo: invalid option ?"),
};

// Parses the options, loads both lists and computes everything the accumulators share before any
// of them exists. If parsing returns false, no factory is added; a bad list or mismatched contigs
// throw.
HsMetricAlgo::HsMetricAlgo(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  std::unique_ptr<HsMetricShared> shared(new HsMetricShared);
  HsMetricParams& params = shared->params;
  HsLists lists;
  std::string& targetsPath = lists.targets;
  std::string& baitsPath = lists.baits;
  Segment seg;
  seg.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
              "         --algo %s --targets_list targets --baits_list baits \\\n         hs_metrics.txt\n\n";
  seg.options = kOptions;
  seg.validate = [&]() {
    if (targetsPath.empty() && baitsPath.empty())
      throw std::invalid_argument(name() + ": missing options --targets_list and --baits_list");
    // One list is enough: it then serves as both targets and baits, and the bait set takes its
    // name from it.
    if (targetsPath.empty()) targetsPath = baitsPath;
    if (baitsPath.empty()) baitsPath = targetsPath;
  };
  seg.outputPrefix = name() + ": ";
  if (!parseSegment(argc, argv, seg, &lists, &params)) return;

  auto load = [&](IntervalList& list, const std::string& path) {
    if (!list.load(path.c_str())) throw std::invalid_argument(name() + ": cannot open interval list file " + path);
    if (list.kind() != IntervalList::kPicardList)
      throw std::invalid_argument(name() + ": invalid interval list file " + path);
    // Merging leaves the entries sorted and disjoint, which the bisection in
    // collectOverlappingIntervals and the forward-only indexes in handleRead depend on. The counts
    // taken after it are of merged intervals.
    list.sortAndMerge();
  };
  load(shared->targets, targetsPath);
  shared->targetCount = uint64_t(shared->targets.count());
  load(shared->baits, baitsPath);
  shared->baitCount = uint64_t(shared->baits.count());

  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  ctx->reference->getContigs(&contigs, &positions);
  if (!shared->targets.checkContigs(contigs, 0))
    throw std::runtime_error(name() + ": the contig lists in target list and reference file are not matched");
  if (!shared->baits.checkContigs(contigs, 0))
    throw std::runtime_error(name() + ": the contig lists in baits list and reference file are not matched");

  // Entry addresses in the target map become the keys of the depth maps, so the lists must not be
  // altered from here on.
  shared->targetMap = shared->targets.targetMap();
  shared->baitMap = shared->baits.targetMap();
  BaitSetInfo& bait = shared->baitSet;
  bait.name = baitSetName(baitsPath);
  // The genome size is the sum of the contig lengths in the bait list's own header.
  for (const Contig& c : shared->baits.headerContigs()) bait.genomeSize += c.length;
  for (const auto& kv : *shared->targetMap)
    for (const IntervalList::Entry& x : kv.second) bait.targetTerritory += int64_t(x.end) - int64_t(x.begin);
  for (const auto& kv : *shared->baitMap)
    for (const IntervalList::Entry& x : kv.second) bait.baitTerritory += int64_t(x.end) - int64_t(x.begin);

  // GC fraction of every target from the reference.
  std::string bases;
  for (const auto& kv : *shared->targetMap) {
    if (kv.second.empty()) continue;
    std::vector<double>& gc = bait.gcByContig[kv.first];
    // Targets that cannot be read from the reference keep 0.5, the same value computeDropout falls
    // back to.
    gc.assign(kv.second.size(), 0.5);
    auto at = positions.find(kv.first);
    const uint32_t length = at == positions.end() ? 0 : contigs[size_t(at->second)].length;
    for (size_t i = 0; i < kv.second.size(); ++i) {
      // The target is cut at the contig's end. A contig absent from the reference has length 0
      // here, so its targets are skipped.
      const uint32_t b = kv.second[i].begin, e = std::min(kv.second[i].end, length);
      if (b >= e) continue;
      bases.assign(e - b, '\0');
      const int32_t n = ctx->reference->getSequence(kv.first.c_str(), b, e, &bases[0]);
      if (n <= 0) continue;
      int64_t count = 0;
      // The mask drops the bits 0x20 and 0x04, which tell lower from upper case and G (0x47) from
      // C (0x43). C, G, c and g thus all become 0x43, and N and other codes count as non-GC.
      for (int32_t k = 0; k < n; ++k) count += (uint8_t(bases[size_t(k)]) & 0xdb) == 0x43;
      gc[i] = double(count) / double(e - b);
    }
  }
  // Ownership of the shared block passes to the factory here, so it has to be complete by now.
  addFactory(std::unique_ptr<ReadMetricsFactory>(new HsMetricBuilder(std::move(shared))));
}

namespace {
TemplateAlgoBuilder<HsMetricAlgo> registerHsMetricAlgo("HsMetricAlgo", "Metrics");
}  // namespace
