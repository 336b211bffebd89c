// The local assembly of a region: which assemblers run for assemble_mode,
// the region depth and given alleles (and the feature-graph fallback), the
// given alleles as haplotypes, and the first trace line.

#include "algo/calling/RegionAssembly.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "base/Profile.h"

namespace {

// Zero-based start of the test window, which spans 1000 to 1200 half-open. Base i of the reference
// string lies at 1000 + i, so the SNP at index 100 is at position 1100.
const int32_t kRegionAssemblyStart = 1000;

// The same seed gives the same bases on every platform: the output of mt19937 is fixed by the
// standard, and the plain modulo avoids the library distributions, whose results are not.
std::string randomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Owns the storage behind a set of reads. The reads point into bases, quals and cigars, and the
// clips point into reads, so the object must stay in place while they are in use. Call tile() once
// per object: a second call could move the reads under the clips already made.
struct AssemblyRegion {
  std::string ref = randomBases(200, 7);
  std::unique_ptr<Haplotype> refHaplotype;
  std::vector<std::string> bases;
  std::vector<std::vector<uint32_t>> cigars;
  // One array serves every read, since each is exactly 60 bases long.
  std::vector<uint8_t> quals = std::vector<uint8_t>(60, 35);
  std::vector<Read> reads;
  std::vector<ReadClip> clips;

  AssemblyRegion() {
    GenomeLoc loc;
    loc.start = kRegionAssemblyStart;
    loc.end = kRegionAssemblyStart + static_cast<int32_t>(ref.size());
    loc.contig = "c1";
    refHaplotype.reset(new Haplotype(ref.c_str(), ref.size(), loc, true));
    refHaplotype->cigar = parseCigarString("200M");
  }
  // Reads of 60 bases every 5 bases; every other one carries T at 100 when
  // variant (the reference there is not T).
  void tile(bool variant) {
    std::string alt = ref;
    // The substitute always differs from the reference: T becomes G, anything else becomes T.
    // AssemblersRunAsPlanned picks its given allele by the same rule, so the two must change
    // together.
    alt[100] = alt[100] == 'T' ? 'G' : 'T';
    // Starts run from 0 to 140, which makes 29 reads. The 12 starting at 45 to 100 cover index
    // 100, and the 6 with odd i among them (45, 55, ... 95) show the variant.
    for (int32_t s = 0, i = 0; s + 60 <= 200; s += 5, ++i) bases.push_back((variant && i % 2 ? alt : ref).substr(s, 60));
    // Sized in full before the loop, because each clip keeps the address of its read and later
    // growth would leave it dangling.
    reads.resize(bases.size());
    // A single 60M operation in the BAM packing: the length above the low four bits, and operation
    // 0 for M.
    cigars.assign(bases.size(), {60u << 4});
    for (size_t i = 0; i < bases.size(); ++i) {
      Read& r = reads[i];
      r.name = "r";
      r.seq = bases[i].c_str();
      r.qual = quals.data();
      r.len = 60;
      r.mapq = 60;
      r.start = static_cast<uint32_t>(kRegionAssemblyStart) + 5 * static_cast<uint32_t>(i);
      r.end = r.start + 60;
      r.cigar = cigars[i].data();
      r.ncigar = 1;
      // The clip takes the whole read, bases 0 to 60 with its full reference span, so nothing is
      // trimmed.
      clips.push_back(ReadClip{&r, 0, 60, r.start, r.end, nullptr, 0, 0, 0, 0});
    }
  }
};

// The result keeps a pointer to kmers, so the caller's vector must outlive it; a temporary would
// not do.
RegionAssembly settings(int mode, const std::vector<int32_t>& kmers) {
  RegionAssembly s;
  s.assembleMode = mode;
  s.resampleDepth = 100;
  s.kmerSizes = &kmers;
  s.featureFallback = mode == 4;
  // Static because the returned settings point to it after this function has ended.
  static const FeatureGraphAssemblerParam fg;
  s.featureGraph = &fg;
  return s;
}

TEST(RegionAssembly, StrategyTable) {
  const std::vector<int32_t> kmers{10, 25};
  struct Case {
    int mode;
    int32_t depth;  // resample_depth is 100
    bool given;
    bool local, features, fallback, multiKmer;
  };
  // Depths 99 and 100 sit on either side of the resample depth: modes 1, 4 and 12 use the local
  // assembler below it and the feature graph from it on. Given alleles override that, as in mode 4
  // at depth 100, though the fallback flag stays set in the plan.
  const Case cases[] = {
      {0, 500, false, true, false, false, false},
      {1, 99, false, true, false, false, false},
      {1, 100, false, false, true, false, false},
      {4, 99, false, true, false, true, false},  // falls back on at most one haplotype
      {4, 100, false, false, true, true, false},
      {2, 10, false, false, true, false, false},
      {3, 10, false, true, true, false, false},
      {2, 10, true, true, false, false, false},  // given alleles: read threading alone
      {3, 10, true, true, false, false, false},
      {4, 100, true, true, false, true, false},
      {12, 99, false, true, false, false, true},  // multi-k-mer, never a fallback
      {12, 100, false, false, true, false, true},
      {5, 10, false, false, false, false, false},
      {6, 10, false, false, false, false, false},
      {7, 10, false, false, false, false, false},
      {13, 10, false, false, false, false, true},
      {16, 10, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " depth " + std::to_string(c.depth) + (c.given ? " given" : ""));
    const AssemblyPlan p = regionAssemblyPlan(settings(c.mode, kmers), c.depth, c.given);
    EXPECT_EQ(c.local, p.local);
    EXPECT_EQ(c.features, p.features);
    EXPECT_EQ(c.fallback, p.fallback);
    EXPECT_EQ(c.multiKmer, p.multiKmer);
  }
}

// The assemblers as they run on a region: the haplotypes they leave and
// whether the feature graph ran (its timer's calls).
TEST(RegionAssembly, AssemblersRunAsPlanned) {
  const std::vector<int32_t> kmers{10, 25};
  // The counter is shared by all rows, so each row compares its value before and after the run
  // instead of expecting an absolute count.
  ProfileCounter* fg = getProfileCounter("fg_assemble");
  struct Case {
    int mode;
    int32_t depth;
    bool variant;  // half the reads carry a SNP
    bool given;
    bool haplotypes;  // some come back
    bool featureGraph;
  };
  const Case cases[] = {
      {5, 10, true, false, false, false},
      {6, 10, true, false, false, false},
      {7, 10, true, false, false, false},
      {15, 10, true, false, false, false},
      {17, 10, true, false, false, false},
      {0, 10, true, false, true, false},
      {4, 10, true, false, true, false},   // two haplotypes: no fallback
      {4, 10, false, false, true, true},   // the reference alone: fallback
      {4, 100, true, false, true, true},   // at resample_depth: the feature graph alone
      {12, 10, false, false, true, false}, // multi-k-mer: no fallback
      {2, 10, true, true, true, false},    // given alleles: read threading, no feature graph
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " depth " + std::to_string(c.depth) + (c.variant ? " variant" : "") +
                 (c.given ? " given" : ""));
    AssemblyRegion r;
    r.tile(c.variant);
    // Passed to assembleRegion in every row. Without given alleles it is empty, and the rows
    // expecting the feature graph need an empty map to count as none.
    VarMap given;
    const char* altBase = r.ref[100] == 'T' ? "G" : "T";
    if (c.given) varMapAt(given, kRegionAssemblyStart + 100).push_back({-1, Allele{r.ref.c_str() + 100, 1, 0}, Allele{altBase, 1, 0}});
    AssemblyResultSet result;
    const uint64_t before = fg->calls.load();
    // The depth comes from the row, not from the reads: the same tiling stands for depth 10 and
    // depth 100.
    assembleRegion(settings(c.mode, kmers), {"c1", kRegionAssemblyStart, kRegionAssemblyStart + 200}, *r.refHaplotype, r.clips, result, c.depth, 0,
                   &given);
    EXPECT_EQ(c.haplotypes, !result.haplotypes().empty());
    EXPECT_EQ(c.featureGraph, fg->calls.load() > before);
    // Half the covering reads carry the SNP, so the reference and at least one alternate haplotype
    // must come back.
    if (c.variant && c.haplotypes) {
      EXPECT_GE(result.haplotypes().size(), 2u);
    }
  }
}

TEST(RegionAssembly, GivenAllelesAsHaplotypes) {
  const std::string ref = "ACGTACGTAC";  // 100 .. 110
  GenomeLoc loc;
  loc.start = 100;
  loc.end = 110;
  loc.contig = "c1";
  Haplotype refHaplotype(ref.c_str(), ref.size(), loc, true);
  struct Case {
    const char* name;
    uint32_t pos;
    const char* refAllele;
    const char* alt;
    const char* bases;  // "" for no haplotype
    const char* cigar;
    size_t events;
  };
  // Positions count from 100. For the insertion, T at 103 is index 3: ACG, then TAA, then the
  // remaining ACGTAC, with the anchor T counted in 4M. The allele past the end would cover 108 to
  // 111, beyond the reference's end at 110, and leaves neither event nor haplotype.
  const Case cases[] = {
      {"snp", 102, "G", "T", "ACTTACGTAC", "10M", 1},
      {"insertion", 103, "T", "TAA", "ACGTAAACGTAC", "4M2I6M", 1},
      {"deletion", 101, "CGT", "C", "ACACGTAC", "2M2D6M", 1},
      // A deletion ending at the last base keeps a trailing M of length 0.
      {"deletion at the end", 107, "TAC", "T", "ACGTACGT", "8M2D0M", 1},
      {"past the end", 108, "ACG", "A", "", "", 0},
      {"no alternate", 102, "G", "", "", "", 1},  // an event for the trimming only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VarMap given;
    // The alleles hold raw pointers into these strings, so they must live until the haplotypes are
    // built.
    const std::string refAllele = c.refAllele, alt = c.alt;
    varMapAt(given, c.pos).push_back({-1, Allele{refAllele.c_str(), static_cast<int32_t>(refAllele.size()), 0},
                                      Allele{alt.c_str(), static_cast<int32_t>(alt.size()), 0}});
    GivenHaplotypes out;
    buildGivenHaplotypes(given, refHaplotype, out);
    EXPECT_EQ(c.events, out.events.size());
    if (*c.bases == 0) {
      EXPECT_TRUE(out.haplotypes.empty());
      continue;
    }
    // Fatal, because the next line dereferences the first haplotype.
    ASSERT_EQ(1u, out.haplotypes.size());
    const Haplotype& h = *out.haplotypes[0];
    EXPECT_EQ(c.bases, std::string(h.bases, h.len));
    EXPECT_EQ(c.cigar, cigarToString(h.cigar));
    EXPECT_FALSE(h.isRef);
    // A haplotype spans the whole reference window, so it starts at 100 wherever its allele lies.
    EXPECT_EQ(100, h.loc.start);
  }
}

TEST(RegionAssembly, TraceStartsWithTheOneBasedWindow) {
  const std::vector<int32_t> kmers{10, 25};
  AssemblyRegion r;
  r.tile(true);
  AssemblyResultSet result;
  testing::internal::CaptureStderr();
  // Mode 5 plans no assembler, which shows that the first trace line does not depend on one
  // running.
  assembleRegion(settings(5, kmers), {"c1", kRegionAssemblyStart, kRegionAssemblyStart + 200}, *r.refHaplotype, r.clips, result, 10, 4);
  const std::string err = testing::internal::GetCapturedStderr();
  // A find result of 0 means that the trace begins with this text. The half-open zero-based window
  // 1000 to 1200 prints as 1001-1200: only the start shifts.
  EXPECT_EQ(0u, err.find("extened active region c1:1001-1200\nrefHaplotype : "));
}

}  // namespace
