// A run refused while it is being set up leaves nothing behind, whichever
// algorithm it names: no output, no temporary file, and a file that was at
// the output path is left as it was. Every algorithm the driver registers is
// built from a valid segment and then refused (an unknown algorithm after
// it), so an output opened in place by a constructor shows; an algorithm
// without a case here fails the test until it gets one.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "model/ModelFixtures.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

// The algorithms of the driver, as its start-up registers them.
std::vector<std::string> registeredAlgorithms() {
  CommandResult r = testutil::run({DRIVER_STARTUP_DUMP_EXE});
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::string> names;
  std::istringstream in(r.out);
  std::string kind, name, rest;
  while (in >> kind >> name && std::getline(in, rest))
    if (kind == "algo") names.push_back(name);
  return names;
}

std::string listing(const std::string& dir) { return testutil::runShell("ls -A " + dir).out; }

// Inputs the segments name, made once.
class SetupRefusal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string ref = testutil::dataPath("ref.fa"), bam = testutil::dataPath("sample.bam");
    // A Picard interval list and a BED with target names, over the reference.
    std::string header = "@HD\tVN:1.6\n", list, bed, contigs;
    std::istringstream fai(testutil::readFile(ref + ".fai"));
    std::string contig, length, rest;
    for (int n = 0; fai >> contig >> length && std::getline(fai, rest); ++n) {
      header += "@SQ\tSN:" + contig + "\tLN:" + length + "\n";
      list += contig + "\t101\t600\t+\tt" + std::to_string(n) + "\n";
      bed += contig + "\t100\t600\tt" + std::to_string(n) + "\n";
      contigs += "##contig=<ID=" + contig + ",length=" + length + ">\n";
    }
    testutil::writeFile(file("targets.interval_list"), header + list);
    testutil::writeFile(file("targets.bed"), bed);
    // Calls with the fields the random-forest model reads.
    testutil::writeFile(file("calls.vcf"),
                        "##fileformat=VCFv4.2\n" + contigs +
                            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n"
                            "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
                            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsmall1\n" +
                            contig + "\t10\t.\tA\tC\t50\tPASS\tDP=9;AF=0.5\tGT\t0/1\n");
    // Population frequencies, for the contamination estimate.
    testutil::writeFile(file("pop.vcf"), "##fileformat=VCFv4.2\n" + contigs +
                                             "##INFO=<ID=CEU,Number=.,Type=String,Description=\"CEU\">\n"
                                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                             contig + "\t10\t.\tA\tC\t.\t.\tCEU={A=0.7,C=0.3}\n");
    CommandResult r = testutil::runShell("bgzip -f " + file("calls.vcf") + " && tabix -p vcf " + file("calls.vcf.gz") +
                                         " && bgzip -f " + file("pop.vcf") + " && tabix -p vcf " + file("pop.vcf.gz"));
    ASSERT_EQ(0, r.status) << r.err;
    // Duplicate scores of the reads, for the second pass of duplicate marking.
    r = testutil::run({testutil::driverExe(), "-r", ref, "-i", bam, "--algo", "LocusCollector", "--fun",
                                     "score_info", file("score.txt.gz")});
    ASSERT_EQ(0, r.status) << r.err;
    makeTNModel(file("tn.model"));
    packDnaModel(file("dna.model"));
    testutil::writeFile(file("script.py"), "class Algo:\n    def __init__(self, ctx, *args):\n        pass\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  static TempDir* dir_;
};

TempDir* SetupRefusal::dir_ = nullptr;

struct Case {
  std::vector<std::string> args;  // the segment after the name; OUT stands for the output
  std::string out = "out.txt";    // the output's name
  std::string refusal = "Unknown algo NoSuchAlgo\n";
};

TEST_F(SetupRefusal, LeavesNoFileWhateverTheAlgorithm) {
  const std::string truth = testutil::dataPath("truth.vcf.gz");
  const std::string vcfOut = "out.vcf.gz", bamOut = "out.bam";
  const std::string trainParams = file("train.json");
  const std::map<std::string, std::vector<Case>> cases = {
      {"AlignmentStat", {{{"OUT"}}}},
      {"ApplyVarCal", {{{"--vcf", truth, "--recal", file("none.recal"), "--tranches_file", file("none.tranches"), "OUT"},
                        vcfOut}}},
      {"BaseDistributionByCycle", {{{"OUT"}}}},
      {"CNV", {{{"--target", file("targets.bed"), "--create_pon", "OUT"}, "out.h5"}}},
      {"CollectVCMetrics",
       {{{"-d", truth, "-v", truth, "OUT"}},
        // The metric files were created before the dbSNP file was asked for.
        {{"-v", truth, "OUT"}, "out.txt", "CollectVCMetrics: no reference dbSNP file"}}},
      {"ContaminationAssessment", {{{"--pop_vcf", file("pop.vcf.gz"), "--genotype_vcf", truth, "OUT"}}}},
      {"CoverageMetrics", {{{"OUT"}}}},
      {"DNAModelApply", {{{"-m", file("dna.model"), "-v", truth, "OUT"}, vcfOut}}},
      {"Dedup", {{{"--score_info", file("score.txt.gz"), "--metrics", "OUT.metrics", "OUT"}, bamOut}}},
      {"GCBias", {{{"--summary", "OUT.summary", "OUT"}}}},
      {"GVCFtyper", {{{"-v", truth, "OUT"}, vcfOut}}},
      {"Genotyper", {{{"OUT"}, vcfOut}}},
      {"Haplotyper", {{{"OUT"}, vcfOut}}},
      {"HsMetricAlgo",
       {{{"--targets_list", file("targets.interval_list"), "--baits_list", file("targets.interval_list"), "OUT"}},
        // The lists are read after the metrics file was created.
        {{"--targets_list", file("targets.bed"), "--baits_list", file("targets.bed"), "OUT"}, "out.txt",
         "HsMetricAlgo: invalid interval list file"}}},
      {"InsertSizeMetricAlgo", {{{"OUT"}}}},
      {"LocusCollector", {{{"--fun", "score_info", "OUT"}, "out.txt.gz"}}},
      {"MeanQualityByCycle", {{{"OUT"}}}},
      {"Ondrisk", {{{"--tumor_sample", "small1", "OUT"}, vcfOut}}},
      {"Pelidrax", {{{"OUT"}, vcfOut}}},
      // The script writes what it likes; the run has no output of its own.
      {"Python", {{{file("script.py"), "Algo"}}}},
      {"QualCal", {{{"OUT"}, "out.table"}}},
      {"QualDistribution", {{{"OUT"}}}},
      {"QualityYield", {{{"OUT"}}}},
      {"RNASplitReadsAtJunction", {{{"OUT"}, bamOut}}},
      {"ReadWriter", {{{"OUT"}, bamOut}}},
      {"Realigner", {{{"OUT"}, bamOut}}},
      {"SVSolver", {{{"-v", truth, "OUT"}, vcfOut}}},
      {"SequenceArtifactMetricsAlgo", {{{"OUT"}}}},
      {"TNModelApply", {{{"-m", file("tn.model"), "-v", file("calls.vcf.gz"), "OUT"}, vcfOut}}},
      {"TNModelTrain", {{{"-p", trainParams}, "out.model"}}},
      {"TNhaplotyper", {{{"--tumor_sample", "small1", "OUT"}, vcfOut}}},
      {"TNhaplotyper2", {{{"--tumor_sample", "small1", "OUT"}, vcfOut}}},
      {"TNsnv", {{{"--tumor_sample", "small1", "OUT"}, vcfOut}}},
      {"TNsv", {{{"--tumor_sample", "small1", "OUT"}}}},
      {"VarCal", {{{"--vcf", truth, "--tranches_file", "OUT.tranches", "--resource", truth, "--resource_param",
                    "truth,known=false,training=true,truth=true,prior=15", "--annotation", "QD", "OUT"},
                   "out.recal"}}},
      {"VariantEvaluator", {{{"--eval", truth, "OUT"}}}},
      {"WgsMetricsAlgo", {{{"OUT"}}}},
      // A tumour-normal pair with its tangent normal and copy-number calls is
      // more than this data holds: refused on its own set-up.
      {"TNcnv", {{{"--tumor_sample", "small1", "--normal_sample", "N", "OUT"}, "out.tsv",
                  "TNcnv: missing interval list or bed file."}}},
  };

  const std::vector<std::string> names = registeredAlgorithms();
  ASSERT_GT(names.size(), 30u);
  for (const std::string& name : names) {
    auto it = cases.find(name);
    if (it == cases.end()) {
      ADD_FAILURE() << "no set-up case for the algorithm " << name << ": add one to this table";
      continue;
    }
    for (const Case& c : it->second) {
      TempDir work, scratch;
      const std::string out = work.file(c.out);
      SCOPED_TRACE(name + " " + c.refusal);
      std::string command = "TMPDIR=" + scratch.path() + " " + testutil::driverExe() + " -r " +
                            testutil::dataPath("ref.fa") + " -i " + testutil::dataPath("sample.bam") + " --algo " +
                            name;
      for (const std::string& a : c.args) {
        std::string arg = a;
        for (size_t at; (at = arg.find("OUT")) != std::string::npos;) arg.replace(at, 3, out);
        command += " '" + arg + "'";
      }
      command += " --algo NoSuchAlgo";
      // The training parameters name its output.
      testutil::writeFile(trainParams, "{\"TruthVCF\":\"" + truth + "\",\"InputVCF\":\"" + truth +
                                           "\",\"Model_Params_File\":\"" + out + "\",\"Features\":\"QUAL\"}");
      testutil::writeFile(out, "earlier");
      CommandResult r = testutil::runShell(command);
      EXPECT_EQ(1, r.status) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.refusal)) << r.err;
      EXPECT_EQ(c.out + "\n", listing(work.path()));
      EXPECT_EQ("earlier", testutil::readFile(out));
      EXPECT_EQ("", listing(scratch.path()));
    }
  }
}

}  // namespace
