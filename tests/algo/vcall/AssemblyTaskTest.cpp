// The assembly task: which assemblers a region runs, the given-allele
// haplotypes and events, and the trimmer settings it chooses.

#include "algo/vcall/AssemblyTask.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MiniRun.h"
#include "algo/assembler/Cigar.h"

namespace {

const std::string kAssemblyTaskRef = hapltest::randomBases(500, 3);

// Records what a task asked for. The local assembler yields the reference
// and (unless told not to) a haplotype with a 2-base insertion after
// position 250; the feature assembler a SNP at 260.
class FakeAssemblers : public RegionAssemblers {
 public:
  bool assembleLocal(const Haplotyper::AssemblyTask&, const Haplotype& ref, const std::vector<Haplotype*>& given,
                     bool multiKmer, int, AssemblyResultSet& result, std::vector<std::string>*) const override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(multiKmer ? "multi-kmer" : "read-threading");
    givenSeen.clear();
    for (const Haplotype* h : given)
      givenSeen.push_back({std::string(h->bases, h->len), cigarToString(h->cigar), h->loc.start, h->loc.end, h->isRef});
    result.add(&ref);
    if (refOnly) return largerKmers;
    std::string bases(ref.bases, 150);
    bases += "TT";
    bases.append(ref.bases + 150, ref.len - 150);
    stored.push_back(bases);
    Haplotype h(stored.back().c_str(), stored.back().size(), ref.loc, false);
    appendCigarOp(h.cigar, 150, kCigarMatch);
    appendCigarOp(h.cigar, 2, kCigarIns);
    appendCigarOp(h.cigar, ref.len - 150, kCigarMatch);
    result.add(&h);
    return largerKmers;
  }
  void assembleFeatures(const Haplotyper::AssemblyTask&, const Haplotype& ref, const FeatureGraphAssemblerParam&, int,
                        AssemblyResultSet& result) const override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("feature-graph");
    result.add(&ref);
    std::string bases(ref.bases, ref.len);
    bases[160] = bases[160] == 'A' ? 'C' : 'A';
    stored.push_back(bases);
    Haplotype h(stored.back().c_str(), ref.len, ref.loc, false);
    appendCigarOp(h.cigar, ref.len, kCigarMatch);
    result.add(&h);
  }

  mutable std::mutex mutex;
  mutable std::vector<std::string> calls;
  struct Seen {
    std::string bases, cigar;
    int32_t start, end;
    bool isRef;
  };
  mutable std::vector<Seen> givenSeen;
  mutable std::deque<std::string> stored;
  bool refOnly = false;
  bool largerKmers = false;  // the read-threading graphs came from the larger sizes
};

// A task over region [200, 300) of a 500-base contig, window [100, 400).
struct TaskFixture {
  explicit TaskFixture(int mode, int depth = 30, int resampleDepth = 10000) {
    param.assemble_mode = mode;
    param.resample_depth = resampleDepth;
    task.region = {"c1", 200, 300};
    task.assemblyWindow = {"c1", 100, 400};
    task.refBases.assign(kAssemblyTaskRef.begin() + 100, kAssemblyTaskRef.begin() + 400);
    task.depth = depth;
    task.param = &param;
    task.metrics = &metrics;
    task.assemblers = &fake;
  }
  Haplotyper::Param param;
  AssemblyMetrics metrics;
  FakeAssemblers fake;
  Haplotyper::AssemblyTask task;
};

TEST(AssemblyTask, ModesChooseTheAssemblers) {
  struct Case {
    int mode;
    int depth;
    bool given;
    bool refOnly;
    std::vector<std::string> calls;
    bool largerKmers = false;
  };
  const Case kCases[] = {
      {0, 30, false, false, {"read-threading"}},
      {1, 30, false, false, {"read-threading"}},
      {1, 10000, false, false, {"feature-graph"}},  // depth at resample_depth
      {2, 30, false, false, {"feature-graph"}},
      {3, 30, false, false, {"read-threading", "feature-graph"}},
      {4, 30, false, false, {"read-threading"}},
      {4, 30, false, true, {"read-threading", "feature-graph"}},  // fewer than 2 haplotypes
      {4, 20000, false, false, {"feature-graph"}},
      {5, 30, false, false, {}},
      {8, 30, false, false, {"multi-kmer"}},
      {9, 30, false, false, {"multi-kmer"}},
      {10, 30, false, false, {"feature-graph"}},
      {2, 30, true, false, {"read-threading"}},   // given alleles: always a graph assembler
      {10, 30, true, false, {"multi-kmer"}},
      {4, 30, true, true, {"read-threading"}},    // no fallback with given alleles
      // Graphs only at sizes past the configured ones: the feature graph adds
      // what their long k-mers could not join, in the default modes.
      {1, 30, false, false, {"read-threading", "feature-graph"}, true},
      {4, 30, false, false, {"read-threading", "feature-graph"}, true},
      {0, 30, false, false, {"read-threading"}, true},
      {1, 30, true, false, {"read-threading"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " depth " << c.depth << " given " << c.given
                                    << " larger k-mers " << c.largerKmers);
    TaskFixture f(c.mode, c.depth);
    f.fake.refOnly = c.refOnly;
    f.fake.largerKmers = c.largerKmers;
    if (c.given) {
      f.task.alleleTexts = {kAssemblyTaskRef.substr(210, 1), "G"};
      varMapAt(f.task.varMap, 210).push_back(
          {-1, makeAllele(f.task.alleleTexts[0].c_str(), 1), makeAllele(f.task.alleleTexts[1].c_str(), 1)});
    }
    f.task.run();
    EXPECT_EQ(f.task.state, 1);
    EXPECT_EQ(f.fake.calls, c.calls);
  }
}

// After graphs of the larger k-mer sizes only, the feature-graph haplotype
// (a SNP at 260) joins the graph's haplotypes when these hold no indel: the
// trimmed list has the reference and the SNP haplotype; beside the graph's
// insertion haplotype nothing is added.
TEST(AssemblyTask, LostSubstitutionsComeFromTheFeatureGraph) {
  for (bool insertion : {false, true}) {
    SCOPED_TRACE(insertion);
    TaskFixture f(1);
    f.fake.refOnly = !insertion;
    f.fake.largerKmers = true;
    f.task.run();
    ASSERT_EQ(f.task.haplotypes.size(), 2u);
    bool snp = false;
    for (const auto& h : f.task.haplotypes) snp |= !h->isRef && h->len == f.task.haplotypes.front()->len;
    EXPECT_EQ(snp, !insertion);
  }
}

TEST(AssemblyTask, GivenAllelesWidenTheTrimmerReach) {
  // The insertion at 250 pads by 150: the trimmer may reach 25 past the
  // region, or 300 (the whole window) when the region has given alleles.
  for (bool given : {false, true}) {
    SCOPED_TRACE(given);
    TaskFixture f(0);
    if (given) {
      f.task.alleleTexts = {kAssemblyTaskRef.substr(280, 1), kAssemblyTaskRef[280] == 'A' ? "C" : "A"};
      varMapAt(f.task.varMap, 280).push_back(
          {-1, makeAllele(f.task.alleleTexts[0].c_str(), 1), makeAllele(f.task.alleleTexts[1].c_str(), 1)});
    }
    f.task.run();
    EXPECT_EQ(f.task.trimmedRegion.begin, 200u);
    EXPECT_EQ(f.task.trimmedRegion.end, 300u);
    EXPECT_EQ(f.task.paddedRegion.begin, given ? 100u : 175u);
    EXPECT_EQ(f.task.paddedRegion.end, given ? 400u : 325u);
    EXPECT_EQ(f.task.haplotypes.size(), 2u);
  }
}

TEST(AssemblyTask, GivenAlleleHaplotypesAndEvents) {
  TaskFixture f(0);
  f.fake.refOnly = true;
  auto add = [&](uint32_t pos, const std::string& ref, const std::string& alt) {
    f.task.alleleTexts.push_back(ref);
    const Allele r = makeAllele(f.task.alleleTexts.back().c_str(), static_cast<int>(ref.size()));
    f.task.alleleTexts.push_back(alt);
    const Allele a = alt.empty() ? kEmptyAllele : makeAllele(f.task.alleleTexts.back().c_str(), static_cast<int>(alt.size()));
    varMapAt(f.task.varMap, pos).push_back({-1, r, a});
  };
  add(210, kAssemblyTaskRef.substr(210, 3), kAssemblyTaskRef.substr(210, 1));        // deletion of 2
  add(220, kAssemblyTaskRef.substr(220, 1), kAssemblyTaskRef.substr(220, 1) + "GG");  // insertion of 2
  add(230, kAssemblyTaskRef.substr(230, 2), "AC");                         // same length
  add(240, kAssemblyTaskRef.substr(240, 1), "");                           // no usable alternate
  add(398, kAssemblyTaskRef.substr(398, 5), "A");                          // runs past the window end
  f.task.run();
  const auto& given = f.fake.givenSeen;
  ASSERT_EQ(given.size(), 3u);
  EXPECT_EQ(given[0].cigar, "111M2D187M");
  EXPECT_EQ(given[0].bases, kAssemblyTaskRef.substr(100, 111) + kAssemblyTaskRef.substr(213, 187));
  EXPECT_EQ(given[1].cigar, "121M2I179M");
  EXPECT_EQ(given[1].bases, kAssemblyTaskRef.substr(100, 121) + "GG" + kAssemblyTaskRef.substr(221, 179));
  EXPECT_EQ(given[2].cigar, "300M");
  EXPECT_EQ(given[2].bases, kAssemblyTaskRef.substr(100, 130) + "AC" + kAssemblyTaskRef.substr(232, 168));
  for (const auto& h : given) {
    EXPECT_EQ(h.start, 100);
    EXPECT_EQ(h.end, 400);
    EXPECT_FALSE(h.isRef);
  }
  // The trimmer saw the four events (the empty alternate's among them): the
  // trimmed region spans from the first to the last.
  EXPECT_EQ(f.task.trimmedRegion.begin, 200u);
  EXPECT_EQ(f.task.trimmedRegion.end, 300u);
}

TEST(AssemblyTask, AnEmptyRegionAssemblesNothing) {
  TaskFixture f(0);
  f.task.region = {"c1", 300, 300};
  f.task.run();
  EXPECT_EQ(f.task.state, 1);
  EXPECT_TRUE(f.fake.calls.empty());
  EXPECT_TRUE(f.task.haplotypes.empty());
}

}  // namespace
