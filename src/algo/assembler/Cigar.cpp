/*
 * Builds, parses, cuts, composes and left-aligns CIGARs by walking their elements while tracking
 * positions on the reference and query sides. Most output passes through appendCigarOp, which
 * merges neighbours of one operation, so no cleanup pass is needed. composeCigar and
 * appendCigarElement share a running refOffset: a deletion met before any output moves the start
 * instead of becoming an element. Left alignment splits a CIGAR into blocks ending at an indel,
 * shifts that indel within its block and joins the blocks again.
 */
#include "algo/assembler/Cigar.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

const char kCigarLetters[] = "MIDNSHP=XB";
//                                   M     I      D      N      S      H      P      =     X     B
const bool kConsumesReference[10] = {true, false, true, true, false, false, false, true, true, false};
const bool kConsumesQuery[10] = {true, true, false, false, true, false, false, true, true, false};

// A last element already at the limit has room 0, so it gains nothing and a new element begins:
// appending 5M after a full-length M leaves two neighbouring M elements.
void appendCigarOp(CigarArray& cigar, uint64_t n, uint32_t op) {
  while (n > 0) {
    if (!cigar.empty() && cigarOp(cigar.back()) == op) {
      uint64_t room = kMaxCigarElementLength - cigarLength(cigar.back());
      uint64_t add = std::min<uint64_t>(room, n);
      cigar.back() += static_cast<uint32_t>(add) << 4;
      n -= add;
      if (n == 0) return;
    }
    uint64_t len = std::min<uint64_t>(n, kMaxCigarElementLength);
    cigar.push_back(makeCigarElement(static_cast<uint32_t>(len), op));
    n -= len;
  }
}

int64_t cigarReferenceLength(const CigarArray& cigar) {
  int64_t len = 0;
  for (uint32_t e : cigar)
    if (consumesReference(cigarOp(e))) len += cigarLength(e);
  return len;
}

int64_t cigarQueryLength(const CigarArray& cigar) {
  int64_t len = 0;
  for (uint32_t e : cigar)
    if (consumesQuery(cigarOp(e))) len += cigarLength(e);
  return len;
}

CigarArray parseCigarString(const std::string& text) {
  CigarArray cigar;
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    char* after = nullptr;
    // strtoll sets errno on overflow but does not clear it, so a stale ERANGE would reject a good
    // number.
    errno = 0;
    long long value = std::strtoll(p, &after, 10);
    if (after == p || errno == ERANGE || value < 1 || value > kMaxCigarElementLength) return {};
    if (after >= end) return {};
    const char* letter = std::strchr(kCigarLetters, *after);
    // strchr also finds the terminating zero of the letters, so without the first test a zero byte
    // in the text would pass as operation 10.
    if (*after == '\0' || letter == nullptr) return {};
    uint32_t op = static_cast<uint32_t>(letter - kCigarLetters);
    if (!cigar.empty() && cigarOp(cigar.back()) == op) {
      uint64_t merged = uint64_t(cigarLength(cigar.back())) + uint64_t(value);
      // Where appendCigarOp would split an overlong run, the parser rejects the whole text.
      if (merged > kMaxCigarElementLength) return {};
      cigar.back() = makeCigarElement(static_cast<uint32_t>(merged), op);
    } else {
      cigar.push_back(makeCigarElement(static_cast<uint32_t>(value), op));
    }
    p = after + 1;
  }
  return cigar;
}

std::string cigarToString(const CigarArray& cigar) {
  std::string text;
  for (uint32_t e : cigar) {
    text += std::to_string(cigarLength(e));
    text += cigarOp(e) < 10 ? kCigarLetters[cigarOp(e)] : '?';
  }
  return text;
}

// Here c is the query position of the current element. Cutting 5M2D5M to [2, 4] keeps 3 bases of
// the first M and the deletion at c = 5, giving 3M2D; cutting it to [5, 9] gives 2D5M. The result
// is swapped in last, so an exception leaves the input unchanged.
void trimCigar(CigarArray& cigar, int64_t first, int64_t last) {
  CigarArray out;
  int64_t c = 0;
  for (uint32_t e : cigar) {
    uint32_t op = cigarOp(e);
    int64_t n = cigarLength(e);
    // A deletion directly behind the window has c == last + 1 and must still be kept, so only
    // other operations end the walk.
    if (c > last && op != kCigarDel) break;
    switch (op) {
      case kCigarMatch:
      case kCigarEqual:
      case kCigarDiff:
      case kCigarIns:
      case kCigarSoftClip: {
        int64_t overlap = std::min(last, c + n - 1) - std::max(first, c) + 1;
        if (overlap > 0) appendCigarOp(out, static_cast<uint64_t>(overlap), op);
        c += n;
        break;
      }
      case kCigarDel:
        if (c >= first) appendCigarOp(out, static_cast<uint64_t>(n), op);
        break;
      default:
        throw std::runtime_error("Unsupported cigar operator in trimCigar");
    }
  }
  cigar.swap(out);
}

void appendCigarElement(CigarArray& cigar, uint32_t element, int32_t& refOffset) {
  if (cigar.empty() && cigarOp(element) == kCigarDel) {
    refOffset += static_cast<int32_t>(cigarLength(element));
    return;
  }
  appendCigarOp(cigar, cigarLength(element), cigarOp(element));
}

namespace {

bool isAlignedOp(uint32_t op) { return op == kCigarMatch || op == kCigarEqual || op == kCigarDiff; }
bool isInsertedOp(uint32_t op) { return op == kCigarIns || op == kCigarSoftClip; }

}  // namespace

// Walks both CIGARs in step along the haplotype, with rLeft and hLeft holding what remains of the
// current elements. `out` is cleared before the inputs are read, so it must not be either of them.
int32_t composeCigar(const CigarArray& readToHap, const CigarArray& hapToRef, CigarArray& out,
                     int32_t readOffset) {
  out.clear();
  int32_t refOffset = 0;
  int64_t hapPos = 0;
  size_t hi = 0;
  int64_t hLeft = 0;
  for (; hi < hapToRef.size(); ++hi) {
    uint32_t op = cigarOp(hapToRef[hi]);
    int64_t n = cigarLength(hapToRef[hi]);
    // The strict comparison passes over an element ending exactly at readOffset, and so over a
    // deletion behind it. With 5M3D10M and readOffset 7, refOffset reaches 8 after the deletion,
    // then gains before = 2, and hLeft starts at 8.
    if (consumesQuery(op) && hapPos + n > readOffset) {
      int64_t before = readOffset - hapPos;
      if (consumesReference(op)) refOffset += static_cast<int32_t>(before);
      hLeft = n - before;
      break;
    }
    if (consumesQuery(op)) hapPos += n;
    if (consumesReference(op)) refOffset += static_cast<int32_t>(n);
  }
  // The read starts at or past the end of the haplotype's alignment, so its CIGAR is kept and the
  // offset grows base for base.
  if (hi == hapToRef.size()) {
    out = readToHap;
    return refOffset + static_cast<int32_t>(readOffset - hapPos);
  }

  size_t ri = 0;
  int64_t rLeft = readToHap.empty() ? 0 : cigarLength(readToHap[0]);
  while (ri < readToHap.size()) {
    // The read side is refilled first, so the loop ends with the read's last element and a
    // haplotype deletion lying just behind it is not appended.
    if (rLeft == 0) {
      if (++ri == readToHap.size()) break;
      rLeft = cigarLength(readToHap[ri]);
      continue;
    }
    if (hLeft == 0) {
      if (++hi == hapToRef.size()) break;
      hLeft = cigarLength(hapToRef[hi]);
      continue;
    }
    uint32_t r = cigarOp(readToHap[ri]);
    uint32_t h = cigarOp(hapToRef[hi]);
    int64_t k = std::min(rLeft, hLeft);
    if (isAlignedOp(r)) {
      if (isAlignedOp(h)) {
        // = and X become plain M, because agreement with the haplotype does not tell whether the
        // read agrees with the reference.
        appendCigarOp(out, k, kCigarMatch);
        rLeft -= k;
        hLeft -= k;
      } else if (isInsertedOp(h)) {
        appendCigarOp(out, k, kCigarIns);
        rLeft -= k;
        hLeft -= k;
      } else if (h == kCigarDel) {
        appendCigarElement(out, makeCigarElement(static_cast<uint32_t>(hLeft), kCigarDel), refOffset);
        hLeft = 0;
      } else {
        hLeft = 0;
      }
    } else if (isInsertedOp(r)) {
      // Bases the haplotype lacks use up no haplotype length, so hLeft stays as it is.
      appendCigarOp(out, rLeft, r);
      rLeft = 0;
    } else if (r == kCigarDel) {
      if (isAlignedOp(h)) {
        appendCigarElement(out, makeCigarElement(static_cast<uint32_t>(k), kCigarDel), refOffset);
        rLeft -= k;
        hLeft -= k;
      } else if (isInsertedOp(h)) {
        // The read lacks bases that the haplotype has in excess of the reference, so the two
        // cancel and nothing is written: 5M2D5M on 5M2I5M becomes 10M.
        rLeft -= k;
        hLeft -= k;
      } else if (h == kCigarDel) {
        appendCigarElement(out, makeCigarElement(static_cast<uint32_t>(hLeft), kCigarDel), refOffset);
        hLeft = 0;
      } else {
        hLeft = 0;
      }
    } else {
      rLeft = 0;
    }
  }
  // The haplotype's alignment ended first: the rest of the read goes as it is.
  if (ri < readToHap.size()) {
    if (rLeft > 0)
      appendCigarElement(out, makeCigarElement(static_cast<uint32_t>(rLeft), cigarOp(readToHap[ri])),
                         refOffset);
    for (++ri; ri < readToHap.size(); ++ri) appendCigarElement(out, readToHap[ri], refOffset);
  }
  return refOffset;
}

// Each step of k moves the indel one base left, which is allowed while the base before it equals
// the last base it covers. For 4M1I with query GCAAA, the A's match for k = 0 and 1, then C
// differs from A, so the result is 2M1I2M. The caller must ensure that p + L bases are readable in
// the sequence compared.
void leftAlignSingleIndel(CigarArray& cigar, const char* ref, const char* query, bool strictInsertion) {
  if (cigar.size() != 2 || cigarOp(cigar[0]) != kCigarMatch) return;
  uint32_t op = cigarOp(cigar[1]);
  if (op != kCigarIns && op != kCigarDel) return;
  int64_t p = cigarLength(cigar[0]);
  int64_t L = cigarLength(cigar[1]);
  if (p < 1) return;
  int64_t k = 0;
  if (op == kCigarIns) {
    while (k < p && query[p - 1 - k] == query[p + L - 1 - k] &&
           (!strictInsertion || ref[p - 1 - k] == query[p - 1 - k]))
      ++k;
  } else {
    while (k < p && ref[p - 1 - k] == ref[p + L - 1 - k]) ++k;
  }
  if (k == 0) return;
  const uint32_t indel = cigar[1];
  cigar.clear();
  // When k reaches p the leading M has length 0 and is not appended, so the CIGAR then begins with
  // the indel.
  appendCigarOp(cigar, static_cast<uint64_t>(p - k), kCigarMatch);
  cigar.push_back(indel);
  appendCigarOp(cigar, static_cast<uint64_t>(k), kCigarMatch);
}

void leftAlignCigarSequentially(const CigarArray& cigar, const char* ref, int32_t refLength,
                                const char* query, int32_t queryLength, int32_t refIndex,
                                int32_t queryIndex, CigarArray& out, bool strictInsertion) {
  if (cigar.empty()) {
    out.clear();
    return;
  }
  // Working arrays of the thread, kept for the next call: this runs once
  // per realigned read. `out` may be `cigar`.
  thread_local CigarArray result;
  thread_local CigarArray piece;
  result.clear();
  piece.clear();
  int64_t refIdx = refIndex;
  int64_t queryIdx = queryIndex;
  // The shift keeps both lengths of the piece, so the indices advance correctly whether or not it
  // moved. Matches left behind the indel merge with the next block: 2M1I2M followed by 3M gives
  // 2M1I5M. They do not rejoin the next piece, so a later indel cannot move past the original end
  // of the earlier one.
  auto flush = [&]() {
    for (uint32_t e : piece) appendCigarOp(result, cigarLength(e), cigarOp(e));
    refIdx += cigarReferenceLength(piece);
    queryIdx += cigarQueryLength(piece);
    piece.clear();
  };
  for (uint32_t e : cigar) {
    uint32_t op = cigarOp(e);
    appendCigarOp(piece, cigarLength(e), op);
    if (op != kCigarIns && op != kCigarDel) continue;
    // Only shift where every base the shift compares lies inside both
    // sequences; a CIGAR longer than its sequences is left as it is.
    if (refIdx >= 0 && queryIdx >= 0 && refIdx + cigarReferenceLength(piece) <= refLength &&
        queryIdx + cigarQueryLength(piece) <= queryLength)
      leftAlignSingleIndel(piece, ref + refIdx, query + queryIdx, strictInsertion);
    flush();
  }
  // Matches or clips after the last indel are still waiting in the piece.
  flush();
  if (cigarReferenceLength(result) != cigarReferenceLength(cigar))
    throw std::logic_error("leftAlignCigarSequentially failed for " + cigarToString(cigar) + " " +
                           cigarToString(result));
  // Written only after the check above has read `cigar`, which may be the same array.
  out.assign(result.begin(), result.end());
}
