// The allele-count, GQ-statistics, MQ0 and coverage annotators: the INFO
// column they give for small sites.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "AnnotatorTestUtil.h"
#include "algo/annotator/RawData.h"

namespace {

using annotest::Annotators;
using annotest::ReadSpec;
using annotest::Site;
using annotest::TestReads;

constexpr double kCountingAnnotatorsNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> kHet = {-5, 0, -5};
const std::vector<double> kHomAlt = {-9, -5, 0};
const std::vector<double> kHomRef = {0, -5, -9};

struct Case {
  const char* name;
  std::vector<std::string> ids;
  bool gvcf;
  std::function<void(Site&, TestReads&)> setup;
  std::string info;
};

void runCases(const std::vector<Case>& cases, const char* ref = "A", std::vector<std::string> alts = {"T"},
              size_t samples = 2) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(ref, alts, samples);
    TestReads reads;
    c.setup(site, reads);
    Annotators annotators(c.ids, c.gvcf);
    EXPECT_EQ(annotators.info(site), c.info);
  }
}

const std::vector<std::string> kCountIds = {"AN", "AC", "AF", "MLEAC", "MLEAF", "NCC", "GQ_MEAN", "GQ_STDDEV", "CCC"};

TEST(CountingAnnotatorsTest, AlleleCountsAndGQStatistics) {
  runCases({
      {"no sample called", kCountIds, false, [](Site& s, TestReads&) { s.alleleCounts.mleCounts = {1}; }, "NCC=2"},
      {"0/1 and 1/1, MLE count 3", kCountIds, false,
       [](Site& s, TestReads&) {
         s.genotypes[0].gl = kHet;
         s.genotypes[1].gl = kHomAlt;
         s.alleleCounts.mleCounts = {3};
       },
       "AC=3;AF=0.750;AN=4;GQ_MEAN=50.00;GQ_STDDEV=0.00;MLEAC=3;MLEAF=0.750;NCC=0"},
      {"one sample called: no deviation", kCountIds, false,
       [](Site& s, TestReads&) {
         s.genotypes[0].gl = {-2, 0, -5};
         s.alleleCounts.mleCounts = {1};
       },
       "AC=1;AF=0.500;AN=2;GQ_MEAN=20.00;MLEAC=1;MLEAF=0.500;NCC=1"},
      {"flat likelihoods are no call", {"AN", "NCC"}, false,
       [](Site& s, TestReads&) {
         s.genotypes[0].gl = {0, 0, 0};
         s.genotypes[1].gl = kHet;
       },
       "AN=2;NCC=1"},
  });
  // The first ALT dropped: one value each, for the second ALT (its copies at
  // entry 2, its MLE count at position 1).
  runCases({{"first ALT dropped", kCountIds, false,
             [](Site& s, TestReads&) {
               s.genotypes[0].gl = {-3, -9, -9, 0, -9, -4};  // 0/2
               s.alleleCounts.mleCounts = {0, 1};
             },
             "AC=1;AF=0.500;AN=2;GQ_MEAN=30.00;MLEAC=1;MLEAF=0.500;NCC=0"}},
           "A", {"", "T"}, 1);
  runCases({{"no ALT", kCountIds, false, [](Site& s, TestReads&) { s.genotypes[0].gl = {0}; }, "NCC=0"}}, "A", {}, 1);
}

// Reads over position 110 (start 100, 20M) of sample 0.
ReadSpec covering(uint8_t mapq, int sample = 0) {
  ReadSpec r;
  r.start = 100;
  r.cigar = "20M";
  r.mapq = mapq;
  r.sample = sample;
  return r;
}

// A forward read whose mate (reverse) ends the fragment at 110: it reaches
// the site only past its mate's end.
ReadSpec overhang(uint8_t mapq) {
  ReadSpec r = covering(mapq);
  r.flag = 0x1 | 0x20;
  r.mateStart = 105;
  r.isize = 10;
  return r;
}

TEST(CountingAnnotatorsTest, PileupDepthAndMappingQuality) {
  const std::vector<std::string> ids = {"DP", "UDP", "MQ", "MQ0", "QD"};
  auto pileup = [](std::vector<ReadSpec> specs) {
    return [specs](Site& s, TestReads& reads) {
      s.pos = 110;
      s.genotypes[0].gl = kHet;
      for (const ReadSpec& r : specs) s.readList.push_back(reads.add(r));
    };
  };
  runCases({
      // MQ0 counts the covering read of quality 0, not the overhang; MQ is
      // over 60, 0 and 30; UDP also counts the overhang.
      {"three covering reads, one of quality 0", ids, false,
       pileup({covering(60), covering(0), covering(30), overhang(0)}), "DP=3;MQ=38.73;MQ0=1;QD=16.67;UDP=4"},
      {"quality 255 counts for DP only", ids, false, pileup({covering(60), covering(255)}),
       "DP=2;MQ=60.00;MQ0=0;QD=25.00;UDP=2"},
      {"no read covers the site", ids, false, pileup({overhang(60)}), "."},
      {"reads of other samples count", ids, false, pileup({covering(20, 1), covering(0, 3)}),
       "DP=2;MQ=14.14;MQ0=1;UDP=2"},
  });
}

TEST(CountingAnnotatorsTest, ClipDepthAndMappingQuality) {
  const std::vector<std::string> ids = {"DP", "UDP", "MQ", "MQ0", "AS_MQ", "QD", "AS_QD"};
  auto clips = [](std::vector<std::pair<ReadSpec, std::vector<double>>> list) {
    return [list](Site& s, TestReads& reads) {
      s.pos = 110;
      s.qual = 50;
      s.genotypes[0].gl = kHet;
      s.alleleCounts.log10PosteriorAC0 = -5;
      s.alleleCounts.log10PAbsent = {-1000000};
      s.haveClips = true;
      for (const auto& c : list) annotest::addClip(s, reads, c.first, c.second);
    };
  };
  const std::vector<double> ref = {0, -2}, alt = {-2, 0}, none = {kCountingAnnotatorsNaN, 0}, weak = {0, -0.1};
  std::vector<std::pair<ReadSpec, std::vector<double>>> tenOne(10, {covering(60), ref});
  tenOne.push_back({covering(40), alt});
  std::vector<std::pair<ReadSpec, std::vector<double>>> tenTwo = tenOne;
  tenTwo.push_back({covering(40), alt});
  runCases({
      {"no clips", ids, false, clips({}), "AS_MQ=0.00;DP=0;MQ=0.00;UDP=0"},
      // AD 2,2: AS_MQ of the ALT over its two reads, QD over the four.
      {"supporting reads", ids, false,
       clips({{covering(60), ref}, {covering(60), ref}, {covering(30), alt}, {covering(40), alt},
              {covering(0), none}, {covering(255), weak}}),
       "AS_MQ=35.36;AS_QD=12.50;DP=5;MQ=49.24;MQ0=0;QD=12.50;UDP=6"},
      // AD 10,1: one ALT read adds nothing to the variant depth, so QD falls
      // back to the sample's read count.
      {"AD 10,1", {"QD", "AS_QD"}, false, clips(tenOne), "QD=4.55"},
      {"AD 10,2", {"QD", "AS_QD"}, false, clips(tenTwo), "AS_QD=4.17;QD=4.17"},
  });
}

TEST(CountingAnnotatorsTest, AlleleQualityByDepthWithoutReadsIsMissing) {
  // ALT C has three reads, ALT T none: its AS_QD has no divisor.
  Site site("A", {"C", "T"}, 1);
  TestReads reads;
  site.genotypes[0].gl = {-9, -5, -9, -9, -9, -9};  // 0/1
  site.alleleCounts.log10PAbsent = {-3, -0.5};
  for (int i = 0; i < 3; ++i) annotest::addClip(site, reads, covering(60), {-2, 0, -2});
  Annotators annotators({"AS_QD"}, false);
  EXPECT_EQ(annotators.info(site), "AS_QD=10.00,.");
}

TEST(CountingAnnotatorsTest, LongDeletionStretchesQD) {
  // Two 1/1 samples, three ALT clips each, pileup reads and clips present:
  // QD = 50 / (6 x 10/3).
  std::string ref = "A" + std::string(10, 'C');
  Site site(ref, {"A"}, 2);
  TestReads reads;
  site.qual = 50;
  for (size_t s = 0; s < 2; ++s) {
    site.genotypes[s].gl = kHomAlt;
    for (int i = 0; i < 3; ++i) {
      ReadSpec r = covering(60, static_cast<int>(s));
      annotest::addClip(site, reads, r, {-3, 0});
    }
  }
  site.pos = 110;
  site.readList = reads.list();
  Annotators annotators({"QD"}, false);
  EXPECT_EQ(annotators.info(site), "QD=2.50");
  site.readList.clear();  // without the pileup list no stretch
  EXPECT_EQ(annotators.info(site), "QD=8.33");
}

TEST(CountingAnnotatorsTest, GvcfRawMappingQualityAndItsMerge) {
  // gVCF output: RAW_MQ (and AS_RAW_MQ) in place of MQ, MIN_DP declared.
  Site site("A", {"T", "<NON_REF>"}, 1);
  TestReads reads;
  site.pos = 110;
  site.genotypes[0].gl = {-5, 0, -5, -9, -9, -9};
  const std::vector<double> refRow = {0, -2, -9}, altRow = {-2, 0, -9};
  annotest::addClip(site, reads, covering(60), refRow);
  annotest::addClip(site, reads, covering(60), refRow);
  annotest::addClip(site, reads, covering(30), altRow);
  Annotators gvcf({"DP", "MQ", "AS_MQ", "QD"}, true);
  EXPECT_EQ(gvcf.info(site), "AS_RAW_MQ=7200.000|900.000|0.000;DP=3;QD=16.67;RAW_MQ=8100.00");
  std::string header = gvcf.header.toString();
  EXPECT_NE(header.find("##FORMAT=<ID=MIN_DP,Number=1,Type=Integer"), std::string::npos);
  EXPECT_NE(header.find("##INFO=<ID=RAW_MQ,Number=1,Type=Float"), std::string::npos);
  EXPECT_EQ(header.find("##INFO=<ID=MQ,"), std::string::npos);

  // The joint genotyper's record: DP 30, RAW_MQ 54000 and a hom-ref sample
  // whose block had MIN_DP 10: MQ = sqrt(54000 / 20).
  Site merged("A", {"T"}, 2);
  merged.genotypes[0].gl = kHomRef;
  merged.genotypes[1].gl = kHet;
  Annotators finish({"DP", "MQ", "RAW_MQ", "QD"}, false);
  VCFRecord record;
  record.setInfo("DP", "%d", 30);
  record.setInfo("RAW_MQ", "%.2f", 54000.0);
  record.setFormat("S1", "MIN_DP", "%d", 10);
  record.setFormat("S2", "DP", "%d", 20);
  finish.run(merged, record);
  std::string l = annotest::line(record, merged.names);
  EXPECT_NE(l.find("\tDP=30;MQ=51.96;QD=2.50\t"), std::string::npos) << l;
  EXPECT_EQ(l.find("MIN_DP"), std::string::npos) << l;
  EXPECT_EQ(finish.header.toString().find("RAW_MQ"), std::string::npos);
}

}  // namespace
