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
            "Error: the run's algorithms need 8096 MB of memory together, more than the 4096 MB a run may take: "
            "Genotyper 4000 MB (--ploidy 114 makes tables), Haplotyper 4096 MB (--ploidy 426594 makes rows); give "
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
            "Error: the run's algorithms need 4500 MB of memory together, more than the 4096 MB a run may take: "
            "WgsMetricsAlgo 4500 MB (b; c); WgsMetricsAlgo: lower --sample_size or lower --coverage_cap.");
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
  EXPECT_EQ(account.describeShares(&qualcal), "Haplotyper 1 MB");
  EXPECT_EQ(account.describeShares(&haplotyper), "QualCal 1 MB");
  account.release(&qualcal, 20);
  EXPECT_TRUE(account.draw(&qualcal, "QualCal", 30));
  EXPECT_EQ(account.held(), 100);
  // A price past what the draws leave is refused as any other.
  EXPECT_NE(refusal(account, &haplotyper, "Haplotyper", "ploidy", 31, "rows", "lower --ploidy"), "");
  EXPECT_EQ(account.held(), 100);
}

TEST(MemoryAccount, ThreadedWords) {
  const MemoryUse one = threadedMemoryUse("ploidy", "135", 1, "a table", "rows", {"max_alt_alleles"});
  EXPECT_EQ(one.what, "--ploidy 135 with 1 thread makes a table and rows");
  EXPECT_EQ(one.fix, "lower --ploidy or --max_alt_alleles");
  const MemoryUse many = threadedMemoryUse("ploidy", "135", 8, "a table", "rows", {"max_alt_alleles"});
  EXPECT_EQ(many.what, "--ploidy 135 with 8 threads makes a table and, in each thread, rows");
  EXPECT_EQ(many.fix, "lower --ploidy, --max_alt_alleles or -t");
  EXPECT_EQ(threadedMemoryUse("coverage_cap", "9", 2, "a", "b").fix, "lower --coverage_cap or -t");
}

}  // namespace
