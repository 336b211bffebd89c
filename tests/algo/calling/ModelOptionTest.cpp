// "--model": calling options from a model file, through the test driver's
// "_VarCall" caller and the Haplotyper. Model files are packed at test time
// with the modelfile tool.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

class ModelOptionTest : public ::testing::Test {
 protected:
  // Packs body (any text) into a model file; returns its path.
  std::string model(const std::string& name, const std::string& body) {
    testutil::writeFile(dir_.file("h.txt"), "#test model\n");
    testutil::writeFile(dir_.file(name + ".json"), body);
    std::string path = dir_.file(name + ".model");
    CommandResult r = testutil::run({DRIVER_MODELFILE_EXE, "pack", dir_.file("h.txt"), dir_.file(name + ".json"), path});
    EXPECT_EQ(0, r.status) << r.err;
    return path;
  }
  CommandResult run(const std::string& algo, const std::vector<std::string>& algoArgs,
                    const std::vector<std::string>& driverArgs = {}) {
    std::vector<std::string> argv = {testutil::testDriverExe(), "-r", testutil::dataPath("ref.fa"), "-i",
                                     testutil::dataPath("sample.bam")};
    argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
    argv.push_back("--algo");
    argv.push_back(algo);
    argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
    return testutil::run(argv);
  }
  // The VCF without its command-line line.
  std::string records(const std::string& path) {
    std::string out, text = testutil::readFile(path);
    size_t from = 0;
    while (from < text.size()) {
      size_t nl = text.find('\n', from);
      std::string line = text.substr(from, nl - from);
      if (line.compare(0, 22, "##KelmaronCommandLine.") != 0) out += line + "\n";
      from = nl + 1;
    }
    return out;
  }
  testutil::TempDir dir_;
};

TEST_F(ModelOptionTest, SplicesOptionsAsTyped) {
  std::string typed = dir_.file("typed.vcf"), plain = dir_.file("plain.vcf");
  ASSERT_EQ(0, run("_VarCall", {"--emit_mode", "confident", "--call_conf", "20", typed}).status);
  ASSERT_EQ(0, run("_VarCall", {plain}).status);
  std::string full = model("full", R"({"algo_name":"_VarCall","model_ID":"M1",)"
                                    R"("algo_param":"--emit_mode confident --call_conf 20"})");
  std::string half = model("half", R"({"model_ID":"","algo_param":"--emit_mode confident"})");
  std::string blanks = model("blanks", R"({"algo_param":"--emit_mode  confident   --call_conf=20"})");
  std::string none = model("none", R"({"model_ID":"","other":[1,2]})");
  struct Case {
    std::vector<std::string> args;
    const std::string* same;
    bool idLine;
  } cases[] = {
      {{"--model", full}, &typed, true},
      {{"--model=" + full}, &typed, true},
      {{"--model", half, "--model=" + half, "--call_conf", "20"}, &typed, false},
      {{"--model", blanks}, &typed, false},
      {{"--model", none}, &plain, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string out = dir_.file("m" + std::to_string(n++) + ".vcf");
    std::vector<std::string> args = c.args;
    args.push_back(out);
    CommandResult r = run("_VarCall", args);
    ASSERT_EQ(0, r.status) << r.err;
    std::string got = records(out);
    size_t id = got.find("##KelmaronModelID=M1\n");
    EXPECT_EQ(c.idLine, id != std::string::npos) << c.args[0];
    if (id != std::string::npos) got.erase(id, 21);
    EXPECT_EQ(records(*c.same), got) << c.args[0];
    // The log shows what was spliced; the command line keeps --model.
    EXPECT_NE(std::string::npos, r.err.find("options from model file")) << r.err;
    EXPECT_NE(std::string::npos, testutil::readFile(out).find("--model")) << c.args[0];
  }
  CommandResult h = testutil::run({"bcftools", "view", "-h", dir_.file("m0.vcf")});
  ASSERT_EQ(0, h.status) << h.err;
  EXPECT_NE(std::string::npos, h.out.find("##KelmaronModelID=M1\n"));
}

TEST_F(ModelOptionTest, RefusedModels) {
  std::string out = dir_.file("out.vcf");
  struct Case {
    std::string body;  // empty: no model file at all
    std::vector<std::string> args;
    std::string message;  // after "_VarCall"
  } cases[] = {
      {R"({"algo_name":"Haplotyper"})", {}, ": Incompatible model file M"},
      {R"({"algo_name":7})", {}, ": Incompatible model file M"},
      {R"({"Models":{"SNP":{}}})", {}, ": Incompatible model file M, a model for TNModelApply"},
      {R"({"algo_name":"Pelidrax","SNP_model":"","INDEL_model":""})",
       {},
       ": Incompatible model file M, a model for Pelidrax and DNAModelApply"},
      {"", {"--model"}, ": Missing model file name"},
      {"",
       {"--model", dir_.file("absent.model"), out},
       ": Failed to load from model file " + dir_.file("absent.model")},
      {R"({"algo_param":"--dbsnp x.vcf"})", {}, ": model file M may not set the option --dbsnp"},
      {R"({"algo_param":"-d x.vcf"})", {}, ": model file M may not set the option -d"},
      {R"({"algo_param":"--split_by_sample c.txt"})", {}, ": model file M may not set the option --split_by_sample"},
      {R"({"algo_param":"--merge"})", {}, ": model file M may not set the option --merge"},
      {R"({"algo_param":"other.vcf"})", {}, ": model file M may not set the argument \"other.vcf\""},
      {R"({"algo_param":"--call_conf 20 other.vcf"})", {}, ": model file M may not set the argument \"other.vcf\""},
      {R"({"algo_param":"--bogus 1"})", {}, ": model file M may not set the unknown option --bogus"},
      {R"({"algo_param":"--model x"})", {}, ": model file M may not set --model"},
      {R"({"algo_param":"--call_conf"})", {}, ": model file M may not set the option --call_conf without its value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::string path = dir_.file("bad.model");
    if (!c.body.empty()) {
      path = model("bad", c.body);
      args = {"--model", path, out};
    }
    CommandResult r = run("_VarCall", args);
    std::string message = c.message;
    size_t m = message.find("file M");
    if (m != std::string::npos) message.replace(m + 5, 1, path);
    if (message.size() >= 2 && message.compare(message.size() - 2, 2, " M") == 0)
      message.replace(message.size() - 1, 1, path);
    EXPECT_EQ(1, r.status) << c.body;
    EXPECT_NE(std::string::npos, r.err.find("_VarCall" + message)) << c.body << "\n" << r.err;
  }
  // A damaged document, as set-up errors naming the file and what is wrong,
  // never in the JSON reader's words.
  struct Json {
    const char* body;
    const char* text;
  } json[] = {
      {"not json", "is damaged: its document is not JSON at byte 2"},
      {"[1, 2]", "is damaged: its document is an array, not an object"},
      {R"({"model_ID":5})", "is damaged: its model_ID is a number, not a string"},
      {R"({"algo_param":["--call_conf"]})", "is damaged: its algo_param is an array, not a string"},
  };
  for (const Json& j : json) {
    const std::string path = model("damaged", j.body);
    CommandResult r = run("_VarCall", {"--model", path, out});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Error: _VarCall: model file " + path + " " + j.text + "\n")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("json")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("terminate called")) << r.err;
  }
}

// The Haplotyper reads models too: a model changing one tuning option gives
// the output of that option typed.
TEST_F(ModelOptionTest, HaplotyperRunsWithModel) {
  std::string typed = dir_.file("typed.vcf"), modelled = dir_.file("model.vcf");
  std::vector<std::string> interval = {"--interval", "NC_016833.1:1-30000"};
  CommandResult a = run("Haplotyper", {"--min_map_qual", "30", typed}, interval);
  ASSERT_EQ(0, a.status) << a.err;
  std::string m = model("hc", R"({"algo_name":"Haplotyper","model_ID":"H1","algo_param":"--min_map_qual 30"})");
  CommandResult b = run("Haplotyper", {"--model", m, modelled}, interval);
  ASSERT_EQ(0, b.status) << b.err;
  std::string got = records(modelled);
  size_t id = got.find("##KelmaronModelID=H1\n");
  ASSERT_NE(std::string::npos, id);
  got.erase(id, 21);
  EXPECT_EQ(records(typed), got);
  CommandResult refused = run("Haplotyper", {"--model", model("hb", R"({"algo_param":"--bam_output x.bam"})"),
                                             modelled}, interval);
  EXPECT_EQ(1, refused.status);
  EXPECT_NE(std::string::npos, refused.err.find("may not set the option --bam_output"));
  // A band list of a few characters asking for billions of bands ends the
  // run at once.
  CommandResult bands = run("Haplotyper", {"--model", model("hg", R"({"algo_param":"--gq_bands 1-2147483647"})"),
                                           "--emit_mode", "gvcf", modelled}, interval);
  EXPECT_EQ(1, bands.status);
  EXPECT_NE(std::string::npos, bands.err.find("Haplotyper: invalid GQ bands 1-2147483647")) << bands.err;
}

// The ploidy, which drives a run's memory, is bounded by the memory a run
// holds for it, whether typed or read from a model file; the
// prune_factor, whose depth search takes time that grows with the ploidy,
// only announces that time; values within the budget run.
TEST_F(ModelOptionTest, SizesHaveUpperBoundsTypedOrModelled) {
  const std::string out = dir_.file("out.vcf");
  struct Case {
    std::string option, value, message;
  } cases[] = {
      {"--ploidy", "1000000",
       "Haplotyper: --ploidy 1000000 with 1 thread makes a likelihood table of 1000001 values a row and likelihood "
       "rows of 1 sample over 1000 positions and sites of 1000001 genotypes that needs 9598 MB of memory, more than "
       "the 4096 MB it may take; lower --ploidy."},
      {"--ploidy", "426765",
       "Haplotyper: --ploidy 426765 with 1 thread makes a likelihood table of 426766 values a row and likelihood "
       "rows of 1 sample over 1000 positions and sites of 426766 genotypes that needs 4097 MB of memory, more than "
       "the 4096 MB it may take; lower --ploidy."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.value);
    CommandResult typed = run("Haplotyper", {c.option, c.value, out}, {"-t", "1"});
    EXPECT_EQ(1, typed.status);
    EXPECT_NE(std::string::npos, typed.err.find(c.message + "\n")) << typed.err;
    const std::string m =
        model("bound", R"({"algo_name":"Haplotyper","algo_param":")" + c.option + " " + c.value + R"("})");
    CommandResult modelled = run("Haplotyper", {"--model", m, out}, {"-t", "1"});
    EXPECT_EQ(1, modelled.status);
    EXPECT_NE(std::string::npos, modelled.err.find(c.message + "\n")) << modelled.err;
  }
  // The warning comes with the options, before anything runs (here the
  // missing output ends the run).
  CommandResult slow = run("Haplotyper", {"--prune_factor", "100000"});
  EXPECT_EQ(1, slow.status);
  EXPECT_NE(std::string::npos,
            slow.err.find("Haplotyper: Warning: --prune_factor 100000 with --ploidy 2 makes the k-mer coverage model's "
                          "depth search take some 2e+10 steps, about 17 minutes before the run starts; lower "
                          "--prune_factor or --ploidy for a quicker run.\n"))
      << slow.err;
  EXPECT_NE(std::string::npos, slow.err.find("Haplotyper: missing output file")) << slow.err;
  for (const std::vector<std::string>& within :
       {std::vector<std::string>{"--ploidy", "1000", "--prune_factor", "100"},
        std::vector<std::string>{"--ploidy", "5000"}, std::vector<std::string>{"--prune_factor", "1000"}}) {
    SCOPED_TRACE(::testing::PrintToString(within));
    std::vector<std::string> words = within;
    words.push_back(out);
    CommandResult r = run("Haplotyper", words, {"--interval", "NC_016833.1:1-2000"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Warning: --prune_factor")) << r.err;
  }
}

}  // namespace
