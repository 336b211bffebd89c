// "DNAModelApply" end to end: its checks and messages, the output header,
// the feature rows (by hand and against an independent python
// recomputation), the verdicts and the written records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ModelFixtures.h"
#include "TestUtil.h"
#include "algo/model/DNAModelFeatures.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

// Runs the driver as a child process on small VCF files and compares its error text, feature rows
// and output records with expected values. Each test writes its inputs into its own temporary
// directory, indexes them with bgzip and tabix, and reads the results back from stderr, a row dump
// or bcftools. Small cases have answers worked out in the test; generated ones are recomputed by a
// python script that reads the text bcftools prints for the same input. The fixture's packed model
// is shared by its tests, so they must not alter it.
const std::string kDir = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/model";
const std::string kOracle = kDir + "/dnamodel_oracle.py";
const std::string kGbt = kDir + "/gbt_reference.py";
// The interpreter and the source directory come in as string macros from the build, so the tests
// do not depend on the working directory or on which python is first in PATH.
const std::string kPython = DRIVER_ORACLE_PYTHON;

std::string refPath() { return testutil::dataPath("ref.fa"); }

// The contig lengths have to agree with ref.fa, since a header with another length is refused. The
// ML_PROB and MLrejected lines carry the description "old" on purpose:
// AcceptedInputsAndTheOutputHeader checks that no such description survives in the output.
const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=NC_016833.1,length=215774>\n"
    "##contig=<ID=NC_016823.1,length=5153>\n"
    "##contig=<ID=NC_016834.1,length=8953>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"MQ\">\n"
    "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"old\">\n"
    "##FILTER=<ID=MLrejected,Description=\"old\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">\n";

// Writes text as a bgzipped, indexed VCF and returns its path.
std::string writeVcf(const TempDir& dir, const std::string& name, const std::string& body,
                     const std::string& header = kHeader, const std::string& samples = "\tFORMAT\tS1") {
  // The paths go into the shell command unquoted, so neither the name nor the directory may hold
  // spaces or shell characters. Passing an empty samples string drops the FORMAT and sample
  // columns; the body's lines must then end at INFO.
  const std::string plain = dir.file(name + ".vcf");
  testutil::writeFile(plain, header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" + samples + "\n" + body);
  const std::string gz = dir.file(name + ".vcf.gz");
  CommandResult r = testutil::runShell("bgzip -c " + plain + " > " + gz + " && tabix -f -p vcf " + gz);
  // This is a non-fatal check because ASSERT macros return without a value and cannot be used in a
  // function that returns a string. A failed index step is reported here, and the caller goes on
  // with the path.
  EXPECT_EQ(0, r.status) << r.err;
  return gz;
}

CommandResult runApply(const std::vector<std::string>& args, const std::string& rowsFile = "") {
  std::vector<std::string> argv{testutil::testDriverExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (rowsFile.empty()) return testutil::run(argv);
  // The child inherits this variable, which makes it write its feature rows to the given file. It
  // is cleared straight after the run so that later runs in this test process do not write over
  // the dump.
  setenv("DRIVER_TEST_DNAMODEL_ROWS", rowsFile.c_str(), 1);
  CommandResult r = testutil::run(argv);
  unsetenv("DRIVER_TEST_DNAMODEL_ROWS");
  return r;
}

// One record's features: the key is contig, position and type, and values holds the columns in
// dump order, so an index into it is the column number used in the hand-worked checks.
struct Row {
  std::string contig;
  long pos = 0;
  std::string type;
  std::vector<double> values;
};

// Rows of a dump or of the oracle, ordered by contig, position and type;
// rows of one key keep their order (file order).
std::vector<Row> readRows(const std::string& text) {
  // Each line is three key fields followed by any number of values, separated by tabs. strtod also
  // reads "nan" and "inf", so missing or infinite features survive the trip through text.
  // std::stol throws on a line without a position, so the text may hold no blank or header lines.
  std::vector<Row> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Row r;
    std::string pos, v;
    std::getline(f, r.contig, '\t');
    std::getline(f, pos, '\t');
    std::getline(f, r.type, '\t');
    r.pos = std::stol(pos);
    while (std::getline(f, v, '\t')) r.values.push_back(std::strtod(v.c_str(), nullptr));
    rows.push_back(std::move(r));
  }
  // Sorting makes the comparison independent of the order in which threads wrote their rows. It
  // has to be stable because records of the same contig, position and type have equal keys, and
  // only their original order tells them apart.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.contig, a.pos, a.type) < std::tie(b.contig, b.pos, b.type);
  });
  return rows;
}

// Two NaNs count as equal here, and infinities must have the same sign. Otherwise the tolerance is
// relative with a floor: for a = 1e6 a difference of 1e-6 passes, while for a = 0.001 the limit
// stays at 1e-12.
bool sameValue(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(a));
}

// Compares rows pairwise after readRows has sorted both sides. A difference in count, key or
// number of columns ends the comparison, since the pairs after it would no longer belong together.
// Value differences are only reported, one column per row and five rows at most, to keep a broken
// feature from flooding the log.
void expectSameRows(const std::vector<Row>& want, const std::vector<Row>& got, const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  int reported = 0;
  for (size_t i = 0; i < want.size() && reported < 5; ++i) {
    const Row& a = want[i];
    const Row& b = got[i];
    ASSERT_EQ(a.contig + ":" + std::to_string(a.pos) + a.type, b.contig + ":" + std::to_string(b.pos) + b.type)
        << what;
    ASSERT_EQ(a.values.size(), b.values.size()) << what << " " << a.contig << ":" << a.pos;
    for (size_t c = 0; c < a.values.size(); ++c) {
      if (!sameValue(a.values[c], b.values[c])) {
        ADD_FAILURE() << what << " " << a.contig << ":" << a.pos << " column " << c << ": " << a.values[c] << " vs "
                      << b.values[c];
        ++reported;
        break;
      }
    }
  }
}

// The shared model files and the generated VCF, made once.
class DNAModelApplyTest : public ::testing::Test {
 protected:
  // Runs once before the fixture's first test, so the model is packed a single time. The directory
  // must outlive every test that passes qualModel_ to the driver, which is why it is deleted only
  // in TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    qualModel_ = dir_->file("qual.model");
    packDnaModel(qualModel_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The default model is a static member, and default arguments are evaluated at each call, so it
  // yields the path set in SetUpTestSuite rather than the empty string it starts with. The
  // reference option must stay in the first two elements: RowsMatchPythonAndIgnoreThreadsAndSteps
  // skips exactly those two to put driver options ahead of --algo.
  std::vector<std::string> applyArgs(const std::string& vcf, const std::string& out,
                                     const std::string& model = qualModel_) {
    return {"-r", refPath(), "--algo", "DNAModelApply", "-m", model, "-v", vcf, out};
  }

  static TempDir* dir_;
  static std::string qualModel_;
};

TempDir* DNAModelApplyTest::dir_ = nullptr;
std::string DNAModelApplyTest::qualModel_;

TEST_F(DNAModelApplyTest, SetUpErrorsStopTheRunWithTheirMessages) {
  TempDir dir;
  const std::string good = writeVcf(dir, "good", "NC_016823.1\t10\t.\tA\tC\t50\tPASS\tDP=3\tGT\t0/1\n");
  // The body is empty, so the length 99 in the header is all that can cause the refusal; no record
  // has to be read.
  const std::string badContig = writeVcf(
      dir, "badcontig", "", "##fileformat=VCFv4.2\n##contig=<ID=NC_016823.1,length=99>\n");
  const std::string haploid = writeVcf(dir, "haploid", "NC_016823.1\t10\t.\tA\tC\t50\tPASS\t.\tGT\t1\n");
  const std::string triploid = writeVcf(dir, "triploid", "NC_016823.1\t10\t.\tA\tC\t50\tPASS\t.\tGT\t0/1/2\n");
  const std::string noSamples = writeVcf(dir, "nosamples", "NC_016823.1\t10\t.\tA\tC\t50\tPASS\t.\n", kHeader, "");
  // This header has a model ID line, m-7. With a model of ID m-8 it gives the mismatch message,
  // while the plain header with a model of ID m-7 gives the message about a VCF without an ID.
  const std::string withId = writeVcf(dir, "withid", "", std::string(kHeader) + "##KelmaronModelID=m-7\n");
  const std::string out = dir.file("out.vcf.gz");

  auto model = [&](const std::string& name, const std::string& json) {
    const std::string path = dir.file(name);
    packModel(path, json);
    return path;
  };
  // The argument is the feature count the model declares: 71 for the SNP model and 74 for the
  // INDEL model. The width.model case passes 73 for the INDEL side to get the message "reads 73
  // features, 74 expected".
  const std::string snp = qualClassModel(71), indel = qualClassModel(74);
  nlohmann::json noParam = nlohmann::json::parse(modelDocument(snp, indel));
  noParam.erase("algo_param");
  nlohmann::json numberSnp = nlohmann::json::parse(modelDocument(snp, indel));
  numberSnp["SNP_model"] = 5;
  // Three classes: the first three trees of one iteration.
  std::string threeClasses = snp.substr(0, snp.find("Tree=3"));
  // The class count appears in three places of the model text, and all of them must change
  // together so that the model is consistent in itself and is refused only for having 3 classes.
  // Each replace length is the length of the text searched for, such as 11 for "num_class=4".
  threeClasses.replace(threeClasses.find("num_class=4"), 11, "num_class=3");
  threeClasses.replace(threeClasses.find("num_tree_per_iteration=4"), 24, "num_tree_per_iteration=3");
  threeClasses.replace(threeClasses.find("num_class:4"), 11, "num_class:3");
  threeClasses += "end of trees\n";
  // A tree whose first split leads back to itself.
  std::string cycle = snp;
  // The first match is in Tree=0, so its root gets itself as left child. A reader that followed
  // the children without checking would never reach a leaf; the expected message names node 0 as
  // reached twice.
  cycle.replace(cycle.find("left_child=-1"), 13, "left_child=0");
  const std::string garbage = dir.file("garbage.model");
  testutil::writeFile(garbage, "#not a model\nAAAA\n");

  // The message is searched for within stderr, so it may be just a part of the full text. The
  // status defaults to 1, and the sharding case alone overrides it.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int status = 1;  // -1: any failure (a run-time error of the run)
  };
  const std::string algo = "DNAModelApply";
  // Several cases leave out more than one thing, which pins the order of the checks. An unknown
  // option wins over a missing reference, an unreadable model file is reported although no VCF was
  // given, and incompatible contigs are reported although no model was given. Each file is thus
  // checked before the test for absent options.
  const std::vector<Case> cases = {
      {{"-r", refPath(), "--algo", algo, "--bogus", "x", out}, "DNAModelApply: unkown option"},
      {{"--algo", algo, "--bogus", "x", out}, "DNAModelApply: unkown option"},
      {{"-r", refPath(), "--algo", algo, "-m", dir.file("none.model"), out},
       "DNAModelApply: Cannot access the model file " + dir.file("none.model") + ": No such file or directory\n"},
      {{"-r", refPath(), "--algo", algo, "-v", badContig, out},
       "DNAModelApply: Contigs in vcf " + badContig + " are not compatible with reference"},
      {{"-r", refPath(), "--algo", algo, "-v", good, "-m", qualModel_}, "DNAModelApply:missing output file"},
      {{"-r", refPath(), "--algo", algo, "-v", good, "-m", qualModel_, out, out + "2"},
       "DNAModelApply: extra argument after output"},
      {{"--algo", algo, "-v", good, "-m", qualModel_, out}, "Error: DNAModelApply: Missing reference"},
      {{"-r", refPath(), "--algo", algo, "-m", qualModel_, out}, "DNAModelApply: no vcf file for analysis"},
      {{"-r", refPath(), "--algo", algo, "-v", good, out}, "DNAModelApply: no model file is provided"},
      {applyArgs(good, out, garbage), "Failed to load the model file. " + garbage},
      {applyArgs(good, out, model("parse.model", "{\"model_ID\": ")),
       "DNAModelApply: model file " + dir.file("parse.model") + " is damaged: its document is cut short\n"},
      {applyArgs(good, out, model("type.model", numberSnp.dump())),
       "DNAModelApply: model file " + dir.file("type.model") +
           " is damaged: its SNP_model is a number, not a string\n"},
      {applyArgs(good, out, model("noparam.model", noParam.dump())),
       "DNAModelApply: The Model File is invalid. Missing required inputs in Model Parameters File. Model file " +
           dir.file("noparam.model") + " has no algo_param\n"},
      {applyArgs(good, out, model("array.model", "[1, 2]")),
       "DNAModelApply: model file " + dir.file("array.model") +
           " is damaged: its document is an array, not an object\n"},
      {applyArgs(good, out, model("hap.model", R"({"algo_name": "Haplotyper", "model_ID": "HM1", "algo_param": ""})")),
       "DNAModelApply: model file " + dir.file("hap.model") + " is a model for Haplotyper, not for DNAModelApply\n"},
      {applyArgs(good, out, model("tn.model", R"({"Models": {"SNP": {}}})")),
       "DNAModelApply: model file " + dir.file("tn.model") + " is a model for TNModelApply, not for DNAModelApply\n"},
      {applyArgs(good, out, model("id.model", modelDocument(snp, indel, "m-7"))),
       "DNAModelApply: The Pelidrax output VCF does not contain a model ID. Please include the model file when "
       "running Pelidrax."},
      {applyArgs(withId, out, model("id8.model", modelDocument(snp, indel, "m-8"))),
       "DNAModelApply: The Model ID does not match. Please check your VCF input."},
      {applyArgs(haploid, out), "DNAModelApply: only accept diploid calls "},
      {applyArgs(triploid, out), "DNAModelApply: only accept diploid calls "},
      {applyArgs(noSamples, out), "DNAModelApply: the input vcf " + noSamples + " has no sample column"},
      {applyArgs(good, out, model("classes.model", modelDocument(threeClasses, indel))), "has 3 classes, 4 expected"},
      {applyArgs(good, out, model("width.model", modelDocument(snp, qualClassModel(73)))),
       "reads 73 features, 74 expected"},
      {applyArgs(good, out, model("cycle.model", modelDocument(cycle, indel))),
       "DNAModelApply: model file " + dir.file("cycle.model") +
           " is damaged: its SNP model: Invalid model: Tree=0: left_child: node 0 reached twice (a cycle)"},
      {{"-r", refPath(), "--shard", "NC_016823.1:1-100", "--algo", algo, "-m", qualModel_, "-v", good, out},
       "does not support sharded traversal mode",
       -1},
  };
  for (const Case& c : cases) {
    CommandResult r = runApply(c.args);
    std::string all;
    // The joined arguments are only a label: the loop shares one assertion among all cases, so a
    // failure has to say which command it came from.
    for (const auto& a : c.args) all += a + " ";
    if (c.status < 0) {
      EXPECT_NE(0, r.status) << all << "\n" << r.err;
    } else {
      EXPECT_EQ(c.status, r.status) << all << "\n" << r.err;
    }
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << all << "\nwant: " << c.message << "\ngot: " << r.err;
  }
}

TEST_F(DNAModelApplyTest, AcceptedInputsAndTheOutputHeader) {
  TempDir dir;
  const std::string snp = qualClassModel(71), indel = qualClassModel(74);
  // A null algo_name and an algo_param that is an object must both load. Compare the set-up
  // errors, where a missing algo_param or an algo_name of another algorithm stops the run.
  nlohmann::json anyTypes = nlohmann::json::parse(modelDocument(snp, indel));
  anyTypes["algo_name"] = nullptr;
  anyTypes["algo_param"] = {{"a", 1}};
  const std::string anyModel = dir.file("any.model");
  packModel(anyModel, anyTypes.dump());
  const std::string withId = writeVcf(dir, "withid", "NC_016823.1\t10\t.\tA\tC\t50\tPASS\t.\tGT\t0|1\n",
                                      std::string(kHeader) + "##KelmaronModelID=m-7\n");
  struct Case {
    std::string name, body, model;
  };
  // These inputs sit near the diploid check but must pass it: a phased genotype, a missing one
  // with two alleles, a record without a GT field, and a VCF without records, which still has to
  // produce an output file.
  const std::vector<Case> cases = {
      {"phased", "NC_016823.1\t10\t.\tA\tC\t50\tPASS\t.\tGT\t0|1\n", qualModel_},
      {"missing", "NC_016823.1\t10\t.\tA\tC\t50\tPASS\t.\tGT\t./.\n", anyModel},
      {"nogt", "NC_016823.1\t10\t.\tA\tC\t50\tPASS\t.\tDP\t4\n", qualModel_},
      {"empty", "", qualModel_},
  };
  for (const Case& c : cases) {
    const std::string vcf = writeVcf(dir, c.name, c.body);
    const std::string out = dir.file(c.name + ".out.vcf.gz");
    CommandResult r = runApply(applyArgs(vcf, out, c.model));
    ASSERT_EQ(0, r.status) << c.name << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Output File " + out + " is produced")) << r.err;
  }
  // An empty model ID passes with an ID line too.
  ASSERT_EQ(0, runApply(applyArgs(withId, dir.file("id.vcf.gz"))).status);

  // Two --vcf options: both are checked, the last is used.
  const std::string first = writeVcf(dir, "first", "NC_016823.1\t10\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n");
  const std::string second = writeVcf(dir, "second", "NC_016823.1\t20\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n");
  // The contig length 9 is wrong for the reference. Given ahead of a valid VCF this file still
  // makes the run fail, which shows that an earlier --vcf is checked even though a later one
  // replaces it.
  const std::string bad = writeVcf(dir, "bad", "", "##fileformat=VCFv4.2\n##contig=<ID=NC_016823.1,length=9>\n");
  const std::string out = dir.file("two.vcf.gz");
  CommandResult r = runApply({"-r", refPath(), "--algo", "DNAModelApply", "-m", qualModel_, "-v", bad, "-v", second, out});
  EXPECT_EQ(1, r.status);
  r = runApply({"-r", refPath(), "--algo", "DNAModelApply", "-m", qualModel_, "-v", first, "-v", second, out});
  ASSERT_EQ(0, r.status) << r.err;
  // The two inputs differ in position, 10 in the first and 20 in the second, so the single line
  // "20" proves both which file was used and that the records were not merged.
  CommandResult body = testutil::run({"bcftools", "query", "-f", "%POS\n", out});
  EXPECT_EQ("20\n", body.out);

  // The header: the input's lines, our three definitions in place of older ones.
  CommandResult head = testutil::run({"bcftools", "view", "-h", out});
  ASSERT_EQ(0, head.status) << head.err;
  EXPECT_NE(std::string::npos, head.out.find("##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">"));
  EXPECT_NE(std::string::npos,
            head.out.find("##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning reject probability\">"));
  // Both older definitions in kHeader have this description, so one search covers the INFO and the
  // FILTER line. Without the replacement the header would define the same ID twice.
  EXPECT_EQ(std::string::npos, head.out.find("Description=\"old\""));
  EXPECT_NE(std::string::npos, head.out.find("##KelmaronCommandLine.DNAModelApply=<ID=DNAModelApply,Version="));
  // The recorded command line keeps both -v options, so it shows the first file too, even though
  // its records were not used.
  EXPECT_NE(std::string::npos, head.out.find("--algo DNAModelApply -m " + qualModel_ + " -v " + first));
  EXPECT_NE(std::string::npos, head.out.find("##INFO=<ID=DP,Number=1,Type=Integer"));

  // The help text is looked for in stdout and stderr joined together, so the test does not depend
  // on which stream the driver prints it to.
  CommandResult help = testutil::run({testutil::driverExe(), "--help", "algo", "DNAModelApply"});
  EXPECT_NE(std::string::npos, (help.out + help.err).find("Usage for DNAModelApply: \n driver -r reference.fasta"));
  EXPECT_NE(std::string::npos, (help.out + help.err).find("--model"));
}

// Values worked out by hand for the cases the rows must get right.
TEST_F(DNAModelApplyTest, HandWorkedRowValues) {
  TempDir dir;
  const std::string c = "NC_016823.1\t";
  // The positions are chosen around a neighbour limit of 1000 bases: 5 to 1005 is exactly 1000 and
  // counts as a neighbour, while 1005 to 2006 is 1001 and does not. The last three records lie
  // within 54 bases and share a window.
  const std::string body =
      // 1: the contig's first record; QUAL ".", every value present.
      c + "5\t.\tA\tC\t.\tPASS\tMQRankSum=-1.5;FS=2;MQ=60;SOR=1;QD=10;NBQ=30;ReadPosEndDist=20;Entropy=1.5;DP=20;"
          "UDP=25;DB;AC=1;MLEAF=0.5\tGT:GQ:DP:AD:PL\t0/1:40:18:10,8:100,0,200\n" +
      // 2: 1000 bases on; MQ missing, "." and garbage values.
      c + "1005\t.\tA\tG\t2000\tPASS\tMQRankSum=.;DP=x;AC=1,1;MLEAF=0.5,0.5\tGT:AD:PL\t1/1:.:0,3,6,9,12,15\n" +
      // 3: 1001 bases after 2; an INDEL with a 2-base RU.
      c + "2006\t.\tAC\tA\t2000\tPASS\tMQ=50;DP=10;RU=AC\tGT\t0/1\n" +
      c + "2050\t.\tA\tAGGGGTTTTT\t2000\tPASS\tMQ=40;RU=ACGTACGTACGTACG\tGT\t0/1\n" +
      c + "2060\t.\tACGTA\tA\t30\tPASS\tRU=ACGTACGTA\tGT\t0/1\n";
  const std::string vcf = writeVcf(dir, "hand", body);
  const std::string rowsFile = dir.file("rows.txt");
  CommandResult r = runApply(applyArgs(vcf, dir.file("out.vcf.gz")), rowsFile);
  ASSERT_EQ(0, r.status) << r.err;
  // Only DP=x is counted as not a number. The "." values of MQRankSum and AD in the same record
  // mean missing and must not raise the count, so it stays at 1, and the message names position
  // 1005.
  EXPECT_NE(std::string::npos, r.err.find("1 values that are not numbers")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("NC_016823.1:1005")) << r.err;
  std::vector<Row> rows = readRows(testutil::readFile(rowsFile));
  ASSERT_EQ(5u, rows.size());
  // The records are in ascending position on one contig, so sorting leaves row i equal to record i
  // + 1. The first two are SNP rows of 71 columns; INDEL rows have 74, the last of which encodes
  // the RU string.
  const std::vector<double>& a = rows[0].values;
  const std::vector<double>& b = rows[1].values;
  const std::vector<double>& d = rows[2].values;
  const std::vector<double>& e = rows[3].values;
  const std::vector<double>& f = rows[4].values;
  ASSERT_EQ(71u, a.size());
  ASSERT_EQ(71u, b.size());
  ASSERT_EQ(74u, d.size());

  // Record 1.
  EXPECT_TRUE(std::isnan(a[0]));
  // The list starts at column 1 because column 0 is the missing QUAL, a NaN, which compares
  // unequal even to itself and needs isnan instead. Hence the i - 1 below. The value -999 stands
  // for an absent feature.
  const double want1[] = {-1.5, 2, 60, 1, 20, 10, 30, 40, 1.5, 20, /*AC "1"*/ 1, /*DB*/ 1, /*A*/ 0, /*C*/ 4,
                          10, 0, 0, 200, -999};
  for (int i = 1; i < 20; ++i) EXPECT_EQ(want1[i - 1], a[i]) << "column " << i;
  EXPECT_EQ(0, a[20]);                            // PL1 / PL0 = 0 / 100
  EXPECT_DOUBLE_EQ(100.0 / 21, a[22]);            // M = 100, DP + 1 = 21
  EXPECT_DOUBLE_EQ(2.0 * 100 / 21, a[23]);        // DP - FDP = 2
  EXPECT_DOUBLE_EQ(9.0 / 11, a[24]);              // (AD1 + 1) / (AD0 + 1)
  EXPECT_DOUBLE_EQ(-2.0 / 20, a[26]);             // (max(8, 0) - 10) / 20
  EXPECT_DOUBLE_EQ(20.0 / 25, a[32]);
  EXPECT_EQ(5, a[46]);                            // UDP - DP
  // First record: no previous neighbour; the next is 1000 bases away, so
  // present, and its MQ is missing: dn absent.
  EXPECT_DOUBLE_EQ(-999.0 / 60, a[40]);
  EXPECT_DOUBLE_EQ(-999.0 / 60, a[41]);
  // The previous distance is absent and enters the mean as -999, and the next one is 1000, which
  // gives 0.5. Record 2 reaches the same 0.5 from the other side, with 1000 before it and nothing
  // after it.
  EXPECT_EQ((-999 + 1000) / 2.0, a[42]);
  EXPECT_EQ(-999, a[43]);
  // qp absent; qn = NaN - 2000.
  EXPECT_TRUE(std::isnan(a[44]));
  EXPECT_TRUE(std::isnan(a[45]));
  // Windows at the contig start begin at 0; record 2 is 1000 bases away.
  EXPECT_EQ(0, a[47]);
  EXPECT_EQ(1, a[50]);
  EXPECT_EQ(0, a[69]);   // "A_C"
  EXPECT_EQ(1, a[70]);   // "1_[0.5]"

  // Record 2: the "." and "x" values are absent; AD "." gives zeros.
  EXPECT_EQ(-999, b[1]);
  EXPECT_EQ(-999, b[3]);
  EXPECT_EQ(-999, b[5]);
  EXPECT_EQ(0, b[11]);    // AC "1,1"
  EXPECT_EQ(0, b[15]);
  EXPECT_EQ(3, b[17]);
  // The absent marker is used in the arithmetic like any number: the record's own MQ is -999 and
  // the previous MQ is 60, so the difference is -1059, and dividing by -999 gives about 1.06.
  EXPECT_DOUBLE_EQ(-1059.0 / -999.0, b[40]);     // dp = MQ - P(60) = -999 - 60
  // Previous (1000 bases) present with NaN QUAL: P(NaN) = INT32_MIN counts as present.
  EXPECT_DOUBLE_EQ((2000.0 + 2147483648.0) / 2000, b[44]);
  // Next is 1001 bases away: absent.
  EXPECT_DOUBLE_EQ(-999.0 / 2000, b[45]);
  EXPECT_EQ((1000 - 999) / 2.0, b[42]);
  EXPECT_EQ(0, b[70]);   // "1,1_[0.5, 0.5]"

  // Record 3 (INDEL, RU "AC"); its 100-base window holds records 3 to 5,
  // QUAL 2000, 2000 and 30: S(2000) = 2e9, and the sum 4e9 + 3e7 wraps.
  EXPECT_DOUBLE_EQ(1.25 / 3, d[69]);
  EXPECT_DOUBLE_EQ(1.25 / 3, d[70]);
  EXPECT_DOUBLE_EQ(0.25 / 3, d[71]);
  EXPECT_DOUBLE_EQ(0.25 / 3, d[72]);
  EXPECT_EQ(16, d[73]);  // "AC"
  EXPECT_EQ(4, d[13]);   // REF "AC"
  EXPECT_EQ(0, d[14]);   // ALT "A"
  EXPECT_EQ(2, d[48]);
  // The sum is built in unsigned arithmetic because overflowing a signed integer is undefined.
  // 4030000000 fits in 32 unsigned bits, and read as signed it is -264967296; divided by 3 and
  // twice by 1000 this gives about -88.32.
  const uint32_t sum = uint32_t(2000000000u) * 2u + uint32_t(30000000u);
  EXPECT_DOUBLE_EQ(double(int32_t(sum)) / 3 / 1000 / 1000, d[51]);
  // A 15-character RU is "multi", a 9-character one "9"; long alleles "multi".
  EXPECT_EQ(88, e[73]);
  // The ALT here has 10 bases and the REF of the last record 5, yet both have code 64, so the
  // length no longer matters for alleles this long.
  EXPECT_EQ(64, e[14]);
  EXPECT_EQ(11, f[73]);
  EXPECT_EQ(64, f[13]);
}

// The rows of a generated VCF equal an independent recomputation, and do
// not depend on threads or step sizes.
TEST_F(DNAModelApplyTest, RowsMatchPythonAndIgnoreThreadsAndSteps) {
  TempDir dir;
  const std::string plain = dir.file("gen.vcf");
  ASSERT_EQ(0, testutil::run({kPython, kOracle, "gen", "17", "20000", refPath(), plain}).status);
  const std::string vcf = dir.file("gen.vcf.gz");
  ASSERT_EQ(0, testutil::runShell("bgzip -c " + plain + " > " + vcf + " && tabix -p vcf " + vcf).status);
  // The python side gets the fields as bcftools prints them from the indexed input, so an error in
  // the driver's own VCF reading cannot cancel itself out in the comparison.
  CommandResult q = testutil::run({"bcftools", "query", "-f",
                                   "%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%INFO[\t%GT\t%GQ\t%DP\t%AD\t%PL]\n", vcf});
  ASSERT_EQ(0, q.status) << q.err;
  testutil::writeFile(dir.file("query.txt"), q.out);
  CommandResult py = testutil::run({kPython, kOracle, "rows", dir.file("query.txt")});
  ASSERT_EQ(0, py.status) << py.err;
  std::vector<Row> want = readRows(py.out);
  // Without a lower limit a generator that wrote next to nothing would let the comparisons below
  // pass on almost empty lists.
  ASSERT_GT(want.size(), 15000u);

  // The step sizes range from 1000 to 30011 bases and put step borders at different places among
  // the records. Features that look at neighbours and windows must come out the same wherever a
  // border falls.
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "8"}, {"-t", "1", "--traverse_param", "1000/100"}, {"-t", "4", "--traverse_param", "7777/500"},
      {"-t", "2", "--traverse_param", "30011/2000"}};
  for (const auto& opts : runs) {
    std::vector<std::string> args{"-r", refPath()};
    args.insert(args.end(), opts.begin(), opts.end());
    std::vector<std::string> rest = applyArgs(vcf, dir.file("out.vcf.gz"));
    // The two skipped elements are "-r" and its path, which are already in args, so that the
    // thread and step options stand between the reference and --algo.
    args.insert(args.end(), rest.begin() + 2, rest.end());
    CommandResult r = runApply(args, dir.file("rows.txt"));
    ASSERT_EQ(0, r.status) << r.err;
    // The label joins the thread count and the step option, if there is one: "8" for the first
    // run, "11000/100" for the second, meaning one thread and 1000/100.
    expectSameRows(want, readRows(testutil::readFile(dir.file("rows.txt"))), opts[1] + (opts.size() > 2 ? opts[3] : ""));
  }
}

TEST(DNAModelSplitPredictions, LowestClassWinsTies) {
  struct Case {
    std::vector<double> p;
    int cls;
  };
  const std::vector<Case> cases = {
      {{0.25, 0.25, 0.25, 0.25}, 0}, {{0.1, 0.4, 0.4, 0.1}, 1}, {{0.1, 0.2, 0.35, 0.35}, 2},
      {{0.4, 0.4, 0.1, 0.1}, 0},     {{0.1, 0.2, 0.3, 0.4}, 3}, {{0.7, 0.1, 0.1, 0.1}, 0},
      {{0.1, 0.1, 0.6, 0.2}, 2},     {{0.2, 0.5, 0.1, 0.2}, 1},
  };
  for (const Case& c : cases) {
    std::vector<int> classes;
    std::vector<double> probabilities;
    splitPredictions(c.p, 1, classes, probabilities);
    ASSERT_EQ(1u, classes.size());
    EXPECT_EQ(c.cls, classes[0]) << c.p[0] << " " << c.p[1] << " " << c.p[2] << " " << c.p[3];
    // The probability returned is that of class 0, not that of the winning class. For {0.1, 0.4,
    // 0.4, 0.1} the class is 1 but the probability is 0.1, which fits ML_PROB being described as
    // the reject probability.
    EXPECT_EQ(c.p[0], probabilities[0]);
  }
}

// Verdicts by QUAL (see qualClassModel): filters, probabilities and the
// genotype rules.
TEST_F(DNAModelApplyTest, VerdictsRewriteFiltersAndGenotypes) {
  TempDir dir;
  const std::string c = "NC_016823.1\t";
  // Records 40 to 60 are of class 1 or 2 but keep their genotype because they are multiallelic or
  // haploid. The haploid record comes after diploid ones and must not stop the run, whereas a
  // haploid record standing alone does in the set-up test. The two records at 90 show that each
  // type is judged by its own model.
  const std::string body =
      c + "10\t.\tA\tC\t5\tPASS\tML_PROB=0.5\tGT\t0/1\n"        // class 0: rejected, PASS removed
      + c + "20\t.\tA\tC\t15\tPASS\t.\tGT\t1/1\n"                // class 1: 0/1
      + c + "30\t.\tA\tC\t25\t.\t.\tGT\t0|1\n"                   // class 2: 1/1
      + c + "40\t.\tA\tC,G\t15\t.\t.\tGT\t1/2\n"                 // kept
      + c + "50\t.\tA\tC,G\t25\t.\t.\tGT\t0/2\n"                 // kept
      + c + "60\t.\tA\tC\t25\t.\t.\tGT\t1\n"                     // haploid: kept
      + c + "70\t.\tA\tC,G\t5\tLowQual\t.\tGT\t1/2\n"            // rejected, 1/2 kept
      + c + "80\t.\tA\tC\t35\tPASS\t.\tGT\t0/1\n"                // class 3
      + c + "90\t.\tA\tC\t25\tPASS\t.\tGT\t0/1\n"                // SNP class 2 ...
      + c + "90\t.\tAT\tA\t5\tPASS\t.\tGT\t0/1\n";               // ... INDEL at one position, class 0
  const std::string vcf = writeVcf(dir, "v", body);
  const std::string out = dir.file("out.vcf.gz");
  CommandResult r = runApply(applyArgs(vcf, out));
  ASSERT_EQ(0, r.status) << r.err;
  // The three are 40, 50 and 60. Record 70 also keeps its 1/2, but it is of class 0, where no
  // genotype change is due, so it is not counted.
  EXPECT_NE(std::string::npos, r.err.find("3 records of class 1 or 2 kept their genotype")) << r.err;
  CommandResult q = testutil::run({"bcftools", "query", "-f", "%POS\t%REF\t%FILTER\t%INFO\t[%GT]\n", out});
  ASSERT_EQ(0, q.status) << q.err;
  // Softmax of the four class scores, taking class 0 in each case. The scores are 5, 3, 2, 1 for
  // QUAL 5, and each higher QUAL step sets one more leading score to 0, which leaves exp(0) = 1 in
  // the sum. Rounded to two decimals the results are 0.83, 0.03, 0.08 and 0.17.
  const double p0 = std::exp(5.0) / (std::exp(5.0) + std::exp(3.0) + std::exp(2.0) + std::exp(1.0));
  const double p1 = 1 / (1 + std::exp(3.0) + std::exp(2.0) + std::exp(1.0));
  const double p2 = 1 / (1 + 1 + std::exp(2.0) + std::exp(1.0));
  const double p3 = 1 / (1 + 1 + 1 + std::exp(1.0));
  char text[64];
  auto prob = [&](double p) {
    snprintf(text, sizeof text, "ML_PROB=%.2f", p);
    return std::string(text);
  };
  // The first record came in with ML_PROB=0.5 and must leave with the new value alone. Record 70
  // keeps LowQual beside MLrejected, while PASS gives way to it. A "." filter stays "." when the
  // record is not rejected.
  const std::string want = "10\tA\tMLrejected\t" + prob(p0) + "\t0/1\n" +
                           "20\tA\tPASS\t" + prob(p1) + "\t0/1\n" +
                           "30\tA\t.\t" + prob(p2) + "\t1/1\n" +
                           "40\tA\t.\t" + prob(p1) + "\t1/2\n" +
                           "50\tA\t.\t" + prob(p2) + "\t0/2\n" +
                           "60\tA\t.\t" + prob(p2) + "\t1\n" +
                           "70\tA\tLowQual;MLrejected\t" + prob(p0) + "\t1/2\n" +
                           "80\tA\tPASS\t" + prob(p3) + "\t0/1\n" +
                           "90\tA\tPASS\t" + prob(p2) + "\t1/1\n" +
                           "90\tAT\tMLrejected\t" + prob(p0) + "\t0/1\n";
  EXPECT_EQ(want, q.out);
  CommandResult rejected = testutil::run({"bcftools", "view", "-H", "-f", "PASS", out});
  // The variable holds the records with PASS, not the rejected ones: 20, 80 and the SNP at 90.
  // Records with "." as filter are not selected by -f PASS.
  EXPECT_EQ(3, std::count(rejected.out.begin(), rejected.out.end(), '\n'));
}

// The whole filter against a python recomputation (rows, tree models and
// rules): random tree models, a few dozen trees per class, packed in dir.
std::string randomTreeModel(const TempDir& dir) {
  // The pairs hold C strings, so one side of the comparison below is made a std::string; a plain
  // == would compare addresses. The second element is the feature count of the row type, 71 or 74.
  for (auto m : {std::make_pair("snp", "71"), std::make_pair("indel", "74")}) {
    CommandResult g = testutil::run({kPython, kGbt, "gen", m.first == std::string("snp") ? "5" : "6", "4", "24",
                                     m.second, "multiclass", "0", "1", dir.file(m.first) + ".txt",
                                     dir.file(m.first) + ".rows"});
    EXPECT_EQ(0, g.status) << g.err;
  }
  // snp.txt and indel.txt stay behind in dir, and expectVerdictsMatchPython hands them to the
  // python script. It must therefore be called with the same directory that this model was made
  // in.
  const std::string model = dir.file("random.model");
  packModel(model, modelDocument(testutil::readFile(dir.file("snp.txt")), testutil::readFile(dir.file("indel.txt"))));
  return model;
}

// Runs the filter with the model on NAME.vcf of dir once per driver option
// list of `runs`; the first output must carry the verdicts the python
// recomputation gives (and, with `regions`, answer region queries through
// its index as the input's does), the others must equal the first.
void expectVerdictsMatchPython(const TempDir& dir, const std::string& name, const std::string& model,
                               const std::vector<std::vector<std::string>>& runs, bool regionQueries) {
  const std::string vcf = dir.file(name + ".vcf.gz");
  CommandResult z = testutil::runShell("bgzip -c " + dir.file(name + ".vcf") + " > " + vcf + " && tabix -p vcf " + vcf);
  ASSERT_EQ(0, z.status) << z.err;

  const std::string query = dir.file(name + ".q.txt");
  CommandResult q = testutil::run({"bcftools", "query", "-f",
                                   "%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%INFO[\t%GT\t%GQ\t%DP\t%AD\t%PL]\n", vcf});
  ASSERT_EQ(0, q.status);
  ASSERT_GT(q.out.size(), 0u) << name;
  testutil::writeFile(query, q.out);
  CommandResult py = testutil::run({kPython, kOracle, "verdicts", query, dir.file("snp.txt"), dir.file("indel.txt")});
  ASSERT_EQ(0, py.status) << py.err;

  // Stays empty until the first run has been checked, and so also tells the later runs that they
  // only need comparing with it.
  std::string first;
  for (const auto& opts : runs) {
    const std::string out = dir.file(name + ".out.vcf.gz");
    std::vector<std::string> args{"-r", refPath()};
    args.insert(args.end(), opts.begin(), opts.end());
    for (const std::string& w : std::vector<std::string>{"--algo", "DNAModelApply", "-m", model, "-v", vcf, out})
      args.push_back(w);
    CommandResult r = testutil::run([&] {
      std::vector<std::string> v{testutil::driverExe()};
      v.insert(v.end(), args.begin(), args.end());
      return v;
    }());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Output File " + out + " is produced"));
    // The command-line header line records the thread and step options, which differ between runs
    // by design. It is removed so that everything else, header and records, can be compared as
    // text.
    CommandResult text = testutil::runShell("gzip -dc " + out + " | grep -v '^##KelmaronCommandLine'");
    if (!first.empty()) {
      EXPECT_EQ(first, text.out) << opts[1];
      continue;
    }
    first = text.out;
    // An empty stderr is required as well as a zero status, because bcftools reports some header
    // and record problems only as warnings.
    CommandResult view = testutil::run({"bcftools", "view", out});
    EXPECT_EQ(0, view.status);
    EXPECT_EQ("", view.err);
    // Same records in the same order.
    CommandResult in = testutil::run({"bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\n", vcf});
    CommandResult got = testutil::run({"bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\n", out});
    EXPECT_EQ(in.out, got.out);
    // Verdicts as recomputed.
    CommandResult verdicts = testutil::run(
        {"bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t%FILTER\t%INFO/ML_PROB[\t%GT]\n", out});
    std::istringstream w(py.out), g(verdicts.out);
    std::string wl, gl;
    int line = 0, bad = 0;
    // Both lists are walked in file order, which is why the records were compared first. The seven
    // fields match one to one, except that python gives "rejected" or "kept" where the output has
    // its FILTER.
    while (std::getline(w, wl) && std::getline(g, gl)) {
      ++line;
      std::vector<std::string> wf, gf;
      std::string x;
      for (std::istringstream s(wl); std::getline(s, x, '\t');) wf.push_back(x);
      for (std::istringstream s(gl); std::getline(s, x, '\t');) gf.push_back(x);
      ASSERT_EQ(7u, wf.size());
      ASSERT_EQ(7u, gf.size()) << gl;
      const bool rejected = gf[4].find("MLrejected") != std::string::npos;
      // The output has two decimals, as the verdict test shows, so python has to round the same
      // way to come within 1e-6: 0.83095 against 0.83 would already be off by nearly 0.001.
      const bool sameProb = std::fabs(std::strtod(wf[5].c_str(), nullptr) - std::strtod(gf[5].c_str(), nullptr)) < 1e-6;
      if (wf[4] != (rejected ? "rejected" : "kept") || !sameProb || wf[6] != gf[6]) {
        // Only the first four differing lines are printed; the check after the loop gives the
        // total.
        if (++bad < 5) ADD_FAILURE() << name << " line " << line << "\nwant " << wl << "\ngot  " << gl;
      }
      if (rejected) {
        EXPECT_EQ(std::string::npos, gf[4].find("PASS")) << gl;
      }
    }
    EXPECT_EQ(0, bad);
    // Exactly one ML_PROB per record.
    CommandResult two = testutil::runShell("gzip -dc " + out + " | grep -v '^#' | grep -c 'ML_PROB=[^;]*,' ");
    // The printed count is compared rather than the status, because grep -c prints 0 but exits
    // with 1 when no line matches.
    EXPECT_EQ("0\n", two.out);
    // Our index answers region queries as bcftools does on the input.
    if (!regionQueries) continue;
    // The fixed seed gives the same 100 regions on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    CommandResult contigs = testutil::run({"bcftools", "query", "-f", "%CHROM\n", vcf});
    std::vector<std::string> names;
    std::string contigName, regions;
    for (std::istringstream s(contigs.out); std::getline(s, contigName);) {
      // The contig names come one per record, and a sorted VCF keeps the records of a contig
      // together, so comparing with the last name is enough to remove repeats.
      if (names.empty() || names.back() != contigName) names.push_back(contigName);
    }
    for (int i = 0; i < 100; ++i) {
      // Starts run from 1 to 8000 and lengths up to 3000 bases, so on the 5153-base contig some
      // regions lie past the end. Both tools must then print nothing below the region's name.
      const unsigned begin = 1 + rng() % 8000, end = begin + rng() % 3000;
      regions += names[rng() % names.size()] + ":" + std::to_string(begin) + "-" + std::to_string(end) + "\n";
    }
    testutil::writeFile(dir.file("regions.txt"), regions);
    // Echoing each region ahead of its records ties the records to their query, so a record
    // returned for the wrong region shows up as a difference. Only the first five columns are kept
    // because the filter may change the later ones, such as FILTER, INFO and the genotype.
    const std::string loop = "while read r; do echo \"$r\"; ";
    CommandResult t = testutil::runShell(loop + "tabix " + out + " $r | cut -f1-5; done < " + dir.file("regions.txt"));
    CommandResult v = testutil::runShell(loop + "bcftools view -H -r $r " + vcf + " | cut -f1-5; done < " +
                                         dir.file("regions.txt"));
    EXPECT_EQ(0, t.status) << t.err;
    // The output includes the 100 echoed region names, so more than 150 lines means at least 51
    // records were found. This keeps two empty answers from passing as agreement.
    EXPECT_GT(std::count(v.out.begin(), v.out.end(), '\n'), 150);
    EXPECT_EQ(v.out, t.out);
  }
}

TEST_F(DNAModelApplyTest, OutputMatchesPythonOnGeneratedRecordsAndIsStable) {
  TempDir dir;
  const std::string model = randomTreeModel(dir);
  ASSERT_EQ(0, testutil::run({kPython, kOracle, "gen", "23", "2000", refPath(), dir.file("a.vcf")}).status);
  // Stability over threads and steps.
  expectVerdictsMatchPython(dir, "a", model,
                            {{"-t", "8"}, {"-t", "1"}, {"-t", "3", "--traverse_param", "1000/100"},
                             {"-t", "2", "--traverse_param", "9000/1000"}},
                            true);
}

TEST_F(DNAModelApplyTest, OutputMatchesPythonOnCallsFromTheSampleReads) {
  TempDir dir;
  const std::string model = randomTreeModel(dir);
  // Calls from the sample reads, with the generator's values added.
  const std::string calls = dir.file("calls.vcf");
  CommandResult call = testutil::runShell("bcftools mpileup -Ou -f " + refPath() + " " +
                                          testutil::dataPath("sample.bam") + " 2>/dev/null | bcftools call -mv 2>/dev/null > " +
                                          calls);
  ASSERT_EQ(0, call.status) << call.err;
  // The calls file is an extra last argument here, and the generator adds its values to those
  // records, so the REF and ALT alleles come from a real caller rather than from the script.
  ASSERT_EQ(0, testutil::run({kPython, kOracle, "gen", "29", "0", refPath(), dir.file("b.vcf"), calls}).status);
  // With a single option list there is nothing to compare for stability, and region queries are
  // off, so this run checks the record order and the verdicts.
  expectVerdictsMatchPython(dir, "b", model, {{"-t", "8"}}, false);
}

}  // namespace
