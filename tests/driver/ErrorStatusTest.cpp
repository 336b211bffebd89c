// An "Error:" line and the run's status agree: a run that goes on past what
// it meets (a table row it skips, a file it merges without, a step it does
// without) says so in a warning and ends with status 0, and a run that is
// refused ends with status 1 and a line that starts with "Error:".

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace error_status {

using testutil::CommandResult;
using testutil::TempDir;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The lines of text that hold word.
std::string linesWith(const std::string& text, const std::string& word) {
  std::string found;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(from, end - from);
    if (line.find(word) != std::string::npos) found += line + "\n";
    from = end + 1;
  }
  return found;
}

// The shell's words that run the driver in dir: cd there first, so that
// relative names are the job's.
std::string driverIn(const TempDir& dir, const std::string& sub = "") {
  return "cd " + quoted(sub.empty() ? dir.path() : dir.file(sub)) + " && " + quoted(testutil::driverExe()) + " ";
}

std::string shellOk(const std::string& command) {
  CommandResult r = testutil::runShell(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

TEST(ErrorStatus, RunsThatGoOnWarnAndEndWithStatusZero) {
  TempDir dir;
  const std::string ref = quoted(testutil::dataPath("ref.fa")), bam = quoted(testutil::dataPath("sample.bam"));
  struct Case {
    const char* what;
    // Makes the case's files in dir; the command line to run.
    std::function<std::string()> setUp;
    std::string warning;  // what the warning says of what the run does without
  } cases[] = {
      // The Quantized section of a table names a level past its row count:
      // the row is skipped, as those of a quality past the range are.
      {"quantization level past the table's",
       [&] {
         shellOk(driverIn(dir) + "-r " + ref + " -i " + bam + " --interval NC_016823.1 --algo QualCal full.table");
         std::string table = testutil::readFile(dir.file("full.table"));
         const size_t row = table.find("\n93\t");
         EXPECT_NE(row, std::string::npos);
         table.replace(row, 4, "\n200\t");
         testutil::writeFile(dir.file("levels.table"), table);
         return driverIn(dir) + "-r " + ref + " -i " + bam + " --interval NC_016823.1 -q levels.table --algo " +
                "ReadWriter q.bam";
       },
       "Warning: skip this quantization level 200, past the 94 levels of the table, in this line: 200\t"},
      // The realignment mapper does not start: the records found before it
      // are written.
      {"realignment mapper that fails",
       [&] {
         return driverIn(dir) + "-r " + ref + " -i " + bam + " --algo Ondrisk --tumor_sample small1 --sv_map_cmd " +
                quoted(dir.file("no-mapper")) + " ond.vcf.gz";
       },
       "Ondrisk: Warning: no realignment, so the candidates left for it give no call: mapper command " +
           dir.file("no-mapper") + " " + testutil::dataPath("ref.fa") + " failed: cannot start "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandResult r = testutil::runShell(c.setUp());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(linesWith(r.err, "Error"), "") << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
  }
}

TEST(ErrorStatus, RefusedRunsSayErrorAndEndWithStatusOne) {
  TempDir dir;
  testutil::writeFile(dir.file("one.interval_list"), "@HD\tVN:1.6\n@SQ\tSN:NC_016833.1\tLN:215774\n"
                                                     "NC_016833.1\t1\t1000\t+\tt1\n");
  const std::string reads = "-r " + quoted(testutil::dataPath("ref.fa")) + " -i " +
                            quoted(testutil::dataPath("sample.bam")) + " ";
  struct Case {
    std::string words;
    std::string refusal;  // the line that ends the run, after "Error: "
  } cases[] = {
      // Thrown as the algorithm is made.
      {reads + "--algo Realigner --interval_list nope.bed o.bam", "Realigner: Failed to load interval list nope.bed"},
      // Thrown at the algorithms' init.
      {"-r " + quoted(testutil::dataPath("ref.fa")) + " --algo ApplyVarCal -v " +
           quoted(testutil::dataPath("truth.vcf.gz")) + " --recal r.vcf --tranches_file nope.txt o.vcf.gz",
       "cannot open file nope.txt, No such file or directory"},
      // The driver's options and its own checks.
      {reads + "-t abc --algo ReadWriter o.bam", "Invalid thread count abc: -t (--thread_count) takes a whole number"},
      {reads + "--bogus --algo ReadWriter o.bam", "Unknown option"},
      {reads + "--algo NoSuch o.bam", "Unknown algo NoSuch"},
      {reads + "--interval NC_016833.1:300000-400000 --algo ReadWriter o.bam", "Empty input intervals"},
      {reads + "--temp_dir /proc/no/such --algo ReadWriter o.bam",
       "Failed to create temporary directory /proc/no/such"},
      {reads + "--read_filter NoSuch --algo ReadWriter o.bam", "Unknown ReadFilter name NoSuch"},
      // An interval list that does not fit.
      {reads + "--shard NC_016833.1:abc --algo ReadWriter o.bam", "Failed to parse interval string NC_016833.1:abc"},
      {reads + "--interval one.interval_list --algo ReadWriter o.bam",
       "interval list header and ref contigs have different number of contigs, 1 vs 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    CommandResult r = testutil::runShell(driverIn(dir) + c.words);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(("\n" + r.err).find("\nError: " + c.refusal), std::string::npos) << r.err;
    EXPECT_EQ(testutil::folderListing(dir.path()), "one.interval_list\n");
  }
}

}  // namespace error_status
