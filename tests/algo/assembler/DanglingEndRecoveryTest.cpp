#include "algo/assembler/DanglingEndRecovery.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "KmerGraphTestUtil.h"

namespace {

using GRAPH::DanglingEndRecovery;
using GRAPH::KMerFactory;
using GRAPH::SeqKmerGraph;
using GRAPH::Vertex;

// A hand-made k-mer graph (k = 3): vertices are given their k-mer texts
// directly, so a branch can spell whatever bases a case needs.
struct Fixture {
  KMerFactory factory;
  int counter = 0;
  SeqKmerGraph graph{3, &counter, 1};
  std::deque<std::string> texts;

  Vertex vertex(const std::string& kmer) {
    texts.push_back(kmer);
    return graph.addKmerVertex(factory, factory.intern(texts.back().c_str(), 3));
  }
  std::vector<Vertex> chain(const std::vector<std::string>& kmers, bool isRef, int multiplicity = 3) {
    std::vector<Vertex> vs;
    for (const std::string& k : kmers) {
      vs.push_back(vertex(k));
      if (vs.size() > 1) edge(vs[vs.size() - 2], vs.back(), isRef, multiplicity);
    }
    return vs;
  }
  void edge(Vertex a, Vertex b, bool isRef, int multiplicity = 3) {
    graph.addEdge(a, b, graph.createEdge(isRef, multiplicity));
  }
  bool joined(Vertex a, Vertex b) const { return graph.findEdge(a, b).valid(); }
};

// Reference suffixes G G C A T G A after the branch point CAG.
std::vector<std::string> referenceKmers() { return {"TTC", "TCA", "CAG", "AGG", "GGC", "GCA", "CAT", "ATG", "TGA"}; }

TEST(DanglingEndRecoveryTest, TailCases) {
  struct Case {
    const char* label;
    std::string branchSuffixes;  // bases of the vertices after the branch point
    int weakEdge;                // index in the branch of a vertex whose in-edge has multiplicity 1; -1 none
    int minLength;
    int joinedFrom;              // branch vertex index joined, -1 none
    int joinedTo;                // reference vertex index (from the branch point) it joins
  };
  const Case cases[] = {
      {"one mismatch at index 2: s = n - 3, a = 2, r = 3", "GTAT", -1, 4, 1, 3},
      {"differing last base: s = 0", "GCAA", -1, 1, -1, 0},
      {"branch of max(1, M) vertices stays: M 4 needs five", "GTA", -1, 4, -1, 0},
      {"four vertices joined at M 1", "GTA", -1, 1, 1, 3},
      {"four vertices joined at M 0", "GTA", -1, 0, 1, 3},
      {"weak edge cuts the branch", "GTATG", 3, 4, -1, 0},
      {"weak edge: the part above it joins", "GTATG", 3, 1, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    const auto ref = f.chain(referenceKmers(), true);
    f.graph.setRefSource(ref.front());
    f.graph.setRefSink(ref.back());
    std::vector<Vertex> branch = {ref[2]};  // the branch point CAG
    for (char b : c.branchSuffixes) {
      branch.push_back(f.vertex(std::string("TT") + b));
      const bool weak = int(branch.size()) - 2 == c.weakEdge;
      f.edge(branch[branch.size() - 2], branch.back(), false, weak ? 1 : 3);
    }
    DanglingEndRecovery recovery(&f.factory, &f.graph);
    const size_t edges = f.graph.numEdges();
    EXPECT_EQ(recovery.recoverDanglingTail(branch.back(), 2, c.minLength), c.joinedFrom >= 0 ? 1 : 0);
    EXPECT_EQ(f.graph.numEdges(), edges + (c.joinedFrom >= 0 ? 1 : 0));
    if (c.joinedFrom >= 0) {
      EXPECT_TRUE(f.joined(branch[size_t(c.joinedFrom) + 1], ref[2 + size_t(c.joinedTo)]));
    }
  }
}

TEST(DanglingEndRecoveryTest, TailJoinArithmetic) {
  struct Case {
    const char* label;
    std::string dangling, reference, cigar;
    int result;
    int a, r;  // joined dangling and reference indices
  };
  const Case cases[] = {
      {"match suffix cut to the last element", "GGTAT", "GGCATGA", "5M", 1, 2, 3},
      {"insertion then M all matching: r = 0", "GGGCAT", "GGCATG", "1I5M", 0, 0, 0},
      {"leading deletion that with s spans R: r moves on", "GCAT", "GGCAT", "1D4M", 1, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    DanglingEndRecovery recovery(&f.factory, &f.graph);
    DanglingEndRecovery::DanglingMatch m;
    for (size_t i = 0; i < c.dangling.size(); ++i) m.danglingPath.push_back(f.vertex("AA" + c.dangling.substr(i, 1)));
    for (size_t i = 0; i < c.reference.size(); ++i)
      m.referencePath.push_back(f.vertex("CC" + c.reference.substr(i, 1)));
    m.danglingBases = c.dangling;
    m.referenceBases = c.reference;
    m.cigar = parseCigarString(c.cigar);
    EXPECT_EQ(recovery.joinTailToReference(m), c.result);
    if (c.result) {
      EXPECT_TRUE(f.joined(m.danglingPath[size_t(c.a)], m.referencePath[size_t(c.r)]));
    }
  }
}

TEST(DanglingEndRecoveryTest, HeadCases) {
  // Reference TTC -> TCA -> CAG -> AGG -> GGC; heads join at AGG. Walking
  // up from AGG the reference reads G G A then CTT (the source reversed).
  struct Case {
    const char* label;
    std::vector<std::string> head;  // head first, down to the vertex before AGG
    int minLength;
    int maxMismatches;
    bool joined;
    int fromRef, toHead;  // the new edge: reference path index -> dangling path index
  };
  const Case cases[] = {
      {"one mismatch at 1: joined", {"TCA", "TTT"}, 2, -1, true, 2, 1},
      {"no mismatch: not joined", {"TCA", "TTG"}, 2, -1, false, 0, 0},
      {"M vertices stay dangling", {"TCA", "TTT"}, 3, -1, false, 0, 0},
      {"two mismatches, one allowed", {"TCC", "TTT"}, 2, -1, false, 0, 0},
      {"two mismatches, two allowed", {"TCC", "TTT"}, 2, 2, true, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    const auto ref = f.chain({"TTC", "TCA", "CAG", "AGG", "GGC"}, true);
    f.graph.setRefSource(ref.front());
    f.graph.setRefSink(ref.back());
    const auto head = f.chain(c.head, false);
    f.edge(head.back(), ref[3], false);
    DanglingEndRecovery recovery(&f.factory, &f.graph, c.maxMismatches);
    const size_t edges = f.graph.numEdges();
    EXPECT_EQ(recovery.recoverDanglingHead(head.front(), 2, c.minLength), c.joined ? 1 : 0);
    EXPECT_EQ(f.graph.numEdges(), edges + (c.joined ? 1 : 0));
    // dangling path: AGG, then the head vertices upwards; reference path:
    // AGG, CAG, TCA, TTC.
    const std::vector<Vertex> danglingPath = {ref[3], head.back(), head.front()};
    const std::vector<Vertex> referencePath = {ref[3], ref[2], ref[1], ref[0]};
    if (c.joined) {
      EXPECT_TRUE(f.joined(referencePath[size_t(c.fromRef)], danglingPath[size_t(c.toHead)]));
    }
  }
}

TEST(DanglingEndRecoveryTest, HeadExtendedAlongTheReference) {
  // A head CTG right above AGG reads G, then GTC: the mismatch at 2 lies
  // beyond its two-vertex path, so the head is rebuilt from the reference
  // text "TT" + "CTG" as TCT -> CTG -> AGG and TTC joins TCT.
  Fixture f;
  const auto ref = f.chain({"TTC", "TCA", "CAG", "AGG", "GGC"}, true);
  f.graph.setRefSource(ref.front());
  f.graph.setRefSink(ref.back());
  const Vertex head = f.vertex("CTG");
  f.edge(head, ref[3], false, 5);
  DanglingEndRecovery recovery(&f.factory, &f.graph);
  EXPECT_EQ(recovery.recoverDanglingHead(head, 2, 1), 1);
  EXPECT_EQ(f.graph.outDegree(head), 0u);
  EXPECT_EQ(f.graph.inDegree(head), 0u);
  EXPECT_EQ(kmertest::describe(f.graph),
            "TTC TCA CAG AGG GGC CTG CTG TCT | TTC>TCA:3r/3 TCA>CAG:3r/3 CAG>AGG:3r/3 AGG>GGC:3r/3 CTG>AGG:5/1 "
            "TCT>CTG:5/1 TTC>TCT:1/1");
}

TEST(DanglingEndRecoveryTest, ExistingEdgeCountsAsSuccess) {
  Fixture f;
  const auto ref = f.chain({"TTC", "TCA", "CAG", "AGG", "GGC"}, true);
  f.graph.setRefSource(ref.front());
  f.graph.setRefSink(ref.back());
  const auto head = f.chain({"TCA", "TTT"}, false);
  f.edge(head.back(), ref[3], false);
  f.edge(ref[1], head.back(), false);  // the join the head would make
  DanglingEndRecovery recovery(&f.factory, &f.graph);
  const size_t edges = f.graph.numEdges();
  EXPECT_EQ(recovery.recoverDanglingHead(head.front(), 2, 2), 1);
  EXPECT_EQ(f.graph.numEdges(), edges);
  // The sweeps try the same head again and leave the reference ends alone.
  recovery.recoverDanglingTails(2, 2);
  recovery.recoverDanglingHeads(2, 2);
  EXPECT_EQ(f.graph.numEdges(), edges);
}

TEST(DanglingEndRecoveryTest, Errors) {
  Fixture f;
  const auto ref = f.chain({"TTC", "TCA", "CAG"}, true);
  DanglingEndRecovery recovery(&f.factory, &f.graph);
  try {
    recovery.recoverDanglingTail(ref[0], 2, 1);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "recover dangling tail for vertex out-degree > 0");
  }
  DanglingEndRecovery::DanglingMatch m;
  m.cigar = parseCigarString("3M1I");
  try {
    recovery.joinTailToReference(m);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The last cigar is not M");
  }
  m.cigar = parseCigarString("1I3M");
  try {
    recovery.joinHeadToReference(m);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The first Cigar element is not M");
  }
}

TEST(DanglingEndRecoveryTest, HeadWalkIntoACycleEnds) {
  // A head running into a cycle off the reference never reaches it.
  Fixture f;
  const auto ref = f.chain({"TTC", "TCA", "CAG"}, true);
  f.graph.setRefSource(ref.front());
  f.graph.setRefSink(ref.back());
  const auto loop = f.chain({"GGA", "GAT", "ATG"}, false);
  f.edge(loop.back(), loop[1], false);
  DanglingEndRecovery recovery(&f.factory, &f.graph);
  EXPECT_EQ(recovery.recoverDanglingHead(loop.front(), 2, 0), 0);
}

}  // namespace
