#include "algo/assembler/KmerPathGraphBuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using GRAPH::HaplotypeInfo;
using GRAPH::KmerPathGraph;

// A hand-made source graph with sequences for its evidence.
struct Source {
  KmerPathGraph g;
  std::deque<std::string> texts;
  std::deque<ReadSequence> sequences;

  explicit Source(int k) { g.k = k; }
  int node(bool onRef) {
    const int i = g.addKmer();
    g.kmers[size_t(i)].onRef = onRef;
    return i;
  }
  int path(int a, int b, const std::string& seq, bool isRef) {
    std::string s = seq;
    return g.addPath(a, b, s, isRef);
  }
  const ReadSequence* sequence(const std::string& bases, bool isRef) {
    texts.push_back(bases);
    ReadSequence s;
    s.bases = texts.back().c_str();
    s.start = 0;
    s.stop = int32_t(bases.size());
    s.isRef = isRef;
    s.name = isRef ? "ref" : "read";
    sequences.push_back(s);
    return &sequences.back();
  }
  // The k-mer of `node` occurs in `s` at `pos`.
  void occurs(int node, const ReadSequence* s, int pos) {
    GRAPH::PathKmer& v = g.kmers[size_t(node)];
    int32_t& id = s->isRef ? v.refEvidence : v.readEvidence;
    if (id < 0) id = g.allocateThreadingInfo(g.k);
    g.evidence[size_t(id)].occurrences.push_back({s, pos});
  }
};

std::string found(KmerPathGraph& g) {
  std::vector<HaplotypeInfo> out;
  g.findPaths(out, false);
  std::vector<std::string> texts;
  for (const auto& h : out) texts.push_back(h.seq + (h.isRef ? ",R" : ""));
  std::sort(texts.begin(), texts.end());
  std::string s;
  for (const auto& t : texts) s += t + " ";
  return s;
}

TEST(KmerPathGraphBuildTest, TwoByTwoJunctionLinksOnlySpannedPairs) {
  // Junction ACG (k 3): in-paths a1 (..TACG, read) and a2 (..CACG, reference),
  // out-paths b1 (ACGT.., reference) and b2 (ACGA.., read). A read spells
  // TACGA, the reference CACGT; a read starting at ACG adds no link.
  Source s(3);
  const int a1s = s.node(false), a2s = s.node(true), j = s.node(true), b1e = s.node(true), b2e = s.node(false);
  s.path(a1s, j, "TTACG", false);
  s.path(a2s, j, "GGCACG", true);
  s.path(j, b1e, "ACGTA", true);
  s.path(j, b2e, "ACGAT", false);
  s.g.ref_source = a2s;
  s.g.ref_sink = b1e;
  s.occurs(j, s.sequence("TACGA", false), 1);
  s.occurs(j, s.sequence("CACGT", true), 1);
  s.occurs(j, s.sequence("ACGTA", false), 0);
  KmerPathGraph t;
  std::vector<HaplotypeInfo> fragments;
  GRAPH::fixupKmerPathGraph(s.g, t, fragments, true, false, true);
  EXPECT_EQ(t.k, 4);
  EXPECT_EQ(found(t), "GGCACGTA,R TTACGAT ");
  EXPECT_TRUE(fragments.empty());
  // The read starting at the junction counts on the outgoing side only.
  const int bStart = t.paths[2].start;  // b1's new start node
  ASSERT_GE(t.kmers[size_t(bStart)].readEvidence, 0);
  EXPECT_EQ(t.evidence[size_t(t.kmers[size_t(bStart)].readEvidence)].occurrences.size(), 1u);
}

TEST(KmerPathGraphBuildTest, ForcedLinksAtASingleSidedJunction) {
  for (bool forced : {true, false}) {
    SCOPED_TRACE(forced);
    Source s(3);
    const int r0 = s.node(true), r1 = s.node(true);
    s.path(r0, r1, "GGGGGG", true);
    s.g.ref_source = r0;
    s.g.ref_sink = r1;
    const int a = s.node(false), j = s.node(false);
    const int b1 = s.node(false), b2 = s.node(false), b3 = s.node(false);
    s.path(a, j, "TTACG", false);
    s.path(j, b1, "ACGTA", false);
    s.path(j, b2, "ACGAT", false);
    s.path(j, b3, "ACGCT", false);
    KmerPathGraph t;
    std::vector<HaplotypeInfo> fragments;
    GRAPH::fixupKmerPathGraph(s.g, t, fragments, false, false, forced);
    EXPECT_EQ(found(t), forced ? "GGGGGG,R TTACGAT TTACGCT TTACGTA " : "ACGAT ACGCT ACGTA GGGGGG,R TTACG ");
  }
}

TEST(KmerPathGraphBuildTest, ShortPathBecomesOneVertexAndAFragment) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    Source s(3);
    const int r0 = s.node(true), r1 = s.node(true);
    s.path(r0, r1, "GGGGGG", true);
    s.g.ref_source = r0;
    s.g.ref_sink = r1;
    const int c = s.node(false), d = s.node(false);
    s.path(c, d, "ACGT", false);  // k + 1 bases: one vertex, no link
    KmerPathGraph t;
    std::vector<HaplotypeInfo> fragments;
    GRAPH::fixupKmerPathGraph(s.g, t, fragments, keep, false, true);
    EXPECT_EQ(found(t), "GGGGGG,R ");
    ASSERT_EQ(fragments.size(), keep ? 1u : 0u);
    if (keep) {
      EXPECT_EQ(fragments[0].seq, "ACGT");
      EXPECT_FALSE(fragments[0].isRef || fragments[0].atRefStart || fragments[0].atRefEnd);
    }
    int valid = 0;
    for (const auto& v : t.kmers) valid += v.notValid ? 0 : 1;
    EXPECT_EQ(valid, 2);
  }
}

TEST(KmerPathGraphBuildTest, EvidenceRecordsAndTopology) {
  KmerPathGraph g;
  g.k = 5;
  EXPECT_EQ(g.allocateThreadingInfo(5), 0);
  EXPECT_EQ(g.allocateThreadingInfo(5), 1);
  EXPECT_EQ(g.allocateThreadingInfo(5), 2);
  g.evidence[2].occurrences.push_back({nullptr, 3});
  g.reset(6);
  EXPECT_EQ(g.k, 6);
  EXPECT_EQ(g.allocateThreadingInfo(6), 2);  // the last record first, emptied
  EXPECT_TRUE(g.evidence[2].occurrences.empty());
  EXPECT_EQ(g.evidence[2].kmerSize, 6);
  EXPECT_EQ(g.allocateThreadingInfo(6), 1);
  EXPECT_EQ(g.allocateThreadingInfo(6), 0);
  EXPECT_EQ(g.allocateThreadingInfo(6), 3);  // all in use: a new one

  // A reference-only graph cannot change below the largest size; a vertex
  // with paths on both sides can change at the next size.
  const int a = g.addKmer(), b = g.addKmer();
  std::string seq = "ACGTACGTAC";
  g.addPath(a, b, seq, true);
  EXPECT_EQ(g.nextTopologyChange(40), 40);
  const int c = g.addKmer();
  seq = "TACGTAC";
  g.addPath(b, c, seq, false);
  EXPECT_EQ(g.nextTopologyChange(40), 6);
}

// The path strings of a graph, without empty ones, sorted.
std::set<std::string> pathStrings(KmerPathGraph& g) {
  std::vector<HaplotypeInfo> out;
  g.findPaths(out, false);
  std::set<std::string> s;
  for (const auto& h : out)
    if (!h.seq.empty()) s.insert(h.seq);
  return s;
}

// Error-free reads tiling both haplotypes of a region with SNPs and short
// indels: growing the path graph size by size spells the same paths as a
// fresh plain build at each size.
TEST(KmerPathGraphBuildTest, GrowingEqualsFreshBuilds) {
  std::mt19937 rng(17);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::string ref;
    for (int i = 0; i < 300; ++i) ref += "ACGT"[rng() % 4];
    std::string alt = ref;
    alt[100] = alt[100] == 'A' ? 'C' : 'A';
    alt.erase(150, 3);
    alt.insert(200, "TTG");
    alt[230] = alt[230] == 'G' ? 'T' : 'G';
    std::deque<std::string> reads;
    for (const std::string* hap : {&ref, &alt})
      for (size_t p = 0; p + 90 <= hap->size(); p += 3) reads.push_back(hap->substr(p, 90));
    GRAPH::ReadSequenceList list(1, 0);
    list.push("ref", kUnnamedSample, ref.c_str(), 0, int32_t(ref.size()), 1, true);
    static const char sample[] = "S";
    for (const std::string& r : reads) list.push("r", sample, r.c_str(), 0, int32_t(r.size()), 1, false);

    const int k0 = 15;
    auto convert = [&](int k, KmerPathGraph& out) {
      GRAPH::KMerFactory factory;
      int counter = 0;
      GRAPH::ReadSequenceKmerGraphBuilder builder(&factory, &list, k, false, 1, true);
      auto graph = builder.buildPlainGraph(&counter, 0);
      GRAPH::convertKmerGraphToKmerPathGraph(factory, *graph, out, builder);
    };
    KmerPathGraph a, b;
    convert(k0, a);
    KmerPathGraph* current = &a;
    KmerPathGraph* other = &b;
    std::vector<HaplotypeInfo> fragments;
    for (int k = k0 + 1; k <= k0 + 8; ++k) {
      SCOPED_TRACE(k);
      ASSERT_FALSE(current->hasLoop());
      GRAPH::fixupKmerPathGraph(*current, *other, fragments, false, false, false);
      std::swap(current, other);
      KmerPathGraph fresh;
      convert(k, fresh);
      fresh.mergeLinearPaths();
      EXPECT_EQ(pathStrings(*current), pathStrings(fresh));
      EXPECT_EQ(pathStrings(*current).count(alt), 1u);
    }
  }
}

}  // namespace
