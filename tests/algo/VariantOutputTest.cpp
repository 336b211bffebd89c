// Merges of sharded runs (--merge) of every algorithm that joins its parts
// through mergeVariantPartials: parts of both kinds, one compressed (with its
// .tbi) and one plain (with its .idx), merge into a plain output that holds
// the whole run's records, indexed as the whole run indexes its own output.
// The output records the shards it joined: given to a merge again beside a
// part it holds, it is refused as given twice, naming both; alone, it
// merges into itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/vcf/VCFWriter.h"
#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::runShell;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

struct Algorithm {
  const char* name;
  const char* options;  // after the algorithm's name; "GVCF": the gVCF of the reads as its input
};

class PartsOfBothKinds : public testing::TestWithParam<Algorithm> {};

// The README's two shards of data/sample.bam, over a 40 kb stretch that both
// of them hold records of (the job's --interval, which keeps the runs short).
TEST_P(PartsOfBothKinds, MergeIntoAPlainOutputAsTheWholeRun) {
  const Algorithm& a = GetParam();
  testutil::TempDir t;
  const std::string common = quoted(testutil::driverExe()) + " -t 2 -r " + quoted(testutil::dataPath("ref.fa")) +
                             " --interval NC_016833.1:90001-130000 ";
  // The reads, or for the joint genotyper the gVCF made of them.
  std::string reads = "-i " + quoted(testutil::dataPath("sample.bam")), options = a.options;
  if (options == "GVCF") {
    const std::string gvcf = t.file("in.g.vcf.gz");
    CommandResult r = runShell(common + reads + " --algo Haplotyper --emit_mode gvcf " + quoted(gvcf));
    ASSERT_EQ(r.status, 0) << r.err;
    reads.clear();
    options = "-v " + quoted(gvcf);
  }
  auto run = [&](const std::string& shard, const std::string& out) {
    CommandResult r =
        runShell(common + shard + " " + reads + " --algo " + a.name + " " + options + " " + quoted(t.file(out)));
    EXPECT_EQ(r.status, 0) << r.err;
  };
  run("", "whole.vcf");
  run("--shard NC_016833.1:1-110000", "part1.vcf.gz");
  run("--shard NC_016833.1:110001-215774,NC_016823.1,NC_016834.1", "part2.vcf");
  // The second part compressed and indexed by the peers too.
  ASSERT_EQ(runShell("bgzip -c " + quoted(t.file("part2.vcf")) + " > " + quoted(t.file("part2.vcf.gz")) + " && tabix -p vcf " +
                     quoted(t.file("part2.vcf.gz")))
                .status,
            0);
  auto records = [&](const std::string& out) {
    CommandResult r = runShell("bcftools view -H " + quoted(t.file(out)));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string whole = records("whole.vcf");
  // Both parts hold records of the contig they share (parts are for the
  // merge only: bcftools refuses their block lines).
  for (const char* part : {"part1.vcf.gz", "part2.vcf"})
    EXPECT_EQ(runShell("zcat -f " + quoted(t.file(part)) + " | grep -q '^NC_016833.1\t'").status, 0) << part;
  // What indexing a file's records anew writes: the index of a copy, made
  // as a whole run makes its own.
  auto indexedAnew = [&](const std::string& out) {
    const std::string copy = t.file("anew.vcf");
    testutil::writeFile(copy, testutil::readFile(t.file(out)));
    indexVcfFile(copy.c_str(), nullptr, nullptr);
    return testutil::linearIndexWithoutPlace(copy);
  };
  EXPECT_EQ(testutil::linearIndexWithoutPlace(t.file("whole.vcf")), indexedAnew("whole.vcf"));

  const std::vector<std::vector<std::string>> mixes = {{"part1.vcf.gz", "part2.vcf"}, {"part1.vcf.gz", "part2.vcf.gz"}};
  for (const std::vector<std::string>& parts : mixes) {
    SCOPED_TRACE(parts[0] + " " + parts[1]);
    const std::string out = "merged.vcf";
    CommandResult r = runShell(quoted(testutil::driverExe()) + " --algo " + a.name + " --merge " + quoted(t.file(out)) + " " +
                               quoted(t.file(parts[0])) + " " + quoted(t.file(parts[1])));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(out), whole);
    EXPECT_EQ(testutil::linearIndexWithoutPlace(t.file(out)), indexedAnew(out));
  }
  auto merge = [&](const std::string& out, const std::string& parts) {
    return runShell(quoted(testutil::driverExe()) + " --algo " + a.name + " --merge " + quoted(t.file(out)) + " " +
                    parts);
  };
  const std::string merged = quoted(t.file("merged.vcf")), part2 = quoted(t.file("part2.vcf.gz"));
  CommandResult r = merge("again.vcf", merged + " " + part2);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: " + std::string(a.name) + ": Invalid partial file " + t.file("part2.vcf.gz") +
                       ": it holds NC_016823.1:1-5153, which " + t.file("merged.vcf") + " (a merge's output, "
                       "of the parts of --shard NC_016833.1:1-110000 --shard "
                       "NC_016833.1:110001-215774,NC_016823.1,NC_016834.1) holds too: a shard is given twice; give "
                       "each shard once, a merge's output in place of the parts it joined\n"),
            std::string::npos)
      << r.err;
  r = merge("again.vcf", merged);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(records("again.vcf"), whole);
}

INSTANTIATE_TEST_SUITE_P(
    Algorithms, PartsOfBothKinds,
    testing::Values(Algorithm{"Haplotyper", ""}, Algorithm{"Genotyper", ""}, Algorithm{"Pelidrax", ""},
                    Algorithm{"GVCFtyper", "GVCF"},
                    // Tumour-only: the sample's germline variants are records on both sides of the border.
                    Algorithm{"TNhaplotyper", "--tumor_sample small1"},
                    Algorithm{"TNhaplotyper2", "--tumor_sample small1"},
                    Algorithm{"Ondrisk", "--tumor_sample small1 --disable_detector sv"}),
    [](const testing::TestParamInfo<Algorithm>& info) { return std::string(info.param.name); });

}  // namespace
