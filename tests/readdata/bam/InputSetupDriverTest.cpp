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

namespace {

// An input that is not an indexed BAM file is named for what it is before
// any index is looked for; nothing is written.
TEST(InputSetup, InputsThatAreNotIndexedBamSayWhatTheyAre) {
  TempDir dir;
  const std::string text = dir.file("notes.txt"), empty = dir.file("empty.bam"), gzSam = dir.file("reads.sam.gz");
  testutil::writeFile(text, "hello\n");
  testutil::writeFile(empty, "");
  shell("bgzip -c " + testutil::dataPath("slice.sam") + " > " + gzSam);
  const std::string unindexed =
      makeBam(dir, "unindexed", std::string(kHeader) + "b\t0\tNC_016823.1\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
  shell("rm " + unindexed + ".bai");
  struct Case {
    std::string input, message;
  } cases[] = {
      {text, "Error: " + text + " is not a BAM file\n"},
      {empty, "Error: " + empty + " is empty, not a BAM file\n"},
      {testutil::dataPath("slice.sam"), "Error: " + testutil::dataPath("slice.sam") +
                                            ": SAM input is not supported: convert it with samtools view -b and "
                                            "index it\n"},
      {gzSam, "Error: " + gzSam +
                  ": compressed SAM input is not supported: convert it with samtools view -b and index it\n"},
      {"-", "Error: BAM input must be an indexed file, not standard input\n"},
      // x.bam.bai, then x.bai: the message names the last one tried.
      {unindexed, "Failed to write load index file " + dir.file("unindexed.bai") + ", No such file or directory\n"},
  };
  const std::string out = dir.file("out.bam");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    testutil::CommandResult r = testutil::run(
        {testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i", c.input, "--algo", "ReadWriter", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(shell("ls " + dir.path() + " | grep -c '^out' || true"), "0\n");
  }
}

// A BAM without its end-of-file block is named when it is opened; a read
// that runs out of data names it as truncated.
TEST(InputSetup, TruncatedBamIsNamedAtOpenAndAtTheCut) {
  TempDir dir;
  const std::string cut = dir.file("cut.bam");
  shell("head -c 2000000 " + testutil::dataPath("sample.bam") + " > " + cut + " && cp " +
        testutil::dataPath("sample.bam.bai") + " " + cut + ".bai");
  const std::string warning = "Warning: " + cut + " has no end-of-file block: the file may be truncated\n";
  // Within the intact part the reads are all there.
  const std::string head = dir.file("head.bam");
  testutil::CommandResult r = testutil::run({testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i", cut,
                                             "--interval", "NC_016833.1:1-20000", "--algo", "ReadWriter", head});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_EQ(shell("samtools view -c " + head),
            shell("samtools view -c " + testutil::dataPath("sample.bam") + " NC_016833.1:1-20000"));
  // The whole file: the cut is met.
  r = testutil::run(
      {testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i", cut, "--algo", "ReadWriter", dir.file("all.bam")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: Failed to read " + cut + ": the file is truncated\n"), std::string::npos) << r.err;
}

}  // namespace
