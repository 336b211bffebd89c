/*
 * Checks the normalising of haplotype CIGARs and the iterative alignment of candidates to the
 * reference and to haplotypes already accepted. Normalising is tested on small worked cases and
 * then, on random edits, against an oracle that goes through the alignment column by column. The
 * iterative part starts from a set holding just the reference, runs a list of candidates through
 * computeCigarIterative and looks at the bases, CIGARs and events of what the set holds
 * afterwards.
 */
#include "algo/assembler/IterativeCoalignment.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "RegionSimulator.h"

namespace {

// Not zero, so that mixing up a genome position with an index into the reference changes the
// result.
constexpr int32_t kStart = 1000;

GenomeLoc at(int32_t start, size_t length) { return GenomeLoc{start, start + int32_t(length), "chr1"}; }

// The CIGAR is one M over the full length, and the half-open location starts at kStart.
std::unique_ptr<Haplotype> reference(const std::string& bases) {
  auto h = std::make_unique<Haplotype>(bases.c_str(), bases.size(), at(kStart, bases.size()), true);
  h->cigar = {makeCigarElement(uint32_t(bases.size()), kCigarMatch)};
  return h;
}

GRAPH::HaplotypeInfo candidate(const std::string& seq, bool start, bool end, bool isRef = false) {
  GRAPH::HaplotypeInfo h;
  h.seq = seq;
  h.atRefStart = start;
  h.atRefEnd = end;
  h.isRef = isRef;
  return h;
}

TEST(IterativeCoalignmentTest, NormalizeHapCigar) {
  struct Case {
    const char* label;
    const char* hap;
    int32_t offset;  // hap start minus reference start
    const char* cigar;
    const char* expected;
    int32_t expectedOffset;
  };
  const std::string ref = "ACGTACGTACGGATCCATGC";
  // In 4M2I6M the inserted TT is followed by T against A. That run has one reference base and
  // three haplotype bases, so it becomes 1M2I, and with the equal bases around it 5M2I5M. In
  // 3M1D7M two reference bases face one haplotype base, which gives 1M1D and so 4M1D6M. A run at
  // the start turns into a clip and moves the start: 2S8M begins two bases later.
  const Case cases[] = {
      {"one mismatch stays M", "ACGTTCGTAC", 0, "10M", "10M", 0},
      {"differing start becomes a clip", "TTGTACGTAC", 0, "10M", "2S8M", 2},
      {"insertion with differing neighbour", "ACGTTTTCGTAC", 0, "4M2I6M", "5M2I5M", 0},
      {"deletion moved to the right end", "ACGTCGTACG", 0, "3M1D7M", "4M1D6M", 0},
      {"leading deletion moves the start", "CGTACGTACG", 0, "1D10M", "10M", 1},
      {"trailing deletion leaves no empty clip", "ACGTACGTAC", 0, "10M2D", "10M", 0},
      {"differing end becomes a clip", "ACGTACGTGG", 0, "10M", "8M2S", 0},
      {"later start", "ACGTACG", 4, "7M", "7M", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = reference(ref);
    const std::string bases = c.hap;
    // The location is created with length zero, so the end checked below has to be computed from
    // the new CIGAR.
    Haplotype h(bases.c_str(), bases.size(), at(kStart + c.offset, 0), false);
    h.cigar = parseCigarString(c.cigar);
    ASSERT_TRUE(normalizeHapCigar(*r, h));
    EXPECT_EQ(cigarToString(h.cigar), c.expected);
    EXPECT_EQ(h.loc.start, kStart + c.expectedOffset);
    EXPECT_EQ(h.loc.end, h.loc.start + cigarReferenceLength(h.cigar));
  }
  // CIGARs that do not fit are refused and leave the haplotype alone.
  for (const char* bad : {"9M", "11M", "10M15D", "5M1N5M"}) {
    SCOPED_TRACE(bad);
    auto r = reference(ref);
    const std::string bases = "ACGTACGTAC";
    // The haplotype has 10 bases and sits at offset 5 of 20. 9M and 11M do not consume 10 bases,
    // 10M15D would run to 5 + 25 = 30, and 5M1N5M fits both lengths but contains an N.
    Haplotype h(bases.c_str(), bases.size(), at(kStart + 5, 10), false);
    h.cigar = parseCigarString(bad);
    EXPECT_FALSE(normalizeHapCigar(*r, h));
    EXPECT_EQ(cigarToString(h.cigar), bad);
  }
}

// The oracle: the alignment columns of the CIGAR; maximal runs of columns
// other than equal base pairs become min(l, m) M and the surplus as D or I,
// runs at either end of the haplotype soft clips.
std::string columnsOracle(const std::string& ref, const std::string& hap, int32_t offset, const CigarArray& cigar,
                          int32_t& start) {
  // One alignment column: an index into the reference and one into the haplotype, with -1 on the
  // side that has no base.
  struct Col {
    int r, h;
  };
  std::vector<Col> cols;
  int a = offset, c = 0;
  for (uint32_t e : cigar) {
    for (uint32_t i = 0; i < cigarLength(e); ++i) {
      switch (cigarOp(e)) {
        case kCigarMatch: cols.push_back({a++, c++}); break;
        case kCigarIns: case kCigarSoftClip: cols.push_back({-1, c++}); break;
        default: cols.push_back({a++, -1}); break;
      }
    }
  }
  CigarArray out;
  start = offset;
  size_t i = 0;
  bool first = true;
  while (i < cols.size()) {
    // Both sides must be present before the bases are compared, since -1 is not a usable index.
    const bool equal = cols[i].r >= 0 && cols[i].h >= 0 && ref[size_t(cols[i].r)] == hap[size_t(cols[i].h)];
    if (equal) {
      appendCigarOp(out, 1, kCigarMatch);
      ++i;
      first = false;
      continue;
    }
    size_t j = i;
    int64_t l = 0, m = 0;
    // Takes in columns up to the next equal pair, counting reference bases in l and haplotype
    // bases in m. Mismatches count on both sides.
    while (j < cols.size() &&
           !(cols[j].r >= 0 && cols[j].h >= 0 && ref[size_t(cols[j].r)] == hap[size_t(cols[j].h)])) {
      l += cols[j].r >= 0;
      m += cols[j].h >= 0;
      ++j;
    }
    // No equal pair has been seen yet, so the haplotype bases are clipped and the reference bases
    // are dropped by moving start to the first equal column. If there is no such column, start
    // stays at the offset.
    if (first) {
      appendCigarOp(out, uint64_t(m), kCigarSoftClip);
      start = j < cols.size() ? cols[j].r : start;
    } else if (j == cols.size()) {
      // The same at the right end, where start is not affected and surplus reference bases simply
      // vanish: 10M2D ends as 10M.
      appendCigarOp(out, uint64_t(m), kCigarSoftClip);
    } else {
      // The two sides are paired as far as they go. With l = 1 and m = 3 this gives 1M and then
      // 2I. At most one of the two surplus lines applies.
      appendCigarOp(out, uint64_t(std::min(l, m)), kCigarMatch);
      if (l > m) appendCigarOp(out, uint64_t(l - m), kCigarDel);
      if (m > l) appendCigarOp(out, uint64_t(m - l), kCigarIns);
    }
    first = false;
    i = j;
  }
  return cigarToString(out);
}

TEST(IterativeCoalignmentTest, NormalizedCigarMatchesBaseByBaseComparison) {
  std::mt19937 rng(11);
  const std::string ref = regionsim::randomReference(120, 4);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // A haplotype of random edits over ref[10, 110), with its CIGAR.
    std::string hap;
    CigarArray cigar;
    // Insertions leave p where it is, while deletions and matches move it on, so the haplotype and
    // its CIGAR grow in step until reference position 110.
    for (int p = 10; p < 110;) {
      const uint32_t roll = rng() % 20;
      if (roll == 0) {
        const uint32_t n = 1 + rng() % 4;
        for (uint32_t i = 0; i < n; ++i) hap += "ACGT"[rng() % 4];
        appendCigarOp(cigar, n, kCigarIns);
      } else if (roll == 1 && p + 4 < 110) {
        const uint32_t n = 1 + rng() % 3;
        appendCigarOp(cigar, n, kCigarDel);
        p += int(n);
      } else {
        // A random base may equal the reference base, so both real and apparent substitutions
        // occur under M.
        hap += roll == 2 ? "ACGT"[rng() % 4] : ref[size_t(p)];
        appendCigarOp(cigar, 1, kCigarMatch);
        ++p;
      }
    }
    auto r = reference(ref);
    Haplotype h(hap.c_str(), hap.size(), at(kStart + 10, 0), false);
    h.cigar = cigar;
    int32_t start = 0;
    const std::string expected = columnsOracle(ref, hap, 10, cigar, start);
    ASSERT_TRUE(normalizeHapCigar(*r, h));
    EXPECT_EQ(cigarToString(h.cigar), expected) << hap << " " << cigarToString(cigar);
    // The oracle returns an index into ref, hence the added kStart.
    EXPECT_EQ(h.loc.start, kStart + start);
    EXPECT_EQ(cigarQueryLength(h.cigar), int64_t(hap.size()));
  }
}

struct CoalignRun {
  std::unique_ptr<Haplotype> ref;
  AssemblyResultSet set;
};

// The reference has to be the set's sole member when the alignment starts, or
// computeCigarIterative throws, as the last case shows. Use a new CoalignRun for another list of
// candidates.
void coalign(const std::string& ref, const std::vector<GRAPH::HaplotypeInfo>& candidates, CoalignRun& run) {
  run.ref = reference(ref);
  run.set.add(run.ref.get());
  computeCigarIterative(candidates, run.set, run.ref->loc, *run.ref, 0);
}

std::vector<std::string> texts(const AssemblyResultSet& set) {
  std::vector<std::string> out;
  for (const Haplotype* h : set.haplotypes()) out.emplace_back(h->bases, h->len);
  return out;
}

TEST(IterativeCoalignmentTest, Candidates) {
  const std::string ref = regionsim::randomReference(200, 21);
  std::string snp = ref;
  snp[100] = snp[100] == 'A' ? 'C' : 'A';
  std::string snps = snp;
  snps[120] = snps[120] == 'G' ? 'T' : 'G';
  // A dangling candidate over snp[60, 140) with a third SNP at 130.
  std::string dangling = snp.substr(60, 80);
  // Index 70 of a piece that begins at 60 is reference position 130. The piece also contains the
  // SNP at 100, which is why it resembles snp more than the reference.
  dangling[70] = dangling[70] == 'T' ? 'A' : 'T';
  std::string completed = snp;
  completed[130] = dangling[70];

  // A reference candidate is done from the start and never added again.
  {
    CoalignRun run;
    coalign(ref, {candidate(ref, true, true, true)}, run);
    EXPECT_EQ(run.set.haplotypes().size(), 1u);
  }
  // The dangling candidate loses to the complete ones, aligns best to the
  // first SNP haplotype and is completed with its flanks; the second SNP
  // haplotype aligns to the first. Every CIGAR covers its haplotype and
  // events come out against the reference.
  {
    CoalignRun run;
    coalign(ref, {candidate(dangling, false, false), candidate(snps, true, true), candidate(snp, true, true)}, run);
    const std::vector<std::string> got = texts(run.set);
    ASSERT_EQ(got.size(), 4u);
    // The order of the results is not that of the input, where snp came last.
    EXPECT_EQ(got[1], snp);  // the best score against the reference
    EXPECT_EQ(got[2], snps);
    EXPECT_EQ(got[3], completed);
    for (const Haplotype* h : run.set.haplotypes())
      EXPECT_EQ(cigarQueryLength(h->cigar), int64_t(h->len)) << h->toString(true);
    const Haplotype& d = *run.set.haplotypes()[3];
    EXPECT_EQ(d.loc.start, kStart);
    EXPECT_EQ(cigarToString(d.cigar), "200M");
    // The haplotype was aligned to another haplotype, but its events must still be relative to the
    // reference: both the SNP at 100, shared with snp, and its own at 130 are listed.
    EXPECT_EQ(regionsim::events(d, *run.set.haplotypes()[0]), "0:" + std::to_string(kStart + 100) + ":" +
                                                                  snp.substr(100, 1) + ";0:" +
                                                                  std::to_string(kStart + 130) + ":" +
                                                                  completed.substr(130, 1) + ";");
    EXPECT_EQ(regionsim::events(*run.set.haplotypes()[2], *run.set.haplotypes()[0]),
              "0:" + std::to_string(kStart + 100) + ":" + snps.substr(100, 1) + ";0:" + std::to_string(kStart + 120) +
                  ":" + snps.substr(120, 1) + ";");
  }
  // Fewer than 30 aligned reference bases never compete; the longer
  // dangling candidate is completed with reference flanks.
  {
    CoalignRun run;
    // The pieces cover 25 and 40 reference bases, on either side of the limit of 30. The longer
    // one spans 90 to 129 and so contains the SNP at 100.
    coalign(ref, {candidate(snp.substr(90, 25), false, false), candidate(snp.substr(90, 40), false, false)}, run);
    const std::vector<std::string> got = texts(run.set);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], snp);
  }
  // A set holding more than the reference is a caller error.
  {
    CoalignRun run;
    run.ref = reference(ref);
    run.set.add(run.ref.get());
    // It must differ from the reference, because the set refuses equal bases and would then still
    // hold one entry.
    Haplotype other(snp.c_str(), snp.size(), run.ref->loc, false);
    run.set.add(&other);
    EXPECT_THROW(computeCigarIterative({}, run.set, run.ref->loc, *run.ref, 0), std::logic_error);
  }
}

}  // namespace
