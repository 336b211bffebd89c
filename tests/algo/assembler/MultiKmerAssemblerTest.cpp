#include "algo/assembler/MultiKmerAssembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "RegionSimulator.h"
#include "SamFixture.h"
#include "algo/assembler/ClipDownsampling.h"

namespace {

using regionsim::RegionSimulator;
using regionsim::Variant;

KmerCoverageModel callerModel() {
  KmerCoverageModel model;
  model.init(10, 2, 0.25, 1e-9, 80);
  return model;
}

TEST(MultiKmerAssemblerTest, EstimateParameter) {
  struct Case {
    int32_t minDp, length;
    int32_t minDepth;  // of the model
    int32_t kmer, prune;
  };
  const Case cases[] = {
      {100, 150, 100, 20, 2},   // size 25 fails its check: prune factor untouched
      {300, 150, 100, 90, 4},   // lambda 30: Poisson quantile
      {1000, 150, 100, 90, 15}, // lambda 100: normal quantile 43, capped
      {99, 150, 100, 10, 2},    // below the model's depth: nothing changes
      {300, 16, 100, 10, 3},    // 0.6 x 16 below the size: only the prune factor (lambda 28)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.minDp) + " " + std::to_string(c.length));
    MultiKmerAssembler a(10);
    KmerCoverageModel model;
    model.af = 0.25;
    model.zScore = 6.0;
    model.minDepth = c.minDepth;
    a.setCoverageModel(model, c.minDp);
    a.pruneFactor = 2;
    a.estimateParameter(c.length);
    EXPECT_EQ(a.minKmerSize, c.kmer);
    EXPECT_EQ(a.pruneFactor, c.prune);
  }
  // The caller's model reaches the same depth threshold.
  EXPECT_EQ(callerModel().minDepth, 100);
}

TEST(MultiKmerAssemblerTest, SelectionOnlyAboveTheLimitAndBelowTheWork) {
  struct Case {
    size_t candidates, sequences;
    bool thinned;
  };
  const Case cases[] = {
      {16, 1, false}, {16, 1000000, false}, {17, 1, true}, {17, 5882352, true}, {17, 5882353, false}, {0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.candidates) + " x " + std::to_string(c.sequences));
    EXPECT_EQ(MultiKmerAssembler::selectsByCoverage(c.candidates, c.sequences, 16), c.thinned);
  }
}

struct Region {
  std::unique_ptr<Haplotype> ref;
  std::unique_ptr<GRAPH::ReadSequenceList> list;
  std::vector<ReadClip> clips;
  std::vector<double> activity;
  AssemblyResultSet result;
};

// The sequences of the simulated region (all clips, or downsampled to
// depth 1000), with activity 0 everywhere; maxKmerSize raised as the run
// would.
void prepare(const RegionSimulator& sim, MultiKmerAssembler& a, Region& run, bool downsample) {
  run.ref = sim.refHaplotype();
  if (downsample) {
    downsampleReadClips(sim.clips(), run.clips, int32_t(run.ref->len), 1000);
  } else {
    run.clips = sim.clips();
  }
  run.activity.assign(run.ref->len, 0.0);
  run.list = a.addReads(run.clips, *run.ref, {}, nullptr, 10, run.activity);
  a.maxKmerSize = std::max(a.maxKmerSize, run.list->maxLength);
}

// The caller's order: coverage model, downsampling, sequences, run.
void assemble(const RegionSimulator& sim, MultiKmerAssembler& a, Region& run, int depth) {
  a.setCoverageModel(callerModel(), std::min(depth, 1000));
  a.minBaseQuality = 10;
  prepare(sim, a, run, true);
  a.runLocalAssembly_(*run.list, *run.ref, run.result);
}

TEST(MultiKmerAssemblerTest, SimulatedRegionsAssembleTheirTrueHaplotypes) {
  struct Case {
    const char* label;
    int length;
    std::vector<Variant> variants;
    int homopolymerAt, repeatAt;
  };
  const Case cases[] = {
      {"het SNP", 300, {{150, "C", "T"}}, -1, -1},
      {"insertion of 5", 400, {{200, "A", "ATTGCA"}}, -1, -1},
      {"deletion of 10", 500, {{250, "ATTGCATGCAA", "A"}}, -1, -1},
      {"two SNPs 4 apart", 350, {{160, "C", "G"}, {164, "A", "T"}}, -1, -1},
      {"SNP and deletion 10 apart", 400, {{180, "C", "A"}, {190, "AGT", "A"}}, -1, -1},
      {"homopolymer deletion", 400, {{200, "AA", "A"}}, 195, -1},
      {"tandem repeat unit inserted", 400, {{200, "G", "GCAG"}}, -1, 198},
  };
  // An error rate of 0.3% (all qualities 30): at 1% and depth 100 the
  // same error recurs often enough to outlast pruning at factor 2, and the
  // error haplotypes crowd the true one out of the 16 kept.
  int seed = 0;
  for (const Case& c : cases) {
    for (bool coalign : {false, true}) {
      for (int depth : {30, 100}) {
        SCOPED_TRACE(std::string(c.label) + (coalign ? " co-aligned" : "") + " depth " + std::to_string(depth));
        const std::string ref = regionsim::randomReference(c.length, uint32_t(300 + seed), c.homopolymerAt, c.repeatAt);
        RegionSimulator sim(ref, regionsim::onReference(ref, c.variants), depth, 0.003, uint32_t(40 + seed++));
        MultiKmerAssembler a(10);
        a.coalignHap = coalign;
        Region run;
        assemble(sim, a, run, depth);
        ASSERT_FALSE(run.result.haplotypes().empty());
        EXPECT_TRUE(run.result.haplotypes()[0]->isRef);
        const Haplotype* found = nullptr;
        for (const Haplotype* h : run.result.haplotypes()) {
          EXPECT_EQ(cigarQueryLength(h->cigar), int64_t(h->len)) << h->toString(false);
          if (std::string(h->bases, h->len) == sim.alt()) found = h;
        }
        ASSERT_NE(found, nullptr) << regionsim::describe(run.result);
        EXPECT_EQ(regionsim::events(*found, *run.result.haplotypes()[0]), regionsim::expectedEvents(sim))
            << regionsim::describe(run.result);
      }
    }
  }
}

// The number in the warning of a refused graph.
int refusedBranching(const std::string& log) {
  std::smatch m;
  static const std::regex kWarning("failed to assemble chr1:[0-9-]+ due to big non_path_vertex_num ([0-9]+)");
  return std::regex_search(log, m, kWarning) ? std::stoi(m[1]) : -1;
}

TEST(MultiKmerAssemblerTest, BranchingVertexGuard) {
  const std::string ref = regionsim::randomReference(300, 5);
  RegionSimulator sim(ref, regionsim::onReference(ref, {{150, "C", "T"}}), 40, 0.0, 3);
  auto build = [&](int32_t limit, int& status) {
    MultiKmerAssembler a(10);
    a.maxNonPathVertexNum = limit;
    Region run;
    prepare(sim, a, run, false);
    testing::internal::CaptureStderr();
    status = a.buildKmerPathGraph(*run.list, *run.ref).status;
    return refusedBranching(testing::internal::GetCapturedStderr());
  };
  int status = -1;
  const int n = build(0, status);
  ASSERT_GT(n, 2);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(build(n, status), -1);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(build(n - 1, status), n);
  EXPECT_EQ(status, 0);
}

TEST(MultiKmerAssemblerTest, ReferenceOnlyResults) {
  // Read segments longer than the reference: nothing to build.
  RegionSimulator shortRef(regionsim::randomReference(30, 5), {}, 30, 0.0, 1, 20);
  {
    MultiKmerAssembler a(10);
    Region run;
    prepare(shortRef, a, run, false);
    run.list->maxLength = 31;
    a.runLocalAssembly_(*run.list, *run.ref, run.result);
    ASSERT_EQ(run.result.haplotypes().size(), 1u);
    EXPECT_TRUE(run.result.haplotypes()[0]->isRef);
  }
  // A homopolymer keeps its cycle at every size: the growth stops short of
  // the reference length and the search still runs.
  const std::string poly(60, 'A');
  RegionSimulator sim(poly, {}, 30, 0.0, 1, 25);
  MultiKmerAssembler a(10);
  Region run;
  prepare(sim, a, run, false);
  KmerPathAssemblyResult built = a.buildKmerPathGraph(*run.list, *run.ref);
  ASSERT_EQ(built.status, 2);
  EXPECT_LT(built.graph->k, 60);
  MultiKmerAssembler b(10);
  b.runLocalAssembly_(*run.list, *run.ref, run.result);
  EXPECT_TRUE(run.result.haplotypes()[0]->isRef);
}

TEST(MultiKmerAssemblerTest, AddReadsActivityTraceAndNoCallCleaning) {
  // Reference at 100; the read differs from it at position 110 (read
  // offset 10) and 120 (offset 20).
  const std::string ref = "ACGTACGTTGCAGGCTTACGATCGATGCAAGT";
  const std::string read = "ACGTACGTTGGAGGCTTACGCTCGATGCAA";
  samfixture::SamReads reads;
  reads.add("r1 0 c1 101 60 30M * 0 0 " + read + " *");
  const std::vector<ReadClip> clips = reads.clips(100, 132);
  Haplotype h(ref.c_str(), ref.size(), GenomeLoc{100, int32_t(100 + ref.size()), "chr1"}, true);
  std::vector<double> activity(ref.size(), 95.0);
  activity[20] = 10.0;  // the position of the second difference: not confidently reference
  activity[3] = -0.5;   // an active position

  struct Case {
    bool clean;
    const char* segments;
  };
  const Case cases[] = {{false, "0-30 "}, {true, "0-10 11-30 "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clean);
    MultiKmerAssembler a(5);
    a.cleanNocallBase = c.clean;
    a.activityThreshold = c.clean ? 90.0 : 0.0;
    char* text = nullptr;
    size_t size = 0;
    FILE* trace = open_memstream(&text, &size);
    auto list = a.addReads(clips, h, {}, trace, 5, activity);
    std::fclose(trace);
    std::string segments;
    for (const ReadSequence& s : list->sequences)
      if (!s.isRef) segments += std::to_string(s.start) + "-" + std::to_string(s.stop) + " ";
    EXPECT_EQ(segments, c.segments);
    const std::string dump(text, size);
    std::free(text);
    EXPECT_NE(dump.find("sorted read clips : \nactive locus in active region:\n103:-0.500000 "), std::string::npos)
        << dump;
    EXPECT_EQ(dump.find("120:10.000000 ") != std::string::npos, c.clean) << dump;
  }
}

}  // namespace
