// mergeGenotypes: one input record's sample values remapped onto the merged
// alleles of a site.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vcall/GVCFtyperEngine.h"

namespace {

// A record of one sample parsed in place, with the tags its ALTs get at the
// merged site.
struct Input {
  std::string text;
  VCFEvent record;
  GvcfEvent event;
  Input(const std::string& line, const std::vector<std::string>& alts, const std::vector<int32_t>& tags)
      : text(line) {
    record.parse(&text[0]);
    event.record = &record;
    event.ref = makeAllele(record.ref());
    for (size_t i = 0; i < alts.size(); ++i) {
      event.alts.push_back(makeAllele(alts[i].c_str()));
      event.setTag(i, tags[i]);
    }
  }
};

struct Merged {
  std::vector<GenotypeLikelihoods> gl{1};
  std::vector<GenotypeAttr> attrs{1};
  std::vector<int32_t> map;
};

Merged merge(Input& in, size_t mergedAlts) {
  Merged m;
  m.map.assign(mergedAlts + 1, 0);
  std::vector<int32_t> scratch;
  mergeGenotypes(in.event, {0}, m.map, scratch, m.gl, m.attrs, "in.g.vcf");
  return m;
}

std::vector<double> times(double f, const std::vector<int>& v) {
  std::vector<double> out;
  for (int x : v) out.push_back(f * x);
  return out;
}

TEST(GVCFtyperMerge, ReferenceBlockStandsForEveryMergedAllele) {
  // Merged alleles C and "*": both take the block's <NON_REF> values.
  Input block("c\t10\t.\tA\t<NON_REF>\t.\t.\tEND=20\tGT:AD:MIN_DP:DP:PL\t0/0:12,1:12:15:0,30,450", {"<NON_REF>"}, {0});
  Merged m = merge(block, 2);
  EXPECT_EQ(m.map, (std::vector<int32_t>{0, 1, 1}));
  EXPECT_EQ(m.gl[0].ploidy, 2);
  EXPECT_EQ(m.gl[0].gl, times(-0.1, {0, 30, 450, 30, 450, 450}));
  EXPECT_EQ(m.attrs[0].ad, (std::vector<int32_t>{12, 1, 1}));
  EXPECT_EQ(m.attrs[0].dp, 12);
  ASSERT_EQ(m.attrs[0].extra.size(), 1u);
  EXPECT_EQ(m.attrs[0].extra[0], (std::pair<std::string, std::string>{"MIN_DP", "12"}));
}

TEST(GVCFtyperMerge, AllelesTheInputLacksTakeItsRefWithoutNonRef) {
  // The record carries merged allele 2 only; 1 falls back to its REF.
  Input plain("c\t10\t.\tA\tG\t50\t.\t.\tGT:AD:PL\t0/1:5,6:60,0,70", {"G"}, {2});
  Merged m = merge(plain, 2);
  EXPECT_EQ(m.map, (std::vector<int32_t>{0, 0, 1}));
  // 0/0 0/1 1/1 0/2 1/2 2/2 over input genotypes 0/0 0/0 0/0 0/1 0/1 1/1.
  EXPECT_EQ(m.gl[0].gl, times(-0.1, {60, 60, 60, 0, 0, 70}));
  EXPECT_EQ(m.attrs[0].ad, (std::vector<int32_t>{5, 5, 6}));
}

TEST(GVCFtyperMerge, PloidyPhasingAndMissingValues) {
  struct Case {
    const char* sample;
    int ploidy;
    size_t likelihoods;
    std::vector<int32_t> ad;
  } cases[] = {
      {"0|1:.:0,10,20", 2, 3, {0, 0}},         // phased: still two copies; AD "." is zeros
      {"0/0/1:3,4:0,10,20,30", 3, 4, {3, 4}},  // triploid: the general path
      {"./.:1,1:0,0,0", 2, 3, {1, 1}},         // flat likelihoods stay flat
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    Input in(std::string("c\t10\t.\tA\tT\t50\t.\t.\tGT:AD:PL\t") + c.sample, {"T"}, {1});
    Merged m = merge(in, 1);
    EXPECT_EQ(m.gl[0].ploidy, c.ploidy);
    EXPECT_EQ(m.gl[0].gl.size(), c.likelihoods);
    EXPECT_EQ(m.attrs[0].ad, c.ad);
  }
}

TEST(GVCFtyperMerge, CountsThatDoNotFitDropTheSample) {
  for (const char* sample : {"0/1:1,2:0,10", "0/1:1,2,3:0,10,20", "0/1:1,2:0,10,20:1,2,3"}) {
    SCOPED_TRACE(sample);
    Input in(std::string("c\t10\t.\tA\tT\t50\t.\t.\tGT:AD:PL:SAC\t") + sample, {"T"}, {1});
    testing::internal::CaptureStderr();
    Merged m = merge(in, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(m.gl[0].gl.empty());
    EXPECT_TRUE(m.attrs[0].ad.empty());
    EXPECT_NE(err.find("in.g.vcf at c:10 does not fit"), std::string::npos) << err;
  }
}

TEST(GVCFtyperBreakends, ClipCigarToQuery) {
  struct Case {
    const char* cigar;
    int64_t a, b;
    const char* clipped;
    int offset;
  } cases[] = {
      {"10M5D10M", 5, 15, "5M5D5M", 5},
      {"10M5D10M", 10, 15, "5M", 15},  // the deletion at query base 10 is dropped
      {"3S10M2I5M", 0, 8, "3S5M", 0},
      {"10M", 2, 40, "8M", 2},
      {"", 0, 5, "", 0},
      {"10M", 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.a) + " " + std::to_string(c.b));
    CigarArray cigar = parseCigarString(c.cigar);
    EXPECT_EQ(clipCigarToQuery(cigar, c.a, c.b), c.offset);
    EXPECT_EQ(cigarToString(cigar), c.clipped);
  }
}

TEST(GVCFtyperBreakends, MergeBndHap) {
  const std::string tail20 = "ACGTACGTTTGGCCAATTGC";  // 20 bases
  struct Case {
    const char* name;
    std::string a, b, sa, sb;
    bool joined;
    std::string sbAfter;
  } cases[] = {
      // The aligned parts end in the same 20 bases: b keeps those, with
      // its CIGAR clipped to them and b's own bases.
      {"20 shared", "ACG.", "ACGTTT.", "GG" + tail20 + "|22M", "TTTT" + tail20 + "|24M", true, tail20 + "|20M"},
      {"19 shared", "ACG.", "ACGTTT.", "GG" + tail20.substr(1) + "|21M", "TTTT" + tail20.substr(1) + "|23M", false,
       "TTTT" + tail20.substr(1) + "|23M"},
      // a's part ends like the whole of b's: b's string stays.
      {"whole of b", "ACG.", "ACGTTT.", "TT" + tail20 + "|22M", tail20 + "|20M", true, tail20 + "|20M"},
      {"opposite ends", ".ACG", "ACGTTT.", tail20 + "|20M", tail20 + "|20M", false, tail20 + "|20M"},
      {"not a prefix", "AGG.", "ACGTTT.", tail20 + "|20M", tail20 + "|20M", false, tail20 + "|20M"},
      // ".X": a's bases end b's, the aligned parts begin alike.
      {"dot first", ".TTT", ".ACGTTT", tail20 + "CC|22M", tail20 + "GGGG|24M", true, tail20 + "|24M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Allele a{c.a.data(), int(c.a.size()), 0}, b{c.b.data(), int(c.b.size()), 7};
    std::string sa = c.sa, sb = c.sb;
    EXPECT_EQ(mergeBndHap(a, b, sa, sb, 20), c.joined);
    EXPECT_EQ(sb, c.sbAfter);
    if (c.joined) {
      EXPECT_EQ(a.bases, b.bases);
      EXPECT_EQ(a.flags, 7u);
      EXPECT_TRUE(sa.empty());
    }
  }
}

}  // namespace
