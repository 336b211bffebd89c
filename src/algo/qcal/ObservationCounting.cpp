// Counting one engine step's reads into the collector's tables.
//
// Per read: the CIGAR is read inside the read's adapter window (a pair whose
// fragment is shorter than the read counts only the fragment), soft clips are
// trimmed, known sites are masked, and every counted base adds one
// observation to the read-group, quality, context and cycle cells of each
// event type (mismatch, insertion, deletion). A read with an event gets its
// error weights from base alignment quality; one without counts no error.
//
//   ref    A C G T A C G T A C - - G T
//   read   A C G T T C G T A C A A G T      50M2I48M-like: the insertion
//   flags  . . . . M . . . . I . . . .      flags the base before it on the
//                                           forward strand, after it on the
//                                           reverse strand

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/Covariates.h"
#include "algo/qcal/EmpiricalQuality.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

namespace {

// Reference bases added on each side of the alignment to make the window for base alignment
// quality.
constexpr int kHalfBand = BaseAlignmentQuality::kBandWidth / 2;
// BAM marks a read stored without qualities by this value in its first quality byte.
constexpr uint8_t kNoQualities = 0xff;

int32_t elementKind(uint32_t op) {
  switch (op) {
    case 'I': return kElementInsertion;
    case 'D': return kElementDeletion;
    default: return kElementMatch;
  }
}

// The read offset (from the first element) of reference offset ref (from the
// alignment start); a deletion gives the base before it, an offset past the
// elements 0.
int readOffsetOfRef(const int32_t* kinds, const int32_t* lengths, int count, int64_t ref) {
  // r runs along the read and x along the reference. With 5M 2I 5M, reference offset 6 passes the
  // first match (r = 5, x = 5) and the insertion (r = 7), then gives 7 + (6 - 5) = 8.
  int64_t r = 0, x = 0;
  for (int e = 0; e < count; ++e) {
    const int32_t kind = kinds[e], len = lengths[e];
    if (kind == kElementMatch || kind == kElementSoftClip) {
      if (ref < x + len) return int(r + (ref - x));
      r += len;
      x += len;
    } else if (kind == kElementInsertion) {
      r += len;
    } else if (kind == kElementDeletion) {
      // A deletion ahead of the first read base gives -1 here, which maskKnownSites has to clamp
      // or add 1 to.
      if (ref < x + len) return int(r - 1);
      x += len;
    }
  }
  return 0;
}

}  // namespace

// Rewrites the part of the CIGAR inside the adapter window as kinds_ and lengths_, and derives the
// alignment span, the clips and the reference window for base alignment quality. The two vectors
// are shared work space that the next call overwrites, so a caller must finish with one read
// before analysing another.
void AlignQualBase::analyzeCigar(const Read& read, uint32_t contigLength, CigarAnalysis* out, bool withElements) {
  CigarAnalysis a;
  a.effectiveLength = read.len;
  uint32_t winBegin = read.start, winEnd = read.end;
  const uint16_t f = read.flag;
  const bool reverse = f & kBamFReverse;
  if (read.isize != 0 && (f & kBamFPaired) && !(f & kBamFUnmap) && !(f & kBamFMUnmap) &&
      reverse != bool(f & kBamFMReverse)) {
    // For a fragment of 80 bases at 1000 and reads of 100, the forward read spans 1000 to 1100 and
    // its window ends at 1080. The reverse read spans 980 to 1080 and its window begins at its
    // mate's start, 1000.
    const int64_t fragment = std::llabs(int64_t(read.isize));
    if (reverse) {
      if (int64_t(read.mateStart) < int64_t(read.end) - 1) winBegin = std::max(winBegin, read.mateStart);
    } else if (int64_t(read.mateStart) + read.isize >= int64_t(read.start)) {
      winEnd = uint32_t(std::min<int64_t>(winEnd, int64_t(read.start) + fragment));
    }
  }
  // The vectors grow and do not shrink here. The two extra places are for the clips at either end;
  // they also keep the size above zero, which the doubling in push relies on.
  if (kinds_.size() < size_t(read.ncigar) + 2) {
    kinds_.resize(size_t(read.ncigar) + 2);
    lengths_.resize(size_t(read.ncigar) + 2);
  }
  int count = 0;
  auto push = [&](int32_t kind, int32_t len) {
    if (size_t(count) == kinds_.size()) {
      kinds_.resize(kinds_.size() * 2);
      lengths_.resize(lengths_.size() * 2);
    }
    kinds_[size_t(count)] = kind;
    lengths_[size_t(count)] = len;
    ++count;
  };

  AlignmentBlock blk;
  // Clips and reference skips are not requested as blocks. They are deduced below: from read bases
  // ahead of the first block, from reference gaps between blocks, and from read bases left over at
  // the end.
  initAlignmentBlocks(read, blk, winBegin, winEnd, BLOCK_MATCH | BLOCK_INSERTION | BLOCK_DELETION);
  int64_t consumed = 0;
  bool first = true;
  uint32_t previousEnd = 0;
  while (nextAlignmentBlock(read, blk)) {
    const int32_t kind = elementKind(blk.op);
    const int32_t len = kind == kElementInsertion ? blk.readEnd - blk.readBegin : int32_t(blk.refEnd - blk.refBegin);
    if (first) {
      first = false;
      a.alnStart = blk.refBegin;
      const int32_t before = blk.readBegin;
      if (before > 0) {
        a.leadingClip = true;
        // Bases ahead of a window that starts inside the read are cut: they get no element and
        // shorten the effective length. Otherwise they are a soft clip and get an element of their
        // own, so the effective length still includes them.
        if (winBegin > read.start) {
          a.cutCount = before;
          a.effectiveLength = read.len - before;
        } else {
          push(kElementSoftClip, before);
          a.leadingSoftClip = true;
        }
        consumed += before;
      }
    } else if (previousEnd < blk.refBegin) {
      push(kElementSkip, int32_t(blk.refBegin - previousEnd));
      a.refSkip = true;
    }
    push(kind, len);
    a.alnEnd = blk.refEnd;
    previousEnd = blk.refEnd;
    // A deletion uses no read bases; consumed must match read.len at the end for a read without a
    // trailing clip.
    if (kind != kElementDeletion) consumed += len;
  }
  if (first) {
    // No block at all: the window of the read's own span.
    a.alnStart = read.start;
    a.alnEnd = read.end;
    // The test keeps the unsigned subtraction from wrapping below zero near the contig's start.
    a.baqBegin = read.start > uint32_t(kHalfBand) ? read.start - kHalfBand : 0;
    a.baqEnd = std::min<uint32_t>(contigLength, read.end + kHalfBand);
    a.malformed = read.len <= 0;
    *out = a;
    return;
  }
  a.elementsBeforeTrailingClip = count;
  if (consumed > read.len) {
    a.malformed = true;
  } else if (consumed < read.len) {
    a.trailingClip = true;
    const int32_t missing = int32_t(read.len - consumed);
    // An alignment that stops short of the read's end was cut by the window, so the missing bases
    // are taken off the effective length instead of becoming a soft clip. A deletion or skip left
    // last has no counted base after it and is dropped, provided another element remains.
    if (a.alnEnd < read.end) {
      a.effectiveLength -= missing;
      const int32_t last = kinds_[size_t(count - 1)];
      if (count > 1 && (last == kElementDeletion || last == kElementSkip)) {
        a.alnEnd -= uint32_t(lengths_[size_t(count - 1)]);
        --count;
        a.elementsBeforeTrailingClip = count;
      }
    } else {
      push(kElementSoftClip, missing);
    }
  }
  a.elementCount = count;
  // Moving alnStart past the leading element keeps it in step with update(), which begins its
  // elements after leadingDeletions.
  if (withElements && (kinds_[0] == kElementDeletion || kinds_[0] == kElementSkip)) {
    a.alnStart += uint32_t(lengths_[0]);
    a.leadingDeletions = 1;
  }
  // An insertion at an unclipped end widens the window on that side by its own length.
  const int64_t firstInsertion = !a.leadingClip && kinds_[0] == kElementInsertion ? lengths_[0] : 0;
  const int64_t lastInsertion =
      !a.trailingClip && kinds_[size_t(count - 1)] == kElementInsertion ? lengths_[size_t(count - 1)] : 0;
  // Signed 64-bit arithmetic lets the bounds pass either end of the contig before they are clamped
  // to it.
  a.baqBegin = uint32_t(std::max<int64_t>(0, int64_t(a.alnStart) - kHalfBand - firstInsertion));
  a.baqEnd = uint32_t(std::min<int64_t>(contigLength, int64_t(a.alnEnd) + kHalfBand + lastInsertion));
  *out = a;
}

// Marks in skip_ the bases that known sites cover. Entry 0 of skip_ is the first counted base, so
// the elements must be taken from `first`, past a leading deletion or soft clip. The caller must
// have sized and zeroed skip_.
void AlignQualBase::maskKnownSites(const CigarAnalysis& a, int first, const RecalStep& step, const Read& read) {
  const int count = a.elementCount - first;
  const int32_t* kinds = kinds_.data() + first;
  const int32_t* lengths = lengths_.data() + first;
  // The positions are made relative to step.minStart, the origin the site spans are compared in.
  const int64_t alignStart = int64_t(a.alnStart) - step.minStart;
  const int64_t alignLength = int64_t(a.alnEnd) - a.alnStart;
  const int64_t readStart = int64_t(read.start) - step.minStart;
  const int64_t readEnd = int64_t(read.end) - step.minStart;
  for (const KnownSiteSpan& site : *step.knownSites) {
    if (site.begin >= alignStart + alignLength || site.end <= alignStart) continue;
    if (site.begin >= readEnd || site.end <= readStart) continue;
    const int64_t b = site.begin - alignStart, e = site.end - alignStart;
    // The spans are half-open, hence e - 1 for the last covered base. For 5M 2D 5M, a site over
    // offset 5 lies in the deletion: lo = 4 and hi = 4 + 1, so the base before the deletion is
    // masked. A site running past the alignment masks up to the effective length.
    int lo = b <= 0 ? 0 : std::max(0, readOffsetOfRef(kinds, lengths, count, b));
    int hi = e <= alignLength ? readOffsetOfRef(kinds, lengths, count, e - 1) + 1 : a.effectiveLength;
    lo = std::min<int>(lo, int(skip_.size()));
    hi = std::min<int>(hi, int(skip_.size()));
    for (int i = lo; i < hi; ++i) skip_[size_t(i)] = 1;
  }
}

// Picks the reads that can be counted, strips their clips and hands each to countRead. A read
// failing a check is passed over and the step goes on; the result of countRead is not used, so a
// refused read does not change the return value.
bool AlignQualBase::update(const RecalStep& step) {
  for (Read* read : *step.reads) {
    const ReadGroupInfo* rg = read->readGroup;
    if (!rg || rg->index < 0 || size_t(rg->index) >= step.rgIds->size()) continue;
    const int id = (*step.rgIds)[size_t(rg->index)];
    if (id < 0 || size_t(id) >= slots_.size() || slots_[size_t(id)].platform < 0) continue;
    // Reads stored without qualities have nothing to recalibrate.
    if (read->len <= 0 || !read->qual || read->qual[0] == kNoQualities) continue;
    CigarAnalysis a;
    analyzeCigar(*read, step.contigLength, &a, true);
    if (a.refSkip || a.malformed) continue;

    // For 5S 90M 5S this leaves first = 1, last = 2, n = 90 and offset = 5. The leading deletion
    // goes first because analyzeCigar has already moved alnStart past it.
    int first = a.leadingDeletions;
    int leadingSoft = 0;
    if (first < a.elementCount && kinds_[size_t(first)] == kElementSoftClip) {
      leadingSoft = lengths_[size_t(first)];
      ++first;
    }
    int last = a.elementCount;
    if (last > first && kinds_[size_t(last - 1)] == kElementSoftClip) --last;
    int n = 0;
    for (int e = first; e < last; ++e)
      if (kinds_[size_t(e)] == kElementMatch || kinds_[size_t(e)] == kElementInsertion) n += lengths_[size_t(e)];
    if (n <= 0) continue;
    // At most one of the two terms is set by analyzeCigar: leading bases are either cut by the
    // window or soft-clipped. The same offset must be applied to the bases and to the three
    // quality arrays.
    const int offset = a.cutCount + leadingSoft;
    if (offset + n > read->len) continue;

    fitWork(std::max(n, a.effectiveLength));
    skip_.assign(size_t(std::max(n, a.effectiveLength)), 0);
    maskKnownSites(a, first, step, *read);

    const char* bases = read->bases();
    const char* ins = read->biQuals();
    const char* del = read->bdQuals();
    // refOffset is the place of minStart in step.reference. With minStart 1000, refOffset 50 and
    // baqBegin 990, the window starts at 40.
    const int64_t windowAt = step.refOffset + int64_t(a.baqBegin) - int64_t(step.minStart);
    const int32_t lastKind = kinds_[size_t(last - 1)];
    const int64_t trailingInsertion = !a.trailingClip && lastKind == kElementInsertion ? lengths_[size_t(last - 1)] : 0;

    ReadToCount in;
    in.reference = step.reference + windowAt;
    in.referenceLength = int(a.baqEnd - a.baqBegin);
    in.kinds = kinds_.data() + first;
    in.lengths = lengths_.data() + first;
    in.elementCount = last - first;
    in.alignmentOffset = int(int64_t(a.alnStart) - a.baqBegin);
    // Repeats the unclamped window end of analyzeCigar, to tell whether the contig's end shortened
    // the window.
    in.windowCut = int64_t(a.alnEnd) + kHalfBand + trailingInsertion > int64_t(step.contigLength);
    in.reverse = read->flag & kBamFReverse;
    in.secondOfPair = (read->flag & kBamFPaired) && (read->flag & kBamFRead2);
    in.n = n;
    in.bases = bases + offset;
    in.quals = read->qual + offset;
    in.insQuals = reinterpret_cast<const uint8_t*>(ins) + offset;
    in.delQuals = reinterpret_cast<const uint8_t*>(del) + offset;
    in.id = id;
    in.platform = slots_[size_t(id)].platform;
    countRead(in);
  }
  return true;
}

// Walks the elements and writes a 1 for each event; the arrays must arrive zeroed, as nothing is
// cleared here. The span from firstAligned to endAligned covers matches and insertions, and
// firstAligned stays -1 when there are none.
void markReadEvents(const ReadToCount& in, int32_t* mismatch, int32_t* insertion, int32_t* deletion,
                    int* firstAligned, int* endAligned) {
  const int n = in.n;
  const int32_t* index = baseIndexTable();
  int r = 0, x = in.alignmentOffset;
  *firstAligned = -1;
  *endAligned = 0;
  for (int e = 0; e < in.elementCount; ++e) {
    const int32_t kind = in.kinds[e], len = in.lengths[e];
    if (kind == kElementMatch) {
      for (int j = 0; j < len && r + j < n; ++j) {
        const int at = x + j;
        // A place outside the window counts as code 4, so a real base there is a mismatch, while a
        // base that is itself code 4 is not.
        const int32_t refBase = at >= 0 && at < in.referenceLength ? index[uint8_t(in.reference[at])] : 4;
        if (index[uint8_t(in.bases[r + j])] != refBase) mismatch[r + j] = 1;
      }
      if (*firstAligned < 0) *firstAligned = r;
      r += len;
      x += len;
      *endAligned = r;
    } else if (kind == kElementInsertion) {
      if (*firstAligned < 0) *firstAligned = r;
      // The flag goes to the neighbour sequenced just before the insertion. For 4M 2I 4M that is
      // base 3 on the forward strand and base 6 on the reverse one; without such a neighbour
      // nothing is flagged.
      if (!in.reverse) {
        if (r > 0 && r - 1 < n) insertion[r - 1] = 1;
        r += len;
      } else {
        r += len;
        if (r < n) insertion[r] = 1;
      }
      *endAligned = r;
    } else if (kind == kElementDeletion) {
      // The same rule for a deletion: 4M 2D 4M flags base 3 forward and base 4 reverse. A deletion
      // that is the first element flags nothing.
      const int at = in.reverse ? r : r - 1;
      if (e > 0 && at >= 0 && at < n) deletion[at] = 1;
      x += len;
    } else if (kind == kElementSoftClip) {
      r += len;
    } else {
      x += len;
    }
  }
}

// Counts one prepared read, and needs skip_ to hold its known sites already. The tables are
// touched last, so a read that base alignment quality refuses, or whose length makes computeCycles
// throw, leaves no partial counts behind.
bool AlignQualBase::countRead(const ReadToCount& in) {
  if (in.platform < 0) return false;
  const int n = in.n;
  const int32_t* index = baseIndexTable();
  for (auto& f : flags_) f.assign(size_t(n), 0);
  int32_t* mismatch = flags_[kEventMismatch].data();
  int32_t* insertion = flags_[kEventInsertion].data();
  int32_t* deletion = flags_[kEventDeletion].data();
  int firstAligned, endAligned;
  markReadEvents(in, mismatch, insertion, deletion, &firstAligned, &endAligned);
  // A base at a known site is no error: its event must not reach the
  // neighbours that base alignment quality would spread it to. (The mask
  // holds only the known sites at this point.)
  for (int i = 0; i < n; ++i)
    if (skip_[size_t(i)]) mismatch[i] = insertion[i] = deletion[i] = 0;
  // An event type without a flag is later added with null weights, that is with observations but
  // no errors.
  bool has[kEventCount] = {false, false, false};
  for (int ev = 0; ev < kEventCount; ++ev)
    for (int i = 0; i < n && !has[ev]; ++i) has[ev] = flags_[ev][size_t(i)] != 0;

  const double* weights = nullptr;
  if (has[0] || has[1] || has[2]) {
    BaqInput b;
    b.n = n;
    b.quals = in.quals;
    b.bases = in.bases;
    b.reference = in.reference;
    b.referenceLength = in.referenceLength;
    b.kinds = in.kinds;
    b.lengths = in.lengths;
    b.elementCount = in.elementCount;
    b.alignmentOffset = in.alignmentOffset;
    b.firstAligned = firstAligned < 0 ? 0 : firstAligned;
    b.endAligned = std::min(endAligned, n);
    b.windowCut = in.windowCut;
    b.flags[0] = mismatch;
    b.flags[1] = insertion;
    b.flags[2] = deletion;
    // Three runs of n weights, for mismatch, insertion and deletion in turn; addRead slices them
    // at 0, n and 2n.
    weights_.resize(3 * size_t(n));
    if (baq_.computeBaqErrors(b, weights_.data())) return false;
    weights = weights_.data();
  }

  cycles_.resize(size_t(n));
  indelCycles_.resize(size_t(n));
  // With a maximum of 500 and a range of -500 to 500, cycles take indexes 0 to 1000 and the
  // invalid index is 1001.
  const CycleIndexing ix{geometry_.minCycle, geometry_.maxCycle, 2 * args_.maximumCycleValue + 1,
                         args_.maximumCycleValue, cycleRows_->data()};
  computeCycles(in.bases, n, in.platform, in.secondOfPair, in.reverse, ix, cycles_.data(), indelCycles_.data());

  // Low-quality tails: only bases between the first and the last of quality
  // above the threshold can have a context.
  int tailStart = 0, tailEnd = -1;
  while (tailStart < n && in.quals[tailStart] <= args_.lowQualityTailThreshold) ++tailStart;
  for (int i = n - 1; i >= tailStart; --i)
    if (in.quals[i] > args_.lowQualityTailThreshold) {
      tailEnd = i;
      break;
    }
  // With threshold 2, qualities 2 2 30 2 30 2 keep bases 2 to 4: a low quality between good ones
  // stays. If no base passes, kept is 0 and the contexts are invalid.
  const int kept = tailEnd >= tailStart ? tailEnd - tailStart + 1 : 0;

  // Low qualities and letters without a base code join the mask here, after the events were used.
  // Earlier, they would have had their events cleared before base alignment quality saw them.
  uint8_t* skip = skip_.data();
  for (int i = 0; i < n; ++i)
    if (in.quals[i] < kMinCountedQual || index[uint8_t(in.bases[i])] == 4) skip[i] = 1;

  contexts_.resize(size_t(n));
  indelContexts_.resize(size_t(n));
  computeContexts(n, contextSize(kEventMismatch), contexts_.data(), in.bases, tailStart, kept, in.reverse);
  computeContexts(n, contextSize(kEventInsertion), indelContexts_.data(), in.bases, tailStart, kept, in.reverse);
  if (shared_) {
    // The lock is held while the table is found or made and the whole read is added, so engines
    // sharing the collector update a read group one at a time.
    std::lock_guard<std::mutex> lock(shared_->keyLocks_[size_t(in.id)]);
    addRead(in, weights, has, *shared_->tableOrCreate(in.id));
  } else {
    // The size is taken before tableOrCreate, so a table made for this read is reported in full,
    // from 0.
    const ReadGroupCounts* had = table(in.id);
    const int64_t before = had ? had->bytes() : 0;
    ReadGroupCounts& own = *tableOrCreate(in.id);
    addRead(in, weights, has, own);
    if (home_ && own.bytes() != before) ownTablesGrew(own.bytes() - before);
  }
  return true;
}

void AlignQualBase::addRead(const ReadToCount& in, const double* weights, const bool* has, ReadGroupCounts& table) {
  const int n = in.n;
  const uint8_t* skip = skip_.data();
  addObservations(in.quals, n, skip, table, kEventMismatch, cycles_.data(), contexts_.data(),
                  has[0] ? weights : nullptr);
  addObservations(in.insQuals, n, skip, table, kEventInsertion, indelCycles_.data(), indelContexts_.data(),
                  has[1] ? weights + n : nullptr);
  addObservations(in.delQuals, n, skip, table, kEventDeletion, indelCycles_.data(), indelContexts_.data(),
                  has[2] ? weights + 2 * n : nullptr);
}

// Adds the unmasked bases of one event type to its four kinds of cell. A base above maxQual still
// counts for the read group but has no place in the quality, context and cycle cells.
void AlignQualBase::addObservations(const uint8_t* quals, int n, const uint8_t* skip, ReadGroupCounts& table,
                                    int event, const int32_t* cycles, const int32_t* contexts,
                                    const double* weights) {
  // The read's valid cycles: a row this read extends grows once to hold them.
  const int32_t invalid = cycleDim() - 1;
  // low above high means that no cycle is valid. For a forward first-of-pair read of 100 bases and
  // a range from -500, mismatch cycles 1 to 100 give low = 501 and high = 600.
  int32_t low = invalid, high = -1;
  for (int i = 0; i < n; ++i)
    if (cycles[i] != invalid) {
      low = std::min(low, cycles[i]);
      high = std::max(high, cycles[i]);
    }
  CellCount& readGroup = table.readGroup(event);
  const int maxQual = args_.maxQual;
  double weightSum = 0;
  for (int i = 0; i < n; ++i) {
    if (skip[i]) continue;
    ++readGroup.observations;
    const int q = quals[i];
    // Rounding to fixed point makes the sums exact integers: a weight of 0.5 is stored as 8388608.
    const int64_t err = weights ? int64_t(std::rint(weights[i] * kErrorScale)) : 0;
    if (weights) weightSum += weights[i];
    if (q > maxQual) continue;
    CellCount& qc = table.quality(event, q);
    CellCount& cc = table.context(event, q, contexts[i]);
    CellCount& yc = table.cycle(event, q, cycles[i], low, high);
    ++qc.observations;
    ++cc.observations;
    ++yc.observations;
    qc.errors += err;
    cc.errors += err;
    yc.errors += err;
  }
  // The read group's errors are summed as real numbers and rounded once per read, and include
  // bases above maxQual, so they can differ from the sum over the quality cells.
  if (weights) readGroup.errors += int64_t(std::rint(weightSum * kErrorScale));
}
