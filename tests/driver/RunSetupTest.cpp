// What a user meets before the work starts: "-" as an output streams to
// standard output, outputs and inputs are checked at set-up, and every
// refusal ends the run with status 1, a message that says what to do, and
// no file left behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

std::string runSetupSh(const std::string& command) {
  CommandResult r = testutil::runShell(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// driver -r ref.fa -i sample.bam WORDS..., run by the shell in dir (so that
// pipes and relative names work), standard error kept apart.
CommandResult driverIn(const TempDir& dir, const std::string& words, const std::string& pipe = "") {
  const std::string cmd = "cd " + quoted(dir.path()) + " && " + quoted(testutil::driverExe()) + " -r " +
                          quoted(testutil::dataPath("ref.fa")) + " -i " + quoted(testutil::dataPath("sample.bam")) +
                          " " + words + (pipe.empty() ? "" : " | " + pipe);
  return testutil::runShell(cmd);
}

TEST(RunSetup, DashStreamsAVcfOrATableToStandardOutput) {
  TempDir dir;
  // The records reach bcftools through the pipe, and no file named "-" is
  // made.
  CommandResult vcf = driverIn(dir, "--algo Haplotyper -", "bcftools view -H | wc -l");
  EXPECT_EQ(vcf.status, 0) << vcf.err;
  EXPECT_GT(std::stoi(vcf.out), 200) << vcf.out;
  CommandResult table = driverIn(dir, "--algo MeanQualityByCycle -", "head -c 2000");
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("CYCLE"), std::string::npos) << table.out;
  EXPECT_EQ(runSetupSh("ls -A " + quoted(dir.path())), "");

  // Two writers on one stream would interleave their records.
  CommandResult two = driverIn(dir, "--algo Haplotyper - --algo Genotyper - >/dev/null");
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("Genotyper: standard output (\"-\") is already the output of Haplotyper\n"),
            std::string::npos)
      << two.err;
  EXPECT_EQ(runSetupSh("ls -A " + quoted(dir.path())), "");
}

TEST(RunSetup, RefusalsEndWithStatusOneAndLeaveNothing) {
  TempDir dir;
  // A BAM of two samples (one per read group) and a VCF that is no gVCF.
  const std::string two = dir.file("in/two.bam");
  runSetupSh("mkdir " + quoted(dir.file("in")) + " && sed '/^@RG/s/ID:HSMALLXX.2\\tSM:small1/ID:HSMALLXX.2\\tSM:small2/' " +
     quoted(testutil::dataPath("slice.sam")) + " | samtools view -b -o " + quoted(two) + " - && samtools index " +
     quoted(two));
  const std::string ref = quoted(testutil::dataPath("ref.fa"));
  const std::string out = quoted(dir.file("out/o.vcf.gz"));
  runSetupSh("mkdir " + quoted(dir.file("out")));
  const std::string driver = quoted(testutil::driverExe());
  struct Case {
    std::string command;
    std::string message;
  } cases[] = {
      // A set-up refusal of the input, found once the samples are known.
      {driver + " -r " + ref + " -i " + quoted(two) + " --algo Haplotyper --emit_mode gvcf " + out,
       "Haplotyper: Only a single sample is allowed in GVCF emit mode\n"},
      {driver + " -r " + ref + " --algo GVCFtyper " + out + " " + quoted(testutil::dataPath("truth.vcf.gz")),
       "GVCFtyper: Failed to open some input vcf files\n"},
      // The output's folder does not exist: refused before any read is read.
      {driver + " -r " + ref + " -i " + quoted(testutil::dataPath("sample.bam")) + " --algo QualCal " +
           quoted(dir.file("out/nodir/recal.table")),
       "QualCal: cannot open file " + dir.file("out/nodir/recal.table")},
      // A mistyped interval file is no contig name.
      {driver + " -r " + ref + " -i " + quoted(testutil::dataPath("sample.bam")) + " --interval " +
           quoted(dir.file("in/mistyped.bed")) + " --algo Haplotyper " + out,
       "cannot open interval file " + dir.file("in/mistyped.bed") + ": No such file or directory\n"},
      // "-" where the output names a family of files.
      {driver + " -r " + ref + " -i " + quoted(testutil::dataPath("sample.bam")) + " --algo CoverageMetrics - ",
       "CoverageMetrics: \"-\" cannot be the output: the output names the summary files written beside it"},
      // SAM is not written: BAM bytes under a .sam name would mislead.
      {driver + " -r " + ref + " -i " + quoted(testutil::dataPath("sample.bam")) + " --algo ReadWriter " +
           quoted(dir.file("out/reads.sam")),
       "ReadWriter: output " + dir.file("out/reads.sam") +
           " names SAM, which this algorithm does not write: name it .bam or .cram\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CommandResult r = testutil::runShell(c.command);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The QualCal refusal comes before the pass: no progress line.
    if (c.message.rfind("QualCal", 0) == 0) {
      EXPECT_EQ(r.err.find("progress"), std::string::npos) << r.err;
    }
    EXPECT_EQ(runSetupSh("ls -A " + quoted(dir.file("out"))), "");
  }
}

}  // namespace
