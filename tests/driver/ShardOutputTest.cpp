// Shard parts of outputs: whether a shard's part stays in memory or goes to
// a temporary file, the outputs are the same bytes; the parts of a sharded
// job join to the whole run's records, also where the reads lack a contig.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

struct ShardOutput {
  const char* name;
  bool dated;  // a VCF whose header carries the run's date: compared without that line
};

// What the file holds as compared: its bytes, or for a dated VCF its
// decompressed text without the date and the BGZF blocks' uncompressed
// sizes, which fix where each block ends.
std::string shardOutputBytes(const std::string& path, bool dated) {
  if (!dated) return testutil::readFile(path);
  const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  const std::string text =
      testutil::runShell((gz ? "bgzip -dc " : "cat ") + path + " | sed 's/Date=\"[^\"]*\"//'").out;
  if (!gz) return text;
  const std::string blocks = testutil::runShell("python3 -c \"import sys,struct\n"
                                                "d=open(sys.argv[1],'rb').read();i=0\n"
                                                "while i<len(d):\n"
                                                " n=struct.unpack('<H',d[i+16:i+18])[0]+1\n"
                                                " print(struct.unpack('<I',d[i+n-4:i+n])[0]);i+=n\" " +
                                                path)
                                 .out;
  return text + "\n--\n" + blocks;
}

// Every shard writer of the run, at four threads and many small shards,
// once with every part in memory and once with every part in a file.
TEST(ShardOutput, PartsInMemoryAndInFilesGiveTheSameOutputs) {
  TempDir dir;
  const ShardOutput outputs[] = {
      {"rw.bam", false},       {"rw.bam.bai", false},  {"rw.cram", false},     {"rw.cram.crai", false},
      {"hap.g.vcf.gz", true},  {"hap.bam", false},     {"cov", false},         {"score.txt.gz", false},
      {"plain.vcf", true},
  };
  auto runOnce = [&](const std::string& environment, const std::string& keep) {
    std::string command = "cd " + dir.path() + " && " + environment;
    const std::vector<std::string> argv = {
        testutil::testDriverExe(), "-r", testutil::dataPath("ref.fa"), "-i", testutil::dataPath("sample.bam"),
        "-t", "4", "--traverse_param", "20000/1000", "--algo", "ReadWriter", "rw.bam", "--algo", "ReadWriter",
        "rw.cram", "--algo", "Haplotyper", "--emit_mode", "gvcf", "--bam_output", "hap.bam", "hap.g.vcf.gz",
        "--algo", "CoverageMetrics", "cov", "--algo", "LocusCollector", "--fun", "score_info", "score.txt.gz",
        "--algo", "_VarCall", "plain.vcf"};
    for (const std::string& a : argv) command += " '" + a + "'";
    CommandResult r = testutil::runShell(command);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(testutil::runShell("mkdir " + dir.file(keep) + " && cd " + dir.path() + " && mv rw.* hap.* cov* score.* plain.* " +
                                 keep + "/")
                  .status,
              0);
  };
  runOnce("", "memory");
  runOnce("DRIVER_SHARD_PART_MEMORY=0", "files");
  for (const ShardOutput& o : outputs) {
    SCOPED_TRACE(o.name);
    const std::string inMemory = shardOutputBytes(dir.file("memory/") + o.name, o.dated);
    EXPECT_FALSE(inMemory.empty());
    EXPECT_EQ(inMemory, shardOutputBytes(dir.file("files/") + o.name, o.dated));
  }
  // Nothing else is left: every part's file went with its merge.
  EXPECT_EQ(testutil::runShell("ls -A " + dir.path()).out, "files\nmemory\n");
}

// A BAM whose header lacks a contig of the reference (the shipped one
// without its reads and @SQ line of NC_016823.1, the middle contig): a shard
// on that contig, alone or beside one the BAM has, is a part without records,
// and the parts, joined, hold the records of the whole run.
TEST(ShardOutput, AContigTheReadsLackIsAnEmptyPartOfTheJob) {
  TempDir dir;
  const std::string bam = testutil::dataPath("sample.bam");
  CommandResult made = testutil::runShell("cd " + dir.path() + " && samtools view -h '" + bam +
                                          "' NC_016833.1 NC_016834.1 '*' | grep -v SN:NC_016823.1 | "
                                          "samtools view -b -o lack.bam - && samtools index lack.bam");
  ASSERT_EQ(made.status, 0) << made.err;
  // A gVCF (records and blocks, joined at the parts' edges) and the reads.
  auto runOnce = [&](const std::vector<std::string>& shard, const std::string& name) {
    std::vector<std::string> argv = {testutil::testDriverExe(), "-r", testutil::dataPath("ref.fa"), "-i",
                                     dir.file("lack.bam")};
    argv.insert(argv.end(), shard.begin(), shard.end());
    const std::vector<std::string> algos = {"--algo", "Haplotyper", "--emit_mode", "gvcf", dir.file(name + ".g.vcf.gz"),
                                            "--algo", "ReadWriter", dir.file(name + ".bam")};
    argv.insert(argv.end(), algos.begin(), algos.end());
    CommandResult r = testutil::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  runOnce({}, "whole");
  const char* const shards[] = {"NC_016833.1:1-100000", "NC_016833.1:100001-215774,NC_016823.1:1-2000",
                                "NC_016823.1:2001-5153", "NC_016834.1,NO_COOR"};
  std::string vcfs, bams;
  for (size_t i = 0; i < sizeof shards / sizeof shards[0]; ++i) {
    SCOPED_TRACE(shards[i]);
    const std::string name = "part" + std::to_string(i);
    runOnce({"--shard", shards[i]}, name);
    vcfs += " " + dir.file(name + ".g.vcf.gz");
    bams += " " + dir.file(name + ".bam");
  }
  CommandResult merge = testutil::runShell(testutil::testDriverExe() + " --algo Haplotyper --merge " +
                                           dir.file("merged.g.vcf.gz") + vcfs);
  ASSERT_EQ(merge.status, 0) << merge.err;
  ASSERT_EQ(testutil::runShell("samtools cat -o " + dir.file("merged.bam") + bams).status, 0);
  struct Joined {
    const char* view;  // the peer's command that prints the records
    const char* whole;
    const char* merged;
  } joined[] = {{"bcftools view -H ", "whole.g.vcf.gz", "merged.g.vcf.gz"},
                {"samtools view ", "whole.bam", "merged.bam"}};
  for (const Joined& j : joined) {
    SCOPED_TRACE(j.whole);
    const std::string whole = testutil::runShell(j.view + dir.file(j.whole)).out;
    EXPECT_GT(whole.size(), 1000u);
    EXPECT_EQ(testutil::runShell(j.view + dir.file(j.merged)).out, whole);
  }
}

}  // namespace
