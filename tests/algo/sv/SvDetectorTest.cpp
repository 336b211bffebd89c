// The detector's breakpoint table, its search loops and its deletion,
// duplication and inversion candidates, on small hand-made breakpoints
// cut from a random genome.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/sv/BreakpointTable.h"
#include "algo/sv/SvBases.h"
#include "algo/sv/SvCandidates.h"
#include "algo/sv/SvDetector.h"
#include "algo/sv/SvSearch.h"
#include "algo/sv/SvVcfRecords.h"
#include "readdata/vcf/VCFCache.h"

namespace {

using namespace sv;

// The engine's raw output is taken modulo 4 instead of going through a distribution. The C++
// standard fixes what mt19937 yields for a seed but not what a distribution does with it, so a
// seed gives the same bases on every platform and the expected records stay valid.
std::string svDetectorRandomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// The defaults give a mean mapping quality of 600 / 10 = 60, which the candidate tests count as
// well mapped; a sum of 10 over the same support gives a mean of 1, which they count as poor. For
// side L the stored text is alt followed by ref, for side R it is ref followed by alt.
PointMtStruct svDetectorPoint(SequenceWordPool& pool, char side, uint32_t pos, const std::string& alt, const std::string& ref,
                    int support = 10, int mapqSum = 600) {
  PointMtStruct p;
  p.side = side;
  p.position = pos;
  p.end = pos + 1;
  p.support = support;
  p.mapqSum = mapqSum;
  packSequence(p, alt, ref, pool);
  return p;
}

// A run writing into memory.
struct MemoryRun {
  MemoryRun() : file(open_memstream(&buffer, &size)), output("t", "mem", file) { run.output = &output; }
  // The stream must be closed before the buffer is freed: closing flushes and may still move the
  // buffer, and open_memstream leaves freeing it to the caller.
  ~MemoryRun() {
    fclose(file);
    free(buffer);
  }
  // With open_memstream the buffer pointer and size are only brought up to date by a flush or a
  // close, so reading them without the flush could miss the latest records.
  std::string text() {
    fflush(file);
    return std::string(buffer, size);
  }
  // The order of these members matters because they are initialised as declared: buffer and size
  // must have their starting values before open_memstream is given their addresses, and file must
  // be open before output is built on it.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* file;
  SvOutput output;
  SvDetection run;
};

// An indexed SV data file of the given lines (after a minimal header).
std::string dataFile(const testutil::TempDir& dir, const std::string& name, const std::string& body) {
  std::string plain = dir.file(name);
  // The temporary stream is destroyed at the end of this statement, which closes the file, so
  // bgzip in the next command sees the full text. Lines in the body must be grouped by contig and
  // ordered by position, or tabix refuses to index them.
  std::ofstream(plain) << "##fileformat=VCFv4.2\n##contig=<ID=c1,length=5000>\n##contig=<ID=c2,length=3000>\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                       << body;
  auto r = testutil::runShell("bgzip -f " + plain + " && tabix -f -p vcf " + plain + ".gz");
  EXPECT_EQ(0, r.status) << r.err;
  return plain + ".gz";
}

// The five stars fill ID, REF, ALT, QUAL and FILTER, so that info lands in the eighth column.
std::string line(const char* contig, int pos, const std::string& info) {
  return std::string(contig) + "\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t" + info + "\n";
}

TEST(BreakpointTableTest, LoadsEachLineOnceAndFiltersByMeanMappingQuality) {
  testutil::TempDir dir;
  const std::string alt = "ACGTACGTAC", ref = "GGGTTTCCCA";
  std::string kv = ";type=L;ref=" + ref + ";alt=" + alt + ";rd=30";
  std::string body = line("c1", 998, "END=1400;tmapq=70;rct=10" + kv)  // spans two windows: read once
                     + line("c1", 1500, "end=1501;tmapq=60;rct=10" + kv)  // mean equals the threshold
                     + line("c1", 1600, "end=1601;tmapq=61;rct=10" + kv)  // above it
                     + line("c1", 1700, "end=1701;tmapq=0;rct=0" + kv)    // no number: dropped
                     + line("c1", 1800, "end=1801;tmapq=5;rct=0" + kv)    // infinite: kept
                     + line("c1", 1900, "end=1901;tmapq=70;rct=10;type=L;ref=ACGT;rd=3")  // no alt: skipped
                     + line("c2", 10, "end=11;tmapq=80;rct=10;type=R;ref=" + ref + ";alt=" + alt + ";rd=30");
  std::string path = dataFile(dir, "d.vcf", body);
  VCFCache cache(path.c_str(), GenomeIndex::Param(), VCFCache::kTabularRecords);
  std::vector<Contig> contigs{{"c1", 0, 5000}, {"c2", 0, 3000}, {"c3", 0, 100}};
  struct Case {
    bool syn;
    float threshold;
    size_t c1;
  } cases[] = {{false, 6.0f, 3}, {true, -1.0f, 5}, {false, 7.0f, 1}};
  for (const Case& c : cases) {
    // Pool, table and counts are new for each case, while the cache is shared, so the load also
    // has to give full results when one cache is read repeatedly.
    SequenceWordPool pool(64);
    BreakpointTable table;
    TableLoadCounts counts;
    testing::internal::CaptureStderr();
    LoadBreakpointTable(cache, contigs, c.syn, c.threshold, pool, table, counts);
    std::string err = testing::internal::GetCapturedStderr();
    // Six lines on c1 and one on c2: the line that reaches into a second window counts once, and
    // the incomplete line counts as read although it enters no table.
    EXPECT_EQ(7u, counts.linesRead);
    EXPECT_EQ(1u, counts.incomplete);
    EXPECT_NE(std::string::npos, err.find("c1:1900")) << err;
    ASSERT_EQ(c.c1, table["c1"].size()) << c.syn << " " << c.threshold;
    ASSERT_EQ(1u, table.count("c2"));
    // Asked with count, since the index operator would itself insert an empty c3.
    EXPECT_EQ(0u, table.count("c3"));
    const PointMtStruct& first = table["c1"][0];
    EXPECT_EQ(c.syn || c.threshold < 7 ? 998u : 1800u, first.position);
    EXPECT_EQ(alt, firstPiece(first));
    EXPECT_EQ(ref, secondPiece(first));
    const PointMtStruct& r = table["c2"][0];
    EXPECT_EQ('R', r.side);
    // On side R the anchored piece comes first in the stored text and the clipped piece after it.
    EXPECT_EQ(ref + alt, wholeSequence(r));
    EXPECT_EQ(30, r.depth);
  }
}

TEST(BreakpointTableTest, AutomaticReadSupportFollowsTheNumberOfWellSupportedBreakpoints) {
  BreakpointTable empty, table;
  table["c"].resize(1);
  // Without breakpoints the answer is 3 whatever the count given; the one default breakpoint in
  // the other table is there to get past that case.
  EXPECT_EQ(3, AutomaticReadSupport(empty, 5000000));
  // The upper end of a step belongs to it: a count of 100000 still gives 3 and 100001 gives 5, and
  // likewise at 1000000, 1500000 and 1800000.
  std::pair<uint64_t, int> cases[] = {{0, 3},        {100000, 3},   {100001, 5},   {1000000, 5},
                                      {1000001, 7},  {1500000, 7},  {1500001, 10}, {1800000, 10},
                                      {1800001, 12}, {50000000, 12}};
  for (auto c : cases) EXPECT_EQ(c.second, AutomaticReadSupport(table, c.first)) << c.first;
  table["c"].resize(4);
  int supports[] = {3, 4, 12, 2};
  for (int i = 0; i < 4; ++i) table["c"][size_t(i)].support = supports[i];
  // The comparison is strict: of the supports 3, 4, 12 and 2, two lie above 3 and one lies above
  // 4.
  EXPECT_EQ(2u, CountSupported(table, 3));
  EXPECT_EQ(1u, CountSupported(table, 4));
}

TEST(BreakpointTableTest, GroupsAndContigNumbers) {
  SequenceWordPool pool;
  std::string g = svDetectorRandomBases(200, 5);
  BreakpointTable table;
  // The same junction seen twice (one copy reverse-complemented in its
  // texts' orientation), and an unrelated breakpoint.
  table["b"].push_back(svDetectorPoint(pool, 'L', 100, g.substr(40, 20), g.substr(60, 30), 4));
  table["b"].push_back(svDetectorPoint(pool, 'L', 102, g.substr(45, 15), g.substr(60, 40), 6));
  // On side R the text is ref then alt, so this one reads as the reverse complement of g from 40
  // to 85, with its junction at g 60 like the two on contig b.
  table["a"].push_back(svDetectorPoint(pool, 'R', 900, reverseComplement(g.substr(40, 20)),
                             reverseComplement(g.substr(60, 25)), 5));
  table["a"].push_back(svDetectorPoint(pool, 'L', 50, svDetectorRandomBases(20, 9), svDetectorRandomBases(30, 10), 7));
  std::vector<PMUGroup> groups;
  GroupDuplicates(table, groups, pool, false);
  ASSERT_EQ(1u, groups.size());
  EXPECT_EQ(3u, groups[0].members.size());
  EXPECT_EQ(-1, table["a"][1].groupIndex);
  // Members share the merged text, each cut at its own junction.
  EXPECT_EQ(g.substr(40, 50), wholeSequence(table["b"][0]));
  // The first member keeps its own 50 bases, although the second one's anchored piece runs 10
  // bases further; the second member's clipped piece grows from 15 to 20 bases by taking over g 40
  // to 45.
  EXPECT_EQ(20, table["b"][0].altLength);
  EXPECT_EQ(g.substr(40, 60), wholeSequence(table["b"][1]));
  EXPECT_EQ(20, table["b"][1].altLength);
  // A group counts once, however many of its members are given.
  EXPECT_EQ(15u, GroupSupport(groups, table, {&table["b"][0], &table["b"][1], &table["a"][0]}));
  // The null entry is skipped, and the ungrouped breakpoint adds its own support: 4 + 6 + 5 for
  // the group, plus 7.
  EXPECT_EQ(22u, GroupSupport(groups, table, {&table["b"][0], nullptr, &table["a"][1]}));
  // Retiring one member retires the group.
  Deactivate(table["a"][0], groups);
  EXPECT_FALSE(isActive(table["b"][1], groups));
  // A breakpoint outside the group is not touched.
  EXPECT_TRUE(isActive(table["a"][1], groups));

  // Only a contig that is in the reference and also has breakpoints gets a number: z has no
  // breakpoints, and a is not in the reference.
  std::vector<Contig> reference{{"b", 0, 1000}, {"z", 0, 10}}, numbered;
  auto index = BuildContigIndex(reference, numbered, table);
  ASSERT_EQ(1u, index.size());
  EXPECT_EQ(0, index["b"]);
  ASSERT_EQ(1u, numbered.size());
  EXPECT_STREQ("b", numbered[0].name);
  // Retired breakpoints still count, so the total stays 2 + 2 although the group was retired
  // above.
  EXPECT_EQ(4u, CountBreakpoints(table));
}

TEST(SvSearchTest, WhichLoopsTryWhichPairs) {
  SequenceWordPool pool;
  std::vector<PMUGroup> groups;
  std::vector<PointMtStruct> v{svDetectorPoint(pool, 'L', 100, "A", "C"), svDetectorPoint(pool, 'R', 105, "A", "C"),
                               svDetectorPoint(pool, 'L', 110, "A", "C")};
  std::vector<std::tuple<size_t, size_t, InversionShape, int>> tried;
  // The callback turns every pair down, so no search loop ends early and the full list of tries is
  // seen.
  SearchInversions(v, groups, 20, [&](size_t i, size_t j, InversionShape s, int gap) {
    tried.emplace_back(i, j, s, gap);
    return false;
  });
  // The last value is a limit handed on to the callback, not a measured distance: neighbours here
  // lie 5 bases apart, yet both single shapes get 10. The indexes name the lone breakpoint and the
  // first one of the pair.
  decltype(tried) expected{{0, 1, InversionShape::kSingleFirst, 10}, {0, 2, InversionShape::kSingleSecond, 10}};
  EXPECT_EQ(expected, tried);

  // Four breakpoints, two junction pairs within the start gap: the first
  // loop tries (0, 2); a taken pair ends its inner loop.
  v.push_back(svDetectorPoint(pool, 'R', 125, "A", "C"));
  tried.clear();
  SearchInversions(v, groups, 20, [&](size_t i, size_t j, InversionShape s, int gap) {
    tried.emplace_back(i, j, s, gap);
    return true;
  });
  ASSERT_FALSE(tried.empty());
  // Here the pair shape gets the start gap of 20 itself. Only the first try is compared, because
  // later loops may add more.
  EXPECT_EQ(std::make_tuple(size_t(0), size_t(2), InversionShape::kPairs, 20), tried[0]);

  BreakpointTable table;
  table["c"] = {svDetectorPoint(pool, 'R', 100, "A", "C"), svDetectorPoint(pool, 'L', 200, "A", "C"), svDetectorPoint(pool, 'R', 300, "A", "C")};
  std::vector<std::tuple<uint32_t, uint32_t, std::string>> offers;
  // The loops do not look at sides: L at 200 with R at 300 is offered as a deletion too, and it is
  // up to the callback to refuse it.
  SearchDeletionsDuplications(table, groups, [&](const std::string&, PointMtStruct& a, PointMtStruct& b,
                                                 const char* type) {
    offers.emplace_back(a.position, b.position, type);
    return false;
  });
  // Deletions go through the partners after the first breakpoint in rising order. Duplications
  // take the breakpoint with the higher position first and walk back from its nearest neighbour,
  // so 300 meets 200 before 100.
  decltype(offers) all{{100, 200, "DEL"}, {100, 300, "DEL"}, {200, 300, "DEL"},
                       {200, 100, "DUP"}, {300, 200, "DUP"}, {300, 100, "DUP"}};
  EXPECT_EQ(all, offers);
  // A taken pair stops the inner loop; a retired breakpoint starts none.
  offers.clear();
  table["c"][1].active = false;
  SearchDeletionsDuplications(table, groups, [&](const std::string&, PointMtStruct& a, PointMtStruct& b,
                                                 const char* type) {
    offers.emplace_back(a.position, b.position, type);
    return true;
  });
  // The retired breakpoint at 200 is still offered as a partner, since only the outer loop skips
  // retired ones. A callback that takes pairs must therefore check the partner itself.
  decltype(offers) taken{{100, 200, "DEL"}, {300, 200, "DUP"}};
  EXPECT_EQ(taken, offers);
}

TEST(SvSearchTest, FusionIndexAndInsertionPairs) {
  // In the sizes checked, short match lengths get a longer k-mer (5 gives 8, 13 gives 16), while
  // 20, 21 and 40 stop at 20.
  for (auto c : {std::make_pair(13, 16u), std::make_pair(40, 20u), std::make_pair(21, 20u), std::make_pair(20, 20u),
                 std::make_pair(5, 8u)})
    EXPECT_EQ(c.second, FusionKmerSize(c.first)) << c.first;

  SequenceWordPool pool;
  std::string g = svDetectorRandomBases(400, 3);
  BreakpointTable table;
  table["c"] = {svDetectorPoint(pool, 'L', 100, g.substr(0, 30), g.substr(30, 30), 6),    // indexed
                svDetectorPoint(pool, 'R', 105, g.substr(60, 30), g.substr(90, 30), 5),   // support = threshold
                svDetectorPoint(pool, 'L', 300, g.substr(120, 9), g.substr(130, 40), 9),  // alt under 10
                svDetectorPoint(pool, 'R', 400, g.substr(200, 15), g.substr(215, 15), 9)};  // total under minMatchLen
  FusionIndex index = BuildFusionIndex(table, 40, 5);
  EXPECT_EQ(20u, index.k);
  // A support of 6 passes the threshold of 5 and a support of 5 does not. With one indexed
  // breakpoint there are 1 * 0 / 2 pairs to compare.
  EXPECT_EQ(1u, index.count);
  EXPECT_EQ(0u, index.totalPairs);
  // Words hold 32 bases, so a text of 60 needs (60 + 31) / 32 = 2.
  EXPECT_EQ(2u, index.maxWords);
  std::vector<PointMtStruct>& v = table["c"];
  // The k-mer is cut from the middle of the text: (60 - 20) / 2 = 20. The second breakpoint gets
  // an offset too although its support keeps it out of the index; the two that are too short are
  // marked with -1.
  EXPECT_EQ(20, v[0].kmerOffset);
  EXPECT_EQ(20, v[1].kmerOffset);
  EXPECT_EQ(-1, v[2].kmerOffset);
  EXPECT_EQ(-1, v[3].kmerOffset);
  EXPECT_EQ(kmerAt(v[0].bases, 20, 20), v[0].centreKmer);
  ASSERT_EQ(1u, index.entries["c"].size());
  // The index points into the table's own vectors, so these must not grow or be reordered while
  // the index is in use.
  EXPECT_EQ(&v[0], index.entries["c"][0]);
  std::vector<std::pair<std::string, size_t>> searched;
  RunConnectionSearch(index, nullptr, [&](const std::string& c, size_t p) { searched.emplace_back(c, p); });
  EXPECT_EQ((std::vector<std::pair<std::string, size_t>>{{"c", 0}}), searched);

  // Adjacent junction pairs of numbered contigs are offered, by first index.
  table["x"] = table["c"];
  // Contig x holds the same breakpoints but has no number in the map passed below, so nothing of
  // it may be offered. On c only the neighbours at 100 and 105 are offered, not those at 300 and
  // 400.
  InsertionPairs pairs;
  std::vector<uint32_t> offered;
  PairInsertions(table, {{"c", 0}}, {}, [&](const PointMtStruct& a, const PointMtStruct&, int n, std::vector<BNDIndex>& out) {
    EXPECT_EQ(0, n);
    offered.push_back(a.position);
    out.resize(2);
    return a.position == 100;
  }, pairs);
  EXPECT_EQ(std::vector<uint32_t>{100}, offered);
  // What the callback put into its output list is kept under the contig and the index of the first
  // breakpoint once it returns true. The size is checked before the index operator can add an
  // entry.
  ASSERT_EQ(1u, pairs.size());
  EXPECT_EQ(2u, pairs["c"][0].size());
}

// R-side and L-side breakpoints whose texts agree exactly `shift` bases
// before the place where the deletion offsets start looking.
struct DelDupCase {
  int shift;
  uint32_t posR, posL;
  bool joins;
  const char* record;  // expected line start, or "" for none
};

TEST(SvCandidatesTest, ResolveDelDupPair) {
  // The lengths work out as 2000 - 1000 + 1 = 1001 for the deletion, 10 more when the junctions
  // lie 10 bases apart in the shared text, and 5000 - 1001 = 3999 for the duplication. An offset
  // of 11 is already out of reach.
  const DelDupCase cases[] = {
      {0, 1000, 2000, true, "c\t1000\t.\tT\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=1001;"},
      {-10, 1000, 2000, true, "c\t1000\t.\tT\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=1011;"},
      {-11, 1000, 2000, false, ""},
      {0, 5000, 1000, true, "c\t1001\t.\tT\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=3999;"},
      {0, 1000, 1050, true, ""},  // joins, span under the smallest size: consumed, not written
  };
  for (const DelDupCase& c : cases) {
    SequenceWordPool pool;
    std::string s1 = "T" + svDetectorRandomBases(59, 21);
    // The L text repeats the R text from base 20 + shift on. With shift 0 both junctions fall on
    // base 40 of s1; with -10 the L junction falls on base 30.
    std::string s2 = s1.substr(size_t(20 + c.shift)) + svDetectorRandomBases(20, 22);
    MemoryRun m;
    m.run.twoSample = true;
    PointMtStruct r = svDetectorPoint(pool, 'R', c.posR, s1.substr(40), s1.substr(0, 40));
    PointMtStruct l = svDetectorPoint(pool, 'L', c.posL, s2.substr(0, 20), s2.substr(20));
    EXPECT_EQ(c.joins, ResolveDelDupPair(m.run, r, l, "c", "=", true)) << c.shift;
    // A refused pair has to stay active so that either breakpoint can still join another partner;
    // a joined pair is retired even when its size keeps it out of the output.
    EXPECT_EQ(!c.joins, r.active);
    EXPECT_EQ(!c.joins, l.active);
    std::string out = m.text();
    EXPECT_EQ(0u, out.find(c.record)) << out;
    EXPECT_EQ(std::string(c.record).empty(), out.empty()) << out;
    if (*c.record) {
      EXPECT_NE(std::string::npos, out.find("\tGT\t./.\t./.\n"));
    }
    EXPECT_EQ(c.joins ? 1u : 0u, m.run.junctions.size());
    // Wrong sides or a retired breakpoint never join.
    r.active = l.active = true;
    // Both breakpoints are active again at this point, so the refusal comes from the swapped sides
    // alone.
    EXPECT_FALSE(ResolveDelDupPair(m.run, l, r, "c", "=", true));
  }
}

TEST(SvCandidatesTest, PoorlyMappedJoinsBecomeRealignmentCandidates) {
  struct Case {
    int mapqR, mapqL;
    size_t single, pair;
    // The direction is 1 when side L is the poor one, -1 when side R is, and 1 when both are, in
    // which case the candidate goes to the pair list.
    int direction;
  } cases[] = {{600, 10, 1, 0, 1}, {10, 600, 1, 0, -1}, {10, 10, 0, 1, 1}};
  for (const Case& c : cases) {
    SequenceWordPool pool;
    std::string s1 = svDetectorRandomBases(60, 31), s2 = s1.substr(10) + svDetectorRandomBases(20, 32);
    MemoryRun m;
    PointMtStruct r = svDetectorPoint(pool, 'R', 1000, s1.substr(40), s1.substr(0, 40), 10, c.mapqR);
    PointMtStruct l = svDetectorPoint(pool, 'L', 3000, s2.substr(0, 20), s2.substr(20), 10, c.mapqL);
    // The join succeeds and uses up the breakpoints, but nothing is written yet: the event waits
    // in a candidate list instead.
    ASSERT_TRUE(ResolveDelDupPair(m.run, r, l, "c", "=", true));
    EXPECT_EQ("", m.text());
    EXPECT_EQ(c.single, m.run.delDupSingle.size());
    EXPECT_EQ(c.pair, m.run.delDupPair.size());
    const RealignCandidate& rc = c.single ? m.run.delDupSingle[0] : m.run.delDupPair[0];
    EXPECT_EQ(c.direction, rc.direction);
    EXPECT_EQ(10, rc.support);
    EXPECT_FLOAT_EQ(c.mapqR / 10.0f, rc.meanMapq[0]);
    EXPECT_FLOAT_EQ(c.mapqL / 10.0f, rc.meanMapq[2]);
    // The sequence kept for realignment is the anchored piece of the poorly mapped side, or that
    // of side R when both are poor. The 50 here merely tells the sums 600 and 10 apart.
    EXPECT_EQ(c.mapqL < 50 && c.mapqR >= 50 ? s2.substr(20) : s1.substr(0, 40), rc.firstSequence);
  }
}

// The four breakpoints of an inversion of [a, b) (0-based) of genome g.
struct Inversion {
  Inversion(SequenceWordPool& pool, const std::string& g, uint32_t a, uint32_t b, int gap1 = 0, int gap2 = 0) {
    // l1 and l2 read the join at the right end of the inverted piece from opposite strands, and r1
    // and r2 do the same for the left end. The two gaps move only the positions of r1 and r2;
    // their texts stay as cut.
    l1 = svDetectorPoint(pool, 'L', a + 1, reverseComplement(g.substr(b, 20)), g.substr(a, 30));
    r1 = svDetectorPoint(pool, 'R', a + 1 + uint32_t(gap1), reverseComplement(g.substr(b - 20, 20)), g.substr(a - 30, 30));
    l2 = svDetectorPoint(pool, 'L', b + 1, reverseComplement(g.substr(a, 20)), g.substr(b, 30));
    r2 = svDetectorPoint(pool, 'R', b + 1 + uint32_t(gap2), reverseComplement(g.substr(a - 20, 20)), g.substr(b - 30, 30));
  }
  PointMtStruct l1, r1, l2, r2;
};

TEST(SvCandidatesTest, ResolveInversionShapes) {
  std::string g = svDetectorRandomBases(3000, 41);
  struct Case {
    const char* name;
    InversionShape shape;
    int gap1, gap2;
    // With a greatest gap of 20, gaps of 15 and 15 are each within it but fail together because
    // both exceed 10, while 25 fails by itself.
    bool taken;
  } cases[] = {
      {"pairs", InversionShape::kPairs, 0, 0, true},
      {"pairs, both gaps over 10", InversionShape::kPairs, 15, 15, false},
      {"pairs, gap over the greatest", InversionShape::kPairs, 25, 0, false},
      {"single first", InversionShape::kSingleFirst, 0, 0, true},
      {"single second", InversionShape::kSingleSecond, 0, 0, true},
  };
  for (const Case& c : cases) {
    SequenceWordPool pool;
    Inversion inv(pool, g, 1000, 2000, c.gap1, c.gap2);
    std::vector<PointMtStruct> v;
    size_t i = 0, j = 0;
    if (c.shape == InversionShape::kSingleFirst) {
      // Each shape leaves out one of the four breakpoints: l1 when the first junction is single,
      // r2 when the second is. i is the first breakpoint of the first junction and j that of the
      // second.
      v = {inv.r1, inv.l2, inv.r2};
      j = 1;
    } else if (c.shape == InversionShape::kSingleSecond) {
      v = {inv.l1, inv.r1, inv.l2};
      j = 2;
    } else {
      v = {inv.l1, inv.r1, inv.l2, inv.r2};
      j = 2;
    }
    MemoryRun m;
    bool taken = ResolveInversion(m.run, v, i, j, "c", kSvTypeInv, c.shape, 20);
    EXPECT_EQ(c.taken, taken) << c.name;
    // Retiring is all or nothing: every breakpoint of a taken inversion goes, while a refusal
    // leaves them usable for other searches.
    for (const PointMtStruct& p : v) EXPECT_EQ(!c.taken, p.active) << c.name;
    std::string out = m.text();
    if (c.taken) {
      uint32_t pos1 = c.shape == InversionShape::kSingleFirst ? 1001 : 1001;
      EXPECT_EQ(0u, out.find("c\t" + std::to_string(pos1) + "\t.\t")) << c.name << ": " << out;
      EXPECT_NE(std::string::npos, out.find("<INV>")) << c.name;
      // One inversion counts as one event but records two junctions.
      EXPECT_EQ(2u, m.run.junctions.size()) << c.name;
      EXPECT_EQ(1, m.run.svCounter);
      // Taken breakpoints join no second event.
      EXPECT_FALSE(ResolveInversion(m.run, v, i, j, "c", kSvTypeInv, c.shape, 20)) << c.name;
    } else {
      EXPECT_EQ("", out) << c.name;
    }
  }
}

TEST(SvCandidatesTest, PoorlyMappedInversionJunctionsAreQueued) {
  std::string g = svDetectorRandomBases(3000, 43);
  struct Case {
    bool poor1, poor2;
    size_t single, pair;
    int direction;
  } cases[] = {{true, false, 1, 0, -1}, {false, true, 1, 0, 1}, {true, true, 0, 1, 0}};
  for (const Case& c : cases) {
    SequenceWordPool pool;
    Inversion inv(pool, g, 1000, 2000);
    // This must happen before the breakpoints are copied into the vector. A sum of 10 over a
    // support of 10 is a mean of 1.
    if (c.poor1) inv.l1.mapqSum = inv.r1.mapqSum = 10;
    if (c.poor2) inv.l2.mapqSum = inv.r2.mapqSum = 10;
    inv.r1.mapqSum = c.poor1 ? 10 : 600;
    std::vector<PointMtStruct> v{inv.l1, inv.r1, inv.l2, inv.r2};
    MemoryRun m;
    ASSERT_TRUE(ResolveInversion(m.run, v, 0, 2, "c", kSvTypeInv, InversionShape::kPairs, 20));
    EXPECT_EQ("", m.text());
    ASSERT_EQ(c.single, m.run.invSingle.size());
    ASSERT_EQ(c.pair, m.run.invPair.size());
    const RealignCandidate& rc = c.single ? m.run.invSingle[0] : m.run.invPair[0];
    // The direction is -1 when the first junction is the poor one, 1 when the second is and 0 when
    // both are.
    EXPECT_EQ(c.direction, rc.direction);
    // The support adds up all four breakpoints, 4 * 10.
    EXPECT_EQ(40, rc.support);
    EXPECT_EQ(c.poor1 && !c.poor2 ? 1001 : c.poor1 ? 1001 : 2001, rc.firstPosition);
  }
}

TEST(SvDetectorTest, LimitsAndTypeMask) {
  TNsv::OncoSVAlgoParam p;
  DetectorLimits l = EffectiveLimits(p);
  // Outside syn mode the size limit is the largest 32-bit signed integer, so no int size exceeds
  // it.
  EXPECT_EQ(2147483647, l.maxSvSize);
  EXPECT_EQ(kSvFus, l.typeMask);
  EXPECT_EQ(6.0f, l.mapqThreshold);
  p.syn_mode = 1;
  l = EffectiveLimits(p);
  EXPECT_EQ(1000000, l.maxSvSize);
  EXPECT_EQ(kSvDel | kSvInv | kSvDup, l.typeMask);
  EXPECT_EQ(-1.0f, l.mapqThreshold);
  // Syn mode stays on from here, which shows that values given explicitly win over its own: DEL
  // narrows the three types, 5000 replaces 1000000 and 20 replaces -1.
  p.sv_type = "DEL";
  p.max_sv_size_given = true;
  p.MaxSVSize = 5000;
  p.min_map_qual_given = true;
  p.min_maq_sv = 20;
  l = EffectiveLimits(p);
  EXPECT_EQ(5000, l.maxSvSize);
  EXPECT_EQ(kSvDel, l.typeMask);
  EXPECT_EQ(20.0f, l.mapqThreshold);
  // A space follows each name, the last one too; the detector's log line that is checked below
  // ends in that space.
  EXPECT_EQ("DEL INV DUP ", TypeNames(kSvDel | kSvInv | kSvDup));
  EXPECT_EQ("DEL INV DUP FUS ", TypeNames(kSvAll));
  EXPECT_EQ("", TypeNames(0));
}

// The detector on hand-made evidence files: an inversion in syn mode, an
// empty data file, and a run that fails after its working file exists.
TEST(SvDetectorTest, RunsOnEvidenceFilesAndLeavesNoWorkingFiles) {
  testutil::TempDir dir;
  std::string g = svDetectorRandomBases(5000, 47);
  SequenceWordPool pool;
  Inversion inv(pool, g, 1000, 2000);
  std::string body;
  // This order is already sorted by position (1001, 1001, 2001, 2001), as indexing the file
  // requires.
  for (const PointMtStruct* p : {&inv.l1, &inv.r1, &inv.l2, &inv.r2}) {
    body += line("c1", int(p->position), "end=" + std::to_string(p->position + 1) + ";rct=10;type=" +
                                             std::string(1, p->side) + ";ref=" + secondPiece(*p) +
                                             ";alt=" + firstPiece(*p) + ";tmapq=600;rd=20");
  }
  const std::string data = dataFile(dir, "data.vcf", body);
  const std::string empty = dataFile(dir, "empty.vcf", "");
  std::vector<Contig> contigs{{"c1", 0, 5000}, {"c2", 0, 3000}};
  TNsv::OncoSVAlgoParam param;
  param.syn_mode = 1;
  struct Case {
    std::string data;
    std::vector<std::string> samples;
    std::string tempDir;
    bool fails;
    const char* expect;
  } cases[] = {
      {data, {"N", "T"}, dir.path(), false, "c1\t1001\t.\t"},
      {data, {"", "T"}, dir.path(), false, "<INV>"},
      {empty, {"N", "T"}, dir.path(), false, ""},
      {data, {"N", "T"}, dir.file("missing"), true, ""},  // the sort cannot make its chunks
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string out = dir.file("sv" + std::to_string(n++) + ".vcf.gz");
    std::string mapBase = out + "_map_tmp";
    // The detector is expected to remove this file, so it has to exist beforehand for the check on
    // its absence to mean anything.
    std::ofstream(mapBase).flush();
    testing::internal::CaptureStderr();
    bool threw = false;
    // The exception is caught here so that the stderr capture is always ended below; gtest allows
    // one stderr capture at a time, and the next case starts its own.
    try {
      DetectStructuralVariants("SV", nullptr, c.data, empty, out, param, c.samples, nullptr, "ref.fa", mapBase,
                               {}, contigs, true, nullptr, nullptr, 0, param, c.tempDir);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.fails, threw) << err;
    EXPECT_NE(std::string::npos, err.find("SV detections with DEL INV DUP \n")) << err;
    // Checked before failed cases are skipped, because the working files must be gone after an
    // exception as well.
    EXPECT_NE(0, access((out + ".unsorted").c_str(), F_OK));
    EXPECT_NE(0, access(mapBase.c_str(), F_OK));
    if (c.fails) continue;
    auto body = testutil::runShell("bcftools view -H " + out);
    EXPECT_EQ("", body.err);
    if (*c.expect) EXPECT_NE(std::string::npos, body.out.find(c.expect)) << body.out;
    else EXPECT_EQ("", body.out);
    // The last header line is the one that names the columns.
    auto header = testutil::runShell("bcftools view -h " + out + " | tail -1");
    // The samples are passed with the normal first, but the output puts the tumour column first
    // and adds the normal only if it has a name.
    std::string columns = "FORMAT\t" + c.samples[1] + (c.samples[0].empty() ? "" : "\t" + c.samples[0]) + "\n";
    EXPECT_NE(std::string::npos, header.out.find(columns)) << header.out;
    EXPECT_EQ(0, access((out + ".tbi").c_str(), F_OK));
    if (c.data == empty) {
      EXPECT_NE(std::string::npos, err.find("Read 0 records\n")) << err;
      // With no breakpoints loaded the support falls back to 3, the value AutomaticReadSupport
      // gives for an empty table.
      EXPECT_NE(std::string::npos, err.find("\rmin_read_support = 3 ")) << err;
    }
  }
}

}  // namespace
