// The annotation context: site fields, the standard sample fields from
// genotype likelihoods and reads, and the per-read helpers.

#include "algo/annotator/AnnotationContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "AnnotatorTestUtil.h"

namespace {

using annotest::ReadSpec;
using annotest::Site;
using annotest::TestReads;

// Checks how writeStandard turns a site's alleles, genotype likelihoods and reads into record
// fields and into the context that annotators read, along with the helpers for single reads and
// alleles. The site tests fill a Site by hand, call writeStandard on a new context and record,
// then compare the printed line or single FORMAT values. The call also changes the site, since an
// uncalled sample loses its likelihoods, so a Site is built anew for each case. Likelihoods are
// log10 values in VCF genotype order, which is how -2 against 0 becomes a PL of 20.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// REF, ALT, FORMAT and the samples of the record's line.
std::string alleleAndSampleColumns(const VCFRecord& record, const std::vector<std::string>& samples) {
  // Splits the printed line at its tabs and keeps empty columns, so the fixed VCF positions hold:
  // 3 is REF, 4 is ALT and 8 is FORMAT, with the samples after it.
  std::string l = annotest::line(record, samples);
  std::vector<std::string> cols;
  size_t from = 0;
  for (;;) {
    size_t tab = l.find('\t', from);
    cols.push_back(l.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  std::string out = cols[3] + " " + cols[4];
  for (size_t i = 8; i < cols.size(); ++i) out += " " + cols[i];
  return out;
}

// Flat diploid likelihoods over n alleles with genotype g at 0.
std::vector<double> diploidPeak(int alleles, int best) {
  // The allele count includes REF: n alleles give n(n+1)/2 unordered pairs, so 3 give 6 and 14
  // give 105. The best index follows the order 0/0 0/1 1/1 0/2 1/2 2/2, where 4 is 1/2.
  std::vector<double> gl(static_cast<size_t>(alleles * (alleles + 1) / 2), -5.0);
  gl[static_cast<size_t>(best)] = 0;
  return gl;
}

// An empty ALT is a dropped one: its genotypes leave the output and the others are renumbered. A
// PL is 10 times the distance below the best kept likelihood, and GQ is the runner-up's PL, at
// most 99. In the first case -3, 0 and -2 remain, giving 30,0,20 and a GQ of 20. In the rounding
// case 2.5 and 7.5 become 3 and 8.
TEST(AnnotationContextTest, SampleFieldsFromLikelihoods) {
  struct Case {
    const char* name;
    std::string ref;
    std::vector<std::string> alts;
    int ploidy;
    std::vector<double> gl;
    bool reads;
    std::string expected;
  };
  std::vector<std::string> thirteen;
  // Adds one more A after each round of C, G and T, so the ALTs stay distinct: C, G, T, CA, up to
  // CAAAA at i = 12. With REF they are 14 alleles, hence 105 diploid genotypes; the first seven
  // make 8 alleles, hence 120 triploid ones.
  for (int i = 0; i < 13; ++i) thirteen.push_back(std::string(1, "CGT"[i % 3]) + std::string(static_cast<size_t>(i / 3), 'A'));
  std::vector<std::string> seven(thirteen.begin(), thirteen.begin() + 7);
  const Case kCases[] = {
      // 0/0 0/1 1/1 0/2 1/2 2/2; kept 0/0, 0/2, 2/2 written as 0/0 0/1 1/1.
      {"dropped ALT", "A", {"", "T"}, 2, {-3, -9, -9, 0, -9, -2}, false, "A T GT:GQ:PL 0/1:20:30,0,20"},
      {"all zero", "A", {"T"}, 2, {0, 0, 0}, false, "A T GT ./."},
      {"flat, not zero", "A", {"T"}, 2, {-1, -1, -1}, false, "A T GT ./."},
      {"flat over the kept genotypes", "A", {"", "T"}, 2, {-1, 0, 0, -1, 0, -1}, false, "A T GT ./."},
      {"PL tie calls the first", "A", {"T"}, 2, {-1, -1, -3}, false, "A T GT:GQ:PL 0/0:0:0,0,20"},
      {"halves round away from zero", "A", {"T"}, 2, {-0.25, 0, -0.75}, false, "A T GT:GQ:PL 0/1:3:3,0,8"},
      {"haploid", "A", {"T"}, 1, {-2, 0}, false, "A T GT:GQ:PL 1:20:20,0"},
      {"triploid", "A", {"T"}, 3, {-3, 0, -2, -5}, false, "A T GT:GQ:PL 0/0/1:20:30,0,20,50"},
      {"multi-allelic", "A", {"C", "T"}, 2, diploidPeak(3, 4), false, "A C,T GT:GQ:PL 1/2:50:50,50,50,50,0,50"},
      {"every PL clamped", "A", {"T"}, 2, {-kInf, -kInf, -kInf}, false, "A T GT ./."},
      {"NaN likelihoods", "A", {"T"}, 2, {kNaN, kNaN, kNaN}, false, "A T GT ./."},
      {"runner-up clamped", "A", {"T"}, 2, {0, -kInf, -kInf}, false,
       "A T GT:GQ:PL 0/0:99:0,2147483647,2147483647"},
      {"GQ capped at 99", "A", {"T"}, 2, {-20, 0, -30}, false, "A T GT:GQ:PL 0/1:99:200,0,300"},
      {"no ALT: no PL or GQ", "A", {}, 2, {0}, false, "A . GT 0/0"},
      {"no ALT with reads: DP", "A", {}, 2, {-1}, true, "A . GT:DP 0/0:0"},
      {"105 genotypes: no PL", "A", thirteen, 2, diploidPeak(14, 1), false, ""},
      {"105 genotypes, diploid with reads: PL", "A", thirteen, 2, diploidPeak(14, 1), true, ""},
      {"120 genotypes, triploid with reads: no PL", "A", seven, 3, {}, true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site(c.ref, c.alts);
    site.genotypes[0].ploidy = c.ploidy;
    site.genotypes[0].gl = c.gl;
    if (c.gl.empty()) {  // triploid peak at 0/0/1
      site.genotypes[0].gl.assign(120, -5.0);
      site.genotypes[0].gl[1] = 0;
    }
    // No clips are added even when this is set, so the no-ALT case with reads reports a DP of 0.
    site.haveClips = c.reads;
    AnnotationContext context;
    VCFRecord record;
    site.writeStandard(context, record);
    std::string got = alleleAndSampleColumns(record, site.names);
    if (!c.expected.empty()) {
      EXPECT_EQ(got, c.expected);
    } else {
      bool pl = record.format["S1"].count("PL") != 0;
      // The case's name is part of the check: PL is expected only if the name contains ": PL",
      // which ": no PL" does not match. Rewording a name can change what is asserted.
      EXPECT_EQ(pl, std::string(c.name).find(": PL") != std::string::npos) << got;
      EXPECT_EQ(record.format["S1"]["GT"][0], c.ploidy == 2 ? "0/1" : "0/0/1");
      // The peak of 0 stands 5 above the flat -5, which gives 50 even where PL is not written.
      EXPECT_EQ(record.format["S1"]["GQ"][0], "50");
      if (pl) {
        EXPECT_EQ(record.format["S1"]["PL"].size(), 105u);
      }
    }
    // A no-call is no call for the annotators too.
    bool noCall = got.find("./.") != std::string::npos;
    // writeStandard clears an uncalled sample's likelihoods in the site itself, so an empty list
    // means no call to whatever reads the site next.
    EXPECT_EQ(site.genotypes[0].gl.empty(), noCall);
    EXPECT_EQ(context.calledAlleleCounts[0].empty(), noCall);
  }
}

// Without genotypes or sample names the line stops at INFO. The NaN quality prints as a dot, the
// empty ALT leaves the list, and the breakend ALT "A." brings SVTYPE=BND.
TEST(AnnotationContextTest, SiteFields) {
  Site site("A", {"", "A.", "T"});
  site.genotypes.clear();
  site.names.clear();
  site.qual = kNaN;
  AnnotationContext context;
  VCFRecord record;
  site.writeStandard(context, record);
  EXPECT_EQ(annotest::line(record, {}), "chr1\t101\t.\tA\tA.,T\t.\t.\tSVTYPE=BND");
  EXPECT_EQ(record.end, 101);
  EXPECT_EQ(context.variantMask, 9);
}

TEST(AnnotationContextTest, CalledCountsAndGQStatistics) {
  Site site("A", {"T"}, 4);
  site.genotypes[0].gl = {-2, 0, -5};     // 0/1 GQ 20
  site.genotypes[1].gl = {-9, -4, 0};     // 1/1 GQ 40
  site.genotypes[2].gl = {0, -kInf, -kInf};  // 0/0, runner-up clamped: not in the statistics
  // S4 not called.
  AnnotationContext context;
  VCFRecord record;
  site.writeStandard(context, record);
  // One list per sample, counting the called alleles with REF first. The uncalled S4 keeps an
  // empty list, so sample indexes still line up.
  EXPECT_EQ(context.calledAlleleCounts,
            (std::vector<std::vector<int>>{{1, 1}, {0, 2}, {2, 0}, {}}));
  EXPECT_DOUBLE_EQ(context.gqMean, 30.0);
  // The deviation divides by n - 1: 20 and 40 each lie 10 from the mean, so (100 + 100) / 1 = 200.
  EXPECT_NEAR(context.gqStddev, std::sqrt(200.0), 1e-12);
  EXPECT_EQ(record.format["S4"]["GT"], std::vector<std::string>{"./."});

  Site one("A", {"T"}, 2);
  one.genotypes[0].gl = {-2, 0, -5};
  AnnotationContext c1;
  VCFRecord r1;
  one.writeStandard(c1, r1);
  EXPECT_DOUBLE_EQ(c1.gqMean, 20.0);
  // A single GQ makes n - 1 zero, so there is a mean but no deviation.
  EXPECT_TRUE(std::isnan(c1.gqStddev));

  Site none("A", {"T"}, 1);
  AnnotationContext c0;
  VCFRecord r0;
  none.writeStandard(c0, r0);
  EXPECT_TRUE(std::isnan(c0.gqMean));
  EXPECT_TRUE(std::isnan(c0.gqStddev));
}

TEST(AnnotationContextTest, DepthFromClips) {
  // Rows (REF, T, a dropped ALT) of S1's clips: margin exactly 0.2 (counts
  // nowhere), REF, ALT, not spanning, best kept allele REF by 0.5; then one
  // clip of S2, which has no call.
  const std::vector<std::vector<double>> rows = {{0, -0.2, -9}, {0, -1, -9}, {-1, 0, -9},
                                                 {kNaN, 0, 0},  {-0.5, -1, 0}, {0, -1, -9}};
  // The site falls on the sixth base, where the third string has T and the fourth has N. That N
  // makes the haploid depth 4 instead of 5.
  const std::vector<std::string> bases = {"AAAAAAAAAA", "AAAAAAAAAA", "AAAAATAAAA",
                                          "AAAAANAAAA", "AAAAAAAAAA", "AAAAAAAAAA"};
  struct Case {
    const char* name;
    bool readList;
    int ploidy;
    const char* dp;
  };
  const Case kCases[] = {
      {"clips only: DP the clips in AD", false, 2, "3"},
      {"with a read list, diploid: DP every clip", true, 2, "5"},
      {"with a read list, haploid: DP the clips with a base", true, 1, "4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site("A", {"T", ""}, 2);
    site.pos = 105;
    TestReads reads;
    for (size_t i = 0; i < rows.size(); ++i) {
      ReadSpec spec;
      spec.bases = bases[i];
      spec.sample = i == 5 ? 1 : 0;
      // Clips and likelihoods must grow in step: each clip owns the next three values, and the
      // dropped ALT keeps its column.
      site.clips.push_back(TestReads::clipOf(reads.add(spec)));
      site.likelihoods.insert(site.likelihoods.end(), rows[i].begin(), rows[i].end());
    }
    site.haveClips = true;
    if (c.readList) site.readList = reads.list();
    site.genotypes[0].ploidy = c.ploidy;
    // Sized for all three alleles, the dropped one included: six diploid genotypes or three
    // haploid ones.
    site.genotypes[0].gl = c.ploidy == 2 ? std::vector<double>{-2, 0, -5, -9, -9, -9} : std::vector<double>{-2, 0, -9};
    AnnotationContext context;
    VCFRecord record;
    site.writeStandard(context, record);
    // The second and fifth clips count for REF, the third for T. The fifth fits the dropped ALT
    // best but still counts, because only kept alleles compete.
    EXPECT_EQ(record.format["S1"]["AD"], (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(record.format["S1"]["DP"], std::vector<std::string>{c.dp});
    EXPECT_EQ(record.format["S1"]["GT"], std::vector<std::string>{c.ploidy == 2 ? "0/1" : "1"});
    // S2 has a clip that favours REF, yet without a call it gets neither field.
    EXPECT_EQ(record.format["S2"].count("AD"), 0u);
    EXPECT_EQ(record.format["S2"].count("DP"), 0u);
  }
}

// No clips are set, so depth comes from walking the read list. Reads start at 100 and the site is
// 110, so an ungapped read shows its base at index 10.
TEST(AnnotationContextTest, PileupDepthTakesTheBaseAtTheSite) {
  Site site("A", {"T"}, 2);
  site.pos = 110;
  TestReads reads;
  auto add = [&](ReadSpec spec) { site.readList.push_back(reads.add(spec)); };
  ReadSpec s;
  s.start = 100;
  s.cigar = "20M";
  s.bases = std::string(10, 'A') + "A" + std::string(9, 'A');
  add(s);  // REF
  s.bases = std::string(10, 'C') + "T" + std::string(9, 'C');
  add(s);  // ALT
  add(s);
  s.bases = std::string(10, 'C') + "N" + std::string(9, 'C');
  add(s);  // N: neither AD nor DP
  s.bases = std::string(10, 'C') + "G" + std::string(9, 'C');
  add(s);  // G: DP only
  // 8M covers 100 to 107 and 4D covers 108 to 111, so the site falls in the gap and the read adds
  // to neither AD nor DP.
  s.cigar = "8M4D12M";
  add(s);  // deleted at 110
  // Forward read with insert size 10 and its mate on the reverse strand:
  // the fragment ends at 110, before the site.
  ReadSpec frag;
  frag.start = 100;
  frag.cigar = "20M";
  frag.bases = std::string(10, 'A') + "T" + std::string(9, 'A');
  frag.flag = 0x1 | 0x20;
  frag.mateStart = 105;
  frag.isize = 10;
  add(frag);
  // The same with insert size 11 reaches the site.
  frag.isize = 11;
  add(frag);
  // The copy still carries the G, and resetting the cigar removes the deletion. S2 thus gets a DP
  // of 1 with an AD of 0,0.
  ReadSpec other = s;
  other.cigar = "20M";
  other.sample = 1;
  add(other);  // S2's read
  ReadSpec ahead;
  ahead.start = 111;
  ahead.bases = "TTTTTTTTTT";
  add(ahead);  // starts after the site: the walk ends
  site.genotypes[0].gl = {-2, 0, -5};
  site.genotypes[1].gl = {0, -3, -6};
  AnnotationContext context;
  VCFRecord record;
  site.writeStandard(context, record);
  // REF has the first read; ALT has the two T reads and the fragment of size 11. DP adds the G
  // read: 1 + 3 + 1 = 5.
  EXPECT_EQ(record.format["S1"]["AD"], (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(record.format["S1"]["DP"], std::vector<std::string>{"5"});
  EXPECT_EQ(record.format["S2"]["AD"], (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(record.format["S2"]["DP"], std::vector<std::string>{"1"});
}

TEST(AnnotationContextTest, InsertSize80CutsTheForwardRead) {
  // A forward read with insert size 80, mate reverse: no base from start + 80.
  TestReads reads;
  ReadSpec spec;
  spec.start = 1000;
  spec.cigar = "100M";
  spec.bases = std::string(100, 'C');
  spec.flag = 0x1 | 0x20;
  spec.mateStart = 1030;
  spec.isize = 80;
  Read* r = reads.add(spec);
  EXPECT_EQ(readBaseAt(*r, 1079), 'C');
  EXPECT_EQ(readBaseAt(*r, 1080), 0);
  // Starting from the widest range shows that the clamp sets both ends: the read's own start and
  // the fragment's end.
  uint32_t b = 0, e = 0xffffffffu;
  clampToFragment(*r, b, e);
  EXPECT_EQ(b, 1000u);
  EXPECT_EQ(e, 1080u);

  // Ranges are half-open. A forward read is cut at its start plus the insert size; a reverse read
  // loses the bases before its mate's start, hence the begin of 1040. A mate at 990 lies before
  // the read, so nothing is cut there.
  struct Case {
    const char* name;
    uint16_t flag;
    int32_t isize;
    Locus mateStart;
    uint32_t begin, end;
  };
  // Read [1000, 1100).
  const Case kCases[] = {
      {"not paired", 0x20, 80, 1030, 1000, 1100},
      {"mate unmapped", 0x1 | 0x8 | 0x20, 80, 1030, 1000, 1100},
      {"same strand", 0x1, 80, 1030, 1000, 1100},
      {"insert size above 100", 0x1 | 0x20, 101, 1030, 1000, 1100},
      {"insert size 100", 0x1 | 0x20, 100, 1030, 1000, 1100},
      {"insert size 0", 0x1 | 0x20, 0, 1030, 1000, 1100},
      {"forward read past its mate's fragment", 0x1 | 0x20, 20, 970, 1000, 1100},
      {"reverse read, mate before", 0x1 | 0x10, -80, 990, 1000, 1100},
      {"reverse read, mate inside", 0x1 | 0x10, -60, 1040, 1040, 1100},
      {"negative size, forward", 0x1 | 0x20, -5000, 10000, 1000, 1100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReadSpec cs = spec;
    cs.flag = c.flag;
    cs.isize = c.isize;
    cs.mateStart = c.mateStart;
    Read* read = reads.add(cs);
    uint32_t begin = 0, end = 0xffffffffu;
    clampToFragment(*read, begin, end);
    EXPECT_EQ(begin, c.begin);
    EXPECT_EQ(end, c.end);
  }
}

// Rows hold REF, C, the dropped ALT and T, and results index the row, so T is 3 and not 2. When
// the dropped ALT is best, bestAllele returns -1 while bestKeptAllele gives the best of the
// others.
TEST(AnnotationContextTest, BestAlleleOfARead) {
  std::vector<Allele> alts = {makeAllele("C"), kEmptyAllele, makeAllele("T")};
  struct Case {
    std::vector<double> row;
    int kept, any;
    double margin;
  };
  const Case kCases[] = {
      {{0, -1, -2, -3}, 0, 0, 1},
      {{-1, 0, -2, -3}, 1, 1, 1},
      {{-2, -1, 0, -3}, 1, -1, 1},  // the dropped ALT is best: the kept scan skips it
      {{-2, -1, -3, 0}, 3, 3, 1},
      {{-1, -1, -3, -3}, 0, 0, 0},  // ties keep the first
      {{-kInf, -kInf, -kInf, -kInf}, -1, -1, kNaN},
  };
  for (const Case& c : kCases) {
    // No row has a margin of 7, so a margin left unwritten would show.
    double m1 = 7, m2 = 7;
    EXPECT_EQ(bestKeptAllele(alts, c.row.data(), &m1), c.kept);
    EXPECT_EQ(bestAllele(alts, c.row.data(), &m2), c.any);
    // NaN equals nothing, itself included, so EXPECT_DOUBLE_EQ could not check it.
    if (std::isnan(c.margin)) {
      EXPECT_TRUE(std::isnan(m1));
    } else {
      EXPECT_DOUBLE_EQ(m1, c.margin);
    }
  }
  // bestAllele's margin is over all alleles: 0 against -1 here.
  double m = 0;
  std::vector<double> row = {-2, -1, 0, -3};
  bestAllele(alts, row.data(), &m);
  EXPECT_DOUBLE_EQ(m, 1);
  // A NaN REF: -1 and the margin untouched.
  row = {kNaN, 0, 0, 0};
  m = 5;
  EXPECT_EQ(bestKeptAllele(alts, row.data(), &m), -1);
  EXPECT_EQ(bestAllele(alts, row.data(), &m), -1);
  EXPECT_EQ(m, 5);
}

TEST(AnnotationContextTest, PhasedHomozygousAltFromGvcfInputs) {
  struct Case {
    std::vector<double> gl;
    const char* pgt;
  };
  const Case kCases[] = {
      {{-9, -5, 0}, "1|1"},  // 1/1
      {{-9, 0, -5}, "0|1"},  // 0/1 keeps the input's PGT
  };
  for (const Case& c : kCases) {
    Site site("A", {"T"}, 1);
    site.genotypes[0].gl = c.gl;
    VCFRecord record;
    // PGT goes in before the call because writeStandard edits the value it finds: a 1/1 call turns
    // 0|1 into 1|1, as both copies carry the ALT.
    record.setFormat("S1", "PGT", "%s", "0|1");
    AnnotationContext context;
    site.writeStandard(context, record);
    EXPECT_EQ(record.format["S1"]["PGT"], std::vector<std::string>{c.pgt});
    // With neither clips nor a read list there is nothing to count, so the fields stay absent
    // instead of showing 0.
    EXPECT_EQ(record.format["S1"].count("AD"), 0u);
    EXPECT_EQ(record.format["S1"].count("DP"), 0u);
  }
}

}  // namespace
