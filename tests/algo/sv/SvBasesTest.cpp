/*
 * Checks the packed-word primitives and the breakpoint matchers built on them, by fixed examples
 * and by lines from svtest::oracleLines that carry both inputs and expected results. An oracle
 * test reads its line strictly in field order, packs the texts, runs the function and compares the
 * outcome. The matcher tests also share prepare, which must run before the query is used because
 * it builds P's reversed words and k-mer table and fills in Q's k-mers.
 */
#include "algo/sv/SvBases.h"

#include <sstream>
#include <unordered_set>

#include <gtest/gtest.h>

#include "SvOracle.h"
#include "algo/sv/BreakpointMatch.h"
#include "algo/sv/SvTextMatch.h"

namespace sv {
namespace {

using svtest::dash;
using svtest::packAt;

// One-letter inputs go to complementBase, longer ones to reverseComplement, and the two treat a
// bad letter differently: a lone X becomes N, while the X in AXC stays X. Both report it on
// stderr; N passes silently.
TEST(SvBasesTest, ComplementsAndTheirErrorLines) {
  struct Case {
    std::string in, out, err;
  } cases[] = {
      {"N", "N", ""},
      {"X", "N", "unrecognized base X\n"},
      {"ACGTN", "NACGT", ""},
      {"AXC", "GXT", "unrecognized base X\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    testing::internal::CaptureStderr();
    std::string got = c.in.size() == 1 ? std::string(1, complementBase(c.in[0])) : reverseComplement(c.in);
    EXPECT_EQ(c.out, got);
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
  }
}

TEST(SvBasesTest, RevCompTableIsAnInvolution) {
  // An index is eight bases in 16 bits, so entry 0, AAAAAAAA, maps to TTTTTTTT, which is 65535.
  const uint16_t* t = makeRevCompTable16();
  EXPECT_EQ(65535, t[0]);
  for (unsigned v = 0; v < 65536; ++v) ASSERT_EQ(v, t[t[v]]);
  // ACGTACGT reversed and complemented is ACGTACGT again.
  EXPECT_EQ(packAt("ACGTACGT", 0)[0], t[packAt("ACGTACGT", 0)[0]]);
  EXPECT_EQ(packAt("AAAAAAAC", 0)[0], t[packAt("GTTTTTTT", 0)[0]]);
}

TEST(SvBasesTest, PackedReverseComplementLeavesFillerFirst) {
  std::string text = "ACGTTGCAAACCCGGGTTTAAC" "GATTACAGATTACAGATTACA";
  auto words = packAt(text, 0);
  std::vector<uint64_t> out(2);
  // The text has 43 bases and two words have 64 slots. Reversing whole words moves the 21 unused
  // slots to the front, so the result starts at slot 21 of word 0.
  unsigned filler = reverseComplementPacked(words.data(), text.size(), out.data());
  EXPECT_EQ(64 - text.size(), filler);
  EXPECT_EQ(reverseComplement(text), unpackBases(out.data(), filler / 32, filler % 32, text.size()));
}

TEST(SvBasesTest, PackedCountsEqualStringCounts) {
  for (const std::string& line : svtest::oracleLines("counts", 11, 400)) {
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string kind, s1, s2;
    long off, p1, p2, nf, nb;
    int fwd, bwd;
    in >> kind >> off >> s1 >> p1 >> s2 >> p2 >> nf >> nb >> fwd >> bwd;
    // Only the first text is packed at an offset, so its positions need off added below. The two
    // sides can then sit at different places within their words.
    auto w1 = packAt(s1, size_t(off));
    auto w2 = packAt(s2, 0);
    EXPECT_EQ(fwd, countForward(w1.data(), off + p1, w2.data(), p2, nf));
    EXPECT_EQ(bwd, countBackward(w1.data(), off + p1, w2.data(), p2, nb));
  }
}

TEST(SvBasesTest, CheckPartialMatch2EqualsStringReference) {
  int matched = 0;
  for (int seed : {21, 22}) {
    for (const std::string& line : svtest::oracleLines("partial", seed, 400)) {
      SCOPED_TRACE(line);
      std::istringstream in(line);
      std::string kind, s1, s2;
      PartialMatchQuery q;
      int mismatch;
      PartialMatch want;
      in >> kind >> q.off1 >> s1 >> s2 >> q.shift >> q.minOverlap >> q.x >> q.junction >> q.minMatch >> mismatch >>
          want.start1 >> want.start2 >> want.overlap >> want.fwd >> want.bwd;
      auto w1 = packAt(s1, size_t(q.off1));
      auto w2 = packAt(s2, 0);
      q.seq1 = w1.data();
      q.len1 = int(s1.size());
      q.seq2 = w2.data();
      q.len2 = int(s2.size());
      PartialMatch got;
      // The function returns true for a mismatch, the reverse of what its name suggests. The
      // result fields are compared in both cases, so the values left behind by a mismatch count
      // too.
      EXPECT_EQ(mismatch != 0, checkPartialMatch2(q, got));
      EXPECT_EQ(want.start1, got.start1);
      EXPECT_EQ(want.start2, got.start2);
      EXPECT_EQ(want.overlap, got.overlap);
      EXPECT_EQ(want.fwd, got.fwd);
      EXPECT_EQ(want.bwd, got.bwd);
      matched += mismatch == 0;
    }
  }
  EXPECT_GT(matched, 20);  // the fuzz reaches the matching paths
}

TEST(SvBasesTest, TextSearchesEqualStringReference) {
  for (const std::string& line : svtest::oracleLines("text", 31, 500)) {
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string kind, a, b, mergeFirst;
    int cut, cb, off, agrees, n, ovl, near;
    in >> kind >> a >> cut >> b >> cb >> off >> agrees >> n >> ovl >> near >> mergeFirst;
    EXPECT_EQ(agrees != 0, textsAgree(a, b, off));
    EXPECT_EQ(ovl, overlapSearch(a, b, n));
    EXPECT_EQ(near != 0, nearSearch({a, cut}, {b, cb}));
    MergedTexts m;
    bool none = overlapMerge(a, b, cut, cb, m);
    // A true return means that no merge was found. The line then ends with "none", and the other
    // three texts are read only when a merge exists.
    EXPECT_EQ(mergeFirst == "none", none);
    if (!none) {
      std::string fromA, beforeB, fromB;
      in >> fromA >> beforeB >> fromB;
      EXPECT_EQ(dash(mergeFirst), m.beforeA);
      EXPECT_EQ(dash(fromA), m.fromA);
      EXPECT_EQ(dash(beforeB), m.beforeB);
      EXPECT_EQ(dash(fromB), m.fromB);
    }
  }
}

// The offset is where B starts in A. At 4, B begins just past the last base of ACGT, which still
// agrees; at 5 there is a gap. In the search, GG fails at offset 2 because its second G meets T,
// and at offset 3 because its first does, hence -1.
TEST(SvBasesTest, AgreeAndOverlapEdges) {
  EXPECT_FALSE(textsAgree("ACGT", "AC", -3));  // B ends before A begins
  EXPECT_TRUE(textsAgree("ACGT", "AC", 4));    // empty overlap
  EXPECT_FALSE(textsAgree("ACGT", "AC", 5));
  EXPECT_EQ(-1, overlapSearch("ACGT", "GG", 4));
  EXPECT_EQ(1, overlapSearch("ACGT", "TA", 4));  // offset 3: T over T
}

// A breakend hit as the oracle prints it.
struct Hit {
  int posA, posB, junction, left, right;
  std::string a, b;
};

// Returns false on "none" after consuming just that word, so a second hit can be read from the
// same stream.
bool readHit(std::istream& in, Hit& h) {
  std::string first;
  in >> first;
  if (first == "none") return false;
  h.posA = std::stoi(first);
  in >> h.posB >> h.junction >> h.left >> h.right >> h.a >> h.b;
  h.a = dash(h.a);
  h.b = dash(h.b);
  return true;
}

void expectHit(bool want, const Hit& h, const BNDIndex* got) {
  // A fatal assertion leaves this helper when a wanted hit is null, which keeps the comparisons
  // below from dereferencing it.
  ASSERT_EQ(want, got != nullptr);
  if (!want) return;
  EXPECT_EQ(h.posA, got->positionA);
  EXPECT_EQ(h.posB, got->positionB);
  EXPECT_EQ(h.junction, got->junctionOffset);
  EXPECT_EQ(uint32_t(h.left), got->counts[0]);
  EXPECT_EQ(uint32_t(h.right), got->counts[1]);
  EXPECT_EQ(h.a, got->junctionA);
  EXPECT_EQ(h.b, got->junctionB);
}

// P's reverse-complemented words with its k-mer table (every offset, highest
// first) and Q's stored k-mers.
struct Prepared {
  // rc.words points into this vector's buffer. Moving a Prepared keeps the pointer good, but a
  // copy would still point at the source's buffer.
  std::vector<uint64_t> rcWords;
  ReversedBases rc;
  KmerTable table;
};

Prepared prepare(const PointMtStruct& p, PointMtStruct& q, unsigned k) {
  Prepared out;
  out.rcWords.resize(packedWords(size_t(p.length())) + 1);
  out.rc.words = out.rcWords.data();
  out.rc.length = p.length();
  out.rc.filler = reverseComplementPacked(p.bases, size_t(p.length()), out.rcWords.data());
  // The signed arithmetic matters: for a P shorter than k the start is negative and the loop does
  // not run, where unsigned would wrap. With length 10 and k 8 the offsets are 2, 1, 0. The filler
  // is added only to find the bases; the stored offsets do not include it.
  for (int o = p.length() - int(k); o >= 0; --o)
    out.table[kmerAt(out.rc.words, out.rc.filler + size_t(o), k)].push_back(o);
  // A Q shorter than k keeps its k-mer fields as they were, since reading k bases would run past
  // its text. A negative kmerOffset is clamped to 0.
  if (q.length() >= int(k)) {
    q.centreKmer = kmerAt(q.bases, size_t(std::max<int>(q.kmerOffset, 0)), k);
    q.prefixKmer = kmerAt(q.bases, 0, k);
    q.suffixKmer = kmerAt(q.bases, size_t(q.length()) - k, k);
  }
  return out;
}

TEST(SvBasesTest, KmerMatcherEqualsStringReference) {
  int hits = 0;
  for (const std::string& line : svtest::oracleLines("kmer", 41, 500)) {
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string kind;
    unsigned k;
    int same;
    KmerMatchQuery s;
    in >> kind >> k >> same >> s.minDistance >> s.maxDistance >> s.minTotal >> s.minArm;
    SequenceWordPool pool(256);
    PointMtStruct p = svtest::readRecord(in, pool, false);
    PointMtStruct q = svtest::readRecord(in, pool, true);
    Hit want;
    bool has = readHit(in, want);
    Prepared prep = prepare(p, q, k);
    s.table = &prep.table;
    s.p = &p;
    s.rc = prep.rc;
    s.q = &q;
    s.contigP = 0;
    s.contigQ = same ? 0 : 1;
    s.sideL = p.side == 'L';
    s.k = k;
    s.refLengthP = p.refLength;
    auto got = matchByKmers(s);
    expectHit(has, want, got.get());
    hits += has;
  }
  // Guards against an oracle that yields almost only "none" lines, which would pass without
  // testing a match.
  EXPECT_GT(hits, 30);
}

TEST(SvBasesTest, ShiftMatcherAndPairGateEqualStringReference) {
  int hits = 0, gated = 0;
  for (const std::string& line : svtest::oracleLines("shift", 51, 500)) {
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string kind, kmerList;
    unsigned k;
    int same, unused;
    PairGateQuery g;
    ShiftMatchQuery s;
    in >> kind >> k >> same >> g.minDistance >> g.maxDistance >> g.minLength >> kmerList >> s.minOverlap >>
        s.minMatch >> s.shiftRange >> unused;
    SequenceWordPool pool(256);
    PointMtStruct p = svtest::readRecord(in, pool, false);
    PointMtStruct q = svtest::readRecord(in, pool, true);
    Hit wantShift, wantGate;
    // The line holds the shift hit first and the gate hit second, so these two reads cannot be
    // swapped.
    bool hasShift = readHit(in, wantShift);
    bool hasGate = readHit(in, wantGate);
    Prepared prep = prepare(p, q, k);
    std::unordered_set<uint64_t> kmers;
    std::istringstream list(kmerList);
    for (std::string v; std::getline(list, v, ',');) kmers.insert(std::stoull(v));

    s.p = &p;
    s.rc = prep.rc;
    s.q = &q;
    s.contigQ = same ? 0 : 1;
    // The temporary owner lives until the end of the full expression, so the raw pointer stays
    // valid throughout expectHit.
    expectHit(hasShift, wantShift, matchByShift(s).get());

    g.p = &p;
    g.q = &q;
    g.rc = prep.rc;
    g.contigQ = same ? 0 : 1;
    g.kmers = &kmers;
    g.k = k;
    expectHit(hasGate, wantGate, pairGate(g).get());
    hits += hasShift;
    gated += hasGate;
  }
  EXPECT_GT(hits, 30);
  EXPECT_GT(gated, 5);
}

TEST(SvBasesTest, PairGateSkipsInactiveBreakpoints) {
  SequenceWordPool pool;
  PointMtStruct p, q;
  p.side = q.side = 'L';
  packSequence(p, "ACGTACGTAC", "GGGGCCCCAAAATTTT", pool);
  packSequence(q, "ACGTACGTAC", "GGGGCCCCAAAATTTT", pool);
  std::vector<PMUGroup> groups(1);
  // Q is switched off only through the group its groupIndex selects; its own flag is not touched.
  groups[0].active = false;
  q.groupIndex = 0;
  std::unordered_set<uint64_t> all;
  PairGateQuery g;
  g.p = &p;
  g.q = &q;
  g.groups = &groups;
  g.contigQ = 1;
  g.kmers = &all;
  g.k = 8;
  EXPECT_EQ(nullptr, pairGate(g));
}

TEST(SvBasesTest, SplitFieldsOverwritesDelimiters) {
  // The text must be a writable array, because delimiters are overwritten and the returned
  // pointers lead into it. Two tabs in a row give an empty field.
  char text[] = "chr1\t100\t\tX";
  auto f = splitFields(text);
  ASSERT_EQ(4u, f.size());
  EXPECT_STREQ("chr1", f[0]);
  EXPECT_STREQ("100", f[1]);
  EXPECT_STREQ("", f[2]);
  EXPECT_STREQ("X", f[3]);
  char csv[] = "a,b";
  EXPECT_EQ(2u, splitFields(csv, ',').size());
}

TEST(SvBasesTest, JunctionJoinTable) {
  // Inversion ends: A's alt joins C reverse-complemented.
  struct Case {
    // Four texts, their four split positions, then a flag that picks which side is reversed.
    // Reversing moves a split to length minus split: ACGTT at 2 becomes AACGT at 3. With flag 0, A
    // and D are reversed; with flag 1, C is reversed instead, so TTAC at 1 becomes GTAA at 3.
    JunctionJoinInput in;
    bool joined;
    SplitText out1, out2;
  } cases[] = {
      {{"", "", "", "", 0, 0, 0, 0, 0}, true, {"", 0}, {"", 0}},
      {{"ACGTT", "", "", "", 2, 0, 0, 0, 0}, true, {"AACGT", 3}, {"", 0}},
      {{"ACGTT", "", "", "", 2, 0, 0, 0, 1}, true, {"ACGTT", 2}, {"", 0}},
      {{"", "GGCA", "", "", 0, 1, 0, 0, 0}, true, {"", 0}, {"GGCA", 1}},
      {{"", "", "TTAC", "CCAG", 0, 0, 1, 2, 0}, true, {"TTAC", 1}, {"CTGG", 2}},
      {{"", "", "TTAC", "CCAG", 0, 0, 1, 2, 1}, true, {"GTAA", 3}, {"CCAG", 2}},
      // A = AACC|GG: revcomp CC|GGTT; C = GGTTAA agrees at offset 0 of the search window.
      {{"AACCGG", "", "GGTTAA", "", 4, 0, 2, 0, 0}, false, {"", 0}, {"", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.a + "/" + c.in.b + "/" + c.in.c + "/" + c.in.d);
    SplitText o1, o2;
    bool joined = junctionJoin(c.in, o1, o2);
    EXPECT_EQ(c.joined, joined);
    // Outputs are compared only when a join was both expected and reported; the last row's empty
    // outputs are placeholders.
    if (!joined || !c.joined) continue;
    EXPECT_EQ(c.out1.text, o1.text);
    EXPECT_EQ(c.out1.split, o1.split);
    EXPECT_EQ(c.out2.text, o2.text);
    EXPECT_EQ(c.out2.split, o2.split);
  }
}

}  // namespace
}  // namespace sv
