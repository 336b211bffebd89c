// End-to-end runs of the driver with the test-only "_Recorder" algorithm:
// coverage, merge order, threads, intervals, shards and run-sequence errors.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

// Parsed form of the text that a _Recorder run writes to its output file. The tests compare this
// instead of raw text, except where two runs must match exactly.
struct Record {
  std::vector<std::string> merges;  // "contig begin end" in merge order
  // processed bases per contig, each counted once per step
  std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> steps;
  // Number of "N" lines, whatever else those lines hold.
  int noCoorBatches = 0;
  // Stays false when the output has no "F" line, so a run cut short can be told from a complete
  // one.
  bool finished = false;
};

// Reads one tagged line at a time. "M" opens a merged shard and sets the current contig, and the
// "P" lines after it add steps to that contig. For example "M 0 NC_016823.1 90 310" followed by "P
// 90 310" gives the merge "NC_016823.1 90 310" and the step (90, 310) under NC_016823.1. Lines
// with other tags are skipped.
Record parseRecord(const std::string& text) {
  Record r;
  std::istringstream in(text);
  // contig is declared outside the loop because "P" lines carry no contig of their own and rely on
  // the value left by the last "M" line.
  std::string line, contig;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tag;
    ls >> tag;
    if (tag == "M") {
      // n is read only to move the stream on to the contig name. It is left out of the merge
      // string.
      int n;
      uint32_t b, e;
      ls >> n >> contig >> b >> e;
      r.merges.push_back(contig + " " + std::to_string(b) + " " + std::to_string(e));
    } else if (tag == "P") {
      uint32_t b, e;
      ls >> b >> e;
      r.steps[contig].emplace_back(b, e);
    } else if (tag == "N") {
      ++r.noCoorBatches;
    } else if (tag == "F") {
      r.finished = true;
    }
  }
  return r;
}

// True when the steps tile [0, length) exactly once, in order.
bool tiles(const std::vector<std::pair<uint32_t, uint32_t>>& steps, uint32_t begin, uint32_t end) {
  // pos is the end of the stretch covered so far. With begin 0 and end 10, steps (0,4) (4,10)
  // pass, (0,4) (5,10) fail on the gap, and (0,6) (4,10) fail on the overlap. No steps at all pass
  // only when begin equals end.
  uint32_t pos = begin;
  for (const auto& s : steps) {
    // The second condition rejects empty or backward steps, which could otherwise sit unnoticed
    // between two good ones.
    if (s.first != pos || s.second <= s.first) return false;
    pos = s.second;
  }
  return pos == end;
}

// Runs the driver on ref.fa with _Recorder as the algorithm. Position decides who gets an option:
// driverArgs go before --algo, algoArgs after the algorithm name, and the output path comes last.
testutil::CommandResult runRecorder(const std::vector<std::string>& driverArgs, const std::string& out,
                                    const std::vector<std::string>& algoArgs = {}) {
  std::vector<std::string> argv{testutil::testDriverExe(), "-r", testutil::dataPath("ref.fa")};
  argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
  argv.push_back("--algo");
  argv.push_back("_Recorder");
  argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
  argv.push_back(out);
  return testutil::run(argv);
}

// Lengths of the contigs in ref.fa, 229880 bases in total. The map iterates by name, which is not
// genome order: NC_016823.1 comes first here, while merges start with NC_016833.1.
const std::map<std::string, uint32_t> kContigs = {
    {"NC_016833.1", 215774}, {"NC_016823.1", 5153}, {"NC_016834.1", 8953}};

TEST(DriverRun, EveryBaseOnceInGenomeOrderForAnyThreadsAndSteps) {
  testutil::TempDir dir;
  // Holds the output of the first 7000/333 run, made with one thread, for the eight-thread run to
  // be compared with.
  std::string reference;
  for (const char* threads : {"1", "8"}) {
    for (const char* param : {"1000000/1000", "7000/333", "100000/100000"}) {
      SCOPED_TRACE(std::string(threads) + " " + param);
      // Several runs can share a name, since the size part changes only once reference is filled.
      // Each output is therefore read before the next run starts.
      std::string out = dir.file(std::string("rec_") + threads + "_" + std::to_string(reference.size()));
      testutil::CommandResult r = runRecorder({"-t", threads, "--traverse_param", param}, out);
      // A fatal assertion, since the output of a failed run is not worth parsing.
      ASSERT_EQ(r.status, 0) << r.err;
      Record rec = parseRecord(testutil::readFile(out));
      EXPECT_TRUE(rec.finished);
      // Indexing steps with a contig that was never merged yields an empty list, which fails to
      // tile a positive length, so a missing contig is caught too.
      for (const auto& [contig, length] : kContigs) EXPECT_TRUE(tiles(rec.steps[contig], 0, length)) << contig;
      // Shards arrive in .fai order, each contig ascending.
      ASSERT_FALSE(rec.merges.empty());
      // The contig names are 11 characters long, so the prefix drops the begin and end positions.
      EXPECT_EQ(rec.merges.front().substr(0, 11), "NC_016833.1");
      EXPECT_EQ(rec.merges.back().substr(0, 11), "NC_016834.1");
      std::string text = testutil::readFile(out);
      // Only runs with the same traversal setting are compared, so the thread count is the one
      // thing that differs between them.
      if (std::string(param) == "7000/333") {
        if (reference.empty())
          reference = text;
        else
          EXPECT_EQ(text, reference);  // -t 1 and -t 8 agree
      }
    }
  }
}

TEST(DriverRun, StandardErrorInOrder) {
  testutil::TempDir dir;
  testutil::CommandResult r = runRecorder({"-t", "2", "--progress", "1"}, dir.file("o"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected{"cmdline: ", "sw version: kelmaron-genomics-201808.03\n", "threads: 2 max ",
                                    "algo: _Recorder\n", "reads: 0\n", "progress 100%",
                                    "contig: 3 intervals 229880 bases\n", "overall: "};
  // Each search starts where the previous match began, so the texts must appear in the listed
  // order, with other output allowed between them.
  size_t at = 0;
  for (const auto& e : expected) {
    size_t found = r.err.find(e, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << e << "\n" << r.err;
    at = found;
  }
}

// Progress lines also go to standard input's descriptor when it is a pipe a
// monitor may read, never into a regular file standing there.
TEST(DriverRun, ProgressOnStandardInput) {
  testutil::TempDir dir;
  const std::string run =
      "exec " + testutil::testDriverExe() + " -r " + testutil::dataPath("ref.fa") + " --algo _Recorder " + dir.file("o");
  // 0>&1 makes descriptor 0 a copy of standard output, so what the driver writes there lands in
  // piped.out. Standard error is discarded.
  testutil::CommandResult piped = testutil::runShell(run + " 0>&1 2>/dev/null");
  EXPECT_EQ(piped.status, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(piped.out.rfind("progress ", 0), 0u) << piped.out;
  EXPECT_NE(piped.out.find("progress 100%"), std::string::npos) << piped.out;

  const std::string file = dir.file("mine.txt");
  testutil::writeFile(file, "a user's file\n");
  // 0<> opens the file for reading and writing without truncating it. With a plain 0< a stray
  // write would fail by itself and the content check below would prove nothing.
  testutil::CommandResult r = testutil::runShell(run + " 0<>" + file);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("progress 100%"), std::string::npos) << r.err;
  EXPECT_EQ(testutil::readFile(file), "a user's file\n");
}

TEST(DriverRun, IntervalsAndShards) {
  testutil::TempDir dir;
  // Intervals: only the named stretches, padded, merged.
  std::string out = dir.file("iv");
  testutil::CommandResult r = runRecorder(
      {"--interval", "NC_016823.1:101-200,NC_016823.1:151-300,NC_016834.1", "--interval_padding", "10"}, out);
  ASSERT_EQ(r.status, 0) << r.err;
  Record rec = parseRecord(testutil::readFile(out));
  // Input positions are 1-based and inclusive, recorded ones 0-based and half-open. 101-200
  // becomes [100,200), padded to [90,210), and 151-300 becomes [140,310), so the two merge into
  // [90,310).
  EXPECT_TRUE(tiles(rec.steps["NC_016823.1"], 90, 310));
  // A bare name means the whole contig, and padding is cut off at its ends.
  EXPECT_TRUE(tiles(rec.steps["NC_016834.1"], 0, 8953));
  EXPECT_TRUE(rec.steps["NC_016833.1"].empty());

  // Sharded runs cover exactly their ranges; together they equal the whole.
  std::string a = dir.file("a"), b = dir.file("b");
  // The two shard lists meet at base 100000: 1-100000 is [0,100000) and 100001-215774 is
  // [100000,215774), with no base shared or lost.
  ASSERT_EQ(runRecorder({"--shard", "NC_016833.1:1-100000"}, a).status, 0);
  ASSERT_EQ(runRecorder({"--shard", "NC_016833.1:100001-215774,NC_016823.1,NC_016834.1"}, b).status, 0);
  Record ra = parseRecord(testutil::readFile(a)), rb = parseRecord(testutil::readFile(b));
  EXPECT_TRUE(tiles(ra.steps["NC_016833.1"], 0, 100000));
  EXPECT_TRUE(tiles(rb.steps["NC_016833.1"], 100000, 215774));
  EXPECT_TRUE(tiles(rb.steps["NC_016834.1"], 0, 8953));
}

TEST(DriverRun, UnmappedShardMergedLast) {
  testutil::TempDir dir;
  std::string out = dir.file("nc");
  // --no_coor goes to the algorithm, whereas --skip_no_coor below is a driver option, hence the
  // different argument lists.
  testutil::CommandResult r = runRecorder({"-t", "4"}, out, {"--no_coor"});
  ASSERT_EQ(r.status, 0) << r.err;
  Record rec = parseRecord(testutil::readFile(out));
  EXPECT_EQ(rec.merges.back(), "NO_COOR 0 0");

  // --skip_no_coor leaves it out.
  ASSERT_EQ(runRecorder({"--skip_no_coor"}, out, {"--no_coor"}).status, 0);
  EXPECT_NE(parseRecord(testutil::readFile(out)).merges.back(), "NO_COOR 0 0");
}

TEST(DriverRun, SlowMergeStillCompletesInOrder) {
  testutil::TempDir dir;
  std::string out = dir.file("slow");
  // Small shards, a capacity below the thread count and a delay in merging put pressure on the
  // scheduler. Steps are parsed in merge order, so the tiling check also catches shards merged out
  // of order within a contig.
  testutil::CommandResult r = runRecorder(
      {"-t", "8", "--traverse_param", "2000/500", "--scheduler_capacity", "4"}, out, {"--merge_delay_us", "200"});
  ASSERT_EQ(r.status, 0) << r.err;
  Record rec = parseRecord(testutil::readFile(out));
  for (const auto& [contig, length] : kContigs) EXPECT_TRUE(tiles(rec.steps[contig], 0, length)) << contig;
}

TEST(DriverRun, SetupErrorsAndStatuses) {
  testutil::TempDir dir;
  const std::string noChr1 =
      "Error: Shard: Contig chr1 is not present in reference " + testutil::dataPath("ref.fa") + "\n";
  // err need only occur somewhere in standard error, so other output around it does not matter. A
  // failed algorithm init ends with status 255, the other cases with 1.
  struct Case {
    std::vector<std::string> driverArgs;
    std::vector<std::string> algoArgs;
    int status;
    std::string err;
  } cases[] = {
      {{"--interval", "NO_COOR"}, {}, 1, "Unknown contig NO_COOR, ignored\nError: Empty input intervals\n"},
      {{}, {"--fail_init"}, 255, "Recorder: init failed on purpose\n"},
      {{"--temp_dir", "/proc/no/such"}, {}, 1, "Failed to create temporary directory /proc/no/such/job"},
      // A shard on a contig the reference lacks, alone or beside a good one.
      {{"--shard", "chr1:1-100"}, {}, 1, noChr1},
      {{"--shard", "NC_016823.1,chr1:1-100"}, {}, 1, noChr1},
      {{"-i", testutil::dataPath("sample.bam"), "--shard", "chr1:1-100"}, {}, 1, noChr1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    testutil::CommandResult r = runRecorder(c.driverArgs, dir.file("x"), c.algoArgs);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Called directly because runRecorder always supplies _Recorder as the algorithm name.
  testutil::CommandResult unknown =
      testutil::run({testutil::testDriverExe(), "-r", testutil::dataPath("ref.fa"), "--algo", "Nope", "x"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("Unknown algo Nope\n"), std::string::npos);
  testutil::CommandResult missing =
      testutil::run({testutil::testDriverExe(), "-r", testutil::dataPath("ref.fa"), "--algo"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Missing algo name\n"), std::string::npos);
  // Without a reference the shards lie on the inputs' contigs.
  testutil::CommandResult noReference = testutil::run(
      {testutil::testDriverExe(), "-i", testutil::dataPath("sample.bam"), "--shard", "chr1", "--algo", "_Recorder",
       dir.file("y")});
  EXPECT_EQ(noReference.status, 1);
  EXPECT_NE(noReference.err.find("Error: Shard: Contig chr1 is not present in the input header of " +
                                 testutil::dataPath("sample.bam") + "\n"),
            std::string::npos)
      << noReference.err;
}

// A thread count past the processors starts as many threads; a pool the
// system cannot start ends the run with one line naming the fix and status
// 1; without -t the run uses the processors its affinity mask grants.
TEST(DriverRun, ThreadCounts) {
  testutil::TempDir dir;
  const std::string run = testutil::testDriverExe() + " -r " + testutil::dataPath("ref.fa");
  testutil::CommandResult most = testutil::runShell(run + " -t 1025 --algo _Recorder " + dir.file("m"));
  EXPECT_EQ(most.status, 0) << most.err;
  EXPECT_NE(most.err.find("\nthreads: 1025 max "), std::string::npos) << most.err;
  // Address space for a few hundred thread stacks only, so the refusal comes at once.
  testutil::CommandResult many =
      testutil::runShell("ulimit -v 1000000; exec " + run + " -t 1000000 --algo _Recorder " + dir.file("a"));
  EXPECT_EQ(many.status, 1);
  EXPECT_NE(many.err.find("\nError: Failed to start 1000000 threads, only "), std::string::npos) << many.err;
  EXPECT_NE(many.err.find(" could start: no memory for a thread's stack of "), std::string::npos) << many.err;
  EXPECT_NE(many.err.find("(ulimit -v) and it holds "), std::string::npos) << many.err;
  EXPECT_NE(many.err.find(". Give a lower -t, such as -t "), std::string::npos) << many.err;
  EXPECT_EQ(many.err.find("Uncaught"), std::string::npos) << many.err;

  // taskset limits the process to processor 0, so the default must come out as one thread however
  // many the machine has.
  testutil::CommandResult pinned = testutil::runShell("taskset -c 0 " + run + " --algo _Recorder " + dir.file("b"));
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_NE(pinned.err.find("\nthreads: 1 max "), std::string::npos) << pinned.err;
}

TEST(DriverRun, TemporaryDirectoryRemovedWhenEmpty) {
  testutil::TempDir dir;
  testutil::CommandResult r = runRecorder({"--temp_dir", dir.path()}, dir.file("o"));
  ASSERT_EQ(r.status, 0) << r.err;
  // When no job directory is left, ls prints nothing to standard output and wc counts 0. The
  // output file "o" does not match the pattern.
  testutil::CommandResult ls = testutil::runShell("ls -d " + dir.path() + "/job* 2>/dev/null | wc -l");
  EXPECT_EQ(ls.out, "0\n");
}

TEST(DriverRun, NonTraversalRunsInitAndFinishOnly) {
  testutil::TempDir dir;
  std::string out = dir.file("nt");
  // There is no reference or input here, so runRecorder, which always passes -r, cannot be used.
  // The exact match below rules out any merge or step line.
  testutil::CommandResult r = testutil::run({testutil::testDriverExe(), "--algo", "_Recorder", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(out), "F\n");
}

}  // namespace

namespace {

TEST(DriverRun, WithAlignmentInput) {
  testutil::TempDir dir;
  std::string out = dir.file("bam");
  testutil::CommandResult r =
      runRecorder({"-t", "4", "--progress", "2", "-i", testutil::dataPath("sample.bam")}, out, {"--no_coor"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("reads: 45976\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("input file size: "), std::string::npos);
  EXPECT_NE(r.err.find(" reads, mem = "), std::string::npos);
  Record rec = parseRecord(testutil::readFile(out));
  EXPECT_EQ(rec.merges.back(), "NO_COOR 0 0");
  EXPECT_EQ(rec.noCoorBatches, 1);  // 88 unmapped reads: one batch
  for (const auto& [contig, length] : kContigs) EXPECT_TRUE(tiles(rec.steps[contig], 0, length)) << contig;

  // An interval naming a contig the reference lacks stops the run.
  testutil::CommandResult bad =
      runRecorder({"-i", testutil::dataPath("sample.bam"), "--interval", "chrZ:1-10"}, dir.file("x"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Interval: Contig chrZ is not present in reference"), std::string::npos) << bad.err;
}

}  // namespace
