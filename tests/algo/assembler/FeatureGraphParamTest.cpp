/*
 * Checks that the minimum base quality accepts both ends of 0 to 255, and that a rejected value
 * throws and leaves the old one.
 */
#include "algo/assembler/FeatureGraphParam.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(FeatureGraphParamTest, MinBaseQualAcceptsOnlyZeroTo255) {
  FeatureGraphAssemblerParam p;
  EXPECT_EQ(p.fg_min_base_qual, 15);
  p.setMinBaseQual("Haplotyper", 0);
  EXPECT_EQ(p.fg_min_base_qual, 0);
  p.setMinBaseQual("Haplotyper", 255);
  EXPECT_EQ(p.fg_min_base_qual, 255);
  // Cut down to eight bits, 256 and 2^40 would both become a valid 0.
  for (int64_t bad : {int64_t(256), int64_t(-1), int64_t(1) << 40}) {
    SCOPED_TRACE(bad);
    try {
      p.setMinBaseQual("Haplotyper", bad);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Haplotyper: invalid fg_min_base_qual " + std::to_string(bad));
    }
    EXPECT_EQ(p.fg_min_base_qual, 255);
  }
}

}  // namespace
