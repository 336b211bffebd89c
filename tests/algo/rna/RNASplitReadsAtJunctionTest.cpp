// "RNASplitReadsAtJunction" end to end on an RNA-like BAM that
// rna_fixture.py writes over data/ref.fa; samtools checks the output.

#include "algo/rna/RNASplitReadsAtJunction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

std::string sh(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

const std::string kRef = testutil::dataPath("ref.fa");
const std::string kScripts = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/rna/";

// The input is left to driverArgs, so a case can omit -i, but -r is always given; the tests of a
// missing reference build their own command.
testutil::CommandResult split(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
  std::vector<std::string> argv = {testutil::driverExe(), "-r", kRef};
  argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
  argv.push_back("--algo");
  argv.push_back("RNASplitReadsAtJunction");
  argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
  return testutil::run(argv);
}

// The fixture BAM of the script, made once per test binary.
const std::string& fixture(int randomPairs) {
  static TempDir dir;  // lives as long as the binary, and is removed at exit
  // Keyed by the number of random pairs. References into a std::map stay valid when entries are
  // added, so a path returned earlier can still be used.
  static std::map<int, std::string> made;
  auto it = made.find(randomPairs);
  if (it != made.end()) return it->second;
  const std::string path = dir.file("rna" + std::to_string(randomPairs) + ".bam");
  sh(std::string(DRIVER_ORACLE_PYTHON) + " " + kScripts + "rna_fixture.py " + kRef + " " + path + " --random " +
     std::to_string(randomPairs));
  // The assignment yields a reference to the string stored in the map, not to the local path.
  return made[randomPairs] = path;
}

// Bins start at 0 and run without gaps to the one that holds the largest key. The width grows with
// that key, as 1, 2 or 5 times a power of ten in these cases, which keeps the output to at most 25
// lines even for 12345.
TEST(RNASplitHistogram, BinWidthAndLines) {
  struct Case {
    int maxKey;
    int64_t width;
  } cases[] = {{5, 1}, {10, 1}, {19, 1}, {20, 1}, {30, 2}, {49, 2}, {50, 5}, {99, 5}, {100, 5}, {109, 5}, {110, 10}, {12345, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxKey);
    EXPECT_EQ(histogramBinWidth(c.maxKey), c.width);
    std::map<int32_t, int64_t> h = {{0, 3}, {c.maxKey, 2}};
    const std::string text = formatBinnedHistogram(h);
    // For 12345 the width is 1000, which gives 12345 / 1000 + 1 = 13 bins, and the last line has
    // to read "12000 2".
    const int64_t bins = c.maxKey / c.width + 1;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), bins);
    const std::string last = std::to_string((bins - 1) * c.width) + " 2\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
  }
  EXPECT_EQ(histogramBinWidth(0), 1);
  EXPECT_EQ(formatBinnedHistogram({{0, 4}}), "0 4\n");
  // Keys that never occurred still get a line with a zero count, so the lines can be checked by
  // position.
  EXPECT_EQ(formatBinnedHistogram({{1, 1}, {2, 2}, {5, 4}}), "0 0\n1 1\n2 2\n3 0\n4 0\n5 4\n");
  // The largest key 104 gives width 5, so 100 and 104 share the bin at 100 with 1 + 2 = 3, and key
  // 3 falls into the bin at 0. The lambda writes the empty bins from 10 to 95.
  EXPECT_EQ(formatBinnedHistogram({{100, 1}, {104, 2}, {3, 7}}), "0 7\n5 0\n" + [] {
    std::string s;
    for (int i = 10; i < 100; i += 5) s += std::to_string(i) + " 0\n";
    return s;
  }() + "100 3\n");
  // With no key at all there is no bin either, not even one at 0.
  EXPECT_EQ(formatBinnedHistogram({}), "");
}

TEST(RNASplitOptions, ErrorsNameTheValue) {
  TempDir dir;
  const std::string in = fixture(0), out = dir.file("o.bam");
  // Form and range are reported apart: "60" lacks the colon and "255:x" is no number, while 256
  // and -1 are numbers outside [0,255]. The message is searched for anywhere in stderr.
  struct Case {
    std::vector<std::string> driverArgs, algoArgs;
    const char* message;
  } cases[] = {
      {{"-i", in}, {"--reassign_mapq", "60", out}, "RNASplitReadsAtJunction: invalid reassign_mapq value 60, \"from:to\" expected"},
      {{"-i", in}, {"--reassign_mapq", "255:x", out}, "RNASplitReadsAtJunction: invalid reassign_mapq value 255:x, \"from:to\" expected"},
      {{"-i", in}, {"--reassign_mapq", "256:60", out}, "RNASplitReadsAtJunction: invalid mapq values in reassign_mapq 256:60, [0,255] expected"},
      {{"-i", in}, {"--reassign_mapq", "255:-1", out}, "RNASplitReadsAtJunction: invalid mapq values in reassign_mapq 255:-1, [0,255] expected"},
      {{"-i", in}, {"--readahead", "3x", out}, "Error: RNASplitReadsAtJunction: Invalid readahead value 3x"},
      {{"-i", in}, {"--overhang_max_bases", "", out}, "Error: RNASplitReadsAtJunction: Invalid overhang_max_bases value \n"},
      {{"-i", in}, {"--no_such", out}, "RNASplitReadsAtJunction: unknown option or missing value: --no_such"},
      {{"-i", in}, {}, "RNASplitReadsAtJunction: missing output file"},
      {{"-i", in}, {out, out}, "RNASplitReadsAtJunction: extra argument after output"},
      {{}, {out}, "RNASplitReadsAtJunction: Missing bam input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testutil::CommandResult r = split(c.driverArgs, c.algoArgs);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // split always passes -r, so this run is put together by hand. The newline in the search tells
  // this message from the one for a missing reference and BAM input together.
  testutil::CommandResult r =
      testutil::run({testutil::driverExe(), "-i", in, "--algo", "RNASplitReadsAtJunction", out});
  EXPECT_NE(r.err.find("RNASplitReadsAtJunction: Missing reference\n"), std::string::npos) << r.err;
  r = testutil::run({testutil::driverExe(), "--algo", "RNASplitReadsAtJunction", out});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("RNASplitReadsAtJunction: Missing reference and bam input"), std::string::npos) << r.err;

  // Too small a readbehind is raised, with a note.
  r = split({"-i", in}, {"--readahead", "400", "--readbehind", "100", out});
  // Raising the value is no error: twice 400 is 800, which replaces the 100 given, and the run
  // completes.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("readbehind 100 is less than twice readahead 400; using readbehind 800"), std::string::npos)
      << r.err;

  const std::string usage = sh(testutil::driverExe() + " --help algo RNASplitReadsAtJunction 2>&1");
  // rfind with position 0 can match only at the start, so the usage has to begin with exactly this
  // text.
  EXPECT_EQ(usage.rfind("Usage for RNASplitReadsAtJunction:\n  driver -i input.bam -r reference.fasta "
                        "[driver_options] \\\n         --algo RNASplitReadsAtJunction --reassign_mapq 255:60 "
                        "[algo_options] \\\n         output.bam\n\nOptions for RNASplitReadsAtJunction:\n",
                        0),
            0u)
      << usage;
  EXPECT_NE(usage.find("--overhang_max_mismatches\n                        Maximum mismatches in overhang, clip if > (default: 1)"),
            std::string::npos)
      << usage;
}

// Checks a binned histogram file against the maximum printed for it.
void expectHistogramFile(const std::string& text, int maxKey, int64_t steps) {
  // The width is worked out again from the maximum printed on stderr, so the file and that message
  // have to agree.
  const int64_t width = histogramBinWidth(maxKey);
  std::istringstream in(text);
  int64_t start = 0, count = 0, expectStart = 0, sum = 0;
  std::string line;
  while (std::getline(in, line)) {
    // ASSERT_TRUE leaves only this helper when a line is malformed; the calling test goes on.
    ASSERT_TRUE(std::regex_match(line, std::regex("[0-9]+ [0-9]+"))) << line;
    std::istringstream(line) >> start >> count;
    // The starts have to run 0, width, 2 * width and so on, so a skipped or repeated bin fails
    // here.
    EXPECT_EQ(start, expectStart);
    expectStart += width;
    sum += count;
  }
  EXPECT_EQ(expectStart, (maxKey / width + 1) * width);
  // Each step adds one to a single bin, so the counts add up to the number of steps.
  EXPECT_EQ(sum, steps);
}

TEST(RNASplitRun, SplitsClipsReassignsAndReports) {
  TempDir dir;
  const std::string in = fixture(0), out = dir.file("out.bam");
  const std::string readsHist = dir.file("r.txt"), splicesHist = dir.file("s.txt");
  testutil::CommandResult r =
      split({"-t", "8", "-i", in}, {"--reassign_mapq", "255:60", "--reads_hist", readsHist, "--splices_hist",
                                    splicesHist, out});
  ASSERT_EQ(r.status, 0) << r.err;
  sh("samtools quickcheck " + out);
  // A copy is indexed, which leaves the output's own files alone; indexing succeeds only on sorted
  // records, although clipping on the left moves a read's position.
  sh("cp " + out + " " + dir.file("copy.bam") + " && samtools index " + dir.file("copy.bam"));
  EXPECT_EQ(sh("samtools view " + out + " | awk '$6 ~ /N/' | wc -l"), "0\n");
  // The reassignment 255:60 must leave no mapped record at 255.
  EXPECT_EQ(sh("samtools view -F 4 " + out + " | awk '$5 == 255' | wc -l"), "0\n");
  // Unmapped reads pass through with every field as it was, their mapping quality included.
  EXPECT_EQ(sh("samtools view -f 4 " + out + " | md5sum"), sh("samtools view -f 4 " + in + " | md5sum"));
  // One unmapped record does carry 255, so the comparison above really shows that reassignment
  // skips such reads.
  EXPECT_EQ(sh("samtools view -f 4 " + out + " | awk '$5 == 255' | wc -l"), "1\n");

  // The match keeps iterators into r.err, so r must not change before both numbers are taken out.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\nmax reads per step ([0-9]+)\nmax splices per step ([0-9]+)\n")))
      << r.err;
  const int maxReads = std::stoi(m[1]), maxSplices = std::stoi(m[2]);
  EXPECT_GT(maxReads, 0);
  EXPECT_EQ(maxSplices, 2);  // the two splices of sp2_* in one step
  const std::string readsText = testutil::readFile(readsHist), splicesText = testutil::readFile(splicesHist);
  // The number of steps is the sum of the counts in the splices file. The reads file is then held
  // to the same sum, so both histograms have to cover the same steps.
  int64_t steps = 0;
  {
    std::istringstream s(splicesText);
    std::string line;
    while (std::getline(s, line)) steps += std::stoll(line.substr(line.find(' ') + 1));
  }
  EXPECT_GT(steps, 0);
  expectHistogramFile(readsText, maxReads, steps);
  expectHistogramFile(splicesText, maxSplices, steps);

  // Overhangs into [20040, 20540) and the pieces of the spliced reads:
  // NAME FLAG POS CIGAR MAPQ.
  const std::string listed = sh("samtools view " + out +
                                " | awk '$1 ~ /^(ov|sp2_a|sp1_a|q255)/ {print $1, $2, $4, $6, $5}' | sort");
  // In the ov names, h is the overhang's length and m its mismatches. An overhang of 3 bases stays
  // with one mismatch and is clipped with two, one of 2 bases is clipped with a single mismatch,
  // and one of 41 stays with two. A left clip moves POS, as from 20538 to 20541 for three bases; a
  // right clip does not. Hard clips of spliced pieces include the introns: sp2_a has 30M570H and
  // 230H40M330H, 600 in each.
  const char* expected[] = {
      "ovL_h2_m0 83 20539 100M 60",  "ovL_h2_m1 83 20541 2H98M 60",  "ovL_h2_m2 83 20541 2H98M 60",
      "ovL_h3_m1 83 20538 100M 60",  "ovL_h3_m2 83 20541 3H97M 60",  "ovL_h40_m1 83 20501 100M 60",
      "ovL_h40_m2 83 20541 40H60M 60", "ovL_h41_m2 83 20500 100M 60", "ovR_h2_m0 99 19943 100M 60",
      "ovR_h2_m1 99 19943 98M2H 60", "ovR_h3_m1 99 19944 100M 60",   "ovR_h3_m2 99 19944 97M3H 60",
      "ovR_h40_m1 99 19981 100M 60", "ovR_h40_m2 99 19981 60M40H 60", "ovR_h41_m2 99 19982 100M 60",
      "q255_a 99 40001 50M850H 60",  "q255_a 99 40851 850H50M 60",   "sp1_a 99 20001 10S40M550H 60",
      "sp1_a 99 20541 550H50M 60",   "sp2_a 99 30001 30M570H 60",    "sp2_a 99 30231 230H40M330H 60",
      "sp2_a 99 30571 570H30M 60",
  };
  // The newline after the entry makes the mapping quality match in full.
  for (const char* e : expected) EXPECT_NE(listed.find(std::string(e) + "\n"), std::string::npos) << e << "\n" << listed;
}

TEST(RNASplitRun, WithoutOverhangFixingPiecesJoinToTheInput) {
  TempDir dir;
  const std::string in = fixture(2000), out = dir.file("out.bam"), readsHist = dir.file("r.txt");
  testutil::CommandResult r = split({"-t", "4", "-i", in}, {"--ignore_overhang", "--reads_hist", readsHist, out});
  ASSERT_EQ(r.status, 0) << r.err;
  // With overhangs ignored no step holds reads or splices for fixing, so both maxima stay 0.
  EXPECT_NE(r.err.find("\nmax reads per step 0\nmax splices per step 0\n"), std::string::npos) << r.err;
  
  const std::string readsText = testutil::readFile(readsHist);
  // A maximum of 0 leaves a single bin, so the file is one line that begins with "0 " and goes on
  // with the number of steps.
  EXPECT_EQ(readsText.rfind("0 ", 0), 0u) << readsText;
  EXPECT_EQ(std::count(readsText.begin(), readsText.end(), '\n'), 1) << readsText;
  // The script compares the pieces with the input reads and must answer with a line that begins
  // with "ok ".
  const std::string check = sh(std::string(DRIVER_ORACLE_PYTHON) + " " + kScripts + "check_split_reads.py " + in + " " + out);
  EXPECT_EQ(check.rfind("ok ", 0), 0u) << check;
}

TEST(RNASplitRun, SameRecordsForAnyThreadsStepsAndShards) {
  TempDir dir;
  const std::string in = fixture(2000), whole = dir.file("whole.bam");
  testutil::CommandResult r = split({"-t", "8", "-i", in}, {"--reassign_mapq", "255:60", whole});
  ASSERT_EQ(r.status, 0) << r.err;
  // The digest leaves out the header, which differs between the runs because it holds the command
  // line.
  const std::string records = sh("samtools view " + whole + " | md5sum");
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "1"}, {"-t", "3", "--traverse_param", "1000/100"}, {"-t", "4", "--traverse_param", "7777/500"},
      {"-t", "2", "--traverse_param", "50000/10000"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> a = args;
    a.push_back("-i");
    a.push_back(in);
    const std::string out = dir.file("run_1.bam");  // as long as whole.bam
    r = split(a, {"--reassign_mapq", "255:60", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view " + out + " | md5sum"), records);
    // Apart from the command line in the header, the same bytes.
    if (args.size() == 2) {
      // Only the "-t 1" run has two arguments; the others also put --traverse_param into the
      // header. The thread count and file name are replaced by equal text, and both have the same
      // length in either run, so the header's stored length agrees too. LC_ALL=C lets sed work on
      // binary data byte by byte, and decompressing first compares contents, not compressed
      // blocks.
      EXPECT_EQ(sh("bgzip -dc " + out + " | LC_ALL=C sed 's/ -t [18] / -t N /; s/run_1[.]bam/whole.bam/' | md5sum"),
                sh("bgzip -dc " + whole + " | LC_ALL=C sed 's/ -t [18] / -t N /' | md5sum"));
    }
  }
  // The first cut, at 20300, lies inside the intron [20040, 20540), so the two pieces of sp1_a, at
  // 20001 and 20541, belong to different shards. Each must be written once, by the shard that
  // holds it.
  const std::vector<std::vector<std::string>> shards = {
      {"--shard", "NC_016833.1:1-20300"},
      {"--shard", "NC_016833.1:20301-100000"},
      {"--shard", "NC_016833.1:100001-215774", "--shard", "NC_016823.1", "--shard", "NC_016834.1"},
      {"--shard", "NO_COOR"}};
  std::string parts;
  for (size_t i = 0; i < shards.size(); ++i) {
    std::vector<std::string> args = {"-t", "3", "-i", in};
    args.insert(args.end(), shards[i].begin(), shards[i].end());
    const std::string part = dir.file("part" + std::to_string(i) + ".bam");
    r = split(args, {"--reassign_mapq", "255:60", part});
    ASSERT_EQ(r.status, 0) << r.err;
    parts += " " + part;
  }
  // Joining the parts in shard order has to give the whole file's records, with none missing,
  // doubled or moved.
  EXPECT_EQ(sh("for f in" + parts + "; do samtools view $f; done | md5sum"), records);
}

TEST(RNASplitRun, PiecesInIntervalGapsGoWithTheNextInterval) {
  TempDir dir;
  const std::string in = fixture(0), whole = dir.file("whole.bam"), out = dir.file("iv.bam");
  testutil::CommandResult r = split({"-i", in}, {whole});
  ASSERT_EQ(r.status, 0) << r.err;
  // The gap [20000, 20560) holds the second pieces of sp1_* (at 20540) and
  // the left overhangs; the mates inside the intron end before 20560.
  const std::string intervals = "NC_016833.1:1000-20000,NC_016833.1:20561-21000";
  // Intervals are given 1-based and inclusive, so these two become [999, 20000) and [20560,
  // 21000).
  r = split({"-t", "4", "-i", in, "--interval", intervals}, {out});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected records are those of the unrestricted run that overlap the intervals. With -M a
  // record that overlaps both is printed once. Such a region query needs an index for whole.bam,
  // and the test relies on the split run for it.
  EXPECT_EQ(sh("samtools view " + out + " | md5sum"),
            sh("samtools view -M " + whole + " NC_016833.1:1000-20000 NC_016833.1:20561-21000 | md5sum"));
  // This piece starts in the gap, but its 50 bases reach from 20541 to 20590 and so into the
  // second interval.
  EXPECT_NE(sh("samtools view " + out).find("sp1_a\t99\tNC_016833.1\t20541\t"), std::string::npos);
  // Records that start early in the gap end before the second interval begins, so none of them may
  // appear.
  EXPECT_EQ(sh("samtools view " + out + " | awk '$4 > 20000 && $4 < 20300' | wc -l"), "0\n");
}

TEST(RNASplitRun, UnreadableReferenceStopsTheRunNamingTheRegion) {
  // The index promises bases the file no longer holds: the reads of that
  // stretch are never dropped silently, the reference's reader stops the
  // run and names the contig (any of the three: all are cut).
  TempDir dir;
  const std::string ref = dir.file("cut.fa"), out = dir.file("out.bam");
  // The FASTA is cut to its first 12000 bytes while the index is copied whole, so the lengths it
  // lists still look complete and the shortage shows only when bases are read.
  sh("head -c 12000 " + kRef + " > " + ref + " && cp " + kRef + ".fai " + ref + ".fai");
  testutil::CommandResult r = testutil::run(
      {testutil::driverExe(), "-r", ref, "-i", fixture(0), "--algo", "RNASplitReadsAtJunction", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Truncated contig NC_0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" in FASTA file " + ref + ": "), std::string::npos) << r.err;
  // A stopped run must not leave a file under the output name, where it could be taken for a
  // finished result.
  EXPECT_FALSE(std::ifstream(out).good());
}

}  // namespace
