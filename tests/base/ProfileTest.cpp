#include "base/Profile.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

namespace {

TEST(ProfileReport, CounterLinesInNameOrderThenOverall) {
  ProfileCounter* advance = getProfileCounter("zz_probe_advance");
  EXPECT_EQ(advance, getProfileCounter("zz_probe_advance"));
  EXPECT_EQ(advance->calls.load(), 0u);
  advance->calls = 2;
  advance->user = 1500000;
  advance->sys = 250;
  advance->real = 3000999;
  getProfileCounter("zz_probe_done");

  std::ostringstream out;
  printProfileReport(out);
  const std::string report = out.str();
  const std::string line = "zz_probe_advance: 2 calls 1.500 user 0.000 sys 3.000 real\n";
  const size_t at = report.find(line);
  ASSERT_NE(at, std::string::npos) << report;
  const size_t done = report.find("zz_probe_done: 0 calls 0.000 user 0.000 sys 0.000 real\n");
  ASSERT_NE(done, std::string::npos);
  EXPECT_LT(at, done);
  EXPECT_TRUE(std::regex_search(
      report, std::regex("\noverall: [0-9]+ mem [0-9]+\\.[0-9]{3} user [0-9]+\\.[0-9]{3} sys [0-9]+\\.[0-9]{3} real\n$")))
      << report;
}

TEST(ProfileReport, CpuTimesOfSampledCallsStandForAllInProportionOfWallTime) {
  ProfileCounter* c = getProfileCounter("zz_probe_sampled");
  c->calls = 100;
  c->user = 500000;
  c->sys = 100000;
  c->real = 4000000;
  c->sampledReal = 1000000;
  std::ostringstream out;
  printProfileReport(out);
  EXPECT_NE(out.str().find("zz_probe_sampled: 100 calls 2.000 user 0.400 sys 4.000 real\n"), std::string::npos)
      << out.str();
}

TEST(ProfileTimer, NullCounterDoesNothingAndRealCounterCountsCalls) {
  { ProfileTimer idle(nullptr); }
  ProfileCounter* c = getProfileCounter("zz_probe_timer");
  {
    ProfileTimer t(c);
    t.stop();
  }
  { ProfileTimer t(c); }
  EXPECT_EQ(c->calls.load(), 2u);
  // Past the first calls only some read the CPU time; all count.
  for (int i = 0; i < 200; ++i) ProfileTimer t(c);
  EXPECT_EQ(c->calls.load(), 202u);
  EXPECT_LE(c->sampledReal.load(), c->real.load());
}

}  // namespace
