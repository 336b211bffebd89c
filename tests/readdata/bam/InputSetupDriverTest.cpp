// The input set-up as the driver runs it: header merging errors, the
// reference contig check and --replace_rg, through "driver ... --algo
// ReadWriter" with samtools as the judge of the output.

#include <gtest/gtest.h>

#include <string>

#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

std::string shell(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

// A sorted, indexed BAM from SAM text.
std::string makeBam(const TempDir& dir, const std::string& name, const std::string& sam) {
  const std::string base = dir.file(name);
  testutil::writeFile(base + ".sam", sam);
  shell("samtools view --no-PG -b -o " + base + ".bam " + base + ".sam && samtools index " + base + ".bam");
  return base + ".bam";
}

const char kHeader[] = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:NC_016823.1\tLN:5153\n";

TEST(InputSetup, ReplaceRgRewritesHeaderAndRecords) {
  TempDir dir;
  const std::string tagged = makeBam(dir, "tagged", std::string(kHeader) + "@RG\tID:rg1\tSM:s1\n" +
                                                        "a\t0\tNC_016823.1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:rg1\n");
  const std::string untagged =
      makeBam(dir, "untagged", std::string(kHeader) + "b\t0\tNC_016823.1\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
  const std::string out = dir.file("out.bam");
  testutil::CommandResult r = testutil::run({testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "--replace_rg",
                                             "rg1=ID:rg2\\tSM:s2", "-i", tagged, "--replace_rg", "=ID:added\\tSM:s3",
                                             "-i", untagged, "--algo", "ReadWriter", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string header = shell("samtools view -H " + out + " | grep '^@RG'");
  EXPECT_EQ(header, "@RG\tID:rg2\tSM:s2\n@RG\tID:added\tSM:s3\n");
  EXPECT_EQ(shell("samtools view " + out + " | cut -f 1,12"), "a\tRG:Z:rg2\nb\tRG:Z:added\n");

  // After the last -i the option is an error, not a silent no-op.
  r = testutil::run({testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i", tagged, "--replace_rg",
                     "rg1=ID:rg2", "--algo", "ReadWriter", dir.file("never.bam")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: replace_rg: No input BAM is after option --replace_rg rg1=\"ID:rg2\""),
            std::string::npos)
      << r.err;
}

TEST(InputSetup, HeaderAndContigProblemsStopTheRun) {
  TempDir dir;
  const std::string noRg =
      makeBam(dir, "norg", std::string(kHeader) + "b\t0\tNC_016823.1\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
  testutil::CommandResult r = testutil::run({testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i", noRg,
                                             "--algo", "ReadWriter", dir.file("x.bam")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: There is no readgroup (@RG) in BAM file " + noRg + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: Invalid input BAM files"), std::string::npos) << r.err;

  const std::string wrongLength = makeBam(dir, "len", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:NC_016823.1\tLN:5000\n"
                                                      "@RG\tID:a\tSM:s\n");
  r = testutil::run({testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i", wrongLength, "--algo",
                     "ReadWriter", dir.file("y.bam")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Contig NC_016823.1 has different size in the bam files than in the reference\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
