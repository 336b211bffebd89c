// The Haplotyper run through the driver: usage, option errors, the output
// files bcftools reads, the merge of partial files and the metrics report.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class HaplotyperDriverTest : public ::testing::Test {
 protected:
  CommandResult run(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
    std::vector<std::string> argv = {testutil::driverExe()};
    argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
    argv.push_back("--algo");
    argv.push_back("Haplotyper");
    argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
    return testutil::run(argv);
  }
  std::vector<std::string> inputs() { return {"-r", ref_, "-i", bam_}; }

  std::string ref_ = testutil::dataPath("ref.fa");
  std::string bam_ = testutil::dataPath("sample.bam");
  testutil::TempDir dir_;
};

TEST_F(HaplotyperDriverTest, UsageListsTheRowsWithHelpText) {
  CommandResult r = testutil::run({testutil::driverExe(), "-h", "algo", "Haplotyper"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Usage for Haplotyper:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
            "         --algo Haplotyper [algo_options] output.vcf[.gz]\n\n"
            "Options for Haplotyper:\n"
            "      --annotation      Annotations to include, or exclude using '!' prefix\n"
            "  -d, --dbsnp           dbSNP file\n"
            "      --call_conf       Call confidence level (default: 30)\n"
            "      --emit_conf       Emit confidence level (default: 30)\n"
            "      --emit_mode       Emit mode: variant, confident, all or gvcf\n"
            "                        (default: variant)\n"
            "      --given           Call only the variants given in a vcf file\n"
            "      --gq_bands        GQ band thresholds (default: 1-60,60-99/10,99)\n"
            "      --min_base_qual   Minimum base quality to consider (default: 10)\n"
            "      --pcr_indel_model PCR indel error model: none, hostile, aggressive,\n"
            "                        or conservative (default: conservative)\n"
            "      --phasing         Disable/enable phasing: 0 or 1 (default: 1)\n"
            "                        (applicable only to diploid in gvcf mode)\n"
            "      --ploidy          Sample ploidy (default: 2)\n"
            "      --prune_factor    Pruning factor in the kmer graph (default: 2)\n"
            "      --trim_soft_clip  Trim off soft-clipped bases\n");
  CommandResult list = testutil::run({testutil::driverExe(), "-h", "algo"});
  EXPECT_NE(list.err.find("\n  Haplotyper\n"), std::string::npos) << list.err;
}

TEST_F(HaplotyperDriverTest, OptionErrorsEndWithStatusOne) {
  const std::string out = dir_.file("out.vcf.gz");
  const std::pair<std::vector<std::string>, std::string> kCases[] = {
      {{"--fg_min_base_qual", "256", out}, "Haplotyper: invalid fg_min_base_qual 256\n"},
      {{"--emit_mode", "Gvcf2", out}, "Haplotyper: unknown emit mode Gvcf2\n"},
      {{"--phmm_param", "a", out}, "Haplotyper: invalid phmm_param format a\n"},
  };
  for (const auto& c : kCases) {
    CommandResult r = run(inputs(), c.first);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endsWith(r.err, c.second)) << r.err;
  }
}

TEST_F(HaplotyperDriverTest, OutputReadByBcftoolsAndMergedFromShards) {
  const std::string whole = dir_.file("whole.vcf.gz");
  CommandResult r = run(inputs(), {whole});
  ASSERT_EQ(r.status, 0) << r.err;
  CommandResult view = testutil::run({"bcftools", "view", whole});
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
  EXPECT_NE(view.out.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"), std::string::npos);
  CommandResult tabix = testutil::run({"tabix", whole, "NC_016833.1:1-1000"});
  EXPECT_EQ(tabix.status, 0) << tabix.err;

  std::vector<std::string> merge = {"--merge", dir_.file("merged.vcf.gz")};
  const std::vector<std::string> shards = {"NC_016833.1:1-100000", "NC_016833.1:100001-215774,NC_016823.1",
                                           "NC_016834.1"};
  for (size_t i = 0; i < shards.size(); ++i) {
    std::string part = dir_.file("part" + std::to_string(i) + ".vcf.gz");
    std::vector<std::string> d = inputs();
    d.insert(d.end(), {"--shard", shards[i]});
    CommandResult p = run(d, {part});
    ASSERT_EQ(p.status, 0) << p.err;
    merge.push_back(part);
  }
  CommandResult bad = run({"-r", ref_}, merge);
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(endsWith(bad.err, "Haplotyper: --merge must not have input reference or bam files\n")) << bad.err;
  CommandResult m = run({}, merge);
  ASSERT_EQ(m.status, 0) << m.err;
  CommandResult merged = testutil::run({"bcftools", "view", "-H", dir_.file("merged.vcf.gz")});
  EXPECT_EQ(merged.status, 0);
  EXPECT_EQ(merged.err, "");
  CommandResult expected = testutil::run({"bcftools", "view", "-H", whole});
  EXPECT_EQ(merged.out, expected.out);
}

TEST_F(HaplotyperDriverTest, AssemblyMetricsGoToStandardOutput) {
  CommandResult r = run(inputs(), {"--output_assemble_metric", dir_.file("out.vcf.gz")});
  ASSERT_EQ(r.status, 0) << r.err;
  const char* kNames[] = {"hist_org_hcnt : \n", "hist_unmatched_read_ratio : \n", "hist_hcnt : \n",
                          "hist_poor_read_ratio : \n"};
  const int kBins[] = {129, 101, 129, 101};
  size_t at = 0;
  for (int h = 0; h < 4; ++h) {
    ASSERT_EQ(r.out.compare(at, std::string(kNames[h]).size(), kNames[h]), 0) << r.out.substr(at, 40);
    at += std::string(kNames[h]).size();
    long total = 0;
    for (int b = 0; b < kBins[h]; ++b) {
      size_t tab = r.out.find('\t', at);
      ASSERT_NE(tab, std::string::npos);
      total += std::stol(r.out.substr(at, tab - at));
      at = tab + 1;
    }
    const std::string tail = "\ntot_cnt=" + std::to_string(total) + "\n";
    ASSERT_EQ(r.out.compare(at, tail.size(), tail), 0) << r.out.substr(at, 40);
    at += tail.size();
  }
  EXPECT_EQ(at, r.out.size());
  // Without the option nothing is printed.
  CommandResult quiet = run(inputs(), {dir_.file("quiet.vcf.gz")});
  EXPECT_EQ(quiet.out, "");
}

}  // namespace
