// The incremental haplotype aligner: SOFTCLIP alignment of one padded
// haplotype against the padded reference, keeping the forward rows of the
// beginning it shares with the previous haplotype and the backward rows of
// the end it shares, and filling only the rows in between.
//
// Matrices here are transposed against align(): row r = the first r
// haplotype bases, column c = the first c reference bases. A vertical step
// consumes a haplotype base (I), a horizontal one a reference base (D).
// Moves: 0 diagonal, +k horizontal gap of k (D), -k vertical gap of k (I).
//
// The forward rows 0..g and the backward rows 0..h-1 (backward row r covers
// the last r haplotype bases) meet at haplotype base g. The join finds the
// best total through that base, then re-walks the rows after g forwards
// along best paths only, guided by the backward moves and their tie flags,
// so that the traceback makes the choices a full forward fill would make.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/assembler/SWPairwiseAlignment.h"

namespace SMITHWATERMAN {
namespace {

// Backward tie flags.
constexpr int32_t kTieHorizontalDiagonal = 0x1;  // chosen horizontal gap == diagonal step
constexpr int32_t kTieHorizontalVertical = 0x2;  // chosen horizontal gap == vertical gap
constexpr int32_t kTieDiagonalVertical = 0x4;    // chosen diagonal step == vertical gap
constexpr int32_t kTieHorizontalReopen = 0x10;   // horizontal gap could be opened or extended
constexpr int32_t kTieVerticalReopen = 0x100;    // vertical gap could be opened or extended

constexpr int32_t kBackwardUnreachable = -1000000000;

// Reference characters other than A, C, G, T compare as N, as in the
// vector fill, so both paths of haplotype alignment score alike.
struct BaseClass {
  char c[256];
  BaseClass() {
    for (int i = 0; i < 256; ++i) c[i] = 'N';
    c['A'] = 'A';
    c['C'] = 'C';
    c['G'] = 'G';
    c['T'] = 'T';
  }
};
const BaseClass kBaseClass;

inline int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

class Incremental {
 public:
  Incremental(const AlignmentScratchArrays& ws, const char* ref, int64_t R, const char* hap, int64_t Q,
              const SWParameters& p)
      : ws_(ws), ref_(ref), hap_(hap), R_(R), Q_(Q), W_(R + 1), p_(p) {}

  int32_t pair(char hapBase, char refBase) const {
    return kBaseClass.c[static_cast<uint8_t>(refBase)] == hapBase ? p_.match : p_.mismatch;
  }
  int64_t at(int64_t r, int64_t c) const { return r * W_ + c; }

  void forwardFill(int64_t from, int64_t to);
  void backwardFill(int64_t from, int64_t to);
  void forwardTraceback(SWAlignmentResult& result);
  void join(SWAlignmentResult& result, int64_t g);

 private:
  void offer(int64_t cell, int32_t score, int32_t move);
  void expand(int64_t fr, int64_t fc);
  // Walks from (r, c): joined moves while r > g, forward moves from there.
  void walk(SWAlignmentResult& result, int64_t r, int64_t c, int64_t t, int64_t g);

  const AlignmentScratchArrays& ws_;
  const char* ref_;
  const char* hap_;
  int64_t R_, Q_, W_;
  const SWParameters& p_;
};

// The fills choose with selects rather than branches: the choices depend
// on the data cell by cell and would mispredict.
void Incremental::forwardFill(int64_t from, int64_t to) {
  const int32_t open = p_.gapOpen, ext = p_.gapExtend;
  for (int64_t r = from; r <= to; ++r) {
    const char hb = hap_[r - 1];
    const int32_t* hPrev = ws_.forwardScores + at(r - 1, 0);
    const int32_t* ePrev = ws_.forwardGapScores + at(r - 1, 0);
    const int32_t* lPrev = ws_.forwardGapLengths + at(r - 1, 0);
    int32_t* hCur = ws_.forwardScores + at(r, 0);
    int32_t* eCur = ws_.forwardGapScores + at(r, 0);
    int32_t* lCur = ws_.forwardGapLengths + at(r, 0);
    int32_t* bCur = ws_.forwardMoves + at(r, 0);
    int32_t hScore = kUnreachableScore;
    int32_t hLength = 0;
    hCur[0] = 0;
    bCur[0] = 0;
    int32_t left = 0;  // the left cell's score, kept in a register
    for (int64_t c = 1; c <= R_; ++c) {
      const int32_t diag = hPrev[c - 1] + pair(hb, ref_[c - 1]);
      const int32_t hOpen = left + open;
      const int32_t hExt = hScore + ext;
      const bool hOpened = hOpen > hExt;
      hScore = hOpened ? hOpen : hExt;
      hLength = hOpened ? 1 : hLength + 1;
      const int32_t vOpen = hPrev[c] + open;
      const int32_t vExt = ePrev[c] + ext;
      const bool vOpened = vOpen > vExt;
      const int32_t vScore = vOpened ? vOpen : vExt;
      const int32_t vLength = vOpened ? 1 : lPrev[c] + 1;
      eCur[c] = vScore;
      lCur[c] = vLength;
      const bool diagonal = diag >= vScore && diag >= hScore;
      const bool vertical = vScore >= hScore;
      const int32_t gapScore = vertical ? vScore : hScore;
      const int32_t gapMove = vertical ? -vLength : hLength;
      const int32_t value = diagonal ? diag : gapScore;
      hCur[c] = value;
      bCur[c] = diagonal ? 0 : gapMove;
      left = value;
    }
  }
}

void Incremental::backwardFill(int64_t from, int64_t to) {
  const int32_t open = p_.gapOpen, ext = p_.gapExtend;
  for (int64_t r = from; r <= to; ++r) {
    const char hb = hap_[Q_ - r];
    const int32_t* hPrev = ws_.backwardScores + at(r - 1, 0);
    const int32_t* ePrev = ws_.backwardGapScores + at(r - 1, 0);
    const int32_t* lPrev = ws_.backwardGapLengths + at(r - 1, 0);
    int32_t* hCur = ws_.backwardScores + at(r, 0);
    int32_t* eCur = ws_.backwardGapScores + at(r, 0);
    int32_t* lCur = ws_.backwardGapLengths + at(r, 0);
    int32_t* bCur = ws_.backwardMoves + at(r, 0);
    int32_t* tCur = ws_.backwardTies + at(r, 0);
    const char* refEnd = ref_ + R_;
    int32_t hScore = kBackwardUnreachable;
    int32_t hLength = 0;
    hCur[0] = 0;
    int32_t left = 0;
    for (int64_t c = 1; c <= R_; ++c) {
      const int32_t diag = hPrev[c - 1] + pair(hb, refEnd[-c]);
      const int32_t hOpen = left + open;
      const int32_t hExt = hScore + ext;
      const bool hOpened = hOpen > hExt;
      hScore = hOpened ? hOpen : hExt;
      hLength = hOpened ? 1 : hLength + 1;
      const int32_t vOpen = hPrev[c] + open;
      const int32_t vExt = ePrev[c] + ext;
      const bool vOpened = vOpen > vExt;
      const int32_t vScore = vOpened ? vOpen : vExt;
      const int32_t vLength = vOpened ? 1 : lPrev[c] + 1;
      eCur[c] = vScore;
      lCur[c] = vLength;
      // Horizontal on any tie, then vertical when strictly above the
      // diagonal, else diagonal.
      const bool horizontal = hScore >= diag && hScore >= vScore;
      const bool vertical = !horizontal && vScore > diag;
      const int32_t ties = (hOpen == hExt ? kTieHorizontalReopen : 0) | (vOpen == vExt ? kTieVerticalReopen : 0) |
                           (horizontal ? (hScore == diag ? kTieHorizontalDiagonal : 0) |
                                             (hScore == vScore ? kTieHorizontalVertical : 0)
                                       : (!vertical && vScore == diag ? kTieDiagonalVertical : 0));
      const int32_t other = vertical ? vScore : diag;
      const int32_t otherMove = vertical ? -vLength : 0;
      const int32_t value = horizontal ? hScore : other;
      hCur[c] = value;
      bCur[c] = horizontal ? hLength : otherMove;
      tCur[c] = ties;
      left = value;
    }
  }
}

void Incremental::walk(SWAlignmentResult& result, int64_t r, int64_t c, int64_t t, int64_t g) {
  appendCigarRun(*result.cigar, 3, t);
  CigarRunBuilder runs(*result.cigar);
  while (r > 0 && c > 0) {
    const int32_t move = r > g ? ws_.joinedMoves[at(r, c)] : ws_.forwardMoves[at(r, c)];
    if (move == 0) {
      runs.step(0, 1);
      --r;
      --c;
    } else if (move > 0) {
      const int64_t L = move < c ? move : c;
      runs.step(2, L);
      c -= L;
    } else {
      const int64_t L = -int64_t(move) < r ? -int64_t(move) : r;
      runs.step(1, L);
      r -= L;
    }
  }
  // Read bases left at the start are clipped; the alignment starts at c.
  finishTraceback(result, runs, true, SOFTCLIP, c, r);
}

void Incremental::forwardTraceback(SWAlignmentResult& result) {
  const int32_t* FH = ws_.forwardScores;
  int64_t br = Q_, bc = 1;
  int32_t best = FH[at(Q_, 1)];
  for (int64_t c = 2; c <= R_; ++c) {
    if (FH[at(Q_, c)] >= best) {
      best = FH[at(Q_, c)];
      bc = c;
    }
  }
  for (int64_t r = 1; r <= Q_; ++r) {
    const int32_t s = FH[at(r, R_)];
    if (s > best || (s == best && absDiff(R_, r) < absDiff(bc, br))) {
      best = s;
      br = r;
      bc = R_;
    }
  }
  result.score = best;
  walk(result, br, bc, Q_ - br, Q_);
}

// A candidate step into a cell after the split row. The higher forward score
// wins; on equal scores the choices of the forward fill: a diagonal step
// over anything, an insertion over a deletion, a gap extended over one
// opened.
void Incremental::offer(int64_t cell, int32_t score, int32_t move) {
  uint8_t& reached = ws_.reachedMarks[cell];
  int32_t& js = ws_.joinedScores[cell];
  int32_t& jm = ws_.joinedMoves[cell];
  if (!reached) {
    reached = 1;
    js = score;
    jm = move;
    return;
  }
  if (score > js) {
    js = score;
    jm = move;
    return;
  }
  if (score < js) return;
  const int32_t old = jm;
  if (move == 0 || (move < 0 && old > 0) || (move < -1 && old == -1) || (move > 1 && old == 1)) jm = move;
}

// Offers the continuations of reached cell (fr, fc) that keep the best
// total according to its backward cell.
void Incremental::expand(int64_t fr, int64_t fc) {
  const int64_t br = Q_ - fr;
  const int64_t bc = R_ - fc;
  if (br == 0 || bc == 0) return;  // on the last row or column: the path may end here
  const int64_t cell = at(fr, fc);
  const int32_t U = ws_.joinedScores[cell];
  const int32_t a = ws_.joinedMoves[cell];
  const int32_t bmove = ws_.backwardMoves[at(br, bc)];
  const int32_t ties = ws_.backwardTies[at(br, bc)];
  // Horizontal run (deletion).
  if (bmove > 0) {
    const int64_t n = bmove;
    int32_t score = U + (a > 0 ? p_.gapExtend : p_.gapOpen);
    const int32_t before = a > 0 ? a : 0;
    for (int64_t k = 1; k <= n; ++k) {
      if (k == n || (ws_.backwardTies[at(br, bc - k + 1)] & kTieHorizontalReopen))
        offer(at(fr, fc + k), score, before + int32_t(k));
      score += p_.gapExtend;
    }
  }
  // Vertical run (insertion).
  if (bmove < 0 || (ties & (kTieHorizontalVertical | kTieDiagonalVertical))) {
    const int64_t n = ws_.backwardGapLengths[at(br, bc)];
    int32_t score = U + (a < 0 ? p_.gapExtend : p_.gapOpen);
    const int32_t before = a < 0 ? -a : 0;
    for (int64_t k = 1; k <= n; ++k) {
      if (k == n || (ws_.backwardTies[at(br - k + 1, bc)] & kTieVerticalReopen))
        offer(at(fr + k, fc), score, -(before + int32_t(k)));
      score += p_.gapExtend;
    }
  }
  // Diagonal step.
  if (bmove == 0 || (ties & kTieHorizontalDiagonal))
    offer(at(fr + 1, fc + 1), U + pair(hap_[fr], ref_[fc]), 0);
}

void Incremental::join(SWAlignmentResult& result, int64_t g) {
  const int32_t* FH = ws_.forwardScores;
  const int32_t* FE = ws_.forwardGapScores;
  const int32_t* FEL = ws_.forwardGapLengths;
  const int32_t* BH = ws_.backwardScores;
  const int32_t* BE = ws_.backwardGapScores;
  const int32_t* BEL = ws_.backwardGapLengths;
  const char s = hap_[g];
  const int64_t r = Q_ - g - 1;
  const int32_t open = p_.gapOpen;
  const int32_t ext = p_.gapExtend;

  // Best totals through haplotype base g: diagonal, and an insertion that
  // may join insertions on either side.
  auto diagTotal = [&](int64_t c) { return FH[at(g, c)] + BH[at(r, R_ - c - 1)] + pair(s, ref_[c]); };
  auto insArrive = [&](int64_t c) {
    const int32_t o = FH[at(g, c)] + open;
    const int32_t x = FE[at(g, c)] + ext;
    return o > x ? o : x;
  };
  auto insTotal = [&](int64_t c, bool* throughGap) {
    const int32_t fresh = insArrive(c) + BH[at(r, R_ - c)];
    int32_t a = FH[at(g, c)] + ext;
    const int32_t b = FE[at(g, c)] + 2 * ext - open;
    if (b > a) a = b;
    const int32_t joined = a + BE[at(r, R_ - c)];
    if (throughGap) *throughGap = joined >= fresh;
    return joined > fresh ? joined : fresh;
  };
  bool any = false;
  int32_t V = 0;
  for (int64_t c = 1; c <= R_ - 1; ++c) {
    const int32_t d = diagTotal(c);
    const int32_t i = insTotal(c, nullptr);
    const int32_t j = d > i ? d : i;
    if (!any || j > V) V = j;
    any = true;
  }

  // Ends among forward rows 1..g of the last column.
  bool haveForward = false;
  int64_t fr = 0;
  int32_t fbest = 0;
  for (int64_t row = 1; row <= g; ++row) {
    const int32_t sc = FH[at(row, R_)];
    if (!haveForward || sc > fbest || (sc == fbest && absDiff(R_, row) < absDiff(R_, fr))) {
      haveForward = true;
      fbest = sc;
      fr = row;
    }
  }
  if (haveForward && (!any || fbest > V)) {
    result.score = fbest;
    walk(result, fr, R_, Q_ - fr, Q_);
    return;
  }

  // Re-walk the rows after g along best paths, column by column.
  for (int64_t c = 1; c <= R_; ++c) {
    if (c <= R_ - 1) {
      const int32_t d = diagTotal(c);
      bool throughGap = false;
      const int32_t i = insTotal(c, &throughGap);
      if ((d > i ? d : i) == V) {
        if (d >= i) offer(at(g + 1, c + 1), FH[at(g, c)] + pair(s, ref_[c]), 0);
        if (i >= d) {
          const int32_t o = FH[at(g, c)] + open;
          const int32_t x = FE[at(g, c)] + ext;
          const int32_t arrive = o > x ? o : x;
          const int32_t length = o > x ? 1 : FEL[at(g, c)] + 1;
          offer(at(g + 1, c), arrive, -length);
          if (throughGap) {
            // The insertion goes on through the backward insertion below.
            const int64_t n = BEL[at(r, R_ - c)];
            for (int64_t k = 1; k <= n; ++k) offer(at(g + 1 + k, c), arrive + int32_t(k) * ext, -(length + int32_t(k)));
          }
        }
      }
    }
    for (int64_t row = g + 1; row <= Q_; ++row)
      if (ws_.reachedMarks[at(row, c)]) expand(row, c);
  }

  // End cell: the last row among reached cells, then the last column.
  int64_t er = 0, ec = 0;
  int32_t ebest = 0;
  bool haveEnd = false;
  for (int64_t c = 1; c <= R_; ++c) {
    const int64_t cell = at(Q_, c);
    if (ws_.reachedMarks[cell] && (!haveEnd || ws_.joinedScores[cell] >= ebest)) {
      haveEnd = true;
      ebest = ws_.joinedScores[cell];
      er = Q_;
      ec = c;
    }
  }
  if (haveForward &&
      (!haveEnd || !(ebest > fbest || (ebest == fbest && absDiff(ec, er) <= absDiff(R_, fr))))) {
    haveEnd = true;
    ebest = fbest;
    er = fr;
    ec = R_;
  }
  for (int64_t row = g + 1; row <= Q_; ++row) {
    const int64_t cell = at(row, R_);
    if (!ws_.reachedMarks[cell]) continue;
    const int32_t sc = ws_.joinedScores[cell];
    if (!haveEnd || sc > ebest || (sc == ebest && absDiff(R_, row) < absDiff(ec, er))) {
      haveEnd = true;
      ebest = sc;
      er = row;
      ec = R_;
    }
  }
  result.score = ebest;
  walk(result, er, ec, Q_ - er, g);
  // Leave the marks clear for the next haplotype.
  std::memset(ws_.reachedMarks + at(g + 1, 0), 0, static_cast<size_t>((Q_ - g) * W_));
}

}  // namespace

void SWPairwiseAlignment::alignWithScratch(SWAlignmentResult& result, const char* reference, int32_t refLength,
                                           const char* haplotype, int32_t hapLength, const SWParameters& params,
                                           const AlignmentScratchArrays& ws, int32_t firstRow, int32_t rowsEnd,
                                           int32_t prevSuffixRows, int32_t suffixRows,
                                           int32_t longestHapLength) {
  if (overhangStrategy_ != SOFTCLIP)
    throw std::runtime_error("Should not use overhand_strategy other than SOFTCLIP");
  if (refLength <= 0) throw std::runtime_error("strlen(reference) == 0");
  if (hapLength <= 0) throw std::runtime_error("strlen(read) == 0");
  if (result.cigar == nullptr) throw std::logic_error("SWPairwiseAlignment: the result has no CIGAR array");
  result.cigar->clear();
  const int64_t R = refLength;
  const int64_t Q = hapLength;
  (void)longestHapLength;  // the workspace carries its own dimensions
  if (uint64_t(R) + 1 != ws.rowWidth || uint64_t(Q) + 1 > ws.rowCount)
    throw std::runtime_error("SWPairwiseAlignment: alignment workspace of " + std::to_string(ws.rowCount) + " x " +
                             std::to_string(ws.rowWidth) + " cells cannot hold a haplotype of " +
                             std::to_string(hapLength) + " against a reference of " + std::to_string(refLength));
  int64_t h = suffixRows;
  int64_t g = rowsEnd;
  if (h <= 2) {
    h = 0;
    g = Q;
  }
  if (g < 0 || g > Q || (h > 2 && g + h != Q) || firstRow < 0 || prevSuffixRows < 0)
    throw std::runtime_error("SWPairwiseAlignment: inconsistent row reuse " + std::to_string(firstRow) + "/" +
                             std::to_string(rowsEnd) + "/" + std::to_string(prevSuffixRows) + "/" +
                             std::to_string(suffixRows) + " for a haplotype of " + std::to_string(hapLength));
  Incremental inc(ws, reference, R, haplotype, Q, params);
  if (firstRow < g) inc.forwardFill(int64_t(firstRow) + 1, g);
  if (h > 2 && prevSuffixRows < h) inc.backwardFill(prevSuffixRows < 1 ? 1 : prevSuffixRows, h - 1);
  if (h <= 2)
    inc.forwardTraceback(result);
  else
    inc.join(result, g);
}

}  // namespace SMITHWATERMAN
