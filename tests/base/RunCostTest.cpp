// The run's memory account: what the algorithms of one run price at set-up
// and draw as they grow, against one budget for the whole run.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/RunCost.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// The message of a refused price, or "" when it is taken.
std::string refusal(MemoryAccount& account, const void* holder, const std::string& owner, const std::string& slot,
                    double bytes, const std::string& what, const std::string& fix) {
  try {
    account.price(holder, owner, slot, bytes, what, fix);
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

// Prices of several algorithms add up: the one that takes the run past its
// budget is refused naming every share and how to lower each, and holds
// nothing; a structure alone past the budget keeps its own message.
TEST(MemoryAccount, PricesOfARunAddUp) {
  MemoryAccount account;
  const int genotyper = 0, haplotyper = 0, metrics = 0;
  EXPECT_EQ(refusal(account, &genotyper, "Genotyper", "ploidy", 4000 * kMiB, "--ploidy 114 makes tables",
                    "lower --ploidy"),
            "");
  EXPECT_EQ(refusal(account, &haplotyper, "Haplotyper", "ploidy", 4096 * kMiB, "--ploidy 426594 makes rows",
                    "lower --ploidy or -t"),
            "Error: Haplotyper: --ploidy 426594 makes rows that needs 4096 MB of memory, more than the run has left "
            "of the 4096 MB it may take (it holds 4000 MB: Genotyper 4000 MB (--ploidy 114 makes tables)); give "
            "each algorithm a run of its own, or lower what they take (Genotyper: lower --ploidy; Haplotyper: lower "
            "--ploidy or -t).");
  EXPECT_EQ(account.held(), 4000 * kMiB);
  EXPECT_EQ(refusal(account, &haplotyper, "Haplotyper", "ploidy", 5000 * kMiB, "--ploidy 500000 makes rows",
                    "lower --ploidy"),
            "Haplotyper: --ploidy 500000 makes rows that needs 5000 MB of memory, more than the 4096 MB it may "
            "take; lower --ploidy.");

  // A slot priced again holds its new price; one algorithm's slots add up,
  // and where it is alone its own fixes are the ones named.
  MemoryAccount alone;
  EXPECT_EQ(refusal(alone, &metrics, "WgsMetricsAlgo", "sample_size", 3000 * kMiB, "a", "lower --sample_size"), "");
  EXPECT_EQ(refusal(alone, &metrics, "WgsMetricsAlgo", "sample_size", 1000 * kMiB, "b", "lower --sample_size"), "");
  EXPECT_EQ(alone.held(), 1000 * kMiB);
  EXPECT_EQ(refusal(alone, &metrics, "WgsMetricsAlgo", "coverage_cap", 3500 * kMiB, "c", "lower --coverage_cap"),
            "Error: WgsMetricsAlgo: c that needs 3500 MB of memory, more than the run has left of the 4096 MB it "
            "may take (it holds 1000 MB: WgsMetricsAlgo 1000 MB); lower --sample_size or lower --coverage_cap.");
  // A slot priced again is refused naming what the run holds without its
  // earlier price, which it keeps, in its place.
  EXPECT_EQ(refusal(alone, &metrics, "WgsMetricsAlgo", "coverage_cap", 2000 * kMiB, "e", "lower --coverage_cap"), "");
  EXPECT_EQ(refusal(alone, &metrics, "WgsMetricsAlgo", "sample_size", 2500 * kMiB, "d", "lower --sample_size"),
            "Error: WgsMetricsAlgo: d that needs 2500 MB of memory, more than the run has left of the 4096 MB it "
            "may take (it holds 2000 MB: WgsMetricsAlgo 2000 MB); lower --sample_size or lower --coverage_cap.");
  EXPECT_EQ(refusal(alone, &metrics, "WgsMetricsAlgo", "bins", 1500 * kMiB, "x", "lower --bins"),
            "Error: WgsMetricsAlgo: x that needs 1500 MB of memory, more than the run has left of the 4096 MB it "
            "may take (it holds 3000 MB: WgsMetricsAlgo 3000 MB); lower --sample_size or lower --coverage_cap or "
            "lower --bins.");
  EXPECT_EQ(alone.held(), 3000 * kMiB);
  EXPECT_EQ(refusal(alone, &metrics, "WgsMetricsAlgo", "coverage_cap", 0, "e", "lower --coverage_cap"), "");
  EXPECT_EQ(alone.held(), 1000 * kMiB);
  // An algorithm that is gone holds nothing.
  alone.forget(&metrics);
  EXPECT_EQ(alone.held(), 0);
}

// What grows at run time is drawn until the run would pass its budget; a
// refused draw takes nothing, and what is given back can be drawn again.
TEST(MemoryAccount, DrawsStopAtTheBudget) {
  MemoryAccount account(100);
  const int qualcal = 0, haplotyper = 0;
  account.price(&haplotyper, "Haplotyper", "ploidy", 30, "rows", "lower --ploidy");
  EXPECT_TRUE(account.draw(&qualcal, "QualCal", 60));
  EXPECT_FALSE(account.draw(&qualcal, "QualCal", 11));
  EXPECT_EQ(account.held(), 90);
  account.release(&qualcal, 20);
  EXPECT_TRUE(account.draw(&qualcal, "QualCal", 30));
  EXPECT_EQ(account.held(), 100);
  // A price past what the draws leave is refused as any other.
  EXPECT_NE(refusal(account, &haplotyper, "Haplotyper", "ploidy", 31, "rows", "lower --ploidy"), "");
  EXPECT_EQ(account.held(), 100);
}

// A refused draw is worded by the account: what needs how much, what the
// run holds and why, and the fix, with a run of its own where others hold
// memory too.
TEST(MemoryAccount, RefusalsNameWhatTheRunHolds) {
  MemoryAccount shared(100 * kMiB), alone(100 * kMiB);
  const int qualcal = 0, haplotyper = 0;
  shared.price(&haplotyper, "Haplotyper", "ploidy", 30 * kMiB, "--ploidy 9 makes rows", "lower --ploidy");
  ASSERT_TRUE(shared.draw(&qualcal, "QualCal", 60 * kMiB));
  ASSERT_TRUE(alone.draw(&qualcal, "QualCal", 60 * kMiB));
  const std::string lead = "Error: QualCal: the counts need another 41 MB of memory, more than the run has left of the "
                           "100 MB it may take (it holds ";
  struct Case {
    const MemoryAccount* account;
    std::string fix, message;
  } cases[] = {
      {&shared, "count each read group apart",
       lead + "90 MB: Haplotyper 30 MB (--ploidy 9 makes rows), QualCal 60 MB); give QualCal a run of its own, or "
              "count each read group apart."},
      {&shared, "",
       lead + "90 MB: Haplotyper 30 MB (--ploidy 9 makes rows), QualCal 60 MB); give QualCal a run of its own."},
      {&alone, "count each read group apart",
       lead + "60 MB: QualCal 60 MB); count each read group apart."},
      {&alone, "", lead + "60 MB: QualCal 60 MB); no option lowers it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.account->refuse(&qualcal, "QualCal", "the counts need another 41 MB of memory", c.fix);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// -t is offered where fewer threads fit: where the structures held once and
// one thread's fit the budget.
TEST(MemoryAccount, ThreadedWords) {
  const double mb = 1024.0 * 1024.0;
  const MemoryUse one = threadedMemoryUse("ploidy", "135", 1, "a table", "rows", 4000 * mb, 200 * mb,
                                          {"max_alt_alleles"});
  EXPECT_EQ(one.what, "--ploidy 135 with 1 thread makes a table and rows");
  EXPECT_EQ(one.fix, "lower --ploidy or --max_alt_alleles");
  const MemoryUse many = threadedMemoryUse("ploidy", "135", 8, "a table", "rows", 4000 * mb, 96 * mb,
                                           {"max_alt_alleles"});
  EXPECT_EQ(many.what, "--ploidy 135 with 8 threads makes a table and, in each thread, rows");
  EXPECT_EQ(many.fix, "lower --ploidy, --max_alt_alleles or -t");
  struct Case {
    int threads;
    double shared, each;  // MB
    std::string fix;
  } cases[] = {
      {2, 4000, 96, "lower --coverage_cap or -t"},   // one thread: 4096 MB
      {2, 4000, 97, "lower --coverage_cap"},         // one thread: 4097 MB
      {4, 4145, 4, "lower --coverage_cap"},          // the tables alone pass the budget
      {8, 0, 600, "lower --coverage_cap or -t"},
      {8, 100, 0, "lower --coverage_cap"},           // no thread holds any of it
      {1, 10, 5000, "lower --coverage_cap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.each) + " MB each");
    EXPECT_EQ(threadedMemoryFix({"coverage_cap"}, c.threads, c.shared * mb, c.each * mb), c.fix);
    EXPECT_EQ(threadedMemoryUse("coverage_cap", "9", c.threads, "a", "b", c.shared * mb, c.each * mb).fix, c.fix);
  }
}

}  // namespace
