/*
 * Splits reads at their N operations and hard-clips read ends that stick out into an intron.
 * splitRead walks a CIGAR once, has ReadCutter::piece cut each exon block, and hands the results
 * as ClipWindows either to an OverhangManager or to a plain queue. The manager tests windows
 * against splices from both sides: addRead checks a new window against the splices already known,
 * addSplice checks a new splice against the windows already queued, so arrival order does not
 * matter. Both end in check, which clips through ClipWindow::apply and ReadCutter::clip.
 * OverhangManager::reset must come before the first read or splice of a step, because it sizes the
 * bucket indexes.
 */
#include "algo/rna/JunctionSplit.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/reads/Read.h"

namespace {

constexpr int64_t kNoLimit = INT32_MAX;

// In bam_cigar_type, bit 0 marks operations that use read bases (M, I, S, =, X) and bit 1 those
// that use reference (M, D, N, =, X).
bool consumesQuery(int op) { return bam_cigar_type(op) & 1; }
bool consumesRef(int op) { return bam_cigar_type(op) & 2; }
bool isGap(int op) { return op == kCigarD || op == kCigarN; }

uint32_t opOf(const Read& r, int i) { return r.cigar[i]; }

// D and N operations next to a leading or trailing hard clip join it; the
// start moves past what joins the leading one.
void joinClipGaps(std::vector<uint32_t>& cigar, int64_t* pos) {
  if (cigar.size() >= 2 && bam_cigar_op(cigar[0]) == kCigarH) {
    uint32_t h = bam_cigar_oplen(cigar[0]);
    size_t i = 1;
    // The bound keeps the last operation out of the join, so something always follows the leading
    // clip. 5H3D20M becomes 8H20M and the position moves up by 3.
    while (i + 1 < cigar.size() && isGap(bam_cigar_op(cigar[i]))) {
      h += bam_cigar_oplen(cigar[i]);
      *pos += bam_cigar_oplen(cigar[i]);
      ++i;
    }
    if (i > 1) {
      cigar.erase(cigar.begin() + 1, cigar.begin() + long(i));
      cigar[0] = bam_cigar_gen(h, kCigarH);
    }
  }
  if (cigar.size() >= 2 && bam_cigar_op(cigar.back()) == kCigarH) {
    uint32_t h = bam_cigar_oplen(cigar.back());
    size_t j = cigar.size() - 1;  // first operation that joins
    // Works backwards from the trailing clip. The position stays, since only the end of the
    // alignment gets shorter.
    while (j > 0 && isGap(bam_cigar_op(cigar[j - 1]))) {
      --j;
      h += bam_cigar_oplen(cigar[j]);
    }
    if (j < cigar.size() - 1) {
      cigar.erase(cigar.begin() + long(j), cigar.end() - 1);
      cigar.back() = bam_cigar_gen(h, kCigarH);
    }
  }
}

// Leading hard clip plus the soft clip after it.
int64_t leadingClip(const uint32_t* cigar, size_t n) {
  int64_t c = 0;
  size_t i = 0;
  if (i < n && bam_cigar_op(cigar[i]) == kCigarH) c += bam_cigar_oplen(cigar[i++]);
  if (i < n && bam_cigar_op(cigar[i]) == kCigarS) c += bam_cigar_oplen(cigar[i]);
  return c;
}

// Positions are computed in 64 bits and narrowed here, so an overflow throws instead of wrapping.
int32_t toPosition(int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) throw std::runtime_error("RNASplitReadsAtJunction: position out of range");
  return int32_t(v);
}

}  // namespace

void softClips(const uint32_t* cigar, int n, int32_t* leading, int32_t* trailing) {
  int32_t lead = 0, trail = 0;
  int i = 0;
  for (; i < n; ++i) {
    const int op = bam_cigar_op(cigar[i]);
    if (op == kCigarS)
      lead += int32_t(bam_cigar_oplen(cigar[i]));
    else if (op != kCigarH)
      break;
  }
  if (i < n) {
    // i rests on the first operation that is neither S nor H, and this scan stops before reaching
    // it, so no clip counts for both ends. 5H10S40M3S gives 10 and 3.
    for (int j = n - 1; j > i; --j) {
      const int op = bam_cigar_op(cigar[j]);
      if (op == kCigarS)
        trail += int32_t(bam_cigar_oplen(cigar[j]));
      else if (op != kCigarH)
        break;
    }
  }
  *leading = lead;
  *trailing = trail;
}

// Two records are needed because build passes a pointer to the tags inside source_ while it fills
// built_.
ReadCutter::ReadCutter() : source_(bam_init1()), built_(bam_init1()) {}

ReadCutter::~ReadCutter() {
  bam_destroy1(source_);
  bam_destroy1(built_);
}

// Sums reference and query lengths before first and before last, which give the piece's position
// and base range. For a read at 100 with 5S20M30N10M40N25M, operations [3, 4) have 50 reference
// and 25 query bases before them: the piece starts at 150 with bases 25..34 and becomes 55H10M65H,
// from 5 + 50 in front and 225 - 160 behind.
Read* ReadCutter::piece(const Read& read, int first, int last) {
  int64_t refBefore = 0, refTo = 0;
  int32_t queryBefore = 0, queryTo = 0;
  for (int i = 0; i < last; ++i) {
    const uint32_t c = opOf(read, i);
    const int op = bam_cigar_op(c);
    const int32_t len = int32_t(bam_cigar_oplen(c));
    if (consumesRef(op)) {
      refTo += len;
      if (i < first) refBefore += len;
    }
    if (consumesQuery(op)) {
      queryTo += len;
      if (i < first) queryBefore += len;
    }
  }
  int32_t lead = 0, trail = 0;
  softClips(read.cigar, read.ncigar, &lead, &trail);
  const int64_t pos = int64_t(read.start);
  const int64_t readEnd = int64_t(read.end);
  int64_t start = pos + refBefore;
  const int64_t end = pos + refTo;
  cigar_.clear();
  // The first piece gets no clip of its own here; it still carries the read's original leading S
  // or H among the copied operations.
  if (first > 0) {
    const int64_t h = lead + start - pos;
    if (h > 0) cigar_.push_back(bam_cigar_gen(uint32_t(h), kCigarH));
  }
  for (int i = first; i < last; ++i) cigar_.push_back(opOf(read, i));
  if (last < read.ncigar - 1) {
    const int64_t h = trail + readEnd - end;
    if (h > 0) cigar_.push_back(bam_cigar_gen(uint32_t(h), kCigarH));
  }
  return build(read, start, queryBefore, queryTo - queryBefore);
}

// Turns the coordinate range into base counts: x bases go from the front and y from the end,
// leaving [keepBegin, keepEnd). Then it rebuilds the CIGAR around that range.
Read* ReadCutter::clip(const Read& read, int64_t us, int64_t ue, int64_t cs, int64_t ce) {
  const int32_t n = read.len;
  // A read whose unclipped start lies before the contig has its clip start raised to 0 by the
  // window itself. That is not a cut, so x stays 0.
  const int64_t x = (us < 0 && cs == 0) ? 0 : std::max<int64_t>(0, cs - us);
  const int64_t y = std::max<int64_t>(0, ue - ce);
  const int64_t keepBegin = x, keepEnd = int64_t(n) - y;
  if (keepBegin >= keepEnd) return nullptr;

  const int nc = read.ncigar;
  int64_t leadH = 0, trailH = 0;
  if (nc > 0 && bam_cigar_op(opOf(read, 0)) == kCigarH) leadH = bam_cigar_oplen(opOf(read, 0));
  if (nc >= 2 && bam_cigar_op(opOf(read, nc - 1)) == kCigarH) trailH = bam_cigar_oplen(opOf(read, nc - 1));
  // Soft clips turned into hard clips must not move the read: 10S40M cut by 5 becomes 5H5S40M, the
  // clip total stays 10 and so does the position.
  const int64_t oldLead = leadingClip(read.cigar, size_t(nc));
  leadH += x;
  trailH += y;

  std::vector<uint32_t> middle;
  middle.swap(cigar_);
  middle.clear();
  int64_t q = 0;
  for (int i = 0; i < nc; ++i) {
    const uint32_t c = opOf(read, i);
    const int op = bam_cigar_op(c);
    const int64_t len = bam_cigar_oplen(c);
    if (op == kCigarH) continue;
    if (consumesQuery(op)) {
      // The overlap of this operation's bases [q, q + len) with the kept range.
      const int64_t kept = std::min(q + len, keepEnd) - std::max(q, keepBegin);
      if (kept > 0) middle.push_back(bam_cigar_gen(uint32_t(kept), op));
      // Hard clips measure reference, and inserted bases use none, so cut insertions come off
      // again. 10M5I35M at 100 with 20 bases cut in front gives 15H30M at 115.
      if (op == kCigarI) {
        leadH -= std::max<int64_t>(0, std::min(q + len, keepBegin) - q);
        trailH -= std::max<int64_t>(0, q + len - std::max(q, keepEnd));
      }
      q += len;
    } else if (consumesRef(op)) {
      // A deletion in the cut part, or right at its edge, lengthens the clip. 10M4D40M at 100 with
      // 20 bases cut in front gives 24H30M at 124.
      if (q <= keepBegin)
        leadH += len;
      else if (q >= keepEnd)
        trailH += len;
      else
        middle.push_back(c);
    } else if (q > keepBegin && q < keepEnd) {
      middle.push_back(c);
    }
  }
  cigar_.clear();
  if (leadH > 0) cigar_.push_back(bam_cigar_gen(uint32_t(leadH), kCigarH));
  cigar_.insert(cigar_.end(), middle.begin(), middle.end());
  if (trailH > 0) cigar_.push_back(bam_cigar_gen(uint32_t(trailH), kCigarH));

  int64_t pos = int64_t(read.start);
  if (x > 0) {
    // The position follows the clips: what the front lost, measured as the
    // leading hard plus soft clip, is reference the read no longer covers.
    std::vector<uint32_t> probe = cigar_;
    // build moves the position past the gaps it joins to the leading clip, so that shift is
    // subtracted here; otherwise it would count twice.
    int64_t moved = 0;
    joinClipGaps(probe, &moved);
    pos += leadingClip(probe.data(), probe.size()) - oldLead - moved;
  }
  return build(read, pos, int32_t(keepBegin), int32_t(keepEnd - keepBegin));
}

// Common last step of piece and clip, which leave their CIGAR in cigar_. Joining comes first
// because it can change both pos and the reference length.
Read* ReadCutter::build(const Read& read, int64_t pos, int32_t from, int32_t n) {
  joinClipGaps(cigar_, &pos);
  read.toBam(source_);  // for the tags
  const uint8_t* aux = bam_get_aux(source_);
  // The tags are the last block of a BAM record's data, so they run from aux to the end of the
  // data.
  const int32_t lAux = int32_t(source_->data + source_->data_len - aux);
  int64_t refLen = 0;
  for (uint32_t c : cigar_)
    if (consumesRef(bam_cigar_op(c))) refLen += bam_cigar_oplen(c);
  // A read without bases (SEQ '*') gives pieces without bases: its CIGAR
  // offsets point at nothing.
  const bool withBases = read.hasBases();
  const char* bases = withBases ? read.bases() : nullptr;
  const uint8_t* quals = withBases ? read.quals() : nullptr;
  BamBuildParts p{};
  p.name = read.name;
  p.nameLen = std::char_traits<char>::length(read.name);
  p.flag = read.flag;
  p.tid = read.tid;
  p.pos = toPosition(pos);
  // A record that covers no reference is given a span of one base.
  p.end = toPosition(refLen > 0 ? pos + refLen : pos + 1);
  p.mapq = read.mapq;
  p.nCigar = int(cigar_.size());
  p.cigar = cigar_.data();
  p.mtid = read.mateTid;
  // Read from source_, so toBam must have filled it before this point.
  p.mpos = source_->core.mpos;
  p.isize = read.isize;
  p.lQseq = withBases ? n : 0;
  p.bases = withBases ? bases + from : nullptr;
  p.quals = quals ? quals + from : nullptr;
  p.lAux = lAux;
  p.aux = aux;
  if (bam_build(built_, p) != 0)
    throw std::runtime_error(std::string("RNASplitReadsAtJunction: cannot build a record for read ") + read.name);
  return new BAMRead(built_, read.readGroup, false, 0);
}

// The unclipped span counts soft clips but not hard clips: 550H50M at 1540 spans [1540, 1590). us
// can be negative, while cs is held at lo or above.
ClipWindow::ClipWindow(Read* r, int64_t lo, int64_t hi, bool own) : read(r), owned(own), n(r ? r->len : 0) {
  us = ue = 0;
  if (r) {
    int32_t lead = 0, trail = 0;
    softClips(r->cigar, r->ncigar, &lead, &trail);
    us = int64_t(r->start) - lead;
    ue = int64_t(r->end) + trail;
  }
  cs = std::max(us, lo);
  ce = std::min(hi, ue);
}

bool ClipWindow::apply(ReadCutter& cutter) {
  if (!read || cs >= ce) return false;
  // Nothing to cut at either end; a start raised to 0 by the contig border counts as unchanged.
  if (ce == ue && (cs == us || (us < 0 && cs == 0))) return false;
  Read* cut = cutter.clip(*read, us, ue, cs, ce);
  if (!cut) return false;
  // The old read is freed only after clip has read from it. A read the window does not own is left
  // to its owner.
  if (owned) delete read;
  *this = ClipWindow(cut, 0, kNoLimit, true);
  return true;
}

// Deletes what is still queued. A caller that takes a read away must also remove its window or
// clear owned, or the read would be deleted twice.
OverhangManager::~OverhangManager() {
  for (ClipWindow& w : queue_)
    if (w.owned) delete w.read;
}

void OverhangManager::reset(int32_t maxBases, int32_t maxMismatches, const char* ref, int64_t refBegin,
                            int64_t refEnd) {
  for (ClipWindow& w : queue_)
    if (w.owned) delete w.read;
  queue_.clear();
  byStart_.clear();
  byEnd_.clear();
  maxBases_ = maxBases;
  maxMismatches_ = maxMismatches;
  ref_ = ref;
  refBegin_ = refBegin;
  refEnd_ = std::max(refBegin, refEnd);
  // The extra bucket gives refEnd_ itself a place: a window of 100 bases needs 7 buckets, and key
  // 100 falls in bucket 6.
  const size_t buckets = size_t((refEnd_ - refBegin_) / kBucket + 1);
  for (auto* index : {&byUnclippedEnd_, &byUnclippedStart_}) {
    // Shrinks, clears, then grows, so the buckets that remain keep their storage. Old entries must
    // go because they are positions in the emptied queue.
    if (index->size() > buckets) index->resize(buckets);
    for (std::vector<uint32_t>& b : *index) b.clear();
    index->resize(buckets);
  }
}

void OverhangManager::index(size_t i) {
  const ClipWindow& w = queue_[i];
  if (!w.read) return;
  // Ends outside the reference window are not filed; check would refuse an overhang there anyway.
  if (w.ue >= refBegin_ && w.ue <= refEnd_) byUnclippedEnd_[size_t((w.ue - refBegin_) / kBucket)].push_back(uint32_t(i));
  if (w.us >= refBegin_ && w.us <= refEnd_)
    byUnclippedStart_[size_t((w.us - refBegin_) / kBucket)].push_back(uint32_t(i));
}

// Takes whole buckets, so keys a little outside [lo, hi] come along and check has to sort them
// out.
void OverhangManager::gather(const std::vector<std::vector<uint32_t>>& buckets, int64_t lo, int64_t hi) {
  lo = std::max(lo, refBegin_);
  hi = std::min(hi, refEnd_);
  for (int64_t b = (lo - refBegin_) / kBucket; lo <= hi && b <= (hi - refBegin_) / kBucket; ++b)
    candidates_.insert(candidates_.end(), buckets[size_t(b)].begin(), buckets[size_t(b)].end());
}

bool OverhangManager::check(ClipWindow& w, const Splice& splice) {
  if (!w.read) return false;
  const int64_t s = splice.start, e = splice.end;
  int64_t h, readFrom, refFrom;
  bool right;
  // The end lies inside the intron and the start before it. A window that spans the whole intron
  // or lies wholly within it is no overhang.
  if (w.us < s && s < w.ue && w.ue < e) {
    right = true;
    h = w.ue - s;
    readFrom = w.n - h;
    refFrom = s;
  } else if (s < w.us && w.us < e && e < w.ue) {
    // For splice [1040, 1540) and a 50-base window at [1530, 1580), h is 10: bases 0..9 are
    // compared with the reference from 1530, and a clip sets cs to 1540.
    right = false;
    h = e - w.us;
    readFrom = 0;
    refFrom = w.us;
  } else {
    return false;
  }
  if (h > maxBases_ || h > w.n / 2) return false;
  if (!ref_ || refFrom < refBegin_ || refFrom + h > refEnd_ || readFrom < 0) return false;
  const char* bases = w.read->bases() + readFrom;
  const char* ref = ref_ + (refFrom - refBegin_);
  int64_t mismatches = 0;
  // Stopping early is enough, since one mismatch over the limit already decides for clipping.
  for (int64_t i = 0; i < h && mismatches <= maxMismatches_; ++i) mismatches += bases[i] != ref[i];
  // Short overhangs face the stricter half rule: with a limit of 1, one mismatch in 3 bases is
  // kept (1 < 2), but one in 2 bases is clipped.
  if (mismatches <= maxMismatches_ && mismatches < (h + 1) / 2) return false;
  if (right)
    w.ce = std::min(w.ce, s);
  else
    w.cs = std::max(w.cs, e);
  return w.apply(cutter_);
}

void OverhangManager::addRead(ClipWindow window) {
  if (window.read) {
    near_.clear();
    const int64_t lo = window.us - 1, hi = window.ue + 1;
    if (lo <= INT32_MAX && hi >= INT32_MIN) {
      // INT32_MIN as the second key makes lower_bound land on the first splice with that start.
      // byEnd_ is searched likewise, because a left overhang needs the splice's end, not its
      // start, inside the window.
      const Splice from{toPosition(std::max<int64_t>(lo, INT32_MIN)), INT32_MIN};
      for (auto it = byStart_.lower_bound(from); it != byStart_.end() && it->start <= hi; ++it) near_.push_back(*it);
      const Splice fromEnd{INT32_MIN, toPosition(std::max<int64_t>(lo, INT32_MIN))};
      for (auto it = byEnd_.lower_bound(fromEnd); it != byEnd_.end() && it->end <= hi; ++it) near_.push_back(*it);
    }
    // A splice with both ends near the window was collected twice.
    std::sort(near_.begin(), near_.end());
    near_.erase(std::unique(near_.begin(), near_.end()), near_.end());
    // check can replace the window by a shorter one, so the filter uses the span from before the
    // clipping.
    const int64_t us = window.us, ue = window.ue;
    for (const Splice& s : near_)
      if (s.end > us && s.start < ue) check(window, s);
  }
  queue_.push_back(window);
  index(queue_.size() - 1);
}

void OverhangManager::addSplice(const Splice& splice) {
  // A known splice has already been checked against the queue, and later windows meet it in
  // addRead.
  if (byStart_.count(splice)) return;
  if (maxBases_ > 0) {
    // Right overhangs end in (s, s + max], left ones start in [e - max, e).
    const int64_t s = splice.start, e = splice.end;
    candidates_.clear();
    // For splice [1040, 1540) and a limit of 40, this looks up unclipped ends 1041..1080 and
    // starts 1500..1539.
    gather(byUnclippedEnd_, s + 1, std::min<int64_t>(e - 1, s + maxBases_));
    gather(byUnclippedStart_, std::max<int64_t>(s + 1, e - maxBases_), e - 1);
    // A window can be filed in both indexes and again after each clip, so duplicates are dropped.
    // Sorting makes the checks follow queue order.
    std::sort(candidates_.begin(), candidates_.end());
    candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
    // A clipped window is filed again under its new span, so later splices can find it. This adds
    // to the buckets, not to candidates_, so the loop is undisturbed.
    for (uint32_t i : candidates_)
      if (check(queue_[i], splice)) index(i);
  }
  byStart_.insert(splice);
  byEnd_.insert(splice);
}

void splitRead(Read* read, int64_t lo, int64_t hi, OverhangManager* manager, ReadCutter& cutter,
               std::deque<ClipWindow>* out) {
  auto add = [&](Read* r, bool owned) {
    ClipWindow w(r, 0, kNoLimit, owned);
    if (manager)
      manager->addRead(w);
    else
      out->push_back(w);
  };
  // p is the reference position of the current operation, a the start of the current exon block,
  // and first the index of its first operation.
  int64_t p = int64_t(read->start), a = p;
  int first = 0;
  bool spliced = false;
  for (int i = 0; i < read->ncigar; ++i) {
    const uint32_t c = read->cigar[i];
    const int op = bam_cigar_op(c);
    const int64_t len = bam_cigar_oplen(c);
    if (op == kCigarN) {
      spliced = true;
      const int64_t d = p;
      // Piece and splice are tested against the range separately. For 40M500N50M at 1000 and range
      // [1000, 1200), the first piece and splice [1040, 1540) are used, and the second piece at
      // 1540 is dropped.
      if (a < hi && lo < d) add(cutter.piece(*read, first, i), true);
      if (manager && d < hi && lo < d + len) manager->addSplice(Splice{toPosition(d), toPosition(d + len)});
      a = d + len;
      first = i + 1;
    }
    // Also runs for N, so p equals a when the next block begins.
    if (consumesRef(op)) p += len;
  }
  // After the loop p is the read's reference end, which closes the last block.
  if (!spliced)
    add(read, false);
  else if (a < hi && lo < p)
    add(cutter.piece(*read, first, read->ncigar), true);
}
