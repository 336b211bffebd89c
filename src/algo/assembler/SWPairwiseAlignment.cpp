#include "algo/assembler/SWPairwiseAlignment.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "algo/assembler/SmithWatermanStrips.h"
#include "algo/assembler/SmithWatermanVector.h"

namespace SMITHWATERMAN {
namespace {

// Longest sequence the aligners take: CIGAR elements hold 28-bit lengths.
constexpr int64_t kMaxSequenceLength = kMaxCigarElementLength;
// Most cells of one plain or alphabet matrix.
constexpr int64_t kMaxMatrixCells = (int64_t(1) << 31) - 1 - 512;

// The CIGAR is built backwards and reversed at the end, so it starts empty;
// a result without one is a caller's bug.
void startCigar(SWAlignmentResult& result) {
  if (result.cigar == nullptr) throw std::logic_error("SWPairwiseAlignment: the result has no CIGAR array");
  result.cigar->clear();
}

void checkLengths(int32_t refLength, int32_t readLength) {
  if (refLength <= 0) throw std::runtime_error("strlen(reference) == 0");
  if (readLength <= 0) throw std::runtime_error("strlen(read) == 0");
}

[[noreturn]] void tooLarge(int32_t refLength, int32_t readLength) {
  throw std::runtime_error("SWPairwiseAlignment: a reference of " + std::to_string(refLength) +
                           " and a read of " + std::to_string(readLength) + " bases are too long to align");
}

// Moves of the tie-marking fill carry their markers in the magnitude, far
// above any gap length, so gap runs of any length decode.
constexpr int32_t kTieMarker = 1 << 29;
constexpr int32_t kSecondaryMarker = 1 << 28;

struct DecodedMove {
  int32_t move;  // 0 diagonal, +k vertical gap (D), -k horizontal gap (I)
  bool tie;
  bool secondary;
};

inline DecodedMove decodeMove(int32_t value) {
  int32_t magnitude = value < 0 ? -value : value;
  DecodedMove d{0, false, false};
  if (magnitude >= kTieMarker) {
    magnitude -= kTieMarker;
    d.tie = true;
  }
  if (magnitude >= kSecondaryMarker) {
    magnitude -= kSecondaryMarker;
    d.secondary = true;
  }
  d.move = value < 0 ? -magnitude : magnitude;
  return d;
}

enum class FillKind { kPlain, kAlphabet, kTieMarking };

// Scores of the alphabet fill: every character maps to its position in the
// alphabet (the last one for a repeated character) or to k = the alphabet
// length; equal positions below k match.
struct AlphabetIndex {
  int32_t index[256];
  int32_t k;
  AlphabetIndex(const char* alphabet, int32_t length) : k(length) {
    for (int32_t& v : index) v = length;
    for (int32_t p = 0; p < length; ++p) index[static_cast<uint8_t>(alphabet[p])] = p;
  }
};

// The full-matrix fills. H and B are (R+1) x (Q+1), row i = i reference bases
// consumed. Plain clamps the scores at 0; the other two do not.
// downScore and downLength: Q + 2 entries each, the best vertical gap of
// every column and its length.
void fillMatrices(FillKind kind, int32_t* H, int32_t* B, int32_t* downScore, int32_t* downLength, const char* ref,
                  int32_t R, const char* read, int32_t Q, const SWParameters& p, int32_t strategy,
                  const AlphabetIndex* alphabet) {
  const int64_t W = int64_t(Q) + 1;
  std::fill(H, H + W, 0);
  std::fill(B, B + W, 0);
  for (int64_t i = 1; i <= R; ++i) {
    H[i * W] = 0;
    B[i * W] = 0;
  }
  if (strategy == ANCHOR_BOTH || strategy == ANCHOR_START) {
    for (int64_t j = 1; j <= Q; ++j) {
      H[j] = p.gapOpen + int32_t(j - 1) * p.gapExtend;
      B[j] = int32_t(-j);
    }
    for (int64_t i = 1; i <= R; ++i) {
      H[i * W] = p.gapOpen + int32_t(i - 1) * p.gapExtend;
      B[i * W] = int32_t(i);
    }
  }
  std::fill(downScore, downScore + W + 1, kUnreachableScore);
  std::fill(downLength, downLength + W + 1, 0);
  for (int64_t i = 1; i <= R; ++i) {
    int32_t rightScore = kUnreachableScore;
    int32_t rightLength = 0;
    const uint8_t rc = static_cast<uint8_t>(ref[i - 1]);
    for (int64_t j = 1; j <= Q; ++j) {
      const uint8_t qc = static_cast<uint8_t>(read[j - 1]);
      bool equal;
      if (kind == FillKind::kAlphabet)
        equal = alphabet->index[rc] == alphabet->index[qc] && alphabet->index[rc] < alphabet->k;
      else
        equal = rc == qc;
      const int32_t diag = H[(i - 1) * W + j - 1] + (equal ? p.match : p.mismatch);

      downScore[j] += p.gapExtend;
      const int32_t openDown = H[(i - 1) * W + j] + p.gapOpen;
      if (openDown > downScore[j]) {
        downScore[j] = openDown;
        downLength[j] = 1;
      } else {
        ++downLength[j];
      }
      rightScore += p.gapExtend;
      const int32_t openRight = H[i * W + j - 1] + p.gapOpen;
      if (openRight > rightScore) {
        rightScore = openRight;
        rightLength = 1;
      } else {
        ++rightLength;
      }

      const int32_t down = downScore[j];
      const int32_t right = rightScore;
      int32_t value;
      int32_t move;
      if (down > right) {
        if (diag >= down) {
          value = diag;
          move = (kind == FillKind::kTieMarking && diag == down) ? kTieMarker : 0;
        } else {
          value = down;
          move = downLength[j];
        }
      } else {
        if (diag >= right) {
          value = diag;
          move = (kind == FillKind::kTieMarking && diag == right) ? kTieMarker : 0;
        } else {
          value = right;
          move = kind == FillKind::kTieMarking ? -(kTieMarker + rightLength) : -rightLength;
        }
      }
      H[i * W + j] = (kind == FillKind::kPlain && value < 0) ? 0 : value;
      B[i * W + j] = move;
    }
  }
}

// The eight-lane fill's work area, one per thread and reused from call to
// call: a region's dangling haplotypes come in dozens, each against the
// same reference. An area above kKeptStripWords (a 4 MB area, about 700 x
// 700 bases) is released after its call, so that no thread keeps the
// matrices of a rare long pair.
constexpr uint64_t kKeptStripWords = uint64_t(1) << 20;
struct StripArea {
  std::unique_ptr<int32_t[]> words;
  uint64_t size = 0;
};
thread_local StripArea tStripArea;

inline int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// Full matrices in rows of Q + 1 entries, row i = i reference bases.
struct RowMajorMatrices {
  const int32_t* H;
  const int32_t* B;
  int64_t W;
  int32_t score(int64_t i, int64_t j) const { return H[i * W + j]; }
  int32_t move(int64_t i, int64_t j) const { return B[i * W + j]; }
};

// Walks the moves back from the end cell (bi, bj), t read bases after it.
// `marked` reads tie and secondary markers into the result's flags; `local`
// stops at the first cell scoring 0.
template <class Matrices>
void tracebackFrom(SWAlignmentResult& result, const Matrices& m, int64_t bi, int64_t bj, int64_t t, int32_t best,
                   int32_t strategy, bool local, bool marked) {
  result.score = best;
  result.bestRow = static_cast<int32_t>(bi);
  result.bestColumn = static_cast<int32_t>(bj);

  const bool clipEnds = strategy == SOFTCLIP || local;
  if (clipEnds) appendCigarRun(*result.cigar, 3, t);
  CigarRunBuilder runs(*result.cigar, clipEnds ? 0 : t);
  int64_t i = bi, j = bj;
  do {
    if (local && m.score(i, j) == 0) break;
    if (j == 0) {
      runs.step(2, i);
      i = 0;
    } else if (i == 0) {
      runs.step(1, j);
      j = 0;
    } else {
      const DecodedMove d = decodeMove(m.move(i, j));
      if (marked) {
        result.tieMarkFlag |= d.tie;
        result.secondaryMarkFlag |= d.secondary;
      }
      if (d.move == 0) {
        runs.step(0, 1);
        --i;
        --j;
      } else if (d.move > 0) {
        const int64_t L = std::min<int64_t>(d.move, i);
        runs.step(2, L);
        i -= L;
      } else {
        const int64_t L = std::min<int64_t>(-int64_t(d.move), j);
        runs.step(1, L);
        j -= L;
      }
    }
  } while (i > 0 && j > 0);

  finishTraceback(result, runs, clipEnds, strategy, i, j);
}

// The LOCAL end cell: the best score; on ties the cell nearest the
// diagonal, then the first in row-major order. The strip fill finds it
// while filling.
TracebackStart localEnd(const RowMajorMatrices& m, int64_t R, int64_t Q) {
  TracebackStart end{0, 0, Q, m.score(0, 0)};
  for (int64_t i = 0; i <= R; ++i) {
    for (int64_t j = 0; j <= Q; ++j) {
      const int32_t s = m.score(i, j);
      if (s > end.score || (s == end.score && absDiff(i, j) < absDiff(end.i, end.j))) {
        end.score = s;
        end.i = i;
        end.j = j;
      }
    }
  }
  end.t = Q - end.j;
  return end;
}

TracebackStart localEnd(const stripfill::StripMatrices& m, int64_t, int64_t Q) {
  return {m.bestRow, m.bestColumn, Q - m.bestColumn, m.bestScore};
}

// Traceback over full matrices. `marked` also treats LOCAL (and any unknown
// strategy) like the alternative-path aligner does: SOFTCLIP's end cell,
// the overhang as M, ANCHOR_START's finish, no early stop.
template <class Matrices>
void tracebackMatrices(SWAlignmentResult& result, const Matrices& m, int32_t R, int32_t Q, int32_t strategy,
                       bool marked) {
  if (strategy == LOCAL && !marked) {
    const TracebackStart end = localEnd(m, R, Q);
    tracebackFrom(result, m, end.i, end.j, end.t, end.score, strategy, true, false);
    return;
  }
  const TracebackStart start = findTracebackStartIn(m, R, Q, strategy);
  tracebackFrom(result, m, start.i, start.j, start.t, start.score, strategy, false, marked);
}

}  // namespace

SWPairwiseAlignment::~SWPairwiseAlignment() { std::free(scratch_); }

void SWPairwiseAlignment::preparePlainMatrices(int32_t refLength, int32_t readLength) {
  if (refLength > kMaxSequenceLength || readLength > kMaxSequenceLength) tooLarge(refLength, readLength);
  const int64_t cells = (int64_t(refLength) + 1) * (int64_t(readLength) + 1);
  if (cells > kMaxMatrixCells) tooLarge(refLength, readLength);
  matrixCells_ = static_cast<size_t>(cells);
  workRow_ = size_t(readLength) + 2;
  const size_t needed = 2 * matrixCells_ + 2 * workRow_;
  if (matrices_.size() < needed) matrices_.resize(needed);
}

void SWPairwiseAlignment::align(SWAlignmentResult& result, const char* reference, int32_t refLength,
                                const char* read, int32_t readLength, const SWParameters& params,
                                const char* alphabet, int32_t alphabetLength) {
  checkLengths(refLength, readLength);
  startCigar(result);
  if (plainMatrix_ && alphabet == nullptr && stripfill::enabled()) {
    alignInStrips(result, reference, refLength, read, readLength, params, false, false);
    return;
  }
  if (plainMatrix_ || alphabet != nullptr) {
    preparePlainMatrices(refLength, readLength);
    if (plainMatrix_) {
      fillMatrices(FillKind::kPlain, scores(), moves(), downScores(), downLengths(), reference, refLength, read, readLength, params,
                   overhangStrategy_, nullptr);
    } else {
      const AlphabetIndex index(alphabet, alphabetLength);
      fillMatrices(FillKind::kAlphabet, scores(), moves(), downScores(), downLengths(), reference, refLength, read, readLength, params,
                   overhangStrategy_, &index);
    }
    tracebackMatrices(result, RowMajorMatrices{scores(), moves(), int64_t(readLength) + 1}, refLength, readLength,
                      overhangStrategy_, false);
    return;
  }
  alignVector(result, reference, refLength, read, readLength, params);
}

void SWPairwiseAlignment::alignInStrips(SWAlignmentResult& result, const char* reference, int32_t refLength,
                                        const char* read, int32_t readLength, const SWParameters& params,
                                        bool markTies, bool marked) {
  if (refLength > kMaxSequenceLength || readLength > kMaxSequenceLength) tooLarge(refLength, readLength);
  const uint64_t words = stripfill::areaWords(refLength, readLength);
  if (words > uint64_t(kMaxMatrixCells) * 2) tooLarge(refLength, readLength);
  std::unique_ptr<int32_t[]> once;
  int32_t* area;
  if (words > kKeptStripWords) {
    once.reset(new int32_t[words]);
    area = once.get();
  } else {
    if (tStripArea.size < words) {
      tStripArea.words.reset(new int32_t[kKeptStripWords]);
      tStripArea.size = kKeptStripWords;
    }
    area = tStripArea.words.get();
  }
  stripfill::FillOptions options;
  options.floor = markTies ? INT32_MIN : 0;
  options.tieMarker = markTies ? kTieMarker : 0;
  options.gapBorders = overhangStrategy_ == ANCHOR_BOTH || overhangStrategy_ == ANCHOR_START;
  options.findLocalEnd = overhangStrategy_ == LOCAL && !marked;
  const stripfill::StripMatrices m =
      stripfill::fillStripsAvx2(area, reference, refLength, read, readLength, params, options);
  tracebackMatrices(result, m, refLength, readLength, overhangStrategy_, marked);
}

void SWPairwiseAlignment::alignVector(SWAlignmentResult& result, const char* reference, int32_t refLength,
                                      const char* read, int32_t readLength, const SWParameters& params) {
  if (refLength > kMaxSequenceLength || readLength > kMaxSequenceLength) tooLarge(refLength, readLength);
  const uint64_t needed = vectorfill::areaWords(refLength, readLength);
  if (needed > uint64_t(INT32_MAX) - 512) tooLarge(refLength, readLength);
  if (uint64_t(scratchCapacity_) < needed) {
    std::free(scratch_);
    scratch_ = nullptr;
    scratchCapacity_ = 0;
    const uint64_t capacity = needed + 512;
    scratch_ = static_cast<int32_t*>(std::malloc(capacity * sizeof(int32_t)));
    if (scratch_ == nullptr) throw std::bad_alloc();
    scratchCapacity_ = static_cast<int32_t>(capacity);
  }
  vectorfill::alignInArea(scratch_, result, reference, refLength, read, readLength, params, overhangStrategy_);
}

void SWPairwiseAlignmentWithAlterPath::align(SWAlignmentResult& result, const char* reference,
                                             int32_t refLength, const char* read, int32_t readLength,
                                             const SWParameters& params, const char* alphabet,
                                             int32_t alphabetLength) {
  checkLengths(refLength, readLength);
  startCigar(result);
  if (alphabet == nullptr && stripfill::enabled()) {
    alignInStrips(result, reference, refLength, read, readLength, params, !plainMatrix_, true);
    if (!plainMatrix_) result.fillFlag = false;
    return;
  }
  preparePlainMatrices(refLength, readLength);
  if (plainMatrix_) {
    fillMatrices(FillKind::kPlain, scores(), moves(), downScores(), downLengths(), reference, refLength, read, readLength, params,
                 overhangStrategy_, nullptr);
  } else if (alphabet != nullptr) {
    const AlphabetIndex index(alphabet, alphabetLength);
    fillMatrices(FillKind::kAlphabet, scores(), moves(), downScores(), downLengths(), reference, refLength, read, readLength, params,
                 overhangStrategy_, &index);
  } else {
    fillMatrices(FillKind::kTieMarking, scores(), moves(), downScores(), downLengths(), reference, refLength, read, readLength, params,
                 overhangStrategy_, nullptr);
    result.fillFlag = false;
  }
  tracebackMatrices(result, RowMajorMatrices{scores(), moves(), int64_t(readLength) + 1}, refLength, readLength,
                    overhangStrategy_, true);
}

namespace {

// Puts M(prefix) in front of the CIGAR; answers whether its first indel
// could move one base left into the prefix with the same score.
bool prependPrefixMatch(CigarArray& cigar, int64_t prefix, const char* ref, const char* read) {
  bool shiftable = false;
  if (!cigar.empty()) {
    const uint32_t op = cigarOp(cigar.front());
    const int64_t L = cigarLength(cigar.front());
    if (op == kCigarIns)
      shiftable = ref[prefix - 1] == read[prefix - 1 + L];
    else if (op == kCigarDel)
      shiftable = read[prefix - 1] == ref[prefix - 1 + L];
  }
  if (!cigar.empty() && cigarOp(cigar.front()) == kCigarMatch &&
      uint64_t(cigarLength(cigar.front())) + uint64_t(prefix) <= kMaxCigarElementLength) {
    cigar.front() += static_cast<uint32_t>(prefix) << 4;
  } else {
    CigarArray head;
    appendCigarOp(head, static_cast<uint64_t>(prefix), kCigarMatch);
    cigar.insert(cigar.begin(), head.begin(), head.end());
  }
  return shiftable;
}

// Appends M(suffix); answers whether the last indel could move one base
// right into the suffix with the same score.
bool appendSuffixMatch(CigarArray& cigar, int64_t suffix, const char* ref, int64_t R, const char* read,
                       int64_t Q) {
  if (suffix == 0) return false;
  bool shiftable = false;
  if (!cigar.empty()) {
    const uint32_t op = cigarOp(cigar.back());
    const int64_t L = cigarLength(cigar.back());
    if (op == kCigarIns)
      shiftable = ref[R - suffix] == read[Q - suffix - L];
    else if (op == kCigarDel)
      shiftable = read[Q - suffix] == ref[R - suffix - L];
  }
  appendCigarOp(cigar, static_cast<uint64_t>(suffix), kCigarMatch);
  return shiftable;
}

}  // namespace

void SWPairwiseAlignmentPrefix::alignInner(SWAlignmentResult& result, int32_t strategy, const char* reference,
                                           int32_t refLength, const char* read, int32_t readLength,
                                           const SWParameters& params, const char* alphabet,
                                           int32_t alphabetLength) {
  if (alterPathSwitch1_ || alterPathSwitch2_ || alterPathSwitch3_) {
    SWPairwiseAlignmentWithAlterPath inner(false, strategy);
    inner.align(result, reference, refLength, read, readLength, params, alphabet, alphabetLength);
  } else {
    SWPairwiseAlignment inner(false, strategy);
    inner.align(result, reference, refLength, read, readLength, params, alphabet, alphabetLength);
  }
}

void SWPairwiseAlignmentPrefix::fallback(SWAlignmentResult& result, const char* reference, int32_t refLength,
                                         const char* read, int32_t readLength, const SWParameters& params,
                                         const char* alphabet, int32_t alphabetLength) {
  SWPairwiseAlignment full(overhangStrategy_ == LOCAL, overhangStrategy_);
  full.align(result, reference, refLength, read, readLength, params, alphabet, alphabetLength);
}

void SWPairwiseAlignmentPrefix::align(SWAlignmentResult& result, const char* reference, int32_t refLength,
                                      const char* read, int32_t readLength, const SWParameters& params,
                                      const char* alphabet, int32_t alphabetLength) {
  static const char kTenN[] = "NNNNNNNNNN";
  const int64_t R = refLength;
  const int64_t Q = readLength;

  auto finish = [&]() {
    if (recheckWithFullAligner_ &&
        (result.secondaryMarkFlag || result.tieMarkFlag || result.shiftableIndelFlag)) {
      result.reset();
      fallback(result, reference, refLength, read, readLength, params, alphabet, alphabetLength);
    }
  };
  auto runFallback = [&]() {
    fallback(result, reference, refLength, read, readLength, params, alphabet, alphabetLength);
    finish();
  };

  // 1. Mode. Other strategies align prefix and suffix only on the padded
  // sequences of haplotype alignment; a reference too short to carry the pad
  // takes the full aligner.
  if (R < 0 || Q < 0) throw std::runtime_error("SWPairwiseAlignmentPrefix: negative sequence length");
  startCigar(result);
  CigarArray& cigar = *result.cigar;
  bool suffixMode;
  if (overhangStrategy_ == ANCHOR_START) {
    suffixMode = false;
  } else if (overhangStrategy_ == ANCHOR_BOTH) {
    suffixMode = true;
  } else {
    if (R < 10 || std::memcmp(reference, kTenN, 10) != 0) return runFallback();
    suffixMode = true;
  }

  // 2. Common prefix.
  const int64_t shorter = std::min(R, Q);
  int64_t prefix = 0;
  while (prefix < shorter && reference[prefix] == read[prefix]) ++prefix;

  if (prefix == Q) {  // 3. The read is a prefix of the reference.
    appendCigarOp(cigar, static_cast<uint64_t>(Q), kCigarMatch);
    result.alignmentOffset = 0;
    return finish();
  }
  if (prefix == R) {  // 4. The reference is a shorter prefix of the read.
    appendCigarOp(cigar, static_cast<uint64_t>(Q - R), kCigarIns);
    result.shiftableIndelFlag = R > 0 ? prependPrefixMatch(cigar, R, reference, read) : false;
    result.alignmentOffset = 0;
    return finish();
  }
  if (shortenPrefixByLengthDifference_) {  // 5.
    const int64_t diff = R > Q ? R - Q : Q - R;
    if (diff >= prefix) return runFallback();
    prefix -= diff;
  }
  if (prefix == 0) return runFallback();  // 6.

  if (suffixMode && reference[R - 1] == read[Q - 1]) {  // 7. Prefix and suffix.
    int64_t suffix = 0;
    while (suffix < shorter && reference[R - 1 - suffix] == read[Q - 1 - suffix]) ++suffix;
    const int64_t pre = std::min(prefix, shorter - suffix);
    const int64_t innerR = R - pre - suffix;
    const int64_t innerQ = Q - pre - suffix;
    if (innerR == 0) {
      appendCigarOp(cigar, static_cast<uint64_t>(innerQ), kCigarIns);
    } else if (innerQ == 0) {
      appendCigarOp(cigar, static_cast<uint64_t>(innerR), kCigarDel);
    } else {
      alignInner(result, ANCHOR_BOTH, reference + pre, int32_t(innerR), read + pre, int32_t(innerQ), params,
                 alphabet, alphabetLength);
      result.score += params.match * int32_t(pre + suffix);
    }
    const bool prefixShift = pre > 0 ? prependPrefixMatch(cigar, pre, reference, read) : false;
    const bool suffixShift = appendSuffixMatch(cigar, suffix, reference, R, read, Q);
    result.shiftableIndelFlag = prefixShift || suffixShift;
    result.alignmentOffset = 0;
    return finish();
  }

  // 8. Prefix only.
  alignInner(result, ANCHOR_START, reference + prefix, int32_t(R - prefix), read + prefix, int32_t(Q - prefix),
             params, alphabet, alphabetLength);
  result.alignmentOffset = 0;
  result.shiftableIndelFlag = prependPrefixMatch(cigar, prefix, reference, read);
  result.score += params.match * int32_t(prefix);
  finish();
}

}  // namespace SMITHWATERMAN
