/*
 * Checks how a reference and sample reads are threaded into a k-mer graph. Input collects the
 * sequences, build() runs the builder with a k and options, and the finished graph is turned into
 * a string of vertices and weighted edges for comparison. Fixed cases cover repeats, weights,
 * sample grouping, errors and k-mer evidence. A closing random test compares the builder with a
 * simple map-based graph on input without repeated k-mers, where both must agree on vertices,
 * multiplicities, reference flags and pruning values.
 */
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "KmerGraphTestUtil.h"

namespace {

using GRAPH::KMerFactory;
using GRAPH::ReadSequenceKmerGraphBuilder;
using GRAPH::ReadSequenceList;
using GRAPH::SeqKmerGraph;
using kmertest::describe;

// Samples are told apart by the address of their name, not by its text, so tests must pass these
// constants and not write the literal again.
const char* const kSampleA = "A";
const char* const kSampleB = "B";

// Sequences for one build; texts are kept alive here.
struct Input {
  // A deque leaves its existing elements in place on push_back, so the c_str() pointers handed to
  // the list stay valid while further sequences are added. In a vector, short strings would move.
  std::deque<std::string> texts;
  ReadSequenceList list{1, 0};

  void ref(const std::string& bases) { add("ref", kUnnamedSample, bases, 1, true); }
  void read(const std::string& bases, const char* sample = kSampleA, int weight = 1, const char* name = "read") {
    add(name, sample, bases, weight, false);
  }
  void add(const char* name, const char* sample, const std::string& bases, int weight, bool isRef) {
    texts.push_back(bases);
    list.push(name, sample, texts.back().c_str(), 0, int32_t(bases.size()), weight, isRef);
  }
};

// The factory is declared first and so destroyed last, after the graph and the builder, which was
// given its address. The builder also receives a pointer to the Input's list, so declare the Input
// before the Built.
struct Built {
  KMerFactory factory;
  int counter = 0;
  std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
  std::unique_ptr<SeqKmerGraph> graph;
};

// plain chooses buildPlainGraph, which folds repeated k-mers into one vertex. buildGraph instead
// gives up on a repeat in the reference unless allowRepeats is set.
void build(const Input& in, int k, Built& out, bool plain = false, int capacity = 1, bool allowRepeats = false,
           bool startAtKnownVertexOnly = false) {
  out.builder = std::make_unique<ReadSequenceKmerGraphBuilder>(&out.factory, &in.list, k, startAtKnownVertexOnly,
                                                               capacity, allowRepeats);
  out.graph = plain ? out.builder->buildPlainGraph(&out.counter, 0) : out.builder->buildGraph(&out.counter, 0);
}

TEST(KmerGraphBuilderTest, Cases) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, const char*>> sequences;  // first is the reference ("" sample)
    int k;
    int capacity;
    bool allowRepeats;
    std::string expected;  // "null" for no graph
  };
  // Vertices come first, with a + on those whose k-mer isn't treated as repeated, then edges as
  // source>target:multiplicity, an r for reference edges, and /pruning value. The read CCGGTT
  // starts at CCG and adds 1 to its own three edges and to the k - 1 = 2 edges leading up to CCG.
  // GTAGTACCGG contains GTA twice, so it is threaded from TAG. With capacity 1, two reads of A and
  // one of B give 3/2, the larger sample count; with capacity 2, five reads of one sample still
  // give 5/1.
  const Case cases[] = {
      {"repeated reference k-mer: no graph", {{"ACGTACGTT", ""}}, 3, 1, false, "null"},
      {"repeated reference k-mer allowed: a vertex per occurrence", {{"ACGTACGTT", ""}}, 3, 1, true,
       "ACG CGT GTA+ TAC+ ACG CGT GTT+ | ACG>CGT:1r/1 CGT>GTA:1r/1 GTA>TAC:1r/1 TAC>ACG:1r/1 ACG>CGT:1r/1 "
       "CGT>GTT:1r/1"},
      {"read inside the reference: weight on reference edges, two before its start",
       {{"AACCGGTTAC", ""}, {"CCGGTT", kSampleA}}, 3, 1, false,
       "AAC+ ACC+ CCG+ CGG+ GGT+ GTT+ TTA+ TAC+ | AAC>ACC:2r/1 ACC>CCG:2r/1 CCG>CGG:2r/1 CGG>GGT:2r/1 "
       "GGT>GTT:2r/1 GTT>TTA:1r/1 TTA>TAC:1r/1"},
      {"read starts at its first unique k-mer", {{"TTACCGGAA", ""}, {"GTAGTACCGG", kSampleA}}, 3, 1, false,
       "TTA+ TAC+ ACC+ CCG+ CGG+ GGA+ GAA+ TAG+ AGT+ GTA | TTA>TAC:1r/1 TAC>ACC:2r/1 ACC>CCG:2r/1 "
       "CCG>CGG:2r/1 CGG>GGA:1r/1 GGA>GAA:1r/1 TAG>AGT:1/1 AGT>GTA:1/1 GTA>TAC:1/1"},
      {"read of exactly k bases threads nothing", {{"TTACCGG", ""}, {"GGG", kSampleA}}, 3, 1, false,
       "TTA+ TAC+ ACC+ CCG+ CGG+ | TTA>TAC:1r/1 TAC>ACC:1r/1 ACC>CCG:1r/1 CCG>CGG:1r/1"},
      {"heap with capacity 1: sample maxima", {{"TTACCGGAA", ""}, {"ACCGGTT", kSampleA}, {"ACCGGTT", kSampleA},
                                               {"ACCGGTT", kSampleB}}, 3, 1, false,
       "TTA+ TAC+ ACC+ CCG+ CGG+ GGA+ GAA+ GGT+ GTT+ | TTA>TAC:4r/2 TAC>ACC:4r/2 ACC>CCG:4r/2 CCG>CGG:4r/2 "
       "CGG>GGA:1r/1 GGA>GAA:1r/1 CGG>GGT:3/2 GGT>GTT:3/2"},
      {"heap with capacity 2: five reads of one sample", {{"TTACCGGAA", ""}, {"ACCGGTT", kSampleA},
                                                          {"ACCGGTT", kSampleA}, {"ACCGGTT", kSampleA},
                                                          {"ACCGGTT", kSampleA}, {"ACCGGTT", kSampleA}},
       3, 2, false,
       "TTA+ TAC+ ACC+ CCG+ CGG+ GGA+ GAA+ GGT+ GTT+ | TTA>TAC:6r/1 TAC>ACC:6r/1 ACC>CCG:6r/1 CCG>CGG:6r/1 "
       "CGG>GGA:1r/1 GGA>GAA:1r/1 CGG>GGT:5/1 GGT>GTT:5/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Input in;
    for (const auto& s : c.sequences) {
      // The empty sample text marks the reference here; it is compared by content and not passed
      // on as a sample.
      if (std::string(s.second).empty()) {
        in.ref(s.first);
      } else {
        in.read(s.first, s.second);
      }
    }
    Built b;
    build(in, c.k, b, false, c.capacity, c.allowRepeats);
    EXPECT_EQ(b.graph ? describe(*b.graph) : "null", c.expected);
  }
}

TEST(KmerGraphBuilderTest, ReferenceEndsGivenAllelesAndShortReads) {
  Input in;
  in.ref("TTACCGGAA");
  // The allele has weight 1000 and the same sample key as the reference, so both count as one
  // sample: an edge they share has 1 + 1000 for multiplicity and for pruning. It begins at TAC,
  // where just one edge, TTA>TAC, is left to credit backwards.
  in.add("activeAllele", kUnnamedSample, "TACCGG", 1000, false);
  in.read("TT");  // shorter than k: dropped before interning
  in.read("GCG");  // exactly k: interned, threads nothing
  Built b;
  build(in, 3, b);
  ASSERT_TRUE(b.graph);
  EXPECT_EQ(describe(*b.graph),
            "TTA+ TAC+ ACC+ CCG+ CGG+ GGA+ GAA+ | TTA>TAC:1001r/1001 TAC>ACC:1001r/1001 ACC>CCG:1001r/1001 "
            "CCG>CGG:1001r/1001 CGG>GGA:1r/1 GGA>GAA:1r/1");
  EXPECT_EQ(b.factory.size(), 8u);  // seven reference k-mers and GCG
  EXPECT_EQ(b.graph->refSourceKmer, 0);
  EXPECT_EQ(b.graph->refSinkKmer, 6);
  EXPECT_EQ(kmertest::kmerText(*b.graph, b.graph->refSource()), "TTA");
  EXPECT_EQ(kmertest::kmerText(*b.graph, b.graph->refSink()), "GAA");
  EXPECT_TRUE(b.builder->built());
  // Seven vertices were created. GCG was interned but got no vertex, so the factory holds one more
  // entry than the graph.
  EXPECT_EQ(b.counter, 7);
}

TEST(KmerGraphBuilderTest, Errors) {
  Input empty;
  KMerFactory factory;
  // The constructor itself must refuse a k below 1, before a build is tried.
  for (int k : {0, -3}) {
    try {
      ReadSequenceKmerGraphBuilder builder(&factory, &empty.list, k, false, 1, false);
      FAIL() << "accepted k " << k;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bad minkKmerSize");
    }
  }

  Input twoRefs;
  twoRefs.ref("TTACCGG");
  twoRefs.ref("GGATTCA");
  Built b;
  try {
    build(twoRefs, 3, b);
    FAIL() << "second reference accepted";
  } catch (const std::runtime_error& e) {
    // TTACCGG has five 3-mers, which take vertices 0 to 4, so the second reference starts at
    // vertex 5 with GGA.
    EXPECT_EQ(std::string(e.what()), "Found two refSources! prev: 0, new: 5 MV_5_GGA");
  }

  Input readFirst;
  readFirst.read("ACGTT", kSampleA);
  // The reference is listed under a named sample so that the read's group is threaded before it.
  // ACG, CGT and GTT become vertices 0 to 2, the reference opens with TAC as vertex 3, and its
  // next k-mer ACG then hits a vertex that came from a read.
  readFirst.add("ref", kSampleB, "TACGTTA", 1, true);
  Built c;
  try {
    build(readFirst, 3, c);
    FAIL() << "reference merged";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "unique vertex merged into the reference graph MV_3_TAC -> MV_0_ACG");
  }

  Input noCapacity;
  noCapacity.ref("TTACCGG");
  Built d;
  // The trailing 0 is the capacity: room for no sample count is refused with an exception.
  EXPECT_THROW(build(noCapacity, 3, d, false, 0), std::runtime_error);
}

TEST(KmerGraphBuilderTest, PlainBuildFoldsRepeatsIntoACycle) {
  Input in;
  // The same sequence gives no graph in the first case above. Here ACG>CGT is walked twice and
  // gets 2r/2, and TAC>ACG closes the cycle.
  in.ref("ACGTACGTT");
  Built b;
  build(in, 3, b, true);
  ASSERT_TRUE(b.graph);
  EXPECT_EQ(describe(*b.graph),
            "ACG+ CGT+ GTA+ TAC+ GTT+ | ACG>CGT:2r/2 CGT>GTA:1r/1 GTA>TAC:1r/1 TAC>ACG:1r/1 CGT>GTT:1r/1");
  EXPECT_TRUE(b.graph->hasCycle());
}

TEST(KmerGraphBuilderTest, SampleGroupsByPointer) {
  Input in;
  in.ref("TTACCGGAA");
  // A named array has storage of its own, whereas two equal literals may share one address.
  static const char otherA[] = "A";  // the same text at another address
  in.read("ACCGG", kSampleA);
  in.read("ACCGG", otherA);
  in.read("ACCGG", kSampleA);
  Built b;
  build(in, 3, b);
  const auto& groups = b.builder->sampleGroups();
  // Group 0 belongs to the unnamed sample of the reference. The first and third read share a group
  // although another sample came between them.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[1].sampleKey, kSampleA);
  EXPECT_EQ(groups[1].kmerSequences.size(), 2u);
  EXPECT_EQ(groups[2].sampleKey, otherA);
}

TEST(KmerGraphBuilderTest, CollectKmerEvidence) {
  Input in;
  in.ref("TTACCGGAA");
  in.texts.push_back("GGTACCGG");
  // The window is 2 to 8 within the text. GGT at 0 and GTA at 1 still enter the factory, which is
  // why find() succeeds for GGT below.
  in.list.push("r", kSampleA, in.texts.back().c_str(), 2, 8, 1, false);  // positions before 2 not recorded
  Built b;
  build(in, 3, b, true);
  // Maps a k-mer index to a node, with -1 for k-mers of no interest. It needs one slot for each
  // k-mer in the factory, so size it after the build.
  std::vector<int32_t> toNode(b.factory.size(), -1);
  const int64_t tac = b.factory.find("TAC", 3);
  const int64_t ggt = b.factory.find("GGT", 3);
  ASSERT_GE(tac, 0);
  ASSERT_GE(ggt, 0);
  toNode[size_t(tac)] = 0;
  toNode[size_t(ggt)] = 1;
  // Two groups times two nodes. Entries lie group by group, so node n of group g is at 2 * g + n:
  // the read's TAC, node 0 of group 1, is found at index 2.
  std::deque<GRAPH::KmerThreadingInfo> evidence(4);
  b.builder->collectKmerEvidence(toNode, evidence, 2);
  ASSERT_EQ(evidence[0].occurrences.size(), 1u);  // TAC on the reference at 1
  EXPECT_EQ(evidence[0].occurrences[0].position, 1);
  EXPECT_TRUE(evidence[0].occurrences[0].sequence->isRef);
  EXPECT_TRUE(evidence[1].occurrences.empty());
  ASSERT_EQ(evidence[2].occurrences.size(), 1u);  // TAC in the read at 2
  EXPECT_EQ(evidence[2].occurrences[0].position, 2);
  EXPECT_TRUE(evidence[3].occurrences.empty());  // GGT only at read position 0
}

TEST(KmerGraphBuilderTest, NonAcgtBasesNeverTakeAnotherKmersIndex) {
  // Both reads follow ACCG with a base outside A, C, G and T: each must get
  // the index of its own text, whatever was seen first.
  Input in;
  in.ref("TTACCGGAA");
  in.read("ACCGN");
  in.read("ACCGR");
  in.read("accgR");  // lower case reads like upper case
  Built b;
  build(in, 4, b);
  const int64_t n = b.factory.find("CCGN", 4);
  const int64_t r = b.factory.find("CCGR", 4);
  ASSERT_GE(n, 0);
  ASSERT_GE(r, 0);
  EXPECT_NE(n, r);
  // Group 1 holds the reads, after the reference's group 0. With k = 4 a five-base read has two
  // k-mers, and kmerIds[1] is the one that ends in the unusual base.
  const auto& seqs = b.builder->sampleGroups()[1].kmerSequences;
  ASSERT_EQ(seqs.size(), 3u);
  EXPECT_EQ(seqs[0].kmerIds[1], uint64_t(n));
  EXPECT_EQ(seqs[1].kmerIds[1], uint64_t(r));
  EXPECT_EQ(seqs[2].kmerIds[1], uint64_t(r));
  EXPECT_EQ(seqs[2].kmerIds[0], seqs[1].kmerIds[0]);
}

// A de Bruijn graph keyed by k-mer text, built by the same rules for
// repeat-free sequences: one vertex per distinct k-mer, a read starts at
// its first k-mer and credits up to k - 1 edges before it while each vertex
// on the way has exactly one in-edge from a vertex ending in the right base;
// the pruning multiplicity is the largest per-sample count.
struct NaiveGraph {
  // Weight is kept in total and by sample address, since multiplicity needs the sum over samples
  // while pruning needs the largest single sample.
  struct EdgeInfo {
    int multiplicity = 0;
    bool isRef = false;
    std::map<const void*, int> perSample;
  };
  // Ordered containers make describe() independent of insertion order, so that it can be compared
  // with sortedDescription().
  std::set<std::string> vertices;
  std::map<std::pair<std::string, std::string>, EdgeInfo> edges;

  void thread(const std::string& s, const void* sample, int weight, bool isRef, int k) {
    std::vector<std::string> kmers;
    for (size_t p = 0; p + size_t(k) <= s.size(); ++p) kmers.push_back(s.substr(p, size_t(k)));
    // A read with fewer than two k-mers has no edge to add and leaves no vertex either. The
    // reference is exempt and must be at least k bases long, since kmers[0] is read next.
    if (!isRef && kmers.size() < 2) return;
    vertices.insert(kmers[0]);
    if (!isRef) {
      std::string v = kmers[0];
      // Runs before the read adds its own edges, so it sees what earlier sequences left. Going
      // back from the first k-mer, the single predecessor must end in the base at offset: for CCG,
      // first a vertex ending in C (offset 1), then another ending in C (offset 0). A fork, a
      // missing predecessor or another base ends the walk.
      for (int offset = k - 2; offset >= 0; --offset) {
        std::vector<std::string> in;
        for (const auto& e : edges)
          if (e.first.second == v) in.push_back(e.first.first);
        if (in.size() != 1 || in[0].back() != kmers[0][size_t(offset)]) break;
        EdgeInfo& info = edges[{in[0], v}];
        info.multiplicity += weight;
        info.perSample[sample] += weight;
        v = in[0];
      }
    }
    for (size_t i = 1; i < kmers.size(); ++i) {
      vertices.insert(kmers[i]);
      EdgeInfo& info = edges[{kmers[i - 1], kmers[i]}];
      info.multiplicity += weight;
      info.isRef |= isRef;
      info.perSample[sample] += weight;
    }
  }

  std::string describe() const {
    std::string out;
    for (const auto& v : vertices) out += v + " ";
    out += "|";
    for (const auto& e : edges) {
      int prune = 0;
      // The maximum matches a builder with capacity 1, the default of build() and the value used
      // in the comparison.
      for (const auto& s : e.second.perSample) prune = std::max(prune, s.second);
      out += " " + e.first.first + ">" + e.first.second + ":" + std::to_string(e.second.multiplicity) +
             (e.second.isRef ? "r" : "") + "/" + std::to_string(prune);
    }
    return out;
  }
};

// Names vertices by their k-mer text and drops their numbers. Two vertices with the same k-mer
// would merge in the set, so this suits graphs without repeats.
std::string sortedDescription(const SeqKmerGraph& g) {
  std::set<std::string> vs;
  for (GRAPH::Vertex v : g.vertices()) vs.insert(kmertest::kmerText(g, v));
  std::map<std::pair<std::string, std::string>, std::string> es;
  for (const GRAPH::Edge& e : g.edges())
    es[{kmertest::kmerText(g, e.source), kmertest::kmerText(g, e.target)}] =
        std::to_string(g[e].multiplicity) + (g[e].isRef ? "r" : "") + "/" +
        std::to_string(GRAPH::pruningMultiplicity(g[e]));
  std::string out;
  for (const auto& v : vs) out += v + " ";
  out += "|";
  for (const auto& e : es) out += " " + e.first.first + ">" + e.first.second + ":" + e.second;
  return out;
}

TEST(KmerGraphBuilderTest, EqualsNaiveDeBruijnOnRepeatFreeInput) {
  std::mt19937 rng(21);
  int compared = 0;
  uint64_t lastFactorySize = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // The last rounds intern more k-mers than the factory first reserves.
    const int length = round < 55 ? 80 : 1500;
    const int readCount = round < 55 ? 12 : 200;
    const int k = round < 55 ? 8 : 14;
    std::string ref;
    for (int i = 0; i < length; ++i) ref += "ACGT"[rng() % 4];
    Input in;
    in.ref(ref);
    const int samples = 1 + round % 2;
    for (int r = 0; r < readCount; ++r) {
      // Starts lie between 1 and length - 30 and reads have at most 29 bases, so a read stays
      // inside the reference and skips its first base.
      const size_t from = 1 + rng() % uint32_t(length - 30);
      std::string read = ref.substr(from, 15 + rng() % 15);
      if (rng() % 2) read[rng() % read.size()] = "ACGT"[rng() % 4];
      in.read(read, (samples == 2 && r % 2) ? kSampleB : kSampleA);
    }
    // Only repeat-free inputs whose reads never meet the reference's first
    // k-mer (which no other sequence may join).
    bool repeatFree = true;
    for (const std::string& t : in.texts) {
      std::set<std::string> seen;
      for (size_t p = 0; p + k <= t.size(); ++p) repeatFree &= seen.insert(t.substr(p, k)).second;
    }
    // A substitution can still produce the reference's first k-mer in a read, so this is checked
    // on the finished texts. Index 0 is the reference itself.
    for (size_t i = 1; i < in.texts.size(); ++i) repeatFree &= in.texts[i].find(ref.substr(0, k)) == std::string::npos;
    if (!repeatFree) continue;
    ++compared;
    Built b;
    build(in, k, b);
    ASSERT_TRUE(b.graph);
    // Keeps the size from the last round that was compared. A reference of 1500 bases without
    // repeats has 1500 - 14 + 1 = 1487 k-mers of its own, well over 1024.
    lastFactorySize = b.factory.size();
    NaiveGraph naive;
    // Threading order: the reference's group, then samples in first-seen order.
    naive.thread(ref, kUnnamedSample, 1, true, k);
    // The order must match the builder's, because the backward credit depends on the edges already
    // present. Read 0 belongs to sample A, so A is seen first.
    for (const char* sample : {kSampleA, kSampleB})
      for (const ReadSequence& s : in.list.sequences)
        if (!s.isRef && s.sample == sample) naive.thread(std::string(s.bases, size_t(s.stop)), sample, 1, false, k);
    EXPECT_EQ(sortedDescription(*b.graph), naive.describe());
  }
  // Rounds with unsuitable input are skipped, so this makes sure that more than 40 of the 60 were
  // compared.
  EXPECT_GT(compared, 40);
  EXPECT_GT(lastFactorySize, 1024u);  // past the first reservation of the factory
}

}  // namespace
