// The per-sample rank sums of Ondrisk's records: the values one read gives
// at a position, the six statistics, and the rank-sum z against scipy.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/tn/TNAnnotators.h"
#include "algo/tn/RankSumPerSample.h"
#include "algo/tn/TNAnnotatorSite.h"
#include "OncoOracle.h"
#include "readdata/reads/BAMRead.h"
#include "support/SamReads.h"
#include "support/TestUtil.h"

namespace {

using tn::addRankSumRead;

// A read of 20 bases with qualities 10, 11, ... 29 (offset i has 10 + i).
std::string sam(const std::string& cigar, int pos, int flag = 0, int matePos = 0, int isize = 0) {
  std::string quals;
  for (int i = 0; i < 20; ++i) quals += static_cast<char>(33 + 10 + i);
  return "r\t" + std::to_string(flag) + "\tc\t" + std::to_string(pos) + "\t37\t" + cigar + "\t=\t" +
         std::to_string(matePos) + "\t" + std::to_string(isize) + "\t" + std::string(20, 'A') + "\t" + quals;
}

TEST(NovoRankSums, ReadValues) {
  struct Case {
    const char* what;
    std::string line;
    uint32_t pos;  // 0-based
    bool alt;
    bool placed;   // an offset at pos
    int quality, readPos;
    int nbqSum, nbqCount;
  };
  // Reads start at 1-based 101 (0-based 100).
  const Case cases[] = {
      {"offset 3", sam("20M", 101), 103, false, true, 13, 3, 0, 0},
      {"offset 15 of an alternate read: neighbours to the end", sam("20M", 101), 115, true, true, 25, 4,
       20 + 21 + 22 + 23 + 24 + 25 + 26 + 27 + 28 + 29, 10},
      {"offset 0 of an alternate read: neighbours from 0", sam("20M", 101), 100, true, true, 10, 0,
       10 + 11 + 12 + 13 + 14 + 15, 6},
      {"inside a deletion: the base before it", sam("10M2D10M", 101), 111, false, true, 19, 9, 0, 0},
      {"after the deletion", sam("10M2D10M", 101), 112, false, true, 20, 9, 0, 0},
      {"past the read", sam("20M", 101), 130, false, false, 0, 0, 0, 0},
      {"in an insertion's shadow: the base after", sam("5M3I12M", 101), 105, false, true, 18, 8, 0, 0},
      // A forward read of a 12-base pair facing its mate ends at 112.
      {"past the short pair's end", sam("20M", 101, 0x1 | 0x20, 101, 12), 113, false, false, 0, 0, 0, 0},
      {"inside the short pair", sam("20M", 101, 0x1 | 0x20, 101, 12), 111, false, true, 21, 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::SamReads reads;
    const BAMRead* read = reads.add(c.line);
    RankSumLists lists;
    addRankSumRead(*read, 2, 19, c.pos, c.alt, lists);
    ASSERT_EQ(1u, lists.clipping[c.alt].size());
    EXPECT_EQ(3, lists.clipping[c.alt][0]);
    EXPECT_EQ(c.placed ? 1u : 0u, lists.baseQ[c.alt].size());
    EXPECT_EQ(c.placed ? 1u : 0u, lists.mq[c.alt].size());
    EXPECT_EQ(c.placed ? 1 : 0, lists.endDistCount);
    if (!c.placed) continue;
    EXPECT_EQ(c.quality, lists.baseQ[c.alt][0]);
    EXPECT_EQ(37, lists.mq[c.alt][0]);
    EXPECT_EQ(c.readPos, lists.readPos[c.alt][0]);
    EXPECT_EQ(c.readPos, lists.endDistSum);
    EXPECT_EQ(c.nbqSum, lists.nbqSum);
    EXPECT_EQ(c.nbqCount, lists.nbqCount);
  }
}

TEST(NovoRankSums, Statistics) {
  // Only reference reads: no rank sum, but the end distance.
  RankSumLists lists;
  testutil::SamReads reads;
  const BAMRead* read = reads.add(sam("20M", 101));
  addRankSumRead(*read, 0, 20, 104, false, lists);
  addRankSumRead(*read, 0, 20, 106, false, lists);
  tn::PerSampleRankSums s = tn::perSampleRankSums(lists);
  EXPECT_TRUE(std::isnan(s.baseQ) && std::isnan(s.clipping) && std::isnan(s.mq) && std::isnan(s.readPos));
  EXPECT_DOUBLE_EQ(5.0, s.endDist);
  EXPECT_TRUE(std::isnan(s.nbq));
  // An alternate read past its end gives a clipping value only.
  addRankSumRead(*read, 0, 20, 200, true, lists);
  s = tn::perSampleRankSums(lists);
  EXPECT_FALSE(std::isnan(s.clipping));
  EXPECT_TRUE(std::isnan(s.baseQ));
  addRankSumRead(*read, 0, 20, 102, true, lists);
  s = tn::perSampleRankSums(lists);
  EXPECT_EQ(rankSumTest(-1, lists.baseQ[1], lists.baseQ[0]), s.baseQ);
  EXPECT_DOUBLE_EQ((4 + 6 + 2) / 3.0, s.endDist);
  EXPECT_DOUBLE_EQ((10 + 11 + 12 + 13 + 14 + 15 + 16 + 17) / 8.0, s.nbq);
}

// Random lists of 10 to 40 values with many ties: the z of the alternate
// values against the reference values equals scipy's mid-rank statistic.
TEST(NovoRankSums, AgainstScipy) {
  std::mt19937 gen(142);
  std::vector<std::pair<std::vector<int>, std::vector<int>>> lists;
  std::string text;
  for (int i = 0; i < 300; ++i) {
    const int range = i % 3 == 0 ? 4 : i % 3 == 1 ? 15 : 60;
    std::vector<int> a(10 + gen() % 31), b(10 + gen() % 31);
    for (int& v : a) v = static_cast<int>(gen() % range);
    for (int& v : b) v = static_cast<int>(gen() % range) + (i % 2);
    for (int v : a) text += std::to_string(v) + " ";
    text += "|";
    for (int v : b) text += " " + std::to_string(v);
    text += "\n";
    lists.emplace_back(a, b);
  }
  std::istringstream in(novotest::runOracle("ranksum_oracle.py", {}, text));
  for (const auto& l : lists) {
    double want = 0;
    ASSERT_TRUE(in >> want);
    EXPECT_NEAR(want, rankSumTest(-1, l.first, l.second), 1e-9);
  }
}

// The annotator: per sample, the informative REF and called-allele reads
// seen at the record (a tumour read of mapping quality 0 is not; a normal
// one is); a statistic without its groups is left out.
TEST(NovoRankSums, AnnotatorWritesEachSamplesDefinedValues) {
  tnannotest::Site s;
  s.add(1, {-3, 0}, 0x1 | 0x40, 60, 3, 90);  // tumour alt at read offset 10
  s.add(1, {0, -3}, 0x1 | 0x40, 60, 2, 60);  // tumour ref at offset 40
  s.add(1, {-3, 0}, 0x1 | 0x40, 0, 4, 60);   // tumour alt at mapping quality 0: not seen
  s.add(1, {0, -0.2}, 0x1 | 0x40, 60, 4, 60);  // a lead of exactly 0.2: not informative
  s.add(0, {0, -3}, 0x1 | 0x40, 0, 2, 60);   // normal ref at mapping quality 0
  const VCFRecord r = s.run<tn::RankSumPerSampleAnnotator>(tn::kRankSumPerSampleFields);
  using tnannotest::format;
  EXPECT_EQ("22.000", format(r, "T", "ReadPosEndDistPS"));  // (3 x 10 + 2 x 40) / 5
  EXPECT_EQ("30.000", format(r, "T", "NBQPS"));             // the alternates' neighbours
  EXPECT_LT(std::stod(format(r, "T", "ReadPosRankSumPS")), 0.0);  // alternates nearer the start
  for (const char* key : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "NBQPS"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ("-", format(r, "N", key));  // no normal alternate read
  }
  EXPECT_EQ("40.000", format(r, "N", "ReadPosEndDistPS"));
}

}  // namespace
