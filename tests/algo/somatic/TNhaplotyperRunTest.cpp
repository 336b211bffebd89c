// TNhaplotyper end to end: the driver on the simulated tumour/normal pair,
// its outputs read back with the peers (bcftools, tabix, samtools).

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "SomaticSimulation.h"
#include "support/TestUtil.h"

namespace {

using somaticsim::sh;
using testutil::runShell;

const char kTNhaplotyperRunPair[] = "-i tumor.bam -i normal.bam --algo TNhaplotyper --tumor_sample TUMOR --normal_sample NORMAL ";

// The header as bcftools prints it, without the lines that name the run
// (command line, date, reference, bcftools' own).
std::string stableHeader(const std::string& vcf, std::string* err = nullptr) {
  testutil::CommandResult r = runShell("bcftools view -h " + sh(vcf));
  if (err) *err = r.err;
  std::istringstream in(r.out);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("##KelmaronCommandLine", 0) == 0 || line.rfind("##reference=", 0) == 0 ||
        line.rfind("##bcftools_", 0) == 0)
      continue;
    out += line + "\n";
  }
  return out;
}

std::string tnhaplotyperRunRecords(const std::string& vcf) { return runShell("bcftools view -H " + sh(vcf)).out; }

TEST(TNhaplotyperRun, HeaderAreaInfoAndHaplotypeBam) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  testutil::CommandResult r = somaticsim::driver(d, std::string(kTNhaplotyperRunPair) + "--area_info " + t.file("area.txt") +
                                                        " --bam_output " + t.file("hap.bam") + " " +
                                                        t.file("out.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string err;
  const std::string header = stableHeader(t.file("out.vcf.gz"), &err);
  EXPECT_EQ("", err);
  EXPECT_EQ(testutil::readFile(std::string(DRIVER_SOURCE_DIR) + "/tests/algo/somatic/tnhaplotyper_header.golden"),
            header);
  EXPECT_EQ(0, runShell("tabix -l " + sh(t.file("out.vcf.gz"))).status);
  EXPECT_EQ(0u, testutil::readFile(t.file("area.txt"))
                    .find("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
                          "poor_read_ratio\tentropy\thap_cnt\tphase_span\n"));
  EXPECT_NE(std::string::npos,
            runShell("samtools view -H " + sh(t.file("hap.bam"))).out.find("@PG\tID:kelmaron-TNhaplotyper\t"));

  // The two filter switches add their FILTER and INFO lines.
  r = somaticsim::driver(d, std::string(kTNhaplotyperRunPair) + "--filter_strand_bias 1 --filter_clustered_read_position 1 " +
                                t.file("sb.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string extra = stableHeader(t.file("sb.vcf.gz"), &err);
  EXPECT_EQ("", err);
  for (const char* line :
       {"##FILTER=<ID=clustered_read_position,Description=\"Evidence for somatic variant clusters near the ends of "
        "reads\">",
        "##FILTER=<ID=strand_artifact,Description=\"Evidence for alt allele comes from one read direction only\">",
        "##INFO=<ID=TLOD_FWD,Number=1,Type=Float,Description=\"TLOD from forward reads only\">",
        "##INFO=<ID=TLOD_REV,Number=1,Type=Float,Description=\"TLOD from reverse reads only\">",
        "##INFO=<ID=TUMOR_SB_POWER_FWD,Number=1,Type=Float,Description=\"Strand bias power for forward reads\">",
        "##INFO=<ID=TUMOR_SB_POWER_REV,Number=1,Type=Float,Description=\"Strand bias power for reverse reads\">"})
    EXPECT_NE(std::string::npos, extra.find(std::string(line) + "\n")) << line;

  // A tumour-only run has one column.
  r = somaticsim::driver(d, "-i tumor.bam --algo TNhaplotyper --tumor_sample TUMOR " + t.file("t.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string single = stableHeader(t.file("t.vcf.gz"));
  EXPECT_NE(std::string::npos, single.find("\tFORMAT\tTUMOR\n")) << single;
}

// The simulated pair's somatic variants called, none at a germline site,
// whatever the threads and steps.
TEST(TNhaplotyperRun, PairCallsTheSimulatedSomaticVariants) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  testutil::CommandResult r =
      somaticsim::driver(d, std::string(kTNhaplotyperRunPair) + "--dbsnp dbsnp.vcf.gz " + t.file("out.vcf.gz"), "-t 4");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string body = tnhaplotyperRunRecords(t.file("out.vcf.gz"));
  ASSERT_FALSE(body.empty());
  for (const std::string& line : somaticsim::splitLines(body)) {
    for (const char* key :
         {"TLOD=", "NLOD=", "ECNT=", "HCNT=", "\tGT:AD:AF:ALT_F1R2:ALT_F2R1:FOXOG:QSS:REF_F1R2:REF_F2R1\t"})
      EXPECT_NE(std::string::npos, line.find(key)) << line;
  }
  EXPECT_EQ("", runShell("bcftools view " + sh(t.file("out.vcf.gz")) + " 2>&1 >/dev/null").out);
  // Every annotation reads back; indels in repeats carry RU, STR and RPA.
  const testutil::CommandResult q = runShell(
      "bcftools query -f '%RU\t%STR\t%RPA[\t%AD\t%QSS\t%ALT_F1R2\t%ALT_F2R1\t%REF_F1R2\t%REF_F2R1\t%FOXOG]\n' " +
      sh(t.file("out.vcf.gz")));
  EXPECT_EQ("", q.err);
  EXPECT_NE(std::string::npos, body.find(";RU=")) << body;
  // Figures at the time of writing: 83 PASS calls, all true; 73 of 76
  // variants of fraction 0.1 and above.
  const somaticsim::Score s = somaticsim::score(d, t.file("out.vcf.gz"), true);
  EXPECT_EQ(s.correct, s.calls);
  EXPECT_GE(s.found * 100, s.total * 90) << s.found << " of " << s.total;
  EXPECT_EQ(0, s.germline);
  for (const char* layout : {"-t 1", "-t 4 --traverse_param 20000/1000"}) {
    r = somaticsim::driver(d, std::string(kTNhaplotyperRunPair) + "--dbsnp dbsnp.vcf.gz " + t.file("o.vcf.gz"), layout);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body, tnhaplotyperRunRecords(t.file("o.vcf.gz"))) << layout;
  }
}

// The filters that read the annotators, on a hand-made pair
// (tnhaplotyper_filter_pair.py): two low-quality alternate reads in the
// normal, one CA fewer in a run of six, alternate bases only at read ends.
TEST(TNhaplotyperRun, FiltersFromTheAnnotators) {
  testutil::TempDir t;
  const testutil::CommandResult made = somaticsim::makeFilterPair(t.path());
  ASSERT_EQ(0, made.status) << made.err;
  const char pair[] = "-i tumor.bam -i normal.bam --algo TNhaplotyper --tumor_sample TUMOR --normal_sample NORMAL ";
  const struct {
    std::string options;
    const char* expected;  // POS REF ALT FILTER RPA, per record
  } cases[] = {
      {std::string(pair) + "--filter_clustered_read_position 1",
       "601 A C alt_allele_in_normal .\n1500 GCA G str_contraction 6,5\n2401 C G clustered_read_position .\n"},
      {std::string(pair) + "--filter_str_contraction 0",
       "601 A C alt_allele_in_normal .\n1500 GCA G PASS 6,5\n2401 C G PASS .\n"},
      // Panel-of-normals mode leaves all three out.
      {"-i tumor.bam --algo TNhaplotyper --tumor_sample TUMOR --detect_pon --filter_clustered_read_position 1",
       "601 A C PASS .\n1500 GCA G PASS 6,5\n2401 C G PASS .\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const testutil::CommandResult r =
        runShell("cd " + sh(t.path()) + " && " + sh(testutil::driverExe()) + " -r ref.fa " + c.options +
                 " out.vcf.gz && bcftools query -f '%POS %REF %ALT %FILTER %RPA\\n' out.vcf.gz");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.expected, r.out);
  }
}

// Known sites on the hand-made pair: dbSNP IDs where the alleles match (as
// bcftools annotate gives them; a record with other alleles gives none),
// panel_of_normals at a panel record, and a dbSNP site without a COSMIC
// record held to the dbSNP normal threshold (601: NLOD 4.7 < 5.5).
TEST(TNhaplotyperRun, KnownSites) {
  testutil::TempDir t;
  const std::string d = sh(t.path());
  const testutil::CommandResult made = somaticsim::makeFilterPair(t.path());
  ASSERT_EQ(0, made.status) << made.err;
  auto vcf = [&](const std::string& name, const std::string& body) {
    return somaticsim::writeSites(t.path(), name, body);
  };
  ASSERT_EQ(0, vcf("dbsnp.vcf", "chrT\t601\trs601\tA\tG,C\t.\t.\t.\nchrT\t1500\trs1500\tGCA\tGCACA\t.\t.\t.\n"
                                "chrT\t2401\trs2401\tC\tT\t.\t.\t.\n"));
  ASSERT_EQ(0, vcf("pon.vcf", "chrT\t1500\t.\tG\tT\t.\t.\t.\n"));
  ASSERT_EQ(0, vcf("cosmic.vcf", "chrT\t2000\tc1\tA\tT\t.\t.\t.\n"));
  const testutil::CommandResult r = runShell(
      "cd " + d + " && " + sh(testutil::driverExe()) +
      " -r ref.fa -i tumor.bam -i normal.bam --algo TNhaplotyper --tumor_sample TUMOR --normal_sample NORMAL "
      "--dbsnp dbsnp.vcf.gz --pon pon.vcf.gz --cosmic cosmic.vcf.gz out.vcf.gz && "
      "bcftools query -f '%POS %ID %DB %FILTER\\n' out.vcf.gz && "
      "bcftools annotate -x ID -a dbsnp.vcf.gz -c ID out.vcf.gz | bcftools query -f '%POS %ID\\n'");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("601 rs601 1 alt_allele_in_normal;germline_risk\n1500 . . panel_of_normals;str_contraction\n"
            "2401 . . PASS\n"
            "601 rs601\n1500 .\n2401 .\n",
            r.out);
}

TEST(TNhaplotyperRun, MergeModeJoinsTheRunsOfOneShardedJob) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  auto merge = [&](const std::string& args) {
    return runShell(sh(testutil::driverExe()) + " --algo TNhaplotyper --merge " + args);
  };
  // Partial files of sharded runs give the records of the whole run.
  testutil::CommandResult r = somaticsim::driver(d, std::string(kTNhaplotyperRunPair) + t.file("whole.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> s;
  const char* shards[] = {"NC_016833.1:1-40000", "NC_016833.1:40001-80000", "NC_016823.1"};
  for (int i = 0; i < 3; ++i) {
    s.push_back(t.file("s" + std::to_string(i) + ".vcf.gz"));
    r = somaticsim::driver(d, std::string(kTNhaplotyperRunPair) + s[i], std::string("--shard ") + shards[i]);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  r = merge(t.file("sharded.vcf.gz") + " " + s[0] + " " + s[1] + " " + s[2]);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tnhaplotyperRunRecords(t.file("whole.vcf.gz")), tnhaplotyperRunRecords(t.file("sharded.vcf.gz")));
  EXPECT_EQ(0, runShell("tabix -l " + sh(t.file("sharded.vcf.gz"))).status);

  // Parts that are not the job's, all of it, once: refused, naming the part
  // and what is wrong with it; nothing is written.
  const std::string ondrisk = t.file("ondrisk.vcf.gz"), other = t.file("other.vcf.gz"), bad = t.file("bad.vcf.gz");
  r = somaticsim::driver(d, "-i tumor.bam -i normal.bam --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL "
                            "--disable_detector sv " + ondrisk, std::string("--shard ") + shards[1]);
  ASSERT_EQ(r.status, 0) << r.err;
  r = somaticsim::driver(d, std::string(kTNhaplotyperRunPair) + "--min_tumor_lod 5 " + other,
                         std::string("--shard ") + shards[1]);
  ASSERT_EQ(r.status, 0) << r.err;
  // A record's QUAL damaged, the part indexed again.
  ASSERT_EQ(0, runShell("zcat " + sh(s[1]) + " | awk -F'\t' -v OFS='\t' '!/^#/ && !done {$6=\"x\"; done=1} 1' | "
                        "bgzip > " + sh(bad) + " && tabix -p vcf " + sh(bad))
                   .status);
  const std::string damagedPos = runShell("zcat " + sh(bad) + " | awk -F'\t' '$6==\"x\" {print $2}'").out;
  ASSERT_FALSE(damagedPos.empty());
  struct Case {
    std::vector<std::string> parts;
    std::string message;
  } cases[] = {
      {{s[0], ondrisk, s[2]},
       "Invalid partial file " + ondrisk + ": it was not written by TNhaplotyper (its header holds the command line "
       "of Ondrisk)"},
      {{s[0], s[2]}, "No partial file holds NC_016833.1:40001-80000: a part of the job is missing (2 partial files given)"},
      {{s[0], s[1], s[1], s[2]}, "Invalid partial file " + s[1] + ": it is given twice"},
      {{s[0], other, s[2]}, "Invalid partial file " + other + ": it is not a part of the job of " + s[0] +
                                ": its command line has '--min_tumor_lod 5', which that of " + s[0] + " lacks"},
      {{s[0], bad, s[2]}, "Invalid partial file " + bad + ": the record at NC_016833.1:" +
                              damagedPos.substr(0, damagedPos.size() - 1) + " has a QUAL that is not a number"},
      {{s[1], s[0], s[2]}, "Invalid partial file " + s[0] + ": parts must be given in genome order: " + s[0] +
                               " (NC_016833.1:1-40000) before " + s[1] + " (NC_016833.1:40001-80000)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string args = t.file("refused.vcf.gz");
    for (const std::string& p : c.parts) args += " " + p;
    r = merge(args);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Error: TNhaplotyper: " + c.message)) << r.err;
    EXPECT_NE(0, runShell("test -e " + sh(t.file("refused.vcf.gz"))).status);
  }

  // Merge mode takes no inputs, and needs partial files.
  r = somaticsim::driver(d, "-i tumor.bam --algo TNhaplotyper --merge " + t.file("x.vcf.gz") + " " + s[0]);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("TNhaplotyper: --merge must not have input reference or bam files\n"));
  r = merge(t.file("x.vcf.gz"));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("TNhaplotyper: no partial files for merge\n"));
}

// A failing write of the area-info file (its regions' rows) ends the run
// with an error that names the file: no room, a refusal.
TEST(TNhaplotyperRun, AreaInfoWriteErrorFailsTheRun) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  testutil::CommandResult r =
      somaticsim::driver(d, std::string(kTNhaplotyperRunPair) + "--area_info /dev/full " + t.file("out.vcf.gz"));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("Error: No space left on device: the run could not write /dev/full, "))
      << r.err;
}

}  // namespace
