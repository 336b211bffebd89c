#include "algo/assembler/GraphSimplify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "GraphTestUtil.h"
#include "algo/assembler/GraphText.h"
#include "algo/assembler/SplitSharedSequence.h"
#include "support/TestUtil.h"

using GRAPH::NULL_Vertex;
using GRAPH::SeqGraph;
using GRAPH::Vertex;
using graphtest::describe;
using graphtest::TestGraph;

namespace {

// a(A) -> p1(ACGT) -> v(TT) <- p2(GGT) <- b(C): the predecessors of v share
// the suffix GT.
TestGraph sharedSuffix(const std::string& p1 = "ACGT", const std::string& p2 = "GGT", bool p1IsRefSource = false) {
  TestGraph t;
  t.add("A");
  t.add("C");
  t.add(p1);
  t.add(p2);
  t.add("TT");
  if (!p1IsRefSource) t.edge(0, 2, 1);
  t.edge(1, 3, 2);
  t.edge(2, 4, 3, p1IsRefSource);
  t.edge(3, 4, 4);
  return t;
}

TEST(GraphSimplifyTest, ZipLinearChains) {
  struct Case {
    const char* name;
    void (*build)(TestGraph&);
    bool changed;
    const char* expected;
  };
  const Case cases[] = {
      {"one chain becomes one vertex",
       [](TestGraph& t) {
         for (const char* s : {"A", "CC", "G", "TT"}) t.add(s);
         t.edge(0, 1, 1);
         t.edge(1, 2, 2);
         t.edge(2, 3, 3);
       },
       true, "4=ACCGTT |"},
      {"a branching vertex ends the chain",
       [](TestGraph& t) {
         for (const char* s : {"A", "C", "G", "T"}) t.add(s);
         t.edge(0, 1, 1);
         t.edge(1, 2, 2);
         t.edge(1, 3, 3);
       },
       true, "2=G 3=T 4=AC | 4>2:2 4>3:3"},
      {"a chain starts below a branch",
       [](TestGraph& t) {
         for (const char* s : {"A", "C", "G", "T"}) t.add(s);
         t.edge(0, 1, 1);
         t.edge(0, 2, 2);
         t.edge(2, 3, 3);
       },
       true, "0=A 1=C 4=GT | 0>1:1 0>4:2"},
      {"a joining vertex ends the chain and keeps its edges",
       [](TestGraph& t) {
         for (const char* s : {"A", "C", "G", "T", "N"}) t.add(s);
         t.edge(0, 1, 1);
         t.edge(1, 3, 2);
         t.edge(2, 3, 3);
         t.edge(3, 4, 4);
       },
       // chains in vertex order: A-C (5), then T-N (6) starting at the join
       true, "2=G 5=AC 6=TN | 2>6:3 5>6:2"},
      {"no zip across onRefEdge",
       [](TestGraph& t) {
         for (const char* s : {"A", "C", "G", "T", "TT"}) t.add(s);
         t.edge(0, 1, 1, true);
         t.edge(1, 2, 1, true);
         t.edge(2, 3, 1);
         t.edge(3, 4, 1);
       },
       // T is inside a chain that has no start, so it waits for the next zip
       true, "3=T 4=TT 5=ACG | 3>4:1 5>3:1"},
      {"nothing to zip",
       [](TestGraph& t) {
         for (const char* s : {"A", "C", "G"}) t.add(s);
         t.edge(0, 1, 1);
         t.edge(0, 2, 1);
       },
       false, "0=A 1=C 2=G | 0>1:1 0>2:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph t;
    c.build(t);
    EXPECT_EQ(GRAPH::zipLinearChains(t.g()), c.changed);
    EXPECT_EQ(describe(t.g()), c.expected);
  }

  // The chain left behind at the reference boundary zips next time.
  const Case& refBoundary = cases[4];
  ASSERT_STREQ(refBoundary.name, "no zip across onRefEdge");
  TestGraph t;
  refBoundary.build(t);
  GRAPH::zipLinearChains(t.g());
  EXPECT_TRUE(GRAPH::zipLinearChains(t.g()));
  EXPECT_EQ(describe(t.g()), "6=ACGTTT |");
}

TEST(GraphSimplifyTest, SplitCommonSuffix) {
  struct Case {
    const char* name;
    TestGraph (*build)();
    bool changed;
    const char* expected;  // "" when unchanged
    int counterAfter;
  };
  const Case cases[] = {
      {"ACGT and GGT share GT", [] { return sharedSuffix(); }, true,
       // id 5 is spent and unused; then suffix, prefix per predecessor
       "0=A 1=C 4=TT 6=GT 7=AC 8=GT 9=G | 7>6:1 6>4:3 0>7:1 9>8:1 8>4:4 1>9:2", 10},
      {"a predecessor equal to the suffix", [] { return sharedSuffix("ACGT", "GT"); }, true,
       "0=A 1=C 4=TT 6=GT 7=AC 8=GT | 7>6:1 6>4:3 0>7:1 8>4:4 1>8:2", 9},
      {"every predecessor is the suffix", [] { return sharedSuffix("GT", "GT"); }, false, "", 6},
      {"the reference source is the suffix", [] { return sharedSuffix("GT", "GGT", true); }, false, "", 6},
      {"no common suffix", [] { return sharedSuffix("AC", "GT"); }, false, "", 6},
      {"a predecessor with a second child",
       [] {
         TestGraph t = sharedSuffix();
         t.edge(2, 1, 1);
         return t;
       },
       false, "", 5},
      {"a predecessor that is also a child",
       [] {
         TestGraph t = sharedSuffix();
         t.edge(4, 3, 1);
         return t;
       },
       false, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph t = c.build();
    const std::string before = describe(t.g());
    EXPECT_EQ(GRAPH::splitCommonSuffix(t.g(), t.v[4]), c.changed);
    EXPECT_EQ(describe(t.g()), c.changed ? std::string(c.expected) : before);
    EXPECT_EQ(t.counter, c.counterAfter);
  }

  TestGraph t = sharedSuffix();
  EXPECT_FALSE(GRAPH::splitCommonSuffix(t.g(), t.v[2]));  // one predecessor: no id taken
  EXPECT_EQ(t.counter, 5);
  try {
    GRAPH::splitCommonSuffix(t.g(), NULL_Vertex);
    FAIL() << "NULL_Vertex accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "v is NULL_Vertex");
  }
}

TEST(GraphSimplifyTest, MergeCommonSuffix) {
  // The split of ACGT and GGT left two GT vertices above v; they and v merge.
  TestGraph t = sharedSuffix();
  ASSERT_TRUE(GRAPH::splitCommonSuffix(t.g(), t.v[4]));
  const Vertex v = t.v[4];
  t.add("A");  // id 10, a child of v
  t.edge(4, 5, 6);
  EXPECT_TRUE(GRAPH::mergeCommonSuffix(t.g(), v));
  EXPECT_EQ(describe(t.g()), "0=A 1=C 7=AC 9=G 10=A 11=GTTT | 0>7:1 1>9:2 7>11:1 9>11:1 11>10:6");

  struct Case {
    const char* name;
    TestGraph (*build)();
  };
  const Case unchanged[] = {
      {"predecessors differ", [] { return sharedSuffix(); }},
      {"a predecessor without parents",
       [] {
         TestGraph t = sharedSuffix("GT", "GT");
         t.g().removeEdge(t.g().findEdge(t.v[0], t.v[2]));
         return t;
       }},
      {"a predecessor with a second child",
       [] {
         TestGraph t = sharedSuffix("GT", "GT");
         t.edge(2, 0, 1);
         return t;
       }},
  };
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.name);
    TestGraph u = c.build();
    const std::string before = describe(u.g());
    EXPECT_FALSE(GRAPH::mergeCommonSuffix(u.g(), u.v[4]));
    EXPECT_EQ(describe(u.g()), before);
    EXPECT_EQ(u.counter, 5);
  }
}

TEST(GraphSimplifyTest, SelfLoopIsNeverMerged) {
  // A vertex whose only predecessor is itself.
  TestGraph loop;
  loop.add("A");
  loop.edge(0, 0, 1);
  EXPECT_FALSE(GRAPH::mergeCommonSuffix(loop.g(), loop.v[0]));
  EXPECT_EQ(describe(loop.g()), "0=A | 0>0:1");

  // Two parents -> x(A) -> v(A) with v -> v: x and v look like identical
  // predecessors of v, and merging them would remove v twice.
  TestGraph t;
  t.add("C");
  t.add("G");
  t.add("A");
  t.add("A");
  t.edge(0, 2, 1);
  t.edge(1, 2, 1);
  t.edge(2, 3, 1);
  t.edge(3, 3, 1);
  EXPECT_FALSE(GRAPH::mergeCommonSuffix(t.g(), t.v[3]));
  GRAPH::simplifyGraph(false, t.g(), "", 2147483647);
  EXPECT_EQ(describe(t.g()), "0=C 1=G 2=A 3=A | 0>2:1 1>2:1 2>3:1 3>3:1");
}

TEST(GraphSimplifyTest, RemoveSingletonOrphanVertices) {
  TestGraph t;
  for (const char* s : {"A", "C", "G", "T"}) t.add(s);
  t.edge(1, 2, 1);
  GRAPH::removeSingletonOrphanVertices(t.g());
  EXPECT_EQ(describe(t.g()), "1=C 2=G | 1>2:1");

  // An isolated vertex is the reference source only when it is alone.
  TestGraph alone;
  alone.add("A");
  alone.add("C");
  GRAPH::removeSingletonOrphanVertices(alone.g());
  EXPECT_EQ(describe(alone.g()), "1=C |");

  TestGraph cached;
  cached.add("A");
  cached.add("C");
  cached.g().setRefSource(cached.v[0]);
  GRAPH::removeSingletonOrphanVertices(cached.g());
  EXPECT_EQ(describe(cached.g()), "0=A |");
}

TEST(GraphSimplifyTest, RemoveEdgesBeyondReferenceEnds) {
  TestGraph t;
  for (const char* s : {"A", "C", "G", "T", "TT", "GG", "CC", "AA", "N"}) t.add(s);
  t.edge(0, 1, 1, true);  // the reference path A -> C -> G
  t.edge(1, 2, 1, true);
  t.edge(3, 0, 2);  // upstream: TT -> T -> A
  t.edge(4, 3, 3);
  t.edge(3, 5, 4);  // T also leads elsewhere, so it survives
  t.edge(2, 6, 5);  // downstream: G -> CC -> AA
  t.edge(6, 7, 6);
  t.edge(1, 8, 7);  // a bubble inside the reference stays
  t.edge(8, 2, 8);
  GRAPH::removeEdgesBeyondReferenceEnds(t.g());
  EXPECT_EQ(describe(t.g()), "0=A* 1=C* 2=G* 3=T 5=GG 8=N | 0>1:1r 1>2:1r 3>5:4 1>8:7 8>2:8");

  // Upstream stops at a reference edge and keeps it.
  TestGraph r;
  for (const char* s : {"A", "C", "T", "TT"}) r.add(s);
  r.edge(0, 1, 1, true);
  r.edge(2, 0, 2);
  r.edge(3, 2, 3, true);
  GRAPH::removeEdgesBeyondReferenceEnds(r.g());
  EXPECT_EQ(describe(r.g()), "0=A* 1=C* 2=T* 3=TT* | 0>1:1r 3>2:3r");

  // Two upstream paths share a grandparent: its in-edge is queued twice and
  // must be removed once.
  TestGraph twice;
  for (const char* s : {"A", "C", "G", "T", "TT", "GG"}) twice.add(s);
  twice.edge(0, 1, 1, true);
  twice.edge(2, 0, 1);  // G -> A, T -> A
  twice.edge(3, 0, 1);
  twice.edge(4, 2, 1);  // TT -> G, TT -> T
  twice.edge(4, 3, 1);
  twice.edge(5, 4, 1);  // GG -> TT
  GRAPH::removeEdgesBeyondReferenceEnds(twice.g());
  EXPECT_EQ(describe(twice.g()), "0=A* 1=C* | 0>1:1r");

  // Without reference edges nothing happens, not even orphan removal.
  TestGraph none;
  for (const char* s : {"A", "C", "G"}) none.add(s);
  none.edge(0, 1, 1);
  GRAPH::removeEdgesBeyondReferenceEnds(none.g());
  EXPECT_EQ(describe(none.g()), "0=A 1=C 2=G | 0>1:1");
}

TEST(GraphSimplifyTest, SimplifyIterationSplitsThenMerges) {
  TestGraph t = sharedSuffix();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(GRAPH::simplifyIteration(t.g(), 3, "pre.", true));
  const std::string err = testing::internal::GetCapturedStderr();
  // split (ids 5-9), merge of GT, GT and TT (10), zips A+AC (11) and C+G (12)
  EXPECT_EQ(describe(t.g()), "10=GTTT 11=AAC 12=CG | 11>10:1 12>10:1");
  EXPECT_EQ(t.counter, 13);

  std::size_t at = 0;
  for (const char* name : {"pre.simplifyGraph.3.1.dot\n", "pre.simplifyGraph.3.2.diamonds.dot\n",
                           "pre.simplifyGraph.3.2.tails.dot\n", "pre.simplifyGraph.3.3.split_suffix.dot\n",
                           "pre.simplifyGraph.3.4.merge_suffix.dot\n"}) {
    const std::size_t found = err.find(name, at);
    ASSERT_NE(found, std::string::npos) << name;
    EXPECT_EQ(err.compare(found + std::string(name).size(), 25, "digraph assemblyGraphs {\n"), 0);
    at = found + 1;
  }

  TestGraph quiet = sharedSuffix();
  testing::internal::CaptureStderr();
  GRAPH::simplifyIteration(quiet.g(), 0, "pre.", false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(GraphSimplifyTest, SimplifyGraphIterationLimit) {
  // The first zip joins A+ACGT (5) and C+GGT (6); round 0 splits off GT
  // (7 spent, 8-11) and merges it into v (12); round 1 finds nothing but
  // spends id 13 on its split attempt.
  TestGraph one = sharedSuffix();
  GRAPH::simplifyGraph(false, one.g(), "", 1);
  EXPECT_EQ(describe(one.g()), "9=AAC 11=CG 12=GTTT | 9>12:1 11>12:1");
  EXPECT_EQ(one.counter, 13);

  TestGraph all = sharedSuffix();
  GRAPH::simplifyGraph(false, all.g(), "", 2147483647);
  EXPECT_EQ(describe(all.g()), "9=AAC 11=CG 12=GTTT | 9>12:1 11>12:1");
  EXPECT_EQ(all.counter, 14);

  TestGraph zero = sharedSuffix();
  GRAPH::simplifyGraph(false, zero.g(), "", 0);
  EXPECT_EQ(describe(zero.g()), "4=TT 5=AACGT 6=CGGT | 5>4:3 6>4:4");
}

TEST(GraphSimplifyTest, LoopErrorOnAGraphThatNeverSettles) {
  // C -> CA <- AACC. Each round splits the suffix C off both parents (the
  // parentless C is not the reference source, so it is split too), finds
  // nothing to merge, and zips AAC -> C back into AACC: the same shape with
  // five new ids (one spent by the split, two suffixes, one prefix, one
  // zip).
  TestGraph t(7);
  t.add("C");
  t.add("CA");
  t.add("AACC");
  t.edge(0, 1, 2);
  t.edge(2, 1, 3);
  try {
    GRAPH::simplifyGraph(false, t.g(), "", 2147483647);
    FAIL() << "no loop error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Infinite loop detected in simplification routines for kmer graph 7");
  }
  EXPECT_EQ(t.counter, 3 + 101 * 5);
  // The graph is left as the last round made it.
  EXPECT_EQ(describe(t.g()), "1=CA 504=C 507=AACC | 504>1:2 507>1:3");
}

TEST(GraphSimplifyTest, LoopGuard) {
  struct Case {
    const char* name;
    int maxIterations;
    bool changesGraph;  // the round adds a vertex, or only says it changed something
    int roundsRun;
    bool throws;
  };
  const Case cases[] = {
      {"always changing", 2147483647, true, 101, true},
      {"claims changes but the graph stays", 2147483647, false, 8, false},
      {"maximum below the guard", 50, true, 50, false},
      {"maximum of 1", 1, true, 1, false},
      {"maximum of 0", 0, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph t(25);
    t.add("A");
    int rounds = 0;
    auto round = [&](SeqGraph& g, int i) {
      EXPECT_EQ(i, rounds);
      ++rounds;
      if (c.changesGraph) g.addVertex(GRAPH::SeqStringVertex("C", g.takeVertexId()));
      return true;
    };
    if (c.throws) {
      try {
        GRAPH::detail::simplifyRounds(false, t.g(), "", c.maxIterations, round);
        ADD_FAILURE() << "no loop error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Infinite loop detected in simplification routines for kmer graph 25");
      }
    } else {
      GRAPH::detail::simplifyRounds(false, t.g(), "", c.maxIterations, round);
    }
    EXPECT_EQ(rounds, c.roundsRun);
  }

  // With the debug flag the graph is written beside the dumps first.
  testutil::TempDir dir;
  TestGraph t(25);
  t.add("A");
  const std::string prefix = dir.path() + "/k25.";
  testing::internal::CaptureStderr();
  EXPECT_THROW(GRAPH::detail::simplifyRounds(true, t.g(), prefix, 2147483647,
                                             [](SeqGraph& g, int) {
                                               g.addVertex(GRAPH::SeqStringVertex("C", g.takeVertexId()));
                                               return true;
                                             }),
               std::runtime_error);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" SeqGraphUtil WARN :Infinite loop detected in simpliciation routines.  Writing current graph "
                     "to debugMeMark.dot\n"),
            std::string::npos);
  std::ostringstream expected;
  GRAPH::printGraph(t.g(), expected, 0, true);
  EXPECT_EQ(testutil::readFile(prefix + "debugMeMark.dot"), expected.str());
}

// ---------------------------------------------------------------------------
// Property: on acyclic graphs, every pass keeps the multiset of strings
// spelled by the paths from a source (no parents) to a sink (no children).

std::vector<std::string> spelledPaths(const SeqGraph& g) {
  std::vector<std::string> out;
  std::function<void(Vertex, std::string)> walk = [&](Vertex v, std::string text) {
    text += g[v].sequence;
    if (g.outDegree(v) == 0) {
      out.push_back(text);
      return;
    }
    for (const GRAPH::Edge& e : g.outEdges(v)) walk(e.target, text);
  };
  for (Vertex v : g.vertices()) {
    if (g.inDegree(v) == 0) walk(v, "");
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct RandomGraph {
  struct Arc {
    std::size_t from, to;
    int multiplicity;
    bool isRef;
  };
  std::vector<std::string> sequences;
  std::vector<Arc> arcs;

  TestGraph build() const {
    TestGraph t;
    for (const auto& s : sequences) t.add(s);
    for (const Arc& a : arcs) t.edge(a.from, a.to, a.multiplicity, a.isRef);
    return t;
  }
};

// Small DAGs over a two-letter alphabet so that prefixes and suffixes are
// often shared; some sequences carry a ten-base piece common to the graph
// at one end, so tails qualify too. Arcs only go from lower to higher
// creation index. Graphs where two paths spell the same string are skipped:
// identical branches are meant to collapse into one.
RandomGraph randomGraph(std::mt19937& rng) {
  std::bernoulli_distribution coin(0.5);
  auto randomText = [&](int length) {
    std::string s;
    for (int k = 0; k < length; ++k) s += coin(rng) ? 'A' : 'C';
    return s;
  };
  for (;;) {
    RandomGraph r;
    const int n = std::uniform_int_distribution<int>(2, 8)(rng);
    const std::string shared = randomText(10);
    std::uniform_int_distribution<int> shortLength(1, 4), kind(0, 5);
    for (int i = 0; i < n; ++i) {
      switch (kind(rng)) {
        case 0: r.sequences.push_back(shared + randomText(shortLength(rng) - 1)); break;
        case 1: r.sequences.push_back(randomText(shortLength(rng) - 1) + shared); break;
        default: r.sequences.push_back(randomText(shortLength(rng))); break;
      }
    }
    std::bernoulli_distribution arc(0.35), ref(0.2);
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) {
        if (arc(rng)) r.arcs.push_back({std::size_t(i), std::size_t(j), int(rng() % 4), ref(rng)});
      }
    }
    // Often plant siblings below one new vertex hung from a random one:
    // a diamond closed by a new bottom, or tails sharing the long piece.
    const int plant = std::uniform_int_distribution<int>(0, 2)(rng);
    if (plant != 0) {
      const std::size_t parent = rng() % r.sequences.size();
      const std::size_t top = r.sequences.size();
      r.sequences.push_back(randomText(shortLength(rng)));
      r.arcs.push_back({parent, top, int(rng() % 4), ref(rng)});
      const int siblings = std::uniform_int_distribution<int>(2, 3)(rng);
      const std::string head = randomText(shortLength(rng) - 1), tail = randomText(shortLength(rng) - 1);
      for (int k = 0; k < siblings; ++k) {
        const std::string middle = randomText(shortLength(rng) - 1);
        r.sequences.push_back(plant == 1 ? head + middle + tail : (coin(rng) ? shared + middle : middle + shared));
        r.arcs.push_back({top, r.sequences.size() - 1, int(rng() % 4), ref(rng)});
      }
      if (plant == 1) {
        const std::size_t bottom = r.sequences.size();
        r.sequences.push_back(randomText(shortLength(rng)));
        for (int k = 1; k <= siblings; ++k) r.arcs.push_back({top + k, bottom, int(rng() % 4), ref(rng)});
      }
    }
    const std::vector<std::string> paths = spelledPaths(r.build().g());
    if (std::adjacent_find(paths.begin(), paths.end()) == paths.end()) return r;
  }
}

void expectPassKeepsPaths(const RandomGraph& r, const char* name, const std::function<void(SeqGraph&)>& pass) {
  TestGraph t = r.build();
  const std::vector<std::string> before = spelledPaths(t.g());
  pass(t.g());
  EXPECT_EQ(spelledPaths(t.g()), before) << name;
  EXPECT_FALSE(t.g().hasCycle()) << name;
  std::vector<int> ids;
  for (Vertex v : t.g().vertices()) ids.push_back(t.g()[v].id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << name << ": ids repeat";
}

template <class Step>
void everyVertex(SeqGraph& g, Step step) {
  for (bool again = true; again;) {
    again = false;
    for (Vertex v : g.vertices()) {
      if (step(g, v)) {
        again = true;
        break;
      }
    }
  }
}

TEST(GraphSimplifyPropertyTest, PassesKeepSpelledPaths) {
  std::mt19937 rng(20261212);
  int loops = 0;
  for (int round = 0; round < 2000; ++round) {
    const RandomGraph r = randomGraph(rng);
    SCOPED_TRACE(describe(r.build().g()));
    expectPassKeepsPaths(r, "zip", [](SeqGraph& g) { GRAPH::zipLinearChains(g); });
    expectPassKeepsPaths(r, "diamonds", [](SeqGraph& g) { everyVertex(g, GRAPH::mergeDiamonds); });
    expectPassKeepsPaths(r, "tails", [](SeqGraph& g) { everyVertex(g, GRAPH::mergeTails); });
    expectPassKeepsPaths(r, "split", [](SeqGraph& g) {
      // Once per vertex: splitting may add vertices that split again.
      for (Vertex v : g.vertices()) {
        if (g.containsVertex(v)) GRAPH::splitCommonSuffix(g, v);
      }
    });
    expectPassKeepsPaths(r, "merge", [](SeqGraph& g) { everyVertex(g, GRAPH::mergeCommonSuffix); });
    expectPassKeepsPaths(r, "iteration", [](SeqGraph& g) { GRAPH::simplifyIteration(g, 0, "", false); });
    expectPassKeepsPaths(r, "simplify", [&](SeqGraph& g) {
      // Some graphs never settle (see LoopErrorOnAGraphThatNeverSettles);
      // the graph is then left as the last round made it, paths intact.
      try {
        GRAPH::simplifyGraph(false, g, "", 2147483647);
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Infinite loop detected", 0), 0u);
        ++loops;
      }
    });
    if (HasFailure()) break;
  }
  EXPECT_LT(loops, 200);  // most graphs settle
}

}  // namespace
