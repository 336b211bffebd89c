// VarCal end to end on a synthetic call set: the recalibration VCF read by
// bcftools and tabix, separation of good and bad sites, determinism, the
// plot and tranches files and the failures of the finishing step.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

const char kVarCalRunPython[] = "/usr/bin/python3";

std::string varCalRunOracle(const std::string& name) {
  return std::string(DRIVER_SOURCE_DIR) + "/tests/algo/varcal/oracles/" + name;
}

CommandResult varCalRunSh(const std::string& command) {
  CommandResult r = testutil::runShell(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r;
}

std::string varCalRunBgzip(const std::string& plain) {
  varCalRunSh("bgzip -f " + plain + " && tabix -f -p vcf " + plain + ".gz");
  return plain + ".gz";
}

int countLines(const std::string& text, const std::string& prefix) {
  int n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    at = end + 1;
  }
  return n;
}

class VarCalRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    varCalRunSh(std::string(kVarCalRunPython) + " " + varCalRunOracle("synthetic_calls.py") + " " + dir_->path() + " 2000 17");
    calls_ = new std::string(varCalRunBgzip(dir_->file("calls.vcf")));
    resource_ = new std::string(varCalRunBgzip(dir_->file("resource.vcf")));
  }
  static void TearDownTestSuite() {
    delete calls_;
    delete resource_;
    delete dir_;
  }

  // VarCal on the synthetic calls; outputs named after tag.
  CommandResult varcal(const std::string& tag, std::vector<std::string> extra, const std::string& calls = *calls_,
                       int threads = 2) {
    std::vector<std::string> a = {testutil::driverExe(), "-t", std::to_string(threads), "-r",
                                  testutil::dataPath("ref.fa"), "--algo", "VarCal", "--vcf", calls, "--resource",
                                  *resource_, "--resource_param", "res,known=true,training=true,truth=true,prior=15",
                                  "--tranches_file", dir_->file(tag + ".tranches"), "--plot_file",
                                  dir_->file(tag + ".plot")};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(dir_->file(tag + ".recal.vcf.gz"));
    return testutil::run(a);
  }

  static TempDir* dir_;
  static std::string* calls_;
  static std::string* resource_;
};

TempDir* VarCalRun::dir_ = nullptr;
std::string* VarCalRun::calls_ = nullptr;
std::string* VarCalRun::resource_ = nullptr;

TEST_F(VarCalRun, SeparatesGoodFromBadAndWritesReadableFiles) {
  const std::vector<std::string> ann = {"--annotation", "QD", "--annotation", "FS", "--annotation", "SOR",
                                        "--max_gaussians", "4"};
  CommandResult r = varcal("a", ann);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* counter : {"vqsr::recalibrate", "vqsr::normalizeData", "vqsr::trainGoodModel",
                              "vqsr::trainBadModel", "vqsr::createTranches"})
    EXPECT_NE(r.err.find(counter), std::string::npos) << counter;
  const std::string recal = dir_->file("a.recal.vcf.gz");
  CommandResult view = varCalRunSh("bcftools view " + recal + " > /dev/null");
  EXPECT_EQ(view.err, "");
  // One record per SNP (every 40th site is an insertion).
  EXPECT_EQ(varCalRunSh("bcftools view -H " + recal + " | wc -l").out, "1950\n");
  EXPECT_EQ(varCalRunSh("tabix " + recal + " NC_016833.1:1000-1099 | cut -f 1-7").out,
            "NC_016833.1\t1000\t.\tN\t<VQSR>\t.\t.\nNC_016833.1\t1050\t.\tN\t<VQSR>\t.\t.\n");

  varCalRunSh("bcftools query -f '%POS\\t%INFO/VQSLOD\\n' " + recal + " > " + dir_->file("lod.tsv"));
  const double auc = std::stod(
      varCalRunSh(std::string(kVarCalRunPython) + " " + varCalRunOracle("auc.py") + " " + dir_->file("labels.tsv") + " " + dir_->file("lod.tsv"))
          .out);
  std::printf("synthetic separation AUC: %.4f\n", auc);
  EXPECT_GE(auc, 0.95);

  // Header lines and record layout.
  const std::string text = varCalRunSh("zcat " + recal).out;
  EXPECT_NE(text.find("##fileformat=VCFv4.2\n##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the "
                      "interval\">\n##INFO=<ID=NEGATIVE_TRAIN_SITE,"),
            std::string::npos);
  EXPECT_NE(text.find("##contig=<ID=NC_016833.1,length=215774,assembly=unknown>\n"), std::string::npos);
  EXPECT_NE(text.find("##KelmaronCommandLine.VarCal=<ID=VarCal,Version=\"kelmaron-genomics-201808.03\",Date=\""),
            std::string::npos);
  EXPECT_NE(text.find("\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"), std::string::npos);
  EXPECT_NE(text.find(";NEGATIVE_TRAIN_SITE;POSITIVE_TRAIN_SITE;VQSLOD="), std::string::npos);

  // Three annotations: six plot blocks.
  const std::string plot = testutil::readFile(dir_->file("a.plot"));
  EXPECT_EQ(countLines(plot, "#"), 6);
  EXPECT_EQ(countLines(plot, "#SNP_vqsr_simu_0_1"), 1);

  // Same files for another thread count (the header date aside).
  ASSERT_EQ(varcal("b", ann, *calls_, 8).status, 0);
  EXPECT_EQ(testutil::readFile(dir_->file("a.tranches")), testutil::readFile(dir_->file("b.tranches")));
  EXPECT_EQ(plot, testutil::readFile(dir_->file("b.plot")));
  EXPECT_EQ(varCalRunSh("zcat " + recal + " | grep -v Date=").out,
            varCalRunSh("zcat " + dir_->file("b.recal.vcf.gz") + " | grep -v Date=").out);
}

TEST_F(VarCalRun, FileShapesAndFailures) {
  // One annotation: an empty plot file; plot_simu_steps 2: nine grid lines.
  ASSERT_EQ(varcal("one", {"--annotation", "QD", "--max_gaussians", "2"}).status, 0);
  EXPECT_EQ(testutil::readFile(dir_->file("one.plot")), "");
  ASSERT_EQ(varcal("grid", {"--annotation", "QD", "--annotation", "SOR", "--max_gaussians", "2",
                            "--plot_simu_steps", "2"})
                .status,
            0);
  const std::string plot = testutil::readFile(dir_->file("grid.plot"));
  const size_t simu = plot.find("#SNP_vqsr_simu_0_1\n");
  ASSERT_NE(simu, std::string::npos);
  EXPECT_EQ(countLines(plot.substr(simu), ""), 2 + 9);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--annotation", "QD", "--annotation", "DP"},
       "There is no training data for annotation DP for var_type SNP. Please remove DP from annotations"},
      {{"--annotation", "QD", "--bad_lod_thresh", "-1e9"}, "VarCal: model training failed: no site scores below "
                                                           "--bad_lod_thresh -1e+09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    CommandResult r = varcal("fail", c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Nothing is left behind, not even the plot file made before training.
    EXPECT_NE(access(dir_->file("fail.plot").c_str(), F_OK), 0);
    EXPECT_NE(access(dir_->file("fail.recal.vcf.gz").c_str(), F_OK), 0);
  }
}

// MQ 60 at 98% of the sites, all of the training ones: the mixture cannot
// fit an annotation with no spread over the training sites (it scored other values without bound,
// VQSLOD infinite or about 1e5). It is left out with a warning naming it,
// the recalibration runs on the others, and every VQSLOD is a finite
// number; with nothing else to fit the run is refused.
TEST_F(VarCalRun, AnAnnotationWithoutSpreadIsLeftOut) {
  const std::string plain = dir_->file("mq60.vcf");
  varCalRunSh("zcat " + *calls_ + " | awk 'BEGIN{OFS=\"\\t\"} /^##INFO=<ID=QD/{print \"##INFO=<ID=MQ,Number=1,Type=Float,"
     "Description=\\\"MQ\\\">\"} /^#/{print; next} {$8 = ($8 == \".\" ? \"\" : $8 \";\") \"MQ=\" (NR % 60 == 0 ? 40 + NR % 17 : 60); print}' > " +
     plain);
  const std::string calls = varCalRunBgzip(plain);
  CommandResult r = varcal("mq60", {"--annotation", "QD", "--annotation", "FS", "--annotation", "MQ"}, calls);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("VarCal: warning: annotation MQ is left out of the model: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("% of its 704 training values are 60, too little spread to fit\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("annotation QD is left out"), std::string::npos) << r.err;
  const std::string lods = varCalRunSh("bcftools query -f '%INFO/VQSLOD\\n' " + dir_->file("mq60.recal.vcf.gz")).out;
  ASSERT_FALSE(lods.empty());
  size_t count = 0;
  for (size_t at = 0; at < lods.size();) {
    const size_t end = lods.find('\n', at);
    const std::string text = lods.substr(at, end - at);
    const double v = std::strtod(text.c_str(), nullptr);
    EXPECT_TRUE(std::isfinite(v) && std::fabs(v) < 1e4) << text;
    ++count;
    at = end + 1;
  }
  EXPECT_EQ(count, 1950u);
  // MQ alone: nothing left to fit.
  r = varcal("mqonly", {"--annotation", "MQ"}, calls);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("VarCal: no annotation has the spread to fit a model (MQ)"), std::string::npos) << r.err;
}

TEST_F(VarCalRun, EdgeCaseCallSets) {
  const char kHeader[] =
      "##fileformat=VCFv4.2\n##contig=<ID=NC_016833.1,length=215774>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  // Only filtered records: an empty data set.
  testutil::writeFile(dir_->file("empty.vcf"),
                      std::string(kHeader) + "NC_016833.1\t100\t.\tA\tG\t5\tLowQual\tQD=1\n");
  CommandResult r = varcal("empty", {"--annotation", "QD"}, varCalRunBgzip(dir_->file("empty.vcf")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("could not find training data. Skip the recalibration.\n"), std::string::npos);
  EXPECT_NE(r.err.find("no tranche written"), std::string::npos);
  EXPECT_EQ(varCalRunSh("bcftools view -H " + dir_->file("empty.recal.vcf.gz") + " | wc -l").out, "0\n");
  varCalRunSh("tabix " + dir_->file("empty.recal.vcf.gz") + " NC_016833.1:1-10");
  EXPECT_EQ(testutil::readFile(dir_->file("empty.tranches")),
            "# Variant quality score tranches file\n# Version number 5\n"
            "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
            "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");

  // One training site: constant training data.
  const std::string trainingPos = varCalRunSh("zcat " + *resource_ + " | grep -v '^#' | head -1 | cut -f 2").out;
  testutil::writeFile(dir_->file("one.vcf"), std::string(kHeader) +
                                                 "NC_016833.1\t100\t.\tACG\tA\t5\t.\tQD=1\n"
                                                 "NC_016833.1\t" + trainingPos.substr(0, trainingPos.size() - 1) +
                                                 "\t.\tA\tG\t5\t.\tQD=2\n");
  r = varcal("const", {"--annotation", "QD", "--var_type", "BOTH"}, varCalRunBgzip(dir_->file("one.vcf")));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Training data is constant for annotation QD for var_tpe BOTH. Please remove QD from "
                       "annotations"),
            std::string::npos)
      << r.err;

  // MQ above --max_mq becomes missing, with a warning.
  testutil::writeFile(dir_->file("mq.vcf"), std::string(kHeader) +
                                                "NC_016833.1\t100\t.\tA\tG\t5\t.\tMQ=70\n"
                                                "NC_016833.1\t200\t.\tA\tG\t5\t.\tMQ=60\n");
  r = varcal("mq", {"--annotation", "MQ", "--max_mq", "60"}, varCalRunBgzip(dir_->file("mq.vcf")));
  EXPECT_NE(r.err.find("maximum values of MQ in the vcf files is 70.000000, bigger than --max_mq 60.000000\n"),
            std::string::npos)
      << r.err;
}

// A damaged index of the call set ends the run at set-up: the end of its
// first bin's first chunk lies beyond the data file.
TEST_F(VarCalRun, DamagedIndexOfTheCallSet) {
  const std::string calls = dir_->file("damaged.vcf.gz");
  varCalRunSh("cp " + *calls_ + " " + calls);
  std::string tbi = varCalRunSh("gzip -dc " + *calls_ + ".tbi").out;
  // Header (8 int32), names, then the first contig's bin count, first bin
  // and chunk count, and its first chunk's begin and end.
  int32_t names = 0;
  std::memcpy(&names, tbi.data() + 32, 4);
  const size_t chunkEnd = 36 + size_t(names) + 4 + 8 + 8;
  ASSERT_LT(chunkEnd + 8, tbi.size());
  const uint64_t beyond = uint64_t(1) << 50;
  std::memcpy(&tbi[chunkEnd], &beyond, 8);
  testutil::writeFile(dir_->file("damaged.tbi"), tbi);
  varCalRunSh("bgzip -c " + dir_->file("damaged.tbi") + " > " + calls + ".tbi");
  CommandResult r = varcal("damaged", {"--annotation", "QD"}, calls);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Failed to load index for " + calls), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed to load indices from tabix file " + calls + ".tbi: "), std::string::npos) << r.err;
}

// A record of the call set whose QUAL is not a number ends the run naming
// the file and the record, with status 1.
TEST_F(VarCalRun, DamagedRecordOfTheCallSet) {
  const std::string text = varCalRunSh("zcat " + *calls_).out;
  const size_t line = text.find("\nNC_016833.1\t1100\t");
  ASSERT_NE(line, std::string::npos);
  size_t qual = line + 1;
  for (int tabs = 0; tabs < 5; ++tabs) qual = text.find('\t', qual) + 1;
  std::string damaged = text;
  damaged.insert(qual, "x");
  testutil::writeFile(dir_->file("badline.vcf"), damaged);
  const std::string calls = varCalRunBgzip(dir_->file("badline.vcf"));
  CommandResult r = varcal("badline", {"--annotation", "QD"}, calls);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Corrupted vcf file " + calls +
                       ": the record at NC_016833.1:1100 has a QUAL that is not a number"),
            std::string::npos)
      << r.err;
}

// --iter_for_marginal 0 draws nothing for a missing annotation: a call set
// whose sites carry every annotation recalibrates and plots as with the
// default; one that lacks an annotation at a site is refused, naming the
// option, the site and the annotation, and so is a plot of more than two
// annotations, whose grid points lack the others; nothing is written.
TEST_F(VarCalRun, NoMarginalDrawsRunUntilASiteLacksAnAnnotation) {
  const std::vector<std::string> ann = {"--annotation", "QD", "--annotation", "SOR", "--max_gaussians", "4"};
  const std::string complete = dir_->file("complete.vcf");
  varCalRunSh("zcat " + *calls_ + " | awk '/^#/ || (/QD=/ && /FS=/ && /SOR=/)' > " + complete);
  const std::string calls = varCalRunBgzip(complete);
  auto with = [&ann](std::vector<std::string> more) {
    more.insert(more.begin(), ann.begin(), ann.end());
    return more;
  };
  ASSERT_EQ(varcal("draws20", ann, calls).status, 0);
  CommandResult r = varcal("draws0", with({"--iter_for_marginal", "0"}), calls);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* file : {".tranches", ".plot"})
    EXPECT_EQ(testutil::readFile(dir_->file(std::string("draws0") + file)),
              testutil::readFile(dir_->file(std::string("draws20") + file)))
        << file;
  EXPECT_EQ(varCalRunSh("zcat " + dir_->file("draws0.recal.vcf.gz") + " | grep -v Date=").out,
            varCalRunSh("zcat " + dir_->file("draws20.recal.vcf.gz") + " | grep -v Date=").out);

  auto nothingWritten = [&]() {
    for (const char* file : {"nodraw.plot", "nodraw.recal.vcf.gz", "nodraw.tranches"})
      EXPECT_NE(access(dir_->file(file).c_str(), F_OK), 0) << file;
  };
  for (const char* draws : {"0", "-3"}) {
    SCOPED_TRACE(draws);
    r = varcal("nodraw", with({"--iter_for_marginal", draws}));
    EXPECT_EQ(r.status, 1);
    const std::string head = std::string("VarCal: --iter_for_marginal ") + draws +
                             " draws no value for a missing annotation, and the site NC_016833.1:";
    const size_t at = r.err.find(head);
    ASSERT_NE(at, std::string::npos) << r.err;
    const size_t lacks = r.err.find(" lacks ", at), colon = r.err.find(':', lacks);
    ASSERT_NE(colon, std::string::npos) << r.err;
    const std::string pos = r.err.substr(at + head.size(), lacks - at - head.size());
    const std::string key = r.err.substr(lacks + 7, colon - lacks - 7);
    EXPECT_NE(r.err.find(": give --iter_for_marginal 1 or more (default 20), or leave " + key +
                         " out of --annotation\n"),
              std::string::npos)
        << r.err;
    // The site named has no value of the annotation named.
    EXPECT_EQ(varCalRunSh("bcftools query -f '%POS %INFO/" + key + "\\n' " + *calls_ + " | awk '$1 == " + pos + "'").out,
              pos + " .\n");
    nothingWritten();
  }
  r = varcal("nodraw", {"--annotation", "QD", "--annotation", "FS", "--annotation", "SOR", "--iter_for_marginal", "0"},
             calls);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("VarCal: --iter_for_marginal 0 draws no value for a missing annotation, and the points of the "
                       "plot file's grid lack all but two of the 3 annotations: give --iter_for_marginal 1 or more "
                       "(default 20), or leave out --plot_file\n"),
            std::string::npos)
      << r.err;
  nothingWritten();
}

// The model's components and the plot's grid are bounded by the memory they
// need with the data at hand: past the budget the run is refused, naming the
// option and the memory, with nothing written.
TEST_F(VarCalRun, ModelAndPlotSizesPastTheMemoryBudgetAreRefused) {
  const std::string budget = " of memory, more than the 4096 MB it may take; lower --";
  struct Case {
    std::vector<std::string> args;
    std::string head, fix;
  } cases[] = {
      {{"--plot_simu_steps", "10000"},
       "VarCal: --plot_simu_steps 10000 makes a plot grid of 100020001 points over 2 annotations that needs ",
       "plot_simu_steps."},
      // 216 bytes a point, its record and the heap blocks of its values and
      // flags: 4458 fits.
      {{"--plot_simu_steps", "4459"},
       "VarCal: --plot_simu_steps 4459 makes a plot grid of 1.98916e+07 points over 2 annotations that needs 4098 MB",
       "plot_simu_steps."},
      {{"--max_gaussians", "1000000"},
       "VarCal: --max_gaussians 1000000 makes a model of 1000000 components over ", "max_gaussians."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    std::vector<std::string> args = {"--annotation", "QD", "--annotation", "SOR"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = varcal("big", args);
    EXPECT_EQ(r.status, 1);
    const size_t at = r.err.find(c.head);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(budget + c.fix + "\n", at), std::string::npos) << r.err;
    for (const char* file : {"big.plot", "big.recal.vcf.gz", "big.tranches"})
      EXPECT_NE(access(dir_->file(file).c_str(), F_OK), 0) << file;
  }
}

}  // namespace
