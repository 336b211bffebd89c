// "LocusCollector" through the driver on the shipped sample: the file's
// lines against an independent derivation from samtools view, its index
// with tabix and our own reader, and its invariance under threads, step
// sizes and shards.

#include "algo/demo/LocusCollector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

// Default input of collect() and the source that oracle() reads, so the driver's lines and the
// independent ones come from the same BAM.
const std::string kLocusCollectorIn = testutil::dataPath("sample.bam");
const std::string kOracle = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/demo/score_info_oracle.py";

// Runs cmd in a shell and returns its stdout. The status check is an EXPECT, so a failing command
// is reported with its stderr while the test goes on with whatever was printed.
std::string locusCollectorSh(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

// Builds the command line in the order the driver takes it: input, driver options, --algo
// LocusCollector, then the algorithm's own arguments. An empty input leaves out -i altogether. The
// status is returned unchecked, so tests of refusals can use it, and algoArgs may even carry a
// second --algo.
testutil::CommandResult collect(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs,
                                const std::string& input = kLocusCollectorIn) {
  std::vector<std::string> argv = {testutil::driverExe()};
  if (!input.empty()) {
    argv.push_back("-i");
    argv.push_back(input);
  }
  argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
  argv.push_back("--algo");
  argv.push_back("LocusCollector");
  argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
  return testutil::run(argv);
}

// The ASSERT leaves this helper, not the calling test, which therefore goes on after a failed run.
void collectOk(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
  testutil::CommandResult r = collect(driverArgs, algoArgs);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Data lines of a score file, sorted, in the oracle's form (no ordinal).
std::string comparable(const std::string& path) {
  // INFO is split at semicolons: fields 1 to 4 become columns, field 5 (the ordinal) is dropped,
  // and field 6 onwards is joined again, so a read name holding a semicolon survives. An INFO of
  // 510;510;200;145;1;p gives the columns 510, 510, 200, 145 and p. Where bgzip fails on the file,
  // cat reads it as plain text.
  return locusCollectorSh("(bgzip -dc -f " + path +
            " 2>/dev/null || cat " + path + ") | grep -v '^#' | awk -F'\\t' '{n=split($8,a,\";\"); s=a[6]; "
            "for(i=7;i<=n;i++) s=s\";\"a[i]; print $1\"\\t\"$2\"\\t\"a[1]\"\\t\"a[2]\"\\t\"a[3]\"\\t\"a[4]\"\\t\"s}' | "
            "LC_ALL=C sort");
}

// Sorted in the C locale like comparable(), so the two results can be compared as whole strings.
// The arguments go to the script unchanged.
std::string oracle(const std::string& args) {
  return locusCollectorSh("samtools view -h " + kLocusCollectorIn + " | python3 " + kOracle + " " + args + " | LC_ALL=C sort");
}

TEST(LocusCollector, SampleFileAgainstOracleAndIndex) {
  TempDir dir;
  const std::string reduced = dir.file("score.txt.gz"), full = dir.file("full.txt.gz");
  // No --score_info_reduce is given here, yet the result is held against the oracle's --reduce
  // form below, so this run also pins reducing as the default.
  collectOk({"-t", "8"}, {"--fun", "score_info", reduced});
  collectOk({"-t", "8"}, {"--score_info_reduce", "0", full});
  locusCollectorSh("bgzip -t " + reduced);
  // The index names the contigs in file order, which also shows that each of the three keeps at
  // least one line after reducing.
  EXPECT_EQ(locusCollectorSh("tabix -l " + reduced), "NC_016833.1\nNC_016823.1\nNC_016834.1\n");
  EXPECT_EQ(locusCollectorSh("bgzip -dc " + reduced + " | grep '^#'"),
            "##fileformat=VCFv4.2\n"
            "##contig=<ID=NC_016833.1,length=215774,assembly=unknown>\n"
            "##contig=<ID=NC_016823.1,length=5153,assembly=unknown>\n"
            "##contig=<ID=NC_016834.1,length=8953,assembly=unknown>\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");

  const std::string all = comparable(full), some = comparable(reduced);
  EXPECT_EQ(all, oracle(""));
  EXPECT_EQ(some, oracle("--reduce"));
  // Two empty texts would compare equal above, so these floors make sure that the comparisons had
  // lines to work on.
  EXPECT_GT(std::count(all.begin(), all.end(), '\n'), 200);
  EXPECT_GT(std::count(some.begin(), some.end(), '\n'), 20);
  // The reduced file is a subset of the full one.
  std::set<std::string> allLines;
  std::istringstream as(all), ss(some);
  std::string l;
  while (std::getline(as, l)) allLines.insert(l);
  while (std::getline(ss, l)) EXPECT_EQ(allLines.count(l), 1u) << l;

  // Every read's line is found by tabix at its mate's position.
  std::istringstream lines(all);
  std::string line, regions;
  std::set<std::string> names;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fs(line);
    std::string x;
    while (std::getline(fs, x, '\t')) f.push_back(x);
    // Columns here are those of comparable(): f[0] contig, f[1] position, f[6] read name. Each
    // line asks for a region one base wide, such as c1:2001-2001.
    regions += " " + f[0] + ":" + f[1] + "-" + f[1];
    names.insert(f[1] + "\t" + f[6]);
  }
  // Reads that share a position repeat its region, and tabix may then print a line several times;
  // the set absorbs that. Comparing whole sets catches both a line the index misses and one it
  // should not return.
  std::istringstream hits(locusCollectorSh("tabix " + full + regions + " | awk -F'\\t' '{n=split($8,a,\";\"); print $2\"\\t\"a[6]}'"));
  std::set<std::string> found;
  while (std::getline(hits, line)) found.insert(line);
  EXPECT_EQ(found, names);
}

TEST(LocusCollector, SameFileForThreadsStepsAndShards) {
  TempDir dir;
  const std::string one = dir.file("one.txt.gz"), eight = dir.file("eight.txt.gz");
  collectOk({"-t", "1"}, {"--score_info_reduce", "0", one});
  collectOk({"-t", "8"}, {"--score_info_reduce", "0", eight});
  // Byte equality, stricter than comparable(): the ordinals, the line order and the compressed
  // blocks must not depend on the thread count.
  EXPECT_EQ(locusCollectorSh("cmp " + one + " " + eight + " && echo same"), "same\n");

  const std::string whole = comparable(eight);
  for (const char* tp : {"10000/100", "50000/1000", "7000/333"}) {
    SCOPED_TRACE(tp);
    // tp holds a slash and cannot be a file name. Its first character is turned into its character
    // code, so "10000/100" gives tp49.txt.gz; values added to the list need a different first
    // digit to get a file of their own.
    const std::string out = dir.file(std::string("tp") + std::to_string(tp[0]) + ".txt.gz");
    collectOk({"-t", "4", "--traverse_param", tp}, {"--score_info_reduce", "0", out});
    EXPECT_EQ(comparable(out), whole);
  }
  // Reducing weighs a read against others, so small steps could separate reads that belong
  // together; steps of 3000 must keep the same lines as the default ones.
  for (const char* reduce : {"1"}) {
    const std::string a = dir.file("ra.txt.gz"), b = dir.file("rb.txt.gz");
    collectOk({"-t", "2", "--traverse_param", "3000/100"}, {"--score_info_reduce", reduce, a});
    collectOk({"-t", "8"}, {"--score_info_reduce", reduce, b});
    EXPECT_EQ(comparable(a), comparable(b));
  }

  // The shards split the first contig between 100000 and 100001 and take the other two whole, so
  // together they cover the sample without gap or overlap.
  const std::vector<std::vector<std::string>> shards = {
      {"--shard", "NC_016833.1:1-100000"},
      {"--shard", "NC_016833.1:100001-215774", "--shard", "NC_016823.1"},
      {"--shard", "NC_016834.1"}};
  std::string parts;
  for (size_t i = 0; i < shards.size(); ++i) {
    const std::string out = dir.file("part" + std::to_string(i) + ".txt.gz");
    collectOk(shards[i], {"--score_info_reduce", "0", out});
    parts += comparable(out);
  }
  // Each part is sorted by itself, so the joined text is sorted again. Sort keeps repeats, so a
  // line written by two shards shows up just as a lost one does. The text stands in single quotes
  // in the shell command and must hold none itself.
  EXPECT_EQ(locusCollectorSh("echo -n '" + parts + "' | LC_ALL=C sort"), whole);
}

TEST(LocusCollector, PlainOutputWithLinearIndexAndEmptyRuns) {
  TempDir dir;
  const std::string plain = dir.file("score.txt");
  collectOk({}, {"--score_info_reduce", "0", plain});
  EXPECT_EQ(locusCollectorSh("test -s " + plain + ".idx && echo ok"), "ok\n");
  // Our reader finds every line through the .idx, reading them as duplicate
  // marking does.
  VCFCache cache(plain.c_str(), GenomeIndex::Param(), VCFCache::kTabularRecords);
  size_t events = 0;
  for (const char* contig : {"NC_016833.1", "NC_016823.1", "NC_016834.1"}) {
    VCFCache copy(cache);
    copy.setContig(contig);
    // 300000 exceeds the longest contig (215774), so one window covers any of the three.
    copy.setWindow(0, 300000);
    std::vector<const VCFCache::Event*> out;
    copy.getEvents(0, 300000, out);
    events += out.size();
  }
  // grep -vc counts the lines that do not start with #, and its output ends in a newline, hence
  // the one added to the number.
  EXPECT_EQ(std::to_string(events) + "\n", locusCollectorSh("grep -vc '^#' " + plain));

  // Reads that give no line: the header and the index all the same.
  const std::string sam = dir.file("few.sam"), bam = dir.file("few.bam"), out = dir.file("none.txt.gz");
  // One pair on one contig, its starts 40 bases apart and each read naming the other as its mate.
  testutil::writeFile(sam,
                      "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@RG\tID:g\tSM:s\n"
                      "a\t99\tc1\t10\t60\t4M\t=\t50\t44\tACGT\tIIII\tRG:Z:g\n"
                      "a\t147\tc1\t50\t60\t4M\t=\t10\t-44\tACGT\tIIII\tRG:Z:g\n");
  locusCollectorSh("samtools view --no-PG -b -o " + bam + " " + sam + " && samtools index " + bam);
  testutil::CommandResult r = collect({}, {out}, bam);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(locusCollectorSh("bgzip -dc " + out),
            "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000,assembly=unknown>\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
  // With no data lines the index exists but names no contig.
  EXPECT_EQ(locusCollectorSh("tabix -l " + out), "");
  locusCollectorSh("test -s " + out + ".tbi");
}

TEST(LocusCollector, OptionErrorsAndUsage) {
  TempDir dir;
  const std::string out = dir.file("x.txt.gz");
  struct Case {
    std::vector<std::string> driverArgs, algoArgs;
    std::string message;
  } cases[] = {
      {{"--interval", "NC_016823.1"}, {"--fun", "fix", out}, "LocusCollector: interval not supported.\n"},
      {{}, {"--fun", "fix", out}, "LocusCollector: unknown function fix\n"},
      {{}, {}, "LocusCollector: missing output file\n"},
      {{}, {out, out + "2"}, "LocusCollector: extra argument after output\n"},
      {{}, {"--pair_start_dist_thr", "abc", out}, "Error: LocusCollector: Invalid pair_start_dist_thr value abc\n"},
      {{}, {"--readahead", "6x", out}, "Error: LocusCollector: Invalid readahead value 6x\n"},
      {{}, {"--block_size", "0", out}, "Error: LocusCollector: block_size val 0 is not an integer >= 1\n"},
      {{}, {"--bogus", out}, "LocusCollector: unknown option or missing value: --bogus\n"},
      {{}, {dir.file("no/such/dir.txt.gz")},
       "Error: LocusCollector: cannot open file " + dir.file("no/such/dir.txt.gz") + ", No such file or directory; "
       "its folder " + dir.file("no/such") + " does not exist: make it first (mkdir -p " + dir.file("no/such") +
           "), or give an output in a folder that exists\n\n"},
  };
  // Each message must end stderr, as other output may come before it; the tail of the message's
  // length is what gets compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testutil::CommandResult r = collect(c.driverArgs, c.algoArgs);
    EXPECT_EQ(r.status, 1);
    EXPECT_GE(r.err.size(), c.message.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message) << r.err;
  }
  // The empty input drops -i, so the driver gets a reference but no reads.
  testutil::CommandResult r = collect({"-r", testutil::dataPath("ref.fa")}, {out}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: LocusCollector: Missing bam input"), std::string::npos) << r.err;
  // Covers all the refused runs above at once: none may leave an output, an index or a visible
  // temporary file.
  EXPECT_EQ(locusCollectorSh("ls " + dir.path() + " | wc -l"), "0\n");

  r = testutil::run({testutil::driverExe(), "--help", "algo", "LocusCollector"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Usage for LocusCollector:\n  driver -i input.bam [driver_options] \\\n"
            "         --algo LocusCollector --fun score_info [algo_options] score.txt[.gz]\n\n"
            "Options for LocusCollector:\n      --fun             Function (default: score_info)\n");
}

TEST(LocusCollector, NarrowReadWindowIsRaisedAndFailedRunsKeepOldOutput) {
  TempDir dir;
  const std::string out = dir.file("score.txt.gz"), ref = dir.file("ref.txt.gz");
  collectOk({}, {"--score_info_reduce", "0", ref});
  // The warning's sum is 300 + 600 = 900, far above the 10 asked for. Steps of 5000 make many
  // boundaries at which too narrow a window could lose lines.
  testutil::CommandResult r = collect({"--traverse_param", "5000/50"},
                                      {"--readahead", "300", "--readbehind", "10", "--score_info_reduce", "0", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("LocusCollector: readbehind 10 is less than readahead 300 plus pair_start_dist_thr 600; "
                       "using readbehind 900"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(comparable(out), comparable(ref));

  // A run that fails after the output was set up leaves the earlier file
  // and no temporary file.
  testutil::writeFile(out, "earlier");
  // The second algorithm's output folder does not exist, which makes the whole run fail although
  // LocusCollector's own arguments are valid.
  r = collect({}, {out, "--algo", "ReadWriter", dir.file("no/dir/x.bam")});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(testutil::readFile(out), "earlier");
  // The score.txt.gz.tbi listed here stems from the successful run above; a leftover temporary
  // file would add a name to the listing.
  EXPECT_EQ(locusCollectorSh("ls " + dir.path()), "ref.txt.gz\nref.txt.gz.tbi\nscore.txt.gz\nscore.txt.gz.tbi\n");
}

}  // namespace
