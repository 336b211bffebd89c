// The structural-variant detector from the command line ("_SVCall" of the
// test driver) on a simulated tumour-normal pair (scripts/simulate-tn.sh on
// the small reference, made once per test run by make-sim-pair.sh beside
// this file), and scripts/score-sv.py on its output and on
// breakend records of every bracket form; the bracket-form check of
// breakend pairs.

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

const std::string kSvCallRunSource = DRIVER_SOURCE_DIR;

class SvCallRunTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = testutil::sharedData("sv-pair", "tests/algo/sv/make-sim-pair.sh"); }

  void TearDown() override;

  static std::string set(const std::string& name) { return dir_ + "/set/" + name; }

  // One run of the detector: the driver options of `extra` come before a
  // "|" word, the algorithm's after it.
  testutil::CommandResult call(const std::string& out, const std::vector<std::string>& extra, bool normal = true) {
    std::vector<std::string> argv{testutil::testDriverExe(), "-r", dir_ + "/ref.fa", "-i", set("tumor.bam")};
    if (normal) argv.insert(argv.end(), {"-i", set("normal.bam")});
    size_t bar = 0;
    while (bar < extra.size() && extra[bar] != "|") ++bar;
    argv.insert(argv.end(), extra.begin(), extra.begin() + long(bar));
    argv.insert(argv.end(), {"--algo", "_SVCall", "--tumor_sample", "TUMOR"});
    if (normal) argv.insert(argv.end(), {"--normal_sample", "NORMAL"});
    if (bar < extra.size()) argv.insert(argv.end(), extra.begin() + long(bar) + 1, extra.end());
    argv.push_back(out);
    auto r = testutil::run(argv);
    EXPECT_EQ(0, r.status) << r.err;
    return r;
  }

  static std::string body(const std::string& vcf) { return testutil::runShell("bcftools view -H " + vcf).out; }

  // The peer's check of every REF against the reference passes, and the
  // records it checks include the symbolic types listed.
  static void expectRefsMatch(const std::string& vcf, const std::vector<std::string>& symbolic = {}) {
    auto norm = testutil::runShell("bcftools norm -c e -f " + dir_ + "/ref.fa -Ov " + vcf);
    EXPECT_EQ(0, norm.status) << vcf << "\n" << norm.err;
    for (const std::string& type : symbolic)
      EXPECT_NE(std::string::npos, norm.out.find("\t<" + type + ">\t")) << vcf << " " << type;
  }

  static std::string dir_;
  testutil::TempDir out_;
};

std::string SvCallRunTest::dir_;

std::vector<std::string> leftovers(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.find(".unsorted") != std::string::npos || n.find("_map_tmp") != std::string::npos ||
        n.find(".data.vcf") != std::string::npos || n.find(".mate.vcf") != std::string::npos)
      names.push_back(n);
  }
  closedir(d);
  return names;
}

// No run leaves its work files beside its output.
void SvCallRunTest::TearDown() { EXPECT_EQ(std::vector<std::string>{}, leftovers(out_.path())); }

TEST_F(SvCallRunTest, SynModeWritesASortedIndexedVcf) {
  testutil::CommandResult r = call(out_.file("sv.vcf.gz"), {"-t", "8", "|", "--syn_mode", "1"});
  EXPECT_NE(std::string::npos, r.err.find("SV detections with DEL INV DUP \n")) << r.err;
  testutil::CommandResult view = testutil::runShell("bcftools view " + out_.file("sv.vcf.gz"));
  EXPECT_EQ(0, view.status);
  EXPECT_EQ("", view.err);
  EXPECT_NE(std::string::npos, view.out.find("##ALT=<ID=INV,"));
  EXPECT_NE(std::string::npos, view.out.find("\tFORMAT\tTUMOR\tNORMAL\n"));
  EXPECT_NE(std::string::npos, view.out.find("<DUP>")) << view.out;
  EXPECT_EQ(0, testutil::runShell("tabix -l " + out_.file("sv.vcf.gz")).status);
  EXPECT_EQ(0, testutil::runShell("test -s " + out_.file("sv.vcf.gz.tbi")).status);
  expectRefsMatch(out_.file("sv.vcf.gz"), {"DUP"});
}

TEST_F(SvCallRunTest, ThreadsAndShardsGiveTheSameScoredCalls) {
  const std::vector<std::string> algo{"|", "--sv_type", "DEL,INV,DUP"};
  auto with = [&](std::vector<std::string> driver) {
    driver.insert(driver.end(), algo.begin(), algo.end());
    return driver;
  };
  call(out_.file("t1.vcf.gz"), with({"-t", "1"}));
  call(out_.file("t8.vcf.gz"), with({"-t", "8"}));
  call(out_.file("tp.vcf.gz"), with({"-t", "3", "--traverse_param", "20000/120"}));
  std::string one = body(out_.file("t1.vcf.gz"));
  EXPECT_EQ(one, body(out_.file("t8.vcf.gz")));
  EXPECT_EQ(one, body(out_.file("tp.vcf.gz")));
  expectRefsMatch(out_.file("t1.vcf.gz"), {"DEL", "DUP", "INV"});
  // Every type: the breakend pairs of fusions beside the symbolic records.
  call(out_.file("all.vcf.gz"), {"|", "--sv_type", "ALL"});
  expectRefsMatch(out_.file("all.vcf.gz"), {"DEL", "DUP", "INV"});

  // Against the simulated truth: both duplications and both inversions,
  // every call true.
  auto score = testutil::run({"python3", kSvCallRunSource + "/scripts/score-sv.py", "--repeat-bam", set("tumor.bam"),
                              set("truth.vcf.gz"), out_.file("t1.vcf.gz")});
  ASSERT_EQ(0, score.status) << score.err;
  for (const char* row : {"DUP\tall\t2\t2\t1.000\t2\t2\t1.000\n", "INV\tall\t2\t2\t1.000\t2\t2\t1.000\n",
                          "DEL\tall\t2\t1\t0.500\t1\t1\t1.000\n", "\nin repeats\t"})
    EXPECT_NE(std::string::npos, score.out.find(row)) << score.out;
}

TEST_F(SvCallRunTest, TypeListAndSampleColumns) {
  // DEL alone still runs the duplication pass over what the deletion pass
  // left.
  testutil::CommandResult r = call(out_.file("del.vcf.gz"), {"|", "--sv_type", "DEL"});
  EXPECT_NE(std::string::npos, r.err.find("SV detections with DEL \n")) << r.err;
  std::string del = body(out_.file("del.vcf.gz"));
  EXPECT_NE(std::string::npos, del.find("<DEL>")) << del;
  EXPECT_NE(std::string::npos, del.find("<DUP>")) << del;
  EXPECT_EQ(std::string::npos, del.find("<INV>")) << del;
  expectRefsMatch(out_.file("del.vcf.gz"), {"DEL", "DUP"});

  // The default outside syn mode is FUS alone, in read-pair mode.
  r = call(out_.file("fus.vcf.gz"), {"|", "--sv_debug"});
  EXPECT_NE(std::string::npos, r.err.find("SV detections with FUS \n")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Cluster pairs\n")) << r.err;
  EXPECT_NE(std::string::npos,
            testutil::runShell("bcftools view -h " + out_.file("fus.vcf.gz")).out.find("##ALT=<ID=BND,"));

  // Without a normal sample: one sample column.
  call(out_.file("t.vcf.gz"), {"|", "--sv_type", "DEL,DUP,INV"}, false);
  testutil::CommandResult view = testutil::runShell("bcftools view " + out_.file("t.vcf.gz"));
  EXPECT_EQ("", view.err);
  EXPECT_NE(std::string::npos, view.out.find("\tFORMAT\tTUMOR\n"));
  EXPECT_NE(std::string::npos, view.out.find("\tGT\t./.\n")) << view.out;
  expectRefsMatch(out_.file("t.vcf.gz"), {"DEL", "DUP", "INV"});
  expectRefsMatch(out_.file("fus.vcf.gz"));
}

TEST_F(SvCallRunTest, DefaultModeClustersReadPairs) {
  call(out_.file("d1.vcf.gz"), {"-t", "1"});
  call(out_.file("d2.vcf.gz"), {"-t", "2"});
  testutil::CommandResult r = call(out_.file("d8.vcf.gz"), {"-t", "8"});
  EXPECT_NE(std::string::npos, r.err.find("TNsv 3rd stage: progress 100%")) << r.err;
  call(out_.file("dp.vcf.gz"), {"-t", "3", "--traverse_param", "20000/120"});
  std::string one = body(out_.file("d1.vcf.gz"));
  EXPECT_EQ(one, body(out_.file("d2.vcf.gz")));
  EXPECT_EQ(one, body(out_.file("d8.vcf.gz")));
  EXPECT_EQ(one, body(out_.file("dp.vcf.gz")));
  expectRefsMatch(out_.file("d1.vcf.gz"));
  auto forms = testutil::run({"python3", kSvCallRunSource + "/tests/algo/sv/bnd_forms.py", out_.file("d1.vcf.gz")});
  EXPECT_EQ(0, forms.status) << forms.out << forms.err;
  // Both duplications, both inversions and the translocation, every call
  // true; the germline deletion the normal carries as well is not called.
  auto score =
      testutil::run({"python3", kSvCallRunSource + "/scripts/score-sv.py", set("truth.vcf.gz"), out_.file("d1.vcf.gz")});
  ASSERT_EQ(0, score.status) << score.err;
  for (const char* row : {"DUP\tall\t2\t2\t1.000\t2\t2\t1.000\n", "INV\tall\t2\t2\t1.000\t3\t3\t1.000\n",
                          "TRA\tall\t1\t1\t1.000\t2\t2\t1.000\n"})
    EXPECT_NE(std::string::npos, score.out.find(row)) << row << score.out;
  EXPECT_EQ(std::string::npos, one.find("NC_016833.1\t1957")) << one;
  EXPECT_EQ(std::string::npos, one.find("NC_016833.1\t1961")) << one;
}

TEST_F(SvCallRunTest, RecordModeWritesBreakendPairsAndInsertions) {
  call(out_.file("r1.vcf.gz"), {"-t", "1", "|", "--pairend_mode", "0"});
  call(out_.file("r8.vcf.gz"), {"-t", "8", "|", "--pairend_mode", "0"});
  call(out_.file("rp.vcf.gz"), {"-t", "3", "--traverse_param", "20000/120", "|", "--pairend_mode", "0"});
  testutil::CommandResult view = testutil::runShell("bcftools view " + out_.file("r1.vcf.gz"));
  EXPECT_EQ(0, view.status);
  EXPECT_EQ("", view.err);
  std::string one = body(out_.file("r1.vcf.gz"));
  EXPECT_EQ(one, body(out_.file("r8.vcf.gz")));
  EXPECT_EQ(one, body(out_.file("rp.vcf.gz")));
  EXPECT_NE(std::string::npos, one.find("\t<INS>\t")) << one;
  expectRefsMatch(out_.file("r1.vcf.gz"), {"INS"});
  // Each record of a pair names its mate, in agreeing bracket forms.
  auto forms = testutil::run({"python3", kSvCallRunSource + "/tests/algo/sv/bnd_forms.py", out_.file("r1.vcf.gz")});
  EXPECT_EQ(0, forms.status) << forms.out << forms.err;
  // The translocation, both duplications as breakend pairs, an inversion
  // junction and one of the two insertions.
  auto score =
      testutil::run({"python3", kSvCallRunSource + "/scripts/score-sv.py", set("truth.vcf.gz"), out_.file("r1.vcf.gz")});
  ASSERT_EQ(0, score.status) << score.err;
  for (const char* row : {"TRA\tall\t1\t1\t1.000\t1\t1\t1.000\n", "DUP\tall\t2\t2\t1.000\t2\t2\t1.000\n",
                          "INV\tall\t2\t1\t0.500\t1\t1\t1.000\n", "INS\tall\t2\t1\t0.500\t"})
    EXPECT_NE(std::string::npos, score.out.find(row)) << row << score.out;
}

TEST(BndFormsTest, RejectsDisagreeingMates) {
  testutil::TempDir dir;
  const std::string head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  struct Case {
    const char* a;
    const char* b;
    int status;
  } cases[] = {{"G[b:500[", "]a:100]T", 0},  // joined after, mate joined before
               {"G]b:500]", "T]a:100]", 0},
               {"[b:500[G", "[a:100[T", 0},
               {"G[b:500[", "T]a:100]", 1},  // the mate's piece runs the wrong way
               {"G[b:500[", "]a:101]T", 1},  // names another position
               {"G[b:500]", "]a:100]T", 1}};
  for (const Case& c : cases) {
    std::ofstream(dir.file("c.vcf")) << head << "a\t100\t.\tG\t" << c.a << "\t.\tPASS\tSVTYPE=BND\n"
                                     << "b\t500\t.\tT\t" << c.b << "\t.\tPASS\tSVTYPE=BND\n";
    auto r = testutil::run({"python3", kSvCallRunSource + "/tests/algo/sv/bnd_forms.py", dir.file("c.vcf")});
    EXPECT_EQ(c.status, r.status) << c.a << " " << c.b << r.out << r.err;
  }
}

// Breakends of each bracket form, as single records, MATEID pairs and
// symbolic records, scored against a hand-made truth.
TEST(ScoreSvTest, ReadsEveryBreakendForm) {
  testutil::TempDir dir;
  const std::string head =
      "##fileformat=VCFv4.2\n##contig=<ID=a,length=100000>\n##contig=<ID=b,length=100000>\n"
      "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"t\">\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"e\">\n"
      "##INFO=<ID=SVLEN,Number=1,Type=Integer,Description=\"l\">\n"
      "##INFO=<ID=MATE,Number=1,Type=String,Description=\"m\">\n"
      "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"m\">\n"
      "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"s\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::ofstream(dir.file("truth.vcf"))
      << head << "a\t1001\t.\tA\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=1600;SVLEN=-600;SOMATIC\n"
      << "a\t5001\t.\tA\t<DUP>\t.\tPASS\tSVTYPE=DUP;END=7500;SVLEN=2500;SOMATIC\n"
      << "a\t10001\t.\tA\t<INV>\t.\tPASS\tSVTYPE=INV;END=10300;SVLEN=300;SOMATIC\n"
      << "a\t20001\t.\tA\t<INS>\t.\tPASS\tSVTYPE=INS;END=20001;SVLEN=600;SOMATIC\n"
      << "a\t30000\t.\tA\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=30400;SVLEN=-400\n"
      << "a\t50001\t.\tA\t<BND>\t.\tPASS\tSVTYPE=BND;MATE=b:701;SOMATIC\n"
      << "b\t701\t.\tA\t<BND>\t.\tPASS\tSVTYPE=BND;MATE=a:50001;SOMATIC\n";
  std::ofstream(dir.file("calls.vcf"))
      << head
      // a deletion as a MATEID pair
      << "a\t1000\tx1\tA\tA[a:1601[\t.\tPASS\tSVTYPE=BND;MATEID=x2\n"
      << "a\t1601\tx2\tA\t]a:1000]A\t.\tPASS\tSVTYPE=BND;MATEID=x1\n"
      // a duplication and an inversion as single records
      << "a\t5010\t.\tA\t]a:7480]A\t.\tPASS\tSVTYPE=BND\n"
      << "a\t10010\t.\tA\tA]a:10290]\t.\tPASS\tSVTYPE=BND\n"
      << "a\t20050\t.\tA\t<INS>\t.\tPASS\tSVTYPE=INS;SVLEN=580\n"
      // the germline deletion: a false somatic call
      << "a\t30000\t.\tA\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=30400\n"
      << "a\t50001\t.\tA\tA[b:700[\t.\tPASS\tSVTYPE=BND\n"
      // a false inversion, filtered
      << "a\t70000\t.\tA\t[a:60000[A\t.\tq30\tSVTYPE=BND\n";
  auto r = testutil::run({"python3", kSvCallRunSource + "/scripts/score-sv.py", dir.file("truth.vcf"), dir.file("calls.vcf")});
  ASSERT_EQ(0, r.status) << r.err;
  for (const char* row : {"DEL\t500-999\t1\t1\t1.000\t1\t1\t1.000\n", "DEL\t<500\t0\t0\t-\t1\t0\t0.000\n",
                          "DUP\t1000-4999\t1\t1\t1.000\t1\t1\t1.000\n", "INV\t<500\t1\t1\t1.000\t1\t1\t1.000\n",
                          "INV\t>=5000\t0\t0\t-\t1\t0\t0.000\n", "INS\t500-999\t1\t1\t1.000\t1\t1\t1.000\n",
                          "TRA\t-\t1\t1\t1.000\t1\t1\t1.000\n"})
    EXPECT_NE(std::string::npos, r.out.find(row)) << row << r.out;
  r = testutil::run({"python3", kSvCallRunSource + "/scripts/score-sv.py", "--pass-only", dir.file("truth.vcf"),
                     dir.file("calls.vcf")});
  EXPECT_EQ(std::string::npos, r.out.find("INV\t>=5000")) << r.out;
  // The breakend calls by bracket form: the MATEID pair counts once.
  r = testutil::run({"python3", kSvCallRunSource + "/scripts/score-sv.py", "--forms", dir.file("truth.vcf"),
                     dir.file("calls.vcf")});
  EXPECT_NE(std::string::npos, r.out.find("form\tcalls\ttrue_calls\tprecision\nt[p[\t1\t1\t1.000\n]p]t\t1\t1\t1.000\n"
                                          "t]p]\t1\t1\t1.000\n[p[t\t1\t0\t0.000\nTRA\t1\t1\t1.000\n"))
      << r.out;
}

}  // namespace
