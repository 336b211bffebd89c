/*
 * Builds small sequence graphs in which sibling vertices share bases at their ends, runs the merge
 * functions on them and compares the outcome as text. Vertex ids follow the order of adding, so
 * the helpers diamond and tails give fixed ids that the tables can name. describe prints vertices
 * as id=bases and edges as from>to:multiplicity, with * and r marking the reference. The id
 * counter is checked too, because ids can be taken for vertices that do not end up in the graph.
 */
#include "algo/assembler/SplitSharedSequence.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "GraphTestUtil.h"

using GRAPH::NULL_Vertex;
using GRAPH::Vertex;
using graphtest::TestGraph;

namespace {

// Declared in the anonymous namespace: the test files of one program are
// compiled together, and the describe overloads other files declare there
// would hide one declared outside it.
using graphtest::describe;

TEST(SplitSharedSequenceTest, CommonPrefixAndSuffix) {
  struct Case {
    std::vector<std::string> siblings;
    const char* prefix;
    const char* suffix;
  };
  // The prefix is settled first and the suffix gets what remains of the shortest sibling. For AA
  // and AAA the prefix uses up both bases of AA, so the suffix is empty although both end in AA.
  const Case cases[] = {
      {{"ACGTAC", "ACGGAC"}, "ACG", "AC"},
      {{"ACGT"}, "ACGT", ""},  // a single sibling is all prefix
      {{"ACGT", ""}, "", ""},
      {{"AA", "AAA"}, "AA", ""},  // the suffix may not overlap the prefix in the shortest
      {{"AXA", "AYYA"}, "A", "A"},
      {{"CAT", "GAT", "TTAT"}, "", "AT"},
      {{"ACG", "ACG"}, "ACG", ""},
      {{"A", "C"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.siblings.front());
    TestGraph t;
    std::vector<Vertex> siblings;
    for (const auto& s : c.siblings) siblings.push_back(t.add(s));
    // Both outputs start with old text, so a function that left an empty result unwritten would
    // fail.
    std::string prefix = "junk", suffix = "junk";
    GRAPH::commonPrefixAndSuffix(t.g(), siblings, prefix, suffix);
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(suffix, c.suffix);
  }
}

// top (id 0) -> siblings (ids 1, 2, ...) -> bottom (the last id), with
// multiplicities 2, 3, ... into the siblings and 20, 30, ... out of them.
TestGraph diamond(const std::vector<std::string>& siblings, bool firstBranchIsRef = false) {
  TestGraph t;
  t.add("TT");
  for (const auto& s : siblings) t.add(s);
  t.add("GG");
  const std::size_t bottom = siblings.size() + 1;
  for (std::size_t i = 1; i <= siblings.size(); ++i) {
    const bool ref = firstBranchIsRef && i == 1;
    // Incoming edges count in ones and outgoing edges in tens, so a merged multiplicity shows
    // which edges went into it: 55 can be read as 2 + 3 + 20 + 30.
    t.edge(0, i, static_cast<int>(i) + 1, ref);
    t.edge(i, bottom, 10 * (static_cast<int>(i) + 1), ref);
  }
  return t;
}

TEST(SplitSharedSequenceTest, MergeDiamonds) {
  struct Case {
    const char* name;
    std::vector<std::string> siblings;
    bool firstBranchIsRef;
    bool changed;
    const char* expected;
    int counterAfter;
  };
  // In the first case ACG and AC are shared, leaving T and G as middles. The new outer edges get
  // multiplicity 1, while the middles keep their branch's old numbers. Four vertices existed, and
  // prefix, suffix and two middles bring the counter to 8. A branch with an empty middle gets no
  // vertex and adds to the direct edge from prefix to suffix.
  const Case cases[] = {
      {"prefix and suffix",
       {"ACGTAC", "ACGGAC"},
       false,
       true,
       // prefix 4, suffix 5, middles 6 and 7
       "0=TT 3=GG 6=T 7=G 4=ACG 5=AC | 0>4:1 5>3:1 4>6:2 4>7:3 6>5:20 7>5:30",
       8},
      {"reference branch",
       {"ACGTAC", "ACGGAC"},
       true,
       true,
       "0=TT* 3=GG* 6=T* 7=G 4=ACG* 5=AC* | 0>4:1r 5>3:1r 4>6:2r 4>7:3 6>5:20r 7>5:30",
       8},
      {"identical branches",
       {"ACG", "ACG"},
       false,
       true,
       // the suffix vertex (5) is never copied; P -> bottom sums 2+20+3+30
       "0=TT 3=GG 4=ACG | 0>4:1 4>3:55",
       6},
      {"prefix empty", {"AGT", "CT"}, false, true, "0=TT 3=GG 6=AG 7=C 5=T | 5>3:1 0>6:2 0>7:3 6>5:20 7>5:30", 8},
      {"suffix empty", {"GA", "GC"}, false, true, "0=TT 3=GG 6=A 7=C 4=G | 0>4:1 4>6:2 4>7:3 6>3:20 7>3:30", 8},
      {"one branch is prefix plus suffix",
       {"ACT", "AT", "AGT"},
       false,
       true,
       // P -> S carries the short branch's 3 + 30
       "0=TT 4=GG 7=C 8=G 5=A 6=T | 0>5:1 6>4:1 5>7:2 5>6:33 5>8:4 7>6:20 8>6:40",
       9},
      {"nothing shared takes two ids", {"AC", "GT"}, false, false,
       "0=TT 1=AC 2=GT 3=GG | 0>1:2 1>3:20 0>2:3 2>3:30", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph t = diamond(c.siblings, c.firstBranchIsRef);
    EXPECT_EQ(GRAPH::mergeDiamonds(t.g(), t.v[0]), c.changed);
    EXPECT_EQ(describe(t.g()), c.expected);
    EXPECT_EQ(t.counter, c.counterAfter);
  }
}

TEST(SplitSharedSequenceTest, DiamondsThatAreNotDiamonds) {
  struct Case {
    const char* name;
    // Runs on a finished diamond with ids 0 to 3, so a vertex it adds gets id 4.
    void (*change)(TestGraph&);
  };
  const Case cases[] = {
      {"bottom has an outside parent",
       [](TestGraph& t) {
         t.add("CC");
         t.edge(4, 3, 1);
       }},
      {"sibling has a second parent",
       [](TestGraph& t) {
         t.add("CC");
         t.edge(4, 1, 1);
       }},
      {"sibling leads elsewhere too",
       [](TestGraph& t) {
         t.add("CC");
         t.edge(1, 4, 1);
       }},
      {"sibling is a dead end", [](TestGraph& t) { t.g().removeEdge(t.g().findEdge(t.v[2], t.v[3])); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph t = diamond({"ACGTAC", "ACGGAC"});
    c.change(t);
    // Taken after the change, so the comparison shows only what mergeDiamonds did. An unchanged
    // counter means the shape was refused before any id was taken, unlike the case with nothing
    // shared, which uses two.
    const std::string before = describe(t.g());
    const int counter = t.counter;
    EXPECT_FALSE(GRAPH::mergeDiamonds(t.g(), t.v[0]));
    EXPECT_EQ(describe(t.g()), before);
    EXPECT_EQ(t.counter, counter);
  }
  // A top with one child offers no siblings to merge.
  TestGraph single;
  single.add("A");
  single.add("C");
  single.edge(0, 1, 1);
  EXPECT_FALSE(GRAPH::mergeDiamonds(single.g(), single.v[0]));
  EXPECT_EQ(single.counter, 2);
}

// top (id 0) -> dead-end siblings (ids 1, 2, ...) with multiplicities 2, 3, ...
TestGraph tails(const std::vector<std::string>& siblings, bool firstIsRef = false) {
  TestGraph t;
  t.add("TT");
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    t.add(siblings[i]);
    t.edge(0, i + 1, static_cast<int>(i) + 2, firstIsRef && i == 0);
  }
  return t;
}

TEST(SplitSharedSequenceTest, MergeTails) {
  // Nine and ten bases lie on either side of the shortest shared piece for which tails are merged.
  const std::string nine = "ACGTACGTA";
  const std::string ten = "CGTACGTACG";
  struct Case {
    const char* name;
    std::vector<std::string> siblings;
    bool firstIsRef;
    bool changed;
    // Left empty where nothing changes; the description from before the call is compared instead.
    std::string expected;
    int counterAfter;
  };
  // Prefix and suffix take ids 3 and 4 even when one is not kept, so the middles start at 5. Tails
  // have no outgoing edges to copy from, hence multiplicity 0 into the suffix. For identical tails
  // only the prefix vertex stays, but the counter still reaches 5.
  const Case cases[] = {
      {"prefix of 9", {nine + "C", nine + "G"}, false, false, "", 3},
      {"suffix of 9", {"A" + nine, "G" + nine}, false, false, "", 3},
      {"prefix of 10: the suffix vertex is empty",
       {ten + "C", ten + "G"},
       false,
       true,
       "0=TT 5=C 6=G 3=" + ten + " 4= | 0>3:1 3>5:2 3>6:3 5>4:0 6>4:0",
       7},
      {"suffix of 10: edges into the suffix start at 0",
       {"A" + ten, "GG" + ten},
       false,
       true,
       "0=TT 5=A 6=GG 4=" + ten + " | 0>5:2 0>6:3 5>4:0 6>4:0",
       7},
      {"a reference tail passes its onRefEdge on",
       {"A" + ten, "GG" + ten},
       true,
       true,
       "0=TT* 5=A* 6=GG 4=" + ten + "* | 0>5:2r 0>6:3 5>4:0r 6>4:0",
       7},
      {"identical tails become one vertex", {ten, ten}, false, true, "0=TT 3=" + ten + " | 0>3:1", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph t = tails(c.siblings, c.firstIsRef);
    const std::string before = describe(t.g());
    EXPECT_EQ(GRAPH::mergeTails(t.g(), t.v[0]), c.changed);
    EXPECT_EQ(describe(t.g()), c.changed ? c.expected : before);
    EXPECT_EQ(t.counter, c.counterAfter);
  }

  // A tail with a child or a second parent is no tail.
  TestGraph withChild = tails({ten + "C", ten + "G"});
  withChild.add("A");
  withChild.edge(1, 3, 1);
  EXPECT_FALSE(GRAPH::mergeTails(withChild.g(), withChild.v[0]));
  TestGraph twoParents = tails({ten + "C", ten + "G"});
  twoParents.add("A");
  twoParents.edge(3, 2, 1);
  EXPECT_FALSE(GRAPH::mergeTails(twoParents.g(), twoParents.v[0]));
}

TEST(SplitSharedSequenceTest, Errors) {
  TestGraph t = diamond({"ACGTAC", "ACGGAC"});
  // The constructor itself refuses fewer than two siblings.
  const std::vector<Vertex> one{t.v[1]};
  try {
    GRAPH::SplitSharedSequence splitter(t.g(), one);
    FAIL() << "one sibling accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "number of toSplits < 2");
  }
  const std::vector<Vertex> two{t.v[1], t.v[2]};
  // Building the splitter is valid but makes no split yet, so applySplit has nothing to apply and
  // must throw.
  GRAPH::SplitSharedSequence splitter(t.g(), two);
  try {
    splitter.applySplit(t.v[0], t.v[3]);
    FAIL() << "applied without a split graph";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "splitGraph is NULL");
  }
  // Neither failed attempt may have added or removed a vertex of the diamond.
  EXPECT_EQ(t.g().numVertices(), 4u);
}

}  // namespace
