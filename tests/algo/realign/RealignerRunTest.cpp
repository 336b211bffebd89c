// End to end: "Realigner" over the shipped data set, checked with samtools.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

const std::string kRealignerRunRef = testutil::dataPath("ref.fa");
const std::string kBam = testutil::dataPath("sample.bam");
const std::string kSites = testutil::dataPath("truth.vcf.gz");

// A failing command is recorded with its stderr, but the test goes on with whatever was printed.
std::string sh(const std::string& cmd) {
  CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

// Driver options have to stand before --algo and the algorithm's own after it. The result is
// returned unchecked, so the error cases can use this helper too.
CommandResult realign(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
  std::vector<std::string> argv{testutil::driverExe(), "-r", kRealignerRunRef, "-i", kBam};
  argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
  argv.push_back("--algo");
  argv.push_back("Realigner");
  argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
  return testutil::run(argv);
}

// The output path goes last, as the positional argument. ASSERT_EQ leaves only this helper when it
// fails; the calling test carries on.
void realignOk(const std::vector<std::string>& driverArgs, const std::string& out) {
  CommandResult r = realign(driverArgs, {"-k", kSites, out});
  ASSERT_EQ(r.status, 0) << r.err;
}

// samtools view without -h prints no header, so runs with different command lines can still have
// equal digests.
std::string recordsDigest(const std::string& bam) { return sh("samtools view " + bam + " | md5sum"); }

TEST(RealignerRun, EveryReadIsWrittenOnceAndTheFileIsValid) {
  TempDir dir;
  const std::string out = dir.file("out.bam");
  realignOk({"-t", "8"}, out);
  // Indexing also proves the order, since samtools refuses to index a BAM that is not sorted by
  // coordinate.
  sh("samtools quickcheck " + out + " && samtools index " + out);
  // Equal flagstat and idxstats mean that the counts by flag and by contig survive realignment.
  EXPECT_EQ(sh("samtools flagstat " + out), sh("samtools flagstat " + kBam));
  EXPECT_EQ(sh("samtools idxstats " + out), sh("samtools idxstats " + kBam));
  // Realigned reads may change position and so their order, hence the sort. A lost or doubled read
  // still changes the list of names and flags.
  EXPECT_EQ(sh("samtools view " + out + " | cut -f1,2 | sort | md5sum"),
            sh("samtools view " + kBam + " | cut -f1,2 | sort | md5sum"));
  // grep -c exits with 1 when it counts nothing, which is the wanted result here, so "|| true"
  // keeps sh from reporting a failure.
  EXPECT_EQ(sh("samtools view " + out + " | grep -c 'PG:Z:' || true"), "0\n");
  // Every mapped pair within the mate-fixing distance carries its mate's
  // CIGAR and MAPQ.
  EXPECT_EQ(sh("samtools view -f 1 -F 0xD0C " + out +
               " | awk '$7 == \"=\" && $9 <= 3000 && $9 >= -3000 && (!/MC:Z:/ || !/MQ:i:/)' | wc -l"),
            "0\n");
  EXPECT_EQ(sh("samtools view -H " + out + " | head -1"), "@HD\tVN:1.5\tSO:coordinate\n");
  EXPECT_NE(sh("samtools view -H " + out).find("@PG\tID:kelmaron-Realigner"), std::string::npos);
}

// The eight-thread run gives the reference digest; every other way of cutting up the work has to
// reproduce its records in the same order.
TEST(RealignerRun, SameRecordsForThreadsStepsAndShards) {
  TempDir dir;
  realignOk({"-t", "8"}, dir.file("whole.bam"));
  const std::string expected = recordsDigest(dir.file("whole.bam"));
  realignOk({"-t", "1"}, dir.file("one.bam"));
  EXPECT_EQ(recordsDigest(dir.file("one.bam")), expected);
  // 7000 is not a multiple of 333, so the last pair also covers an uneven division.
  for (const char* tp : {"10000/100", "50000/1000", "7000/333"}) {
    SCOPED_TRACE(tp);
    realignOk({"-t", "3", "--traverse_param", tp}, dir.file("tp.bam"));
    EXPECT_EQ(recordsDigest(dir.file("tp.bam")), expected);
  }
  // The shards follow the order of the whole file and do not overlap: one ends at base 100000 and
  // the next begins at 100001. NO_COOR takes the reads without a coordinate.
  const std::vector<std::vector<std::string>> shards = {
      {"--shard", "NC_016833.1:1-100000"},
      {"--shard", "NC_016833.1:100001-215774", "--shard", "NC_016823.1"},
      {"--shard", "NC_016834.1", "--shard", "NO_COOR"}};
  std::string parts;
  for (size_t i = 0; i < shards.size(); ++i) {
    const std::string out = dir.file("part" + std::to_string(i) + ".bam");
    std::vector<std::string> args{"-t", "2"};
    args.insert(args.end(), shards[i].begin(), shards[i].end());
    realignOk(args, out);
    parts += " " + out;
  }
  // The parts are joined in shard order, so the digest matches only if each read is written by
  // exactly one shard and in its usual place.
  EXPECT_EQ(sh("for f in" + parts + "; do samtools view $f; done | md5sum"), expected);
  // The consensus search gives the same result serially and in chunks.
  for (const char* chunk : {"0", "1"}) {
    SCOPED_TRACE(chunk);
    CommandResult r = realign({"-t", "4"}, {"-k", kSites, "--chunk_size", chunk, dir.file("chunk.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(recordsDigest(dir.file("chunk.bam")), expected);
  }
}

TEST(RealignerRun, ShiftedIndelsMoveToTheirLeftMostPlace) {
  // Carriers of one homopolymer deletion and one repeat insertion, each with
  // its indel written somewhere else inside the run.
  TempDir dir;
  // The script is given the directory in which the test then finds shifted.bam, and prints where
  // the two indels belong.
  const std::string sites = sh("python3 " + std::string(DRIVER_SOURCE_DIR) + "/tests/algo/realign/shifted_indels.py" + " " + kRealignerRunRef +
                               " " + dir.path());
  int delAnchor = 0, insAnchor = 0;
  // The literal 6 has to match before the second number is read, so a result of 2 confirms both
  // the deletion's length and the two positions.
  ASSERT_EQ(std::sscanf(sites.c_str(), "deletion NC_016833.1 %d 6\ninsertion NC_016833.1 %d", &delAnchor, &insAnchor),
            2)
      << sites;
  // No known sites are given, so the evidence for these indels has to come from the reads
  // themselves.
  std::vector<std::string> argv{testutil::driverExe(), "-r", kRealignerRunRef, "-i", dir.file("shifted.bam"), "--algo",
                                "Realigner", dir.file("out.bam")};
  CommandResult r = testutil::run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  sh("samtools quickcheck " + dir.file("out.bam"));
  // Position plus the first match run is where the indel begins; each
  // carrier keeps its old CIGAR in OC.
  const std::string where = sh("samtools view " + dir.file("out.bam") +
                               " | awk '$1 !~ /^ref/ { split($6, a, \"M\"); print substr($1, 1, 3), $4 + a[1], "
                               "($0 ~ /OC:Z:/) }' | sort | uniq -c");
  char expected[200];
  // uniq -c gives one line for each distinct place, so all 30 carriers of an indel must agree on
  // it; a single straggler would add a line.
  std::snprintf(expected, sizeof expected, "     30 del %d 1\n     30 ins %d 1\n", delAnchor + 1, insAnchor + 1);
  EXPECT_EQ(where, expected);
  // Reads whose names start with "ref" must come through without a realigned CIGAR.
  EXPECT_EQ(sh("samtools view " + dir.file("out.bam") + " | awk '$1 ~ /^ref/ && /OC:Z:/' | wc -l"), "0\n");
}

TEST(RealignerRun, OptionErrors) {
  TempDir dir;
  // This contig is not in the reference, which makes the interval list load but fail the
  // comparison of contigs.
  testutil::writeFile(dir.file("bad.bed"), "chrZ\t1\t100\n");
  // The doubled backslashes leave the escapes for the shell's printf. The file is compressed and
  // indexed like a usable one, so that its contig length of 5 is what gets reported.
  sh("printf '##fileformat=VCFv4.2\\n##contig=<ID=NC_016833.1,length=5>\\n"
     "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\nNC_016833.1\\t2\\t.\\tA\\tC\\t.\\t.\\t.\\n' | bgzip > " +
     dir.file("bad.vcf.gz") + " && tabix -p vcf " + dir.file("bad.vcf.gz"));
  const std::string out = dir.file("x.bam");
  // Both -k and --known_sites must end in this same message.
  const std::string badContigs = "Realigner: Contigs in vcf " + dir.file("bad.vcf.gz") +
                                 " are not compatible with reference: its contig NC_016833.1 has 5 bases in its header "
                                 "and 215774 in the reference " + kRealignerRunRef + "; the file was made against another reference: give a file made against this reference, e.g. the resource bundle's file of the same build";
  struct Case {
    std::vector<std::string> driverArgs, algoArgs;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--interval", "NC_016833.1:1-1000"}, {out}, "Realigner: interval is not supported"},
      {{}, {"--interval_list", dir.file("none.bed"), out}, "Realigner: Failed to load interval list " + dir.file("none.bed")},
      {{}, {"--interval_list", dir.file("bad.bed"), out},
       "Realigner: the contig lists in target list and reference file are not matched"},
      {{}, {"-k", dir.file("bad.vcf.gz"), out}, badContigs},
      {{}, {"--known_sites", dir.file("bad.vcf.gz"), out}, badContigs},
      {{}, {"--max_isize_for_matefix", "-1", out}, "Error: Realigner: max_isize_for_matefix val -1 is not an integer >= 0"},
      {{}, {"--chunk_size", "-5", out}, "Error: Realigner: chunk_size val -5 is not an integer >= 0"},
      {{}, {"--chunk_size", "abc", out}, "Error: Realigner: Invalid chunk_size value abc"},
      {{}, {}, "Realigner: missing output file"},
      {{}, {out, dir.file("y.bam")}, "Realigner: extra argument after output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    CommandResult r = realign(c.driverArgs, c.algoArgs);
    EXPECT_EQ(r.status, 1);
    // The added newline requires the message to end its line, so text appended to it would fail
    // the case.
    EXPECT_NE(r.err.find(c.err + "\n"), std::string::npos) << r.err;
  }
  // Driver regions are refused whatever the debug setting.
  CommandResult r = testutil::runShell("dbglevel=1 " + testutil::driverExe() + " -r " + kRealignerRunRef + " -i " + kBam +
                                       " --interval NC_016833.1:1-1000 --algo Realigner " + out);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Realigner: interval is not supported\n"), std::string::npos) << r.err;
}

}  // namespace
