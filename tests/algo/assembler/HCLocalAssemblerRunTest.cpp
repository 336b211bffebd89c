/*
 * Runs the local assembler on simulated regions and small hand-made read lists, and compares
 * haplotypes, graph statuses and k-mer sizes with known answers. For simulated regions, assemble()
 * turns the simulator's clips into a read list, runs the assembly and leaves reference, list and
 * result in an Assembly, from which a test can build single graphs again. The choice of sizes is
 * tested by a subclass that replaces createGraph. Other tests call single steps directly, such as
 * pruning or turning paths into haplotypes.
 */
#include "algo/assembler/HCLocalAssembler.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "GraphTestUtil.h"
#include "KmerGraphTestUtil.h"
#include "RegionSimulator.h"
#include "algo/assembler/AssemblyGraphCleaning.h"

namespace {

using regionsim::RegionSimulator;
using regionsim::Variant;
using regionsim::describe;
using regionsim::events;
using regionsim::expectedEvents;

// Keeps the inputs with the result, since createGraph is called on them again after the run.
// Members are destroyed in reverse order, so the result goes before the reference.
struct Assembly {
  std::unique_ptr<Haplotype> ref;
  std::unique_ptr<GRAPH::ReadSequenceList> list;
  AssemblyResultSet result;
};

// addReads needs the reference haplotype and the run needs both. The assembler stays with the
// caller, who sets kmerSizes before or calls createGraph afterwards.
void assemble(const RegionSimulator& sim, Assembly& out, HCLocalAssembler& assembler) {
  assembler.minBaseQuality = 10;
  out.ref = sim.refHaplotype();
  out.list = assembler.addReads(sim.clips(), *out.ref, {}, nullptr, 10);
  assembler.runLocalAssembly_(*out.list, *out.ref, out.result);
}

// Every vertex lies on a path from the reference source to the sink, and
// none is without edges.
void expectCleanGraph(GRAPH::SeqGraph& g) {
  const GRAPH::Vertex source = g.getReferenceSourceVertex();
  const GRAPH::Vertex sink = g.getReferenceSinkVertex();
  ASSERT_NE(source, GRAPH::NULL_Vertex);
  ASSERT_NE(sink, GRAPH::NULL_Vertex);
  std::set<GRAPH::Vertex> fromSource, toSink;
  std::vector<GRAPH::Vertex> stack = {source};
  while (!stack.empty()) {
    GRAPH::Vertex v = stack.back();
    stack.pop_back();
    // A vertex can be pushed once for each edge leading to it. The failed insert drops repeats, so
    // the walk ends even on a cyclic graph.
    if (!fromSource.insert(v).second) continue;
    for (const auto& e : g.outEdges(v)) stack.push_back(e.target);
  }
  stack = {sink};
  while (!stack.empty()) {
    GRAPH::Vertex v = stack.back();
    stack.pop_back();
    if (!toSink.insert(v).second) continue;
    for (const auto& e : g.inEdges(v)) stack.push_back(e.source);
  }
  for (GRAPH::Vertex v : g.vertices()) {
    EXPECT_TRUE(fromSource.count(v) && toSink.count(v)) << g[v].sequence;
    // A lone vertex that is source and sink at once would pass the reachability check above; its
    // degree sum of 0 fails here.
    EXPECT_GT(g.inDegree(v) + g.outDegree(v), 0u);
  }
}

TEST(HCLocalAssemblerRunTest, SimulatedRegionsAssembleTheirTrueHaplotypes) {
  struct Case {
    const char* label;
    int length;
    std::vector<Variant> variants;
    int homopolymerAt, repeatAt;
  };
  // A variant is position, reference bases and alternative bases; an indel shares its first base,
  // so ATTGCATGCAA to A removes 11 - 1 = 10 bases. The last two numbers go to randomReference, -1
  // where the case wants no homopolymer or repeat.
  const Case cases[] = {
      {"het SNP", 300, {{150, "C", "T"}}, -1, -1},
      {"insertion of 1", 350, {{170, "A", "AG"}}, -1, -1},
      {"insertion of 5", 400, {{200, "A", "ATTGCA"}}, -1, -1},
      {"insertion of 10", 450, {{220, "A", "ACCGTTAGGC"}}, -1, -1},
      {"deletion of 1", 300, {{140, "AG", "A"}}, -1, -1},
      {"deletion of 5", 400, {{190, "ACCGTA", "A"}}, -1, -1},
      {"deletion of 10", 500, {{250, "ATTGCATGCAA", "A"}}, -1, -1},
      {"two SNPs 4 apart", 350, {{160, "C", "G"}, {164, "A", "T"}}, -1, -1},
      {"SNP and deletion 10 apart", 400, {{180, "C", "A"}, {190, "AGT", "A"}}, -1, -1},
      {"homopolymer deletion", 400, {{200, "AA", "A"}}, 195, -1},
      {"homopolymer insertion", 400, {{200, "A", "AAA"}}, 195, -1},
      {"tandem repeat unit deleted", 400, {{200, "GCAG", "G"}}, -1, 198},
      {"tandem repeat unit inserted", 400, {{200, "G", "GCAG"}}, -1, 198},
  };
  // Counts through all 13 * 2 * 2 = 52 combinations, so each has its own fixed seeds: 100 to 151
  // for the reference, 7 to 58 for the simulator.
  int seed = 0;
  for (const Case& c : cases) {
    for (double errors : {0.0, 0.01}) {
      for (int depth : {30, 100}) {
        SCOPED_TRACE(std::string(c.label) + " errors " + std::to_string(errors) + " depth " + std::to_string(depth));
        std::string ref = regionsim::randomReference(c.length, uint32_t(100 + seed), c.homopolymerAt, c.repeatAt);
        RegionSimulator sim(ref, regionsim::onReference(ref, c.variants), depth, errors, uint32_t(7 + seed++));
        HCLocalAssembler assembler;
        Assembly a;
        assemble(sim, a, assembler);
        const Haplotype* found = nullptr;
        for (const Haplotype* h : a.result.haplotypes())
          if (std::string(h->bases, h->len) == sim.alt()) found = h;
        ASSERT_NE(found, nullptr) << describe(a.result);
        EXPECT_EQ(events(*found, *a.result.haplotypes()[0]), expectedEvents(sim)) << describe(a.result);
        EXPECT_TRUE(a.result.haplotypes()[0]->isRef);

        // The graphs handed to the path search are clean.
        for (int k : assembler.kmerSizes) {
          auto r = assembler.createGraph(*a.list, *a.ref, k, false, false);
          // A rejected size gives null and status 0 comes without a graph, so status 2 is required
          // before dereferencing it.
          if (r && r->status == 2) expectCleanGraph(*r->graph);
        }
      }
    }
  }
}

TEST(HCLocalAssemblerRunTest, SameResultForRepeatedRunsAndThreads) {
  RegionSimulator sim(regionsim::randomReference(400, 77), {{150, "C", "T"}, {260, "ACGTA", "A"}}, 60, 0.01, 9);
  // Sized up front: each run writes its own slot, so the threads need no lock and the vector never
  // reallocates under them.
  std::vector<std::string> results(6);
  auto run = [&](size_t i) {
    HCLocalAssembler assembler;
    Assembly a;
    assemble(sim, a, assembler);
    results[i] = describe(a.result);
  };
  run(0);
  run(1);
  std::vector<std::thread> threads;
  // Runs 0 and 1 are sequential, runs 2 to 5 may overlap. They share sim, which assemble takes as
  // const; the assembler is local to each run.
  for (size_t i = 2; i < results.size(); ++i) threads.emplace_back(run, i);
  for (auto& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, results[0]);
}

// Records the k-mer sizes tried and rejects them all but acceptAt (with a
// result without graph).
class RejectingAssembler : public HCLocalAssembler {
 public:
  std::unique_ptr<GRAPH::AssemblyResult> createGraph(const GRAPH::ReadSequenceList&, const Haplotype&, int k,
                                                     bool skipComplexityTest, bool allowRepeats) override {
    tries.emplace_back(k, skipComplexityTest, allowRepeats);
    // Status 0 with a null graph marks acceptance without building anything. The default acceptAt
    // of 0 equals none of the sizes tried, so all are rejected.
    return k == acceptAt ? std::make_unique<GRAPH::AssemblyResult>(0, nullptr) : nullptr;
  }
  std::vector<std::tuple<int, bool, bool>> tries;
  int acceptAt = 0;
};

TEST(HCLocalAssemblerRunTest, FallbackSizes) {
  const std::string refBases(100, 'A');
  Haplotype ref(refBases.c_str(), refBases.size(), GenomeLoc{0, 100, "c1"}, true);
  GRAPH::ReadSequenceList list(10, 10);
  {
    RejectingAssembler a;
    AssemblyResultSet result;
    a.runLocalAssembly_(list, ref, result);
    // The default sizes 10 and 25 come first. When both fail, the size rises by 10 from 35 to 85,
    // and the last attempt alone skips the complexity test and allows repeats.
    const std::vector<std::tuple<int, bool, bool>> expected = {
        {10, false, false}, {25, false, false}, {35, false, false}, {45, false, false},
        {55, false, false}, {65, false, false}, {75, false, false}, {85, true, true}};
    EXPECT_EQ(a.tries, expected);
    EXPECT_EQ(result.haplotypes().size(), 1u);
    EXPECT_FALSE(a.usedLargerKmers);  // nothing came of any size
  }
  // 25 is a default size and leaves usedLargerKmers false; 45 is reached after 35 fails and sets
  // it. No size is tried after the accepted one in either case.
  for (int acceptAt : {25, 45}) {
    SCOPED_TRACE(acceptAt);
    RejectingAssembler a;
    a.acceptAt = acceptAt;
    AssemblyResultSet result;
    a.runLocalAssembly_(list, ref, result);
    EXPECT_EQ(std::get<0>(a.tries.back()), acceptAt);
    EXPECT_EQ(a.usedLargerKmers, acceptAt > 25);
  }
  {
    RejectingAssembler a;
    a.allowLowComplexityGraphs = true;
    AssemblyResultSet result;
    a.runLocalAssembly_(list, ref, result);
    // The complexity test is skipped from the first size on, and no larger size is tried although
    // both defaults were rejected.
    const std::vector<std::tuple<int, bool, bool>> expected = {{10, true, false}, {25, true, false}};
    EXPECT_EQ(a.tries, expected);
  }
}

TEST(HCLocalAssemblerRunTest, ShortReferences) {
  // 30 bases with sizes 40 and 50: two status-0 results, no fallback, the
  // reference alone.
  RegionSimulator sim(regionsim::randomReference(30, 5), {}, 30, 0.0, 1, 20);
  HCLocalAssembler assembler;
  assembler.kmerSizes = {40, 50};
  Assembly a;
  assemble(sim, a, assembler);
  EXPECT_EQ(a.result.haplotypes().size(), 1u);
  // The limit is the reference length: 30 bases hold 30 - 31 + 1 = 0 k-mers of size 31, hence
  // status 0 and no graph, but one of size 30, enough for status 2.
  auto r = assembler.createGraph(*a.list, *a.ref, 31, false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_FALSE(r->graph);
  r = assembler.createGraph(*a.list, *a.ref, 30, false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 2);
}

TEST(HCLocalAssemblerRunTest, CycleAtOneSizeOnly) {
  // A read that joins the end of the window to its start closes a cycle at
  // k = 10 (its halves match reference 10-mers) but not at 25.
  const std::string ref = regionsim::randomReference(200, 41);
  // The list is handed bare pointers into these strings. Appending to a deque leaves existing
  // elements in place, so the earlier pointers stay valid.
  std::deque<std::string> texts;
  GRAPH::ReadSequenceList list(10, 0);
  list.push("ref", kUnnamedSample, ref.c_str(), 0, int32_t(ref.size()), 1, true);
  static const char sample[] = "S";
  for (int i = 0; i < 3; ++i) {
    // Bases 170-189 followed by 10-29. Each half holds 20 - 10 + 1 = 11 reference 10-mers, so the
    // read leads from late in the reference back to its start. A 25-mer fits in neither half: all
    // 40 - 25 + 1 = 16 of them span the join.
    texts.push_back(ref.substr(170, 20) + ref.substr(10, 20));
    list.push("wrap", sample, texts.back().c_str(), 0, 40, 1, false);
  }
  Haplotype refHap(ref.c_str(), ref.size(), GenomeLoc{0, 200, "c1"}, true);
  HCLocalAssembler assembler;
  EXPECT_FALSE(assembler.createGraph(list, refHap, 10, false, false));
  auto r25 = assembler.createGraph(list, refHap, 25, false, false);
  ASSERT_TRUE(r25);
  EXPECT_EQ(r25->status, 2);
}

TEST(HCLocalAssemblerRunTest, SingleCleanedVertexGainsAnEmptySink) {
  const std::string ref = regionsim::randomReference(60, 8);
  GRAPH::ReadSequenceList list(10, 0);
  list.push("ref", kUnnamedSample, ref.c_str(), 0, 60, 1, true);
  Haplotype refHap(ref.c_str(), ref.size(), GenomeLoc{0, 60, "c1"}, true);
  HCLocalAssembler assembler;
  auto r = assembler.createGraph(list, refHap, 10, false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 2);
  // The reference alone is one unbranched path, merged into a single vertex of 60 bases; the empty
  // vertex gives it a separate sink. The count is asserted first because vs[0] and vs[1] are
  // indexed below.
  ASSERT_EQ(r->graph->numVertices(), 2u);
  const auto vs = r->graph->vertices();
  EXPECT_EQ((*r->graph)[vs[0]].sequence, ref);
  EXPECT_EQ((*r->graph)[vs[1]].sequence, "");
  const GRAPH::Edge e = r->graph->findEdge(vs[0], vs[1]);
  ASSERT_TRUE(e.valid());
  EXPECT_TRUE((*r->graph)[e].isRef);
  EXPECT_EQ((*r->graph)[e].multiplicity, 0);
}

TEST(HCLocalAssemblerRunTest, PruneLowWeightChains) {
  // Reference TTACCGGAA (k 3); a branch CGG -> GGT -> GTT from the reads.
  struct Case {
    const char* label;
    int branchReads;
    int pruneFactor;
    bool branchKept;
  };
  const Case cases[] = {
      {"one read, factor 2: branch and its vertices removed", 1, 2, false},
      {"two reads, factor 2: kept", 2, 2, true},
      {"one read, factor 0: nothing pruned", 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string ref = "TTACCGGAA";
    GRAPH::ReadSequenceList list(1, 0);
    list.push("ref", kUnnamedSample, ref.c_str(), 0, 9, 1, true);
    static const char branch[] = "ACCGGTT";
    static const char sample[] = "S";
    // The read shares ACC, CCG and CGG with the reference and leaves it at CGG. The edges to GGT
    // and GTT therefore rest on 1 or 2 reads, against a factor of 2 or 0.
    for (int i = 0; i < c.branchReads; ++i) list.push("r", sample, branch, 0, 7, 1, false);
    GRAPH::KMerFactory factory;
    int counter = 0;
    GRAPH::ReadSequenceKmerGraphBuilder builder(&factory, &list, 3, false, 1, false);
    auto g = builder.buildGraph(&counter, 0);
    GRAPH::pruneLowWeightChains(c.pruneFactor, *g);
    const std::string text = kmertest::describe(*g);
    EXPECT_EQ(text.find("GGT") != std::string::npos, c.branchKept) << text;
    EXPECT_NE(text.find("GGA>GAA"), std::string::npos) << text;  // reference edges stay however weak
  }
}

TEST(HCLocalAssemblerRunTest, RemovePathsNeedsBothReferenceEnds) {
  graphtest::TestGraph t;
  t.add("ACG");
  t.add("CGT");
  // The single edge is not a reference edge, so neither vertex can serve as reference source or
  // sink.
  t.edge(0, 1, 3, false);
  try {
    GRAPH::removePathsNotConnectedToRef(t.g());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "must have ref source and sink");
  }
}

// Candidates of the reference with one changed base each, in a given path
// order.
std::vector<GRAPH::HaplotypeInfo> snpPaths(const std::string& ref, const std::vector<int>& positions) {
  std::vector<GRAPH::HaplotypeInfo> paths;
  for (int p : positions) {
    GRAPH::HaplotypeInfo h;
    h.seq = ref;
    // The base always changes and the length never does: A becomes C, anything else A. Each p must
    // lie inside ref.
    h.seq[size_t(p)] = h.seq[size_t(p)] == 'A' ? 'C' : 'A';
    h.score = -1;
    paths.push_back(h);
  }
  return paths;
}

TEST(HCLocalAssemblerRunTest, AddHaplotypesFromPaths) {
  const std::string ref = regionsim::randomReference(120, 12);
  Haplotype refHap(ref.c_str(), ref.size(), GenomeLoc{0, 120, "c1"}, true);
  refHap.cigar = {makeCigarElement(120, kCigarMatch)};
  struct Case {
    const char* label;
    int count;
    bool sortedOrder;
  };
  // The two cases lie either side of the switch: 16 distinct candidates keep path order, 17 come
  // out sorted. With the duplicate added below, the calls get 17 and 18 paths, so the duplicate
  // must not add a haplotype.
  for (const Case& c : {Case{"16 candidates, path order", 16, false}, Case{"17 candidates, sorted batch", 17, true}}) {
    SCOPED_TRACE(c.label);
    std::vector<int> positions;
    for (int i = 0; i < c.count; ++i) positions.push_back(100 - 5 * i);  // later paths sort earlier
    auto paths = snpPaths(ref, positions);
    paths.push_back(paths[3]);  // a duplicate
    HCLocalAssembler assembler;
    AssemblyResultSet result;
    result.add(&refHap);
    assembler.addHaplotypesFromPaths(paths, refHap, 10, result);
    ASSERT_EQ(result.haplotypes().size(), size_t(c.count) + 1);
    std::vector<std::string> got;
    for (size_t i = 1; i < result.haplotypes().size(); ++i) {
      const Haplotype* h = result.haplotypes()[i];
      got.emplace_back(h->bases, h->len);
      EXPECT_EQ(cigarToString(h->cigar), "120M");
      EXPECT_EQ(h->score, -1);
    }
    std::vector<std::string> expected;
    for (const auto& p : paths) expected.push_back(p.seq);
    // Takes off the duplicate, which was appended last; this has to happen before the sort moves
    // it.
    expected.pop_back();
    if (c.sortedOrder) std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }

  // A candidate that needs a soft clip (it lacks the first 200 of 300
  // reference bases), one equal to the reference and a reference path.
  const std::string longRef = regionsim::randomReference(300, 12);
  Haplotype longHap(longRef.c_str(), longRef.size(), GenomeLoc{0, 300, "c1"}, true);
  std::vector<GRAPH::HaplotypeInfo> paths(3);
  paths[0].seq = longRef.substr(200);
  paths[1].seq = longRef;
  paths[2].seq = snpPaths(longRef, {50})[0].seq;
  paths[2].isRef = true;
  HCLocalAssembler assembler;
  AssemblyResultSet result;
  result.add(&longHap);
  assembler.addHaplotypesFromPaths(paths, longHap, 10, result);
  // paths[2] alone joins the reference: paths[0] would need a clip and paths[1] repeats a
  // haplotype already in the result. The isRef mark on paths[2] does not keep it out.
  ASSERT_EQ(result.haplotypes().size(), 2u);
  EXPECT_EQ(std::string(result.haplotypes()[1]->bases, 300), paths[2].seq);
  EXPECT_EQ(cigarToString(result.haplotypes()[1]->cigar), "300M");

  const std::string shortRef = ref.substr(0, 29);
  Haplotype shortHap(shortRef.c_str(), 29, GenomeLoc{0, 29, "c1"}, true);
  AssemblyResultSet shortResult;
  shortResult.add(&shortHap);
  // The candidate has one substitution, like those accepted above, but against a reference of 29
  // bases nothing is added and the reference stays alone.
  assembler.addHaplotypesFromPaths(snpPaths(shortRef, {10}), shortHap, 10, shortResult);
  EXPECT_EQ(shortResult.haplotypes().size(), 1u);
}

}  // namespace
