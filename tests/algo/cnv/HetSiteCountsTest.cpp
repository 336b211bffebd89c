#include "algo/cnv/HetSiteCounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
