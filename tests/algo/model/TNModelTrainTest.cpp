// "TNModelTrain": the record collector, the parameter-file checks and
// messages, and whole runs on simulated pairs: the rows it collects against
// an independent intersection, the tuning report, a model TNModelApply
// applies, and a model that does not depend on threads or steps.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "TestUtil.h"
#include "VcfLines.h"
#include "algo/model/TNModelTrain.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

// Tests TNModelTrain at two levels: inside the process on hand-made VCF lines, and as whole driver
// runs in child processes. The collector part feeds truth and input records in a fixed order and
// reads the labelled rows back as text. The whole runs write a JSON parameter file into a
// temporary directory, start the driver on it, and then check exit status, stderr text, collected
// rows, tuning report or unpacked model. Simulated supplies generated truth and input pairs for
// the larger runs, while the later tests build tiny VCFs whose records can be counted by hand.
// Rows are dumped through an environment variable, which is set just before the run that needs it
// and cleared straight after.
std::string tnModelTrainRefPath() { return testutil::dataPath("ref.fa"); }

// The rows of one collector, type by type, as "label:value".
std::string rowsOf(const TNModelTrain& c) {
  // Indexed by type: 0 is SNP and 1 is INDEL, the same order as kTypeNames.
  const TNModel::TrainingSet sets[] = {c.collected(0), c.collected(1)};
  std::string out;
  for (int t = 0; t < TNModel::kTypes; ++t) {
    out += TNModel::kTypeNames[t];
    EXPECT_EQ(sets[t].rows.size(), sets[t].labels.size());
    for (size_t i = 0; i < sets[t].rows.size(); ++i)
      out += " " + std::to_string(sets[t].labels[i]) + ":" + std::to_string(int(sets[t].rows[i][0]));
    // Only the first type is followed by a separator, so the string ends without one.
    out += t == 0 ? "; " : "";
  }
  return out;
}

// Owns the parsed lines, the two sources that point at their headers, and the inputs that point at
// those sources. The sources are declared after the lines because their initializers take
// addresses of the headers, and everything lives until the test ends.
struct Collector : testing::Test {
  VcfLines truth{testHeader("S1") +
                 "chr1\t100\t.\tA\tC\t.\tPASS\tDP=1\tGT\t0/1\n"     // 0
                 "chr1\t100\t.\tA\tG\t.\tPASS\tDP=1\tGT\t0/1\n"     // 1: same locus, other ALT
                 "chr1\t200\t.\tATT\tA\t.\tPASS\tDP=1\tGT\t0/1\n"   // 2
                 "chr2\t300\t.\tA\tC\t.\tPASS\tDP=1\tGT\t0/1\n"};   // 3
  // DP runs from 10 to 15 and so names the record in the expected string: a row ending in 12 is
  // event 2. The truth records carry DP=1, so a truth record taken for a row by mistake would show
  // up as well.
  VcfLines input{testHeader("S1") +
                 "chr1\t100\t.\tA\tC\t.\tPASS\tDP=10\tGT\t0/1\n"    // 0: matches truth 0
                 "chr1\t100\t.\tA\tG\t.\tPASS\tDP=11\tGT\t0/1\n"    // 1: matches truth 1
                 "chr1\t100\t.\tA\tC,T\t.\tPASS\tDP=12\tGT\t0/1\n"  // 2: an INDEL, other ALT
                 "chr1\t200\t.\tATT\tA\t.\tPASS\tDP=13\tGT\t0/1\n"  // 3: matches truth 2
                 "chr1\t300\t.\tA\tC\t.\tPASS\tDP=14\tGT\t0/1\n"    // 4: truth 3 is on chr2
                 "chr1\t50\t.\tA\tC\t.\tPASS\tDP=15\tGT\t0/1\n"};   // 5: no truth yet
  VariantModelInputs inputs;
  // The third value is what tells the two apart: 1 for the truth source, 0 for the input source.
  VariantModelInputs::Source t{nullptr, &truth.header, 1, false}, i{nullptr, &input.header, 0, false};
  // The position in this list is the index passed to add(): 0 hands over a truth record, 1 an
  // input record.
  Collector() { inputs.sources = {&t, &i}; }
};

// Plays the part of the engine: a clone collects two shards, its results are merged into the main
// object, and only then are the rows compared.
TEST_F(Collector, LabelsRowsAndShards) {
  TNModelTrain main(&inputs, {"DP"}, {"DP"});
  std::unique_ptr<VariantModel> clone = main.clone();
  // The cast reaches collected(), which rowsOf needs; clone() hands back the base type.
  TNModelTrain& c = static_cast<TNModelTrain&>(*clone);
  clone->beginShard();
  // The input record at 50 comes before any truth record has been added, so it has to be labelled
  // 0.
  clone->add(1, &input.events[5]);
  clone->add(0, &truth.events[0]);
  clone->add(0, &truth.events[1]);
  // Two truth records share position 100, so both A>C and A>G must find their match there. A>C,T
  // has a different ALT column as a whole and stays 0, although one of its alleles equals truth 0.
  for (int k : {0, 1, 2}) clone->add(1, &input.events[k]);
  // A truth record handed again in the next step is kept once.
  clone->add(0, &truth.events[2]);
  // The repeated record is the one that input event 3 is matched against after the shard changes.
  clone->add(0, &truth.events[2]);
  std::unique_ptr<VariantModel::Result> first = clone->getResult();
  EXPECT_EQ("SNP; INDEL", rowsOf(c));  // emptied
  // The truth state outlives the shard.
  clone->beginShard();
  // Its match, truth event 2, was added before the first getResult(). The label 1 expected for
  // DP=13 therefore depends on truth records being carried into the second shard.
  clone->add(1, &input.events[3]);
  clone->add(0, &truth.events[3]);
  // The truth record just added has the same position, 300, and the same alleles but lies on chr2,
  // so a label of 0 shows that the contig takes part in the match.
  clone->add(1, &input.events[4]);
  std::unique_ptr<VariantModel::Result> second = clone->getResult();

  main.beginShard();
  // A merge without any result must be accepted and add no row.
  main.merge(nullptr, nullptr);
  // The results are lent as raw pointers and stay owned by the unique_ptrs here. Merging first
  // before second sets the row order.
  main.merge(nullptr, first.get());
  main.merge(nullptr, second.get());
  // SNP rows are DP 15, 10 and 11 from the first shard, then 14 from the second; INDEL rows are 12
  // from the first, then 13 from the second. Within a type, the order is the order of add() calls.
  EXPECT_EQ("SNP 0:15 1:10 1:11 0:14; INDEL 0:12 1:13", rowsOf(main));

  VcfLines other{testHeader("S1")};
  VariantModelInputs::Source wrong{nullptr, &other.header, 0, false};
  VariantModelInputs bad;
  bad.sources = {&t, &wrong};
  try {
    // NOPE is the feature name that the collector above did not ask for. The constructor has to
    // throw, so reaching the next line is the failure.
    TNModelTrain x(&bad, {"DP", "NOPE"}, {"DP"});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    const std::string hint = ". Please use Kelmaron Ondrisk tumor/normal vcf as input.";
    const std::string what = e.what();
    // Finding the hint at exactly the total length minus its own length means that it ends the
    // message, with nothing after it.
    EXPECT_EQ(what.size() - hint.size(), what.find(hint)) << what;
  }
}

// ---------------------------------------------------------------------------
// Whole runs

struct Simulated {
  TempDir dir;
  explicit Simulated(int records = 1500) {
    CommandResult r = testutil::run({DRIVER_ORACLE_PYTHON, std::string(DRIVER_SOURCE_DIR) +
                                     "/tests/algo/model/tntrain_data.py", dir.path(), "2",
                                     std::to_string(records), "5"});
    // GoogleTest's fatal assertions cannot be used in a constructor, since they return from the
    // function. A failed generator is recorded here and the test body still goes on.
    EXPECT_EQ(0, r.status) << r.err;
  }
  // Writes one parameter file and returns its path. The tag goes into the names of the model, the
  // tuning report and the parameter file, so tag "0" gives tn0.model, tuning0.txt and
  // params0.json, and runs sharing a directory do not overwrite each other.
  std::string params(nlohmann::json extra = nlohmann::json::object(), const std::string& tag = "") const {
    nlohmann::json p = {{"TruthVCF", dir.file("truth_0.vcf.gz") + "," + dir.file("truth_1.vcf.gz")},
                        {"InputVCF", dir.file("input_0.vcf.gz") + "," + dir.file("input_1.vcf.gz")},
                        {"Model_Params_File", dir.file("tn" + tag + ".model")},
                        {"Tuning_Info", dir.file("tuning" + tag + ".txt")},
                        {"FeaturesSNP", "DP,AF,MQ,QUAL"},
                        {"FeaturesINDEL", "DP,AF,QUAL"},
                        {"Preset_Params", {{"max_num_of_tree_in_the_forest", 20}}}};
    // Replaces whole top-level keys and does not merge nested ones. An extra with its own
    // Preset_Params drops the tree count set above, so it must repeat it.
    for (auto& kv : extra.items()) p[kv.key()] = kv.value();
    const std::string path = dir.file("params" + tag + ".json");
    testutil::writeFile(path, p.dump());
    return path;
  }
};

// A file that cannot be opened yields an empty string, so a missing output shows up as a failed
// text search or count in the caller.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TNModelTrainRun, RowsReportAndAModelThatApplies) {
  Simulated sim;
  const std::string rows = sim.dir.file("rows.tsv");
  // The child process inherits this variable, and it names the file that receives the collected
  // rows.
  setenv("DRIVER_TEST_TNMODELTRAIN_ROWS", rows.c_str(), 1);
  CommandResult r = testutil::run({testutil::testDriverExe(), "-r", tnModelTrainRefPath(), "-t", "8", "--algo", "TNModelTrain",
                                   "-p", sim.params()});
  // Cleared before the assertion below, because ASSERT returns from the test on failure and would
  // leave the variable set for later runs.
  unsetenv("DRIVER_TEST_TNMODELTRAIN_ROWS");
  ASSERT_EQ(0, r.status) << r.err;

  // Positives per type against bcftools isec, typed by the whole ALT column.
  CommandResult isec = testutil::run({DRIVER_ORACLE_PYTHON, std::string(DRIVER_SOURCE_DIR) +
                                      "/tests/algo/model/tntrain_data.py", "positives", sim.dir.path(), "2"});
  ASSERT_EQ(0, isec.status) << isec.err;
  std::map<std::string, int> positives, total;
  std::istringstream in(slurp(rows));
  std::string line;
  while (std::getline(in, line)) {
    const std::string type = line.substr(0, line.find('\t'));
    ++total[type];
    // The label is the single character after the first tab: in "SNP 0 5", tab-separated, it sits
    // at index 4. The comparison adds 1 for a positive and 0 otherwise.
    positives[type] += line.compare(type.size() + 1, 1, "1") == 0;
  }
  EXPECT_EQ(isec.out, "SNP " + std::to_string(positives["SNP"]) + "\nINDEL " + std::to_string(positives["INDEL"]) + "\n");
  // Keeps the comparison above from passing on two counts of zero.
  EXPECT_GT(positives["SNP"], 100);
  // Every input record is one row.
  CommandResult count = testutil::runShell("for f in " + sim.dir.file("input_*.vcf.gz") +
                                           "; do zcat $f | grep -vc '^#'; done | paste -sd+ | bc");
  // The shell joins the per-file counts with plus signs and bc adds them, so 3 and 4 become "3+4"
  // and print as 7 and a newline, which is why a newline is appended here.
  EXPECT_EQ(std::to_string(total["SNP"] + total["INDEL"]) + "\n", count.out);

  // Progress: rising, ending at 100, once per type.
  std::regex progress("progress (\\d+)% \n");
  std::vector<int> values;
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), progress), end; it != end; ++it)
    values.push_back(std::stoi((*it)[1]));
  // Fatal, since values.back() below is undefined on an empty vector.
  ASSERT_FALSE(values.empty());
  int hundreds = 0;
  for (size_t k = 0; k < values.size(); ++k) {
    hundreds += values[k] == 100;
    // A value after 100 belongs to the next type and may start low again. In 40, 100, 5, 100 the
    // step from 100 to 5 is not compared, and the two hundreds are counted.
    if (k && values[k - 1] != 100) {
      EXPECT_GT(values[k], values[k - 1]);
    }
  }
  EXPECT_EQ(2, hundreds);
  EXPECT_EQ(100, values.back());
  EXPECT_NE(std::string::npos, r.err.find("Start building SNP Model.\n"));
  EXPECT_NE(std::string::npos, r.err.find("Start building INDEL Model.\n"));

  const std::string tuning = slurp(sim.dir.file("tuning.txt"));
  // The parameter file sets no max_depth, so 15 is the value used when it is left out.
  EXPECT_NE(std::string::npos, tuning.find("Params used: max depth: 15,"));
  EXPECT_NE(std::string::npos, tuning.find("============cutoff is  0.02\n"));
  // The captured class also takes exponents, so a cutoff printed as 1e-05 is read whole.
  std::regex best("\\*\\*\\*\\*\\*\\*\\*Best cutoff chosen is ([0-9.e-]+)\n");
  std::vector<double> cutoffs;
  for (std::sregex_iterator it(tuning.begin(), tuning.end(), best), end; it != end; ++it)
    cutoffs.push_back(std::stod((*it)[1]));
  // One best cutoff per type, SNP first; the fixed indexes below rely on exactly two.
  ASSERT_EQ(2u, cutoffs.size());

  // The model's cutoffs are the report's; TNModelApply applies it.
  CommandResult body = testutil::run({DRIVER_MODELFILE_EXE, "unpack", sim.dir.file("tn.model")});
  ASSERT_EQ(0, body.status) << body.err;
  const nlohmann::json doc = nlohmann::json::parse(body.out);
  // The report holds the cutoff as printed text, so the two are compared within a tolerance and
  // not for equality.
  EXPECT_NEAR(cutoffs[0], doc["Models"]["SNP"]["cutoff"].get<double>(), 1e-6);
  EXPECT_NEAR(cutoffs[1], doc["Models"]["INDEL"]["cutoff"].get<double>(), 1e-6);
  EXPECT_EQ("DP,AF,MQ,QUAL", doc["Models"]["SNP"]["Features"]);
  CommandResult apply = testutil::run({testutil::driverExe(), "-r", tnModelTrainRefPath(), "--algo", "TNModelApply", "-m",
                                       sim.dir.file("tn.model"), "-v", sim.dir.file("input_0.vcf.gz"),
                                       sim.dir.file("out.vcf.gz")});
  ASSERT_EQ(0, apply.status) << apply.err;
  EXPECT_NE(std::string::npos, apply.out.find("Total predicted positive cases: "));
}

// Trains on the same data with several thread counts and traversal settings and compares the
// unpacked model bodies with the first one, byte for byte. Parallel collecting and merging must
// therefore give the trainer the same rows in the same order.
TEST(TNModelTrainRun, SameSeedSameModelWhateverThreadsAndSteps) {
  Simulated sim(800);
  std::string first;
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "1"}, {"-t", "2"}, {"-t", "8"}, {"-t", "3", "--traverse_param", "1000/100"},
      {"-t", "4", "--traverse_param", "7777/500"}};
  for (size_t k = 0; k < runs.size(); ++k) {
    const std::string tag = std::to_string(k);
    std::vector<std::string> argv{testutil::driverExe(), "-r", tnModelTrainRefPath()};
    argv.insert(argv.end(), runs[k].begin(), runs[k].end());
    argv.insert(argv.end(), {"--algo", "TNModelTrain", "-p", sim.params(nlohmann::json::object(), tag), "-s", "99"});
    CommandResult r = testutil::run(argv);
    ASSERT_EQ(0, r.status) << r.err;
    CommandResult body = testutil::run({DRIVER_MODELFILE_EXE, "unpack", sim.dir.file("tn" + tag + ".model")});
    ASSERT_EQ(0, body.status);
    // The comparison is made inside EXPECT_TRUE, so a mismatch prints the run's index and not two
    // whole model bodies.
    if (k == 0)
      first = body.out;
    else
      EXPECT_TRUE(first == body.out) << k;
  }
  // Another seed, another model; no seed is seed 2046; max_depth 7.9 is 7.
  const nlohmann::json depth = {{"Preset_Params", {{"max_num_of_tree_in_the_forest", 20}, {"max_depth", 7.9}}}};
  std::vector<std::string> bodies;
  // The empty string stands for a run without -s. The tags become "x" and "x2046", which keeps the
  // outputs of both runs apart.
  for (const char* seed : {"", "2046"}) {
    const std::string tag = std::string("x") + seed;
    std::vector<std::string> argv{testutil::driverExe(), "-r", tnModelTrainRefPath(), "--algo", "TNModelTrain", "-p",
                                  sim.params(depth, tag)};
    if (*seed) argv.insert(argv.end(), {"-s", seed});
    CommandResult r = testutil::run(argv);
    ASSERT_EQ(0, r.status) << r.err;
    bodies.push_back(testutil::run({DRIVER_MODELFILE_EXE, "unpack", sim.dir.file("tn" + tag + ".model")}).out);
    // The fraction is cut off, not rounded: 7.9 would round to 8, but the report must say 7.
    EXPECT_NE(std::string::npos, slurp(sim.dir.file("tuning" + tag + ".txt")).find("Params used: max depth: 7, "));
  }
  EXPECT_NE(first, bodies[0]);
  EXPECT_TRUE(bodies[0] == bodies[1]);
}

TEST(TNModelTrainRun, CallsOfOneTypeTrainThatTypeAlone) {
  Simulated sim(800);
  // The SNV records of the inputs only, as a caller of SNVs writes them.
  for (const char* k : {"0", "1"})
    ASSERT_EQ(0, testutil::runShell("cd " + sim.dir.path() + " && bcftools view -v snps -M2 -Oz -o snv_" + k +
                                    ".vcf.gz input_" + k + ".vcf.gz && tabix -p vcf snv_" + k + ".vcf.gz")
                     .status);
  // Only InputVCF is replaced. The truth files still hold what the generator wrote, so it is the
  // type of the input records that decides which models are trained.
  const nlohmann::json snvs = {{"InputVCF", sim.dir.file("snv_0.vcf.gz") + "," + sim.dir.file("snv_1.vcf.gz")}};
  CommandResult r = testutil::run({testutil::driverExe(), "-r", tnModelTrainRefPath(), "--algo", "TNModelTrain", "-p",
                                   sim.params(snvs, "snv")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("TNModelTrain: no INDEL record was collected: only the SNP model is trained\n"))
      << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("Start building INDEL Model."));
  CommandResult body = testutil::run({DRIVER_MODELFILE_EXE, "unpack", sim.dir.file("tnsnv.model")});
  ASSERT_EQ(0, body.status) << body.err;
  const nlohmann::json doc = nlohmann::json::parse(body.out);
  EXPECT_TRUE(doc["Models"].contains("SNP"));
  // The key must be absent altogether, which is how the apply run below can tell that there is no
  // INDEL model.
  EXPECT_FALSE(doc["Models"].contains("INDEL"));
  // Applied to calls of both types: SNVs judged, indels written as they came.
  CommandResult apply = testutil::run({testutil::driverExe(), "-r", tnModelTrainRefPath(), "--algo", "TNModelApply", "-m",
                                       sim.dir.file("tnsnv.model"), "-v", sim.dir.file("input_0.vcf.gz"),
                                       sim.dir.file("applied.vcf.gz")});
  ASSERT_EQ(0, apply.status) << apply.err;
  EXPECT_NE(std::string::npos, apply.err.find("holds no INDEL model: INDEL records are written as they are"));
  // Counts records by kind and by whether ML_PROB is set; bcftools prints a dot where it is
  // missing. An ALT such as C,T has length 3 and falls under "other". The expected "1 0 0 1"
  // reads: some SNVs have a probability, none lacks one, no other record has one, and some others
  // lack it.
  CommandResult judged = testutil::runShell(
      "bcftools query -f '%REF %ALT %INFO/ML_PROB\\n' " + sim.dir.file("applied.vcf.gz") +
      " | awk '{k = length($1) == 1 && length($2) == 1 ? \"snp\" : \"other\"; "
      "n[k \" \" ($3 == \".\" ? \"none\" : \"prob\")]++} "
      "END {print (n[\"snp prob\"] > 0), n[\"snp none\"] + 0, n[\"other prob\"] + 0, (n[\"other none\"] > 0)}'");
  EXPECT_EQ("1 0 0 1\n", judged.out) << judged.err;
}

// Pins the order in which rows reach the trainer, using a handful of records whose DP identifies
// them.
TEST(TNModelTrainRun, EngineOrder) {
  TempDir dir;
  const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=NC_016823.1,length=5153>\n"
                           "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  // bgzip -f replaces the plain file by its .gz form, overwriting one already there, and tabix
  // writes the index beside it. The returned path is the compressed file.
  auto vcf = [&](const std::string& name, const std::string& body) {
    testutil::writeFile(dir.file(name), head + body);
    testutil::runShell("bgzip -f " + dir.file(name) + " && tabix -p vcf " + dir.file(name) + ".gz");
    return dir.file(name) + ".gz";
  };
  // Pair 0: two deletions at one start, the longer first in the file; the
  // truth record equals the shorter one. Pair 1: one record before both.
  const std::string t0 = vcf("t0.vcf", "NC_016823.1\t100\t.\tAC\tA\t.\tPASS\tDP=9\n");
  const std::string i0 = vcf("i0.vcf", "NC_016823.1\t100\t.\tACG\tA\t.\tPASS\tDP=1\n"
                                       "NC_016823.1\t100\t.\tAC\tA\t.\tPASS\tDP=2\n"
                                       "NC_016823.1\t300\t.\tA\tC\t.\tPASS\tDP=5\n"
                                       "NC_016823.1\t301\t.\tA\tC\t.\tPASS\tDP=6\n");
  const std::string t1 = vcf("t1.vcf", "NC_016823.1\t50\t.\tAT\tA\t.\tPASS\tDP=9\n");
  const std::string i1 = vcf("i1.vcf", "NC_016823.1\t50\t.\tAT\tA\t.\tPASS\tDP=3\n");
  // A single Features list serves both types, so SNP and INDEL rows alike carry just DP.
  nlohmann::json p = {{"TruthVCF", t0 + "," + t1}, {"InputVCF", i0 + "," + i1},
                      {"Model_Params_File", dir.file("m.model")}, {"Features", "DP"}};
  testutil::writeFile(dir.file("p.json"), p.dump());
  const std::string rows = dir.file("rows.tsv");
  setenv("DRIVER_TEST_TNMODELTRAIN_ROWS", rows.c_str(), 1);
  CommandResult r = testutil::run({testutil::testDriverExe(), "-r", tnModelTrainRefPath(), "--interval", "NC_016823.1",
                                   "--algo", "TNModelTrain", "-p", dir.file("p.json")});
  unsetenv("DRIVER_TEST_TNMODELTRAIN_ROWS");
  // Too few rows to train: the run fails after collecting.
  EXPECT_NE(0, r.status);
  // Columns are type, label and DP. SNP rows come first although the deletions lie at lower
  // positions. Among the INDELs, the shorter deletion (DP=2) precedes the longer one (DP=1)
  // despite the file order, and pair 1 follows pair 0 although its record at 50 lies before both.
  EXPECT_EQ("SNP\t0\t5\nSNP\t0\t6\nINDEL\t1\t2\nINDEL\t0\t1\nINDEL\t1\t3\n", slurp(rows)) << r.err;
}

// A model learns from calls in the truth VCFs and calls not in them: where
// the calls, or those drawn for training, are of one kind only, the run is
// refused as the user's input, and the way it prints trains; so is a model
// over the size cap.
TEST(TNModelTrainRun, RefusalsOfTheTrainingEndWithAWayOnThatTrains) {
  TempDir dir;
  // Writes count SNVs, number i at position 100 + 10 * i with DP=i. Two files share exactly the
  // calls whose numbers overlap, as position and alleles depend on the number alone.
  auto vcf = [&](const std::string& name, int first, int count) {
    std::string body = "##fileformat=VCFv4.2\n##contig=<ID=NC_016823.1,length=5153>\n"
                       "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int i = first; i < first + count; ++i)
      body += "NC_016823.1\t" + std::to_string(100 + 10 * i) + "\t.\tA\tC\t.\tPASS\tDP=" + std::to_string(i) + "\n";
    testutil::writeFile(dir.file(name), body);
    testutil::shellOutput("bgzip -f " + dir.file(name) + " && tabix -p vcf " + dir.file(name) + ".gz");
    return dir.file(name) + ".gz";
  };
  // calls covers numbers 0 to 19, more 0 to 39, half 0 to 9 and elsewhere 50 to 69. Against calls
  // as input, half matches 10 of 20 and elsewhere matches none; with more as input, calls as truth
  // leaves 20 unmatched.
  const std::string calls = vcf("calls.vcf", 0, 20), more = vcf("more.vcf", 0, 40), half = vcf("half.vcf", 0, 10),
                    elsewhere = vcf("elsewhere.vcf", 50, 20);
  auto train = [&](const std::string& truth, const std::string& input, nlohmann::json preset,
                   const std::string& maxBytes) {
    // The preset is taken by value, so setting a small tree count here leaves the object in the
    // case table unchanged.
    preset["max_num_of_tree_in_the_forest"] = 5;
    const nlohmann::json p = {{"TruthVCF", truth}, {"InputVCF", input}, {"Model_Params_File", dir.file("m.model")},
                              {"Features", "DP"}, {"Preset_Params", preset}};
    testutil::writeFile(dir.file("p.json"), p.dump());
    // Going through env sets the size cap for this child process alone. An empty value stands for
    // the default cap.
    return testutil::run({"env", "KELMARON_MODEL_MAX_BYTES=" + maxBytes, testutil::driverExe(), "-r",
                          tnModelTrainRefPath(), "--algo", "TNModelTrain", "-p", dir.file("p.json")});
  };
  const nlohmann::json none = nlohmann::json::object();
  // Each case pairs a refused run and its message with a second run that follows the advice. For
  // the drawing case, 0.05 of 20 calls is a single call, which can only be of one kind; the
  // advised value of 2 trains on all 20.
  const struct Case {
    const char* name;
    std::string truth, input;
    nlohmann::json preset;
    const char* maxBytes;  // KELMARON_MODEL_MAX_BYTES, "" for the default
    std::string message;
    std::string wayTruth, wayInput;  // the files the message asks for
    nlohmann::json wayPreset;
  } cases[] = {
      {"every call in the truth", calls, calls, none, "",
       "Error: Cannot train the SNP model: all of the 20 SNP calls of the input VCFs are in the truth VCFs, and a model "
       "learns from calls of both kinds; give input VCFs (InputVCF) that also hold calls the truth VCFs lack",
       calls, more, none},
      {"no call in the truth", elsewhere, calls, none, "",
       "Error: Cannot train the SNP model: none of the 20 SNP calls of the input VCFs is in the truth VCFs, and a "
       "model learns from calls of both kinds; give truth VCFs (TruthVCF) that hold calls of the input VCFs",
       half, calls, none},
      {"one call drawn for training", half, calls, {{"Training_Percentage", 0.05}}, "",
       "Error: Cannot train the SNP model: the calls drawn for training are of one kind only (10 of the 20 SNP calls "
       "of the input VCFs are in the truth VCFs); give more calls of the rarer kind, or Training_Percentage above 1 "
       "in Preset_Params to train on every call",
       half, calls, {{"Training_Percentage", 2}}},
      {"a model over the size cap", half, calls, none, "100",
       "bytes, over KELMARON_MODEL_MAX_BYTES (100); raise it\nError: TNModelTrain: no model is written to " +
           dir.file("m.model") + "\n",
       half, calls, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = train(c.truth, c.input, c.preset, c.maxBytes);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    // Uses the same parameter and model paths as the refused run, now with the default cap, so a
    // refusal must not leave anything behind that stops a later training.
    CommandResult fixed = train(c.wayTruth, c.wayInput, c.wayPreset, "");
    EXPECT_EQ(0, fixed.status) << fixed.err;
  }
}

// Goes through the option, parameter-file and input checks, each with the message that the user
// must see and exit status 1.
TEST(TNModelTrainRun, SetUpErrors) {
  TempDir dir;
  const std::string good = testutil::dataPath("truth.vcf.gz");
  // The contig has the name used by the other VCFs here but a length of 7 instead of 5153, so the
  // compatibility check has to look at lengths as well as names.
  const std::string badContigs = dir.file("bad.vcf.gz");
  testutil::writeFile(dir.file("bad.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=NC_016823.1,length=7>\n"
                                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
  testutil::runShell("bgzip -c " + dir.file("bad.vcf") + " > " + badContigs + " && tabix -p vcf " + badContigs);
  const std::string a = "TNModelTrain";
  auto params = [&](const std::string& text) {
    // The counter gives each text its own file. The case table is built in full before the first
    // run, so a shared path would leave only the last text for all cases.
    static int n = 0;
    const std::string path = dir.file("p" + std::to_string(n++) + ".json");
    testutil::writeFile(path, text);
    return path;
  };
  // This fragment and the model one end in a comma, the features one does not. Features therefore
  // closes the object or is followed by a comma and further keys.
  const std::string pair = "\"TruthVCF\":\"" + good + "\",\"InputVCF\":\"" + good + "\",";
  const std::string model = "\"Model_Params_File\":\"" + dir.file("m.model") + "\",";
  const std::string features = "\"Features\":\"QUAL\"";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // x.json is never written, so those cases also show that options are checked before the file is
  // read. In the list cases, a leading empty name counts as an entry and a trailing one does not:
  // ",good" has two entries and "good," has one, hence the mismatch. With ",good" on both sides
  // the counts agree, and opening the empty name fails instead.
  const std::vector<Case> cases = {
      {{"--nope"}, "TNModelTrain: unkown option"},
      {{"-p", "x.json", "extra"}, "TNModelTrain: extra argument"},
      {{"-s", "abc", "-p", "x.json"}, "Error: TNModelTrain: Invalid seed value abc"},
      {{"-s", "99999999999", "-p", "x.json"}, "Error: TNModelTrain: seed val 99999999999 is out of range"},
      {{}, "TNModelTrain: no param file available"},
      {{"-p", params("{\"TruthVCF\":\"a\"}")}, "Missing required inputs in Model Parameters File."},
      {{"-p", params("{\"TruthVCF\":\"a,b\",\"InputVCF\":\"a\"}")},
       "TNModelTrain: Number of thruth VCF files do not match number of training VCF files."},
      {{"-p", params("{\"TruthVCF\":\"," + good + "\",\"InputVCF\":\"" + good + ",\"}")},
       "TNModelTrain: Number of thruth VCF files do not match number of training VCF files."},
      {{"-p", params("{\"TruthVCF\":\"," + good + "\",\"InputVCF\":\"," + good + "\"}")},
       "Failed to open vcf file"},
      {{"-p", params("{\"TruthVCF\":\"" + badContigs + "\",\"InputVCF\":\"" + good + "\"}")},
       "TNModelTrain: Contigs in vcf " + badContigs + " are not compatible with reference"},
      {{"-p", params("{" + pair + features + "}")},
       "TNModelTrain: Please provide a path to output model file by adding Model_Params_File."},
      {{"-p", params("{" + pair + model + "\"FeaturesSNP\":\"QUAL\"}")},
       "TNModelTrain: Features should be specified in Model Parameters File."},
      {{"-p", params("{" + pair + model + features + ",\"Preset_Params\":{\"use_surrogates\":1}}")},
       "type must be boolean, but is number"},
      {{"-p", params("{" + pair + model + features + ",\"Preset_Params\":{\"max_depth\":\"7\"}}")},
       "type must be number, but is string"},
      {{"-p", params("{" + pair + model + features + ",\"Preset_Params\":{\"Training_Percentage\":0}}")},
       "TNModelTrain: Training_Percentage must be above 0"},
      {{"-p", params("{" + pair + model + features + ",\"Preset_Params\":{\"max_num_of_tree_in_the_forest\":0}}")},
       "TNModelTrain: max_num_of_tree_in_the_forest must be at least 1"},
      {{"-p", params("{" + pair + model + features + ",\"Tuning_Info\":\"" + dir.file("no/such/t.txt") + "\"}")},
       "TNModelTrain: cannot open file " + dir.file("no/such/t.txt")},
      {{"-p", params("{" + pair + model + features + ",}")}, "parse error"},
      {{"-p", dir.file("missing.json")}, "TNModelTrain: Cannot read the param file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{testutil::driverExe(), "-r", tnModelTrainRefPath(), "--algo", a};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandResult r = testutil::run(argv);
    EXPECT_EQ(1, r.status) << c.message << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.message << "\n" << r.err;
  }
  // The reference is checked before the parameter file, since x.json does not exist here either
  // and the message is still about the reference.
  CommandResult noRef = testutil::run({testutil::driverExe(), "--algo", a, "-p", "x.json"});
  EXPECT_EQ(1, noRef.status);
  EXPECT_NE(std::string::npos, noRef.err.find("Error: TNModelTrain: Missing reference")) << noRef.err;
  // No pair: nothing is collected, an input fault said as such.
  CommandResult empty = testutil::run({testutil::driverExe(), "-r", tnModelTrainRefPath(), "--algo", a, "-p",
                                       params("{\"TruthVCF\":\"\",\"InputVCF\":\"\"," + model + features + "}")});
  EXPECT_EQ(1, empty.status);
  EXPECT_NE(std::string::npos,
            empty.err.find("TNModelTrain: no usable record: the input VCFs hold no SNP and no INDEL record to train on"))
      << empty.err;
  CommandResult help = testutil::run({testutil::driverExe(), "--help", "algo", a});
  // Both streams are joined, so the check holds whichever one the help text is printed to.
  EXPECT_NE(std::string::npos, (help.out + help.err).find("Usage for TNModelTrain: \n driver -r reference.fasta"));
  EXPECT_NE(std::string::npos, (help.out + help.err).find("RandomTrees Seed"));
}

}  // namespace
