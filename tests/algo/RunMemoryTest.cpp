// The algorithms of one run share one memory budget: what each prices at
// set-up adds up, and a run whose algorithms together would pass it is
// refused before any of them holds its share, naming each one's share and
// how to lower it. Runs whose algorithms fit together go on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/AlgoBuilder.h"
#include "SampleInputsSuite.h"
#include "base/RunCost.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

TEST(RunMemory, AlgorithmsOfOneRunShareTheBudget) {
  testutil::TempDir dir;
  const std::vector<std::string> in = {testutil::driverExe(), "-t",     "1", "-r", testutil::dataPath("ref.fa"),
                                       "-i",                  testutil::dataPath("sample.bam"), "--interval",
                                       "NC_016833.1:1-2000"};
  const std::string a = dir.file("a.vcf.gz"), b = dir.file("b.vcf.gz");
  struct Case {
    std::vector<std::string> algos;
    int status;
    std::string message;
  } cases[] = {
      // Each alone fits (4023 and 4095 MB); together they are refused.
      {{"--algo", "Genotyper", "--ploidy", "114", a, "--algo", "Haplotyper", "--ploidy", "426594", b},
       1,
       "Error: Haplotyper: --ploidy 426594 with 1 thread makes a likelihood table of 426595 values a row and "
       "likelihood rows of 1 sample over 1000 positions and sites of 426595 genotypes that needs 4095 MB of "
       "memory, more than the run has left of the 4096 MB it may take (it holds 4023 MB: Genotyper 4023 MB "
       "(--ploidy 114 with 1 thread makes genotype tables of 260130 genotypes a row and pileup sums of them over "
       "1000 positions of 1 sample)); give each algorithm a run of its own, or lower what they take (Genotyper: "
       "lower --ploidy; Haplotyper: lower --ploidy).\n"},
      {{"--algo", "Genotyper", "--ploidy", "4", a, "--algo", "Haplotyper", "--ploidy", "4", b, "--algo",
        "WgsMetricsAlgo", dir.file("wgs.txt"), "--algo", "QualCal", "--cycle_val_max", "100000",
        dir.file("recal.table")},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algos[1]);
    std::vector<std::string> argv = in;
    argv.insert(argv.end(), c.algos.begin(), c.algos.end());
    CommandResult r = testutil::run(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(access(a.c_str(), F_OK), 0);
      continue;
    }
    EXPECT_NE(r.err.find("\n" + c.message), std::string::npos) << r.err;
    EXPECT_EQ(testutil::runShell("ls -A " + dir.path()).out, "");
  }
}

// What a run counts for its options, set up as the driver sets it up (the
// algorithms built in order in one context, each pricing what its options
// make), at the value that fits the budget and the one past it. The sizes
// are restated from what the structures hold:
//   - WgsMetricsAlgo: two 8-byte histograms to the cap in every thread's
//     engine and in the totals, and the sensitivity's sums (4 bytes a sample
//     and depth, 16 a depth squared, over 1001 depths);
//   - QualCal: its cycle index, 16 bytes a cycle value;
//   - Genotyper with one given SNP record: 1024 rows of the genotypes of the
//     ploidy (C(P + 3, 3), 518,665 at 144, rounded up to an even length) and
//     16 bytes a genotype while they are built, the pileup sums of the one
//     position the record spans and a site of one alternate allele: a
//     likelihood (8 bytes) a genotype, and a PL value (4 bytes) for at most
//     100 of them, all a record of another ploidy than 2 may write;
//   - Genotyper with a given record of five ALTs, one an insertion, with
//     --var_type both: the tables and sums alike, and its indel site of five
//     alternate alleles (C(P + 5, 5) genotypes, 225,150,024 at 119).
class RunMemoryPrices : public SampleInputsSuite {};

// Run in a process of its own by RunMemory.WhatARunCountsAtTheBudgetsEdge:
// the algorithms declare their outputs, which a run of this process that
// ended before refuses.
TEST_F(RunMemoryPrices, DISABLED_WhatARunCountsAtTheBudgetsEdgeChild) {
  testutil::TempDir dir;
  const std::string given = dir.file("given.vcf");
  testutil::writeFile(given,
                      "##fileformat=VCFv4.2\n##contig=<ID=NC_016833.1,length=215774>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nNC_016833.1\t581\t.\tA\tG\t.\tPASS\t.\n");
  ASSERT_EQ(testutil::runShell("bgzip " + given + " && tabix -p vcf " + given + ".gz").status, 0);
  const std::string five = dir.file("five.vcf");
  testutil::writeFile(five,
                      "##fileformat=VCFv4.2\n##contig=<ID=NC_016833.1,length=215774>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nNC_016833.1\t581\t.\tA\tG,C,T,N,AT\t.\tPASS\t.\n");
  ASSERT_EQ(testutil::runShell("bgzip " + five + " && tabix -p vcf " + five + ".gz").status, 0);
  const double sensitivity = 4.0 * 1001 * 10000 + 16.0 * 1001 * 1001;
  const double index = 16.0 * 100000;
  const std::vector<std::string> qualCal = {"QualCal", "--cycle_val_max", "100000", "recal.table"};
  const double genotypes = 518665, row = 518666;
  const double ploidy144 = 1024 * row * 8 + 16 * genotypes + row * 8 + 145 * 8 + 100 * 4;
  const double genotypes119 = 295240, site119 = 225150024;
  const double ploidy119 = 1024 * genotypes119 * 8 + 16 * genotypes119 + genotypes119 * 8 + site119 * 8 + 100 * 4;
  struct Case {
    int threads;
    std::vector<std::vector<std::string>> algos;  // each: name, options, output
    double held;                                  // what the run counts, where it is taken
    std::string refusal;                          // else the start of the last algorithm's refusal
  } cases[] = {
      // Priced at 72 bytes a depth, 58,873,545 was refused at one thread.
      {1, {qualCal, {"WgsMetricsAlgo", "--coverage_cap", "132415476", "wgs.txt"}},
       index + 32.0 * 132415477 + sensitivity, ""},
      {1, {qualCal, {"WgsMetricsAlgo", "--coverage_cap", "132415477", "wgs.txt"}}, 0,
       "Error: WgsMetricsAlgo: --coverage_cap 132415477 with 1 thread makes 4 depth histograms of 132415478 counts "
       "that needs 4041 MB of memory, more than the run has left of the 4096 MB it may take (it holds 56 MB: "
       "QualCal 2 MB (--cycle_val_max 100000 makes a cycle index of 400000 positions), WgsMetricsAlgo 54 MB)"},
      {4, {{"WgsMetricsAlgo", "--coverage_cap", "52986190", "wgs.txt"}}, 80.0 * 52986191 + sensitivity, ""},
      {4, {{"WgsMetricsAlgo", "--coverage_cap", "52986191", "wgs.txt"}}, 0,
       "Error: WgsMetricsAlgo: --coverage_cap 52986191 with 4 threads makes 10 depth histograms of 52986192 counts "
       "that needs 4043 MB of memory"},
      // -t is offered where one thread's run fits: 3662 MB at 120000000,
      // 4120 MB at 135000000.
      {4, {{"WgsMetricsAlgo", "--coverage_cap", "120000000", "wgs.txt"}}, 0,
       "WgsMetricsAlgo: --coverage_cap 120000000 with 4 threads makes 10 depth histograms of 120000001 counts that "
       "needs 9156 MB of memory, more than the 4096 MB it may take; lower --coverage_cap or -t."},
      {4, {{"WgsMetricsAlgo", "--coverage_cap", "135000000", "wgs.txt"}}, 0,
       "WgsMetricsAlgo: --coverage_cap 135000000 with 4 threads makes 10 depth histograms of 135000001 counts that "
       "needs 11 GB of memory, more than the 4096 MB it may take; lower --coverage_cap."},
      // Priced over every position of a step, 115 was refused.
      {1, {{"Genotyper", "--given", given + ".gz", "--ploidy", "144", "g.vcf"}}, ploidy144, ""},
      {1, {{"Genotyper", "--given", given + ".gz", "--ploidy", "145", "g.vcf"}}, 0,
       "Genotyper: --ploidy 145 with 1 thread makes genotype tables of 529396 genotypes a row and pileup sums of "
       "them over 1 position of the given records of 1 sample that needs 4149 MB of memory, more than the 4096 MB it "
       "may take; lower --ploidy."},
      // Priced at 12 bytes a genotype of its site, 114 was refused.
      {1, {{"Genotyper", "--given", five + ".gz", "--var_type", "both", "--ploidy", "119", "g.vcf"}}, ploidy119, ""},
      {1, {{"Genotyper", "--given", five + ".gz", "--var_type", "both", "--ploidy", "120", "g.vcf"}}, 0,
       "Genotyper: --ploidy 120 with 1 thread makes genotype tables of 302621 genotypes a row and pileup sums of "
       "them over 1 position of the given records of 1 sample and sites of 234531275 genotypes (5 alternate alleles "
       "of the given records) that needs 4161 MB of memory, more than the 4096 MB it may take; lower --ploidy."},
  };
  for (const Case& c : cases) {
    std::string trace = "-t " + std::to_string(c.threads);
    for (size_t i = 0; i + 1 < c.algos.back().size(); ++i) trace += " " + c.algos.back()[i];
    SCOPED_TRACE(trace);
    AlgoContext ctx;
    ctx.reference = ref_;
    ctx.reads = cache_;
    ctx.commandLine = "driver";
    ctx.threadCount = c.threads;
    std::vector<std::unique_ptr<Algo>> algos;
    std::string refusal;
    try {
      for (const std::vector<std::string>& words : c.algos) {
        std::vector<std::string> argv = words;
        argv.back() = dir.file(argv.back());
        testutil::Argv args(argv);
        optind = 1;
        algos.push_back(findAlgoBuilder(words[0])->create(&ctx, args.argc(), args.argv()));
      }
    } catch (const std::invalid_argument& e) {
      refusal = e.what();
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "");
      EXPECT_EQ(ctx.memory->held(), c.held);
    } else {
      EXPECT_EQ(refusal.compare(0, c.refusal.size(), c.refusal), 0) << refusal;
    }
  }
}

TEST(RunMemory, WhatARunCountsAtTheBudgetsEdge) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  testutil::CommandResult r = testutil::runShell(
      std::string("'") + self +
      "' --gtest_also_run_disabled_tests --gtest_filter=RunMemoryPrices.DISABLED_WhatARunCountsAtTheBudgetsEdgeChild");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

}  // namespace
