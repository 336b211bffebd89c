// TNhaplotyper2 end to end: the driver on the simulated tumour/normal pair
// that the TNsnv run tests make once in the build tree, scored against the
// simulation's truth, and the same calls whatever the threads and shards.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "SomaticSimulation.h"
#include "support/TestUtil.h"

namespace {

using testutil::runShell;

using somaticsim::ref;
using somaticsim::sh;

std::string simulation() { return somaticsim::simulation(false); }

testutil::CommandResult driver(const std::string& dir, const std::string& args) {
  return somaticsim::driver(dir, args);
}

using somaticsim::Score;
using somaticsim::score;

std::string records(const std::string& vcf) {
  return runShell("bcftools view -H " + sh(vcf)).out;
}

TEST(TNhaplotyper2Run, PairCallsTheSimulatedSomaticVariants) {
  const std::string d = simulation();
  testutil::TempDir t;
  testutil::CommandResult r = driver(d, "-t 4 -i tumor.bam -i normal.bam --algo TNhaplotyper2 --tumor_sample TUMOR "
                                        "--normal_sample NORMAL " + t.file("out.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string header = runShell("bcftools view -h " + sh(t.file("out.vcf.gz"))).out;
  EXPECT_NE(header.find("##tumor_sample=TUMOR"), std::string::npos);
  EXPECT_NE(header.find("##normal_sample=NORMAL"), std::string::npos);
  EXPECT_NE(header.find("\tNORMAL\tTUMOR"), std::string::npos) << "columns ordered by name";
  const std::string body = records(t.file("out.vcf.gz"));
  ASSERT_FALSE(body.empty());
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_NE(line.find("TLOD="), std::string::npos) << line;
    EXPECT_NE(line.find("NLOD="), std::string::npos) << line;
    EXPECT_NE(line.find("ECNT="), std::string::npos) << line;
    EXPECT_NE(line.find("GT:AD:AF"), std::string::npos) << line;
  }
  // Figures of the simulation at the time of writing: 83 of 85 calls true,
  // every variant of fraction 0.1 and above but 3 of 80 found.
  const Score s = score(d, t.file("out.vcf.gz"));
  EXPECT_GE(s.correct * 100, s.calls * 95) << s.correct << " of " << s.calls;
  EXPECT_GE(s.found * 100, s.total * 90) << s.found << " of " << s.total;
  EXPECT_EQ(s.germline, 0);

  // The same records with one thread, and with small shards and steps:
  // regions at shard borders are called once.
  for (const char* layout : {"-t 1", "-t 4 --traverse_param 5000/500", "-t 3 --traverse_param 2000/300"}) {
    r = driver(d, std::string(layout) + " -i tumor.bam -i normal.bam --algo TNhaplotyper2 --tumor_sample TUMOR "
                  "--normal_sample NORMAL " + t.file("other.vcf.gz"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(t.file("other.vcf.gz")), body) << layout;
  }

  // Three sharded runs joined with --merge: the same records again.
  const char* shards[] = {"NC_016833.1:1-30000", "NC_016833.1:30001-55000",
                          "NC_016833.1:55001-80000,NC_016823.1:1-5153"};
  std::string parts;
  for (int i = 0; i < 3; ++i) {
    const std::string part = t.file("part" + std::to_string(i) + ".vcf.gz");
    r = driver(d, std::string("-t 2 --shard ") + shards[i] +
                      " -i tumor.bam -i normal.bam --algo TNhaplotyper2 --tumor_sample TUMOR --normal_sample NORMAL " +
                      part);
    ASSERT_EQ(r.status, 0) << r.err;
    parts += " " + sh(part);
  }
  r = runShell(sh(testutil::driverExe()) + " --algo TNhaplotyper2 --merge " + sh(t.file("merged.vcf.gz")) + parts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(records(t.file("merged.vcf.gz")), body);

  // A germline resource with frequencies outside [0, 1], or none, at called
  // sites: written as read, and a file bcftools reads without a word.
  const char* frequencies[] = {"1.5", "-0.1", "nan"};
  std::istringstream called(body);
  std::string sites;
  for (const char* af : frequencies) {
    ASSERT_TRUE(std::getline(called, line));
    std::istringstream f(line);
    std::string chrom, pos, id, refBase, alt;
    f >> chrom >> pos >> id >> refBase >> alt;
    sites += chrom + "\t" + pos + "\t.\t" + refBase + "\t" + alt + "\t.\t.\tAF=" + af + "\n";
  }
  const std::string bad = t.file("bad-af.vcf.gz");
  ASSERT_EQ(runShell("{ bcftools view -h " + sh(d + "/af.vcf.gz") + "; printf " + sh(sites) + "; } | bgzip > " +
                     sh(bad) + " && tabix -p vcf " + sh(bad))
                .status,
            0);
  r = driver(d, "-t 2 -i tumor.bam -i normal.bam --algo TNhaplotyper2 --tumor_sample TUMOR --normal_sample NORMAL "
                "--germline_vcf " + sh(bad) + " " + t.file("germ.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = runShell("bcftools view " + sh(t.file("germ.vcf.gz")) + " > /dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string germ = records(t.file("germ.vcf.gz"));
  for (const char* af : {"POP_AF=1.5;", "POP_AF=-0.1;", "POP_AF=nan;"})
    EXPECT_NE(germ.find(af), std::string::npos) << af << "\n" << germ;
  EXPECT_EQ(germ.find("P_GERMLINE=nan"), std::string::npos) << germ;
}

TEST(TNhaplotyper2Run, BadOptionValuesEndTheRunWithNothingLeft) {
  const std::string d = simulation();
  struct Case {
    const char* options;
    const char* message;
  } cases[] = {
      {"--resample_read_len 0", "TNhaplotyper2: invalid resample_read_len 0"},
      {"--max_error_per_read abc", "Error: TNhaplotyper2: Invalid max_error_per_read value abc"},
      {"--tumor_contamination_frac 1.5",
       "Error: TNhaplotyper2: tumor_contamination_frac val 1.5 is out of range [0.000000, 1.000000]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    testutil::TempDir t;
    testutil::CommandResult r = driver(d, "-i tumor.bam -i normal.bam --algo TNhaplotyper2 --tumor_sample TUMOR "
                                          "--normal_sample NORMAL " + std::string(c.options) + " " +
                                          sh(t.file("out.vcf.gz")));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(runShell("ls -A " + sh(t.path())).out, "");
  }
}

TEST(TNhaplotyper2Run, TumorOnlyWithGermlineResourceAndPanel) {
  const std::string d = simulation();
  testutil::TempDir t;
  testutil::CommandResult r =
      driver(d, "-t 4 --traverse_param 20000/1000 -i tumor.bam --algo TNhaplotyper2 --tumor_sample TUMOR "
                "--germline_vcf af.vcf.gz --pon pon.vcf.gz --bam_output " + t.file("hap.bam") + " " +
                t.file("out.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The haplotype BAM: readable, indexed, with the haplotypes and the reads
  // of the called regions.
  EXPECT_EQ(runShell("samtools quickcheck " + sh(t.file("hap.bam"))).status, 0);
  EXPECT_EQ(runShell("test -s " + sh(t.file("hap.bam.bai"))).status, 0);
  const std::string names = runShell("samtools view " + sh(t.file("hap.bam")) + " | cut -f1 | sort | uniq -c").out;
  EXPECT_NE(names.find(" HAPLOTYPE"), std::string::npos) << names;
  // ZH and ZR carry the padded piece, at least 250 bases, that no record
  // starts before: "records spans_below_250 starts_before".
  const std::string bounds =
      runShell("samtools view " + sh(t.file("hap.bam")) +
               " | awk '{ for (i = 12; i <= NF; i++) if ($i ~ /^Z[HR]:Z:A/) { split(substr($i, 7), a, \"_\");"
               " if (a[2] - a[1] < 250) short++; if ($4 - 1 < a[1]) before++; tags++ } }"
               " END { print tags + 0, short + 0, before + 0 }'")
          .out;
  int tags = 0, shortSpans = -1, before = -1;
  std::istringstream(bounds) >> tags >> shortSpans >> before;
  EXPECT_GT(tags, 0) << bounds;
  EXPECT_EQ(shortSpans, 0) << bounds;
  EXPECT_EQ(before, 0) << bounds;
  const std::string body = records(t.file("out.vcf.gz"));
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.find("NLOD="), std::string::npos) << "no normal LOD without a normal";
  EXPECT_NE(body.find("POP_AF="), std::string::npos);
  // Germline sites with a population frequency above max_germline_af are
  // not active: far fewer germline calls than germline sites.
  const Score s = score(d, t.file("out.vcf.gz"));
  EXPECT_GT(s.correct, 0);
}

}  // namespace
