#ifndef DRIVER_ALGO_ASSEMBLER_SWPAIRWISEALIGNMENT_H
#define DRIVER_ALGO_ASSEMBLER_SWPAIRWISEALIGNMENT_H

// The Smith-Waterman aligners. Each is built on the stack by its user with
// its switches, aligns any number of pairs and keeps no state between calls
// but its work areas. One thread uses an object at a time.

#include <cstdint>
#include <vector>

#include "algo/assembler/SmithWaterman.h"

namespace SMITHWATERMAN {

// The caller-owned workspace of the incremental haplotype aligner, cut from
// one block by prepareAlignmentScratch. Every matrix has one row per
// haplotype prefix length and one column per reference prefix length, with a
// row width of rowWidth (the padded reference length plus 1).
struct AlignmentScratchArrays {
  int32_t* forwardScores = nullptr;       // FH: rows 0..Q of the forward fill
  int32_t* forwardGapScores = nullptr;    // FE: best forward cell ending in an insertion
  int32_t* forwardGapLengths = nullptr;   // FEL: that insertion's length
  int32_t* candidateScores = nullptr;     // wide entries, spare
  int32_t* forwardMoves = nullptr;        // FB
  int32_t* backwardMoves = nullptr;       // BB
  int32_t* backwardScores = nullptr;      // BH: the same problem on reversed sequences
  int32_t* backwardGapLengths = nullptr;  // BEL
  int32_t* backwardGapScores = nullptr;   // BE
  int32_t* backwardTies = nullptr;        // BT: equal-scoring alternatives of each backward cell
  int32_t* joinedScores = nullptr;        // forward scores of cells after the split row on best paths
  int32_t* joinedMoves = nullptr;         // and their moves
  int32_t* candidateCells = nullptr;      // wide entries, spare
  int32_t* candidateMoves = nullptr;      // wide entries, spare
  uint8_t* reachedMarks = nullptr;        // one byte per cell, all 0 between calls
  char* paddedReference = nullptr;        // reference length + 20 characters
  char* paddedHaplotype = nullptr;        // longest haplotype length + 20 characters
  uint32_t rowWidth = 0;                  // padded reference length + 1
  uint32_t rowCount = 0;                  // longest padded haplotype length + 1
};

// Affine-gap aligner with a plain-matrix fill (plainMatrix set), an alphabet
// fill (an alphabet given) or a four-lane vector fill (the default for the
// frequent alignments), and the incremental haplotype aligner.
class SWPairwiseAlignment : public SmithWaterman {
 public:
  SWPairwiseAlignment(bool plainMatrix, int32_t overhangStrategy)
      : plainMatrix_(plainMatrix), overhangStrategy_(overhangStrategy) {}
  ~SWPairwiseAlignment() override;
  SWPairwiseAlignment(const SWPairwiseAlignment&) = delete;
  SWPairwiseAlignment& operator=(const SWPairwiseAlignment&) = delete;

  void align(SWAlignmentResult& result, const char* reference, int32_t refLength, const char* read,
             int32_t readLength, const SWParameters& params, const char* alphabet = nullptr,
             int32_t alphabetLength = 0) override;

  // SOFTCLIP alignment of a haplotype (padded, length Q) against the padded
  // reference (length R), reusing rows a previous haplotype left in `ws`:
  // forward rows 0..firstRow are valid and rows firstRow+1..rowsEnd are
  // filled; backward rows 0..prevSuffixRows-1 are valid and rows
  // prevSuffixRows..suffixRows-1 are filled when suffixRows > 2. The caller
  // passes rowsEnd = Q - suffixRows when suffixRows >= 3, else rowsEnd = Q
  // and suffixRows = 0. Writes cigar, alignmentOffset and score. Throws
  // std::runtime_error "Should not use overhand_strategy other than
  // SOFTCLIP" for any other strategy, and when the workspace is too small.
  void alignWithScratch(SWAlignmentResult& result, const char* reference, int32_t refLength,
                        const char* haplotype, int32_t hapLength, const SWParameters& params,
                        const AlignmentScratchArrays& ws, int32_t firstRow, int32_t rowsEnd,
                        int32_t prevSuffixRows, int32_t suffixRows, int32_t longestHapLength);

  bool plainMatrix() const { return plainMatrix_; }
  int32_t overhangStrategy() const { return overhangStrategy_; }
  // Work area of the vector fill, in 32-bit words; it only grows.
  int32_t scratchCapacity() const { return scratchCapacity_; }
  const int32_t* scratch() const { return scratch_; }

 protected:
  // Plain and alphabet paths: score and move matrices, (R+1) x (Q+1) each,
  // and two working rows of Q+2 entries, kept between calls. (The
  // eight-lane fill works in an area of its thread instead.)
  void preparePlainMatrices(int32_t refLength, int32_t readLength);
  int32_t* scores() { return matrices_.data(); }
  int32_t* moves() { return matrices_.data() + matrixCells_; }
  int32_t* downScores() { return matrices_.data() + 2 * matrixCells_; }
  int32_t* downLengths() { return downScores() + workRow_; }

  // The plain (floor 0) or tie-marking full-matrix alignment with the
  // eight-lane fill, in a work area of the thread; `marked` as the
  // alternative-path aligner's traceback.
  void alignInStrips(SWAlignmentResult& result, const char* reference, int32_t refLength, const char* read,
                     int32_t readLength, const SWParameters& params, bool markTies, bool marked);

  bool plainMatrix_;
  int32_t overhangStrategy_;

 private:
  void alignVector(SWAlignmentResult& result, const char* reference, int32_t refLength, const char* read,
                   int32_t readLength, const SWParameters& params);

  int32_t* scratch_ = nullptr;  // malloc'd, released by the destructor
  int32_t scratchCapacity_ = 0;
  std::vector<int32_t> matrices_;
  size_t matrixCells_ = 0;
  size_t workRow_ = 0;
};

// Works on full score and move matrices and marks cells where another move
// scored as well as the chosen one; the traceback reports in tieMarkFlag
// (and secondaryMarkFlag) whether the chosen path passed such a cell.
class SWPairwiseAlignmentWithAlterPath final : public SWPairwiseAlignment {
 public:
  using SWPairwiseAlignment::SWPairwiseAlignment;
  void align(SWAlignmentResult& result, const char* reference, int32_t refLength, const char* read,
             int32_t readLength, const SWParameters& params, const char* alphabet = nullptr,
             int32_t alphabetLength = 0) override;
};

// Removes the common prefix (and, anchored at both ends, the common suffix)
// of the two sequences, aligns only the part in between and adds the removed
// parts back as M. Haplotype-to-reference alignment runs it on sequences
// padded with ten N at both ends, SOFTCLIP, flags {true, true, true, false,
// true}.
class SWPairwiseAlignmentPrefix final : public SmithWaterman {
 public:
  SWPairwiseAlignmentPrefix(int32_t overhangStrategy, bool alterPathSwitch1, bool alterPathSwitch2,
                            bool alterPathSwitch3, bool recheckWithFullAligner,
                            bool shortenPrefixByLengthDifference)
      : overhangStrategy_(overhangStrategy),
        alterPathSwitch1_(alterPathSwitch1),
        alterPathSwitch2_(alterPathSwitch2),
        alterPathSwitch3_(alterPathSwitch3),
        recheckWithFullAligner_(recheckWithFullAligner),
        shortenPrefixByLengthDifference_(shortenPrefixByLengthDifference) {}

  void align(SWAlignmentResult& result, const char* reference, int32_t refLength, const char* read,
             int32_t readLength, const SWParameters& params, const char* alphabet = nullptr,
             int32_t alphabetLength = 0) override;

 private:
  void alignInner(SWAlignmentResult& result, int32_t strategy, const char* reference, int32_t refLength,
                  const char* read, int32_t readLength, const SWParameters& params, const char* alphabet,
                  int32_t alphabetLength);
  void fallback(SWAlignmentResult& result, const char* reference, int32_t refLength, const char* read,
                int32_t readLength, const SWParameters& params, const char* alphabet,
                int32_t alphabetLength);

  int32_t overhangStrategy_;
  bool alterPathSwitch1_;
  bool alterPathSwitch2_;
  bool alterPathSwitch3_;
  bool recheckWithFullAligner_;
  bool shortenPrefixByLengthDifference_;
};

}  // namespace SMITHWATERMAN

#endif  // DRIVER_ALGO_ASSEMBLER_SWPAIRWISEALIGNMENT_H
