// The shard-border rule of the region pipeline end to end: a 2.4 kb active
// stretch (an SNV every 40 bases in 30% of the tumour's reads,
// border_fixture.py) gives the records of the default run whatever the shard
// layout: shards and steps that cut the stretch, and two sharded runs split
// inside it joined with --merge. The shard the stretch begins in calls all
// of it, scanning past its look-ahead while the stretch goes on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::runShell;

std::string sh(const std::string& s) { return "'" + s + "'"; }

// The fixture, made once per build tree (tests running at once wait for the
// first; a changed script makes it anew).
std::string fixture() { return testutil::sharedData("border-fixture", "tests/algo/calling/border_fixture.py"); }

struct Caller {
  const char* label;
  const char* name;
  const char* inputs;        // -i options
  const char* options;       // after the algorithm's name
  const char* mergeOptions;  // of the merge run
  int minRecords;            // of the default run: most of the 60 SNVs
};

class ShardBorder : public testing::TestWithParam<Caller> {};

TEST_P(ShardBorder, EveryLayoutGivesTheRecordsOfTheDefaultRun) {
  const Caller& c = GetParam();
  const std::string d = fixture();
  testutil::TempDir t;
  auto run = [&](const std::string& layout, const std::string& out) {
    testutil::CommandResult r =
        runShell("cd " + sh(d) + " && " + sh(testutil::driverExe()) + " -t 3 " + layout + " -r ref.fa " + c.inputs +
                 " --algo " + c.name + " " + c.options + " " + sh(t.file(out)));
    EXPECT_EQ(r.status, 0) << layout << "\n" << r.err;
    return runShell("bcftools view -H " + sh(t.file(out))).out;
  };
  const std::string expected = run("", "default.vcf.gz");
  int records = 0;
  for (char ch : expected) records += ch == '\n';
  EXPECT_GE(records, c.minRecords);
  for (const char* layout : {"--traverse_param 10000/1000", "--traverse_param 50500/100", "--traverse_param 1000/100"})
    EXPECT_EQ(run(layout, "layout.vcf.gz"), expected) << layout;

  // Two sharded runs split inside the stretch, merged.
  run("--shard c1:1-10000", "part1.vcf.gz");
  run("--shard c1:10001-20000", "part2.vcf.gz");
  testutil::CommandResult r = runShell(sh(testutil::driverExe()) + " --algo " + c.name + " " + c.mergeOptions + " --merge " +
                                       sh(t.file("merged.vcf.gz")) + " " + sh(t.file("part1.vcf.gz")) + " " +
                                       sh(t.file("part2.vcf.gz")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(runShell("bcftools view -H " + sh(t.file("merged.vcf.gz"))).out, expected);
}

INSTANTIATE_TEST_SUITE_P(Callers, ShardBorder,
                         testing::Values(Caller{"Haplotyper", "Haplotyper", "-i tumor.bam", "", "", 40},
                                         // Reference blocks around the stretch, whoever calls it.
                                         Caller{"HaplotyperGvcf", "Haplotyper", "-i tumor.bam", "--emit_mode gvcf",
                                                "--emit_mode gvcf", 100},
                                         Caller{"Pelidrax", "Pelidrax", "-i tumor.bam", "", "", 55},
                                         Caller{"TNhaplotyper2", "TNhaplotyper2", "-i tumor.bam -i normal.bam",
                                                "--tumor_sample TUMOR --normal_sample NORMAL", "", 50}),
                         [](const testing::TestParamInfo<Caller>& info) { return std::string(info.param.label); });

}  // namespace
