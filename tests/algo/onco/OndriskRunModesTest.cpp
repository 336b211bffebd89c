// "Ondrisk" through the driver: its usage, the refusals of its run modes
// with their exact texts and status 1, and the three merge modes.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::runShell;

std::string ondriskRunModesSh(const std::string& s) { return "'" + s + "'"; }

const char kUsage[] =
    "Usage for Ondrisk:\n"
    "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo Ondrisk [algo_options] output.vcf[.gz]\n"
    "\n"
    "Options for Ondrisk:\n"
    "      --normal_sample   Normal sample name\n"
    "      --tumor_sample    Tumor sample name\n"
    "      --min_base_qual   Minimal base quality to consider in calling\n"
    "                        (default: 15)\n"
    "      --pcr_indel_model PCR indel error model: none, hostile, aggressive,\n"
    "                        or conservative (default: conservative)\n"
    "      --phasing         Disable/enable phasing: 0 or 1 (default: 1)\n"
    "      --prune_factor    Pruning factor in the kmer graph (default: 2)\n"
    "      --trim_soft_clip  Trim off soft-clipped bases\n"
    "  -d, --dbsnp           dbSNP file\n"
    "      --cosmic          Cosmic file\n"
    "      --pon             Panel-of-normal file\n"
    "      --min_init_tumor_lod\n"
    "                        Minimum tumorLOD for candidate selection (default: 4.0)\n"
    "      --min_init_normal_lod\n"
    "                        Minimum normalLOD for candidate selection (default: 0.5)\n"
    "      --min_tumor_lod   Minimum tumorLOD (default: 6.3)\n"
    "      --min_normal_lod  Minimum normalLOD (default: 2.2)\n"
    "      --min_dbsnp_normal_lod\n"
    "                        Minimum normalLOD at dbSNP site (default: 5.5)\n"
    "      --tumor_contamination_frac\n"
    "                        Estimated tumor contamination fraction (default: 0.)\n"
    "      --normal_contamination_frac\n"
    "                        Estimated normal contamination fraction (default: 0.)\n"
    "      --given           Call only the variants given in a vcf file\n"
    "      --sv_mask_ext     Mask range for detected sv (default: 1000)\n"
    "      --sv_map_cmd      Command to re-align low mapping qual reads\n"
    "      --disable_detector\n"
    "                        Disable variant detector: snv_indel or sv\n";

TEST(OndriskRun, HelpListsTheRowsWithHelpText) {
  testutil::CommandResult r = testutil::run({testutil::driverExe(), "--help", "algo", "Ondrisk"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kUsage, r.err);
  EXPECT_NE(std::string::npos, testutil::run({testutil::driverExe(), "--help", "algo"}).err.find("  Ondrisk\n"));
}

// Inputs that carry only headers: enough for every check of construction.
class OndriskModes : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::writeFile(dir_.file("ref.fa"), ">c1\n" + std::string(2000, 'A') + "\n");
    const std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n@RG\tID:t\tSM:TUMOR\n";
    testutil::writeFile(dir_.file("t.sam"), sam);
    ASSERT_EQ(0, runShell("cd " + ondriskRunModesSh(dir_.path()) +
                          " && samtools faidx ref.fa && samtools view -b -o t.bam t.sam && samtools index t.bam")
                     .status);
  }
  testutil::CommandResult driver(const std::string& args) {
    return runShell("cd " + ondriskRunModesSh(dir_.path()) + " && " + ondriskRunModesSh(testutil::driverExe()) + " " + args);
  }
  testutil::TempDir dir_;
};

// Standard error without the driver's "cmdline: ..." line.
std::string withoutCommandLine(const std::string& err) {
  return err.compare(0, 9, "cmdline: ") == 0 ? err.substr(err.find('\n') + 1) : err;
}

TEST_F(OndriskModes, RefusalsHaveTheirTextsAndStatusOne) {
  const std::string in = "-r ref.fa -i t.bam ";
  const std::string shard = in + "--shard c1:1-1000 ";
  const std::string solver = "--sv_solver --pre_output p.vcf.gz --sv_data_tmp_output d.gz --sv_mate_tmp_output m.gz ";
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {"--algo Ondrisk", "Error: Ondrisk: missing output file\n"},
      {"--algo Ondrisk a.vcf b.vcf", "Error: Ondrisk: extra argument after output\n"},
      {"--algo Ondrisk --merge out.vcf.gz", "Error: Ondrisk: no partial files for merge\n"},
      {in + "--algo Ondrisk --merge out.vcf.gz",
       "Error: Ondrisk: --merge must not have input reference or bam files\n"},
      {"-r ref.fa --algo Ondrisk --merge_sv_data out.gz p1.gz",
       "Error: Ondrisk: --merge must not have input reference or bam files\n"},
      {"--algo Ondrisk --sv_solver out.vcf.gz",
       "Error: Ondrisk: --sv_solver requires options --pre_output --sv_data_tmp_output --sv_mate_tmp_output\n"},
      {"--algo Ondrisk " + solver + "out.vcf.gz", "Error: Ondrisk: --sv_solver requires reference and bam input\n"},
      {shard + "--algo Ondrisk --tumor_sample TUMOR " + solver + "out.vcf.gz",
       "Error: Ondrisk: --sv_solver and sharded mode are exclusive\n"},
      {shard + "--algo Ondrisk --tumor_sample TUMOR --pre_output p.vcf.gz out.vcf.gz",
       "Error: Ondrisk: sharded mode doesn't need --pre_output\n\n"},
      {shard + "--algo Ondrisk --tumor_sample TUMOR --sv_data_tmp_output d.gz out.vcf.gz",
       "Error: Ondrisk: sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output\n\n"},
      {"--algo Ondrisk --disable_detector sv,snv_indel out.vcf",
       "Error: Ondrisk: sv and snv_indel detectors cannot be both disabled\n\n"},
      {"--algo Ondrisk --disable_detector indel out.vcf", "Error: Ondrisk: Unknown detector indel\n\n"},
      {"--algo Ondrisk --disable_detector sv --sv_solver out.vcf",
       "Error: Ondrisk: Cannot run --sv_solver when --disable_sv is on\n\n"},
      // given turns the structural-variant detector off as well.
      {in + "--algo Ondrisk --tumor_sample TUMOR --given g.vcf " + solver + "out.vcf.gz",
       "Error: Ondrisk: Cannot run --sv_solver when --disable_sv is on\nOndrisk: --given disables the "
       "structural-variant detector; leave it out of the --sv_solver run\n\n"},
      {"--algo Ondrisk --min_tumor_lod abc out.vcf", "Error: Ondrisk: Invalid min_tumor_lod value abc\n\n"},
      {"--algo Ondrisk --max_normal_alt_frac 1.5 out.vcf",
       "Error: Ondrisk: max_normal_alt_frac val 1.5 is out of range [0.000000, 1.000000]\n\n"},
      {"--algo Ondrisk --kmer_sizes 10,,25 out.vcf", "Error: Ondrisk: kmer size list 10,,25\n"},
      {"--algo Ondrisk --pcr_indel_model x out.vcf", "Error: Ondrisk: invalid PCR indel model x\n"},
      {"--algo Ondrisk --syn_mode --indel:syn_max_pv abc out.vcf",
       "Error: Ondrisk: Invalid indel:syn_max_pv value abc\n\n"},
      // An input or a file kept at the end that is the output (or its
      // index) would be truncated before it is read.
      {in + "--algo Ondrisk --tumor_sample TUMOR --pre_output ./out.vcf.gz out.vcf.gz",
       "Error: Ondrisk: --pre_output ./out.vcf.gz is the same file as the output out.vcf.gz\n"},
      {"--algo Ondrisk --merge out.vcf.gz p.vcf.gz out.vcf.gz.tbi",
       "Error: Ondrisk: partial file out.vcf.gz.tbi is the same file as the output out.vcf.gz.tbi\n"},
      {shard + "--algo Ondrisk --tumor_sample TUMOR --sv_data_tmp_output out.vcf.gz --sv_mate_tmp_output m.gz "
               "out.vcf.gz",
       "Error: Ondrisk: --sv_data_tmp_output out.vcf.gz is the same file as the output out.vcf.gz\n"},
      {in + "--algo Ondrisk --tumor_sample TUMOR " + solver + "p.vcf.gz",
       "Error: Ondrisk: --pre_output p.vcf.gz is the same file as the output p.vcf.gz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testutil::CommandResult r = driver(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, withoutCommandLine(r.err));
  }
  // getopt names the option first.
  testutil::CommandResult r = driver("--algo Ondrisk --bogus out.vcf");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Error: Ondrisk: unknown option \n", r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1));
  // Nothing was left behind by a refused run.
  EXPECT_EQ("ref.fa\nref.fa.fai\nt.bam\nt.bam.bai\nt.sam\n", runShell("cd " + ondriskRunModesSh(dir_.path()) + " && ls").out);
}

// The job log's "output file size" of merge runs: the output's size, or -1.
long outputFileSize(const std::string& err) {
  const size_t at = err.find("output file size: ");
  if (at == std::string::npos) return -2;
  return std::stol(err.substr(at + 18));
}

TEST_F(OndriskModes, MergeOfSmallVariantPartialsIsTheirConcatenation) {
  // The parts of a sharded job on the shipped tumour-only reads, the SV
  // detector off.
  const std::string data = std::string(DRIVER_TEST_DATA) + "/";
  const std::string job = "-r " + ondriskRunModesSh(data + "ref.fa") + " -i " + ondriskRunModesSh(data + "sample.bam");
  const std::string algo = " --algo Ondrisk --tumor_sample small1 --disable_detector sv ";
  ASSERT_EQ(0, driver(job + " --shard NC_016833.1:1-110000" + algo + "p1.vcf.gz").status);
  ASSERT_EQ(0, driver(job + " --shard NC_016833.1:110001-215774,NC_016823.1,NC_016834.1" + algo + "p2.vcf.gz").status);
  testutil::CommandResult r = driver("--algo Ondrisk --merge out.vcf.gz p1.vcf.gz p2.vcf.gz");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(testutil::readFile(dir_.file("out.vcf.gz")).size(), size_t(outputFileSize(r.err)));
  const std::string ours = runShell("cd " + ondriskRunModesSh(dir_.path()) + " && zcat out.vcf.gz | grep -v '^#'").out;
  // The parts' records one after the other (their block lines aside).
  const std::string theirs =
      runShell("cd " + ondriskRunModesSh(dir_.path()) + " && zcat p1.vcf.gz p2.vcf.gz | grep -v '^#'").out;
  EXPECT_EQ(theirs, ours);
  EXPECT_GT(ours.size(), 1000u);
  // Our index answers region queries as a fresh tabix index does.
  ASSERT_EQ(0, runShell("cd " + ondriskRunModesSh(dir_.path()) + " && cp out.vcf.gz re.vcf.gz && tabix -p vcf re.vcf.gz").status);
  int differing = 0;
  for (int i = 0; i < 100; ++i) {
    const char* contig = i % 3 == 0 ? "NC_016823.1" : "NC_016833.1";
    const int b = 1 + (i * 7919) % (i % 3 == 0 ? 5000 : 210000);
    const std::string region = std::string(contig) + ":" + std::to_string(b) + "-" + std::to_string(b + 2000 + i * 37);
    const std::string a = runShell("cd " + ondriskRunModesSh(dir_.path()) + " && tabix out.vcf.gz " + region).out;
    const std::string c = runShell("cd " + ondriskRunModesSh(dir_.path()) + " && tabix re.vcf.gz " + region).out;
    differing += a != c;
  }
  EXPECT_EQ(0, differing);
}

// The evidence files of three sharded runs of the collector, merged by
// their header's contig order and position, are the single run's lines.
TEST(OndriskRun, MergeOfEvidenceFilesIsTheSingleRunsFiles) {
  const std::string pair = testutil::sharedData("sv-pair", "tests/algo/sv/make-sim-pair.sh");
  testutil::TempDir dir;
  const std::string d = ondriskRunModesSh(dir.path());
  const std::string base = ondriskRunModesSh(testutil::driverExe()) + " -t 2 -r " + ondriskRunModesSh(pair + "/ref.fa") +
                           " -i " + ondriskRunModesSh(pair + "/set/tumor.bam") + " -i " + ondriskRunModesSh(pair + "/set/normal.bam");
  const std::string tnsv = " --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL ";
  ASSERT_EQ(0, runShell("cd " + d + " && " + base + tnsv + "--data_tmp_output all.data.gz --mate_tmp_output " +
                        "all.mate.gz all")
                   .status);
  const char* shards[] = {"--shard NC_016833.1:1-100000", "--shard NC_016833.1:100001-215774",
                          "--shard NC_016823.1,NC_016834.1"};
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    testutil::CommandResult r = runShell("cd " + d + " && " + base + " " + shards[i] + tnsv + "--data_tmp_output d" +
                                         n + ".gz --mate_tmp_output m" + n + ".gz part" + n);
    ASSERT_EQ(0, r.status) << r.err;
  }
  for (const std::string kind : {"data", "mate"}) {
    SCOPED_TRACE(kind);
    const std::string k(1, kind[0]);
    testutil::CommandResult r = runShell("cd " + d + " && " + ondriskRunModesSh(testutil::driverExe()) + " --algo Ondrisk --merge_sv_" +
                                         kind + " merged." + kind + ".gz " + k + "0.gz " + k + "1.gz " + k + "2.gz");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("hdr contig set size 1\n"));
    const std::string merged = runShell("cd " + d + " && zcat merged." + kind + ".gz | grep -v '^#'").out;
    const std::string single = runShell("cd " + d + " && zcat all." + kind + ".gz | grep -v '^#'").out;
    EXPECT_EQ(single, merged);
    EXPECT_GT(merged.size(), 100u);
    // In (header contig, POS) order.
    const std::string check =
        "import sys,gzip\n"
        "order={}\nlast=None\nfor l in gzip.open(sys.argv[1],'rt'):\n"
        "  if l.startswith('##contig=<ID='):\n    order[l[13:].split(',')[0].rstrip('>\\n')]=len(order)\n"
        "  if l.startswith('#'): continue\n"
        "  f=l.split('\\t'); key=(order[f[0]],int(f[1]))\n"
        "  assert last is None or last<=key,(last,key)\n  last=key\n";
    testutil::writeFile(dir.file("order.py"), check);
    r = runShell("cd " + d + " && python3 order.py merged." + kind + ".gz");
    EXPECT_EQ(0, r.status) << r.err;
  }

  // A part of the job run in a folder of its own, its inputs named by other
  // paths, is the job's.
  testutil::CommandResult below = runShell(
      "cd " + d + " && mkdir below && cd below && " + ondriskRunModesSh(testutil::driverExe()) + " -t 2 -r " +
      ondriskRunModesSh(pair + "/./ref.fa") + " -i " + ondriskRunModesSh(pair + "/set/../set/tumor.bam") + " -i " +
      ondriskRunModesSh(pair + "/set/normal.bam") + " " + shards[1] + tnsv +
      "--data_tmp_output ../b1.gz --mate_tmp_output ../bm1.gz ../bpart1");
  ASSERT_EQ(0, below.status) << below.err;
  below = runShell("cd " + d + " && " + ondriskRunModesSh(testutil::driverExe()) +
                   " --algo Ondrisk --merge_sv_data below.gz d0.gz b1.gz d2.gz");
  EXPECT_EQ(0, below.status) << below.err;

  // Files that are not the job's evidence of the kind asked for, all of it,
  // once, in the format of its lines: refused, naming the file.
  ASSERT_EQ(0, runShell("cd " + d + " && : > empty.gz && cp d0.gz copy.gz && cp d0.gz.tbi copy.gz.tbi && "
                        "zcat d1.gz | awk 'BEGIN{FS=OFS=\"\\t\"} !/^#/ && !n++ {sub(/rct=[0-9]+/, \"rct=abc\", $8)} 1' "
                        "| bgzip > abc.gz && tabix -p vcf abc.gz")
                   .status);
  struct Case {
    std::string kind, parts, message;
  } cases[] = {
      {"data", "d0.gz empty.gz d2.gz", "Invalid partial file empty.gz: it is empty (0 bytes)"},
      {"data", "d0.gz m1.gz d2.gz", "Invalid partial file m1.gz: it is an SV mate file, not an SV data file"},
      {"mate", "m0.gz m1.gz d2.gz", "Invalid partial file d2.gz: it is an SV data file, not an SV mate file"},
      {"data", "d0.gz d1.gz copy.gz d2.gz",
       "Invalid partial file copy.gz: it holds NC_016833.1:1-100000, which d0.gz holds too: a shard is given twice"},
      {"data", "d0.gz d2.gz", "No partial file holds NC_016833.1:100001-215774: a part of the job is missing"},
      {"data", "d0.gz abc.gz d2.gz", "Invalid partial file abc.gz: an rct that is not a count at line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testutil::CommandResult r = runShell("cd " + d + " && " + ondriskRunModesSh(testutil::driverExe()) +
                                         " --algo Ondrisk --merge_sv_" + c.kind + " refused.gz " + c.parts);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Error: Ondrisk: " + c.message)) << r.err;
  }
}

}  // namespace
