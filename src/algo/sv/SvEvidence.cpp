/*
 * Turns aligned reads into breakpoint evidence and classifies discordant read pairs. Clipped read
 * ends are collected and binned by position, then merged into at most one consensus for each bin
 * and side. Each consensus is compared with other reads, which may add support, move its junction
 * or reject it, and the survivors become text lines. Clip records point into the bases of their
 * reads, so the reads have to outlive the consensus steps. The state and shift fields of a record
 * carry the decisions from one step to the next.
 */
#include "algo/sv/SvEvidence.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/coop.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"

namespace sv {

namespace {

constexpr uint32_t kOpInsertion = 1;
constexpr uint32_t kOpHardClip = 5;

// BAM packs an operation into 32 bits: the code in the low four, the length above them. The value
// 0x641 is an insertion (code 1) of 100 bases.
inline uint32_t cigarOp(const Read& r, int i) { return r.cigar[i] & 0xf; }
inline uint32_t cigarLen(const Read& r, int i) { return r.cigar[i] >> 4; }

// Index of the last 'N' in [from, to), or from - 1.
int lastN(const char* b, int from, int to) {
  for (int i = to - 1; i >= from; --i)
    if (b[i] == 'N') return i;
  // One before the range, so that adding 1 to either result gives the start of the N-free stretch.
  return from - 1;
}

// Index of the first 'N' in [from, to), or to.
int firstN(const char* b, int from, int to) {
  for (int i = from; i < to; ++i)
    if (b[i] == 'N') return i;
  return to;
}

}  // namespace

// A read without a read group counts as tumour.
bool isTumourRead(const Read& read, int tumourId) {
  return read.readGroup == nullptr || read.readGroup->sampleId == tumourId;
}

// Narrows the caller's window to the part of the read inside its fragment, so that bases sequenced
// past the fragment's end aren't taken for evidence. The bounds are both input and output and can
// just shrink. The mate is considered when both are mapped, they lie on opposite strands and the
// insert size is nonzero.
void fragmentWindow(const Read& read, Locus& begin, Locus& end) {
  begin = std::max(begin, read.start);
  end = std::min(end, read.end);
  bool paired = (read.flag & 0x1) && !(read.flag & 0xC);
  bool facing = ((read.flag & 0x10) != 0) != ((read.flag & 0x20) != 0);
  if (read.isize == 0 || !paired || !facing) return;
  if (read.flag & 0x10) {
    // A reverse read can't begin before its forward mate: with the read at 90 to 240 and the mate
    // at 100, the window starts at 100.
    if (read.mateStart + 1 < read.end) begin = std::max(begin, read.mateStart);
  } else if (int64_t(read.mateStart) + read.isize >= int64_t(read.start)) {
    // A forward read ends with the fragment: start 100, end 250 and insert size 120 give an end of
    // 220. The 64-bit sum keeps the unsigned coordinates from wrapping.
    int64_t e = int64_t(read.start) + std::abs(int64_t(read.isize));
    if (e < int64_t(end)) end = Locus(e);
  }
}

// Returns -1 for a pair that is no evidence, 2 for an unmapped mate, 1 for mates on the same
// strand, and 0 for mates on different contigs or at an unexpected distance. The order matters,
// since an unmapped mate has no strand or position worth comparing. Mapping quality 255 means
// unavailable in SAM and is refused.
int pairEvidenceType(const Read& read, const TNsv::OncoSVAlgoParam& param) {
  if (read.mapq < (param.min_maq_sv & 0xff) || read.mapq == 255) return -1;
  if (!(read.flag & 0x1) || (read.flag & 0x4)) return -1;
  if (read.flag & 0x8) return 2;
  bool reverse = read.flag & 0x10, mateReverse = read.flag & 0x20;
  if (reverse == mateReverse) return 1;
  // Mates on two contigs are discordant whatever their starts.
  if (read.mateTid != read.tid) return 0;
  // Measured from the forward mate to the reverse one, so it turns negative when the reverse read
  // lies to the left. With bounds 0 and 500, a distance of -100 is discordant; so are 0 and 500
  // themselves, because the comparison is strict.
  int64_t d = reverse ? int64_t(read.start) - int64_t(read.mateStart) : int64_t(read.mateStart) - int64_t(read.start);
  if (param.min_isize < d && d < param.max_isize) return -1;
  return 0;
}

// Adds a record for each usable clip or insertion at an end of the read. The result tells whether
// such an end was seen at all, even if the scan range or the length test then dropped it.
bool collectClips(const Read& read, Locus scanBegin, Locus scanEnd, std::vector<ClipRecord>& out) {
  Locus b = read.start, e = read.end;
  fragmentWindow(read, b, e);
  const char* bases = read.bases();
  const int n = read.ncigar, len = read.len;
  bool hadEnd = false;
  AlignmentBlock blk;
  initAlignmentBlocks(read, blk, b, e, BLOCK_INSERTION | BLOCK_SOFTCLIP);
  while (nextAlignmentBlock(read, blk)) {
    // The iterator's index already points past the current operation, hence the subtraction.
    int i = int(blk.index) - 1;
    bool first = i == 0 || (i == 1 && cigarOp(read, 0) == kOpHardClip);
    // A clip followed only by a hard clip ends the read as well.
    bool last = i == n - 1 || (i == n - 2 && cigarOp(read, n - 1) == kOpHardClip);
    bool soft = blk.op == 'S';
    if (!first && !last) {
      if (soft) fprintf(stderr, "Read %s has soft clips in the middle!", read.name);
      continue;
    }
    hadEnd = true;
    int blockLen = blk.readEnd - blk.readBegin;
    ClipRecord r;
    if (first) {
      // A left clip belongs to the scan range by the read's start, a right clip by its end.
      if (read.start < scanBegin) continue;
      // An insertion next to the clip is unaligned sequence as well and joins it: 10S5I85M gives a
      // clip of 15 bases.
      int L = blockLen + (i + 1 < n && cigarOp(read, i + 1) == kOpInsertion ? int(cigarLen(read, i + 1)) : 0);
      L = std::min(L, len);
      // Both parts are cut at the N nearest the junction. For L = 15 with the last N at offset 4,
      // the clip keeps offsets 5 to 14.
      int k = lastN(bases, 0, L);
      int stop = firstN(bases, L, len);
      // Clip and anchor are neighbouring stretches of the same read, with no gap between them.
      // Merging relies on this when it moves the junction by pointer arithmetic.
      r.clip = bases + k + 1;
      r.clipLength = uint32_t(L - k - 1);
      r.anchor = bases + L;
      r.anchorLength = uint32_t(stop - L);
      r.side = 0;
      r.position = read.start;
    } else {
      if (read.end > scanEnd) continue;
      int L = blockLen + (i > 0 && cigarOp(read, i - 1) == kOpInsertion ? int(cigarLen(read, i - 1)) : 0);
      L = std::min(L, len);
      // Read offset at which the right clip begins: a read of 100 bases with a clip of 15 gives
      // 85, and the anchor lies before it.
      int o = len - L;
      int k = lastN(bases, 0, o);
      int stop = firstN(bases, o, len);
      r.anchor = bases + k + 1;
      r.anchorLength = uint32_t(o - k - 1);
      r.clip = bases + o;
      r.clipLength = uint32_t(stop - o);
      r.side = 1;
      r.position = read.end;
    }
    // The clip has to be shorter than one and a half times its anchor: with an anchor of 40, a
    // clip of 59 passes and one of 60 is dropped.
    if (r.clipLength == 0 || r.anchorLength == 0 || !(float(r.clipLength) < 1.5f * float(r.anchorLength))) continue;
    r.readCount = 1;
    r.mapqSum = read.mapq;
    out.push_back(r);
  }
  return hadEnd;
}

// Puts the record under an existing key within gap of its position, or under its own position if
// there is none. The lowest such key is taken, not the nearest, so the bins depend on the order of
// insertion. With gap 5, a record at 104 joins key 100 but keeps 104 as its own position. When
// position minus gap is negative, the exact position is used.
void insertClip(ClipMap& map, const ClipRecord& record, int gap) {
  int64_t lo = int64_t(record.position) - gap;
  if (gap > 0 && lo >= 0) {
    auto it = map.lower_bound(Locus(lo));
    if (it != map.end() && int64_t(it->first) <= int64_t(record.position) + gap) {
      it->second[size_t(record.side)].push_back(record);
      return;
    }
  }
  map[record.position][size_t(record.side)].push_back(record);
}

// Works on each bin and side in three steps: give the records one common junction, sort them by
// clip length, then let seeds gather the records that agree with them. The clip records are
// changed in place. In the state field, 0 allows a record to be a seed, 1 marks one merged into a
// seed, and 2 excludes it.
void buildConsensus(ClipMap& clips, const TNsv::OncoSVAlgoParam& param, ConsensusMap& consensus,
                    std::map<Locus, ClipSpan>& spans) {
  // Negative settings become 0 before the conversion, which would otherwise turn them into huge
  // unsigned limits.
  const uint32_t init = uint32_t(std::max(param.init_min_read_support, 0));
  const uint32_t minLen = uint32_t(std::max(param.min_mut_len, 0));
  for (auto& entry : clips) {
    ClipSpan& span = spans[entry.first];
    for (int side = 0; side < 2; ++side) {
      std::vector<ClipRecord>& recs = entry.second[size_t(side)];
      if (recs.empty()) continue;
      // The common junction P is the rightmost position for left clips and the leftmost for right
      // clips, so records move bases from anchor to clip and not the other way.
      uint32_t low = 2147483647u, high = 0, P = side == 0 ? 0 : 0xffffffffu;
      for (const ClipRecord& r : recs) {
        if (side == 0) {
          // Subtracting the smaller of the two stops the bound at 0 near the start of a contig.
          low = std::min(low, r.position - std::min(r.position, r.clipLength));
          high = std::max(high, r.position + r.anchorLength);
          P = std::max(P, r.position);
        } else {
          low = std::min(low, r.position - std::min(r.position, r.anchorLength));
          high = std::max(high, r.position + r.clipLength);
          P = std::min(P, r.position);
        }
      }
      span.low[side] = low;
      span.high[side] = high;
      if (side == 0 ? !(P > low) : !(high > P)) continue;
      for (ClipRecord& r : recs) {
        uint32_t d = side == 0 ? P - std::min(P, r.position) : r.position - std::min(P, r.position);
        if (d == 0) {
          r.state = 0;
        } else if (d <= r.anchorLength) {
          // With left clips at 100 and 103, P is 103: the first record hands three anchor bases to
          // its clip, so lengths 20 and 80 become 23 and 77. On the left the anchor pointer
          // advances; on the right the clip pointer steps back.
          r.clipLength += d;
          r.anchorLength -= d;
          if (side == 0) r.anchor += d;
          else r.clip -= d;
        } else {
          // The anchor is too short to reach P, so the record can't be compared at the common
          // junction.
          r.state = 2;
        }
      }
      // More than init records are needed: a setting of 2 asks for at least 3.
      if (recs.size() <= init) continue;
      // With the longest clips first, a seed is at least as long as any record after it, so the
      // length differences below can't wrap. The stable sort keeps ties in input order.
      std::stable_sort(recs.begin(), recs.end(),
                       [](const ClipRecord& a, const ClipRecord& b) { return a.clipLength > b.clipLength; });
      if (recs[0].clipLength < minLen) continue;
      std::vector<ClipRecord>& out = consensus[entry.first];
      ClipRecord best;
      bool found = false;
      for (size_t s = 0; s < recs.size() && recs[s].clipLength >= minLen; ++s) {
        const ClipRecord& seed = recs[s];
        if (seed.state != 0) continue;
        ClipRecord cand = seed;
        cand.supported = 0;
        uint32_t merged = 1;
        for (size_t j = s + 1; j < recs.size(); ++j) {
          ClipRecord& r = recs[j];
          if (r.state == 2) continue;
          uint32_t L = r.clipLength;
          uint32_t A = std::min(seed.anchorLength, r.anchorLength);
          // Outside syn mode 25 anchor bases are enough for agreement, so differences farther from
          // the junction don't separate records.
          if (param.syn_mode == 0) A = std::min(A, 25u);
          bool same;
          if (side == 0) {
            // Left clips share their right end at the junction, so a clip of 20 is compared with
            // the last 20 bases of a seed of 30. Right clips share their left end, and there the
            // anchors are aligned at their ends instead.
            same = std::memcmp(r.clip, seed.clip + (seed.clipLength - L), L) == 0 &&
                   std::memcmp(r.anchor, seed.anchor, A) == 0;
          } else {
            same = std::memcmp(r.clip, seed.clip, L) == 0 &&
                   std::memcmp(r.anchor + (r.anchorLength - A), seed.anchor + (seed.anchorLength - A), A) == 0;
          }
          if (!same) continue;
          cand.readCount += 1;
          cand.mapqSum += r.mapqSum;
          r.state = 1;
          ++merged;
          if (r.anchorLength > seed.anchorLength) {
            cand.anchor = r.anchor;
            cand.anchorLength = r.anchorLength;
          }
          // Lengths are descending, so this is the clip length that init + 1 records cover. With
          // init 2 and merged clips of 40, 35 and 30, it becomes 30.
          if (merged == init + 1) cand.supported = L;
        }
        // The strict comparison keeps the earlier seed on a tie, which is the one with the clip at
        // least as long.
        if (cand.readCount > init && (!found || cand.readCount > best.readCount)) {
          best = cand;
          found = true;
        }
      }
      if (found) {
        best.shift = 0;
        best.state = 0;
        out.push_back(best);
      }
    }
  }
}

// Returns -1 when the position lies in a deletion or outside the aligned blocks. A block from 100
// to 150 starting at read offset 10 maps 120 to 30.
int refToReadOffset(Locus p, const std::vector<MatchTriple>& triples) {
  for (const MatchTriple& t : triples)
    if (t.refBegin <= p && p < t.refEnd) return t.readBegin + int(p - t.refBegin);
  return -1;
}

// Compares one consensus with the reads near it. Tumour reads can add support or move the
// junction; a normal read that shows the same sequence rejects it. State 1 is set at the start and
// stays unless a rejection makes it 2.
void checkConsensus(const std::vector<const Read*>& others, ClipRecord& c, const ClipSpan& span, int minMutLen,
                    int tumourId) {
  c.state = 1;
  const uint32_t low = span.low[c.side], high = span.high[c.side];
  if (low >= high) return;
  const Locus p = c.position;
  std::vector<MatchTriple> triples;
  // The junction probe: the clip's bases next to the junction and the
  // anchor's bases after them, as one stretch of the seed read.
  const uint32_t L1 = std::min<uint32_t>(c.clipLength, uint32_t(std::max(minMutLen, 0)));
  // Both lengths are capped by the minimum mutation length: with 20, a clip of 50 and an anchor of
  // 80 give a probe of 40 bases.
  const uint32_t L2 = std::min(L1, c.anchorLength);
  std::string probe;
  if (c.side == 0) probe.assign(c.clip + (c.clipLength - L1), L1).append(c.anchor, L2);
  else probe.assign(c.anchor + (c.anchorLength - L2), L2).append(c.clip, L1);

  for (const Read* rp : others) {
    const Read& r = *rp;
    if (!(low <= r.end && r.start <= high)) continue;
    triples.clear();
    Locus b = r.start, e = r.end;
    fragmentWindow(r, b, e);
    AlignmentBlock blk;
    initAlignmentBlocks(r, blk, b, e, BLOCK_MATCH);
    while (nextAlignmentBlock(r, blk)) triples.push_back({blk.refBegin, blk.refEnd, blk.readBegin});
    if (triples.empty()) continue;
    const char* bases = r.bases();
    const bool tumour = isTumourRead(r, tumourId);
    uint32_t m = 0;
    bool exclusion = false;
    if (!tumour && !probe.empty() &&
        memmem(bases, size_t(r.len), probe.data(), probe.size()) != nullptr) {
      // The normal read contains the junction itself, wherever it was aligned, so it counts as
      // matching the full clip part of the probe without a look at its alignment.
      m = L1;
      exclusion = true;
    } else {
      uint32_t n = 0;
      if (c.side == 0) {
        if (!(r.start <= p && p < r.end)) continue;
        int o = refToReadOffset(p, triples);
        // At least one read base has to precede the junction to be compared with the clip; an
        // offset of -1 from a deletion is dropped here as well.
        if (o <= 0) continue;
        if (tumour) {
          // A tumour read has to agree with the anchor over their common length before its clip
          // bases count.
          uint32_t k = std::min(uint32_t(r.len - o), c.anchorLength);
          if (std::memcmp(bases + o, c.anchor, k) != 0) continue;
        }
        n = std::min(uint32_t(o), c.clipLength);
        while (m < n && c.clip[c.clipLength - 1 - m] == bases[o - 1 - int(m)]) ++m;
      } else {
        if (!(r.start < p && p <= r.end)) continue;
        // A right junction is the exclusive end of the anchor, so the base before it is looked up.
        // A failed lookup gives -1 + 1 = 0 and is refused by the next test.
        int o = refToReadOffset(p - 1, triples) + 1;
        if (!(0 < o && o < r.len)) continue;
        if (tumour) {
          uint32_t k = std::min(uint32_t(o), c.anchorLength);
          if (std::memcmp(bases + (o - int(k)), c.anchor + (c.anchorLength - k), k) != 0) continue;
        }
        n = std::min(uint32_t(r.len - o), c.clipLength);
        while (m < n && c.clip[m] == bases[o + int(m)]) ++m;
      }
      if (m == 0) continue;
      if (tumour) {
        // When all comparable clip bases match, the read supports the consensus. A partial match
        // means that the first m clip bases also fit a read continuing past the junction, so the
        // junction may lie up to m bases farther on.
        if (m == n) {
          c.readCount += 1;
          c.mapqSum += r.mapq;
        } else {
          c.shift = std::max(c.shift, m);
        }
        continue;
      }
      exclusion = true;
    }
    if (!exclusion) continue;
    // Bases clipped before the first match (left) or after the last (right),
    // and where that match meets the reference.
    uint32_t U;
    Locus E;
    if (c.side == 0) {
      U = uint32_t(triples.front().readBegin);
      E = triples.front().refBegin;
    } else {
      const MatchTriple& t = triples.back();
      U = uint32_t(r.len - (t.readBegin + int(t.refEnd - t.refBegin)));
      E = t.refEnd;
    }
    // A normal read rejects the consensus when it matches enough clip bases, or when it is itself
    // clipped by more than minMutLen at the same position. With minMutLen 20 and a supported
    // length of 12, 12 matching bases already suffice.
    if (m >= uint32_t(minMutLen) || m >= c.supported || (U > uint32_t(minMutLen) && E == p)) {
      c.state = 2;
      // Clearing the count keeps a rejected consensus out of the per-position sum in
      // breakpointRecords.
      c.readCount = 0;
      return;
    }
    c.shift = std::max(c.shift, m);
  }
}

// Checks up to 100 consensuses on the calling thread and hands larger sets to the pool, one task
// each. A task writes to its own record and reads the rest, so no lock is needed. The pointers
// stay valid because neither the vectors nor the map nodes move meanwhile.
void checkConsensuses(ConsensusMap& consensus, std::map<Locus, ClipSpan>& spans,
                      const std::vector<const Read*>& others, int minMutLen, int tumourId, thread_coop* pool) {
  std::vector<std::pair<ClipRecord*, const ClipSpan*>> work;
  for (auto& entry : consensus)
    for (ClipRecord& c : entry.second) work.push_back({&c, &spans[entry.first]});
  if (work.size() <= 100 || !pool) {
    for (auto& w : work) checkConsensus(others, *w.first, *w.second, minMutLen, tumourId);
    return;
  }
  std::vector<std::future<void>> futures;
  futures.reserve(work.size());
  for (auto& w : work) {
    ClipRecord* c = w.first;
    const ClipSpan* span = w.second;
    thread_coop::task_type task([&others, c, span, minMutLen, tumourId] {
      checkConsensus(others, *c, *span, minMutLen, tumourId);
    });
    futures.push_back(task.get_future());
    pool->enqueue(std::move(task));
  }
  // The tasks hold a reference to the caller's read list, so all of them have to finish before
  // this returns.
  pool->waitAll(futures.begin(), futures.end());
}

std::vector<BreakpointRecord> breakpointRecords(const ConsensusMap& consensus, const TNsv::OncoSVAlgoParam& param,
                                                const std::vector<uint64_t>& depth, Locus fetchBegin) {
  std::vector<BreakpointRecord> out;
  const uint32_t minLen = uint32_t(std::max(param.min_mut_len, 0));
  for (const auto& entry : consensus) {
    if (param.syn_mode != 0) {
      int64_t sum = 0;
      for (const ClipRecord& c : entry.second) sum += c.readCount;
      // In syn mode both sides of a position count together, and their sum has to exceed the
      // minimum.
      if (sum <= param.min_read_support) continue;
    }
    for (const ClipRecord& c : entry.second) {
      uint32_t t = c.shift;
      // The clip has to keep minLen bases after giving up the shift, and the shift may not carry a
      // left junction below position 0.
      if (c.state != 1 || t >= minLen || c.clipLength < minLen + t || t > c.position) continue;
      BreakpointRecord r;
      if (c.side == 0) {
        // The shifted bases move from alt to ref: a left clip of 30 at 1000 with shift 3 becomes
        // position 997 with an alt of 27. A right clip moves to 1003 instead.
        r.position = c.position - t;
        r.ref.assign(c.clip + (c.clipLength - t), t).append(c.anchor, c.anchorLength);
        r.alt.assign(c.clip, c.clipLength - t);
        r.type = 'L';
      } else {
        r.position = c.position + t;
        r.ref.assign(c.anchor, c.anchorLength).append(c.clip, t);
        r.alt.assign(c.clip + t, c.clipLength - t);
        r.type = 'R';
      }
      r.end = r.position + 1;
      r.readCount = c.readCount;
      r.mapqSum = c.mapqSum;
      if (!depth.empty()) {
        // Positions outside the fetched depth range take the value at its nearest end.
        size_t i = r.position < fetchBegin ? 0 : std::min(size_t(r.position - fetchBegin), depth.size() - 1);
        r.depth = uint32_t(depth[i]);
      }
      out.push_back(std::move(r));
    }
  }
  // Shifts can change the order given by the map, so the records are sorted again; equal positions
  // keep their order.
  std::stable_sort(out.begin(), out.end(),
                   [](const BreakpointRecord& a, const BreakpointRecord& b) { return a.position < b.position; });
  return out;
}

std::string dataLine(const char* contig, const BreakpointRecord& r) {
  // The fixed part takes at most 63 characters with ten-digit numbers, which fills the buffer
  // together with the terminator; a further field needs a larger one. The bases have no such bound
  // and are appended as strings. Coordinates are written 1-based, so position 1000 with end 1001
  // appears as 1001 and end=1002.
  char head[64];
  snprintf(head, sizeof head, "\t%u\t*\t*\t*\t*\t*\tend=%u;rct=%u;type=%c;ref=", r.position + 1, r.end + 1,
           r.readCount, r.type);
  char tail[64];
  snprintf(tail, sizeof tail, ";tmapq=%u;rd=%u\n", r.mapqSum, r.depth);
  return std::string(contig) + head + r.ref + ";alt=" + r.alt + tail;
}

}  // namespace sv
