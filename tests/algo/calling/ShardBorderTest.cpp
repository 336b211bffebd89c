// The shard-border rule of the region pipeline end to end: a 2.4 kb active
// stretch (an SNV every 40 bases in 30% of the tumour's reads,
// border_fixture.py) gives the records of the default run whatever the shard
// layout: shards and steps that cut the stretch, and two sharded runs split
// inside it joined with --merge. The shard the stretch begins in calls all
// of it, scanning past its look-ahead while the stretch goes on. On the
// shipped sample, layouts with hundreds of borders give the gVCF of the
// default run: the reference blocks at every border too.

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

// gVCF layouts of the shipped sample, each against the default run: shards
// of 500 and of 150 bases (about 460 and 1,530 borders), and parts joined by
// --merge. A border that cuts an inactive stretch leaves the blocks beside
// it as they are: the piece it cuts keeps the reads and window of the whole
// piece (NC_016833.1:188223, 24 bases before the parts' border at 188238,
// keeps GQ 96 and PL 0,96,1440). A part wholly inside the stretch the part
// before it calls (4601-4650, inside the one 4551-4600 calls on to 4652)
// lets the block carried over it go on: 4651-4652 are not lost. Parts cut
// inside a contig's last band (NC_016833.1:215759-215774, NC_016823.1:
// 5137-5153), each going on into the next contig, join it as one record.
TEST(ShardBorder, GvcfLayoutsWithManyBordersGiveTheRecordsOfTheDefaultRun) {
  struct Layout {
    const char* label;
    const char* options;               // driver options of each run
    std::vector<const char*> shards;   // --shard of each part; none: one run
  };
  const Layout layouts[] = {
      {"steps of 500", "--traverse_param 500/100", {}},
      {"steps of 150", "--traverse_param 150/50", {}},
      {"parts",
       "",
       {"NC_016833.1:1-4550", "NC_016833.1:4551-4600", "NC_016833.1:4601-4650", "NC_016833.1:4651-188238",
        "NC_016833.1:188239-212970", "NC_016833.1:212971-215774,NC_016823.1,NC_016834.1"}},
      {"parts cut in last bands",
       "",
       {"NC_016833.1:1-215765", "NC_016833.1:215766-215772", "NC_016833.1:215773-215774,NC_016823.1:1-5140",
        "NC_016823.1:5141-5153,NC_016834.1"}},
  };
  testutil::TempDir t;
  auto run = [&](const std::string& options, const std::string& out) {
    testutil::CommandResult r = runShell(sh(testutil::driverExe()) + " -t 3 " + options + " -r " +
                                         sh(testutil::dataPath("ref.fa")) + " -i " +
                                         sh(testutil::dataPath("sample.bam")) + " --algo Haplotyper --emit_mode gvcf " +
                                         sh(t.file(out)));
    EXPECT_EQ(r.status, 0) << options << "\n" << r.err;
  };
  // The first lines diff finds between the layout's records and the default
  // run's: a whole gVCF is too large for a message.
  auto differences = [&](const std::string& out) {
    return runShell("bcftools view -H " + sh(t.file(out)) + " > " + sh(t.file("layout.txt")) + " && diff " +
                    sh(t.file("default.txt")) + " " + sh(t.file("layout.txt")) + " | head -n 12")
        .out;
  };
  run("", "default.g.vcf.gz");
  ASSERT_EQ(runShell("bcftools view -H " + sh(t.file("default.g.vcf.gz")) + " > " + sh(t.file("default.txt"))).status, 0);
  ASSERT_GT(testutil::readFile(t.file("default.txt")).size(), 1000u);
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.label);
    if (layout.shards.empty()) {
      run(layout.options, "layout.g.vcf.gz");
      EXPECT_EQ(differences("layout.g.vcf.gz"), "");
      continue;
    }
    std::string parts;
    for (size_t i = 0; i < layout.shards.size(); ++i) {
      const std::string part = "part" + std::to_string(i) + ".g.vcf.gz";
      run(std::string(layout.options) + " --shard " + layout.shards[i], part);
      parts += " " + sh(t.file(part));
    }
    testutil::CommandResult m = runShell(sh(testutil::driverExe()) + " --algo Haplotyper --emit_mode gvcf --merge " +
                                         sh(t.file("merged.g.vcf.gz")) + parts);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(differences("merged.g.vcf.gz"), "");
  }
}

}  // namespace
