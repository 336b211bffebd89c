/*
 * Turns a loaded recalibration table into byte arrays that hold a finished quality per reported
 * quality, context and cycle, and rewrites read qualities from them. init() reads the table and
 * builds the arrays, or leaves that to delayed_init() when deferred, where a thread pool can share
 * the work. getRGIndex() ties a read group to its platform, without which recalibrate() refuses
 * the read. clearEPSVecOne() and recalibrate() each compute cell positions, so a change of layout
 * in one has to be made in the other.
 */
#include "algo/qcal/ReadQualCal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <stdexcept>

#include "algo/qcal/Covariates.h"
#include "algo/qcal/EmpiricalQuality.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

constexpr int kLevelTableSize = 254;

// Packs two bits per base with the first base lowest: base indexes 1 and 2 give 1 | 2 << 2 = 9.
// The code picks the cell to fill, so it has to number contexts as computeContexts() does.
int32_t contextCode(const std::string& text) {
  int32_t code = 0;
  for (size_t j = 0; j < text.size(); ++j) code |= baseIndexTable()[uint8_t(text[j])] << (2 * j);
  return code;
}

}  // namespace

// Builds the map from quality to static level. With levels 10, 20 and 30, rounding down sends 6 to
// 9 to 6 and 10 to 19 to 10. Otherwise the nearer neighbour wins, measured by the probability that
// the base is right.
std::vector<uint8_t> applyStaticLevels(std::vector<int32_t> levels, bool roundingDown) {
  std::vector<uint8_t> t(kLevelTableSize, 0);
  for (int32_t& l : levels) l = std::max(0, std::min(l, kQualSlots - 1));
  if (levels.size() == 1) {
    for (int i = 0; i < kLevelTableSize; ++i) t[size_t(i)] = uint8_t(i > 5 ? levels[0] : i);
    return t;
  }
  if (levels.empty()) {
    for (int i = 0; i < kLevelTableSize; ++i) t[size_t(i)] = uint8_t(i);
    return t;
  }
  std::sort(levels.begin(), levels.end());
  for (int i = 0; i <= 5; ++i) t[size_t(i)] = uint8_t(i);
  int cur = 6;
  double below = 1.0 - std::pow(10.0, -0.6);  // a base of quality 6 is right
  for (int32_t level : levels) {
    const double c = 1.0 - std::pow(10.0, -level / 10.0);
    for (int i = cur; i < level; ++i) {
      if (roundingDown) {
        t[size_t(i)] = uint8_t(cur);
      } else {
        const double p = 1.0 - std::pow(10.0, -i / 10.0);
        // Between levels 10 and 20, quality 13 has probability 0.950, which is 0.050 above that of
        // 10 but 0.040 below that of 20, so it goes up, while 12 goes down. A tie stays with the
        // lower level.
        t[size_t(i)] = uint8_t(p - below > c - p ? level : cur);
      }
    }
    cur = level;
    below = c;
  }
  for (int i = levels.back(); i < kLevelTableSize; ++i) t[size_t(i)] = uint8_t(levels.back());
  return t;
}

ReadQualCal::ReadQualCal(const std::string& path, bool keepTables) : path_(path), keepTables_(keepTables) {}

ReadQualCal::~ReadQualCal() = default;

// Has to come before the lookup tables are built: buildLookupTables() reads the levels and the
// rounding, and nothing here builds them again.
void ReadQualCal::applySettings(const QualCalSettings& s) {
  if (!s.levels.empty()) setStaticQuantization(s.levels);
  if (s.hasRoundingDown) setRoundingDown(s.roundingDown);
  if (s.hasPrior) setPrior(s.prior);
  if (s.hasMinQual) setMinQual(s.minQual);
}

void ReadQualCal::setStaticQuantization(const std::vector<int32_t>& levels) {
  // An empty list is still stored, and buildLookupTables() then maps qualities one to one, as
  // without levels.
  if (levels.empty()) fprintf(stderr, "Warning: the static quantization level is 0!\n");
  staticLevels_ = levels;
  staticQuantization_ = true;
}

void ReadQualCal::init(bool deferred) {
  static ProfileCounter* counter = getProfileCounter("ReadQualCal::init");
  ProfileTimer timer(counter);
  deferred_ = deferred;
  // The loaded Arguments table fills what it names; prior and minimum
  // quality keep the filter's settings.
  data_.args = args_;
  bool ok = readRecalTable(&data_, path_, ":");
  if (ok && data_.tablesRead < 5) {
    // A table that announces fewer tables would silently apply nothing.
    fprintf(stderr, "Error: table file %s holds %d of the 5 tables\n", path_.c_str(), data_.tablesRead);
    ok = false;
  }
  if (!ok) throw std::invalid_argument("Error: QualCal failed to load table file " + path_);
  args_ = data_.args;
  lowCycle_ = data_.lowCycle;
  highCycle_ = data_.highCycle;
  if (keepTables_) return;
  // A name's position is the read group's index, shared with platforms_ and, times 3, with
  // lookups_. getRGIndex() uses a binary search, so readGroups has to yield its keys in sorted
  // order.
  for (const auto& entry : data_.readGroups) names_.push_back(entry.first);
  if (!deferred_) buildLookupTables();
}

void ReadQualCal::delayed_init(thread_coop* pool) {
  static ProfileCounter* counter = getProfileCounter("ReadQualCal::delayed_init");
  ProfileTimer timer(counter);
  pool_ = pool;
  // Clearing deferred_ keeps a second call from building again, when data_.readGroups has already
  // been emptied.
  if (!keepTables_ && deferred_) {
    buildLookupTables();
    deferred_ = false;
  }
}

// Finds a read group's index and, when a platform is given, also records it for recalibrate(). A
// platform that platformIndexOf() rejects gives -1 even for a known name, and leaves one recorded
// earlier in place.
int ReadQualCal::getRGIndex(const char* name, const char* platform) {
  const std::string key = name ? name : "";
  auto it = std::lower_bound(names_.begin(), names_.end(), key);
  const int index = name && it != names_.end() && *it == key ? int(it - names_.begin()) : -1;
  if (!platform) return index;
  if (platforms_.size() != names_.size()) platforms_.assign(names_.size(), -1);
  if (index < 0) return -1;
  const int p = platformIndexOf(platform);
  if (p < 0) return -1;
  platforms_[size_t(index)] = p;
  return index;
}

void ReadQualCal::buildLookupTables() {
  // A loaded table never switches its Quantized map on: qualities are mapped
  // one to one, then through the static levels when given.
  quantization_.resize(size_t(args_.maxQual) + 1);
  for (size_t q = 0; q < quantization_.size(); ++q) quantization_[q] = uint8_t(q);
  if (staticQuantization_ && !staticLevels_.empty()) {
    const std::vector<uint8_t> levels = applyStaticLevels(staticLevels_, roundingDown_);
    for (uint8_t& v : quantization_) v = levels[v];
  }
  const int32_t m = args_.maximumCycleValue;
  const bool anyCycle = lowCycle_ <= highCycle_;
  // Cycles -100 to 100 give 202 slots: 201 for the cycles and a last one for any other. Without
  // cycles in the table that last slot is the whole row.
  const int32_t cycleDim = anyCycle ? highCycle_ - lowCycle_ + 2 : 1;
  cycleRows_ = makeCycleRows(m, lowCycle_, highCycle_, cycleDim - 1);
  lookups_.assign(3 * names_.size(), Lookup());
  // Platforms recorded by getRGIndex() before a deferred build survive it, as the size already
  // matches.
  if (platforms_.size() != names_.size()) platforms_.assign(names_.size(), -1);

  std::vector<const LoadedReadGroup*> groups;
  for (const auto& entry : data_.readGroups) groups.push_back(&entry.second);
  if (pool_) {
    std::vector<std::future<void>> tasks;
    // Each task fills the three Lookups of its own read group in a vector already at full size, so
    // the tasks need no lock.
    for (size_t i = 0; i < groups.size(); ++i)
      tasks.push_back(pool_->submit([this, i, &groups] { clearEPSVecOne(i, *groups[i]); }));
    // The tasks use groups by reference, and it points into data_.readGroups, so they must all be
    // done before either goes away.
    pool_->waitAll(tasks.begin(), tasks.end());
  } else {
    for (size_t i = 0; i < groups.size(); ++i) clearEPSVecOne(i, *groups[i]);
  }
  data_.readGroups.clear();
}

// Estimates go from coarse to fine, with the coarser one as prior: the read group, then the
// reported quality, then context and cycle side by side. Byte 0 of a Lookup holds the read group's
// result as fallback; the blocks of the reported qualities follow, with contextDim rows of
// cycleDim slots.
void ReadQualCal::clearEPSVecOne(size_t index, const LoadedReadGroup& rg) {
  static ProfileCounter* counter = getProfileCounter("ReadQualCal::clearEPSVecOne");
  ProfileTimer timer(counter);
  const int maxQual = args_.maxQual;
  const uint8_t* map = quantization_.data();
  auto est = [maxQual](const QCalDataUnit& cell, double prior) {
    return estimateEmpiricalQuality(int64_t(cell.observations), maxQual, prior, double(cell.errors) / kErrorScale);
  };
  const bool anyCycle = lowCycle_ <= highCycle_;
  for (int e = 0; e < kEventCount; ++e) {
    // An event the table lacks leaves bytes empty, which makes recalibrate() pass over that
    // event's buffer.
    if (!rg.hasEvent[e]) continue;
    Lookup& lk = lookups_[3 * index + size_t(e)];
    const int k = e == kEventMismatch ? args_.mismatchesContextSize : args_.indelsContextSize;
    const int offset = e == kEventMismatch ? 0 : kIndelQualOffset;
    lk.contextDim = (1 << (2 * k)) + 1;
    lk.cycleDim = anyCycle ? highCycle_ - lowCycle_ + 2 : 1;
    lk.low = rg.lowQual[e];
    lk.high = rg.highQual[e];
    const size_t block = size_t(lk.contextDim) * size_t(lk.cycleDim);
    const size_t size = lk.low > lk.high ? 1 : size_t(lk.high - lk.low + 2) * block + 1;
    auto q8 = [&](double x) { return uint8_t(quantize(x, map, maxQual) + offset); };

    // The prior from the arguments counts for mismatches alone, and only above 0; otherwise the
    // read group's reported value serves.
    const double prior = e == kEventMismatch && args_.prior > 0 ? args_.prior : rg.readGroup[e].reported;
    const double r = est(rg.readGroup[e], prior);
    // All cells start as the fallback and the passes below overwrite them from general to
    // specific. Their order matters: a cell without context or cycle counts keeps the value of the
    // coarser pass.
    lk.bytes.assign(size, q8(r));
    // With low 20, 17 contexts and 5 slots a block is 85 bytes, and quality 21, context 2, slot 3
    // is byte 1 + 85 + 10 + 3 = 99.
    auto cell = [&](int32_t q, int32_t c, int32_t s) -> uint8_t& {
      return lk.bytes[1 + size_t(q - lk.low) * block + size_t(c) * size_t(lk.cycleDim) + size_t(s)];
    };

    std::map<int32_t, double> qualityEstimate;
    for (const auto& entry : rg.quality[e]) {
      const double qq = est(entry.second, r);
      qualityEstimate[entry.first] = qq;
      std::fill_n(&cell(entry.first, 0, 0), block, q8(qq));
    }
    auto centre = [&](int32_t q) {
      auto it = qualityEstimate.find(q);
      return it == qualityEstimate.end() ? r : it->second;
    };
    // Context corrections, remembered per (quality, context) for the cycles.
    std::map<int32_t, std::vector<std::pair<int32_t, double>>> contextDelta;
    for (const auto& byQual : rg.context[e]) {
      const int32_t q = byQual.first;
      const double p = centre(q);
      for (const auto& entry : byQual.second) {
        const int32_t code = contextCode(entry.first);
        const double d = est(entry.second, p) - p;
        contextDelta[q].push_back({code, d});
        std::fill_n(&cell(q, code, 0), lk.cycleDim, q8(p + d));
      }
    }
    std::vector<double> delta(size_t(lk.contextDim));
    std::vector<bool> hasDelta(size_t(lk.contextDim));
    for (const auto& byQual : rg.cycle[e]) {
      const int32_t q = byQual.first;
      const double p = centre(q);
      // delta itself is not cleared: old values may stay in it, as it is read only where hasDelta
      // is set for this quality.
      std::fill(hasDelta.begin(), hasDelta.end(), false);
      auto found = contextDelta.find(q);
      if (found != contextDelta.end())
        for (const auto& cd : found->second) {
          delta[size_t(cd.first)] = cd.second;
          hasDelta[size_t(cd.first)] = true;
        }
      for (const auto& entry : byQual.second) {
        const long cycle = strtol(entry.first.c_str(), nullptr, 10);
        const int32_t slot =
            cycle >= lowCycle_ && cycle <= highCycle_ ? int32_t(cycle - lowCycle_) : lk.cycleDim - 1;
        // With p = 30, a context estimate of 28 and a cycle estimate of 31, the cell gets 30 - 2 +
        // 1 = 29 before quantizing; a context without an entry gets 31.
        const double dy = est(entry.second, p) - p;
        for (int32_t c = 0; c < lk.contextDim; ++c)
          cell(q, c, slot) = q8(hasDelta[size_t(c)] ? p + delta[size_t(c)] + dy : p + dy);
      }
    }
  }
}

// Rewrites the buffers in place; a false return leaves them untouched. True does not promise a
// change, as a read group whose events have no tables also returns it. insQuals and delQuals may
// be null.
bool ReadQualCal::recalibrate(const Read& read, uint8_t* quals, char* insQuals, char* delQuals, int rgIndex) const {
  if (!read.readGroup || rgIndex < 0 || size_t(rgIndex) >= platforms_.size()) return false;
  const int platform = platforms_[size_t(rgIndex)];
  if (platform < 0) return false;
  const int n = read.len;
  if (n <= 0 || !quals) return false;
  const bool reverse = read.flag & kBamFReverse;
  const bool second = (read.flag & kBamFPaired) && (read.flag & kBamFRead2);
  const char* bases = read.bases();

  // Per-thread work arrays, sized by the read (flow reads may be longer than
  // the maximum cycle value).
  struct Work {
    std::vector<int32_t> cycles, indelCycles, contexts;
    std::vector<size_t> offsets;
  };
  static thread_local Work work;
  // The arrays are resized together, so testing one is enough. They never shrink, and entries past
  // n may be left from a longer read.
  if (work.cycles.size() < size_t(n)) {
    work.cycles.resize(size_t(n));
    work.indelCycles.resize(size_t(n));
    work.contexts.resize(size_t(n));
    work.offsets.resize(size_t(n));
  }
  const bool anyCycle = lowCycle_ <= highCycle_;
  const int32_t cycleDim = anyCycle ? highCycle_ - lowCycle_ + 2 : 1;
  // The limits must be those the lookups were built with, or the slots computed here would point
  // at other cells.
  const CycleIndexing ix{lowCycle_, highCycle_, cycleDim - 1, args_.maximumCycleValue, cycleRows_.data()};
  computeCycles(bases, n, platform, second, reverse, ix, work.cycles.data(), work.indelCycles.data());

  // Contexts only between the first and the last base above the low-quality
  // tail threshold (taken before the qualities change).
  int tailStart = 0, tailEnd = -1;
  while (tailStart < n && quals[tailStart] <= args_.lowQualityTailThreshold) ++tailStart;
  for (int i = n - 1; i >= tailStart; --i)
    if (quals[i] > args_.lowQualityTailThreshold) {
      tailEnd = i;
      break;
    }
  const int kept = tailEnd >= tailStart ? tailEnd - tailStart + 1 : 0;

  // A base's cell within its quality block: context * cycleDim + cycle slot,
  // made once per read for mismatches and once for both indel events (they
  // share their dimensions). Everything the loops read stays in locals: the
  // stores into a quality buffer may alias any memory.
  const int32_t minQual = args_.minQual;
  size_t* offsets = work.offsets.data();
  auto cellOffsets = [n, offsets](const Lookup& lk, const int32_t* contexts, const int32_t* cycles) {
    const size_t cycleDim = size_t(lk.cycleDim);
    for (int j = 0; j < n; ++j) offsets[j] = size_t(contexts[j]) * cycleDim + size_t(cycles[j]);
  };
  auto apply = [n, minQual, offsets](const Lookup& lk, uint8_t* buffer) {
    const uint8_t fallback = lk.bytes[0];
    const uint8_t* cells = lk.bytes.data() + 1;
    const int32_t low = lk.low;
    if (lk.high < low) {  // no quality row: every base takes the fallback
      for (int j = 0; j < n; ++j)
        if (buffer[j] >= minQual) buffer[j] = fallback;
      return;
    }
    const uint32_t span = uint32_t(lk.high - low);
    const size_t block = size_t(lk.contextDim) * size_t(lk.cycleDim);
    for (int j = 0; j < n; ++j) {
      const int32_t v = buffer[j];
      if (v < minQual) continue;
      // A quality below low wraps to a huge unsigned value, so one comparison sends both sides of
      // the range to the fallback.
      const uint32_t q = uint32_t(v - low);
      buffer[j] = q > span ? fallback : cells[size_t(q) * block + offsets[j]];
    }
  };
  const Lookup* lookups = &lookups_[3 * size_t(rgIndex)];
  if (quals && !lookups[kEventMismatch].bytes.empty()) {
    computeContexts(n, args_.mismatchesContextSize, work.contexts.data(), bases, tailStart, kept, reverse);
    cellOffsets(lookups[kEventMismatch], work.contexts.data(), work.cycles.data());
    apply(lookups[kEventMismatch], quals);
  }
  bool indelOffsets = false;
  for (int e : {kEventInsertion, kEventDeletion}) {
    char* buffer = e == kEventInsertion ? insQuals : delQuals;
    if (!buffer || lookups[e].bytes.empty()) continue;
    // The mismatch pass is done with contexts and offsets by now, so both arrays are reused. They
    // are filled at the first indel event that has a buffer and a table, and serve the second too.
    if (!indelOffsets) {
      computeContexts(n, args_.indelsContextSize, work.contexts.data(), bases, tailStart, kept, reverse);
      cellOffsets(lookups[e], work.contexts.data(), work.indelCycles.data());
      indelOffsets = true;
    }
    apply(lookups[e], reinterpret_cast<uint8_t*>(buffer));
  }
  return true;
}
