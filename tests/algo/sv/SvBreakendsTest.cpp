// Breakend and insertion records and read-pair windows on hand-filled maps:
// which entries are walked, what each record says, which windows each entry
// gets, and which pairs the two read-pair passes write.

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvBreakends.h"
#include "algo/sv/SvCandidates.h"
#include "readdata/reference/FAHandle.h"

namespace {

using namespace sv;

const std::string kA20(20, 'C');
const std::string kRef20 = "GTTTTTTTTTTTTTTTTTTA";

struct Fixture {
  Fixture() : output("test", path(), file = tmpfile()) {
    contigs = {{"chr1", 0, 100000}, {"chr2", 0, 100000}};
    records.contigs = &contigs;
    records.groups = &groups;
    records.score = &score;
    records.tally = &tally;
    records.output = &output;
    records.insertions = &insertions;
  }
  ~Fixture() { fclose(file); }
  static std::string path() { return "unsorted"; }

  // A breakpoint whose ref text is `ref` (its own base is the one next to
  // the junction).
  PointMtStruct* point(char side, uint32_t pos, int support = 10, int depth = 30, int mapq = 60,
                       const std::string& alt = kA20, const std::string& ref = "GTTTTTTTTTTTTTTTTTTTTTTTTA") {
    points.emplace_back(new PointMtStruct);
    PointMtStruct& p = *points.back();
    p.side = side;
    p.position = pos;
    p.support = support;
    p.depth = depth;
    p.mapqSum = mapq * support;
    packSequence(p, alt, ref, words);
    return &p;
  }
  BNDIndex* bnd(const std::string& contig, size_t index, PointMtStruct* a, PointMtStruct* b, int contigA = 0,
                int contigB = 1) {
    std::unique_ptr<BNDIndex> e(new BNDIndex);
    e->a = a;
    e->b = b;
    e->contigA = contigA;
    e->contigB = contigB;
    e->positionA = a->side == 'L' ? int(a->position) : int(a->position) - 1;
    e->positionB = b->side == 'L' ? int(b->position) : int(b->position) - 1;
    e->counts[0] = e->counts[1] = 20;
    BNDIndex* raw = e.get();
    connected[contig][index].push_back(std::move(e));
    return raw;
  }
  std::vector<std::string> lines() {
    output.close();
    std::vector<std::string> out;
    rewind(file);
    char buf[4096];
    while (fgets(buf, sizeof buf, file)) out.push_back(std::string(buf));
    return out;
  }

  std::vector<Contig> contigs;
  std::vector<PMUGroup> groups;
  QualScore score;
  CalledTally tally;
  int insertions = 0;
  FILE* file = nullptr;
  SvOutput output;
  BreakendRecords records;
  SequenceWordPool words;
  std::vector<std::unique_ptr<PointMtStruct>> points;
  ConnectedBreakends connected;
};

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream in(line);
  for (std::string s; std::getline(in, s, '\t');) f.push_back(s);
  if (!f.empty() && !f.back().empty() && f.back().back() == '\n') f.back().pop_back();
  return f;
}

TEST(SvBreakendsTest, Windows) {
  struct Case {
    char side;
    uint32_t j, margin, lower, upper;
  } cases[] = {{'L', 20, 100, 0, 519},    {'L', 21, 100, 0, 520},    {'L', 1000, 100, 979, 1499},
               {'R', 549, 100, 0, 569},   {'R', 600, 100, 0, 620},   {'R', 1000, 100, 400, 1020},
               {'R', 1000, 0, 500, 1020}, {'X', 1000, 100, 400, 1020}};
  for (const Case& c : cases) {
    uint32_t lo = 7, hi = 7;
    ReadPairWindow(c.side, c.j, c.margin, lo, hi);
    EXPECT_EQ(c.lower, lo) << c.side << c.j;
    EXPECT_EQ(c.upper, hi) << c.side << c.j;
  }
}

TEST(SvBreakendsTest, RecordModeWritesEachBreakpointOnce) {
  Fixture f;
  PointMtStruct* a = f.point('R', 1001);
  PointMtStruct* b = f.point('L', 5001);
  PointMtStruct* c = f.point('R', 3001, 12, 5);  // depth below support
  PointMtStruct* d = f.point('L', 7001);
  f.bnd("chr1", 0, a, b);
  f.bnd("chr1", 1, c, b);  // b already written: skipped, c stays live
  f.bnd("chr1", 2, c, d, 0, 0);
  PointMtStruct* g = f.point('L', 9001);
  g->groupIndex = 0;
  f.groups.push_back(PMUGroup());
  f.groups[0].active = false;  // the group's flag decides, not g's own
  f.bnd("chr1", 3, g, f.point('R', 9501));
  uint32_t span = 99;
  ReadPairIntervals none = GenerateIntervalsFromConnectedBNDs(f.connected, 0, 100, true, f.records, span);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(0u, span);
  auto lines = f.lines();
  ASSERT_EQ(4u, lines.size());
  auto a1 = fields(lines[0]), b1 = fields(lines[1]), c1 = fields(lines[2]), d1 = fields(lines[3]);
  EXPECT_EQ("chr1", a1[0]);
  EXPECT_EQ("1000", a1[1]);
  EXPECT_EQ("A[chr2:5001[", a1[4]);  // own bases: the last ref base of an 'R', first of an 'L'
  EXPECT_EQ("chr2", b1[0]);
  EXPECT_EQ("]chr1:1000]G", b1[4]);
  EXPECT_EQ("./.:20,10", a1[9]);
  EXPECT_EQ("chr1", c1[0]);
  EXPECT_EQ("3000", c1[1]);
  EXPECT_EQ("./.:0,12", c1[9]);  // depth 5 below support 12
  EXPECT_EQ("7001", d1[1]);
  EXPECT_FALSE(a->active || b->active || c->active || d->active);
  EXPECT_TRUE(f.points[4]->active && f.points[5]->active);  // the unwritten pair
  // Tallied at each junction, by side.
  EXPECT_EQ(1u, f.tally[1]["chr1"][1000]);
  EXPECT_EQ(1u, f.tally[0]["chr2"][5001]);
  EXPECT_EQ(1u, f.tally[0]["chr1"][7001]);
}

TEST(SvBreakendsTest, ScoreRoundingAndFilter) {
  // Tumour pairs 10 (32), support (0.2 a read above 5) and junction offset
  // (-0.15 a base, the tenth of -1.5) set the sum.
  struct Case {
    int support, offset, divisor;
    const char* qual;
    const char* filter;
  } cases[] = {{6, 18, 0, "30", "PASS"},    // 29.5
               {7, 20, 0, "29", "q30"},     // 29.4
               {5, 0, 0, "32", "PASS"},
               {5, 40, 1, "2", "q30"}};     // the offset term caps at 20 bases
  for (const Case& c : cases) {
    Fixture f;
    f.records.divisorFlag = c.divisor;
    BNDIndex* e = f.bnd("chr1", 0, f.point('R', 1001, c.support, 30, 6, kA20, kRef20),
                        f.point('L', 5001, c.support, 30, 6, kA20, kRef20));
    e->counts[0] = e->counts[1] = 0;
    e->counts[2] = 10;
    e->junctionOffset = c.offset;
    ResolveBNDsWithReadPairs(f.connected, -500, 1000, 500, f.records, false);
    auto lines = f.lines();
    ASSERT_EQ(2u, lines.size());
    auto r = fields(lines[0]);
    EXPECT_EQ(c.qual, r[5]) << c.support << " " << c.offset;
    EXPECT_EQ(c.filter, r[6]) << c.support << " " << c.offset;
  }
  {
    // All features at their floor and the offset at its cap: a negative sum
    // prints 0.
    Fixture f;
    f.records.divisorFlag = 1;
    BNDIndex* e = f.bnd("chr1", 0, f.point('R', 1001, 5, 30, 6, kA20, kRef20), f.point('L', 5001, 5, 30, 6, kA20, kRef20));
    e->counts[0] = e->counts[1] = 0;
    e->counts[2] = 1;  // 3.2
    e->junctionOffset = 20;  // -30
    ResolveBNDsWithReadPairs(f.connected, -500, 1000, 500, f.records, false);
    auto lines = f.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("0", fields(lines[0])[5]);
  }
}

TEST(SvBreakendsTest, ReferenceBases) {
  FAHandle ref(testutil::dataPath("ref.fa").c_str());
  Fixture f;
  f.contigs = {{"NC_016833.1", 0, 215774}, {"NC_016834.1", 0, 8953}};
  f.records.reference = &ref;
  f.bnd("chr1", 0, f.point('R', 3), f.point('L', 1), 0, 0);
  // Past the contig's end the breakpoint's own base stands in.
  f.bnd("chr1", 1, f.point('L', 300001), f.point('R', 2), 0, 0);
  uint32_t span = 0;
  GenerateIntervalsFromConnectedBNDs(f.connected, 0, 100, true, f.records, span);
  auto lines = f.lines();
  ASSERT_EQ(4u, lines.size());
  // chr NC_016833.1 begins ATGCTG.
  EXPECT_EQ("T", fields(lines[0])[3]);  // junction 2 of the 'R' at 3
  EXPECT_EQ("A", fields(lines[1])[3]);
  EXPECT_EQ("G", fields(lines[2])[3]);  // own base of the 'L'
  EXPECT_EQ("A", fields(lines[3])[3]);  // junction 1
}

TEST(SvBreakendsTest, IntervalModeClassesAndSlots) {
  Fixture f;
  // (A side, B side) -> class, slot; windows of A's entry.
  struct Case {
    char a, b;
    int cls, slot;
  } cases[] = {{'L', 'R', 0, 0}, {'R', 'L', 0, 1}, {'L', 'L', 1, 0}, {'R', 'R', 1, 1}};
  uint32_t pos = 10001;
  for (const Case& c : cases) {
    f.bnd("chr1", pos, f.point(c.a, pos), f.point(c.b, pos + 50000), 0, 1);
    pos += 1000;
  }
  uint32_t span = 0;
  ReadPairIntervals t = GenerateIntervalsFromConnectedBNDs(f.connected, 1, 100, true, f.records, span);
  EXPECT_EQ(620u, span);
  pos = 10001;
  for (const Case& c : cases) {
    uint32_t j = c.a == 'L' ? pos : pos - 1, lo, hi, blo, bhi;
    ReadPairWindow(c.a, j, 100, lo, hi);
    ReadPairWindow(c.b, c.b == 'L' ? pos + 50000 : pos + 49999, 100, blo, bhi);
    const auto& slot = t.slots[c.cls][c.slot];
    ASSERT_EQ(1u, slot.count(0)) << c.a << c.b;
    const auto& at = slot.at(0);
    ASSERT_EQ(1u, at.count(lo)) << c.a << c.b;
    const RPRangeStruct& e = at.at(lo)[0];
    EXPECT_EQ(hi, e.upper);
    EXPECT_EQ(blo, e.partnerLower);
    EXPECT_EQ(bhi, e.partnerUpper);
    EXPECT_EQ(pos, e.bnd->a->position);
    pos += 1000;
  }
  EXPECT_TRUE(f.lines().empty());
  for (const auto& p : f.points) EXPECT_TRUE(p->active);
}

TEST(SvBreakendsTest, FirstPassOfReadPairs) {
  Fixture f;
  // Same contig, 'L' A after 'R' B: 800 bases is in the insert size (gaps
  // -500 and 1000, margin 500); 2000 bases is not, and without a tumour read
  // pair it waits.
  f.bnd("chr1", 0, f.point('L', 10801), f.point('R', 10001), 0, 0);
  BNDIndex* far = f.bnd("chr1", 1, f.point('L', 22001), f.point('R', 20001), 0, 0);
  BNDIndex* other = f.bnd("chr1", 2, f.point('L', 32001), f.point('R', 30001), 0, 1);
  other->counts[2] = 1;
  ResolveBNDsWithReadPairs(f.connected, -500, 1000, 500, f.records, true);
  EXPECT_TRUE(far->a->active && far->b->active);
  EXPECT_FALSE(other->a->active);
  // Explained pairs are not tallied; a supported one is.
  EXPECT_EQ(0u, f.tally[0]["chr1"].count(10801));
  EXPECT_EQ(1u, f.tally[0]["chr1"].count(32001));
  ResolveBNDsWithReadPairs(f.connected, -500, 1000, 500, f.records, false);
  EXPECT_FALSE(far->a->active);
  auto lines = f.lines();
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ("10801", fields(lines[0])[1]);
  EXPECT_EQ("32001", fields(lines[2])[1]);
  EXPECT_EQ("22001", fields(lines[4])[1]);
}

TEST(SvBreakendsTest, Insertions) {
  Fixture f;
  InsertionPairs pairs;
  // MakeInsCandidate: support above the threshold on both, clips of 20 bases.
  struct Case {
    char p;
    int supportP, supportQ;
    size_t altQ;
    bool made;
  } cases[] = {{'L', 10, 10, 20, true}, {'R', 10, 10, 20, true}, {'L', 5, 10, 20, false},
               {'L', 10, 6, 20, true},  {'L', 10, 10, 19, false}};
  for (const Case& c : cases) {
    std::vector<BNDIndex> out;
    PointMtStruct* p = f.point(c.p, 1001, c.supportP);
    PointMtStruct* q = f.point(c.p == 'L' ? 'R' : 'L', 1010, c.supportQ, 30, 60, std::string(c.altQ, 'A'));
    EXPECT_EQ(c.made, MakeInsCandidate(*p, *q, 1, 5, out));
    if (!c.made) continue;
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ('L', out[0].a->side);
    EXPECT_EQ('R', out[0].b->side);
    EXPECT_EQ(1, out[0].contigA);
    EXPECT_EQ(c.p == 'L' ? 1000 : 1001, out[0].positionA);
  }

  // Intervals: both breakpoints in class 2 under the first contig number.
  std::vector<BNDIndex> made;
  ASSERT_TRUE(MakeInsCandidate(*f.point('L', 20001), *f.point('R', 20002), 1, 5, made));
  pairs["chr2"][0] = made;
  ReadPairIntervals t;
  uint32_t span = 7;
  GenerateIntervalsFromConnectedBNDs(pairs, 1, true, f.records, t, 100, span);
  EXPECT_EQ(620u, span);
  ASSERT_EQ(1u, t.slots[2][0][1].count(19979));
  EXPECT_EQ(20499u, t.slots[2][0][1][19979][0].upper);
  EXPECT_EQ(19400u, t.slots[2][0][1][19979][0].partnerLower);
  ASSERT_EQ(1u, t.slots[2][1][1].count(19400));
  EXPECT_EQ(20020u, t.slots[2][1][1][19400][0].upper);

  // First pass: too many normal reads, or too few tumour reads either way,
  // waits; the second pass writes the rest.
  struct Counts {
    uint32_t c[4];
    bool first;
  } counts[] = {{{3, 3, 0, 1}, true}, {{3, 3, 1, 1}, false}, {{2, 3, 0, 0}, false}, {{3, 2, 0, 0}, false}};
  InsertionPairs pass;
  size_t i = 0;
  for (const Counts& c : counts) {
    std::vector<BNDIndex> one;
    ASSERT_TRUE(MakeInsCandidate(*f.point('L', 40001 + 1000 * uint32_t(i)), *f.point('R', 40002 + 1000 * uint32_t(i)),
                                 1, 5, one));
    std::copy(c.c, c.c + 4, one[0].counts);
    pass["chr2"][i++] = one;
  }
  ResolveINSsWithReadPairs(pass, f.records, 3, true);
  EXPECT_EQ(1, f.insertions);
  ResolveINSsWithReadPairs(pass, f.records, 3, false);
  EXPECT_EQ(4, f.insertions);
  auto lines = f.lines();
  ASSERT_EQ(4u, lines.size());
  auto r = fields(lines[0]);
  EXPECT_EQ("chr2", r[0]);
  EXPECT_EQ("40000", r[1]);
  EXPECT_EQ("<INS>", r[4]);
  EXPECT_EQ("SVTYPE=INS;SOMATIC", r[7]);
  EXPECT_EQ("./.:40,20", r[9]);
  // Without a reference: the 'L' breakpoint's own base, its ref's first.
  EXPECT_EQ("G", r[3]);
}

}  // namespace
