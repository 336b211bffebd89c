// TNsnv's option, sample and merge errors, from the command line.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/TestUtil.h"

namespace {

using testutil::runShell;

// Quotes a path for the shell; s must not contain a single quote itself.
std::string tnsnvOptionsSh(const std::string& s) { return "'" + s + "'"; }

// Makes three BAMs from the same reads that differ in their sample name, so what changes between
// the cases is which samples the options name and not the data.
class TNsnvOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bam = std::string(DRIVER_TEST_DATA) + "/sample.bam";
    // One sample per file, as a tumour/normal pair and a third sample.
    for (const char* s : {"TUMOR", "NORMAL", "OTHER"}) {
      const std::string out = dir_.file(std::string(s) + ".bam");
      // The two -r parts make up one read-group line, with the sample's name as both ID and SM.
      // addreplacerg by default assigns all reads to it, replacing the group they had.
      ASSERT_EQ(0, runShell("samtools addreplacerg -r 'ID:" + std::string(s) + "' -r 'SM:" + s + "' -o " + tnsnvOptionsSh(out) +
                            " " + tnsnvOptionsSh(bam) + " && samtools index " + tnsnvOptionsSh(out))
                       .status);
    }
  }
  // Runs in the test's folder, so the rows can use bare names such as TUMOR.bam and out.vcf. args
  // goes to the shell unquoted and is split at spaces.
  testutil::CommandResult driver(const std::string& args) {
    return runShell("cd " + tnsnvOptionsSh(dir_.path()) + " && " + tnsnvOptionsSh(testutil::driverExe()) + " " + args);
  }
  // Used after the change of folder and without quotes, so DRIVER_TEST_DATA has to be an absolute
  // path without spaces.
  std::string ref() const { return std::string(DRIVER_TEST_DATA) + "/ref.fa"; }
  testutil::TempDir dir_;
};

TEST_F(TNsnvOptions, ErrorsEndTheRunWithTheirMessage) {
  const std::string pair = "-r " + ref() + " -i TUMOR.bam -i NORMAL.bam --algo TNsnv ";
  // The limits differ by option: min_base_qual starts at 1 and max_alt_mapq at 0. Number parsing
  // is strict: 0x10 is no integer for max_indel, and 6.3x is refused rather than read as 6.3.
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"-r " + ref() + " -i TUMOR.bam -i NORMAL.bam -i OTHER.bam --algo TNsnv --tumor_sample TUMOR --normal_sample "
       "NORMAL out.vcf",
       "TNsnv: the input bam file has SM tags that are not being used"},
      {pair + "--detect_pon out.vcf", "TNsnv: multiple tumor sample id"},
      {pair + "--normal_sample NORMAL out.vcf", "TNsnv: tumor sample SM tag \"\" is not present in the bam file"},
      {pair + "--tumor_sample TUMOR --normal_sample OTHER out.vcf",
       "TNsnv: normal sample SM tag \"OTHER\" is not present in the bam file"},
      {pair + "--tumor_sample TUMOR --normal_sample NORMAL", "TNsnv: missing output file"},
      {pair + "--tumor_sample TUMOR --normal_sample NORMAL a.vcf b.vcf", "TNsnv: extra argument after output"},
      {pair + "--merge out.vcf a.vcf", "TNsnv: --merge must not have input reference or bam files"},
      {"--algo TNsnv --merge out.vcf", "TNsnv: no partial files for merge"},
      {"-i TUMOR.bam --algo TNsnv --tumor_sample TUMOR out.vcf", "Error: TNsnv: Missing reference"},
      {"--algo TNsnv --tumor_sample TUMOR out.vcf", "Error: TNsnv: Missing reference and bam input"},
      {"-r " + ref() + " --algo TNsnv --tumor_sample TUMOR out.vcf", "Error: TNsnv: Missing bam input"},
      {pair + "--tumor_sample TUMOR --min_base_qual abc out.vcf", "Error: TNsnv: Invalid min_base_qual value abc"},
      {pair + "--tumor_sample TUMOR --min_base_qual 0 out.vcf",
       "Error: TNsnv: min_base_qual val 0 is out of range [1, 255]"},
      {pair + "--tumor_sample TUMOR --max_alt_mapq 300 out.vcf",
       "Error: TNsnv: max_alt_mapq val 300 is out of range [0, 255]"},
      {pair + "--tumor_sample TUMOR --max_indel 0x10 out.vcf", "Error: TNsnv: Invalid max_indel value 0x10"},
      {pair + "--tumor_sample TUMOR --min_tumor_lod 6.3x out.vcf", "Error: TNsnv: Invalid min_tumor_lod value 6.3x"},
      {pair + "--tumor_sample TUMOR --contamination_frac 2 out.vcf",
       "Error: TNsnv: contamination_frac val 2 is out of range [0.000000, 1.000000]"},
      {pair + "--tumor_sample TUMOR --no_such_option out.vcf", "TNsnv: unknown option"},
  };
  // The rows with a bad option value leave the normal sample unnamed although NORMAL.bam is an
  // input, yet they expect the option's message: options have to be refused before the samples are
  // resolved.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testutil::CommandResult r = driver(c.args);
    EXPECT_EQ(1, r.status);
    // Looks for a part of the output only, so rows may stop before the file names or lists that
    // follow a message.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(TNsnvOptions, SamplesResolveAndHelpParsesNothing) {
  // No --tumor_sample is given: with --detect_pon the single sample of the input is taken.
  testutil::CommandResult r = driver("-r " + ref() + " -i TUMOR.bam --interval NC_016823.1 --algo TNsnv --detect_pon "
                                     "out.vcf");
  EXPECT_EQ(0, r.status) << r.err;
  // The newline right after TUMOR shows that it is the only sample column.
  EXPECT_NE(testutil::readFile(dir_.file("out.vcf")).find("\tFORMAT\tTUMOR\n"), std::string::npos);
  r = driver("--help algo TNsnv");
  EXPECT_EQ(0, r.status);
  EXPECT_NE(r.err.find("Usage for TNsnv:"), std::string::npos);
  EXPECT_NE(r.err.find("Options for TNsnv:"), std::string::npos);
  EXPECT_NE(r.err.find("--min_base_qual"), std::string::npos);
  EXPECT_EQ(r.err.find("--out_all_locus"), std::string::npos);  // hidden row
}

// The call statistics of a job's shards merge into its whole run's: one
// header, their lines in genome order, without what parts record of their
// runs.
TEST_F(TNsnvOptions, MergeTextKeepsOneHeader) {
  // Common to the three runs, so the shards belong to the same job as the whole run. They split
  // the interval without gap or overlap: 2500 is in the first, 2501 in the second.
  const std::string job = "-r " + ref() + " -i TUMOR.bam --interval NC_016823.1 ";
  const std::string algo = "--algo TNsnv --tumor_sample TUMOR --call_stats_out ";
  for (const std::string& run : {job + algo + "whole.txt whole.vcf",
                                 job + "--shard NC_016823.1:1-2500 " + algo + "a.txt a.vcf",
                                 job + "--shard NC_016823.1:2501-5153 " + algo + "b.txt b.vcf"})
    ASSERT_EQ(0, driver(run).status) << run;
  testutil::CommandResult r = driver("--algo TNsnv --merge --merge_txt all.txt a.txt b.txt");
  ASSERT_EQ(0, r.status) << r.err;
  const std::string whole = testutil::readFile(dir_.file("whole.txt"));
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(whole.rfind("##kelmaro TNsnv\ncontig\tposition\t", 0), 0u);
  // The header takes two lines, so more than three means at least two rows of data. Without this,
  // two files with nothing but a header would pass the comparison below.
  EXPECT_GT(std::count(whole.begin(), whole.end(), '\n'), 3);
  EXPECT_EQ(testutil::readFile(dir_.file("all.txt")), whole);
  // The first part is good, so the error has to come from the second and must name it.
  r = driver("--algo TNsnv --merge --merge_txt all2.txt a.txt missing.txt");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(r.err.find("TNsnv: Failed to open file missing.txt"), std::string::npos) << r.err;
}

}  // namespace
