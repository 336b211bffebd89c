#include "algo/cnv/HetSiteCounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SamReads.h"
#include "readdata/bam/ReadGroupInfo.h"

namespace {

TEST(HetSiteCountsTest, SiteCountCases) {
  struct Case {
    const char* name;
    uint32_t counters[5];  // A C G T N
    char reference;
    bool test;  // the normal's heterozygosity test
    SiteCounts expected;
  };
  const Case cases[] = {
      {"10 A and 10 G: p = 2 F(10) > 1", {10, 0, 10, 0, 0}, 'A', true, {10, 10}},
      {"lower-case reference", {10, 0, 10, 0, 0}, 'a', true, {10, 10}},
      {"all reference", {30, 0, 0, 0, 0}, 'A', true, {0, 0}},
      {"14 A and 1 G: p = 0.00098", {14, 0, 1, 0, 0}, 'A', true, {0, 0}},
      {"14 bases are too few", {7, 0, 7, 0, 0}, 'A', true, {0, 0}},
      {"14 bases and an N reach 15 raw reads", {7, 0, 7, 0, 1}, 'A', true, {7, 7}},
      {"neither allele is the reference", {0, 8, 0, 9, 0}, 'A', true, {0, 17}},
      {"N outnumbers every base: the largest base is the major one", {0, 6, 0, 5, 20}, 'C', true, {6, 5}},
      {"only N", {0, 0, 0, 0, 20}, 'A', true, {0, 0}},
      {"reference not A, C, G or T", {10, 0, 10, 0, 0}, 'R', true, {0, 0}},
      {"reference N", {10, 0, 10, 0, 0}, 'N', true, {0, 0}},
      {"tumour: no test", {14, 0, 1, 0, 0}, 'A', false, {14, 1}},
      {"tumour below the minimum", {7, 0, 7, 0, 0}, 'A', false, {0, 0}},
      {"tumour all reference", {20, 0, 0, 0, 0}, 'A', false, {20, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SiteCounts got = siteCounts(c.counters, c.reference, 15, c.test, 0.05);
    EXPECT_EQ(c.expected.refCount, got.refCount);
    EXPECT_EQ(c.expected.altCount, got.altCount);
  }
  // pThresh 0 and 1 are usable limits: p > 0 passes any split, p > 1 only
  // the even ones (2 F(d - m) exceeds 1 when the two largest are equal).
  const uint32_t uneven[5] = {12, 0, 8, 0, 0}, even[5] = {10, 0, 10, 0, 0};
  EXPECT_FALSE(siteCounts(uneven, 'A', 15, true, 0).empty());
  EXPECT_TRUE(siteCounts(uneven, 'A', 15, true, 1).empty());
  EXPECT_FALSE(siteCounts(even, 'A', 15, true, 1).empty());

  EXPECT_EQ(4, baseCounterIndex('='));
  EXPECT_EQ(4, baseCounterIndex('Y'));
  EXPECT_EQ(3, baseCounterIndex('t'));
}

std::string marked(const std::vector<bool>& covered) {
  std::string s;
  for (bool b : covered) s += b ? '1' : '.';
  return s;
}

TEST(HetSiteCountsTest, TargetMarkingAndCursor) {
  const std::vector<TargetSpan> targets = {{2, 5}, {8, 14}, {20, 22}, {30, 31}};
  std::vector<bool> covered;
  uint32_t cursor = 0;
  // Steps of 10 bases walk the contig.
  EXPECT_TRUE(markTargets(targets, &cursor, 0, 10, covered));
  EXPECT_EQ("..111...11", marked(covered));
  EXPECT_EQ(1u, cursor);  // the target that runs on into the next step
  EXPECT_TRUE(markTargets(targets, &cursor, 10, 10, covered));
  EXPECT_EQ("1111......", marked(covered));
  EXPECT_EQ(1u, cursor);
  EXPECT_TRUE(markTargets(targets, &cursor, 20, 10, covered));
  EXPECT_EQ("11........", marked(covered));
  EXPECT_EQ(2u, cursor);
  // A window clipped at the contig's end, holding the last target.
  EXPECT_TRUE(markTargets(targets, &cursor, 30, 3, covered));
  EXPECT_EQ("1..", marked(covered));
  EXPECT_EQ(3u, cursor);
  EXPECT_FALSE(markTargets(targets, &cursor, 31, 10, covered));
  EXPECT_EQ(3u, cursor);

  // A window between targets marks nothing and keeps the scan short.
  cursor = 0;
  EXPECT_FALSE(markTargets(targets, &cursor, 15, 5, covered));
  EXPECT_EQ(".....", marked(covered));
  uint32_t none = 0;
  EXPECT_FALSE(markTargets({}, &none, 0, 4, covered));
}

}  // namespace

namespace {

// Reads over a 40-base reference whose position 10 (0-based) is an A.
class WindowCounting : public ::testing::Test {
 protected:
  WindowCounting() {
    normalGroup_.sample = "N";
    tumorGroup_.sample = "T";
    otherGroup_.sample = "X";
    settings_.normalSample = "N";
    settings_.tumorSample = "T";
  }

  // count reads of the sample starting at 1-based 9 (so read offset 2 is
  // position 10) with the given middle base, CIGAR, MAPQ and quality.
  void add(const ReadGroupInfo& group, int count, char base, const std::string& cigar = "5M", int mapq = 60,
           char qual = 'I', int pos = 9) {
    for (int i = 0; i < count; ++i) {
      std::string seq = "ACAGT";
      seq[2] = base;
      const std::string line = "r" + std::to_string(serial_++) + "\t0\tchr1\t" + std::to_string(pos) + "\t" +
                               std::to_string(mapq) + "\t" + cigar + "\t*\t0\t0\t" + seq + "\t" + std::string(1, qual);
      const BAMRead* read = sam_.add(line);
      const_cast<BAMRead*>(read)->readGroup = &group;
    }
  }

  std::string run() {
    std::vector<bool> covered(40, false);
    for (int k = coveredFrom_; k < coveredTo_; ++k) covered[size_t(k)] = true;
    std::vector<const Read*> reads;
    for (const BAMRead* r : sam_.all()) reads.push_back(r);
    std::vector<uint32_t> n, t;
    std::vector<HetPileupRecord> normal, tumor;
    countWindow("chr1", 0, reference_.c_str(), covered, reads, settings_, n, t, normal, tumor);
    std::string out;
    for (const auto* list : {&normal, &tumor}) {
      out += list == &normal ? "N:" : " T:";
      for (const HetPileupRecord& r : *list) {
        out += " " + r.contig + "@" + std::to_string(r.position) + "=" + std::to_string(r.refCount) + "/" +
               std::to_string(r.altCount);
      }
    }
    return out;
  }

  ReadGroupInfo normalGroup_, tumorGroup_, otherGroup_;
  HetCountSettings settings_;
  testutil::SamReads sam_;
  std::string reference_ = "ACGTACGTACACGTACGTACGTACGTACGTACGTACGTAC";
  int serial_ = 0;
  int coveredFrom_ = 5, coveredTo_ = 20;
};

TEST_F(WindowCounting, HeterozygousNormalAndTumourCounts) {
  ASSERT_EQ('A', reference_[10]);
  add(normalGroup_, 10, 'A');
  add(normalGroup_, 10, 'G');
  add(tumorGroup_, 12, 'A');
  add(tumorGroup_, 6, 'G');
  add(otherGroup_, 30, 'T');                    // a third sample
  add(normalGroup_, 30, 'T', "5M", 29);         // below the mapping quality
  add(normalGroup_, 30, 'T', "5M", 60, '4');    // quality 19: below the base quality
  EXPECT_EQ("N: chr1@10=10/10 T: chr1@10=12/6", run());
}

TEST_F(WindowCounting, OnlyMatchBlocksCount) {
  add(normalGroup_, 10, 'A');
  add(normalGroup_, 10, 'G');
  // A soft clip before position 10, and a deletion or skip over it, add
  // nothing there (their other bases land on other positions).
  coveredFrom_ = 10;
  coveredTo_ = 11;
  add(normalGroup_, 20, 'T', "3S2M", 60, 'I', 12);
  add(normalGroup_, 20, 'T', "2M1D3M");
  add(normalGroup_, 20, 'T', "2M1N3M");
  EXPECT_EQ("N: chr1@10=10/10 T:", run());
}

TEST_F(WindowCounting, TumourBelowTheMinimumGetsNoRecord) {
  add(normalGroup_, 8, 'A');
  add(normalGroup_, 8, 'C');
  add(tumorGroup_, 14, 'A');
  EXPECT_EQ("N: chr1@10=8/8 T:", run());
  add(tumorGroup_, 1, 'N');  // 15 raw reads now
  EXPECT_EQ("N: chr1@10=8/8 T: chr1@10=14/0", run());
}

TEST_F(WindowCounting, EqualSampleNamesCountForTheNormal) {
  settings_.tumorSample = "N";
  add(normalGroup_, 10, 'A');
  add(normalGroup_, 10, 'G');
  EXPECT_EQ("N: chr1@10=10/10 T:", run());
}

}  // namespace
