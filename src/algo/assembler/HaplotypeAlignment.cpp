/*
 * Aligns a haplotype to the reference end to end and delivers the CIGAR of the unpadded bases.
 * Both entry points pad the two sequences with the same run of N, align them, reject an alignment
 * that does not span the reference, and pass the rest to finishHaplotypeCigar. alignHapToRef
 * allocates its own buffers. alignHapToRefWithScratch works in arrays that prepareAlignmentScratch
 * must first have laid out for the same reference length and for haplotypes at least as long. The
 * caller holds the scratch block and its capacity, and gives them back through
 * releaseAlignmentScratch.
 */
#include "algo/assembler/HaplotypeAlignment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using SMITHWATERMAN::AlignmentScratchArrays;
using SMITHWATERMAN::kHaplotypeScores;
using SMITHWATERMAN::SOFTCLIP;
using SMITHWATERMAN::SWAlignmentResult;
using SMITHWATERMAN::SWPairwiseAlignment;
using SMITHWATERMAN::SWPairwiseAlignmentPrefix;

// padInto copies kHaplotypePaddingLength characters from here, so the text and that constant must
// change together.
const char kHaplotypePadding[] = "NNNNNNNNNN";

namespace {

// A positive offset means that the start of the padded reference was left out, and a soft clip
// means that an end of the padded haplotype was.
bool spansReference(const SWAlignmentResult& result) {
  if (result.alignmentOffset > 0) return false;
  for (uint32_t e : *result.cigar)
    if (cigarOp(e) == kCigarSoftClip) return false;
  return true;
}

// Steps after the alignment: trim the padding, close a short reference
// with a deletion, align haplotype bases over reference N runs, left-align.
// A CIGAR reaching past the reference fails.
bool finishHaplotypeCigar(const char* ref, int32_t refLength, const char* hap, int32_t hapLength,
                          CigarArray& cigar) {
  // The range is in padded haplotype positions with an inclusive end: with padding of 10, a
  // 50-base haplotype occupies 10 to 59.
  trimCigar(cigar, kHaplotypePaddingLength, int64_t(kHaplotypePaddingLength) + hapLength - 1);
  const int64_t covered = cigarReferenceLength(cigar);
  if (covered > refLength) return false;
  // If the trimmed CIGAR covers 97 of 100 reference bases, a final 3D accounts for the rest.
  appendCigarOp(cigar, static_cast<uint64_t>(refLength - covered), kCigarDel);
  // The N runs are settled first, so left alignment sees only the gaps that remain.
  alignOverReferenceN(cigar, ref);
  leftAlignCigarSequentially(cigar, ref, refLength, hap, hapLength, 0, 0, cigar, false);
  return true;
}

}  // namespace

void alignOverReferenceN(CigarArray& cigar, const char* ref) {
  // Reads carry real bases where the reference has a run of N, so a
  // haplotype threads them there; N matching no base, the alignment puts
  // deletions over the N run beside insertions of those bases, sometimes
  // with a few bases matched by chance among them. Each such stretch (gaps
  // only, at least one a deletion holding an N and one an insertion, at most
  // kMaxBetween matched bases between two gaps) becomes a match over the
  // shorter of its reference and haplotype lengths, the rest staying a
  // deletion or an insertion: the N positions then hold no event, a
  // differing neighbour a substitution.
  constexpr uint32_t kMaxBetween = 30;
  const auto isN = [](char b) { return b == 'N' || b == 'n'; };
  std::vector<int64_t> start(cigar.size());  // reference offset of each element
  int64_t r = 0;
  for (size_t i = 0; i < cigar.size(); ++i) {
    start[i] = r;
    if (consumesReference(cigarOp(cigar[i]))) r += cigarLength(cigar[i]);
  }
  // A deletion counts as a gap only when it removes at least one N. An ordinary deletion ends a
  // stretch, so real deletions beside insertions are kept.
  const auto overN = [&](size_t i) {
    const int64_t n = cigarLength(cigar[i]);
    return cigarOp(cigar[i]) == kCigarDel && std::any_of(ref + start[i], ref + start[i] + n, isN);
  };
  const auto isGap = [&](size_t i) { return cigarOp(cigar[i]) == kCigarIns || overN(i); };
  CigarArray out;
  for (size_t i = 0; i < cigar.size();) {
    size_t j = i;  // the last gap of the stretch that starts at i
    bool deletion = false, insertion = false;
    if (isGap(i)) {
      // `j` moves only when a gap is met, so matched bases after the last gap stay outside the
      // stretch.
      for (size_t k = i; k < cigar.size();) {
        if (isGap(k)) {
          (cigarOp(cigar[k]) == kCigarIns ? insertion : deletion) = true;
          j = k++;
          continue;
        }
        // Adjacent match elements are summed before the limit is applied, so splitting a match
        // into pieces does not get round it.
        uint32_t between = 0;
        while (k < cigar.size() && cigarOp(cigar[k]) == kCigarMatch) between += cigarLength(cigar[k++]);
        if (between > kMaxBetween || k == cigar.size() || !isGap(k)) break;
      }
    }
    // Only the element at `i` is copied, not the whole scanned stretch, so the next element gets
    // its own chance to start one.
    if (!(deletion && insertion)) {
      appendCigarOp(out, cigarLength(cigar[i]), cigarOp(cigar[i]));
      ++i;
      continue;
    }
    // For 4D over N, 2M and 3I, the reference length is 4 + 2 = 6 and the haplotype length 2 + 3 =
    // 5, which gives 5M1D. Both totals are preserved, so the elements that follow keep their
    // positions.
    uint64_t refLen = 0, hapLen = 0;
    for (size_t k = i; k <= j; ++k) {
      const uint32_t o = cigarOp(cigar[k]);
      if (consumesReference(o)) refLen += cigarLength(cigar[k]);
      if (consumesQuery(o)) hapLen += cigarLength(cigar[k]);
    }
    const uint64_t m = std::min(refLen, hapLen);
    appendCigarOp(out, m, kCigarMatch);
    if (refLen > m) appendCigarOp(out, refLen - m, kCigarDel);
    if (hapLen > m) appendCigarOp(out, hapLen - m, kCigarIns);
    i = j + 1;
  }
  // The swap waits until the end because the loop and its lambdas read `cigar` by reference, with
  // `start` indexed by its original elements.
  cigar.swap(out);
}

namespace {

// The output needs room for `length` plus two paddings; no terminator is written.
void padInto(char* out, const char* bases, int32_t length) {
  std::memcpy(out, kHaplotypePadding, kHaplotypePaddingLength);
  std::memcpy(out + kHaplotypePaddingLength, bases, static_cast<size_t>(length));
  std::memcpy(out + kHaplotypePaddingLength + length, kHaplotypePadding, kHaplotypePaddingLength);
}

}  // namespace

// Returns false when no end-to-end alignment is found. `out` may then hold a CIGAR that still
// includes the padding, so it must not be used.
bool alignHapToRef(const char* ref, int32_t refLength, const char* hap, int32_t hapLength, CigarArray& out) {
  out.clear();
  // An empty haplotype is a success: the whole reference becomes one deletion and no alignment is
  // run.
  if (hapLength <= 0) {
    appendCigarOp(out, static_cast<uint64_t>(std::max(refLength, 0)), kCigarDel);
    return true;
  }
  std::vector<char> paddedRef(static_cast<size_t>(refLength) + 2 * kHaplotypePaddingLength);
  std::vector<char> paddedHap(static_cast<size_t>(hapLength) + 2 * kHaplotypePaddingLength);
  padInto(paddedRef.data(), ref, refLength);
  padInto(paddedHap.data(), hap, hapLength);
  const int32_t R = static_cast<int32_t>(paddedRef.size());
  const int32_t Q = static_cast<int32_t>(paddedHap.size());

  SWAlignmentResult result(&out);
  SWPairwiseAlignmentPrefix prefixAligner(SOFTCLIP, true, true, true, false, true);
  prefixAligner.align(result, paddedRef.data(), R, paddedHap.data(), Q, kHaplotypeScores);
  if (!spansReference(result)) return false;
  // An alignment with a single gap has three elements, such as 40M2D30M, and the prefix aligner's
  // answer stands. With four or more, the full aligner starts afresh and its answer replaces the
  // first; if it does not span the reference, there is no return to the earlier one.
  if (out.size() >= 4) {
    result.reset();
    SWPairwiseAlignment full(false, SOFTCLIP);
    full.align(result, paddedRef.data(), R, paddedHap.data(), Q, kHaplotypeScores);
    if (!spansReference(result)) return false;
  }
  return finishHaplotypeCigar(ref, refLength, hap, hapLength, out);
}

bool alignHapToRefWithScratch(const char* ref, int32_t refLength, const char* hap, int32_t hapLength,
                              int32_t firstRow, int32_t rowsEnd, int32_t prevSuffixRows, int32_t suffixRows,
                              int32_t longestHapLength, CigarArray& out, const AlignmentScratchArrays& arrays) {
  out.clear();
  if (hapLength <= 0) {
    appendCigarOp(out, static_cast<uint64_t>(std::max(refLength, 0)), kCigarDel);
    return true;
  }
  // The row width encodes the reference length, so it must match exactly: 300 bases with padding
  // of 10 give 321. Haplotypes may be shorter than the longest one prepared for, but not longer,
  // or they would overrun their buffer.
  if (hapLength > longestHapLength || arrays.paddedReference == nullptr ||
      uint64_t(refLength) + 2 * kHaplotypePaddingLength + 1 != arrays.rowWidth)
    throw std::runtime_error("alignHapToRefWithScratch: the scratch was prepared for a reference of " +
                             std::to_string(int64_t(arrays.rowWidth) - 21) + " and haplotypes up to " +
                             std::to_string(longestHapLength) + " bases, not " + std::to_string(refLength) +
                             " and " + std::to_string(hapLength));
  padInto(arrays.paddedReference, ref, refLength);
  padInto(arrays.paddedHaplotype, hap, hapLength);
  const int32_t R = refLength + 2 * kHaplotypePaddingLength;
  const int32_t Q = hapLength + 2 * kHaplotypePaddingLength;

  // The result writes straight into `out`, which is why the finishing step can take `out`
  // directly.
  SWAlignmentResult result(&out);
  SWPairwiseAlignment aligner(false, SOFTCLIP);
  aligner.alignWithScratch(result, arrays.paddedReference, R, arrays.paddedHaplotype, Q, kHaplotypeScores, arrays,
                           firstRow, rowsEnd, prevSuffixRows, suffixRows, longestHapLength);
  if (!spansReference(result)) return false;
  return finishHaplotypeCigar(ref, refLength, hap, hapLength, out);
}

// Carves all the arrays from one block, which is reused while it is large enough. The pointers are
// set again on each call because the layout depends on both lengths, and growth invalidates those
// from an earlier call. Start with a null block and capacity 0.
void prepareAlignmentScratch(uint32_t& capacity, void*& block, int32_t refLength, int32_t maxLength,
                             AlignmentScratchArrays& arrays) {
  // Must come before the unsigned casts below, which would turn a negative length into a huge one.
  if (refLength < 0 || maxLength < 0)
    throw std::runtime_error("prepareAlignmentScratch: negative length " + std::to_string(refLength) + " or " +
                             std::to_string(maxLength));
  const uint64_t pad = kHaplotypePaddingLength;
  // The extra 1 is the border of the matrix. Despite the name, `rows` is the reference dimension
  // and becomes rowWidth, so a cell's index is haplotype position times `rows` plus reference
  // position.
  const uint64_t rows = uint64_t(refLength) + 2 * pad + 1;
  const uint64_t cols = uint64_t(maxLength) + 2 * pad + 1;
  const uint64_t cells = rows * cols;
  const uint64_t wide = std::max(rows, cols);
  // The 45 bytes per cell are eleven 32-bit arrays and one byte array, and the 12 per `wide` are
  // three 32-bit arrays. A reference of 300 and haplotypes up to 400 give 321 * 421 = 135141 cells
  // and a need of 6087137 bytes. Adding an array below means raising these factors.
  const uint64_t needed = 12 * wide + uint64_t(refLength) + uint64_t(maxLength) + 4 * pad + 45 * cells;
  // The capacity is kept in 32 bits and grows to 1.5 times the need.
  if (needed > uint64_t(UINT32_MAX) / 3 * 2)
    throw std::runtime_error("prepareAlignmentScratch: a reference of " + std::to_string(refLength) +
                             " and haplotypes of " + std::to_string(maxLength) +
                             " bases need more alignment scratch than it can hold");
  if (capacity < needed) {
    const uint64_t grown = needed * 3 / 2;
    // The old contents are not kept, so free and malloc serve instead of realloc. Block and
    // capacity are reset before the allocation, so that if it fails the caller is not left with a
    // freed pointer.
    std::free(block);
    block = nullptr;
    capacity = 0;
    block = std::malloc(static_cast<size_t>(grown));  // malloc aligns to at least 8
    if (block == nullptr) throw std::bad_alloc();
    capacity = static_cast<uint32_t>(grown);
  }
  char* p = static_cast<char*>(block);
  auto take32 = [&](uint64_t n) {
    int32_t* a = reinterpret_cast<int32_t*>(p);
    p += n * sizeof(int32_t);
    return a;
  };
  // The 32-bit arrays come first and the byte arrays last, which keeps each integer array aligned
  // without filler.
  arrays.forwardScores = take32(cells);
  arrays.forwardGapScores = take32(cells);
  arrays.forwardGapLengths = take32(cells);
  arrays.candidateScores = take32(wide);
  arrays.forwardMoves = take32(cells);
  arrays.backwardMoves = take32(cells);
  arrays.backwardScores = take32(cells);
  arrays.backwardGapLengths = take32(cells);
  arrays.backwardGapScores = take32(cells);
  arrays.backwardTies = take32(cells);
  arrays.joinedScores = take32(cells);
  arrays.joinedMoves = take32(cells);
  arrays.candidateCells = take32(wide);
  arrays.candidateMoves = take32(wide);
  arrays.reachedMarks = reinterpret_cast<uint8_t*>(p);
  p += cells;
  arrays.paddedReference = p;
  p += uint64_t(refLength) + 2 * pad;
  arrays.paddedHaplotype = p;
  arrays.rowWidth = static_cast<uint32_t>(rows);
  arrays.rowCount = static_cast<uint32_t>(cols);

  // Sets the first row of the score arrays, plus the second row of backwardGapScores. That second
  // row always exists, because the padding alone makes `cols` greater than 1.
  for (uint64_t i = 0; i < rows; ++i) {
    arrays.forwardGapScores[i] = SMITHWATERMAN::kUnreachableScore;
    arrays.backwardGapScores[i] = -1000000000;
    arrays.backwardGapScores[rows + i] = 0;
    arrays.forwardScores[i] = 0;
    arrays.backwardScores[i] = 0;
    arrays.backwardGapLengths[i] = 0;
    arrays.joinedScores[i] = 0;
  }
  std::memset(arrays.reachedMarks, 0, static_cast<size_t>(cells));
  // Starts at 1 because the loop above has set row 0. Integer cells not set here hold leftovers,
  // so they must be written before they are read.
  for (uint64_t i = 1; i < cols; ++i) {
    arrays.forwardScores[i * rows] = 0;
    arrays.backwardScores[i * rows] = 0;
  }
}

// Resetting both values makes a repeated release harmless and lets a later prepareAlignmentScratch
// start anew. Array pointers into the block are invalid from here on.
void releaseAlignmentScratch(uint32_t& capacity, void*& block) {
  std::free(block);
  block = nullptr;
  capacity = 0;
}
