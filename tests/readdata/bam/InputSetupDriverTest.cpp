// The input set-up as the driver runs it: header merging errors, the
// reference contig check and --replace_rg, through "driver ... --algo
// ReadWriter" with samtools as the judge of the output.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

std::string inputSetupDriverShell(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

// A sorted, indexed BAM from SAM text.
std::string makeBam(const TempDir& dir, const std::string& name, const std::string& sam) {
  const std::string base = dir.file(name);
  testutil::writeFile(base + ".sam", sam);
  inputSetupDriverShell("samtools view --no-PG -b -o " + base + ".bam " + base + ".sam && samtools index " + base + ".bam");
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
  const std::string header = inputSetupDriverShell("samtools view -H " + out + " | grep '^@RG'");
  EXPECT_EQ(header, "@RG\tID:rg2\tSM:s2\n@RG\tID:added\tSM:s3\n");
  EXPECT_EQ(inputSetupDriverShell("samtools view " + out + " | cut -f 1,12"), "a\tRG:Z:rg2\nb\tRG:Z:added\n");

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
  inputSetupDriverShell("bgzip -c " + testutil::dataPath("slice.sam") + " > " + gzSam);
  const std::string unindexed =
      makeBam(dir, "unindexed", std::string(kHeader) + "b\t0\tNC_016823.1\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
  inputSetupDriverShell("rm " + unindexed + ".bai");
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
      // x.bam.bai, then x.bai: the message names the usual place of the index, with the way to make one.
      {unindexed, "Failed to write load index file " + unindexed + ".bai, No such file or directory\nno index for " +
                      unindexed + ": make one with `samtools index " + unindexed + "`\n"},
  };
  const std::string out = dir.file("out.bam");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    testutil::CommandResult r = testutil::run(
        {testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i", c.input, "--algo", "ReadWriter", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(inputSetupDriverShell("ls " + dir.path() + " | grep -c '^out' || true"), "0\n");
  }
}

// A BAM without its end-of-file block is named when it is opened, and every
// run over it goes the same way whatever part of the genome it covers: with
// the rest of the file whole (an older writer's) all runs read it; cut short
// beside the index of the whole file, all runs stop at once naming it as
// truncated (before, a run over an interval in the part left succeeded and
// one over the whole genome failed at the cut).
TEST(InputSetup, MissingEndOfFileBlockIsHandledOneWay) {
  TempDir dir;
  const std::string sample = testutil::dataPath("sample.bam");
  const std::string bytes = testutil::readFile(sample);
  const std::string noEof = dir.file("noeof.bam"), cut = dir.file("cut.bam");
  // The shipped file ends with an empty block before the end-of-file block,
  // which looks the same: take off every one.
  const std::string eofBlock = bytes.substr(bytes.size() - 28);
  size_t whole = bytes.size();
  while (bytes.compare(whole - 28, 28, eofBlock) == 0) whole -= 28;
  testutil::writeFile(noEof, bytes.substr(0, whole));
  testutil::writeFile(cut, bytes.substr(0, 2000000));
  for (const std::string& bam : {noEof, cut})
    testutil::writeFile(bam + ".bai", testutil::readFile(sample + ".bai"));
  const std::vector<std::vector<std::string>> runs = {{}, {"--interval", "NC_016833.1:1-20000"}};
  for (const std::string& bam : {noEof, cut}) {
    for (const std::vector<std::string>& interval : runs) {
      SCOPED_TRACE(bam + (interval.empty() ? "" : " " + interval[1]));
      const std::string out = bam + (interval.empty() ? ".all.bam" : ".part.bam");
      std::vector<std::string> argv = {testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i", bam};
      argv.insert(argv.end(), interval.begin(), interval.end());
      argv.insert(argv.end(), {"--algo", "ReadWriter", out});
      testutil::CommandResult r = testutil::run(argv);
      const std::string warning = "Warning: " + bam + " has no end-of-file block: the file may be truncated\n";
      EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << "warned more than once\n" << r.err;
      EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
      if (bam == cut) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Error: Failed to read " + cut + ": the file is truncated\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(inputSetupDriverShell("ls " + dir.path() + " | grep -c '^cut.bam.' || true"), "1\n");  // the .bai alone
      } else {
        ASSERT_EQ(r.status, 0) << r.err;
        std::string region = interval.empty() ? "" : " " + interval[1];
        EXPECT_EQ(inputSetupDriverShell("samtools view -c " + out), inputSetupDriverShell("samtools view -c " + sample + region));
      }
    }
  }
}

}  // namespace
