// The detector's realignment with an external mapper, from the command line
// ("_SVCall" of the test driver) on a simulated tumour-normal pair: the
// bwa wrapper of scripts/, the FASTQ it is given, mappers that fail, and
// paths that a shell would have split.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

const std::string kSvRealignRunSource = DRIVER_SOURCE_DIR;

class SvRealignRunTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = testutil::sharedData("sv-pair", "tests/algo/sv/make-sim-pair.sh");
    dir_ = new testutil::TempDir;
    // A reference directory whose name a shell would split and run, with
    // the pair's reference and its indexes.
    refDir_ = dir_->file("ref dir 'q;touch pwned");
    ASSERT_EQ(0, mkdir(refDir_.c_str(), 0700));
    ref_ = refDir_ + "/ref.fa";
    auto prep = testutil::run({"sh", "-c", "cp \"$1\".* \"$1\" \"$2\"", "sh", pair_ + "/ref.fa", refDir_});
    ASSERT_EQ(0, prep.status) << prep.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static testutil::CommandResult call(const std::string& out, const std::vector<std::string>& algo,
                                      const std::vector<std::string>& driver = {}) {
    std::vector<std::string> argv{testutil::testDriverExe(), "-r", ref_, "-i", pair_ + "/set/tumor.bam", "-i",
                                  pair_ + "/set/normal.bam"};
    argv.insert(argv.end(), driver.begin(), driver.end());
    argv.insert(argv.end(), {"--algo", "_SVCall", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"});
    argv.insert(argv.end(), algo.begin(), algo.end());
    argv.push_back(out);
    return testutil::run(argv);
  }


  static std::string body(const std::string& vcf) { return testutil::runShell("bcftools view -H '" + vcf + "'").out; }

  static testutil::TempDir* dir_;
  static std::string pair_, refDir_, ref_;
  testutil::TempDir out_;
};

testutil::TempDir* SvRealignRunTest::dir_ = nullptr;
std::string SvRealignRunTest::pair_, SvRealignRunTest::refDir_, SvRealignRunTest::ref_;

// Names left in a directory other than the run's outputs.
std::vector<std::string> svRealignRunLeftovers(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    for (const char* work : {"_map_tmp", ".fq", ".sam", ".err", ".unsorted", ".data.", ".mat", "pwned", "job"})
      if (n.find(work) != std::string::npos && n.rfind("copy.", 0) != 0) names.push_back(n);
  }
  closedir(d);
  return names;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SvRealignRunTest, WithBwa) {
  const testutil::TempDir& out = out_;
  // The wrapper, and a mapper that keeps a copy of what it was given.
  const std::string wrapper = kSvRealignRunSource + "/scripts/sv-map-bwa.sh";
  const std::string copying = "sh -c 'tee \"" + out.file("copy.fq") + "\" | bwa mem -v 0 \"$0\" -'";
  for (const char* mode : {"syn", "default"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> algo{"--sv_map_cmd", mode == std::string("syn") ? wrapper : copying};
    if (mode == std::string("syn")) algo.insert(algo.end(), {"--syn_mode", "1"});
    else algo.insert(algo.end(), {"--sv_type", "DEL,INV,DUP,FUS"});
    const std::string vcf = out.file(std::string(mode) + ".vcf.gz");
    auto r = call(vcf, algo);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Error")) << r.err;
    auto view = testutil::runShell("bcftools view '" + vcf + "'");
    EXPECT_EQ(0, view.status);
    EXPECT_EQ("", view.err);
    EXPECT_NE(std::string::npos, body(vcf).find("<DUP>"));
  }
  // The FASTQ: names CODE_MIDDLE_INDEX counted from 0 per list, the quality
  // line equal to the sequence.
  std::istringstream fq(slurp(out.file("copy.fq")));
  std::string name, seq, plus, qual;
  int records = 0;
  while (std::getline(fq, name) && std::getline(fq, seq) && std::getline(fq, plus) && std::getline(fq, qual)) {
    ++records;
    EXPECT_EQ('@', name[0]);
    EXPECT_TRUE(name.rfind("@RS_NC_01683", 0) == 0 || name.rfind("@DS_", 0) == 0 || name.rfind("@DD_", 0) == 0 ||
                name.rfind("@IS_", 0) == 0 || name.rfind("@ID_", 0) == 0)
        << name;
    EXPECT_EQ("+", plus);
    EXPECT_EQ(seq, qual);
    EXPECT_EQ(std::string::npos, seq.find_first_not_of("ACGTN")) << seq;
  }
  EXPECT_GT(records, 0);
  EXPECT_NE(std::string::npos, slurp(out.file("copy.fq")).find("@RS_NC_016833.1_0\n"));
  EXPECT_EQ(std::vector<std::string>{}, svRealignRunLeftovers(out.path()));
  struct stat st;
  EXPECT_NE(0, stat((refDir_ + "/pwned").c_str(), &st));
}

// A mapper that fails costs one warning naming it and its status, and no
// Error: line (the run ends with status 0); the records found before
// realignment are all written, and no mapper file is
// left, in the output's directory or in a temporary directory with a blank,
// a quote and a ';' in its name.
TEST_F(SvRealignRunTest, MapperFailures) {
  const testutil::TempDir& out = out_;
  const std::string tmp = out.file("tmp dir 'x;touch pwned");
  ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
  const std::vector<std::string> types{"--sv_type", "DEL,INV,DUP"};
  auto plain = call(out.file("plain.vcf.gz"), types);
  ASSERT_EQ(0, plain.status) << plain.err;
  const std::string expected = body(out.file("plain.vcf.gz"));
  ASSERT_NE(std::string::npos, expected.find("<INV>"));
  struct Case {
    std::string command;
    const char* message;
  };
  const Case cases[] = {
      {"sh -c 'echo mapper broke >&2; exit 1'", "failed: exit status 1; its standard error ends: mapper broke"},
      {"'" + out.file("no mapper") + "' mem", "failed: cannot start"},
      {"sh -c 'kill -9 $$'", "failed: killed by signal 9"},
      {"sh -c 'cat > /dev/null'", "failed: wrote no output"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Every other run keeps its temporary files in the awkward directory.
    const std::string vcf = out.file("f" + std::to_string(i) + ".vcf.gz");
    std::vector<std::string> algo = types;
    algo.insert(algo.end(), {"--sv_map_cmd", c.command});
    std::vector<std::string> driver;
    if (i++ % 2) driver = {"--temp_dir", tmp};
    auto r = call(vcf, algo, driver);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("_SVCall: Warning: no realignment, so the candidates left for it give no call: mapper "
                         "command "))
        << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Error")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_EQ(expected, body(vcf));
  }
  EXPECT_EQ(std::vector<std::string>{"tmp dir 'x;touch pwned"}, svRealignRunLeftovers(out.path()));
  EXPECT_EQ(std::vector<std::string>{}, svRealignRunLeftovers(refDir_));
  EXPECT_EQ(std::vector<std::string>{}, svRealignRunLeftovers(tmp));

  // An empty command or an unclosed quote stops the run before it starts.
  for (const char* bad : {"", "bwa 'mem"}) {
    auto r = call(out.file("bad.vcf.gz"), {"--sv_map_cmd", bad});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("_SVCall: Invalid sv_map_cmd value")) << r.err;
  }
}

}  // namespace
