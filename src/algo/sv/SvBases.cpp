/*
 * Complements and compares bases, held as letters or at two bits each. The packed comparisons read
 * through basesAt, which may leave further bases above the wanted ones, so its callers mask the
 * result with kmerMask. checkPartialMatch2 builds on countForward and countBackward: it places the
 * junction on both sequences, counts equal bases each way and weighs the counts against the
 * query's minimums.
 */
#include "algo/sv/SvBases.h"

#include <algorithm>
#include <cstdio>

#include "algo/sv/SequenceWordPool.h"

namespace sv {

char complementBase(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    case 'N': return 'N';
    default:
      fprintf(stderr, "unrecognized base %c\n", c);
      return 'N';
  }
}

void reverseComplementInPlace(std::string& text) {
  std::reverse(text.begin(), text.end());
  for (char& c : text) {
    switch (c) {
      case 'A': c = 'T'; break;
      case 'C': c = 'G'; break;
      case 'G': c = 'C'; break;
      case 'T': c = 'A'; break;
      case 'N': break;
      default: fprintf(stderr, "unrecognized base %c\n", c);
    }
  }
}

std::string reverseComplement(const std::string& text) {
  std::string out(text);
  reverseComplementInPlace(out);
  return out;
}

char baseOfRecord(const uint64_t* bases, size_t i, char side) {
  unsigned code = unsigned(bases[i / 32] >> (2 * (i % 32))) & 3;
  if (side != 'L') code = 3 - code;
  return "ACGT"[code];
}

const uint16_t* makeRevCompTable16() {
  static const uint16_t* table = [] {
    auto* t = new uint16_t[65536];
    for (unsigned v = 0; v < 65536; ++v) {
      unsigned r = 0;
      // Base k moves to slot 7 - k, and 3 - code is its complement. For v = 1 (C, then seven A)
      // the entry is 0xbfff: seven T, then G.
      for (unsigned k = 0; k < 8; ++k) r |= (3 - ((v >> (2 * k)) & 3)) << (2 * (7 - k));
      t[v] = uint16_t(r);
    }
    return t;
  }();
  return table;
}

// Words are taken last to first, so the unused high slots of the last input word become the filler
// at the front: 40 bases in 2 words give 24. `out` must not overlap `words`, because its low words
// are written before the low input words are read.
unsigned reverseComplementPacked(const uint64_t* words, size_t length, uint64_t* out) {
  const uint16_t* table = makeRevCompTable16();
  size_t w = packedWords(length);
  for (size_t i = 0; i < w; ++i) {
    uint64_t v = words[w - 1 - i];
    uint64_t r = 0;
    for (unsigned q = 0; q < 4; ++q) r |= uint64_t(table[(v >> (16 * q)) & 0xffff]) << (16 * (3 - q));
    out[i] = r;
  }
  return unsigned(32 * w - length);
}

namespace {

// m (1-32) bases from buffer position p, base p lowest; reads the next word
// only when the bases reach into it.
inline uint64_t basesAt(const uint64_t* s, size_t p, unsigned m) {
  size_t w = p / 32;
  unsigned slot = unsigned(p % 32);
  uint64_t v = s[w] >> (2 * slot);
  // With slot 0 the shift would be by 64, which C++ leaves undefined.
  if (slot != 0 && slot + m > 32) v |= s[w + 1] << (64 - 2 * slot);
  return v;
}

}  // namespace

uint64_t kmerAt(const uint64_t* words, size_t pos, unsigned k) {
  if (k == 0) return 0;
  return basesAt(words, pos, k) & kmerMask(k);
}

int countForward(const uint64_t* s1, long p1, const uint64_t* s2, long p2, long n) {
  if (n <= 0 || p1 < 0 || p2 < 0) return 0;
  long done = 0;
  while (done < n) {
    unsigned m = unsigned(std::min<long>(32, n - done));
    uint64_t x = (basesAt(s1, size_t(p1 + done), m) ^ basesAt(s2, size_t(p2 + done), m)) & kmerMask(m);
    // The lowest set bit marks the first difference, at two bits a base: bit 4 means that two
    // equal bases came before it.
    if (x) return int(done + __builtin_ctzll(x) / 2);
    done += m;
  }
  return int(n);
}

int countBackward(const uint64_t* s1, long p1, const uint64_t* s2, long p2, long n) {
  n = std::min({n, p1 + 1, p2 + 1});
  if (n <= 0) return 0;
  long done = 0;
  while (done < n) {
    unsigned m = unsigned(std::min<long>(32, n - done));
    long q1 = p1 - done - long(m) + 1, q2 = p2 - done - long(m) + 1;
    uint64_t x = (basesAt(s1, size_t(q1), m) ^ basesAt(s2, size_t(q2), m)) & kmerMask(m);
    // Here the highest difference is the nearest one: with m = 32 and top bit 61, base 30 differs
    // and one base matched.
    if (x) return int(done + long(m) - 1 - (63 - __builtin_clzll(x)) / 2);
    done += m;
  }
  return int(n);
}

bool checkPartialMatch2(const PartialMatchQuery& q, PartialMatch& m) {
  m.start1 = std::max(q.shift, 0);
  m.start2 = std::max(-q.shift, 0);
  m.overlap = std::min(q.len1 - m.start1, q.len2 - m.start2);
  m.fwd = m.bwd = 0;
  if (m.overlap < q.minOverlap || m.start1 >= q.len1 || m.start2 >= q.len2) return true;

  long f1, f2, limit;
  if (q.shift + q.junction > 0) {
    f1 = q.shift + q.junction;
    f2 = q.junction;
    limit = std::min(q.len2 - q.junction, q.len1 - q.shift - q.junction);
  } else {
    f1 = 0;
    f2 = -q.shift;
    limit = std::min(q.len2 + q.shift, q.len1);
  }
  m.fwd = (f1 < q.len1 && f2 < q.len2) ? countForward(q.seq1, q.off1 + f1, q.seq2, f2, limit) : 0;
  if (m.fwd < limit) {
    if (m.fwd < q.minMatch || q.junction < m.start2 + q.minMatch || q.junction + q.minMatch > m.start2 + m.overlap)
      return true;
  }

  long s1 = f1 - 1, s2 = f2 - 1, n = q.junction - m.start2;
  // The junction may lie past the end of seq1. Both positions step back by the same amount to stay
  // aligned: len1 = 100 and s1 = 104 give s1 = 99.
  if (s1 >= q.len1) {
    long back = s1 - (q.len1 - 1);
    s1 -= back;
    s2 -= back;
    n = s2 - m.start2 + 1;
  }
  n = std::min({n, s1 + 1, s2 + 1});
  int count = (s1 >= 0 && s2 >= 0) ? countBackward(q.seq1, q.off1 + s1, q.seq2, s2, n) : 0;
  // One more than the bases counted, hence the overlap + 1 below for a full match and the <=
  // against minMatch at the end.
  m.bwd = count + 1;

  if (m.fwd + m.bwd == m.overlap + 1) {
    m.fwd = std::max(m.overlap + m.start1 - q.x, 0);
    m.bwd = m.start1 <= q.x ? q.x - m.start1 : 0;
    return false;
  }
  return q.junction < m.start2 + q.minMatch || q.junction + q.minMatch > m.start2 + m.overlap ||
         m.fwd < q.minMatch || m.bwd <= q.minMatch || m.fwd + m.bwd < q.minOverlap;
}

}  // namespace sv
