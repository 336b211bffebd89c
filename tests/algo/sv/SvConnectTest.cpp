// The breakend connection search on small indexes of breakpoints cut from
// two random contigs: a junction that joins the end of contig a to the
// reverse complement of the end of contig b is seen from both sides. Then
// random breakpoint lists with planted joins (scripts/sv-connect-data.py)
// through the svconnect tool, against a brute-force search in python.

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/sv/BreakpointTable.h"
#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvBases.h"
#include "algo/sv/SvConnect.h"
#include "algo/sv/SvSearch.h"
#include "base/coop.h"

namespace {

using namespace sv;

std::string randomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

PointMtStruct point(SequenceWordPool& pool, char side, uint32_t pos, const std::string& alt, const std::string& ref,
                    int support) {
  PointMtStruct p;
  p.side = side;
  p.position = pos;
  p.end = pos + 1;
  p.support = support;
  p.mapqSum = 60 * support;
  packSequence(p, alt, ref, pool);
  return p;
}

struct Junctions {
  Junctions() : g(randomBases(400, 61)), t(randomBases(400, 62)) {}
  // Side R at a:x, its clip the reverse complement of b before y.
  PointMtStruct fromA(SequenceWordPool& pool, uint32_t x = 200, uint32_t y = 300, int support = 10) const {
    return point(pool, 'R', x + 1, reverseComplement(t.substr(y - 20, 20)), g.substr(x - 60, 60), support);
  }
  // Side R at b:y, its clip the reverse complement of a before x.
  PointMtStruct fromB(SequenceWordPool& pool, uint32_t x = 200, uint32_t y = 300, int support = 10) const {
    return point(pool, 'R', y + 1, reverseComplement(g.substr(x - 20, 20)), t.substr(y - 60, 60), support);
  }
  PointMtStruct unrelated(SequenceWordPool& pool, unsigned seed, int support = 10) const {
    return point(pool, 'L', 50, randomBases(20, seed), randomBases(60, seed + 1), support);
  }
  std::string g, t;
};

struct Search {
  explicit Search(BreakpointTable& table, int minSupport = 5) {
    index = BuildFusionIndex(table, 40, minSupport);
    int n = 0;
    for (const auto& c : table) numbers[c.first] = n++;
    this->minSupport = minSupport;
  }
  void run(thread_coop* pool = nullptr) {
    RunConnectionSearch(index, pool, [&](const std::string& contig, size_t p) {
      FindConnectedBNDs(index.entries.find(contig), p, groups, minSupport, 40, index.k, index.entries, 150,
                        2147483647, 10, 60, connected, numbers, index.totalPairs, done, WallSeconds(),
                        index.maxWords);
    });
  }
  // "contig:position>contig:position" of every breakend found, in map order.
  std::vector<std::string> found() const {
    std::vector<std::string> out;
    for (const auto& c : connected)
      for (const auto& e : c.second)
        for (const auto& b : e.second)
          out.push_back(c.first + ":" + std::to_string(b->a->position) + ">" + std::to_string(b->contigB) + ":" +
                        std::to_string(b->b->position));
    return out;
  }
  FusionIndex index;
  std::vector<PMUGroup> groups;
  std::map<std::string, int> numbers;
  ConnectedBreakends connected;
  uint64_t done = 0;
  int minSupport = 5;
};

TEST(SvConnectTest, FirstPartnerInIndexOrder) {
  Junctions j;
  SequenceWordPool pool;
  {
    SCOPED_TRACE("one junction, seen from its earlier side only");
    BreakpointTable table;
    table["a"] = {j.fromA(pool), j.unrelated(pool, 3)};
    table["b"] = {j.unrelated(pool, 5), j.fromB(pool)};
    Search s(table);
    s.run();
    EXPECT_EQ(std::vector<std::string>{"a:201>1:301"}, s.found());
    EXPECT_EQ(4u, s.index.count);
    EXPECT_EQ(6u, s.index.totalPairs);
    EXPECT_EQ(6u, s.done);  // every pair once, those after a hit included
  }
  {
    SCOPED_TRACE("two searchers share one partner; a searcher keeps its first partner");
    BreakpointTable table;
    table["a"] = {j.fromA(pool), j.fromA(pool, 200, 300, 9)};
    table["b"] = {j.fromB(pool), j.fromB(pool, 200, 300, 8)};
    Search s(table);
    s.run();
    EXPECT_EQ((std::vector<std::string>{"a:201>1:301", "a:201>1:301"}), s.found());
    ASSERT_EQ(2u, s.connected["a"].size());
    EXPECT_EQ(10, s.connected["a"][0][0]->b->support);
    EXPECT_EQ(10, s.connected["a"][1][0]->b->support);
  }
}

TEST(SvConnectTest, SkippedSearchers) {
  Junctions j;
  SequenceWordPool pool;
  struct Case {
    const char* name;
    int groupFlag;  // -1 no group, else the group's flag
    bool own;
    int support;
    bool found;
    uint64_t done;
  } cases[] = {
      {"live", -1, true, 10, true, 1},
      {"own flag cleared", -1, false, 10, false, 0},
      {"group flag cleared, own set", 0, true, 10, false, 0},
      {"group flag set, own cleared", 1, false, 10, true, 1},
      {"support one above the threshold", -1, true, 6, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BreakpointTable table;
    table["a"] = {j.fromA(pool, 200, 300, c.support)};
    table["b"] = {j.fromB(pool)};
    Search s(table);
    PointMtStruct& p = table["a"][0];
    p.active = c.own;
    if (c.groupFlag >= 0) {
      s.groups.push_back(PMUGroup{c.groupFlag == 1, {{"a", 0}}});
      p.groupIndex = 0;
    }
    s.run();
    EXPECT_EQ(c.found ? 1u : 0u, s.found().size());
    EXPECT_EQ(c.done, s.done);
  }
  // Support equal to the threshold is not indexed, and so never searches.
  BreakpointTable table;
  table["a"] = {j.fromA(pool, 200, 300, 5)};
  table["b"] = {j.fromB(pool)};
  Search s(table);
  s.run();
  EXPECT_EQ(1u, s.index.count);
  EXPECT_TRUE(s.found().empty());
  EXPECT_EQ(0u, s.done);

  // A searcher shorter than the least match length, and the last
  // breakpoint of the index, count no pair and find nothing.
  table["a"] = {j.fromA(pool)};
  Search t(table);
  for (auto searcher : {std::make_pair("a", 81u), std::make_pair("b", 40u)}) {
    SCOPED_TRACE(searcher.first);
    FindConnectedBNDs(t.index.entries.find(searcher.first), 0, t.groups, 5, searcher.second, t.index.k,
                      t.index.entries, 150, 2147483647, 10, 60, t.connected, t.numbers, t.index.totalPairs, t.done,
                      WallSeconds(), t.index.maxWords);
    EXPECT_EQ(0u, t.done);
    EXPECT_TRUE(t.found().empty());
  }
}

TEST(SvConnectTest, PoolAndInlineAgree) {
  Junctions j;
  SequenceWordPool pool;
  BreakpointTable table;
  for (int i = 0; i < 30; ++i) table["a"].push_back(i % 3 ? j.unrelated(pool, 100 + unsigned(i)) : j.fromA(pool));
  for (int i = 0; i < 30; ++i) table["b"].push_back(i % 4 ? j.unrelated(pool, 300 + unsigned(i)) : j.fromB(pool));
  Search inlineRun(table);
  inlineRun.run();
  thread_coop coop;
  coop.start(4);
  Search pooled(table);
  pooled.run(&coop);
  coop.leave();
  coop.join();
  EXPECT_EQ(inlineRun.found(), pooled.found());
  EXPECT_EQ(inlineRun.done, pooled.done);
  EXPECT_EQ(60u * 59 / 2, pooled.done);
  EXPECT_EQ(10u, pooled.found().size());
}

TEST(SvConnectTest, ProgressLines) {
  Junctions j;
  SequenceWordPool pool;
  BreakpointTable table;
  table["a"] = {j.fromA(pool)};
  table["b"] = {j.unrelated(pool, 7), j.unrelated(pool, 9), j.unrelated(pool, 11), j.unrelated(pool, 13),
                j.unrelated(pool, 15)};
  Search s(table);
  struct Case {
    uint64_t total, before;
    int lines;
    const char* percent;
  } cases[] = {{100, 9, 1, "progress 14%"},
               {100, 0, 1, "progress 5%"},
               {20, 0, 1, "progress 25%"},  // five boundaries at once: one line
               {1000, 100, 0, ""},
               {0, 0, 0, ""}};
  for (const Case& c : cases) {
    uint64_t done = c.before;
    testing::internal::CaptureStderr();
    FindConnectedBNDs(s.index.entries.find("a"), 0, s.groups, 5, 40, s.index.k, s.index.entries, 150, 2147483647, 10,
                      60, s.connected, s.numbers, c.total, done, WallSeconds(), s.index.maxWords);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.before + 5, done);
    int lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(c.lines, lines) << err;
    if (c.lines) {
      EXPECT_EQ(0u, err.find(std::string("TNsv 2nd stage: ") + c.percent + ", elapsed ")) << err;
    }
  }
}

// Pool threads outlive one search: a later search with longer breakpoints
// on the same threads must not reuse a scratch buffer sized for the first.
TEST(SvConnectTest, LaterSearchWithLongerBreakpointsOnTheSamePool) {
  thread_coop coop;
  coop.start(3);
  const std::string g = randomBases(3000, 71), t = randomBases(3000, 72);
  for (size_t anchored : {60, 400, 2000}) {
    SCOPED_TRACE(anchored);
    SequenceWordPool pool;
    BreakpointTable table;
    const uint32_t x = 2500, y = 2600;
    for (int i = 0; i < 8; ++i) {
      table["a"].push_back(point(pool, 'R', x + 1, reverseComplement(t.substr(y - 20, 20)),
                                 g.substr(x - anchored, anchored), 10));
      table["b"].push_back(point(pool, 'R', y + 1, reverseComplement(g.substr(x - 20, 20)),
                                 t.substr(y - anchored, anchored), 10));
    }
    Search s(table);
    EXPECT_EQ((anchored + 20 + 31) / 32, s.index.maxWords);
    s.run(&coop);
    // Each copy on a finds the first copy on b; the copies on b find nothing.
    EXPECT_EQ(8u, s.found().size());
    for (const std::string& f : s.found()) EXPECT_EQ("a:2501>1:2601", f);
  }
  coop.leave();
  coop.join();
}

// Random lists with planted joins: the tool's map without a pool, on one
// thread and on eight is the same, and a brute-force search agrees with it.
// Random breakpoint lists against the brute-force oracle, one test per list
// so that they run side by side.
struct RandomListCase {
  int n, seed, contigs;
};

class SvConnectRandom : public testing::TestWithParam<RandomListCase> {};

INSTANTIATE_TEST_SUITE_P(Lists, SvConnectRandom,
                         testing::Values(RandomListCase{300, 1, 8}, RandomListCase{400, 2, 1},
                                         RandomListCase{250, 3, 3}),
                         [](const testing::TestParamInfo<RandomListCase>& info) {
                           return "seed" + std::to_string(info.param.seed);
                         });

TEST_P(SvConnectRandom, AgreesWithBruteForce) {
  const RandomListCase& c = GetParam();
  testutil::TempDir dir;
  const std::string source = DRIVER_SOURCE_DIR;
  const std::string list = dir.file("points.tsv");
  auto gen = testutil::run({"python3", source + "/scripts/sv-connect-data.py", std::to_string(c.n),
                            std::to_string(c.seed), list, "--contigs", std::to_string(c.contigs), "--joins", "0.5"});
  ASSERT_EQ(0, gen.status) << gen.err;
  std::string first;
  for (const char* threads : {"inline", "1", "8"}) {
    const std::string dump = dir.file(std::string("dump.") + threads);
    std::vector<std::string> argv{DRIVER_SVCONNECT_EXE, "--dump", dump, list};
    if (threads == std::string("inline")) argv.insert(argv.begin() + 1, "--inline");
    else argv.insert(argv.begin() + 1, {"-t", threads});
    auto r = testutil::run(argv);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(" pairs ")) << r.out;
    std::string text = testutil::runShell("cat '" + dump + "'").out;
    if (first.empty()) first = text;
    EXPECT_EQ(first, text) << threads;
  }
  auto oracle = testutil::run({"python3", source + "/tests/algo/sv/connect_oracle.py", list, dir.file("dump.8")});
  EXPECT_EQ(0, oracle.status) << oracle.out << oracle.err;
  // Enough joins were found for the comparison to mean something.
  EXPECT_GT(std::count(first.begin(), first.end(), '\n'), c.n / 10) << first;
}

// Nothing to compare: no progress line, nothing found.
TEST(SvConnectTest, NothingToCompare) {
  testutil::TempDir dir;
  std::ofstream(dir.file("one.tsv")) << "c0\t100\tR\t10\tACGTACGTACGTACGTACGTAC\tACGTACGTACGTACGTACGTACGTTTGA\n";
  auto r = testutil::run({DRIVER_SVCONNECT_EXE, "-t", "2", dir.file("one.tsv")});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0u, r.out.find("breakpoints 1 indexed 1 pairs 0 breakends 0 ")) << r.out;
}

}  // namespace
