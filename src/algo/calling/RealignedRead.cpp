/*
 * Builds a read that covers just the clip's part of a source read, with a CIGAR of its own. One
 * constructor cuts the source's CIGAR to the clip's window and leaves the clip alone; the other
 * goes through assign, which takes a new start and CIGAR and updates the clip to match. Both point
 * into the source's bases and qualities through takeRead, so those must outlive the object.
 */
#include "algo/calling/RealignedRead.h"

#include <algorithm>
#include <cstring>

#include "algo/genotype/Invariant.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadGroupInfo.h"

namespace {

constexpr uint32_t kOpMatch = 0, kOpIns = 1, kOpDel = 2, kOpSoftClip = 4;

bool consumesRef(uint32_t op) { return op == 0 || op == 2 || op == 3 || op == 7 || op == 8; }
bool consumesRead(uint32_t op) { return op == 0 || op == 1 || op == 4 || op == 7 || op == 8; }

// The length sits above the 4 op bits, so adding length << 4 extends the last element without
// touching its op: 10M followed by 5M becomes 15M.
void appendOp(std::vector<uint32_t>& cigar, uint32_t length, uint32_t op) {
  if (!cigar.empty() && (cigar.back() & 0xf) == op)
    cigar.back() += length << 4;
  else
    cigar.push_back(length << 4 | op);
}

}  // namespace

RealignedRead::~RealignedRead() = default;

void RealignedRead::takeRead(const ReadClip& clip) {
  const Read& source = *clip.read;
  Read::operator=(source);
  const char* sourceBases = source.bases();
  seq = sourceBases ? sourceBases + clip.soff : nullptr;
  qual = source.qual ? source.qual + clip.soff : nullptr;
  len = clip.eoff - clip.soff;
}

// Changes only the op, not the length, so the CIGAR covers the same bases: 5I20M3I becomes
// 5S20M3S. Soft clips use no reference either, so start and end stay valid.
void RealignedRead::softClipEdgeInsertions() {
  if (ownCigar_.empty()) return;
  if ((ownCigar_.back() & 0xf) == kOpIns) ownCigar_.back() = (ownCigar_.back() & ~0xfu) | kOpSoftClip;
  if ((ownCigar_.front() & 0xf) == kOpIns) ownCigar_.front() = (ownCigar_.front() & ~0xfu) | kOpSoftClip;
}

RealignedRead::RealignedRead(const ReadClip& clip, bool softClipEdges) {
  const Read& source = *clip.read;
  takeRead(clip);
  hapIndex = -1;
  ownCigar_.reserve(static_cast<size_t>(source.ncigar));
  uint32_t r = source.start;
  int32_t q = 0;
  for (int32_t i = 0; i < source.ncigar; ++i) {
    const uint32_t op = source.cigar[i] & 0xf, n = source.cigar[i] >> 4;
    const int32_t q2 = consumesRead(op) ? q + static_cast<int32_t>(n) : q;
    uint32_t r2 = consumesRef(op) ? r + n : r;
    uint32_t rs = r, re = r2, outOp = op;
    // For a read at 1000 with 10S90M and a clip from 990 to 1090, the soft clip becomes 10M over
    // 990-1000 and merges with the rest into 100M.
    if (op == kOpSoftClip && i == 0 && r > clip.sloc) {
      // A leading clip the region kept counts as bases before the start.
      rs = r - n;
      re = r;
      outOp = kOpMatch;
    } else if (op == kOpSoftClip && i > 0 && r < clip.eloc) {
      rs = r;
      re = r + n;
      outOp = kOpMatch;
    }
    // Both ends must be passed: an insertion lying exactly at eloc still has read bases before
    // eoff and is kept.
    if (rs >= clip.eloc && q >= clip.eoff) break;
    if (re > clip.sloc || clip.soff < q2) {
      int64_t length = int64_t(std::min(re, clip.eloc)) - int64_t(std::max(rs, clip.sloc));
      // An insertion spans no reference, so its length comes from the read: 4I over read bases
      // 50-54 with soff 52 leaves 2I.
      if (length == 0) length = int64_t(std::min(q2, clip.eoff)) - std::max(q, clip.soff);
      checkInvariant(length > 0, "RealignedRead.cpp", __func__, "opl > 0");
      appendOp(ownCigar_, static_cast<uint32_t>(length), outOp);
    }
    q = q2;
    r = r2;
  }
  if (softClipEdges) softClipEdgeInsertions();
  start = clip.sloc;
  end = clip.eloc;
  cigar = ownCigar_.data();
  ncigar = static_cast<int32_t>(ownCigar_.size());
}

RealignedRead::RealignedRead(ReadClip& clip, uint32_t newStart, const std::vector<uint32_t>& newCigar,
                             int32_t hap, bool softClipEdges) {
  assign(clip, newStart, newCigar, hap, softClipEdges);
}

void RealignedRead::assign(ReadClip& clip, uint32_t newStart, const std::vector<uint32_t>& newCigar, int32_t hap,
                           bool softClipEdges) {
  ownCigar_.clear();
  takeRead(clip);
  hapIndex = hap;
  start = end = newStart;
  ownCigar_.reserve(newCigar.size());
  for (uint32_t e : newCigar) {
    const uint32_t op = e & 0xf, n = e >> 4;
    // A deletion before any read base only shifts the start: newStart 500 with 3D50M gives start
    // 503, end 553 and the CIGAR 50M.
    if (ownCigar_.empty() && op == kOpDel) {
      start += n;
      end += n;
      continue;
    }
    appendOp(ownCigar_, n, op);
    if (consumesRef(op)) end += n;
  }
  if (softClipEdges) softClipEdgeInsertions();
  // Set once ownCigar_ is complete, since appending may move its storage.
  cigar = ownCigar_.data();
  ncigar = static_cast<int32_t>(ownCigar_.size());
  clip.sloc = start;
  clip.eloc = end;
  // seq already begins at the old soff, so the offsets are made relative to it: 20 and 120 become
  // 0 and 100. eoff has to be adjusted before soff is cleared.
  clip.eoff -= clip.soff;
  clip.soff = 0;
}

void RealignedRead::toBam(bam1_t* out) const {
  Read::toBam(out);
  if (!readGroup || !readGroup->id) return;
  // The length includes the terminating NUL, which is part of a Z tag's stored value.
  bam_aux_append(out, "RG", 'Z', static_cast<int>(std::strlen(readGroup->id) + 1),
                 reinterpret_cast<const uint8_t*>(readGroup->id));
}
