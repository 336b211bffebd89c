/*
 * Joins a searching breakpoint P to a candidate Q by comparing Q's packed bases with P's reverse
 * complement, in which P's junction sits at index refLength. One matcher starts from an exact
 * k-mer hit and extends it base by base; the other slides the two junctions past each other, and
 * the gate calls it once a pair shares a k-mer with the seed set. Both fill a new record with the
 * shifted junction and the bases between the two junctions; null means no join.
 */
#include "algo/sv/BreakpointMatch.h"

#include <algorithm>
#include <cstdlib>

#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvBases.h"

namespace sv {

void junctionStrings(int len, const ReversedBases& rc, int start, int b, int total, bool reverseA, bool reverseB,
                     std::string& outA, std::string& outB) {
  outA.clear();
  outB.clear();
  // Matched bases from b to the end of the match, so the text cannot run past it: start 12, total
  // 40 and b 30 leave 22, and a len of 5 takes bases 30 to 34.
  int m = start + total - b;
  if (len <= 0 || m <= 0 || b < 0) return;
  size_t pos = size_t(rc.filler) + size_t(b);
  unpackBasesInto(outA, rc.words, pos / 32, unsigned(pos % 32), size_t(std::min(len, m)));
  outB = outA;
  if (reverseA) reverseComplementInPlace(outA);
  if (reverseB) reverseComplementInPlace(outB);
}

namespace {

inline unsigned codeAt(const uint64_t* w, size_t i) { return unsigned(w[i / 32] >> (2 * (i % 32))) & 3; }

inline int junctionPosition(const PointMtStruct& r) { return int(r.position) - (r.side == 'R' ? 1 : 0); }

// The limits bind within one contig only; lo is exclusive and hi inclusive, so lo 0 rejects two
// breakpoints at the same position.
bool inReach(int contigP, int contigQ, const PointMtStruct& p, const PointMtStruct& q, long lo, long hi) {
  if (contigP != contigQ) return true;
  long d = std::labs(long(q.position) - long(p.position));
  return lo < d && d <= hi;
}

}  // namespace

std::unique_ptr<BNDIndex> matchByKmers(const KmerMatchQuery& s) {
  const PointMtStruct& P = *s.p;
  const PointMtStruct& Q = *s.q;
  if (!inReach(s.contigP, s.contigQ, P, Q, s.minDistance, s.maxDistance)) return nullptr;
  int lenQ = Q.length();
  int least = std::max(s.minTotal, int(Q.altLength));
  if (lenQ < least) return nullptr;
  auto it = s.table->find(Q.centreKmer);
  if (it == s.table->end()) return nullptr;

  int k = int(s.k), h = k / 2, kQ = Q.kmerOffset;
  if (kQ < 0) return nullptr;
  const uint64_t* rc = s.rc.words;
  size_t fill = s.rc.filler;
  for (int o : it->second) {
    // Signed distance from P's junction to the seed centre in RC: h 10, o 25 and refLengthP 30
    // give 5, the count of inserted bases. A negative J means the centre falls short of the
    // junction, so P's position must move instead.
    int J = h + o - s.refLengthP;
    // Ends the walk at whichever sequence runs out first; Q's end is translated into RC
    // coordinates, which keeps qpos below lenQ.
    int limit = std::min(s.rc.length, lenQ + o - kQ);
    int r = o + k, qpos = kQ + k;
    while (r < limit && codeAt(rc, fill + size_t(r)) == codeAt(Q.bases, size_t(qpos))) {
      ++r;
      ++qpos;
    }
    int f = r - (h + o);
    if (f < s.minArm) continue;
    // Neither index may drop below 0, so the shorter left flank bounds the leftward walk.
    int steps = std::min(kQ, o), e = 0;
    while (e < steps && codeAt(rc, fill + size_t(o - 1 - e)) == codeAt(Q.bases, size_t(kQ - 1 - e))) ++e;
    int g = h + e;
    if (g < s.minArm || f + g < least) continue;
    int startP = o - e;

    int p = junctionPosition(P);
    bool accept = false;
    if (J >= 0) {
      accept = true;
    } else if (s.sideL) {
      p -= J;
      accept = true;
    } else if (p + J > 0) {
      p += J;
      accept = true;
    } else {
      // The plain move would put P at or below position 0, so the split slides right until the
      // right arm is down to minArm. What f loses g gains, leaving the total unchanged: J -20, f
      // 25 and minArm 10 give J2 -5.
      int J2 = J + f - s.minArm;
      if (J2 >= 0 || p + J2 > 0) {
        g += f - s.minArm;
        f = s.minArm;
        p += J2;
        J = J2;
        accept = true;
      }
    }
    if (!accept) continue;

    auto bnd = std::make_unique<BNDIndex>();
    junctionStrings(J, s.rc, startP, s.refLengthP, f + g, s.sideL, Q.side == 'R', bnd->junctionA, bnd->junctionB);
    bnd->a = &P;
    bnd->b = &Q;
    bnd->contigA = s.contigP;
    bnd->contigB = s.contigQ;
    bnd->positionA = p;
    bnd->positionB = junctionPosition(Q);
    bnd->junctionOffset = J;
    bnd->counts[0] = uint32_t(g);
    bnd->counts[1] = uint32_t(f);
    return bnd;
  }
  return nullptr;
}

std::unique_ptr<BNDIndex> matchByShift(const ShiftMatchQuery& s) {
  const PointMtStruct& P = *s.p;
  const PointMtStruct& Q = *s.q;
  if (s.shiftRange < 0) return nullptr;
  PartialMatchQuery q;
  q.seq1 = s.rc.words;
  q.len1 = P.length();
  q.off1 = int(s.rc.filler);
  q.seq2 = Q.bases;
  q.len2 = Q.length();
  q.minOverlap = std::max({s.minOverlap, int(P.altLength), int(Q.altLength)});
  q.x = P.refLength;
  q.junction = Q.altLength;
  q.minMatch = s.minMatch;
  for (int step = 0; step <= 2 * s.shiftRange; ++step) {
    // With shiftRange 2 the steps 0 to 4 test 0, -1, -2, 1, 2. The first hit wins, so this order
    // decides which join is reported.
    int i = step <= s.shiftRange ? -step : step - s.shiftRange;
    q.shift = int(P.refLength) - int(Q.altLength) + i;
    PartialMatch m;
    if (checkPartialMatch2(q, m)) continue;
    int posA = junctionPosition(P);
    // A negative shift leaves no inserted text and moves P's junction into its anchor: i -3 takes
    // an R junction from 1003 to 1000 and an L junction from 1001 to 1004.
    if (i < 0) {
      if (P.side == 'R') {
        posA += i;
        if (posA <= 0) continue;
      } else {
        posA -= i;
      }
    }
    auto bnd = std::make_unique<BNDIndex>();
    junctionStrings(i, s.rc, m.start1, P.refLength, m.overlap, P.side == 'L', Q.side == 'R', bnd->junctionA,
                    bnd->junctionB);
    bnd->a = &P;
    bnd->b = &Q;
    bnd->contigA = s.contigP;
    bnd->contigB = s.contigQ;
    bnd->positionA = posA;
    bnd->positionB = junctionPosition(Q);
    bnd->junctionOffset = i;
    bnd->counts[0] = uint32_t(m.fwd);
    bnd->counts[1] = uint32_t(m.bwd);
    return bnd;
  }
  return nullptr;
}

std::unique_ptr<BNDIndex> pairGate(const PairGateQuery& s) {
  const PointMtStruct& P = *s.p;
  const PointMtStruct& Q = *s.q;
  static const std::vector<PMUGroup> kNoGroups;
  const std::vector<PMUGroup>& groups = s.groups ? *s.groups : kNoGroups;
  if (!isActive(P, groups) || !isActive(Q, groups)) return nullptr;
  if (!inReach(s.contigP, s.contigQ, P, Q, s.minDistance, s.maxDistance)) return nullptr;
  int lenQ = Q.length();
  if (lenQ < s.minLength) return nullptr;

  uint64_t mask = kmerMask(s.k);
  auto has = [&](uint64_t v) { return s.kmers->count(v & mask) != 0; };
  bool shared = has(Q.centreKmer) || has(Q.suffixKmer) || has(Q.prefixKmer);
  int k = int(s.k);
  int a = int(P.refLength) - int(Q.altLength);
  // At shift 0 the start of RC lies over index -a of Q, so refLength 20 and altLength 35 probe Q
  // at 15. The bound keeps the k-mer inside Q.
  if (!shared && a < 0 && -a + k <= lenQ) shared = has(kmerAt(Q.bases, size_t(-a), s.k));
  int sEnd = int(P.refLength) + int(P.altLength) - a + 1;
  if (!shared && k <= sEnd && sEnd < lenQ) shared = has(kmerAt(Q.bases, size_t(sEnd - k), s.k));
  if (!shared) return nullptr;

  ShiftMatchQuery m;
  m.p = &P;
  m.rc = s.rc;
  m.q = &Q;
  m.contigP = s.contigP;
  m.contigQ = s.contigQ;
  m.minOverlap = s.minLength;
  m.minMatch = s.seedBase;
  m.shiftRange = s.shiftRange;
  return matchByShift(m);
}

}  // namespace sv
