// ApplyVarCal: model texts, the FILTER decision, and whole runs on
// a small call set with hand-made recalibration files.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/varcal/Tranche.h"
#include "algo/varcal/VqsrModel.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

// Tests ApplyVarCal at two levels. The VqsrModelText tests call VqsrModel directly: parse checks
// the parameters, load reads the tranches, and filterFor turns a VQSLOD into a FILTER value, so
// load has to come between the other two. The ApplyRun tests start the driver on bgzipped, indexed
// files built by SetUp and read the result back with bcftools and tabix. Helper commands go
// through this function, which records a non-zero status as a test failure but still returns, so a
// caller goes on with whatever output there was.
CommandResult sh(const std::string& command) {
  CommandResult r = testutil::runShell(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r;
}

// Replaces the plain file with its compressed form and returns the new name; the old path is gone
// afterwards. The tabix index is made in the same step, and -f overwrites what an earlier call
// left.
std::string bgzip(const std::string& plain) {
  sh("bgzip -f " + plain + " && tabix -f -p vcf " + plain + ".gz");
  return plain + ".gz";
}

const char kTranches[] =
    "# Variant quality score tranches file\n# Version number 5\n"
    "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
    "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"
    "90.00,1,1,0.0,0.0,5.0000,VQSRTrancheSNP0.00to90.00,SNP,10,9,0.9\n"
    "99.00,1,1,0.0,0.0,1.0000,VQSRTrancheSNP90.00to99.00,SNP,10,9,0.9\n"
    "99.90,1,1,0.0,0.0,-1.0000,VQSRTrancheSNP99.00to99.90,SNP,10,9,0.9\n"
    "100.00,1,1,0.0,0.0,-3.0000,VQSRTrancheSNP99.90to100.00,SNP,10,9,0.9\n";

// One call reports several faults, as the case with an unknown name and a bad number shows. An
// empty recal counts as missing, and var_type is accepted in lower case. The accepted case names
// files that this test does not create, so parse itself must not depend on their contents.
TEST(VqsrModelText, ParseMessages) {
  struct Case {
    std::map<std::string, std::string> params;
    std::string err;  // empty: accepted
  } cases[] = {
      {{{"var_type", "snp"}, {"recal", "a.vcf"}, {"tranches_file", "a.txt"}, {"sensitivity", "99"}}, ""},
      {{{"var_type", "SNP"}, {"recal", "a.vcf"}}, "Error: recal_mode: Missing param tranches_file\n"},
      {{{"var_type", "SNP"}, {"recal", ""}, {"tranches_file", "t"}}, "Error: recal_mode: Missing param recal\n"},
      {{{"var_type", "SNP"}, {"recal", "a"}, {"tranches_file", "t"}, {"sensitivity", "120"}},
       "Error: recal_mode: sensitivity val 120 is out of range [0.000000, 100.000000]\n"},
      {{{"var_type", "SNP"}, {"recal", "a"}, {"tranches_file", "t"}, {"foo", "1"}, {"vqslod_cutoff", "x"}},
       "Error: recal_mode: Unknown param foo\nError: recal_mode: Invalid vqslod_cutoff value x\n"},
      {{{"var_type", "MNP"}, {"recal", "a"}, {"tranches_file", "t"}},
       "Error: recal_mode: Invalid var_type value MNP\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    VqsrModel m("recal_mode");
    testing::internal::CaptureStderr();
    const bool ok = m.parse(c.params);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    // The return value and the text have to agree: parse succeeds exactly in the case that prints
    // nothing.
    EXPECT_EQ(ok, c.err.empty());
  }
}

TEST(VqsrModelText, FilterAtTrancheBoundaries) {
  TempDir dir;
  const std::string tranches = dir.file("t.tranches");
  testutil::writeFile(tranches, kTranches);
  // Builds a model from the tranches alone. The empty recal makes parse complain, so its result is
  // ignored and stderr is captured; recalPath is then cleared before load. Since insert keeps
  // existing keys, extra can add parameters but cannot replace the three defaults.
  auto model = [&](const std::map<std::string, std::string>& extra) {
    std::unique_ptr<VqsrModel> m(new VqsrModel("m"));
    std::map<std::string, std::string> p = {{"var_type", "SNP"}, {"recal", ""}, {"tranches_file", tranches}};
    p.insert(extra.begin(), extra.end());
    testing::internal::CaptureStderr();
    m->parse(p);
    m->recalPath.clear();
    m->load();
    testing::internal::GetCapturedStderr();
    return m;
  };
  struct Case {
    double lod;
    const char* at99;
    const char* at995;
  } cases[] = {
      {1.0, "PASS", "PASS"},
      {0.99, "VQSRTrancheSNP99.00to99.90", "PASS"},
      {-1.0, "VQSRTrancheSNP99.00to99.90", "PASS"},
      {-1.01, "VQSRTrancheSNP99.90to100.00", "VQSRTrancheSNP99.90to100.00"},
      {-3.0, "VQSRTrancheSNP99.90to100.00", "VQSRTrancheSNP99.90to100.00"},
      {-3.01, "VQSRTrancheSNP99.90to100.00+", "VQSRTrancheSNP99.90to100.00+"},
  };
  // Sensitivity 99 keeps the tranches with a target of at least 99, three of the four, and passes
  // scores from 1.0 up. Sensitivity 99.5 starts at the 99.90 tranche and passes from -1.0 up.
  // Lower bounds are inclusive, so -3.0 still belongs to the last tranche, while -3.01 gets its
  // name with a "+".
  auto m99 = model({{"sensitivity", "99"}});
  auto m995 = model({{"sensitivity", "99.5"}});
  ASSERT_EQ(m99->tranches.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lod);
    EXPECT_EQ(m99->filterFor(c.lod), c.at99);
    EXPECT_EQ(m995->filterFor(c.lod), c.at995);
  }
  // With neither a sensitivity nor a cutoff given, the model uses a cutoff of 0, and a score equal
  // to it passes.
  auto cut = model({});
  EXPECT_EQ(cut->filterFor(-0.01), "LOW_VQSLOD");
  EXPECT_EQ(cut->filterFor(0), "PASS");
  // The copy must carry the loaded tranches with it, as load is not called on it.
  auto clone = m99->clone();
  EXPECT_EQ(clone->filterFor(0.5), "VQSRTrancheSNP99.00to99.90");

  // Above every target: a warning, and the records pass.
  VqsrModel none("m");
  // parse refuses a sensitivity above 100, so the field is set by hand afterwards to get past the
  // last target. load then succeeds with a warning, and with no tranche left even -1e9 passes.
  testing::internal::CaptureStderr();
  none.parse({{"var_type", "SNP"}, {"recal", "x"}, {"tranches_file", tranches}, {"sensitivity", "100"}});
  none.sensitivity = 100.5;
  none.recalPath.clear();
  EXPECT_TRUE(none.load());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: no tranche in the tranches file " + tranches + "\n");
  EXPECT_EQ(none.filterFor(-1e9), "PASS");

  // The two thresholds exclude each other. The result of parse is not checked here; what matters
  // is that load returns false and that the message is printed once over both calls.
  VqsrModel both("b");
  testing::internal::CaptureStderr();
  both.parse({{"var_type", "SNP"}, {"recal", "x"}, {"tranches_file", tranches}, {"sensitivity", "99"},
              {"vqslod_cutoff", "1"}});
  both.recalPath.clear();
  EXPECT_FALSE(both.load());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: b: Cannot set both --sensitivity and --vqslod_cutoff\n");
}

// A FILTER line longer than one 4 KB read.
std::string longFilter() { return "##FILTER=<ID=Long,Description=\"" + std::string(5000, 'x') + "\">\n"; }

// Input files and command line shared by the whole-run tests. GoogleTest makes a new fixture
// object for each test, so SetUp writes the files anew and no test sees another's changes.
class ApplyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string contigs = "##contig=<ID=NC_016833.1,length=215774>\n##contig=<ID=NC_016823.1,length=5153>\n";
    // The records differ in what the tool must do with them: substitutions at 100, 200 and 500, a
    // deletion at 300, an ALT equal to REF at 400, old VQSLOD values at 500 and 600, and a second
    // contig. The long FILTER line has to survive being read in pieces.
    testutil::writeFile(dir_.file("calls.vcf"),
                        "##fileformat=VCFv4.2\n" + contigs +
                            "##FILTER=<ID=LowQual,Description=\"Low quality\">\n" +
                            longFilter() +
                            "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\n"
                            "##INFO=<ID=Z,Number=1,Type=Integer,Description=\"Z\">\n"
                            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                            "##source=test\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n"
                            "NC_016833.1\t100\t.\tA\tG\t50\t.\tQD=3\tGT\t0/1\n"
                            "NC_016833.1\t200\t.\tA\tC\t50\tLowQual\tQD=1\tGT\t0/1\n"
                            "NC_016833.1\t300\t.\tACG\tA\t50\tPASS\t.\tGT\t1/1\n"
                            "NC_016833.1\t400\t.\tA\tA\t50\t.\tZ=1;QD=2\tGT\t0/0\n"
                            "NC_016833.1\t500\t.\tC\tT\t50\t.\tVQSLOD=9;culprit=FS\tGT\t0/1\n"
                            "NC_016833.1\t600\t.\tC\tT\t50\t.\tVQSLOD=-9\tGT\t0/1\n"
                            "NC_016823.1\t10\t.\tG\tT\t50\t.\tQD=5\tGT\t0/1\n");
    calls_ = bgzip(dir_.file("calls.vcf"));
    const std::string recalHeader =
        "##fileformat=VCFv4.2\n" + contigs +
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
        "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">\n"
        "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"Positive\">\n"
        "##INFO=<ID=culprit,Number=1,Type=String,Description=\"The annotation\">\n"
        "##KelmaronCommandLine.VarCal=<ID=VarCal,Version=\"v\",Date=\"d\",CommandLine=\"varcal\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Two entries start at 100 and differ in END. The A>G call covers one base, so the entry with
    // END=100 and VQSLOD 2.5 must be chosen although the other comes first. Position 600 has no
    // entry at all.
    testutil::writeFile(dir_.file("snp.recal.vcf"),
                        recalHeader +
                            "NC_016833.1\t100\t.\tN\t<VQSR>\t.\t.\tEND=101;VQSLOD=0.5;culprit=QD\n"
                            "NC_016833.1\t100\t.\tN\t<VQSR>\t.\t.\tEND=100;VQSLOD=2.5;culprit=FS\n"
                            "NC_016833.1\t200\t.\tN\t<VQSR>\t.\t.\tEND=200;VQSLOD=4;culprit=QD\n"
                            "NC_016833.1\t500\t.\tN\t<VQSR>\t.\t.\tEND=500;POSITIVE_TRAIN_SITE;VQSLOD=-2;culprit=QD\n"
                            "NC_016823.1\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=-5;culprit=QD\n");
    snpRecal_ = bgzip(dir_.file("snp.recal.vcf"));
    // END is the last base of the reference allele: ACG at 300 covers 300 to 302.
    testutil::writeFile(dir_.file("indel.recal.vcf"),
                        recalHeader + "NC_016833.1\t300\t.\tN\t<VQSR>\t.\t.\tEND=302;VQSLOD=-1;culprit=SOR\n");
    indelRecal_ = bgzip(dir_.file("indel.recal.vcf"));
    tranches_ = dir_.file("snp.tranches");
    testutil::writeFile(tranches_, kTranches);
  }

  // Runs the tool on the shared calls with the test's options in between, as the output path has
  // to be the last argument. The status is returned unchecked, because some tests expect a
  // failure.
  CommandResult apply(std::vector<std::string> args, const std::string& out, int threads = 2) {
    std::vector<std::string> a = {testutil::driverExe(), "-t", std::to_string(threads), "-r",
                                  testutil::dataPath("ref.fa"), "--algo", "ApplyVarCal", "--vcf", calls_};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back(out);
    return testutil::run(a);
  }

  // Records without the header, which holds a command line entry with a date and so can differ
  // between runs that agree on every record.
  std::string body(const std::string& path) { return sh("bcftools view -H " + path).out; }

  TempDir dir_;
  std::string calls_, snpRecal_, indelRecal_, tranches_;
};

TEST_F(ApplyRun, TwoModelsFiltersAndHeader) {
  const std::string out = dir_.file("out.vcf.gz");
  CommandResult r = apply({"--vqsr_model", "var_type=SNP,recal=" + snpRecal_ + ",tranches_file=" + tranches_ +
                                               ",sensitivity=99",
                           "--vqsr_model", "var_type=INDEL,recal=" + indelRecal_ + ",tranches_file=" + tranches_ +
                                               ",vqslod_cutoff=0",
                           "--ignore_input_filters", "LowQual"},
                          out);
  ASSERT_EQ(r.status, 0) << r.err;
  // The order of the redirections matters: stderr goes to the captured stream first and only then
  // is stdout dropped, so the text compared is bcftools' warnings alone.
  EXPECT_EQ(sh("bcftools view " + out + " 2>&1 >/dev/null").out, "");
  // 500 gets the new score -2 in place of its old 9, and the old culprit is replaced as well. 600
  // has no recalibration entry and is judged by its own -9, below the lowest bound of -3. 300
  // falls under the INDEL model's cutoff of 0. 400 fits neither model and stays as it was. At 200
  // the ignored LowQual is kept and PASS is added to it.
  EXPECT_EQ(sh("bcftools query -f '%POS\\t%FILTER\\t%INFO\\n' " + out).out,
            "100\tPASS\tQD=3;VQSLOD=2.5;culprit=FS\n"
            "200\tLowQual;PASS\tQD=1;VQSLOD=4;culprit=QD\n"
            "300\tLOW_VQSLOD\tVQSLOD=-1;culprit=SOR\n"
            "400\t.\tZ=1;QD=2\n"
            "500\tVQSRTrancheSNP99.90to100.00\tPOSITIVE_TRAIN_SITE;VQSLOD=-2;culprit=QD\n"
            "600\tVQSRTrancheSNP99.90to100.00+\tVQSLOD=-9\n"
            "10\tVQSRTrancheSNP99.90to100.00+\tQD=5;VQSLOD=-5;culprit=QD\n");
  // Header: FILTER lines in ID order after the input's other lines, the
  // recalibration's command line and ours just above #CHROM.
  const std::string header = sh("zcat " + out + " | grep '^#'").out;
  // The order is by character code, so LOW_VQSLOD comes before Long, and Long before LowQual. The
  // description of a tranche gives its own lower bound and that of the stricter one before it: -1
  // <= x < 1.
  EXPECT_NE(header.find("##source=test\n##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.000000\">\n" + longFilter() +
                        "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                        "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n"
                        "##FILTER=<ID=VQSRTrancheSNP99.00to99.90,Description=\"Truth sensitivity tranche level for "
                        "SNP model at VQS Lod: -1.000000 <= x < 1.000000\">\n"),
            std::string::npos)
      << header;
  // The comma after the ID keeps the search from matching the longer name that ends in "+".
  EXPECT_NE(header.find("##FILTER=<ID=VQSRTrancheSNP99.90to100.00,"), std::string::npos);
  EXPECT_LT(header.find("##FILTER=<ID=VQSRTrancheSNP99.90to100.00,"),
            header.find("##FILTER=<ID=VQSRTrancheSNP99.90to100.00+,"));
  EXPECT_NE(header.find("##INFO=<ID=culprit,Number=1,Type=String,Description=\"The annotation\">\n"),
            std::string::npos);
  const size_t own = header.find("##KelmaronCommandLine.ApplyVarCal=<ID=ApplyVarCal,Version=\"kelmaron-genomics-"
                                 "201808.03\",Date=\"");
  ASSERT_NE(own, std::string::npos);
  EXPECT_LT(header.find("##KelmaronCommandLine.VarCal=<ID=VarCal"), own);
  // The first #CHROM after our line must start right after that line's newline, so nothing can
  // stand between them.
  EXPECT_EQ(header.find("#CHROM", own), header.find('\n', own) + 1);
  // A region query needs an index beside the output, so this fails if the run wrote none.
  sh("tabix " + out + " NC_016823.1:1-20");

  // LowQual not ignored: written unrecalibrated. Same output at any thread
  // count and step size.
  const std::string single = dir_.file("single.vcf.gz");
  ASSERT_EQ(apply({"--recal", snpRecal_, "--tranches_file", tranches_, "--sensitivity", "99"}, single, 1).status, 0);
  // This run has only the SNP model, so the deletion at 300 keeps the PASS it came with.
  EXPECT_EQ(sh("bcftools query -f '%POS\\t%FILTER\\n' " + single + " | head -3").out,
            "100\tPASS\n200\tLowQual\n300\tPASS\n");
  const std::string eight = dir_.file("eight.vcf.gz");
  ASSERT_EQ(apply({"--recal", snpRecal_, "--tranches_file", tranches_, "--sensitivity", "99"}, eight, 8).status, 0);
  EXPECT_EQ(body(single), body(eight));
}

// A tranches file whose filterName is no FILTER ID of its own ("PASS" would
// pass what the tranche filters) is refused before anything is written.
TEST_F(ApplyRun, TrancheNamesThatAreNoFilterIdAreRefused) {
  for (const std::string name : {"PASS", ".", "A;B", "A>B", "A B"}) {
    SCOPED_TRACE(name);
    std::string text = kTranches;
    const std::string old = "VQSRTrancheSNP99.90to100.00";
    text.replace(text.find(old), old.size(), name);
    const std::string tranches = dir_.file("bad.tranches"), out = dir_.file("bad.vcf.gz");
    testutil::writeFile(tranches, text);
    CommandResult r = apply({"--recal", snpRecal_, "--tranches_file", tranches, "--sensitivity", "99"}, out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unsupported filterName '" + name + "' in tranche file " + tranches + ", line 7: "),
              std::string::npos)
        << r.err;
    // The output file must not exist at all. The path is the same for all names, so a file left by
    // one round would also fail the next ones.
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
  // '=' and quotes may stand in an ID: the header declares it and bcftools
  // reads the output without a word.
  const std::string name = "QD=2\"x'y";
  std::string text = kTranches;
  const std::string old = "VQSRTrancheSNP99.90to100.00";
  text.replace(text.find(old), old.size(), name);
  const std::string tranches = dir_.file("eq.tranches"), out = dir_.file("eq.vcf.gz");
  testutil::writeFile(tranches, text);
  ASSERT_EQ(apply({"--recal", snpRecal_, "--tranches_file", tranches, "--sensitivity", "99"}, out).status, 0);
  EXPECT_NE(sh("bcftools view -h " + out).out.find("##FILTER=<ID=" + name + ","), std::string::npos);
  EXPECT_EQ(sh("bcftools view " + out + " 2>&1 >/dev/null").out, "");
}

// Covers options that are wrong together as well as alone. BOTH includes SNP, so it conflicts with
// an SNP model just as a second SNP model does. The model files a and b in these cases are not
// created, so the option errors have to be reported without them.
TEST_F(ApplyRun, OptionErrors) {
  const std::string out = dir_.file("o.vcf.gz");
  const std::string snp = "var_type=SNP,recal=" + snpRecal_ + ",tranches_file=" + tranches_;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--vqsr_model", snp, "--vqsr_model", snp}, "Error: ApplyVarCal: Duplicated vqsr model for var_type SNP\n"},
      {{"--vqsr_model", snp, "--vqsr_model", "var_type=BOTH,recal=a,tranches_file=b"},
       "Error: ApplyVarCal: vqsr model for var_type BOTH is conflicting with some other vqsr model var_type SNP\n"},
      {{"--vqsr_model", snp, "--sensitivity", "99"},
       "Error: ApplyVarCal: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, "
       "vqslod_cutoff] are exclusive\n"},
      {{"--vqsr_model", "var_type=SNP,recal=a"},
       "Error: recal_mode: Missing param tranches_file\nError: ApplyVarCal: Failed to parse recal model "
       "\"var_type=SNP,recal=a\"\n"},
      // An empty file name is refused as such.
      {{"--recal", "", "--tranches_file", tranches_}, "Error: ApplyVarCal: --recal was given an empty value\n"},
      {{"--bogus", "x"}, "ApplyVarCal: unknown option\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    CommandResult r = apply(c.args, out);
    EXPECT_EQ(r.status, 1);
    // Searches for the message within stderr instead of comparing the whole, as the driver may
    // print other lines around it.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The help text is expected on stderr, and the trailing "Options" line ties the usage to the
  // list that follows it.
  CommandResult help = testutil::run({testutil::driverExe(), "--help", "algo", "ApplyVarCal"});
  EXPECT_NE(help.err.find("Usage for ApplyVarCal:\n  driver -r reference.fasta [driver_options] \\\n"
                          "         --algo ApplyVarCal --vcf input.vcf --var_type SNP \\\n"
                          "         --recal recal.vcf --sensitivity 99 \\\n"
                          "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n"
                          "Options for ApplyVarCal:\n"),
            std::string::npos)
      << help.err;
}

}  // namespace
