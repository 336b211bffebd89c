// The counting half of CoverageMetrics: one engine per worker counts the
// loci of its shards and writes their rows to a shard file.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <list>
#include <stdexcept>

#include "algo/metrics/CoverageMetrics.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/FAHandle.h"

namespace {

constexpr uint32_t kRefPad = 200;
constexpr size_t kRowFlush = 1 << 16;

enum Slot { kDepth = 0, kA = 1, kC = 2, kG = 3, kT = 4, kN = 5, kD = 6 };
const char kSlotLetters[] = "ACGTN";

// Counter of a read base: A, C, G, T in either case to their own, every
// other letter (ambiguity codes included) to N. Deletions have their own
// counter, never taken from a base letter.
struct LetterTable {
  uint8_t slot[256];
  LetterTable() {
    for (int i = 0; i < 256; ++i) slot[i] = kN;
    const char* letters = "ACGT";
    for (int b = 0; b < 4; ++b) {
      slot[uint8_t(letters[b])] = uint8_t(kA + b);
      slot[uint8_t(letters[b] + 32)] = uint8_t(kA + b);
    }
  }
};
const LetterTable kLetters;

bool isACGT(char c) {
  switch (c) {
    case 'A': case 'C': case 'G': case 'T': case 'a': case 'c': case 'g': case 't':
      return true;
    default:
      return false;
  }
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

// "%.2f" of total / n, without printf where the two decimals are plain to
// see: the exact quotient's third decimal decides unless it is a tie, which
// printf rounds by the double's binary value.
void appendAverage(std::string& out, int64_t total, int64_t n) {
  if (n <= 0) {
    out += "0.00";
    return;
  }
  if (n == 1) {
    appendInt(out, total);
    out += ".00";
    return;
  }
  const int64_t scaled = total * 100, q = scaled / n, r = scaled % n;
  if (2 * r == n) {
    char buf[64];
    const int k = snprintf(buf, sizeof buf, "%.2f", double(total) / double(n));
    out.append(buf, size_t(k));
    return;
  }
  const int64_t cents = q + (2 * r > n ? 1 : 0);
  appendInt(out, cents / 100);
  out += '.';
  out += char('0' + (cents / 10) % 10);
  out += char('0' + cents % 10);
}

}  // namespace

// A read's walk over the step, narrowed to its short-insert window.
struct CoverageMetrics::Engine::Walk {
  AlignmentBlock blk;
  bool more = false;
  // The unused rest of the current block: [at, blk.refEnd), read offset.
  uint32_t at = 0;
  int32_t readAt = 0;
};

CoverageMetrics::Engine::Engine(AlgoContext* ctx, CoverageMetrics* algo) : Algo::Engine(ctx, algo), cm_(algo) {}

CoverageMetrics::Engine::~Engine() {
  if (temp_) fclose(temp_);
}

void CoverageMetrics::Engine::beginShard() {
  Algo::Engine::beginShard();
  acc_.clear();
  rows_.clear();
  if (temp_) {
    fclose(temp_);
    temp_ = nullptr;
  }
  part_.reset();
  if (cm_->omitBaseOutput_) return;
  part_ = shardPart(cm_->outputPath_);
  temp_ = part_->stream();
  if (!temp_)
    throw std::runtime_error(cm_->name() + ": Cannot open file " + part_->name() + ", " + strerror(errno));
}

bool CoverageMetrics::Engine::mapqPasses(const Read& read) const {
  return int32_t(read.mapq) >= cm_->minMapQual_ && int32_t(read.mapq) <= cm_->maxMapQual_;
}

LocusCounts* CoverageMetrics::Engine::countsOf(const Read& read) {
  if (!read.readGroup || read.readGroup->index < 0) return nullptr;
  const size_t rg = size_t(read.readGroup->index);
  if ((rg + 1) * stepLength_ > readGroupCounts_.size()) return nullptr;
  return &readGroupCounts_[rg * stepLength_];
}

// Starts the block walk of a read over [begin, end) for matches and
// deletions, narrowed for a short insert: a pair whose insert (at most 100
// bases) is shorter than its reads counts no base beyond the mates' span.
bool CoverageMetrics::Engine::startWalk(const Read& read, uint32_t begin, uint32_t end, Walk& w) const {
  initAlignmentBlocks(read, w.blk, begin, end, BLOCK_MATCH | BLOCK_DELETION);
  const int32_t isize = read.isize;
  if (isize != 0 && isize <= 100 && (read.flag & 0xd) == 0x1 &&
      bool(read.flag & 0x10) != bool(read.flag & 0x20)) {
    if (read.flag & 0x10) {
      if (int64_t(read.end) > int64_t(read.mateStart) + 1)
        w.blk.winBegin = std::min(w.blk.winEnd, std::max(w.blk.winBegin, read.mateStart));
    } else if (int64_t(read.start) <= int64_t(read.mateStart) + isize) {
      const int64_t limit = int64_t(read.start) + std::llabs(int64_t(isize));
      w.blk.winEnd = uint32_t(std::max<int64_t>(w.blk.winBegin, std::min<int64_t>(w.blk.winEnd, limit)));
    }
  }
  w.more = nextAlignmentBlock(read, w.blk);
  if (w.more) {
    w.at = w.blk.refBegin;
    w.readAt = w.blk.readBegin;
  }
  return w.more;
}

void CoverageMetrics::Engine::countBlock(const Read& read, uint32_t kind, uint32_t refBegin, int32_t readBegin,
                                         uint32_t from, uint32_t to, uint32_t begin, LocusCounts* counts) {
  if (!counts || !mapqPasses(read) || from >= to) return;
  if (kind == BLOCK_DELETION) {
    if (cm_->ignoreDelSites_) return;
    for (uint32_t p = from; p < to; ++p) {
      LocusCounts& c = counts[p - begin];
      c.c[kD] += 1;
      if (cm_->includeDel_) c.c[kDepth] += 1;
    }
    return;
  }
  const char* bases = read.bases();
  const uint8_t* quals = read.qual;
  const int32_t minQ = cm_->minBaseQual_, maxQ = cm_->maxBaseQual_;
  int32_t i = readBegin + int32_t(from - refBegin);
  for (uint32_t p = from; p < to && i < read.len; ++p, ++i) {
    const int32_t q = quals[i];
    if (q < minQ || q > maxQ) continue;
    LocusCounts& c = counts[p - begin];
    c.c[kLetters.slot[uint8_t(bases[i])]] += 1;
    c.c[kDepth] += 1;
  }
}

void CoverageMetrics::Engine::countOverlap(const Read& first, const Read& second, uint32_t firstRef, int32_t firstRead,
                                           uint32_t secondRef, int32_t secondRead, uint32_t from, uint32_t to,
                                           uint32_t begin, LocusCounts* firstCounts, LocusCounts* secondCounts) {
  const bool firstMapq = mapqPasses(first), secondMapq = mapqPasses(second);
  if (!firstMapq && !secondMapq) return;
  const char* b1 = first.bases();
  const char* b2 = second.bases();
  const int32_t minQ = cm_->minBaseQual_, maxQ = cm_->maxBaseQual_;
  for (uint32_t p = from; p < to; ++p) {
    const int32_t i = firstRead + int32_t(p - firstRef), j = secondRead + int32_t(p - secondRef);
    if (i >= first.len || j >= second.len) break;
    if (b1[i] != b2[j]) continue;
    const int32_t q1 = first.qual[i], q2 = second.qual[j];
    LocusCounts* target = nullptr;
    char base = b1[i];
    if (firstMapq && q1 >= minQ && q1 <= maxQ)
      target = firstCounts;
    else if (secondMapq && q2 >= minQ && q2 <= maxQ)
      target = secondCounts;
    if (!target) continue;
    LocusCounts& c = target[p - begin];
    c.c[kLetters.slot[uint8_t(base)]] += 1;
    c.c[kDepth] += 1;
  }
}

void CoverageMetrics::Engine::countSingleReads(uint32_t begin, uint32_t end) {
  Walk w;
  for (const Read* r : singles_) {
    if (!mapqPasses(*r)) continue;
    LocusCounts* counts = countsOf(*r);
    if (!counts) continue;
    for (bool more = startWalk(*r, begin, end, w); more; more = nextAlignmentBlock(*r, w.blk))
      countBlock(*r, w.blk.kind, w.blk.refBegin, w.blk.readBegin, w.blk.refBegin, w.blk.refEnd, begin, counts);
  }
}

// The blocks of two overlapping mates in reference order: what only one
// covers counts for it; the shared stretch of two match blocks counts by
// count_type (1, or mates starting together: the first mate; 2: once where
// the mates agree).
void CoverageMetrics::Engine::countMatePairs(uint32_t begin, uint32_t end) {
  for (size_t k = 0; k + 1 < pairs_.size(); k += 2) {
    const Read& a = *pairs_[k];
    const Read& b = *pairs_[k + 1];
    LocusCounts* ca = countsOf(a);
    LocusCounts* cb = countsOf(b);
    Walk wa, wb;
    startWalk(a, begin, end, wa);
    startWalk(b, begin, end, wb);
    const bool firstOnly = cm_->countType_ == 1 || a.start == b.start;
    auto advance = [](const Read& r, Walk& w) {
      w.more = nextAlignmentBlock(r, w.blk);
      if (w.more) {
        w.at = w.blk.refBegin;
        w.readAt = w.blk.readBegin;
      }
    };
    // The rest of the current block [w.at, to).
    auto countRest = [&](const Read& r, Walk& w, LocusCounts* c, uint32_t to) {
      countBlock(r, w.blk.kind, w.blk.refBegin, w.blk.readBegin, w.at, to, begin, c);
      w.readAt += int32_t(to - w.at);
      w.at = to;
    };
    while (wa.more || wb.more) {
      if (wa.more && (wa.blk.kind == BLOCK_DELETION || !wb.more)) {
        countRest(a, wa, ca, wa.blk.refEnd);
        advance(a, wa);
        continue;
      }
      if (wb.more && (wb.blk.kind == BLOCK_DELETION || !wa.more)) {
        countRest(b, wb, cb, wb.blk.refEnd);
        advance(b, wb);
        continue;
      }
      // Two match blocks.
      if (wa.blk.refEnd <= wb.at) {
        countRest(a, wa, ca, wa.blk.refEnd);
        advance(a, wa);
        continue;
      }
      if (wb.blk.refEnd <= wa.at) {
        countRest(b, wb, cb, wb.blk.refEnd);
        advance(b, wb);
        continue;
      }
      const uint32_t from = std::max(wa.at, wb.at), to = std::min(wa.blk.refEnd, wb.blk.refEnd);
      if (wa.at < from) countRest(a, wa, ca, from);
      if (wb.at < from) countRest(b, wb, cb, from);
      if (firstOnly) {
        countBlock(a, BLOCK_MATCH, wa.blk.refBegin, wa.blk.readBegin, from, to, begin, ca);
      } else {
        countOverlap(a, b, wa.blk.refBegin, wa.blk.readBegin, wb.blk.refBegin, wb.blk.readBegin, from, to, begin, ca,
                     cb);
      }
      wa.readAt += int32_t(to - wa.at);
      wa.at = to;
      wb.readAt += int32_t(to - wb.at);
      wb.at = to;
      if (wa.at >= wa.blk.refEnd) advance(a, wa);
      if (wb.at >= wb.blk.refEnd) advance(b, wb);
    }
  }
}

void CoverageMetrics::Engine::flushRows(bool force) {
  if (!temp_ || (!force && rows_.size() < kRowFlush)) return;
  if (!rows_.empty() && fwrite(rows_.data(), 1, rows_.size(), temp_) != rows_.size())
    throwFileFailure(part_->failedFile(), errno,
                     formatError("%s: Failed to write to file %s: %s\n", cm_->name().c_str(), part_->name().c_str(),
                                 strerror(errno)));
  rows_.clear();
}

void CoverageMetrics::Engine::process(uint32_t begin, uint32_t end) {
  spanBegin_ = end;
  const CoverageMetrics& cm = *cm_;
  const size_t readGroups = cm.readGroupKeys_.size();
  const char* contig = ctx_->shard.contig;
  const uint32_t refBegin = begin > kRefPad ? begin - kRefPad : 0;
  int32_t n = -1;
  {
    static ProfileCounter* counter = getProfileCounter("fetch_ref");
    ProfileTimer timer(counter);
    ref_.resize(size_t(end) + kRefPad - refBegin);
    if (ctx_->reference && contig) n = ctx_->reference->getSequence(contig, refBegin, end + kRefPad, &ref_[0]);
  }
  if (n < 1) return;
  const uint32_t refEnd = refBegin + uint32_t(n);
  if (refEnd <= begin) return;
  end = std::min(end, refEnd);
  stepLength_ = end - begin;
  readGroupCounts_.assign(readGroups * stepLength_, LocusCounts{});

  reads_.clear();
  {
    static ProfileCounter* counter = getProfileCounter("fetch");
    ProfileTimer timer(counter);
    // A read without bases covers nothing: not its deletions, and not the
    // stretch it shares with its mate, which the mate's bases count alone.
    if (ctx_->reads) ctx_->reads->getReads(begin, end, cm.readFlagMask_ | kReadMaskNoBases, reads_);
  }
  singles_.clear();
  pairs_.clear();
  {
    static ProfileCounter* counter = getProfileCounter("find_overlaps");
    ProfileTimer timer(counter);
    if (cm.countType_ != 0 && reads_.size() > 1) {
      std::list<Read*> single(reads_.begin(), reads_.end()), pairs;
      moveOverlappingMatePairs(&single, &pairs);
      singles_.assign(single.begin(), single.end());
      pairs_.assign(pairs.begin(), pairs.end());
    } else {
      singles_.assign(reads_.begin(), reads_.end());
    }
  }
  static ProfileCounter* doc = getProfileCounter("doc");
  ProfileTimer timer(doc);
  countSingleReads(begin, end);
  countMatePairs(begin, end);

  // Per locus: sum the read groups into the values of every partition.
  size_t totalValues = 0;
  for (const Partition& p : cm.partitions_) totalValues += p.valueNames.size();
  valueCounts_.resize(totalValues);
  const std::string contigName = std::string(contig) + ":";
  // An accumulator holds the partitions from its first counted locus on.
  std::vector<std::vector<PartitionValueStats>*> stats;
  std::vector<std::vector<DepthHistogram>*> ranks;
  const char* refAtBegin = ref_.data() + (begin - refBegin);
  for (uint32_t i = 0; i < stepLength_; ++i) {
    const char refBase = refAtBegin[i];
    if (!cm.includeRefN_ && !isACGT(refBase)) continue;
    if (stats.empty()) {
      for (const Partition& p : cm.partitions_) {
        std::vector<PartitionValueStats>& v = acc_.valueStats[p.mask];
        if (v.empty()) v.resize(p.valueNames.size());
        stats.push_back(&v);
        std::vector<DepthHistogram>* r = nullptr;
        if (!cm.omitLocusStat_) {
          r = &acc_.rankHistograms[p.mask];
          if (r->empty()) r->resize(p.valueNames.size());
        }
        ranks.push_back(r);
      }
    }
    int64_t total = 0;
    for (size_t r = 0; r < readGroups; ++r) total += readGroupCounts_[r * stepLength_ + i].c[kDepth];
    acc_.depthSum += total;
    acc_.lociCount += 1;
    std::fill(valueCounts_.begin(), valueCounts_.end(), LocusCounts{});
    size_t base = 0;
    for (const Partition& p : cm.partitions_) {
      for (size_t r = 0; r < readGroups; ++r) {
        const LocusCounts& from = readGroupCounts_[r * stepLength_ + i];
        LocusCounts& to = valueCounts_[base + size_t(p.valueOf[r])];
        for (int s = 0; s < 7; ++s) to.c[s] += from.c[s];
      }
      base += p.valueNames.size();
    }
    if (temp_) {
      rows_ += contigName;
      appendInt(rows_, int64_t(begin) + i + 1);
      rows_ += '\t';
      appendInt(rows_, total);
      for (const Partition& p : cm.partitions_) {
        rows_ += '\t';
        appendAverage(rows_, total, int64_t(p.valueNames.size()));
      }
      for (size_t v = 0; v < totalValues; ++v) {
        const LocusCounts& c = valueCounts_[v];
        rows_ += '\t';
        appendInt(rows_, c.c[kDepth]);
        if (cm.printBaseCounts_) {
          rows_ += '\t';
          for (int s = 0; s < 5; ++s) {
            rows_ += kSlotLetters[s];
            rows_ += ':';
            appendInt(rows_, c.c[kA + s]);
            rows_ += ' ';
          }
          if (cm.includeDel_) {
            rows_ += "D:";
            appendInt(rows_, c.c[kD]);
          }
        }
      }
      rows_ += '\n';
      flushRows(false);
    }
    base = 0;
    for (size_t k = 0; k < cm.partitions_.size(); ++k) {
      const size_t values = cm.partitions_[k].valueNames.size();
      depths_.clear();
      for (size_t v = 0; v < values; ++v) {
        const int64_t d = valueCounts_[base + v].c[kDepth];
        PartitionValueStats& s = (*stats[k])[v];
        s.histogram.add(d, cm.binning_);
        s.depthSum += d;
        depths_.push_back(d);
      }
      if (ranks[k]) {
        std::sort(depths_.begin(), depths_.end(), [](int64_t x, int64_t y) { return x > y; });
        for (size_t r = 0; r < depths_.size(); ++r) (*ranks[k])[r].add(depths_[r], cm.binning_);
      }
      base += values;
    }
  }
}

std::unique_ptr<Algo::Result> CoverageMetrics::Engine::finish() {
  std::unique_ptr<Result> r(new Result);
  if (temp_) {
    flushRows(true);
    FILE* f = temp_;
    temp_ = nullptr;
    const int err = closeChecked(f);
    if (err)
      throwFileFailure(part_->failedFile(), err,
                       formatError("Failed to close file %s: %s\n", part_->name().c_str(), strerror(err)));
  }
  r->part = std::move(part_);
  r->accumulator = std::move(acc_);
  acc_.clear();
  return std::unique_ptr<Algo::Result>(r.release());
}
