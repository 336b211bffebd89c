/*
 * Maps reference windows to read offsets by walking CIGAR operations with a reference cursor and a
 * read cursor. initAlignmentBlocks() must set up the caller's AlignmentBlock before
 * nextAlignmentBlock() advances it, using a table computed at compile time. getAlignment() makes
 * its own walk, first to the window's begin and then to its end. The remaining functions count
 * soft-clipped bases, print CIGARs and order reads.
 */
#include "readdata/reads/AlignmentBlock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "readdata/bam/BamRecord.h"

namespace {

constexpr char opLetter(int op) { return op < 10 ? kBamCigarOps[op] : '?'; }

// What the walk needs of an operation, by its code: its kind (0 for H,
// which the walk passes over), its kind as the next block sees it (H counts
// as other there), its letter, and all ones where it consumes reference or
// read bases. A table look-up instead of a switch per operation.
struct OpInfo {
  uint32_t kind;
  uint32_t nextKind;
  uint32_t letter;
  // ANDed with the length, a mask yields either the whole length or 0, so a cursor advances
  // without a branch.
  uint32_t refMask;
  uint32_t readMask;
};

constexpr OpInfo opInfo(int op) {
  const uint32_t kind = op == kCigarM || op == kCigarEq || op == kCigarX ? BLOCK_MATCH
                        : op == kCigarI                                  ? BLOCK_INSERTION
                        : op == kCigarD                                  ? BLOCK_DELETION
                        : op == kCigarS                                  ? BLOCK_SOFTCLIP
                                                                         : BLOCK_OTHER;
  // Bit 1 of the type means that read bases are consumed, bit 2 reference bases. A deletion has
  // type 2, hence a full refMask and a zero readMask.
  const int type = bam_cigar_type(op);
  return {op == kCigarH ? 0 : kind, kind, static_cast<uint32_t>(opLetter(op)), (type & 2) != 0 ? ~0u : 0u,
          (type & 1) != 0 ? ~0u : 0u};
}

// Sixteen entries cover each value of the 4-bit operation code, so the look-up needs no range
// check.
constexpr OpInfo kOpInfo[16] = {opInfo(0),  opInfo(1),  opInfo(2),  opInfo(3), opInfo(4),  opInfo(5),
                                opInfo(6),  opInfo(7),  opInfo(8),  opInfo(9), opInfo(10), opInfo(11),
                                opInfo(12), opInfo(13), opInfo(14), opInfo(15)};

}  // namespace

void initAlignmentBlocks(const Read& read, AlignmentBlock& blk, Locus begin, Locus end, uint32_t mask) {
  blk.winBegin = std::max(begin, read.start);
  blk.winEnd = std::min(end, read.end);
  // The cursors start at the read's start, not the window's, because operations before the window
  // must be passed to know the read offset.
  blk.refEnd = read.start;
  blk.readEnd = 0;
  blk.index = 0;
  blk.kind = 0;
  blk.op = 0;
  blk.mask = mask;
}

bool nextAlignmentBlock(const Read& read, AlignmentBlock& blk) {
  const uint32_t n = read.ncigar > 0 ? static_cast<uint32_t>(read.ncigar) : 0;
  for (;;) {
    if (blk.index >= n) return false;
    // Equality goes on, since an insertion or soft clip lying exactly at winEnd still belongs to
    // the window.
    if (blk.refEnd > blk.winEnd) return false;
    blk.nextKind = 0;
    blk.refBegin = blk.refEnd;
    blk.prevKind = blk.kind;
    blk.readBegin = blk.readEnd;
    const uint32_t w = read.cigar[blk.index++];
    const OpInfo& info = kOpInfo[bam_cigar_op(w)];
    const uint32_t len = bam_cigar_oplen(w);
    blk.op = info.letter;
    blk.kind = info.kind;
    blk.refEnd += len & info.refMask;
    blk.readEnd += static_cast<int32_t>(len & info.readMask);
    // The cursors have already moved, so a skipped operation still counts in later offsets. Kind 0
    // of a hard clip matches no mask.
    if (!(blk.kind & blk.mask)) continue;
    if (blk.winBegin > blk.refEnd) continue;
    if (blk.winBegin == blk.refEnd) {
      if (blk.refBegin < blk.refEnd) continue;  // ends exactly where the window begins
    } else if (blk.refBegin < blk.winBegin) {
      // For 10M at reference 100 and read offset 5, a window from 105 moves readBegin to 10. The
      // test keeps a deletion's empty read interval empty.
      if (blk.readBegin < blk.readEnd) blk.readBegin += static_cast<int32_t>(blk.winBegin - blk.refBegin);
      blk.prevKind = blk.kind;
      blk.refBegin = blk.winBegin;
    }
    if (blk.refEnd > blk.winEnd) {
      // For 10M over reference [110,120) and read [17,27), a window end of 112 cuts 8 bases and
      // leaves readEnd at 19.
      if (blk.readBegin < blk.readEnd) blk.readEnd -= static_cast<int32_t>(blk.refEnd - blk.winEnd);
      blk.refEnd = blk.winEnd;
      blk.nextKind = blk.kind;
      // The cursors are now clipped and no longer fit the CIGAR, so the walk has to end with this
      // block.
      blk.index = n;
    } else if (blk.index < n) {
      blk.nextKind = kOpInfo[bam_cigar_op(read.cigar[blk.index])].nextKind;
    }
    if (blk.refBegin < blk.refEnd) return true;
    // An insertion or soft clip has read bases only and is returned. An operation starting at
    // winEnd was clipped to nothing on both sides, which ends the walk.
    return blk.readEnd > blk.readBegin;
  }
}

bool getAlignment(const Read& read, Locus begin, Locus end, int& soff, int& eoff) {
  if (read.start >= end || begin >= read.end) return false;
  const int n = read.ncigar;
  // e counts the reference bases left before the window, c is the reference position and s the
  // read offset. c + e stays at the window's first position inside the read, so c cannot pass it
  // and g below cannot wrap.
  uint32_t e = std::max(begin, read.start) - read.start;
  uint32_t c = read.start;
  int64_t s = 0;
  int64_t first = 0;
  bool found = false;
  int i = 0;
  for (; i < n && !found; ++i) {
    const int op = bam_cigar_op(read.cigar[i]);
    const uint32_t len = bam_cigar_oplen(read.cigar[i]);
    switch (op) {
      case kCigarM:
      case kCigarEq:
      case kCigarX:
        if (e < len) {
          first = s + e;
          found = true;
          --i;  // the window's end is looked for from this operation on
        } else {
          e -= len, c += len, s += len;
        }
        break;
      case kCigarI:
      case kCigarS:
        s += len;
        break;
      case kCigarD:
      case kCigarN:
        if (e >= len) {
          e -= len, c += len;
        } else {
          // The window begins inside a gap, so the first offset is that of the next read base
          // after it.
          first = s;
          found = true;
          --i;
        }
        break;
      default:
        break;
    }
  }
  // The operations ran out early, or there are none: the rest is taken as a plain match, as the
  // last step for s does too.
  if (!found) first = s + e;
  // Counted from the start of the operation the first loop stopped on. For 5S10M2I10M3S at 100 and
  // [105,112), first is 10 and g is 12; 10M leaves 2, 2I brings s to 17, and the next 10M ends it
  // at 19.
  uint32_t g = std::min(end, read.end) - c;
  bool stopped = false;
  for (; i < n && !stopped; ++i) {
    const int op = bam_cigar_op(read.cigar[i]);
    const uint32_t len = bam_cigar_oplen(read.cigar[i]);
    switch (op) {
      case kCigarM:
      case kCigarEq:
      case kCigarX:
        if (g < len) {
          s += g;
          stopped = true;
        } else {
          g -= len, s += len;
        }
        break;
      case kCigarI:
      case kCigarS:
        // Added before the end is tested on the next operation, which is how an insertion at the
        // window's end is included.
        s += len;
        break;
      case kCigarD:
      case kCigarN:
        if (g >= len)
          g -= len;
        else
          stopped = true;
        break;
      default:
        break;
    }
  }
  if (!stopped) s += g;
  // A CIGAR consuming more bases than the read has must not hand out
  // offsets past the read.
  const int64_t len = std::max(read.len, 0);
  soff = static_cast<int>(std::min(first, len));
  eoff = static_cast<int>(std::min(s, len));
  return true;
}

void countSoftClipped(const Read& read, int& head, int& tail, uint8_t minQual) {
  head = tail = 0;
  const int n = read.ncigar;
  const int len = std::max(read.len, 0);
  if (n <= 0) return;
  int64_t lead = 0;
  for (int i = 0; i < n; ++i) {
    const int op = bam_cigar_op(read.cigar[i]);
    if (op == kCigarS)
      lead += bam_cigar_oplen(read.cigar[i]);
    else if (op != kCigarH)
      break;
  }
  int64_t trail = 0;
  for (int i = n - 1; i >= 0; --i) {
    const int op = bam_cigar_op(read.cigar[i]);
    if (op == kCigarS)
      trail += bam_cigar_oplen(read.cigar[i]);
    else if (op != kCigarH)
      break;
  }
  // Both bounds are clamped to the bases present, so a read stored without sequence counts 0. With
  // 5S10M3S and 18 bases, head covers [0,5) and tail [15,18). Without qualities each clipped base
  // counts.
  const int leadEnd = static_cast<int>(std::min<int64_t>(lead, len));
  const int trailStart = static_cast<int>(std::max<int64_t>(len - trail, 0));
  for (int i = 0; i < leadEnd; ++i)
    if (!read.qual || read.qual[i] >= minQual) ++head;
  for (int i = trailStart; i < len; ++i)
    if (!read.qual || read.qual[i] >= minQual) ++tail;
}

std::string cigarToString(int count, const uint32_t* cigar) {
  std::string out;
  char buf[16];
  for (int i = 0; i < count; ++i) {
    // A length has at most 28 bits, so nine digits, the letter and the terminator fit in the
    // buffer.
    int k = std::snprintf(buf, sizeof buf, "%u%c", bam_cigar_oplen(cigar[i]), opLetter(bam_cigar_op(cigar[i])));
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

std::string cigarToString(const Read* read) { return cigarToString(read->ncigar, read->cigar); }

int compareReads(const Read* a, const Read* b) {
  // When the strands differ this decides alone; the whole flag is compared only after the names,
  // where a missing name counts as empty.
  if ((a->flag ^ b->flag) & kBamFReverse) return (a->flag & kBamFReverse) ? 1 : -1;
  int c = std::strcmp(a->name ? a->name : "", b->name ? b->name : "");
  if (c != 0) return c;
  if (a->flag != b->flag) return static_cast<int>(a->flag) - static_cast<int>(b->flag);
  if (a->mapq != b->mapq) return static_cast<int>(a->mapq) - static_cast<int>(b->mapq);
  // Compared, not subtracted, so that extreme values cannot overflow an int difference.
  if (a->mateTid != b->mateTid) return a->mateTid < b->mateTid ? -1 : 1;
  if (a->mateStart != b->mateStart) return a->mateStart < b->mateStart ? -1 : 1;
  if (a->isize != b->isize) return a->isize < b->isize ? -1 : 1;
  return 0;
}
