/*
 * Compares breakpoint texts by laying one along another and demanding an exact match over the
 * whole overlap. textsAgree is the test underneath; overlapSearch goes up from the smallest
 * offset, while searchNear fans out from the offset that lines up two junctions. A split counts
 * the bases before the junction, so reverse complementing a text of length n turns split s into n
 * - s.
 */
#include "algo/sv/SvTextMatch.h"

#include <algorithm>
#include <cstring>

#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvBases.h"

namespace sv {

std::pair<SplitText, SplitText> wholeAndReverse(const PointMtStruct& record) {
  SplitText whole{wholeSequence(record), record.side == 'L' ? record.altLength : record.refLength};
  SplitText reverse{reverseComplement(whole.text), int(whole.text.size()) - whole.split};
  return {std::move(whole), std::move(reverse)};
}

bool textsAgree(const std::string& a, const std::string& b, int off) {
  // A positive offset skips bases of a, a negative one bases of b. With lengths 8 and 4, offset 3
  // compares 4 bases, 8 compares none and agrees, and 9 gives m = -1.
  int p = std::max(off, 0), q = std::max(-off, 0);
  int m = std::min(int(b.size()) - q, int(a.size()) - p);
  if (m < 0) return false;
  return m == 0 || std::memcmp(a.data() + p, b.data() + q, size_t(m)) == 0;
}

int overlapSearch(const std::string& v, const std::string& b, int n) {
  // The smallest offset leaves the longest stretch of b before n. For v = ACGTACGT, b = TACG and n
  // = 6, offset 3 agrees and the result is 3, the place in b that falls on position n of v.
  for (int i = n - int(b.size()) + 1; i < n; ++i)
    if (textsAgree(v, b, i)) return n - i;
  return -1;
}

namespace {

// The offsets tried around the one that lines up the junctions: i, i + 1,
// i - 1, i + 2, ... within the limits of the two texts. Returns the first
// offset where `b` agrees with `a`, or false.
bool searchNear(const std::string& a, int s, const std::string& b, int n, int& found) {
  int la = int(a.size()), lb = int(b.size());
  int i = s - n;
  int rounds = std::max(std::min(n, la - s - 1), std::min(s, lb - n - 1));
  // For o >= 0, b must start before a's junction and b's junction must fall inside a; for o < 0
  // the roles are swapped. With la = 100, s = 50, lb = 80 and n = 30 the range is -28 to 49, tried
  // from 20 outwards.
  int hiPos = std::min(s, la - n - 1);
  int loNeg = -std::min(n, lb - s - 1);
  auto allowed = [&](int o) { return (o >= 0 && o < hiPos) || (o > loNeg && o < 0); };
  for (int j = 0; j < rounds; ++j) {
    int o = i + j;
    if (allowed(o) && textsAgree(a, b, o)) {
      found = o;
      return true;
    }
    if (j == 0) continue;
    o = i - j;
    if (allowed(o) && textsAgree(a, b, o)) {
      found = o;
      return true;
    }
  }
  return false;
}

}  // namespace

bool nearSearch(const SplitText& entry, const SplitText& other) {
  int o;
  return searchNear(entry.text, entry.split, other.text, other.split, o);
}

bool overlapMerge(const std::string& a, const std::string& b, int cutA, int cutB, MergedTexts& out) {
  int o;
  if (!searchNear(a, cutA, b, cutB, o)) return true;
  int begin = std::min(0, o);
  int end = std::max(int(a.size()), o + int(b.size()));
  std::string merged(size_t(end - begin), 'N');
  // B first, then A over it: the two agree where they overlap.
  merged.replace(size_t(o - begin), b.size(), b);
  merged.replace(size_t(-begin), a.size(), a);
  // Both cuts move into merged coordinates: o = -1, cutA = 4 and cutB = 6 give begin = -1 and cuts
  // at 5 and 6.
  int atA = cutA - begin, atB = o + cutB - begin;
  atA = std::clamp(atA, 0, int(merged.size()));
  atB = std::clamp(atB, 0, int(merged.size()));
  out.beforeA = merged.substr(0, size_t(atA));
  out.fromA = merged.substr(size_t(atA));
  out.beforeB = merged.substr(0, size_t(atB));
  out.fromB = merged.substr(size_t(atB));
  return false;
}

bool junctionJoin(const JunctionJoinInput& in, SplitText& out1, SplitText& out2) {
  const std::string &A = in.a, &B = in.b, &C = in.c, &D = in.d;
  int la = int(A.size()), lb = int(B.size()), lc = int(C.size()), ld = int(D.size());
  // k1 is the position in C that falls on A's junction once A is reverse complemented; k2 is the
  // same for D and B. Without a partner text nothing is searched.
  int k1 = (la && lc) ? overlapSearch(reverseComplement(A), C, la - in.splitA) : la - in.splitA;
  int k2 = (lb && ld) ? overlapSearch(reverseComplement(B), D, lb - in.splitB) : lb - in.splitB;
  if (k1 < 0 || k2 < 0) return false;
  bool f0 = in.flag == 0;

  if (la && lc) {
    // The two flag forms are reverse complements of each other, each with its own split.
    if (f0) out1 = {C.substr(0, size_t(k1)) + reverseComplement(A.substr(0, size_t(in.splitA))), k1};
    else out1 = {A.substr(0, size_t(in.splitA)) + reverseComplement(C.substr(0, size_t(k1))), in.splitA};
  } else if (!lc) {
    if (f0) out1 = {reverseComplement(A), la - in.splitA};
    else out1 = {A, in.splitA};
  } else {
    if (f0) out1 = {C, in.splitC};
    else out1 = {reverseComplement(C), lc - in.splitC};
  }

  if (lb && ld) {
    if (f0) out2 = {reverseComplement(D.substr(size_t(k2))) + B.substr(size_t(in.splitB)), ld - k2};
    else out2 = {reverseComplement(B.substr(size_t(in.splitB))) + D.substr(size_t(k2)), lb - in.splitB};
  } else if (!ld) {
    if (f0) out2 = {B, in.splitB};
    else out2 = {reverseComplement(B), lb - in.splitB};
  } else {
    if (f0) out2 = {reverseComplement(D), ld - in.splitD};
    else out2 = {D, in.splitD};
  }
  return true;
}

// The fields point into text, which must outlive them. Empty fields are kept, so two delimiters in
// a row give an empty one between them.
std::vector<char*> splitFields(char* text, char delimiter) {
  std::vector<char*> fields;
  fields.push_back(text);
  for (char* p = text; *p; ++p) {
    if (*p == delimiter) {
      *p = '\0';
      fields.push_back(p + 1);
    }
  }
  return fields;
}

}  // namespace sv
