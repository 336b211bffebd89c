#include "base/JobLog.h"

#include <gtest/gtest.h>

namespace {

TEST(JobLog, PrintsOneLinePerNameInByteOrder) {
  JobLog log;
  EXPECT_EQ(log.format(), "");
  log.add("input file size", "100");
  log.add("Zeta", "z");
  log.add("input file size", "200");
  log["output file size"];  // an entry without values still prints its name
  EXPECT_EQ(log.format(), "Zeta: z\ninput file size: 100 200\noutput file size:\n");
}

}  // namespace
