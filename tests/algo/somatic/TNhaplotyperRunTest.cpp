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

TEST(TNhaplotyperRun, MergeModeJoinsPartialFiles) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  const std::string p1 = t.file("p1.vcf.gz"), p2 = t.file("p2.vcf.gz"), q1 = t.file("q1.vcf.gz"),
                    q2 = t.file("q2.vcf.gz");
  // Two parts of a VCF with records: by contig, and one contig cut in two.
  ASSERT_EQ(0, runShell("cd " + sh(d) + " && bcftools view -r NC_016833.1 somatic.vcf.gz -Oz -o " + sh(p1) +
                        " && bcftools view -r NC_016823.1 somatic.vcf.gz -Oz -o " + sh(p2) +
                        " && bcftools view -r NC_016833.1:1-40000 somatic.vcf.gz -Oz -o " + sh(q1) +
                        " && bcftools view -r NC_016833.1:40001-80000 somatic.vcf.gz -Oz -o " + sh(q2) +
                        " && for f in " + sh(p1) + " " + sh(p2) + " " + sh(q1) + " " + sh(q2) + "; do tabix $f; done")
                   .status);
  auto merge = [&](const std::string& args) {
    return runShell(sh(testutil::driverExe()) + " --algo TNhaplotyper --merge " + args);
  };
  testutil::CommandResult r = merge(t.file("m.vcf.gz") + " " + p1 + " " + p2);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string joined = tnhaplotyperRunRecords(t.file("m.vcf.gz"));
  EXPECT_FALSE(joined.empty());
  EXPECT_EQ(runShell("bcftools concat " + sh(p1) + " " + sh(p2) + " | bcftools view -H").out, joined);
  EXPECT_EQ(0, runShell("tabix -l " + sh(t.file("m.vcf.gz"))).status);

  // The parts of one contig in the wrong order are refused.
  r = merge(t.file("w.vcf.gz") + " " + q2 + " " + q1);
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("Invalid partial file " + q1)) << r.err;

  // Partial files of sharded runs give the records of the whole run.
  r = somaticsim::driver(d, std::string(kTNhaplotyperRunPair) + t.file("whole.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string parts;
  const char* shards[] = {"NC_016833.1:1-40000", "NC_016833.1:40001-80000", "NC_016823.1"};
  for (int i = 0; i < 3; ++i) {
    const std::string part = t.file("s" + std::to_string(i) + ".vcf.gz");
    r = somaticsim::driver(d, std::string(kTNhaplotyperRunPair) + part, std::string("--shard ") + shards[i]);
    ASSERT_EQ(r.status, 0) << r.err;
    parts += " " + part;
  }
  r = merge(t.file("sharded.vcf.gz") + parts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tnhaplotyperRunRecords(t.file("whole.vcf.gz")), tnhaplotyperRunRecords(t.file("sharded.vcf.gz")));

  // Merge mode takes no inputs, and needs partial files.
  r = somaticsim::driver(d, "-i tumor.bam --algo TNhaplotyper --merge " + t.file("x.vcf.gz") + " " + p1);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("TNhaplotyper: --merge must not have input reference or bam files\n"));
  r = merge(t.file("x.vcf.gz"));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("TNhaplotyper: no partial files for merge\n"));
}

// A failing write of the area-info file (its regions' rows) ends the run
// with an error that names the file.
TEST(TNhaplotyperRun, AreaInfoWriteErrorFailsTheRun) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  testutil::CommandResult r =
      somaticsim::driver(d, std::string(kTNhaplotyperRunPair) + "--area_info /dev/full " + t.file("out.vcf.gz"));
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("TNhaplotyper: Failed to write to file /dev/full: ")) << r.err;
}

}  // namespace
