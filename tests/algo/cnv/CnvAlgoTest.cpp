#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::runShell;

// Shared inputs: copies of the sample BAM under other sample names, and a
// BED of 300 named targets over the reference, at least 250 bases from every
// contig end, some overlapping once padded, some over 1000 bases long.
class CnvAlgoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    const std::string bam = testutil::dataPath("sample.bam");
    std::string script = "set -e\n";
    // s1 holds every read, s2 and s3 different subsets (so that a panel of
    // them is not degenerate).
    const std::map<std::string, std::string> subsets = {{"s1", ""}, {"s2", "-s 1.8 "}, {"s3", "-s 2.7 "}};
    for (const auto& [s, subset] : subsets) {
      // Read groups of their own too: equal IDs would have to agree.
      script += "samtools view -h " + subset + bam + " | sed 's/SM:small1/SM:" + s + "/; s/HSMALLXX/" + s + "X/g' | samtools view -b -o " + file(s) +
                ".bam -\nsamtools index " + file(s) + ".bam\n";
    }
    // A duplicate-marked copy.
    script += "samtools collate -O -u " + file("s1.bam") + " | samtools fixmate -m -u - - | samtools sort -u - | "
              "samtools markdup -s - " + file("d1.bam") + " 2>/dev/null\nsamtools index " + file("d1.bam") + "\n";
    CommandResult r = runShell(script);
    ASSERT_EQ(r.status, 0) << r.err;

    cnvtest::TestRandom rng(17);
    const std::vector<std::pair<std::string, uint32_t>> contigs = {
        {"NC_016833.1", 215774}, {"NC_016823.1", 5153}, {"NC_016834.1", 8953}};
    const int wanted[] = {276, 10, 14};
    std::string bed;
    int n = 0;
    for (size_t c = 0; c < contigs.size(); ++c) {
      uint32_t pos = 250;
      for (int i = 0; i < wanted[c]; ++i) {
        const uint32_t gap = rng.below(5) == 0 ? rng.below(450) : 100 + rng.below(c ? 300 : 900);
        const uint32_t len = rng.below(20) == 0 ? 1001 + rng.below(1500) : 60 + rng.below(250);
        const uint32_t b = pos + (i ? gap : 0);
        if (b + len + 250 > contigs[c].second) break;
        bed += contigs[c].first + "\t" + std::to_string(b) + "\t" + std::to_string(b + len) + "\tT" +
               std::to_string(n++) + "\n";
        pos = b + len;
      }
    }
    testutil::writeFile(file("t.bed"), bed);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }

  static CommandResult driver(const std::string& args) {
    return runShell(testutil::driverExe() + " -r " + testutil::dataPath("ref.fa") + " " + args);
  }

  // Data lines of a coverage table: "contig begin end name" -> values.
  static std::vector<std::string> tableLines(const std::string& path) {
    std::istringstream in(testutil::readFile(path));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  static testutil::TempDir* dir_;
};

testutil::TempDir* CnvAlgoTest::dir_ = nullptr;

// Reads per target of one sample by samtools (bedcov counts the reads
// overlapping each region; -g and -G set its flag filter).
std::vector<std::string> samtoolsCounts(const std::string& bed, const std::string& bam, const std::string& flags) {
  CommandResult r = runShell("samtools bedcov -c " + flags + " " + bed + " " + bam + " | cut -f 6");
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Columns 1-4 of the table as a BED, and column k (0-based) of its lines.
std::string tableBed(const std::vector<std::string>& lines, std::vector<std::vector<std::string>>* columns) {
  std::string bed;
  for (size_t i = 3; i < lines.size(); ++i) {
    std::vector<std::string> f;
    std::istringstream in(lines[i]);
    std::string field;
    while (std::getline(in, field, '\t')) f.push_back(field);
    bed += f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\n";
    for (size_t k = 4; k < f.size(); ++k) {
      if (columns->size() < k - 3) columns->resize(k - 3);
      (*columns)[k - 4].push_back(f[k]);
    }
  }
  return bed;
}

TEST_F(CnvAlgoTest, CoverageTableCountsAndTargets) {
  const std::string cov = file("cov.tsv");
  CommandResult r = driver("-t 8 -i " + file("s2.bam") + " -i " + file("s1.bam") + " --algo CNV --target " +
                           file("t.bed") + " --create_coverage " + cov);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Sample list (total 2):\n"), std::string::npos) << r.err;
  const std::vector<std::string> lines = tableLines(cov);
  ASSERT_GT(lines.size(), 100u);
  EXPECT_EQ(lines[0], "##fileFormat  = tsv");
  EXPECT_EQ(lines[1], "##title= Read counts per target and sample");
  EXPECT_EQ(lines[2], "contig\tstart\tstop\tname\ts1\ts2");

  std::vector<std::vector<std::string>> columns;
  const std::string bed = tableBed(lines, &columns);
  testutil::writeFile(file("table.bed"), bed);
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0], samtoolsCounts(file("table.bed"), file("s1.bam"), "-g 0x100"));
  EXPECT_EQ(columns[1], samtoolsCounts(file("table.bed"), file("s2.bam"), "-g 0x100"));
  size_t nonZero = 0;
  for (const std::string& v : columns[0]) nonZero += v != "0";
  EXPECT_GT(nonZero, 100u);

  // The targets: padded, merged where they overlap or touch, long ones split.
  const std::string fai = testutil::dataPath("ref.fa.fai");
  r = runShell("bedtools slop -b 250 -g " + fai + " -i " + file("t.bed") + " | sort -k1,1 -k2,2n | bedtools merge -c 4 "
               "-o collapse -delim '|' > " + file("merged.bed"));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(cnvtest::runOracle("targets_oracle.py", {"split", "500", file("merged.bed"), fai, file("expect.bed")}));
  EXPECT_EQ(bed, testutil::readFile(file("expect.bed")));
  EXPECT_NE(bed.find("|"), std::string::npos);
  EXPECT_NE(bed.find("_1\n"), std::string::npos);

  // One thread, other shard and step sizes: the same table.
  for (const char* extra : {"-t 1", "-t 3 --traverse_param 10000/1000", "-t 8 --traverse_param 3000/250",
                            "-t 2 --traverse_param 200000/50000"}) {
    SCOPED_TRACE(extra);
    r = driver(std::string(extra) + " -i " + file("s1.bam") + " -i " + file("s2.bam") + " --algo CNV --target " +
               file("t.bed") + " --create_coverage " + file("again.tsv"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::readFile(file("again.tsv")), testutil::readFile(cov));
  }

  // The table alone reproduces itself; beside alignment input its columns
  // follow the alignment samples.
  r = driver("--algo CNV --coverage " + cov + " --create_coverage " + file("cov2.tsv"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(file("cov2.tsv")), testutil::readFile(cov));
  r = driver("-i " + file("s3.bam") + " --algo CNV --coverage " + cov + " --create_coverage " + file("cov3.tsv"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> three = tableLines(file("cov3.tsv"));
  ASSERT_EQ(three.size(), lines.size());
  EXPECT_EQ(three[2], "contig\tstart\tstop\tname\ts3\ts1\ts2");
  std::vector<std::vector<std::string>> threeColumns;
  EXPECT_EQ(tableBed(three, &threeColumns), bed);
  ASSERT_EQ(threeColumns.size(), 3u);
  EXPECT_EQ(threeColumns[0], samtoolsCounts(file("table.bed"), file("s3.bam"), "-g 0x100"));
  EXPECT_EQ(threeColumns[1], columns[0]);
  EXPECT_EQ(threeColumns[2], columns[1]);
}

// Padding stops at the contig's ends, as bedtools slop does: no target of
// the table reaches past its contig (a long one is split over what is left),
// and one that begins past the end is left out with a warning.
TEST_F(CnvAlgoTest, PaddedTargetsStayOnTheirContigs) {
  const std::string onReference =
      "NC_016823.1\t0\t100\tE0\nNC_016823.1\t1000\t1200\tE1\nNC_016823.1\t2000\t2200\tE2\n"
      "NC_016823.1\t5000\t5153\tE3\nNC_016834.1\t100\t300\tE4\nNC_016834.1\t4000\t8953\tE5\n";
  testutil::writeFile(file("ends.bed"), onReference + "NC_016834.1\t9000\t9100\tE6\n");
  testutil::writeFile(file("ends-kept.bed"), onReference);
  const std::string cov = file("ends.tsv");
  CommandResult r = driver("-i " + file("s1.bam") + " --algo CNV --target " + file("ends.bed") + " --create_coverage " +
                           cov);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("CNV: Warning: targets that begin past the end of their contig are left out (1 in " +
                       file("ends.bed") + "), the first E6 at NC_016834.1:9001-9100 (NC_016834.1 has 8953 bases)"),
            std::string::npos)
      << r.err;
  std::vector<std::vector<std::string>> columns;
  const std::string bed = tableBed(tableLines(cov), &columns);
  const std::string fai = testutil::dataPath("ref.fa.fai");
  r = runShell("bedtools slop -b 250 -g " + fai + " -i " + file("ends-kept.bed") +
               " | sort -k1,1 -k2,2n | bedtools merge -c 4 -o collapse -delim '|' > " + file("ends-merged.bed"));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(
      cnvtest::runOracle("targets_oracle.py", {"split", "500", file("ends-merged.bed"), fai, file("ends-expect.bed")}));
  EXPECT_EQ(bed, testutil::readFile(file("ends-expect.bed")));
  EXPECT_NE(bed.find("NC_016834.1\t8430\t8953\tE5_9\n"), std::string::npos) << bed;
  testutil::writeFile(file("ends-table.bed"), bed);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0], samtoolsCounts(file("ends-table.bed"), file("s1.bam"), "-g 0x100"));
}

TEST_F(CnvAlgoTest, MidpointCutsAndDuplicates) {
  const std::string cov = file("mid.tsv");
  CommandResult r = driver("-i " + file("d1.bam") + " --algo CNV --target_min_split -1 --target " + file("t.bed") +
                           " --create_coverage " + cov);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<std::string>> columns;
  const std::string bed = tableBed(tableLines(cov), &columns);
  const std::string fai = testutil::dataPath("ref.fa.fai");
  r = runShell("bedtools slop -b 250 -g " + fai + " -i " + file("t.bed") + " > " + file("padded.bed"));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(cnvtest::runOracle("targets_oracle.py", {"midpoint", file("padded.bed"), fai, file("expect-mid.bed")}));
  EXPECT_EQ(bed, testutil::readFile(file("expect-mid.bed")));
  testutil::writeFile(file("mid.bed"), bed);
  ASSERT_EQ(columns.size(), 1u);
  // Duplicates are not counted, unless the mask lets them through; reads
  // unmapped or failing quality checks never are.
  EXPECT_EQ(columns[0], samtoolsCounts(file("mid.bed"), file("d1.bam"), "-g 0x100"));
  const std::vector<std::string> withDups = samtoolsCounts(file("mid.bed"), file("d1.bam"), "-g 0x500");
  EXPECT_NE(columns[0], withDups);
  for (const char* mask : {"pass=DUP", "pass=all"}) {
    SCOPED_TRACE(mask);
    r = driver("-i " + file("d1.bam") + " --algo CNV --read_flag_mask " + mask + " --target_min_split -1 --target " +
               file("t.bed") + " --create_coverage " + file("dups.tsv"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> dupColumns;
    tableBed(tableLines(file("dups.tsv")), &dupColumns);
    ASSERT_EQ(dupColumns.size(), 1u);
    EXPECT_EQ(dupColumns[0], withDups);
  }
}

TEST_F(CnvAlgoTest, PanelCreationAndLoading) {
  const std::string all = " -i " + file("s1.bam") + " -i " + file("s2.bam") + " -i " + file("s3.bam");
  const std::string pon = file("pon.h5");
  CommandResult r = driver("-t 4" + all + " --algo CNV --target " + file("t.bed") + " --create_pon " + pon);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"Starting QC with 3 eigen-samples.\n", "Saving panel of normals to " }) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
  }
  // The table of a panel run holds raw counts.
  std::vector<std::vector<std::string>> columns;
  testutil::writeFile(file("pon.bed"), tableBed(tableLines(pon + ".targetWeights"), &columns));
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0], samtoolsCounts(file("pon.bed"), file("s1.bam"), "-g 0x100"));

  // The panel loads beside the table of its own targets, and dumps.
  r = driver("--algo CNV --coverage " + pon + ".targetWeights --pon " + pon + " --dump_pon --create_coverage " +
             file("again.tsv"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(file("again.tsv")), testutil::readFile(pon + ".targetWeights"));
  const std::string list = testutil::readFile(file("again.tsv.pon_rawTargetList.txt"));
  EXPECT_EQ(size_t(std::count(list.begin(), list.end(), '\n')), columns[0].size());
  for (const char* suffix : {"_inverse.txt", "_reduced_counts.txt", "_singular.txt", "_targetVar.txt"})
    EXPECT_EQ(runShell("test -s " + file("again.tsv.pon") + suffix).status, 0) << suffix;

  // A table of other targets does not match the panel.
  ASSERT_EQ(runShell("awk 'BEGIN{FS=OFS=\"\\t\"} NR==9{$3=$3+1} {print}' " + pon + ".targetWeights > " +
                     file("moved.tsv")).status, 0);
  r = driver("--algo CNV --coverage " + file("moved.tsv") + " --pon " + pon + " --create_coverage " + file("x.tsv"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: Target list in Coverage file does not match that in the Panel of Normals."),
            std::string::npos) << r.err;
  // Calling one sample against the panel writes exactly the table, the
  // tangent-normalised table and the segments, the same for any thread
  // count; the segments cover the panel's targets contig by contig.
  ASSERT_EQ(runShell("mkdir -p " + file("call1") + " " + file("call4")).status, 0);
  for (const char* t : {"1", "4"}) {
    const std::string out = file(std::string("call") + t + "/o.seg");
    r = driver(std::string("-t ") + t + " -i " + file("s1.bam") + " --algo CNV --pon " + pon + " " + out);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(runShell("cd " + file("call1") + " && ls").out, "o.seg\no.seg.targetWeights\no.seg.tn.tsv\n");
  for (const char* name : {"/o.seg", "/o.seg.targetWeights", "/o.seg.tn.tsv"})
    EXPECT_EQ(testutil::readFile(file("call1") + name), testutil::readFile(file("call4") + name)) << name;
  const std::string seg = testutil::readFile(file("call1/o.seg"));
  EXPECT_EQ(seg.rfind("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\ns1\t", 0), 0u) << seg;
  CommandResult segCounts = runShell("awk -F'\\t' 'NR>1{n[$2]+=$5} END{for (k in n) print k, n[k]}' " +
                                     file("call1/o.seg") + " | sort");
  CommandResult tnCounts = runShell("awk -F'\\t' '!/^(#|contig)/{n[$1]++} END{for (k in n) print k, n[k]}' " +
                                    file("call1/o.seg.tn.tsv") + " | sort");
  EXPECT_EQ(segCounts.out, tnCounts.out);
  EXPECT_NE(segCounts.out, "");

  // The table of the calling run calls alone to the same segments; beside
  // alignment input it adds a second sample, which calling refuses before
  // counting anything; a sample both in the table and the alignment input
  // is refused in every mode.
  r = driver("--algo CNV --coverage " + file("call1/o.seg.targetWeights") + " --pon " + pon + " " + file("t.seg"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(file("t.seg")), seg);
  // An outlier cutoff at or below the neutral level leaves the neutral
  // segments out of the pool that sets the calling threshold: the run calls
  // the same segments, only their calls may change.
  auto segmentsOf = [](const std::string& path) { return runShell("cut -f 1-6 " + path).out; };
  for (const char* cutoff : {"0", "-0.2"}) {
    SCOPED_TRACE(cutoff);
    r = driver("--algo CNV --coverage " + file("call1/o.seg.targetWeights") + " --pon " + pon +
               " --outlier_cutoff " + cutoff + " " + file("cut.seg"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(segmentsOf(file("cut.seg")), segmentsOf(file("t.seg")));
  }
  const std::string table = " --algo CNV --coverage " + file("call1/o.seg.targetWeights");
  const struct {
    std::string args;
    std::string error;
  } refused[] = {
      {"-i " + file("s2.bam") + table + " --pon " + pon + " " + file("t2.seg"),
       "ERROR: Only a single-sample BAM file is supported for CNV call."},
      {"-i " + file("s1.bam") + " -i " + file("s2.bam") + " --algo CNV --pon " + pon + " " + file("t2.seg"),
       "ERROR: Only a single-sample BAM file is supported for CNV call."},
      {"-i " + file("s1.bam") + table + " --create_coverage " + file("t2.seg"),
       "CNV: sample s1 is both in the alignment input and in the coverage table"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    r = driver(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sample list"), std::string::npos) << r.err;
    EXPECT_NE(runShell("ls " + file("t2.seg") + "*").status, 0);
  }
}

TEST_F(CnvAlgoTest, OptionAndInputErrors) {
  // Five-target and four-target BEDs, a coverage table of the run above.
  std::string five, four;
  for (int i = 0; i < 5; ++i) {
    const std::string line = "NC_016833.1\t" + std::to_string(1000 + 2000 * i) + "\t" + std::to_string(1100 + 2000 * i) +
                             "\tF" + std::to_string(i) + "\n";
    five += line;
    if (i < 4) four += line;
  }
  testutil::writeFile(file("five.bed"), five);
  testutil::writeFile(file("four.bed"), four);
  testutil::writeFile(file("unnamed.bed"), "NC_016833.1\t1000\t1100\n");
  testutil::writeFile(file("dupname.bed"), five + "NC_016833.1\t30000\t30100\tF1\n");
  const std::string s1 = " -i " + file("s1.bam");
  const std::string s12 = s1 + " -i " + file("s2.bam");
  const std::string cnv = " --algo CNV --target " + file("five.bed");
  const std::string pon = " --algo CNV --pon " + file("missing.h5");
  const std::string out = " " + file("o.seg");
  // Option errors and the refusals of the inputs before counting starts
  // end the run with status 1; the framework's refusal of a run mode ends
  // it with 255, as for any algorithm.
  struct Case {
    std::string args;
    std::string error;  // expected text on standard error; empty: success
    int status = 1;
  };
  const Case cases[] = {
      {s1 + cnv + " --nmin 100 --create_coverage" + out, "CNV: nmin should be larger than 4 * kmax."},
      {s1 + cnv + " --nmin 101 --create_coverage" + out, ""},
      {s1 + cnv + " --target_min_split 9 --create_coverage" + out, "CNV: Split size is too small to be feasible for CNV."},
      {s1 + cnv + " --target_min_split 10 --create_coverage" + out, ""},
      {s1 + cnv + " --target_min_split -1 --create_coverage" + out, ""},
      {s1 + cnv + " --target_min_split -2 --create_coverage" + out,
       "Error: CNV: target_min_split value -2 is not an integer >= -1.\n"},
      {s1 + cnv + " --target_padding x --create_coverage" + out, "Error: CNV: Invalid target_padding value x.\n"},
      {s1 + cnv + " --kmax 99999999999 --create_coverage" + out,
       "Error: CNV: kmax value 99999999999 is out of range [1, 536870911].\n"},
      {s1 + cnv + " --min_target_per_segment 6 --create_coverage" + out,
       "Error: CNV: min_target_per_segment value 6 is out of range [2, 5].\n"},
      {s1 + cnv + " --truncate_percentile 50 --create_coverage" + out,
       "Error: CNV: truncate_percentile value 50 is out of range [0.000000, 49.000000].\n"},
      {s1 + cnv + " --undo_splits cut --create_coverage" + out, "CNV: undoSplits option can only be 'prune' or 'sdundo' (--undo_splits cut)."},
      // Values outside what the segmentation and calling mean: each would run
      // (losing every call or taking all the memory) if taken.
      {s1 + cnv + " --alpha -1 --create_coverage" + out,
       "Error: CNV: alpha value -1 is out of range (0.000000, 1.000000).\n"},
      {s1 + cnv + " --alpha 1 --create_coverage" + out,
       "Error: CNV: alpha value 1 is out of range (0.000000, 1.000000).\n"},
      {s1 + cnv + " --alpha 100 --create_coverage" + out, "Error: CNV: alpha value 100 is out of range"},
      {s1 + cnv + " --nperm 99 --create_coverage" + out, "Error: CNV: nperm value 99 is not an integer >= 100.\n"},
      // The stopping boundary is built, and priced, where a sample is
      // segmented (a call against a panel); a coverage table or a panel
      // takes none of it, whatever its size.
      {s1 + pon + " --nperm 2147483647" + out,
       "CNV: --nperm 2147483647 with --alpha 0.01 makes a permutation stopping boundary of 21474837 rows that needs "
       "859026 GB of memory, more than the 4096 MB it may take; lower --nperm or --alpha."},
      {s1 + pon + " --nperm 10000000 --alpha 0.5" + out,
       "CNV: --nperm 10000000 with --alpha 0.5 makes a permutation stopping boundary of 5000001 rows that needs "
       "46567 GB of memory"},
      {s1 + pon + " --nperm 4594200" + out, "makes a permutation stopping boundary of 45943 rows that needs 4097 MB"},
      {s1 + cnv + " --nperm 2147483647 --create_coverage" + out, ""},
      {s1 + cnv + " --nperm 4594200 --create_coverage" + out, ""},
      {s1 + cnv + " --trim -1 --create_coverage" + out, "Error: CNV: trim value -1 is out of range [0.000000, 0.500000).\n"},
      {s1 + cnv + " --trim 0.5 --create_coverage" + out, "Error: CNV: trim value 0.5 is out of range"},
      {s1 + cnv + " --undo_prune -0.5 --create_coverage" + out, "Error: CNV: undo_prune value -0.5 is not a"},
      {s1 + cnv + " --neutral_threshold 0 --create_coverage" + out, "Error: CNV: neutral_threshold value 0 is not a"},
      // Values every option's own reading gives a meaning: the alpha of a
      // coarse segmentation at the default nperm, more permutations, no trim,
      // a wide neutral pool and merge tolerance, an automatic eigen-sample
      // count and every debug level.
      {s1 + cnv + " --alpha 0.1 --create_coverage" + out, ""},
      {s1 + cnv + " --alpha 0.2 --nperm 1000 --create_coverage" + out, ""},
      {s1 + cnv + " --alpha 0.5 --create_coverage" + out, ""},
      {s1 + cnv + " --nperm 2000000 --create_coverage" + out, ""},
      {s1 + cnv + " --nperm 1000000 --alpha 0.001 --create_coverage" + out, ""},
      {s1 + cnv + " --trim 0 --undo_prune 1.5 --outlier_cutoff 1.5 --num_eigen_samples -7 --create_coverage" + out,
       ""},
      {s1 + cnv + " --debug -1 --create_coverage" + out, ""},
      {s1 + cnv + " --pon p.h5" + out, "CNV: No need to specify --target when Panel of Normal (PoN) file is specified."},
      {s1 + cnv + " --coverage c.tsv --create_coverage" + out,
       "CNV: No need to specify --target when coverage file is specified."},
      {s1 + " --algo CNV --create_coverage" + out, "CNV: missing target file."},
      {s1 + cnv + " --create_coverage", "CNV: missing output file"},
      {s1 + cnv + " --create_coverage" + out + out, "CNV: extra argument after output"},
      {s1 + cnv + out,
       "CNV: You need to define the file of Panel of Normals to run CNV, or use --create_pon option to create "
       "Panel of Normals."},
      {s1 + cnv + " --create_pon --create_coverage" + out, "CNV: --create_pon and --create_coverage"},
      {cnv + " --create_coverage" + out,
       "CNV: You need to specify either the input BAM file(s) or input target weight file (use --coverage algo "
       "option)."},
      {s1 + cnv + " --read_flag_mask pass=all --create_coverage" + out, ""},
      {s1 + " --algo CNV --target " + file("four.bed") + " --create_coverage" + out,
       "Need more target probes for CNV calling."},
      {s1 + " --algo CNV --target " + file("unnamed.bed") + " --create_coverage" + out,
       "Target name cannot be empty in the input bed file. Exiting. " + file("unnamed.bed") +
           " line 1 has no name: CNV needs a unique name for each target, in the fourth column of its line (contig, "
           "start, end, name), e.g. NC_016833.1<TAB>1000<TAB>1100<TAB>target_1\n"},
      {s1 + " --algo CNV --target " + file("dupname.bed") + " --create_coverage" + out, "Target name F1 is not unique."},
      {s1 + " --algo CNV --target " + file("missing.bed") + " --create_coverage" + out,
       "CNV: cannot load the target file"},
      {s12 + cnv + " --create_pon" + out,
       "ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 samples."},
      {s1 + " --algo CNV --coverage " + file("missing.tsv") + " --create_coverage" + out,
       "Error: CNV: Failed to open file " + file("missing.tsv")},
      {s1 + " --algo CNV --pon " + file("five.bed") + out,
       "Failed to open Panel of Normals input file. " + file("five.bed") +
           ": not an HDF5 file; a panel of normals is made by CNV --create_pon\n"},
      {s1 + " --shard NC_016833.1:1-1000" + cnv + " --create_coverage" + out, "Algo CNV does not support", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult r = driver(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, c.status);
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
  }
  // A boundary that fits in memory but takes hours is still built, after a
  // line that says how long; the default one is built without a word.
  const std::string slowLine = "CNV: Warning: --nperm 2000000 with --alpha 0.01 makes a permutation stopping boundary "
                               "of 20001 rows, which takes some 8 hours to build";
  EXPECT_NE(driver(s1 + pon + " --nperm 2000000" + out).err.find(slowLine), std::string::npos);
  EXPECT_EQ(driver(s1 + pon + out).err.find("stopping boundary"), std::string::npos);
  // Nor is a word said where no boundary is built.
  EXPECT_EQ(driver(s1 + cnv + " --nperm 2000000 --create_coverage" + out).err.find("stopping boundary"),
            std::string::npos);
  // Help mode reads no target file.
  CommandResult help = runShell(testutil::driverExe() + " --help algo CNV");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Usage for CNV: Two algo modes: \n"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("Options for CNV:\n"), std::string::npos);
  // Every mode has its row: panel, calling and coverage only.
  for (const char* row : {"--create_pon ", "--pon ", "--create_coverage "}) {
    EXPECT_NE(help.err.find(row), std::string::npos) << row << "\n" << help.err;
  }
}

}  // namespace
