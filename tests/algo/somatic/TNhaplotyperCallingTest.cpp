// TNhaplotyper's per-site rules: the best two alleles of a read and when it
// is informative, contamination downsampling with its tie rule, and the
// overlapping-mate rule of normal reads.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "algo/somatic/TNhaplotyper2Region.h"
#include "algo/somatic/TNhaplotyperRegion.h"
#include "readdata/reads/Read.h"

namespace {

using tnhaplotyper::findBestTwo;
using tnhaplotyper::informativeAllele;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TNhaplotyperCalling, BestTwoAndInformativeReads) {
  struct Case {
    std::vector<double> row;
    int best, second, informative;
  };
  const Case cases[] = {
      {{-3, -2, -1}, 2, 1, 2},
      {{kNaN, -2, -1}, 0, 2, -1},  // a NaN in front is best, never replaced
      {{-2, kNaN, -1}, 2, 0, 2},   // a NaN fills the empty second place, then moves on
      {{-1, -2, kNaN}, 0, 1, 0},
      {{-1, -1 + 5e-7}, 0, 1, -1},  // within 1e-6: the earlier stays
      {{-1, -1 + 2e-6}, 1, 0, -1},
      {{-1, -1.2}, 0, 1, -1},       // a lead of 0.2 is not enough
      {{-1, -1.25}, 0, 1, 0},
      {{-1}, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.row));
    int best, second;
    findBestTwo(c.row.data(), static_cast<int>(c.row.size()), best, second);
    EXPECT_EQ(c.best, best);
    EXPECT_EQ(c.second, second);
    EXPECT_EQ(c.informative, informativeAllele(c.row.data(), static_cast<int>(c.row.size())));
  }
}

// Reads per allele (reference, alternate) informative with a lead of 1.
std::vector<double> rows(int ref, int alt, int uninformative = 0) {
  std::vector<double> out;
  for (int i = 0; i < ref; ++i) out.insert(out.end(), {-1, -2});
  for (int i = 0; i < alt; ++i) out.insert(out.end(), {-2, -1});
  for (int i = 0; i < uninformative; ++i) out.insert(out.end(), {-1, -1.1});
  return out;
}

TEST(TNhaplotyperCalling, ContaminationDownsamplingOfTheTumour) {
  struct Case {
    int ref, alt;
    int mode;
    int removed;     // reads left without the pass bit
    int removedAlt;  // of them alternate reads
  };
  const Case cases[] = {
      {20, 5, 1, 2, 2},   // 25 reads x 0.1: 2, from the alternate ({20, 3} scores 3)
      {20, 2, 1, 2, 2},   // both alternate reads go, {20, 0} scores 0
      {20, 2, 0, 2, 2},
      {10, 10, 1, 0, 0},  // an even split already scores 0
      {10, 10, 0, 0, 0},
  };
  const int pass = 0x8, mask = 0x7;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ref << "/" << c.alt << " mode " << c.mode);
    const std::vector<double> likelihoods = rows(c.ref, c.alt, 3);
    const size_t n = likelihoods.size() / 2;
    std::vector<int> status(n, mask);
    const std::vector<char> tumor(n, 1);
    tnhaplotyper2::DownsampleTrace trace;
    tnhaplotyper2::contaminationDownsample(likelihoods, 2, tumor, mask, 0.1, c.mode, {0, 1}, pass, status, &trace,
                                           1e-6);
    EXPECT_EQ(c.ref + c.alt, trace.valid);
    int removed = 0, removedAlt = 0;
    for (size_t r = 0; r < n; ++r) {
      if (status[r] & pass) continue;
      ++removed;
      removedAlt += r >= static_cast<size_t>(c.ref);
    }
    EXPECT_EQ(c.removed, removed);
    EXPECT_EQ(c.removedAlt, removedAlt);
    // Reads informative for no allele are never removed.
    for (size_t r = static_cast<size_t>(c.ref + c.alt); r < n; ++r) EXPECT_TRUE(status[r] & pass);
  }
}

TEST(TNhaplotyperCalling, OverlappingMatesByStrandOfEvidence) {
  // Two mates over the site at 100 with different best alleles: tumour
  // mates both stop counting, of normal mates the one showing the alternate
  // allele keeps counting.
  Read a, b;
  a.len = b.len = 50;
  std::vector<ReadClip> clips(2);
  for (ReadClip& c : clips) {
    c.sloc = 80;
    c.eloc = 130;
    c.soff = 0;
    c.eoff = 50;
  }
  clips[0].read = &a;
  clips[1].read = &b;
  struct Case {
    std::vector<double> likelihoods;
    char tumor;
    int keep0, keep1;
  };
  const Case cases[] = {
      {{-1, -3, -3, -1}, 1, 0, 0},
      {{-1, -3, -3, -1}, 0, 0, 1},  // the later mate shows the alternate
      {{-3, -1, -1, -3}, 0, 1, 0},  // the earlier one does
      {{-1, -3, -1, -3}, 0, 0, 1},  // one allele, equal: the later mate counts
      {{-1, -3, -2, -3}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.likelihoods));
    std::vector<int> status(2, 0x8), mates = {1, 0};
    const std::vector<char> tumor(2, c.tumor);
    tnhaplotyper2::MateOverlapRules rules;
    rules.tieTolerance = 2e-6;
    rules.isTumor = &tumor;
    tnhaplotyper2::removeOverlappingMates(100, clips, c.likelihoods, 2, 0x8, 0x40, mates, status, rules);
    EXPECT_EQ(c.keep0, (status[0] & 0x40) != 0);
    EXPECT_EQ(c.keep1, (status[1] & 0x40) != 0);
    EXPECT_EQ(1, mates[0]);
    EXPECT_EQ(0, mates[1]);
  }
}

}  // namespace
