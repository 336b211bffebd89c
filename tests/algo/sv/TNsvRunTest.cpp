// "TNsv" from the command line on a simulated tumour-normal pair: reads of a
// normal genome and of a tumour genome with somatic deletions, duplications,
// inversions, insertions and a translocation (scripts/simulate-tn.sh on the
// small reference, made once per test run by make-sim-pair.sh beside this
// file), mapped with bwa.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace {

const std::string kTNsvRunSource = DRIVER_SOURCE_DIR;

std::string lines(const std::string& vcfGz, bool body = true) {
  auto r = testutil::runShell("zcat " + vcfGz + (body ? " | grep -v '^#'" : ""));
  return r.out;
}

struct Breakpoint {
  std::string contig;
  long pos;
  std::string type;
};

TEST(TNsvRunTest, EvidenceOfASimulatedPair) {
  testutil::TempDir dir;
  const std::string pair = testutil::sharedData("sv-pair", "tests/algo/sv/make-sim-pair.sh");
  const std::string set = pair + "/set";
  const std::string ref = pair + "/ref.fa";

  auto run = [&](const std::string& tag, std::vector<std::string> extra) {
    std::vector<std::string> argv{testutil::driverExe()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> rest{"-r", ref, "-i", set + "/tumor.bam", "-i", set + "/normal.bam", "--algo", "TNsv",
                                  "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--data_tmp_output",
                                  dir.file("d" + tag + ".vcf.gz"), "--mate_tmp_output", dir.file("m" + tag + ".vcf.gz"),
                                  dir.file("out")};
    argv.insert(argv.end(), rest.begin(), rest.end());
    auto r = testutil::run(argv);
    EXPECT_EQ(0, r.status) << r.err;
  };
  run("1", {"-t", "1"});
  run("8", {"-t", "8"});
  run("p", {"-t", "3", "--traverse_param", "20000/120"});
  const std::string data = lines(dir.file("d1.vcf.gz")), mates = lines(dir.file("m1.vcf.gz"));
  EXPECT_EQ(data, lines(dir.file("d8.vcf.gz")));
  EXPECT_EQ(mates, lines(dir.file("m8.vcf.gz")));
  EXPECT_EQ(data, lines(dir.file("dp.vcf.gz")));
  EXPECT_EQ(mates, lines(dir.file("mp.vcf.gz")));

  // Three shards together give the single run's lines, none twice.
  run("s1", {"--shard", "NC_016833.1:1-100000"});
  run("s2", {"--shard", "NC_016833.1:100001-215774"});
  run("s3", {"--shard", "NC_016823.1,NC_016834.1"});
  auto sorted = [](const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    std::sort(v.begin(), v.end());
    return v;
  };
  std::string shardData, shardMates;
  for (const char* s : {"s1", "s2", "s3"}) {
    shardData += lines(dir.file(std::string("d") + s + ".vcf.gz"));
    shardMates += lines(dir.file(std::string("m") + s + ".vcf.gz"));
  }
  EXPECT_EQ(sorted(data), sorted(shardData));
  EXPECT_EQ(sorted(mates), sorted(shardMates));

  // Headers, and the mate lines as an independent reading of the BAMs.
  std::string header = lines(dir.file("d1.vcf.gz"), false);
  EXPECT_EQ(0u, header.find("##fileformat=VCFv4.2\n"));
  EXPECT_NE(std::string::npos, header.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"));
  auto oracle = testutil::run({"python3", kTNsvRunSource + "/tests/algo/sv/mate_oracle.py", "TUMOR", set + "/tumor.bam",
                               set + "/normal.bam"});
  ASSERT_EQ(0, oracle.status) << oracle.err;
  EXPECT_EQ(sorted(oracle.out), sorted(mates));
  EXPECT_GT(sorted(mates).size(), 100u);

  // Somatic junctions that clipped reads cross have a line within 5 bases;
  // the germline deletion, which the normal carries too, has none.
  std::vector<Breakpoint> truth;
  std::ifstream bed(set + "/truth.bed");
  Breakpoint b;
  long end;
  while (bed >> b.contig >> b.pos >> end >> b.type) truth.push_back(b);
  std::vector<Breakpoint> found;
  std::istringstream in(data);
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    Breakpoint d;
    f >> d.contig >> d.pos;
    if (l.find(";rct=1;") == std::string::npos) found.push_back(d);
  }
  int somatic = 0, hit = 0, germlineHit = 0;
  for (const Breakpoint& t : truth) {
    bool near = false;
    for (const Breakpoint& d : found)
      near |= d.contig == t.contig && std::labs(d.pos - (t.pos + 1)) <= 5;
    bool germline = t.pos > 195000 && t.pos < 196500 && t.contig == "NC_016833.1";
    if (germline) {
      germlineHit += near;
    } else {
      ++somatic;
      hit += near;
    }
  }
  EXPECT_EQ(0, germlineHit);
  EXPECT_GE(hit * 10, somatic * 7) << hit << " of " << somatic;

  // Region queries through our index answer as through tabix's own.
  ASSERT_EQ(0, testutil::runShell("cp " + dir.file("m1.vcf.gz") + " " + dir.file("copy.vcf.gz") +
                                  " && tabix -p vcf " + dir.file("copy.vcf.gz")).status);
  std::mt19937 rng(3);
  for (int i = 0; i < 40; ++i) {
    long a = long(rng() % 215000) + 1;
    std::string region = "NC_016833.1:" + std::to_string(a) + "-" + std::to_string(a + long(rng() % 20000));
    auto ours = testutil::run({"tabix", dir.file("m1.vcf.gz"), region});
    auto theirs = testutil::run({"tabix", dir.file("copy.vcf.gz"), region});
    ASSERT_EQ(theirs.out, ours.out) << region;
  }
}

// Tumour reads without bases (SEQ '*'; every 20th line of the BAM's text
// and every third clipped read): still ends of their pairs, so the mate
// lines are those of the reads with their bases; no clip, consensus check
// or depth, so the breakpoint lines are those of the tumour without them.
TEST(TNsvRunTest, ReadsWithoutBasesAreEndsOfPairsOnly) {
  testutil::TempDir dir;
  const std::string pair = testutil::sharedData("sv-pair", "tests/algo/sv/make-sim-pair.sh");
  const std::string set = pair + "/set", ref = pair + "/ref.fa";
  const std::string nob = dir.file("nob.bam"), strip = dir.file("strip.bam");
  auto sh = [](const std::string& command) {
    const testutil::CommandResult r = testutil::runShell(command);
    EXPECT_EQ(0, r.status) << command << "\n" << r.err;
  };
  sh("samtools view -h " + set + "/tumor.bam | awk 'BEGIN { OFS = \"\\t\" } /^@/ { print; next }"
     " NR % 20 == 0 || ($6 ~ /S/ && NR % 3 == 0) { $10 = \"*\"; $11 = \"*\" } { print }'"
     " | samtools view -b -o " + nob + " - && samtools index " + nob);
  sh("samtools view -h " + nob + " | awk '/^@/ || $10 != \"*\"' | samtools view -b -o " + strip +
     " - && samtools index " + strip);
  auto run = [&](const std::string& tag, const std::string& tumour) {
    auto r = testutil::run({testutil::driverExe(), "-t", "3", "-r", ref, "-i", tumour, "-i", set + "/normal.bam",
                            "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                            "--data_tmp_output", dir.file("d" + tag + ".vcf.gz"), "--mate_tmp_output",
                            dir.file("m" + tag + ".vcf.gz"), dir.file("out" + tag)});
    EXPECT_EQ(0, r.status) << r.err;
  };
  run("nob", nob);
  run("strip", strip);
  run("all", set + "/tumor.bam");
  const std::string data = lines(dir.file("dnob.vcf.gz"));
  EXPECT_NE(data, "");
  EXPECT_TRUE(data == lines(dir.file("dstrip.vcf.gz")));
  EXPECT_NE(data, lines(dir.file("dall.vcf.gz")));
  EXPECT_TRUE(lines(dir.file("mnob.vcf.gz")) == lines(dir.file("mall.vcf.gz")));
}

// Without --data_tmp_output and --mate_tmp_output the evidence files of a
// run given a temporary directory are its own: they go with their indexes
// when the run ends, and the directory is left as it was.
TEST(TNsvRunTest, ATemporaryDirectoryIsLeftEmpty) {
  testutil::TempDir dir;
  const std::string temp = dir.file("tmp");
  testutil::shellOutput("mkdir " + temp);
  const testutil::CommandResult r =
      testutil::run({testutil::driverExe(), "-t", "2", "-r", testutil::dataPath("ref.fa"), "-i",
                     testutil::dataPath("sample.bam"), "--temp_dir", temp, "--algo", "TNsv", "--tumor_sample",
                     "small1", dir.file("sv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::folderListing(temp), "");
}

// The evidence and mate files are sorted side by side, each sorter keeping
// up to a chunk a group open: a run that meets the limit on open files
// (ulimit -n) at its inputs' indexes or at a chunk is told a limit that
// takes both sorters' files, and completes under it.
TEST(TNsvRunTest, AnOpenFileLimitIsToldTheFilesOfBothSorters) {
  testutil::TempDir dir;
  const std::string pair = testutil::sharedData("sv-pair", "tests/algo/sv/make-sim-pair.sh");
  const std::string set = pair + "/set", ref = pair + "/ref.fa", out = dir.file("out");
  auto runUnder = [&](const std::string& files) {
    return testutil::run({"prlimit", "--nofile=" + files, "--", testutil::driverExe(), "-t", "1", "-r", ref, "-i",
                          set + "/tumor.bam", "-i", set + "/normal.bam", "--algo", "TNsv", "--tumor_sample", "TUMOR",
                          "--normal_sample", "NORMAL", out});
  };
  for (const char* files : {"8", "12"}) {
    SCOPED_TRACE(std::string("ulimit -n ") + files);
    const testutil::CommandResult r = runUnder(files);
    EXPECT_EQ(r.status, 1) << r.err;
    // Each sorter: a chunk in each of its 256 groups, or a merge of 256
    // of them and its output.
    EXPECT_NE(r.err.find("and up to 514 files its algorithms open at once"), std::string::npos) << r.err;
    const std::string fits = testutil::between(r.err, " now) to ", " before the run");
    ASSERT_NE(fits, "") << r.err;
    const testutil::CommandResult fixed = runUnder(fits);
    EXPECT_EQ(fixed.status, 0) << fixed.err;
  }
}

}  // namespace
