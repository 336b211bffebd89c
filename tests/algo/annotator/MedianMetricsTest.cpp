// The median-metrics annotator: per-sample medians of the reads supporting
// each allele.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AnnotatorTestUtil.h"

namespace {

using annotest::Annotators;
using annotest::ReadSpec;
using annotest::Site;
using annotest::TestReads;

// A 100-base read whose offset `offset` lies on position 150.
ReadSpec at(int offset, uint8_t mapq = 60, int32_t isize = 0, int quality = 30) {
  ReadSpec r;
  r.start = static_cast<Locus>(150 - offset);
  r.cigar = "100M";
  r.mapq = mapq;
  r.isize = isize;
  r.quality = quality;
  return r;
}

const std::vector<double> kRef = {0, -2, -2}, kT = {-2, 0, -2}, kC = {-2, -2, 0};

TEST(MedianMetricsTest, MediansPerSampleAndAllele) {
  Site site("A", {"T", "C"}, 2);
  TestReads reads;
  site.pos = 150;
  site.genotypes[0].gl = {-9, 0, -9, -9, -9, -9};
  // S1: REF fragments 300 (insert size -300) and 200; T reads of mapping
  // quality 20 and 60 at offsets 10 and 95 with qualities 30 and 40; C reads
  // of 20, 30 and 60.
  annotest::addClip(site, reads, at(50, 60, -300), kRef);
  annotest::addClip(site, reads, at(50, 60, 200), kRef);
  annotest::addClip(site, reads, at(10, 20, 0, 30), kT);
  annotest::addClip(site, reads, at(95, 60, 0, 40), kT);
  for (uint8_t q : {20, 30, 60}) annotest::addClip(site, reads, at(20, q), kC);
  // Left out: mapping quality 0, a weak lead, a read not spanning the site.
  annotest::addClip(site, reads, at(5, 0), kT);
  annotest::addClip(site, reads, at(5, 60), {0, -0.2, -2});
  annotest::addClip(site, reads, at(5, 60), {std::numeric_limits<double>::quiet_NaN(), 0, -2});
  // S2 has no read: zeros everywhere.
  Annotators annotators({"MBQ", "MPOS", "MFRL", "MMQ"}, false);
  VCFRecord record;
  annotators.run(site, record);
  std::string l = annotest::line(record, site.names);
  // T: MBQ (30+40+1)/2, MPOS of 10 and 4 -> 7, MMQ (20+60+1)/2 = 40.
  // C: MPOS 20, MMQ 30.
  EXPECT_NE(l.find("\tGT:AD:DP:GQ:MBQ:MFRL:MMQ:MPOS:PL\t0/1:2,3,3:8:90:35,30:250,0,0:40,30:7,20:"), std::string::npos)
      << l;
  EXPECT_EQ(l.substr(l.rfind('\t') + 1), "./.:.:.:.:0,0:0,0,0:0,0:0,0:.");
}

TEST(MedianMetricsTest, ReadPositionsAndSiteOffsets) {
  struct Case {
    const char* name;
    ReadSpec read;
    std::string mpos, mbq;
  };
  ReadSpec clipped = at(10);
  clipped.cigar = "4S96M";  // aligned from 154; the site on the clip's offset 0
  clipped.start = 154;
  clipped.quals.assign(100, 30);
  clipped.quals[0] = 12;
  ReadSpec deleted = at(10);
  deleted.cigar = "10M2D90M";  // 150 deleted
  deleted.start = 140;
  ReadSpec inserted = at(10);
  inserted.cigar = "5M3I92M";  // offset of 150: 8 + 5 - ... (reference distance 10)
  inserted.start = 145;
  const Case kCases[] = {
      {"offset 10 of 100", at(10), "10", "30"},
      {"offset 95 of 100", at(95), "4", "30"},
      {"site on a leading soft clip", clipped, "0", "12"},
      {"site in a deletion: no base", deleted, "0", "0"},
      {"insertion before the site", inserted, "5", "30"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site("A", {"T"}, 1);
    TestReads reads;
    site.pos = 150;
    annotest::addClip(site, reads, c.read, {-2, 0});
    Annotators annotators({"MBQ", "MPOS"}, false);
    VCFRecord record;
    annotators.run(site, record);
    EXPECT_EQ(record.format["S1"]["MPOS"], std::vector<std::string>{c.mpos});
    EXPECT_EQ(record.format["S1"]["MBQ"], std::vector<std::string>{c.mbq});
  }
}

}  // namespace
