// The entropy annotator over the haplotypes of the clips at a site.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "AnnotatorTestUtil.h"

namespace {

using annotest::Annotators;
using annotest::ReadSpec;
using annotest::Site;
using annotest::TestReads;

TEST(EntropyTest, SpreadOverHaplotypes) {
  const double kQuiet = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<int> haplotypes;
    std::vector<double> refCells;  // empty: all 0
    bool readList;
    std::string info;
  };
  const Case kCases[] = {
      {"5 and 5", {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}, {}, false, "Entropy=0.24"},
      {"one haplotype", {2, 2, 2, 2}, {}, false, "Entropy=0.00"},
      // Clips without a haplotype count in n only: log10(3!) / 3.
      {"no haplotype", {-1, -1, -1}, {}, false, "Entropy=0.26"},
      // A NaN with the sign bit set leaves the clip out; the caller's
      // quiet NaN does not.
      {"signed NaN", {1, 0, 1}, {0, -kQuiet, kQuiet}, false, "Entropy=0.00"},
      {"no clip", {}, {}, false, "."},
      {"pileup site", {0, 1}, {}, true, "."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site("A", {"T"}, 1);
    TestReads reads;
    site.pos = 105;
    site.haveClips = true;
    for (size_t i = 0; i < c.haplotypes.size(); ++i) {
      double ref = c.refCells.empty() ? 0 : c.refCells[i];
      annotest::addClip(site, reads, ReadSpec(), {ref, -1});
    }
    // A clip beside the site does not count.
    ReadSpec away;
    away.start = 300;
    annotest::addClip(site, reads, away, {0, -1});
    site.haplotypes = c.haplotypes;
    site.haplotypes.push_back(5);
    if (c.readList) site.readList = reads.list();
    Annotators annotators({"Entropy"}, false);
    EXPECT_EQ(annotators.info(site), c.info);
  }
}

}  // namespace
