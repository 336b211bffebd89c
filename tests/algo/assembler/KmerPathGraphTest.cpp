/*
 * Checks a path graph whose vertices are k-mers and whose paths carry bases, along with the
 * searches that spell haplotypes from such graphs. Small graphs are built by hand, put through one
 * operation, and compared as text, either a full dump or a compact list of the paths found.
 * Neighbouring paths overlap by k bases, so joining two of them drops the first k bases of the
 * second. Both searches are also run on seeded random acyclic graphs against plain recursive
 * enumerations written here, which therefore define the expected ordering, flags and scores.
 */
#include "algo/assembler/KmerPathGraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "GraphTestUtil.h"
#include "support/TestUtil.h"

namespace {

using GRAPH::HaplotypeInfo;
using GRAPH::KmerPathGraph;

// Vertex of a table-driven graph; its position in the vector becomes its id, which the paths and
// the source and sink arguments refer to.
struct V {
  bool onRef;
  int refidx;  // -1: unset
};
// Path between two vertex ids. The bases include the k-mers at both ends, so they must be longer
// than k: with k 3, four bases is the shortest path.
struct P {
  int start, end;
  std::string seq;
  bool isRef;
};

// A path graph with k 3 and the given vertices and paths.
void build(KmerPathGraph& g, const std::vector<V>& vs, const std::vector<P>& ps, int source, int sink) {
  // Has to come before the addPath calls, which check each sequence length against k.
  g.k = 3;
  for (const V& v : vs) {
    const int i = g.addKmer();
    g.kmers[size_t(i)].onRef = v.onRef;
    // The cast wraps modulo 65536, so -1 is stored as 0xffff, which the dump prints as -1 again.
    g.kmers[size_t(i)].refidx = uint16_t(v.refidx);
  }
  for (const P& p : ps) {
    // addPath empties the string it is given, so it gets a copy and the case tables stay intact.
    std::string s = p.seq;
    g.addPath(p.start, p.end, s, p.isRef);
    EXPECT_TRUE(s.empty());
  }
  g.ref_source = source;
  g.ref_sink = sink;
}

// print writes to a FILE*, so the text takes a detour through a temporary file, and the handle
// passes to readAndClose.
std::string dump(const KmerPathGraph& g) {
  FILE* f = std::tmpfile();
  g.print(f);
  return testutil::readAndClose(f);
}

TEST(KmerPathGraphTest, EmptyGraphDump) {
  KmerPathGraph g;
  EXPECT_EQ(dump(g), "PathGraph_K0_KC0_EC0_RS-1_RE-1{\n}\n");
}

// A vertex with exactly one in-path and one out-path disappears and its two paths become one. The
// merged path keeps the lower of the two ids, whichever side it was on, and is a reference path
// only if both parts were.
TEST(KmerPathGraphTest, MergeLinearPaths) {
  struct Case {
    const char* label;
    std::vector<V> vertices;
    std::vector<P> paths;
    int source, sink;
    std::string dump;
  };
  // Paths 0 to 2 and 4 to 6 join vertices 3 -> 4 -> ... elsewhere; the
  // interesting vertex 1 has in-path 7 (from 0) and out-path 3 (to 2).
  std::vector<P> filler;
  // In the first case AAGTT and TTGCA give AAGTTCA: the second loses its first three bases without
  // their being compared with the end of the first. The last case is a ring 0, 1, 2, 3 in which
  // every vertex has one path in and one out; only 0 and 3 go, since 1 and 2 are the reference
  // source and sink, and CAGGT, GTAAG and AAGTT join to CAGGTAGTT under id 0.
  const Case cases[] = {
      {"in-path 7 merged into out-path 3",
       {{true, 0}, {false, -1}, {true, 9}, {false, -1}, {false, -1}},
       {{3, 4, "CCCC", false}, {3, 4, "CCCG", false}, {3, 4, "CCCT", false}, {1, 2, "TTGCA", false},
        {3, 4, "CCAC", false}, {3, 4, "CCAG", false}, {3, 4, "CCAT", false}, {0, 1, "AAGTT", true}},
       0, 2,
       "PathGraph_K3_KC4_EC7_RS0_RE2{\n"
       "P0[3(-1) CCCC 4(-1)]  \nP1[3(-1) CCCG 4(-1)]  \nP2[3(-1) CCCT 4(-1)]  \n"
       "P3[0(0) AAGTTCA 2(9)]  \n"
       "P4[3(-1) CCAC 4(-1)]  \nP5[3(-1) CCAG 4(-1)]  \nP6[3(-1) CCAT 4(-1)]  \n"
       "> V0(0)[-1,-1]R > 3\n3 > V2(9)[-1,-1]R >\n> V3(-1)[-1,-1] > 0 1 2 4 5 6\n0 1 2 4 5 6 > V4(-1)[-1,-1] >\n"
       "}\n"},
      {"lower in-path keeps its id; reference only when both are",
       {{true, 0}, {true, 3}, {true, 9}},
       {{0, 1, "AAGTT", true}, {1, 2, "TTGCA", true}, {1, 2, "TTGCC", false}},
       0, 2,
       "PathGraph_K3_KC3_EC3_RS0_RE2{\nP0[0(0) AAGTT 1(3)]R \nP1[1(3) TTGCA 2(9)]R \nP2[1(3) TTGCC 2(9)]  \n"
       "> V0(0)[-1,-1]R > 0\n0 > V1(3)[-1,-1]R > 1 2\n1 2 > V2(9)[-1,-1]R >\n}\n"},
      {"reference and non-reference make a non-reference path",
       {{true, 0}, {false, -1}, {true, 9}},
       {{0, 1, "AAGTT", true}, {1, 2, "TTGCA", false}},
       0, 2,
       "PathGraph_K3_KC2_EC1_RS0_RE2{\nP0[0(0) AAGTTCA 2(9)]  \n> V0(0)[-1,-1]R > 0\n0 > V2(9)[-1,-1]R >\n}\n"},
      {"reference ends never merged away",
       {{true, 0}, {true, 5}, {true, 9}, {true, 12}},
       {{0, 1, "AAGTT", true}, {1, 2, "TTGCA", true}, {2, 3, "CAGGT", true}, {3, 0, "GTAAG", true}},
       1, 2,
       "PathGraph_K3_KC2_EC2_RS1_RE2{\nP0[2(9) CAGGTAGTT 1(5)]R \nP1[1(5) TTGCA 2(9)]R \n"
       "0 > V1(5)[-1,-1]R > 1\n1 > V2(9)[-1,-1]R > 0\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KmerPathGraph g;
    build(g, c.vertices, c.paths, c.source, c.sink);
    g.mergeLinearPaths();
    EXPECT_EQ(dump(g), c.dump);
  }
}

// Vertices 1 and 2 form the cycle. Coming from vertex 0, path 1 enters vertex 2 and path 2 leads
// back to vertex 1, so only path 2, the one that closes the cycle, gets the flag.
TEST(KmerPathGraphTest, LoopsAreFlaggedAndCheckedTwice) {
  KmerPathGraph g;
  build(g, {{true, 0}, {false, -1}, {false, -1}, {true, 9}},
        {{0, 1, "AAAC", false}, {1, 2, "AACG", false}, {2, 1, "ACGA", false}, {1, 3, "AACC", false}}, 0, 3);
  EXPECT_TRUE(g.hasLoop());
  EXPECT_TRUE(g.paths[2].loop);
  EXPECT_FALSE(g.paths[1].loop);
  EXPECT_NE(dump(g).find("P2[2(-1) ACGA 1(-1)] L\n"), std::string::npos) << dump(g);
  // Repeating the call shows that the flags and any state left by the first search do not change
  // the answer.
  EXPECT_TRUE(g.hasLoop());
  g.paths[2].removed = true;  // leaves vertex 1's list untouched: the cycle is still reachable
  EXPECT_TRUE(g.hasLoop());

  // Vertex 2 is reached both directly and through vertex 1. Meeting a vertex again by a second
  // route is not a loop unless it is still on the route being followed.
  KmerPathGraph acyclic;
  build(acyclic, {{true, 0}, {false, -1}, {true, 9}}, {{0, 1, "AAAC", false}, {1, 2, "AACG", false}, {0, 2, "AAAG", true}},
        0, 2);
  EXPECT_FALSE(acyclic.hasLoop());
  for (const auto& p : acyclic.paths) EXPECT_FALSE(p.loop);
}

// A branch is long when its length L differs from the reference distance d by more than maxIndel,
// in either direction. With d = 160 - 100 = 60 and maxIndel 10, lengths 50 to 70 pass, while 71
// and 49 are flagged.
TEST(KmerPathGraphTest, LongIndel) {
  struct Case {
    const char* label;
    int sourceIdx, sinkIdx;
    int branchLength;  // L = seq length - k of the non-reference branch
    int maxIndel;
    bool expected;
  };
  // In the last case the sink index is stored as 32820, above the signed 16-bit range. The
  // distance has to be taken modulo 65536, giving 32820 - 32760 = 60, equal to L. The same wrap
  // makes the reference path 63 bases long: 60 plus k.
  const Case cases[] = {
      {"L equal to the reference distance", 100, 160, 60, 10, false},
      {"L = d + maxIndel", 100, 160, 70, 10, false},
      {"L = d + maxIndel + 1", 100, 160, 71, 10, true},
      {"L = d - maxIndel - 1", 100, 160, 49, 10, true},
      {"16-bit wrap compared as signed", 32760, 32820 - 65536, 60, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KmerPathGraph g;
    // Reference 0 -> 1; a non-reference detour 0 -> 2 -> 1 through an
    // off-reference vertex, split 10 / rest.
    build(g, {{true, c.sourceIdx}, {true, c.sinkIdx}, {false, -1}},
          {{0, 1, std::string(size_t(c.sinkIdx - c.sourceIdx + 3) & 0xffff, 'A'), true},
           {0, 2, std::string(13, 'C'), false},
           {2, 1, std::string(size_t(c.branchLength - 10 + 3), 'G'), false}},
          0, 1);
    EXPECT_EQ(g.hasLongIndel(c.maxIndel), c.expected);
    // hasLongIndel also fills in the position of the off-reference vertex: the source index plus
    // the 13 - 3 = 10 bases that the first half of the detour adds.
    EXPECT_EQ(g.kmers[2].refidx, uint16_t(c.sourceIdx + 10));
  }
}

// An end is unique only when its k-mer has exactly one occurrence in the reference evidence; none
// is as bad as two. The position comes from the first occurrence, so a source seen at 7 and 8
// still gets 7.
TEST(KmerPathGraphTest, RefidxAndUniqueEnds) {
  struct Case {
    const char* label;
    size_t sourceOccurrences, sinkOccurrences;
    bool uniqueSource, uniqueSink;
  };
  const Case cases[] = {
      {"both once", 1, 1, true, true},
      {"source twice", 2, 1, false, true},
      {"sink never", 1, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KmerPathGraph g;
    build(g, {{true, -1}, {true, -1}, {false, -1}}, {{0, 1, "AAAC", true}}, 0, 1);
    // Evidence records are laid out by hand and linked by index below. Their sequence pointers are
    // null, because just the number of occurrences and their positions matter here.
    g.evidence.resize(3);
    for (size_t i = 0; i < c.sourceOccurrences; ++i) g.evidence[0].occurrences.push_back({nullptr, int32_t(7 + i)});
    for (size_t i = 0; i < c.sinkOccurrences; ++i) g.evidence[1].occurrences.push_back({nullptr, 70000});
    g.evidence[2].occurrences.push_back({nullptr, 5});
    g.kmers[0].refEvidence = 0;
    g.kmers[1].refEvidence = 1;
    g.kmers[2].refEvidence = 2;  // not on the reference: no refidx
    g.set_refidx_start_end();
    EXPECT_EQ(g.kmers[0].uniqueSource, c.uniqueSource);
    EXPECT_EQ(g.kmers[1].uniqueSink, c.uniqueSink);
    EXPECT_FALSE(g.kmers[0].uniqueSink);
    EXPECT_EQ(g.kmers[0].refidx, 7);
    // 70000 does not fit in 16 bits and is kept as 70000 - 65536 = 4464. Without an occurrence the
    // unset value 0xffff remains.
    EXPECT_EQ(g.kmers[1].refidx, c.sinkOccurrences ? uint16_t(70000) : uint16_t(0xffff));
    EXPECT_EQ(g.kmers[2].refidx, 0xffff);
  }
}

// Each death check runs in a child process, so the graph and the string are unchanged for the next
// one.
TEST(KmerPathGraphDeathTest, Preconditions) {
  KmerPathGraph g;
  g.k = 3;
  g.addKmer();
  std::string s = "ACG";
  EXPECT_DEATH(g.addPath(0, 0, s, false), "\\(int\\)curr.seq.size\\(\\)>k");
  // One base longer than k, so the length check passes and the vertex id checks are reached. Id 1
  // fails as well as -1 because the graph has a single vertex.
  s = "ACGT";
  EXPECT_DEATH(g.addPath(1, 0, s, false), "start_kmer_id >= 0");
  EXPECT_DEATH(g.addPath(0, -1, s, false), "end_kmer_id >= 0");
  EXPECT_DEATH(g.set_refidx_start_end(), "ref_source >= 0");
  g.ref_source = 0;
  g.ref_sink = 0;
  g.kmers[0].notValid = true;
  EXPECT_DEATH(g.set_refidx_start_end(), "!kmers\\[ref_source\\].not_valid");
}

// Writes paths in the order found, without sorting, so comparisons also pin the order of the
// results. Flags follow the comma: R for reference, S for starting at the reference start, E for
// ending at its end.
std::string describePaths(const std::vector<HaplotypeInfo>& paths) {
  std::string out;
  for (const HaplotypeInfo& h : paths)
    out += h.seq + "," + (h.isRef ? "R" : "") + (h.atRefStart ? "S" : "") + (h.atRefEnd ? "E" : "") + " ";
  return out;
}

// Paths start at vertices without in-paths and end at vertices without out-paths. In the last case
// vertex 0 is the unique source but has an in-path, so the single result starts at vertex 2: GGAA
// plus the last base of AAAC, with neither R nor S.
TEST(KmerPathGraphSearchTest, FindPathsCases) {
  struct Case {
    const char* label;
    std::vector<V> vertices;
    std::vector<P> paths;
    int sink;  // flagged as the unique sink; vertex 0 as the unique source
    std::string expected;
  };
  const Case cases[] = {
      {"dead-end source: one empty path", {{true, 0}}, {}, 0, ",RSE "},
      {"two branches", {{true, 0}, {true, 5}, {false, -1}},
       {{0, 1, "AAAC", true}, {0, 2, "AAAG", false}}, 1, "AAAC,RSE AAAG,S "},
      {"chained paths share their k-mer", {{true, 0}, {false, -1}, {true, 9}},
       {{0, 1, "AAACG", true}, {1, 2, "ACGTT", true}}, 2, "AAACGTT,RSE "},
      {"a vertex with in-paths starts nothing", {{true, 0}, {true, 5}, {false, -1}},
       {{0, 1, "AAAC", true}, {2, 0, "GGAA", false}}, 1, "GGAAC,E "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KmerPathGraph g;
    build(g, c.vertices, c.paths, 0, c.sink);
    // Set by hand since set_refidx_start_end, which derives these flags from evidence, is not
    // called.
    g.kmers[0].uniqueSource = true;
    g.kmers[size_t(g.ref_sink)].uniqueSink = true;
    std::vector<HaplotypeInfo> out(3);  // replaced, not appended to
    g.findPaths(out, false);
    EXPECT_EQ(describePaths(out), c.expected);
  }
}

// Every source-to-dead-end path, enumerated without memoisation.
std::vector<HaplotypeInfo> bruteForcePaths(const KmerPathGraph& g) {
  std::vector<HaplotypeInfo> out;
  // The accumulated path is passed by value, so sibling branches cannot disturb each other. The
  // recursion stops only at dead ends and thus needs an acyclic graph.
  std::function<void(int, HaplotypeInfo, bool)> walk = [&](int v, HaplotypeInfo acc, bool first) {
    const auto& node = g.kmers[size_t(v)];
    if (node.outPaths.empty()) {
      // A start that is itself a dead end takes no path, so the start flag, otherwise set on the
      // first step, has to be set here.
      if (first) acc.atRefStart = node.onRef && node.uniqueSource;
      acc.isRef = (first || acc.isRef) && node.onRef;  // a candidate must end on the reference
      acc.atRefEnd = node.onRef && node.uniqueSink;
      out.push_back(acc);
      return;
    }
    for (int pid : node.outPaths) {
      const auto& p = g.paths[size_t(pid)];
      HaplotypeInfo next = acc;
      if (first) {
        // The first path contributes its whole sequence, including the start k-mer; later ones
        // skip the k bases they share with what came before.
        next.seq = p.seq;
        next.isRef = p.isRef;
        next.atRefStart = node.onRef && node.uniqueSource;
      } else {
        next.seq += p.seq.substr(size_t(g.k));
        next.isRef = next.isRef && p.isRef;
      }
      walk(p.end, next, false);
    }
  };
  for (size_t s = 0; s < g.kmers.size(); ++s)
    if (!g.kmers[s].notValid && g.kmers[s].inPaths.empty()) walk(int(s), HaplotypeInfo(), true);
  return out;
}

TEST(KmerPathGraphSearchTest, FindPathsEqualsBruteForceOnRandomDags) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    KmerPathGraph g;
    g.k = 3;
    const int n = 2 + int(rng() % 7);
    for (int i = 0; i < n; ++i) {
      g.addKmer();
      g.kmers.back().onRef = rng() % 2;
      g.kmers.back().uniqueSource = rng() % 3 == 0;
      g.kmers.back().uniqueSink = rng() % 3 == 0;
    }
    const int m = int(rng() % 12);
    for (int e = 0; e < m; ++e) {
      int a = int(rng() % uint32_t(n)), b = int(rng() % uint32_t(n));
      if (a == b) continue;
      // Paths run from the lower to the higher id, which keeps the graph acyclic for the
      // brute-force walk.
      if (a > b) std::swap(a, b);
      std::string s;
      // The bound is drawn anew on each pass, but it is at least 4, so a sequence has 4 to 6 bases
      // and is longer than k.
      for (int i = 0; i < 4 + int(rng() % 3); ++i) s += "ACGT"[rng() % 4];
      g.addPath(a, b, s, rng() % 2);
    }
    std::vector<HaplotypeInfo> found;
    g.findPaths(found, false);
    EXPECT_EQ(describePaths(found), describePaths(bruteForcePaths(g)));
  }
}

// Both searches must terminate and still return the route that avoids the cycle. S and E are
// absent because no vertex was marked as a unique end.
TEST(KmerPathGraphSearchTest, SearchesEndOnCycles) {
  KmerPathGraph g;
  build(g, {{true, 0}, {false, -1}, {false, -1}, {true, 9}},
        {{0, 1, "AAAC", true}, {1, 2, "AACG", false}, {2, 1, "ACGA", false}, {1, 3, "AACC", true}}, 0, 3);
  std::vector<HaplotypeInfo> out;
  g.findPaths(out, false);
  EXPECT_EQ(describePaths(out), "AAACC,R ");  // the path into the cycle yields nothing

  // Here vertices carry the bases and edges only weights, so sequences are joined whole, without
  // overlap. A is the only vertex without in-edges and T the only one without out-edges.
  graphtest::TestGraph t;
  t.add("A");
  t.add("C");
  t.add("G");
  t.add("T");
  t.edge(0, 1, 3, true);
  t.edge(1, 2, 1);
  t.edge(2, 1, 1);
  t.edge(1, 3, 3, true);
  std::vector<HaplotypeInfo> best;
  GRAPH::findBestPaths(t.g(), 10, best);
  EXPECT_EQ(describePaths(best), "ACT,R ");
}

std::string describeScored(const std::vector<HaplotypeInfo>& paths) {
  std::string out;
  char buf[64];
  for (const HaplotypeInfo& h : paths) {
    std::snprintf(buf, sizeof buf, "%.6f", h.score);
    out += h.seq + (h.isRef ? ",R" : "") + ":" + buf + " ";
  }
  return out;
}

// A score is the sum of log10(weight / W) over the edges taken, where W adds up the weights of
// those out-edges that can reach the sink. Multiplicities 0 and 1 weigh 0.5 and 1, so W is 1.5 and
// the shares are 1/3 and 2/3. An edge into a dead end is left out of W, which leaves the other
// edge a share of 1 and a score of 0.
TEST(KmerPathGraphSearchTest, FindBestPathsCases) {
  struct Case {
    const char* label;
    std::vector<std::string> vertices;
    std::vector<std::vector<int>> edges;  // a, b, multiplicity, isRef
    int maxPaths;
    std::string expected;
  };
  // Formatted exactly as describeScored does, so the text comparison does not hinge on
  // hand-rounded digits.
  char half[32];
  std::snprintf(half, sizeof half, "%.6f", std::log10(0.5));
  char third[32], twoThirds[32];
  std::snprintf(third, sizeof third, "%.6f", std::log10(1.0 / 3));
  std::snprintf(twoThirds, sizeof twoThirds, "%.6f", std::log10(2.0 / 3));
  const Case cases[] = {
      {"two equal edges: the first pushed first", {"A", "C", "G", "T"},
       {{0, 1, 2, 1}, {0, 2, 2, 0}, {1, 3, 1, 1}, {2, 3, 1, 0}}, 10,
       std::string("ACT,R:") + half + " AGT:" + half + " "},
      {"multiplicity 0 weighs 0.5", {"A", "C", "G", "T"}, {{0, 1, 0, 0}, {0, 2, 1, 1}, {1, 3, 1, 0}, {2, 3, 1, 1}},
       10, std::string("AGT,R:") + twoThirds + " ACT:" + third + " "},
      {"a dead end adds nothing to W", {"A", "C", "G", "T"}, {{0, 1, 5, 0}, {0, 2, 1, 1}, {2, 3, 1, 1}}, 10,
       "AGT,R:0.000000 "},
      {"maxPaths 0", {"A", "C", "T"}, {{0, 1, 1, 1}, {1, 2, 1, 1}}, 0, ""},
      {"maxPaths 1", {"A", "C", "G", "T"}, {{0, 1, 2, 1}, {0, 2, 2, 0}, {1, 3, 1, 1}, {2, 3, 1, 0}}, 1,
       std::string("ACT,R:") + half + " "},
      {"a sink with out-edges ends nothing", {"A", "C", "T"}, {{0, 1, 1, 1}, {1, 2, 1, 1}, {2, 0, 1, 0}}, 10, ""},
      {"one vertex is source and sink", {"ACGT"}, {}, 0, "ACGT,R:0.000000 "},
      {"empty graph", {}, {}, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    graphtest::TestGraph t;
    for (const std::string& v : c.vertices) t.add(v);
    for (const auto& e : c.edges) t.edge(size_t(e[0]), size_t(e[1]), e[2], e[3] != 0);
    // This graph is a ring, where no vertex lacks in-edges or out-edges, so the ends must be named
    // explicitly. The test matches the label text; rewording the label in the table alone would
    // skip this setup.
    if (std::string(c.label) == "a sink with out-edges ends nothing") {
      t.g().setRefSource(t.v[0]);
      t.g().setRefSink(t.v[2]);
    }
    std::vector<HaplotypeInfo> out(2);
    GRAPH::findBestPaths(t.g(), c.maxPaths, out);
    EXPECT_EQ(describeScored(out), c.expected);
    // The search must leave the vertex indices as they were, in order of insertion.
    for (size_t i = 0; i < t.v.size(); ++i) EXPECT_EQ(t.g().vertexIndex(t.v[i]), i);
  }
}

TEST(KmerPathGraphSearchTest, FindBestPathsEqualsBruteForceOnRandomDags) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    graphtest::TestGraph t;
    const int n = 2 + int(rng() % 8);
    for (int i = 0; i < n; ++i) t.add(std::string(1 + rng() % 3, "ACGT"[rng() % 4]));
    for (int i = 0; i + 1 < n; ++i)
      for (int j = i + 1; j < n; ++j)
        if (rng() % 3 == 0) t.edge(size_t(i), size_t(j), int(rng() % 1000), rng() % 2);
    // Random edges can leave several vertices without in-edges or out-edges, so the ends are
    // fixed. Edges run from lower to higher index, which makes the graph acyclic and leaves the
    // last vertex without out-edges.
    t.g().setRefSource(t.v[0]);
    t.g().setRefSink(t.v[size_t(n - 1)]);
    const int maxPaths = int(rng() % 6);

    // Brute force: reachability of the sink, then every path.
    GRAPH::SeqGraph& g = t.g();
    std::map<GRAPH::Vertex, bool> reaches;
    // Going backwards means that each edge's target, which has a higher index, is already settled.
    for (int i = n - 1; i >= 0; --i) {
      bool r = i == n - 1;
      for (const auto& e : g.outEdges(t.v[size_t(i)])) r |= reaches[e.target];
      reaches[t.v[size_t(i)]] = r;
    }
    std::vector<std::pair<double, std::string>> all;
    std::function<void(GRAPH::Vertex, double, std::string, bool)> walk = [&](GRAPH::Vertex v, double score,
                                                                             std::string seq, bool ref) {
      seq += g[v].sequence;
      if (v == t.v[size_t(n - 1)]) {
        all.emplace_back(score, seq + (ref ? ",R" : ""));
        return;
      }
      // Stays 0 when no out-edge reaches the sink, but then no edge is followed and nothing is
      // divided by it.
      double total = 0;
      for (const auto& e : g.outEdges(v))
        if (reaches[e.target]) total += std::max(double(g[e].multiplicity), 0.5);
      for (const auto& e : g.outEdges(v))
        if (reaches[e.target])
          walk(e.target, score + std::log10(std::max(double(g[e].multiplicity), 0.5) / total), seq,
               ref && g[e].isRef);
    };
    walk(t.v[0], 0, "", true);
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    std::vector<HaplotypeInfo> found;
    GRAPH::findBestPaths(g, maxPaths, found);
    const size_t expectedCount = n == 1 ? all.size() : std::min(all.size(), size_t(maxPaths));
    ASSERT_EQ(found.size(), expectedCount);
    for (size_t i = 0; i < found.size(); ++i) {
      // Scores are compared rank by rank, but sequences are not, since paths with equal scores may
      // come in a different order.
      EXPECT_NEAR(found[i].score, all[i].first, 1e-9) << i;
      const std::string key = found[i].seq + (found[i].isRef ? ",R" : "");
      bool present = false;
      // Text and score must match the same enumerated path, because different routes can spell the
      // same sequence with different scores.
      for (const auto& a : all) present |= a.second == key && std::fabs(a.first - found[i].score) < 1e-9;
      EXPECT_TRUE(present) << key;
    }
  }
}

}  // namespace
