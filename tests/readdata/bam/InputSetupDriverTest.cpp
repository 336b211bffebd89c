// The input set-up as the driver runs it: header merging errors, the
// reference contig check and --replace_rg, through "driver ... --algo
// ReadWriter" with samtools as the judge of the output.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::between;
using testutil::TempDir;

std::string inputSetupDriverShell(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

// text as one word of a /bin/sh command line.
std::string inputSetupQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A sorted, indexed BAM from SAM text.
std::string makeBam(const TempDir& dir, const std::string& name, const std::string& sam) {
  const std::string base = dir.file(name);
  testutil::writeFile(base + ".sam", sam);
  inputSetupDriverShell("samtools view --no-PG -b -o " + inputSetupQuoted(base + ".bam") + " " + inputSetupQuoted(base + ".sam") +
                        " && samtools index " + inputSetupQuoted(base + ".bam"));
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

  // So is a read group its input lacks, as the earlier rewrites of that
  // input leave its read groups; two rewrites in a row take the first's ID.
  const std::string groups = "; the inputs' read groups: " + tagged + ": rg1; " + untagged + ": none\n";
  const std::vector<std::string> add = {"--replace_rg", "=ID:added\\tSM:s4", "-i", untagged};
  struct Case {
    std::vector<std::string> options;
    std::string message;  // empty: the run succeeds
  } cases[] = {
      {{"--replace_rg", "rgX=ID:rg2\\tSM:s2", "-i", tagged, "-i", untagged},
       "Error: replace_rg: Readgroup rgX of option --replace_rg rgX=\"ID:rg2\\tSM:s2\" is in no @RG line of " + tagged +
           ", the input it applies to (the next -i after it)" + groups},
      {{"-i", tagged, "--replace_rg", "rg1=ID:rg2\\tSM:s2", "-i", untagged},
       "Error: replace_rg: Readgroup rg1 of option --replace_rg rg1=\"ID:rg2\\tSM:s2\" is in no @RG line of " +
           untagged + ", the input it applies to (the next -i after it)" + groups},
      {{"--replace_rg", "rg2=ID:rg3\\tSM:s3", "--replace_rg", "rg1=ID:rg2\\tSM:s2", "-i", tagged, "-i", untagged},
       "Error: replace_rg: Readgroup rg2 of option --replace_rg rg2=\"ID:rg3\\tSM:s3\" is in no @RG line of " + tagged +
           ", the input it applies to (the next -i after it)" + groups},
      {{"--replace_rg", "rg1=ID:rg2\\tSM:s2", "--replace_rg", "rg2=ID:rg3\\tSM:s3", "-i", tagged, add[0], add[1],
        add[2], add[3]},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {testutil::driverExe(), "-r", testutil::dataPath("ref.fa")};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--algo", "ReadWriter", dir.file("rewritten.bam")});
    r = testutil::run(argv);
    if (c.message.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(inputSetupDriverShell("samtools view -H " + dir.file("rewritten.bam") + " | grep '^@RG' | cut -f 2"),
                "ID:rg3\nID:added\n");
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Each problem is named with its fix: the read group or sample to add and
// how, the reference the reads do not fit and what to give instead.
TEST(InputSetup, HeaderAndContigProblemsStopTheRun) {
  TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  const std::string read = "b\t0\tNC_016823.1\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\n";
  const std::string noRg = makeBam(dir, "norg", std::string(kHeader) + read);
  const std::string noSm = makeBam(dir, "nosm", std::string(kHeader) + "@RG\tID:r1\tPL:ILLUMINA\n");
  const std::string good = makeBam(dir, "good", std::string(kHeader) + "@RG\tID:g\tSM:s\n");
  const std::string wrongLength = makeBam(dir, "len", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:NC_016823.1\tLN:5000\n"
                                                      "@RG\tID:a\tSM:s\n");
  const std::string chr = makeBam(dir, "chr", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrNC_016823.1\tLN:5153\n"
                                              "@RG\tID:a\tSM:s\n");
  const std::string other = makeBam(dir, "other", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:contig7\tLN:5153\n"
                                                  "@RG\tID:a\tSM:s\n");
  const std::string fix = "give the reference they were aligned to, with the reads' contig names and lengths, or "
                          "align the reads to " + ref + "\n";
  struct Case {
    std::vector<std::string> inputs;
    std::string message;
  } cases[] = {
      {{noRg},
       "Error: There is no readgroup (@RG) in BAM file " + noRg + "; add one with samtools addreplacerg -r "
       "'@RG\\tID:ID\\tSM:SAMPLE' -o " + dir.file("norg.fixed.bam") + " " + noRg + " (and samtools index " +
           dir.file("norg.fixed.bam") + "), align with bwa mem -R '@RG\\tID:ID\\tSM:SAMPLE', or give --replace_rg "
           "'=ID:ID\\tSM:SAMPLE' before -i " + noRg +
           "\nError: Invalid input BAM files\n"},
      {{noSm},
       "Error: Readgroup r1 from BAM file " + noSm + " has no SM tag; name its sample, keeping its other tags, with "
       "--replace_rg 'r1=ID:r1\\tPL:ILLUMINA\\tSM:SAMPLE' before -i " + noSm + ", or in its header: samtools view -H " +
           noSm + " > " + dir.file("nosm.header.sam") + ", replace its @RG line in " + dir.file("nosm.header.sam") +
           " by '@RG\\tID:r1\\tPL:ILLUMINA\\tSM:SAMPLE', then samtools reheader " + dir.file("nosm.header.sam") + " " +
           noSm + " > " + dir.file("nosm.fixed.bam") + " and samtools index " + dir.file("nosm.fixed.bam") +
           "\nError: Invalid input BAM files\n"},
      {{wrongLength},
       "Error: Contig NC_016823.1 has different size in the bam files than in the reference\n"
       "Error: The reads of " + wrongLength + " were aligned to another reference than " + ref +
           " (their contigs have other lengths): " + fix},
      {{good, chr},
       "Error: Contig chrNC_016823.1 from the bam files is not present in the reference\n"
       "Error: The reads of " + chr + " were aligned to another reference than " + ref +
           " (their contig names have a chr prefix that the reference's lack: chrNC_016823.1 against "
           "NC_016823.1): " + fix},
      {{chr, other},
       "Error: Contig chrNC_016823.1 from the bam files is not present in the reference\n"
       "Error: Contig contig7 from the bam files is not present in the reference\n"
       "Error: The reads of " + chr + ", " + other + " were aligned to another reference than " + ref +
           " (their contig names have a chr prefix that the reference's lack: chrNC_016823.1 against "
           "NC_016823.1): " + fix},
      {{other},
       "Error: Contig contig7 from the bam files is not present in the reference\n"
       "Error: The reads of " + other + " were aligned to another reference than " + ref +
           " (their contig names are not the reference's): " + fix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {testutil::driverExe(), "-r", ref};
    for (const std::string& in : c.inputs) argv.insert(argv.end(), {"-i", in});
    argv.insert(argv.end(), {"--algo", "ReadWriter", dir.file("x.bam")});
    testutil::CommandResult r = testutil::run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// The read-group fixes the messages name are run as they are written, and
// the run then completes with every read in its own group and every tag of
// its @RG line kept. The inputs lie in a folder whose name holds a blank and
// a quote, and have blanks in their own names: each name in a command is
// one shell word. A file a fix writes is never its input, even when the
// input is what an earlier fix wrote.
TEST(InputSetup, SuggestedReadGroupFixesWork) {
  TempDir dir;
  const std::string work = dir.file("it's my run");
  inputSetupDriverShell("mkdir " + inputSetupQuoted(work));
  const std::string ref = testutil::dataPath("ref.fa");
  const std::string records = "a\t0\tNC_016823.1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\n"
                              "b\t0\tNC_016823.1\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g2\n";
  const std::string reads = "a\tRG:Z:g1\nb\tRG:Z:g2\n";
  int runs = 0;
  // Runs a command line in the folder, through bash as a user would.
  auto inWork = [&](const std::string& command) {
    return testutil::run({"bash", "-c", "cd " + inputSetupQuoted(work) + " && " + command});
  };
  // input: one shell word, as the messages print it.
  auto runDriver = [&](const std::string& options, const std::string& input, const std::string& out) {
    return inWork(inputSetupQuoted(testutil::driverExe()) + " -r " + inputSetupQuoted(ref) + " " + options + " -i " + input +
                  " --algo ReadWriter " + inputSetupQuoted(out));
  };
  // The message of a run over input that is refused (status 1).
  auto refusal = [&](const std::string& input) {
    testutil::CommandResult r = runDriver("", input, "x.bam");
    EXPECT_EQ(r.status, 1) << r.err;
    return r.err;
  };
  // A run with options completes, its output holding groups: the @RG lines,
  // then each read's name and RG.
  auto expectRun = [&](const std::string& options, const std::string& input, const std::string& groups) {
    const std::string out = dir.file("out" + std::to_string(++runs) + ".bam");
    testutil::CommandResult r = runDriver(options, input, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inputSetupDriverShell("samtools view -H " + out + " | grep '^@RG'; samtools view " + out +
                                    " | cut -f 1,12"),
              groups);
  };
  // Runs a fix; returns the file it wrote, the word after its last
  // "samtools index ".
  auto runFix = [&](const std::string& fix) {
    testutil::CommandResult r = inWork(fix);
    EXPECT_EQ(r.status, 0) << fix << "\n" << r.err;
    const size_t index = fix.rfind("samtools index ");
    return index == std::string::npos ? std::string() : fix.substr(index + 15);
  };

  // No @RG line at all: both ways of declaring the reads' groups.
  const std::string noRg = makeBam(dir, "it's my run/no rg", std::string(kHeader) + records);
  const std::string noRgMessage = refusal(inputSetupQuoted(noRg));
  const std::string options = between(noRgMessage, "declare them with ", "before -i ");
  EXPECT_EQ(options, "--replace_rg '=ID:g1\\tSM:SAMPLE' --replace_rg '=ID:g2\\tSM:SAMPLE' ") << noRgMessage;
  const std::string declared = "@RG\tID:g1\tSM:SAMPLE\n@RG\tID:g2\tSM:SAMPLE\n" + reads;
  expectRun(options, inputSetupQuoted(noRg), declared);
  const std::string reheader = between(noRgMessage, "or write them into its header: ", "\n");
  ASSERT_NE(reheader, "") << noRgMessage;
  expectRun("", runFix(reheader), declared);

  // A group the header lacks, met mid-run: an input error naming the file,
  // the group and the rewrite that declares it.
  const std::string partial =
      makeBam(dir, "it's my run/partial", std::string(kHeader) + "@RG\tID:g1\tSM:s\n" + records);
  const std::string partialMessage = refusal(inputSetupQuoted(partial));
  const std::string fix = between(partialMessage, "Error: Read b from " + partial +
                                                      " has a readgroup g2 not present in the BAM header; declare it "
                                                      "with ",
                                  "before -i ");
  EXPECT_EQ(fix, "--replace_rg '=ID:g2\\tSM:SAMPLE' ") << partialMessage;
  expectRun(fix, inputSetupQuoted(partial), "@RG\tID:g1\tSM:s\n@RG\tID:g2\tSM:SAMPLE\n" + reads);

  // A group without SM: its LB, PL and PU stay whichever way SM is added.
  const std::string noSm = makeBam(dir, "it's my run/no sm", std::string(kHeader) +
                                                              "@RG\tID:g1\tLB:lib1\tPL:ILLUMINA\tPU:u1\n" +
                                                              "@RG\tID:g2\tLB:lib2\tSM:s\n" + records);
  const std::string noSmMessage = refusal(inputSetupQuoted(noSm));
  const std::string replace = between(noSmMessage, "keeping its other tags, with ", " before -i ");
  EXPECT_EQ(replace, "--replace_rg 'g1=ID:g1\\tLB:lib1\\tPL:ILLUMINA\\tPU:u1\\tSM:SAMPLE'") << noSmMessage;
  const std::string named = "@RG\tID:g1\tLB:lib1\tPL:ILLUMINA\tPU:u1\tSM:SAMPLE\n@RG\tID:g2\tLB:lib2\tSM:s\n" + reads;
  expectRun(replace, inputSetupQuoted(noSm), named);
  // The header way, for the group id named in message; its one step by
  // hand, replacing the line, done by awk. Returns the file written.
  auto headerFix = [&](const std::string& message, const std::string& id) {
    const std::string text = between(message, "Readgroup " + id + " from BAM file ", "\n");
    const std::string view = between(text, "or in its header: ", ", replace its");
    const std::string header = between(text, "replace its @RG line in ", " by ");
    const std::string line = between(text, "line in " + header + " by ", ", then ");
    const size_t then = text.find(", then ");
    std::string rest = then == std::string::npos ? "" : text.substr(then + 7);
    const size_t index = rest.rfind(" and samtools index ");
    EXPECT_TRUE(!header.empty() && !line.empty() && index != std::string::npos) << message;
    if (index == std::string::npos) return std::string();
    rest.replace(index, 5, " && ");
    return runFix(view + " && awk -v line=\"$(printf " + line + ")\" -F '\\t' '$1 == \"@RG\" && $2 == \"ID:" + id +
                  "\" { print line; next } { print }' " + header + " > edited.sam && mv edited.sam " + header +
                  " && " + rest);
  };
  expectRun("", headerFix(noSmMessage, "g1"), named);

  // Two groups without SM, named one run at a time: the second fix reads
  // what the first wrote, and writes a file of its own.
  const std::string twoNoSm = makeBam(dir, "it's my run/two no sm",
                                      std::string(kHeader) + "@RG\tID:g1\tLB:lib1\n@RG\tID:g2\tLB:lib2\n" + records);
  const std::string once = headerFix(refusal(inputSetupQuoted(twoNoSm)), "g1");
  EXPECT_EQ(once, inputSetupQuoted(work + "/two no sm.fixed.bam"));
  const std::string onceMessage = refusal(once);
  EXPECT_EQ(onceMessage.find("Readgroup g1 "), std::string::npos) << onceMessage;
  const std::string twice = headerFix(onceMessage, "g2");
  EXPECT_EQ(twice, inputSetupQuoted(work + "/two no sm.fixed.fixed.bam"));
  expectRun("", twice, "@RG\tID:g1\tLB:lib1\tSM:SAMPLE\n@RG\tID:g2\tLB:lib2\tSM:SAMPLE\n" + reads);
  testutil::CommandResult first = inWork("samtools view -c " + once);
  EXPECT_EQ(first.out, "2\n") << first.err;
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
  const std::string csiOnly =
      makeBam(dir, "csionly", std::string(kHeader) + "b\t0\tNC_016823.1\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
  inputSetupDriverShell("rm " + csiOnly + ".bai && samtools index -c " + csiOnly);
  // A contig longer than a .bai places (some plant genomes): no .bai serves
  // the file, with or without its .csi.
  const std::string longSam = std::string(kHeader) + "@SQ\tSN:big\tLN:600000000\n" +
                              "b\t0\tNC_016823.1\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\n";
  const std::string longCsi = makeBam(dir, "longcsi", longSam), longBare = makeBam(dir, "longbare", longSam);
  inputSetupDriverShell("rm " + longCsi + ".bai " + longBare + ".bai && samtools index -c " + longCsi);
  const std::string outOfRange = "Contig big length 600000000 is out of range for bam index\nError: ";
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
                      unindexed + ": make one with `samtools index " + unindexed + "`; should the file not be "
                      "sorted by coordinate, sort and index it with samtools sort -o " +
                      dir.file("unindexed.sorted.bam") + " " + unindexed + " && samtools index " +
                      dir.file("unindexed.sorted.bam") + ", then give -i " + dir.file("unindexed.sorted.bam") + "\n"},
      // A .csi beside it (samtools index -c) is not read: said so, with how to make the .bai.
      {csiOnly, "Failed to write load index file " + csiOnly + ".bai, No such file or directory\n" + csiOnly +
                    " has only a .csi index (" + csiOnly + ".csi), which is not read: a .bai is needed; make one "
                    "with `samtools index " + csiOnly + "`\n"},
      {longCsi, outOfRange + longCsi + " cannot be read: a contig of it is out of range for a .bai index, the only "
                    "kind of index read; its .csi index " + longCsi + ".csi is not read\n"},
      {longBare, outOfRange + longBare + " cannot be read: a contig of it is out of range for a .bai index, the "
                     "only kind of index read\n"},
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

// A CRAM input without a reference was refused "cram input needs
// reference" alone: the refusal names the file and -r, and the run with
// the reference given by -r, as it says, takes the file.
TEST(InputSetup, ACramInputWithoutAReferenceIsToldToGiveOneWithR) {
  TempDir dir;
  const std::string cram = dir.file("my reads/s.cram"), out = dir.file("out.bam");
  inputSetupDriverShell("mkdir " + inputSetupQuoted(dir.file("my reads")) + " && cp " +
                        testutil::dataPath("sample.cram") + " " + inputSetupQuoted(cram) + " && cp " +
                        testutil::dataPath("sample.cram.crai") + " " + inputSetupQuoted(cram + ".crai"));
  testutil::CommandResult r = testutil::run({testutil::driverExe(), "-i", cram, "--algo", "ReadWriter", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nError: cram input needs reference: " + cram +
                       " is a CRAM file, whose reads are stored against the reference they were aligned to; give "
                       "that reference (a FASTA file with its .fai index) with -r\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testutil::folderListing(dir.path()), "my reads\n");
  r = testutil::run({testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i", cram, "--algo", "ReadWriter", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(inputSetupDriverShell("samtools view -c " + out), "45976\n");
}

// An input without an index whose header says its reads are in another
// order than by coordinate is told so, with the fix that works: sort it into
// a file of its own and index that (samtools index alone fails on such a
// file, and the run refuses it unsorted). The fix, run as printed in a
// folder whose name holds a blank and a quote, gives an input the run takes.
TEST(InputSetup, InputNotSortedByCoordinateIsToldToSortIt) {
  TempDir dir;
  const std::string work = dir.file("it's sorted");
  inputSetupDriverShell("mkdir " + inputSetupQuoted(work));
  const std::string reads = "@RG\tID:g\tSM:s\n"
                            "a\t0\tNC_016823.1\t30\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n"
                            "b\t0\tNC_016823.1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n";
  const std::string sq = "@SQ\tSN:NC_016823.1\tLN:5153\n";
  struct Case {
    std::string name, header, why;
  } cases[] = {
      {"by name", "@HD\tVN:1.6\tSO:queryname\n" + sq, "its header says SO:queryname"},
      {"not sorted", "@HD\tVN:1.6\tSO:unsorted\n" + sq, "its header says SO:unsorted"},
      {"no order", "@HD\tVN:1.6\n" + sq, "its header gives no sort order"},
      {"no hd", sq, "its header has no @HD line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bam = work + "/" + c.name + ".bam";
    testutil::writeFile(work + "/" + c.name + ".sam", c.header + reads);
    inputSetupDriverShell("samtools view --no-PG -b -o " + inputSetupQuoted(bam) + " " +
                          inputSetupQuoted(work + "/" + c.name + ".sam"));
    testutil::CommandResult r = testutil::run({testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i", bam,
                                               "--algo", "ReadWriter", dir.file("out.bam")});
    EXPECT_EQ(r.status, 1);
    const std::string sorted = inputSetupQuoted(work + "/" + c.name + ".sorted.bam");
    const std::string fix = "samtools sort -o " + sorted + " " + inputSetupQuoted(bam) + " && samtools index " + sorted;
    EXPECT_NE(r.err.find("Error: " + bam + " is not sorted by coordinate (" + c.why +
                         "), so it has no index: sort and index it with " + fix + ", then give -i " + sorted + "\n"),
              std::string::npos)
        << r.err;
    if (c.name != "by name") continue;
    r = testutil::run({"bash", "-c", "cd " + inputSetupQuoted(work) + " && " + fix + " && " +
                                         inputSetupQuoted(testutil::driverExe()) + " -r " +
                                         inputSetupQuoted(testutil::dataPath("ref.fa")) + " -i " + sorted +
                                         " --algo ReadWriter " + inputSetupQuoted(dir.file("out.bam"))});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inputSetupDriverShell("samtools view " + dir.file("out.bam") + " | cut -f 1,4"), "b\t10\na\t30\n");
  }
}

// Every input stays open for the whole run. Past the limit on open files
// the run says so, with how many it needs, and a run under the limit it
// names completes; a soft limit alone below the need is raised by the run
// itself up to the hard limit.
TEST(InputSetup, InputsPastTheOpenFileLimit) {
  TempDir dir;
  const std::string bam = makeBam(dir, "one", std::string(kHeader) + "@RG\tID:g\tSM:s\n" +
                                                  "a\t0\tNC_016823.1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n");
  std::string inputs;
  for (int i = 0; i < 100; ++i) {
    const std::string name = dir.file("p" + std::to_string(i) + ".bam");
    inputSetupDriverShell("ln -s " + bam + " " + name + " && ln -s " + bam + ".bai " + name + ".bai");
    inputs += " -i " + name;
  }
  auto runUnder = [&](const std::string& limit) {
    return testutil::run({"bash", "-c", limit + " && " + testutil::driverExe() + " -t 4 -r " +
                                            testutil::dataPath("ref.fa") + inputs + " --algo ReadWriter " +
                                            dir.file("out.bam")});
  };
  testutil::CommandResult r = runUnder("ulimit -n 64");
  EXPECT_EQ(r.status, 1);
  const std::string message = "Error: The run opened too many files at once: it could not open " + dir.file("p");
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  const std::string need = between(r.err, ", having 64 open, the most it may (ulimit -n); with its 100 inputs, each "
                                          "kept open, it needs about ",
                                   ". ");
  EXPECT_NE(r.err.find("Have an administrator raise the hard limit (ulimit -Hn, 64 now) to " + need +
                       " before the run, or give fewer inputs (merge them first with samtools merge)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(access(dir.file("out.bam").c_str(), F_OK), 0);
  ASSERT_GT(std::stol("0" + need), 100) << r.err;
  r = runUnder("ulimit -n " + need);
  EXPECT_EQ(r.status, 0) << r.err;
  r = runUnder("ulimit -Sn 64");
  EXPECT_EQ(r.status, 0) << r.err;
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

// Little-endian integers of a byte string.
uint64_t littleEndian(const std::string& bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int k = width - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(k)]);
  return v;
}

// A BAM cut where its last block holding records ended, its end-of-file
// block gone with it, loses only reads without coordinates: the index of
// the whole file fits it everywhere the index points, and just the reads it
// holds fall short of the index's counts. A run that reads the whole file
// fails naming it, the counts and the fix, whatever its threads, steps and
// other inputs, and writes nothing; one over part of the genome reads what
// is there. An index that counts more reads on a contig than its file holds
// fails the same way.
TEST(InputSetup, ReadsShortOfTheIndexCountsAreDamage) {
  TempDir dir;
  const std::string sample = testutil::dataPath("sample.bam");
  const std::string bytes = testutil::readFile(sample);
  size_t lastData = 0;
  for (size_t at = 0; at < bytes.size();) {
    const size_t size = littleEndian(bytes, at + 16, 2) + 1;
    if (littleEndian(bytes, at + size - 4, 4) > 0) lastData = at;
    at += size;
  }
  const std::string cut = dir.file("cut.bam");
  testutil::writeFile(cut, bytes.substr(0, lastData));
  testutil::writeFile(cut + ".bai", testutil::readFile(sample + ".bai"));
  ASSERT_EQ(inputSetupDriverShell("samtools view -c " + cut + " 2>/dev/null"), "45953\n");
  const std::string lost = "Error: BAM file " + cut + " is damaged: it holds 45 reads without coordinates where its "
                           "index " + cut + ".bai counts 68; the file is cut off (it has no end-of-file block): write "
                           "it again\n";

  // The index, its mapped count of NC_016823.1 (1009 reads and 1 unmapped) one up.
  const std::string more = dir.file("more.bam");
  std::string bai = testutil::readFile(sample + ".bai");
  size_t at = 8;  // after the magic and the contig count
  for (uint64_t ref = 0; ref < littleEndian(bai, 4, 4); ++ref) {
    const uint64_t bins = littleEndian(bai, at, 4);
    at += 4;
    for (uint64_t b = 0; b < bins; ++b) {
      const uint64_t id = littleEndian(bai, at, 4), chunks = littleEndian(bai, at + 4, 4);
      // The pseudo-bin: the contig's file span, then its mapped and unmapped counts.
      if (id == 37450 && ref == 1) {
        ASSERT_EQ(littleEndian(bai, at + 24, 8), 1009u);
        for (size_t k = 0; k < 8; ++k) bai[at + 24 + k] = static_cast<char>(uint64_t{1010} >> (8 * k) & 0xff);
      }
      at += 8 + 16 * chunks;
    }
    at += 4 + 8 * littleEndian(bai, at, 4);  // the linear index
  }
  testutil::writeFile(more, bytes);
  testutil::writeFile(more + ".bai", bai);
  const std::string counted = "Error: BAM file " + more + " is damaged: it holds 1010 reads on contig NC_016823.1 "
                              "where its index " + more + ".bai counts 1011; the file is cut off, or its index is "
                              "another file's: write the file again, or index it again with samtools index " + more +
                              "\n";
  // The command names a file the shell would split as one word.
  const std::string spaced = dir.file("more copy.bam");
  testutil::writeFile(spaced, bytes);
  testutil::writeFile(spaced + ".bai", bai);
  const std::string spacedCounted = "where its index " + spaced + ".bai counts 1011; the file is cut off, or its "
                                    "index is another file's: write the file again, or index it again with samtools "
                                    "index '" + spaced + "'\n";

  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the run reads what there is
  } cases[] = {
      {{"-i", cut}, lost},
      {{"-t", "8", "--traverse_param", "1000/100", "-i", cut}, lost},
      {{"-t", "3", "-i", sample, "-i", cut}, lost},
      {{"-i", cut, "--interval", "NC_016833.1:1-20000"}, ""},
      {{"-t", "3", "-i", more}, counted},
      {{"-t", "3", "-i", spaced}, spacedCounted},
      {{"-t", "3", "-i", more, "--shard", "NC_016823.1"}, ""},
  };
  const std::string out = dir.file("out.bam");
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    std::vector<std::string> argv = {testutil::driverExe(), "-r", testutil::dataPath("ref.fa")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--algo", "ReadWriter", out});
    testutil::CommandResult r = testutil::run(argv);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
      inputSetupDriverShell("rm " + out + " " + out + ".bai");
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(inputSetupDriverShell("ls " + dir.path() + " | grep -c '^out' || true"), "0\n");
  }
}

// The offset of the first record of contig ref that a .bai gives (its
// pseudo-bin's first value).
uint64_t firstRecordOffset(const std::string& bai, uint64_t ref) {
  size_t at = 8;
  for (uint64_t t = 0; t < littleEndian(bai, 4, 4); ++t) {
    const uint64_t bins = littleEndian(bai, at, 4);
    at += 4;
    for (uint64_t b = 0; b < bins; ++b) {
      const uint64_t id = littleEndian(bai, at, 4), chunks = littleEndian(bai, at + 4, 4);
      if (id == 37450 && t == ref) return littleEndian(bai, at + 8, 8);
      at += 8 + 16 * chunks;
    }
    at += 4 + 8 * littleEndian(bai, at, 4);
  }
  return 0;
}

// An index that does not fit its BAM file is refused naming both, with the
// command that indexes the file again (then the sort, should the file not
// be sorted), and the first command run as printed gives a file every run
// reads whole: the index of another file (the same reads
// in other blocks: before, "Failed to read X: corrupted or truncated"), the
// index of the file made before its last 200 reads of NC_016834.1 were
// added (before, runs over them wrote none with exit 0), whose age is also
// warned of, and the index made while the file held its header alone
// (before, no read either). A run the added reads do not reach reads what
// samtools reads;
// a record damaged where a fitting index leads is the file's fault, not the
// index's. Refused runs keep the output of an earlier run.
TEST(InputSetup, IndexThatDoesNotFitItsFileIsRefused) {
  TempDir dir;
  const std::string sample = testutil::dataPath("sample.bam"), ref = testutil::dataPath("ref.fa");
  const std::string other = dir.file("other.bam"), grown = dir.file("grown.bam"), damaged = dir.file("damaged.bam");
  const std::string early = dir.file("early.bam"), ended = dir.file("ended.bam");
  inputSetupDriverShell("samtools view --no-PG -u -o " + other + " " + sample + " && cp " + sample + ".bai " + other +
                        ".bai");
  // Indexed while it held its header alone.
  inputSetupDriverShell("samtools view --no-PG -H -b -o " + early + " " + sample + " && samtools index " + early +
                        " && cp " + sample + " " + early + " && touch " + early + ".bai");
  // The reads of the file before it grew, indexed an hour before the file
  // was written again whole.
  inputSetupDriverShell("samtools view --no-PG -h " + sample + " | awk -F '\\t' '/^@/ || $3 != \"NC_016834.1\" || "
                        "++n <= 1477' | samtools view --no-PG -b -o " + dir.file("old.bam") +
                        " && samtools index -o " + grown + ".bai " + dir.file("old.bam") + " && cp " + sample + " " +
                        grown + " && touch -d '-1 hour' " + grown + ".bai");
  // The reads of NC_016833.1's last windows added after the file was
  // indexed (a contig's end that is not the file's last): a region past
  // the index's last window of the contig read none of them, status 0.
  inputSetupDriverShell("samtools view --no-PG -h " + sample + " | awk -F '\\t' '/^@/ || $3 != \"NC_016833.1\" || "
                        "$4 < 196608' | samtools view --no-PG -b -o " + dir.file("old2.bam") + " && samtools index -o " +
                        ended + ".bai " + dir.file("old2.bam") + " && cp " + sample + " " + ended);
  // The first read of NC_016823.1 with an empty name, where its own index
  // places the contig's reads: blocks stored, so its bytes are in place
  // and the block's CRC-32 is written again.
  inputSetupDriverShell("samtools view --no-PG -u -o " + damaged + " " + sample + " && samtools index " + damaged);
  std::string bytes = testutil::readFile(damaged);
  const uint64_t first = firstRecordOffset(testutil::readFile(damaged + ".bai"), 1);
  const size_t block = first >> 16, size = littleEndian(bytes, block + 16, 2) + 1;
  const size_t data = block + 18 + 5;  // the header, then one stored deflate block
  bytes[data + (first & 0xffff) + 12] = 0;
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(&bytes[data]),
                                                   static_cast<uInt>(littleEndian(bytes, block + size - 4, 4))));
  for (int k = 0; k < 4; ++k) bytes[block + size - 8 + k] = static_cast<char>(crc >> (8 * k));
  testutil::writeFile(damaged, bytes);

  // Which of the two steps mends the file cannot be told from the reads
  // read: the sort follows the index, unless every read of the file was read
  // in order (the other file's index, which leads nowhere that fits before
  // the end of the file).
  auto orSort = [](const std::string& bam, const std::string& name) {
    return "; should the file not be sorted by coordinate, sort and index it with samtools sort -o " + name + " " +
           bam + " && samtools index " + name + ", then give -i " + name + "\n";
  };
  const std::string otherFix = "Index file " + other + ".bai does not fit BAM file " + other + ": ";
  const std::string grownFix = "Index file " + grown + ".bai does not fit BAM file " + grown + ": ";
  // The reads of the file before it grew end where the reads without
  // coordinates began: a run is refused whatever region it reads.
  const std::string added = grownFix + "read SIMSEQ1:17:HSMALLXX:2:2206:6493:11210 of NC_016834.1 lies where it "
                            "places the reads without coordinates; ";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the run writes what samtools reads
    std::string region;   // of the reads to compare
  } cases[] = {
      {{"-i", other, "--algo", "ReadWriter"}, otherFix + "no read begins at the place it gives for ", ""},
      {{"-i", other, "--interval", "NC_016833.1:100000-100100", "--algo", "ReadWriter"},
       otherFix + "no read begins at the place it gives for the reads without coordinates; it is damaged, or was "
                  "made for another file or before the file last changed: index it again with samtools index " +
           other + "\n",
       ""},
      {{"-i", grown, "--interval", "NC_016834.1:8000-8953", "--algo", "ReadWriter"},
       added + "it is older than the file: index it again with samtools index " + grown +
           orSort(grown, dir.file("grown.sorted.bam")),
       ""},
      {{"-i", grown, "--interval", "NC_016834.1:8000-8953", "--algo", "Haplotyper"}, added, ""},
      {{"-t", "3", "-i", grown, "--algo", "ReadWriter"}, added, ""},
      {{"-i", grown, "--interval", "NC_016834.1:1-7000", "--algo", "ReadWriter"}, added, ""},
      {{"-i", ended, "--interval", "NC_016833.1:213000-215774", "--algo", "ReadWriter"},
       "Index file " + ended + ".bai does not fit BAM file " + ended + ": no read begins at the place it gives for the "
       "reads without coordinates; ", ""},
      // samtools' index of the file as it is.
      {{"-i", sample, "--interval", "NC_016834.1:1-7000", "--algo", "ReadWriter"}, "", "NC_016834.1:1-7000"},
      {{"-i", early, "--interval", "NC_016834.1:1-7000", "--algo", "ReadWriter"},
       "Index file " + early + ".bai does not fit BAM file " + early + ": read SIMSEQ1:17:HSMALLXX:2:2106:24172:54970 "
       "of NC_016833.1 lies where it places the reads without coordinates; ", ""},
      {{"-i", damaged, "--interval", "NC_016823.1", "--algo", "ReadWriter"},
       "Failed to read " + damaged + ": corrupted or truncated (empty read name)", ""},
  };
  const std::string out = dir.file("out.bam");
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    testutil::writeFile(out, "earlier");
    std::vector<std::string> argv = {testutil::driverExe(), "-r", ref};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(out);
    const testutil::CommandResult r = testutil::run(argv);
    const bool stale = c.args[1] == grown || c.args[3] == grown;
    EXPECT_EQ(r.err.find("Warning: index file " + grown + ".bai is older than " + grown + ": if the file changed "
                         "since, index it again with samtools index " + grown + "\n") != std::string::npos, stale)
        << r.err;
    if (c.message.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(inputSetupDriverShell("samtools view " + out), inputSetupDriverShell("samtools view " + sample + " " +
                                                                                    c.region));
      inputSetupDriverShell("rm " + out + ".bai");
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: " + c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("does not fit") != std::string::npos, c.args[1] != damaged && c.args[3] != damaged) << r.err;
    EXPECT_EQ(testutil::readFile(out), "earlier");
    EXPECT_EQ(inputSetupDriverShell("ls " + dir.path() + " | grep -c '^out' || true"), "1\n");
  }
  // The fixes as printed.
  for (const std::string& bam : {other, grown, early, ended}) {
    SCOPED_TRACE(bam);
    const testutil::CommandResult refused = testutil::run({testutil::driverExe(), "-r", ref, "-i", bam, "--algo",
                                                           "ReadWriter", out});
    std::string fix = between(refused.err, "index it again with ", "\n");
    fix = fix.substr(0, fix.find(';'));
    ASSERT_EQ(fix, "samtools index " + bam);
    inputSetupDriverShell(fix);
    for (const std::string& region : {std::string(), std::string("NC_016834.1:8000-8953")}) {
      std::vector<std::string> argv = {testutil::driverExe(), "-r", ref, "-i", bam};
      if (!region.empty()) argv.insert(argv.end(), {"--interval", region});
      argv.insert(argv.end(), {"--algo", "ReadWriter", out});
      const testutil::CommandResult r = testutil::run(argv);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(inputSetupDriverShell("samtools view -c " + out),
                inputSetupDriverShell("samtools view -c " + sample + " " + region));
    }
  }
}

// sample.bam with one field of record 20,001 (NC_016833.1:99601) changed in
// place, its index as it was: its position raised to 109501, or its first
// CIGAR operation (150M) made one that does not exist. Every run that reads
// the record refuses the file naming it, the read and, for the position,
// both reads, both places and the fix; it leaves no output and an earlier
// one as it was. Unchecked, the position would end a region's reading early
// (1,801 reads of NC_016833.1:90000-100000 of 1,887, with exit 0) and the
// CIGAR would go through to a BAM that samtools refuses. The fix, run as
// printed, gives a file the run takes (without the moved read in that
// region).
TEST(InputSetup, ReadsOutOfOrderOrWithUnknownCigarAreRefused) {
  TempDir dir;
  const std::string read = "SIMSEQ1:17:HSMALLXX:1:2118:15434:58561";
  const std::string sample = testutil::dataPath("sample.bam"), ref = testutil::dataPath("ref.fa");
  const std::string raised = testutil::bamEditedInPlace(dir, "raised.bam", sample, read, [](std::string& record) {
    ASSERT_EQ(testutil::le32At(record, 8), 99600u);
    testutil::setLe32At(record, 8, 109500);
  });
  const std::string cigar = testutil::bamEditedInPlace(dir, "cigar.bam", sample, read, [](std::string& record) {
    const size_t at = 36 + static_cast<unsigned char>(record[12]);
    ASSERT_EQ(testutil::le32At(record, at), 150u << 4);
    testutil::setLe32At(record, at, 150u << 4 | 9);
  });
  const std::string cram = dir.file("raised.cram");
  inputSetupDriverShell("samtools view -C -T " + ref + " -o " + cram + " " + raised + " && samtools index " + cram);
  const std::string unsorted = " comes after read " + read + " at NC_016833.1:109501: the file is not sorted by "
                               "coordinate; sort and index it with samtools sort ";
  const std::string moved = "Error: Read SIMSEQ1:17:HSMALLXX:2:2206:23270:12433 at NC_016833.1:99609 in ";
  const std::string unknown =
      "Error: Corrupt bam: read " + read + " in bam file " + cigar + ": unknown CIGAR operation\n";
  const std::string region = "NC_016833.1:90000-100000";
  struct Case {
    std::string input;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {raised, {"--interval", region, "--algo", "ReadWriter", "out.bam"},
       moved + raised + unsorted + "-o " + dir.file("raised.sorted.bam") + " " + raised},
      {raised, {"--interval", "NC_016833.1:90000-160000", "--algo", "CoverageMetrics", "out"},
       moved + raised + unsorted},
      {raised, {"--shard", "NC_016833.1:1-100000", "--algo", "ReadWriter", "out.bam"}, moved + raised + unsorted},
      {raised, {"--algo", "ReadWriter", "out.bam"}, moved + raised + unsorted},
      {cram, {"--interval", region, "--algo", "ReadWriter", "out.bam"},
       moved + cram + unsorted + "--reference " + ref + " -o " + dir.file("raised.cram.sorted.bam") + " " + cram},
      {cigar, {"--interval", region, "--algo", "ReadWriter", "out.bam"}, unknown},
      {cigar, {"--interval", region, "--algo", "ReadWriter", "out.cram"}, unknown},
      {cigar, {"--algo", "LocusCollector", "out.txt.gz"}, unknown},
  };
  const std::string earlier = "an earlier run's output\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.args.back());
    const std::string out = dir.file(c.args.back());
    testutil::writeFile(out, earlier);
    std::vector<std::string> argv = {testutil::driverExe(), "-r", ref, "-i", c.input};
    argv.insert(argv.end(), c.args.begin(), c.args.end() - 1);
    argv.push_back(out);
    const testutil::CommandResult r = testutil::run(argv);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(testutil::readFile(out), earlier);
    EXPECT_EQ(inputSetupDriverShell("ls " + dir.path() + " | grep -c '^out' || true"), "1\n");
    inputSetupDriverShell("rm " + out);
  }
  for (const std::string& input : {raised, cram}) {
    SCOPED_TRACE(input);
    const testutil::CommandResult r = testutil::run({testutil::driverExe(), "-r", ref, "-i", input, "--interval",
                                                     region, "--algo", "ReadWriter", dir.file("out.bam")});
    const std::string fix = between(r.err, "sort and index it with ", ", then give -i ");
    ASSERT_FALSE(fix.empty()) << r.err;
    const testutil::CommandResult fixed = testutil::run(
        {"bash", "-c", "cd " + dir.path() + " && " + fix + " && " + testutil::driverExe() + " -r " + ref + " -i " +
                           between(r.err, ", then give -i ", "\n") + " --interval " + region +
                           " --algo ReadWriter " + dir.file("out.bam")});
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(inputSetupDriverShell("samtools view -c " + dir.file("out.bam")), "1886\n");
  }
}

// An input whose header lists the reference's contigs in another order
// (sorted in that order, so that no record is out of place) is refused
// naming the first contig out of place, with the commands that put its
// records in the reference's order (samtools sort alone keeps the header's
// order). Run as printed by /bin/sh in a folder whose name holds a blank and
// a quote, they give a file the run takes, with the reads of the file in
// the reference's order; a CRAM input is read against the reference. The
// contigs come from the .fai the run read: ref.fai where the reference has
// no ref.fa.fai (before, the commands read ref.fa.fai and failed).
TEST(InputSetup, ContigsInAnotherOrderThanTheReferenceAreReorderedAsPrinted) {
  TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa"), slice = testutil::dataPath("slice.sam");
  const std::string work = dir.file("it's reordered");
  const std::string bam = work + "/other order.bam", cram = work + "/other order.cram";
  const std::string faiOnly = work + "/own ref.fa";
  // NC_016823.1 and NC_016834.1 first: the reference lists NC_016833.1, of
  // every read of the slice, first.
  inputSetupDriverShell("mkdir " + inputSetupQuoted(work) + " && awk '/^@SQ/ && /SN:NC_016833.1/ { last = $0; next } "
                        "/^@SQ/ && /SN:NC_016834.1/ { print; print last; next } { print }' " + inputSetupQuoted(slice) +
                        " | samtools sort --no-PG -o " + inputSetupQuoted(bam) + " - && samtools index " +
                        inputSetupQuoted(bam) + " && samtools view --no-PG -C -T " + inputSetupQuoted(ref) + " -o " +
                        inputSetupQuoted(cram) + " " + inputSetupQuoted(bam) + " && samtools index " +
                        inputSetupQuoted(cram) + " && cp " + inputSetupQuoted(ref) + " " + inputSetupQuoted(faiOnly) +
                        " && cp " + inputSetupQuoted(ref + ".fai") + " " + inputSetupQuoted(work + "/own ref.fai"));
  ASSERT_EQ(inputSetupDriverShell("samtools view -H " + inputSetupQuoted(bam) + " | grep '^@SQ' | cut -f 2"),
            "SN:NC_016823.1\nSN:NC_016834.1\nSN:NC_016833.1\n");
  const std::string reads = inputSetupDriverShell("samtools view " + inputSetupQuoted(slice) + " | cut -f 1-11 | sort");
  // The copy goes beside the input, under the first free name: the third
  // run finds the first one's copy there.
  struct Case {
    std::string input, reference, reordered;
  } cases[] = {{bam, ref, "other order.reordered.bam"},
               {cram, ref, "other order.cram.reordered.bam"},
               {bam, faiOnly, "other order.reordered.1.bam"}};
  for (const Case& c : cases) {
    const std::string& input = c.input;
    SCOPED_TRACE(input + " " + c.reference);
    const std::string out = dir.file("out.bam");
    const testutil::CommandResult r =
        testutil::run({testutil::driverExe(), "-r", c.reference, "-i", input, "--algo", "ReadWriter", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Contigs in bam file " + input + " are not in the same order as the reference contigs. The "
                         "input bam file need be sorted in the reference order.\nError: The header of " + input +
                         " lists NC_016833.1 after NC_016834.1, where " + c.reference + " lists it before; samtools "
                         "sort keeps a header's order: put its records in the reference's order with { samtools view "),
              std::string::npos)
        << r.err;
    const std::string fix = between(r.err, "put its records in the reference's order with ", ", then give -i ");
    const std::string given = between(r.err, ", then give -i ", "\n");
    ASSERT_FALSE(fix.empty()) << r.err;
    EXPECT_EQ(given, inputSetupQuoted(work + "/" + c.reordered));
    EXPECT_EQ(fix.find("--reference") != std::string::npos, input == cram) << fix;
    const testutil::CommandResult fixed =
        testutil::run({"sh", "-c", "cd " + inputSetupQuoted(work) + " && " + fix + " && " +
                                       inputSetupQuoted(testutil::driverExe()) + " -r " +
                                       inputSetupQuoted(c.reference) + " -i " + given + " --algo ReadWriter " +
                                       inputSetupQuoted(out)});
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(inputSetupDriverShell("samtools view " + out + " | cut -f 1-11 | sort"), reads);
    EXPECT_EQ(inputSetupDriverShell("samtools view -H " + out + " | grep '^@SQ' | cut -f 2"),
              "SN:NC_016833.1\nSN:NC_016823.1\nSN:NC_016834.1\n");
  }
}

// Records put out of order after their file was indexed lead where the
// index does not fit, and were blamed on it ("Index file X.bai does not fit
// BAM file X: no read begins at the place it gives for ...: index it again
// with samtools index X"), which samtools refuses for a file out of order:
// two records swapped where a 16 KiB window of the index begins, the last
// read of one contig swapped with the first of the next, three records
// moved 5,000 on (each beside the index of the file before), and the CRAM
// file of the second, which samtools indexes (its index refused: "reference
// id comes back after another"). Each is refused as out of order with the
// sort that mends it. Without an index nothing tells whether the file is
// sorted: the message gives both steps. Every fix, run as printed, gives a
// file the run reads whole.
TEST(InputSetup, RecordsOutOfOrderAreNotBlamedOnTheIndex) {
  TempDir dir;
  const std::string sample = testutil::dataPath("sample.bam"), ref = testutil::dataPath("ref.fa");
  // Records 19,707 and 19,708: the second is the first of NC_016833.1's
  // window at 98,304.
  const std::string window = testutil::bamRecordsMovedInPlace(dir, "window.bam", sample, 19706, 1, 1);
  // The last record of NC_016833.1 and the first of NC_016823.1.
  const std::string contigs = testutil::bamRecordsMovedInPlace(dir, "contigs.bam", sample, 43220, 1, 1);
  const std::string moved = testutil::bamRecordsMovedInPlace(dir, "moved.bam", sample, 9999, 3, 5000);
  const std::string cram = dir.file("contigs.cram"), unindexed = dir.file("unindexed.bam");
  const std::string unindexedCram = dir.file("unindexed.cram"), sortedUnindexed = dir.file("plain.bam");
  inputSetupDriverShell("samtools view -C -T " + ref + " -o " + cram + " " + contigs + " && samtools index " + cram +
                        " && cp " + moved + " " + unindexed + " && cp " + cram + " " + unindexedCram + " && cp " +
                        sample + " " + sortedUnindexed);
  auto sortFix = [&](const std::string& input, const std::string& name, bool isCram) {
    return "sort and index it with samtools sort " + (isCram ? "--reference " + ref + " " : std::string()) + "-o " +
           name + " " + input + " && samtools index " + name + ", then give -i " + name + "\n";
  };
  auto sorted = [&](const std::string& input, const std::string& name, bool isCram) {
    return "the file is not sorted by coordinate; " + sortFix(input, name, isCram);
  };
  const std::string swapped = "Read SIMSEQ1:17:HSMALLXX:2:1220:30722:31036 at NC_016833.1:98149 in " + window +
                              " comes after read SIMSEQ1:17:HSMALLXX:2:1223:1032:17286 at NC_016833.1:98157: " +
                              sorted(window, dir.file("window.sorted.bam"), false);
  const std::string across = "Read SIMSEQ1:17:HSMALLXX:2:2120:28979:63976 at NC_016833.1:215621 in " + contigs +
                             " comes after read SIMSEQ1:17:HSMALLXX:2:1216:29725:72122 at NC_016823.1:5: " +
                             sorted(contigs, dir.file("contigs.sorted.bam"), false);
  const std::string later = "Read SIMSEQ1:17:HSMALLXX:2:1111:15284:58468 at NC_016833.1:48710 in " + moved +
                            " comes after read SIMSEQ1:17:HSMALLXX:2:2216:14964:69431 at NC_016833.1:73266: " +
                            sorted(moved, dir.file("moved.sorted.bam"), false);
  auto bothSteps = [&](const std::string& input, const std::string& name, bool isCram) {
    return "make one with `samtools index " + input + "`; should the file not be sorted by coordinate, " +
           sortFix(input, name, isCram);
  };
  struct Case {
    std::string input, interval, message;
  } cases[] = {
      {window, "NC_016833.1:98305-120000", swapped},
      {window, "", swapped},
      {contigs, "NC_016823.1", across},
      {contigs, "", across},
      {moved, "NC_016833.1:60000-80000", later},
      {moved, "", later},
      {cram, "",
       "A slice at NC_016833.1:215621 in " + cram + " comes after a slice at NC_016823.1:5 (line 7 of its index " +
           cram + ".crai, which fits the file): " + sorted(cram, dir.file("contigs.cram.sorted.bam"), true)},
      {unindexed, "", bothSteps(unindexed, dir.file("unindexed.sorted.bam"), false)},
      {unindexedCram, "", bothSteps(unindexedCram, dir.file("unindexed.cram.sorted.bam"), true)},
  };
  const std::string out = dir.file("out.bam");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.interval);
    std::vector<std::string> argv = {testutil::driverExe(), "-r", ref, "-i", c.input};
    if (!c.interval.empty()) argv.insert(argv.end(), {"--interval", c.interval});
    argv.insert(argv.end(), {"--algo", "ReadWriter", out});
    const testutil::CommandResult r = testutil::run(argv);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("does not fit"), std::string::npos) << r.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
  // The fixes as printed, in the folder they name their files in: where
  // both steps are given, the index first, then the sort where samtools
  // refuses the file or the run then finds it out of order.
  for (const std::string& input : {window, contigs, moved, cram, unindexed, unindexedCram, sortedUnindexed}) {
    SCOPED_TRACE(input);
    auto run = [&](const std::string& bam) {
      return testutil::driverExe() + " -r " + ref + " -i " + bam + " --algo ReadWriter " + out;
    };
    const testutil::CommandResult refused = testutil::runShell(run(input));
    ASSERT_EQ(refused.status, 1) << refused.err;
    const std::string index = between(refused.err, "make one with `", "`");
    const std::string sort = between(refused.err, "sort and index it with ", ", then give -i ");
    ASSERT_FALSE(sort.empty()) << refused.err;
    std::string given = input;
    if (index.empty() || testutil::runShell("cd " + dir.path() + " && " + index + " && " + run(input)).status != 0) {
      ASSERT_EQ(testutil::runShell("cd " + dir.path() + " && " + sort).status, 0) << sort;
      given = between(refused.err, ", then give -i ", "\n");
      const testutil::CommandResult fixed = testutil::runShell(run(given));
      ASSERT_EQ(fixed.status, 0) << fixed.err;
    }
    EXPECT_EQ(input == sortedUnindexed, given == input);
    EXPECT_EQ(inputSetupDriverShell("samtools view -c " + out), "45976\n");
  }
}

// One record moved far on in place (the read at NC_016833.1:58204 put after
// the one at 83254, 5,000 records on), beside the index of the file before.
// A run over NC_016833.1:70000-75000 or 81254-85254 lands where no read
// begins, while the reads from the last place where the index fits to the
// next are in order: an index place among the records the move shifted
// holds the start of another record. Before, the refusal gave only
// "samtools index", which samtools refuses for the file ("Unsorted
// positions"); the order of the whole file cannot be told there, so the sort
// follows, and the steps, run as printed, give a file the run reads.
TEST(InputSetup, IndexMisfitWhereTheOrderCannotBeToldGivesBothSteps) {
  TempDir dir;
  const std::string sample = testutil::dataPath("sample.bam"), ref = testutil::dataPath("ref.fa");
  const std::string far = testutil::bamRecordsMovedInPlace(dir, "far.bam", sample, 11930, 1, 5000);
  const std::string out = dir.file("out.bam");
  for (const std::string region : {"NC_016833.1:70000-75000", "NC_016833.1:81254-85254"}) {
    SCOPED_TRACE(region);
    inputSetupDriverShell("cp " + far + " " + dir.file("in.bam") + " && cp " + far + ".bai " + dir.file("in.bam.bai"));
    const std::string in = dir.file("in.bam");
    auto run = [&](const std::string& bam) {
      return testutil::driverExe() + " -r " + ref + " -i " + bam + " --interval " + region + " --algo ReadWriter " +
             out;
    };
    const testutil::CommandResult refused = testutil::runShell(run(in));
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("Error: Index file " + in + ".bai does not fit BAM file " + in + ": no read begins at "
                               "the place it gives for reads of NC_016833.1; it is damaged, or was made for another "
                               "file or before the file last changed: index it again with samtools index " + in +
                               "; should the file not be sorted by coordinate, sort and index it with samtools sort "
                               "-o " + dir.file("in.sorted.bam") + " " + in + " && samtools index " +
                               dir.file("in.sorted.bam") + ", then give -i " + dir.file("in.sorted.bam") + "\n"),
              std::string::npos)
        << refused.err;
    // The index first: samtools refuses the file; then the sort.
    EXPECT_NE(testutil::runShell("cd " + dir.path() + " && samtools index " + in).status, 0);
    const std::string sort = between(refused.err, "sort and index it with ", ", then give -i ");
    ASSERT_EQ(testutil::runShell("cd " + dir.path() + " && " + sort).status, 0) << sort;
    const testutil::CommandResult fixed = testutil::runShell(run(dir.file("in.sorted.bam")));
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(inputSetupDriverShell("samtools view " + out),
              inputSetupDriverShell("samtools view " + dir.file("in.sorted.bam") + " " + region));
    inputSetupDriverShell("rm -f " + dir.file("in.sorted.bam*") + " " + out + "*");
  }
}

// Only a run over whole contigs counts its reads against the index: an
// interval run reads on from one interval to the next rather than query the
// index again for each one, so that it decodes each record of the file at
// most once however many intervals it has, and inflates each block once:
// where the reads lie further apart than the intervals too (most intervals
// hold none), for a caller as for a writer, and from CRAM, whose slice is
// not decoded again from its start for each interval further on in it.
TEST(InputSetup, IntervalRunReadsEachRecordOnce) {
  TempDir dir;
  std::string close, far;
  for (int begin = 0; begin < 215000; begin += 300)
    close += "NC_016833.1\t" + std::to_string(begin) + "\t" + std::to_string(begin + 100) + "\n";
  for (int begin = 0; begin < 215000; begin += 10000)
    far += "NC_016833.1\t" + std::to_string(begin) + "\t" + std::to_string(begin + 100) + "\n";
  testutil::writeFile(dir.file("close.bed"), close);
  testutil::writeFile(dir.file("far.bed"), far);
  const std::string sample = testutil::dataPath("sample.bam"), ref = testutil::dataPath("ref.fa");
  // About one read in 500 bases.
  const std::string sparse = dir.file("sparse.bam"), sparseCram = dir.file("sparse.cram");
  inputSetupDriverShell("samtools view --no-PG -b -s 7.01 -o " + sparse + " " + inputSetupQuoted(sample) +
                        " NC_016833.1 && samtools index " + sparse + " && samtools view --no-PG -C -T " +
                        inputSetupQuoted(ref) + " -o " + sparseCram + " " + sparse + " && samtools index " +
                        sparseCram);
  struct Case {
    const char* name;
    std::string input;
    const char* bed;
    const char* algo;
    const char* output;
  } cases[] = {
      {"reads close together", sample, "close.bed", "ReadWriter", "out.bam"},
      {"reads far apart", sparse, "close.bed", "ReadWriter", "out.bam"},
      {"reads far apart, a caller", sparse, "close.bed", "Haplotyper", "out.vcf.gz"},
      {"intervals far apart", sparse, "far.bed", "ReadWriter", "out.bam"},
      {"cram, reads far apart", sparseCram, "close.bed", "ReadWriter", "out.bam"},
      {"cram, intervals far apart", sparseCram, "far.bed", "ReadWriter", "out.bam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testutil::CommandResult r = testutil::runShell(
        "BAMCACHE_DUMPSTAT=1 BGZF_DUMPSTAT=1 cram_dumpstat=1 " + inputSetupQuoted(testutil::driverExe()) + " -t 1 -r " +
        inputSetupQuoted(ref) + " -i " + inputSetupQuoted(c.input) + " --interval " + dir.file(c.bed) + " --algo " +
        c.algo + " " + inputSetupQuoted(dir.file(c.output)));
    ASSERT_EQ(r.status, 0) << r.err;
    // "stat: total FILLS/SEEKS/FSEEKS fills/seeks/fseeks RECORDS/..."
    const size_t at = r.err.find("fills/seeks/fseeks ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const long records = std::stol(r.err.substr(at + 19));
    const long inFile = std::stol(inputSetupDriverShell("samtools view -c " + inputSetupQuoted(c.input)));
    EXPECT_GT(records, 0) << r.err;
    // Each record once, and the one after an interval's last where it ends
    // the interval's reading.
    EXPECT_LE(records, 2 * inFile) << r.err;
    if (c.input == sparseCram) {
      // "cram stat: total ... containers/slices/rewind_slices DECODED/PASSED/...",
      // the Walker's after the driver's own.
      const std::string decoded =
          between(r.err.substr(r.err.rfind("cram stat:")), "containers/slices/rewind_slices ", " reads/skipped");
      ASSERT_FALSE(decoded.empty()) << r.err;
      const size_t slash = decoded.find('/');
      EXPECT_LE(std::stol(decoded) + std::stol(decoded.substr(slash + 1)), 2 * inFile) << r.err;
    } else {
      // "bgzf: SEEKS/READS seeks/reads ...": each block once, but for the
      // empty end-of-file block, which a look past the last record may read
      // again, and the block the open reads to check that the index places
      // every read (the record where it puts the reads without coordinates).
      const std::string reads = between(r.err, "bgzf: ", " seeks/reads");
      ASSERT_FALSE(reads.empty()) << r.err;
      EXPECT_LE(std::stoul(reads.substr(reads.find('/') + 1)),
                testutil::bgzfBlocks(testutil::readFile(c.input)).size() + 2) << r.err;
    }
    // The reads of the intervals, each once, as samtools gives them (from
    // the BAM file of the same reads).
    const std::string peerInput = c.input == sparseCram ? sparse : c.input;
    if (std::string(c.algo) == "ReadWriter") {
      EXPECT_EQ(inputSetupDriverShell("samtools view " + dir.file(c.output) + " | cut -f 1-11"),
                inputSetupDriverShell("samtools view -M -L " + dir.file(c.bed) + " " + inputSetupQuoted(peerInput) +
                                      " | cut -f 1-11"));
    }
  }
}

}  // namespace
