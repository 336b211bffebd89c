// The random-forest model set: forests trained at test time, the model body
// written and read back, the verdicts of predict, and a cross-check of the
// forest against python's OpenCV.

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <set>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "TestUtil.h"
#include "VcfLines.h"
#include "algo/model/RandomForest.h"
#include "algo/model/TNModel.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

// A forest over one feature: label 1 when the value is at least 50 (or
// below 50 with below set), 20 trees.
RandomForest thresholdForest(bool below, int trees = 20, uint64_t seed = 3) {
  // The generator's seed is fixed, so the training rows are the same on every call. The seed
  // argument reaches only the training.
  std::mt19937 rng(11);
  std::vector<double> rows;
  std::vector<int> labels;
  for (int i = 0; i < 400; ++i) {
    double v = double(rng() % 100);
    rows.push_back(v);
    // The comparison with below flips the label. A value of 80 gives 1 when below is false, and 0
    // when it is true because true != true is false.
    labels.push_back((v >= 50) != below ? 1 : 0);
  }
  ForestParams params;
  params.maxTrees = trees;
  // There is one feature, so one is all a split can choose from.
  params.nactiveVars = 1;
  RandomForest forest;
  forest.train(rows, 1, labels, {}, params, seed);
  return forest;
}

// A noisy forest over three features, for round trips.
RandomForest noisyForest(uint64_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  std::vector<double> rows;
  std::vector<int> labels;
  for (int i = 0; i < 600; ++i) {
    // Labels alternate, which gives 300 rows of each class.
    int y = i % 2;
    for (int j = 0; j < 3; ++j) {
      // Only the first feature carries a signal: its mean is 1 for class 1 and 0 for class 0. The
      // other two are pure noise, so the trees split on all kinds of values and differ from seed
      // to seed.
      double v = noise(rng) + (j == 0 ? y : 0);
      // About one value in ten is missing, so the trees are also trained on gaps.
      if (rng() % 10 == 0) v = NAN;
      rows.push_back(v);
    }
    labels.push_back(y);
  }
  ForestParams params;
  params.maxTrees = 15;
  params.maxDepth = 6;
  RandomForest forest;
  forest.train(rows, 3, labels, {}, params, seed);
  return forest;
}

const char kInfoHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n"
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
    "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"p\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"AD\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n";

// The SNP forest passes DP >= 50, the INDEL forest DP < 50.
std::string thresholdBody(float snpCutoff = 0.5f, float indelCutoff = 0.5f) {
  // The two forests judge the same feature in opposite ways, so a verdict shows which of them
  // scored the record: DP=10 is rejected as a SNP and passes as an INDEL.
  nlohmann::json doc;
  const RandomForest snp = thresholdForest(false), indel = thresholdForest(true);
  doc["Models"]["SNP"] = {{"cutoff", snpCutoff}, {"ModelType", "RF"}, {"RF", snp.toYaml()}, {"Features", "DP"}};
  doc["Models"]["INDEL"] = {{"cutoff", indelCutoff}, {"ModelType", "RF"}, {"RF", indel.toYaml()}, {"Features", "DP"}};
  return doc.dump();
}

std::string formatOf(const VCFRecord& r) {
  std::string out;
  r.appendText(out, {"T", "N"});
  return out;
}

TEST(TNModelPredict, VerdictsTypesAndValues) {
  VcfLines lines(std::string(kInfoHeader) +
                 "chr1\t10\t.\tA\tC\t50\tPASS\tDP=80\tGT\t0/1\t0/0\n"        // SNP passes
                 "chr1\t11\t.\tA\tC\t50\tPASS\tDP=10\tGT\t0/1\t0/0\n"        // SNP rejected: MLrejected alone
                 "chr1\t12\t.\tA\tC\t50\tLowQual\tDP=80\tGT\t0/1\t0/0\n"     // passes: LowQual kept, no PASS
                 "chr1\t13\t.\tA\tC\t50\tLowQual\tDP=10\tGT\t0/1\t0/0\n"     // LowQual;MLrejected
                 "chr1\t14\t.\tA\tC,T\t50\t.\tDP=10\tGT\t0/1\t0/0\n"         // whole ALT column: INDEL
                 "chr1\t15\t.\tAT\tA\t50\t.\tDP=10\tGT\t0/1\t0/0\n"          // INDEL
                 "chr1\t16\t.\tA\t.\t50\t.\tDP=10\tGT\t0/1\t0/0\n"           // no ALT: INDEL
                 "chr1\t17\t.\tA\tC\t50\t.\tML_PROB=0.9;DP=80\tGT\t0/1\t0/0\n"  // ML_PROB replaced
                 "chr1\t18\t.\tA\tC\t.\t.\tAF=0.1\tGT\t0/1\t0/0\n"            // DP absent: still scored
                 "chr1\t19\t.\tA\tC\t50\t.\tDP=80;DP=81\tGT:AD\t0/1:3,4\t0/0:5\t1/1:9\n");
  VariantModelInputs inputs;
  // Only the address of the header is stored, so lines has to outlive inputs and the model that
  // uses it.
  inputs.headers.push_back(&lines.header);
  TNModel model(&inputs);
  ASSERT_TRUE(model.readBody(thresholdBody(), "tn.model"));
  // One expression for each variant type and header: two types under one header make 2.
  ASSERT_EQ(2u, model.expressions().size());

  struct Want {
    std::string filter;
    std::string prob;
  };
  const std::vector<Want> want = {
      {"PASS", "1.00"}, {"MLrejected", "0.00"}, {"LowQual", "1.00"}, {"LowQual;MLrejected", "0.00"},
      {"PASS", "1.00"}, {"PASS", "1.00"},       {"PASS", "1.00"},    {"PASS", "1.00"},
      {"", ""},         {"PASS", "1.00"},
  };
  // One record is reused for all events, so predict must clear what the previous event left. A
  // leftover MLrejected from the second line would show up in the third, which expects LowQual
  // alone.
  VCFRecord record;
  for (size_t i = 0; i < lines.events.size(); ++i) {
    model.predict(lines.events[i], record);
    std::string text = formatOf(record);
    std::vector<std::string> f;
    std::string x;
    for (std::istringstream s(text); std::getline(s, x, '\t');) f.push_back(x);
    ASSERT_GE(f.size(), 8u) << text;
    // The eighth line arrives with ML_PROB=0.9, so a single value here shows that the old one was
    // replaced and not joined by the new one.
    const auto& mlprob = record.info.at("ML_PROB");
    ASSERT_EQ(1u, mlprob.size()) << text;
    // The line without DP is scored on a missing value, and its verdict depends on how the trees
    // treat that. The test asks only that it has one probability, which is why this skip comes
    // after the size check.
    if (want[i].filter.empty()) continue;
    EXPECT_EQ(want[i].filter, f[6]) << text;
    EXPECT_EQ(want[i].prob, mlprob[0]) << text;
  }
  // The type is 1 for a SNP and 2 for an INDEL, one more than the index typeModel takes. An ALT of
  // C,T is judged as a whole column and so counts as an INDEL, as does an absent ALT.
  EXPECT_EQ(1, TNModel::eventType(lines.events[0]));
  EXPECT_EQ(2, TNModel::eventType(lines.events[4]));
  EXPECT_EQ(2, TNModel::eventType(lines.events[6]));

  // Repeated INFO keys collect their values; a sample column beyond the
  // header's samples is ignored.
  model.toRecord(lines.events[9], record);
  EXPECT_EQ((VCFRecord::Values{"80", "81"}), record.info.at("DP"));
  // The line has three sample columns but the header names only T and N, so two entries remain.
  EXPECT_EQ(2u, record.format.size());
  // The value 3,4 stays one string; FORMAT values are not split at commas.
  EXPECT_EQ("3,4", record.format.at("T").at("AD")[0]);
}

TEST(TNModelPredict, CutoffEdges) {
  VcfLines lines(std::string(kInfoHeader) + "chr1\t10\t.\tA\tC\t50\tPASS\tDP=80\tGT\t0/1\t0/0\n" +
                 "chr1\t11\t.\tA\tC\t50\tPASS\tDP=10\tGT\t0/1\t0/0\n");
  VariantModelInputs inputs;
  inputs.headers.push_back(&lines.header);
  // PASS needs a vote strictly above the cutoff. DP=80 gets 1.0 from the SNP forest, which passes
  // 0.99 but not 1.0. DP=10 gets 0.0, which does not exceed even a cutoff of 0.
  struct Case {
    float cutoff;
    size_t event;
    std::string filter;
  };
  // A probability equal to the cutoff is rejected; with cutoff 0 any vote
  // passes and none rejects.
  const std::vector<Case> cases = {{1.0f, 0, "MLrejected"}, {0.99f, 0, "PASS"}, {0.0f, 0, "PASS"}, {0.0f, 1, "MLrejected"}};
  for (const Case& c : cases) {
    TNModel model(&inputs);
    ASSERT_TRUE(model.readBody(thresholdBody(c.cutoff), "tn.model"));
    VCFRecord record;
    model.predict(lines.events[c.event], record);
    // The whole set is compared, so a rejected record must also have lost the PASS it came with.
    EXPECT_EQ(std::set<std::string>{c.filter}, record.filters) << c.cutoff << " " << c.event;
  }
  // 0.3 is written with two decimals.
  VCFRecord r;
  // As a double, 0.3f is about 0.300000012; the two decimals hide that.
  r.setInfoDouble("ML_PROB", 0.3f);
  EXPECT_EQ("0.30", r.info.at("ML_PROB")[0]);
}

TEST(TNModelBody, EdgeCasesOfTheLayout) {
  VcfLines lines{std::string(kInfoHeader)};
  VariantModelInputs inputs;
  inputs.headers.push_back(&lines.header);
  // The same header is added twice to stand for two input files, which doubles the number of
  // compiled expressions.
  inputs.headers.push_back(&lines.header);
  const std::string yaml = thresholdForest(false).toYaml();
  struct Case {
    nlohmann::json doc;
    std::vector<std::string> snpFeatures;
    float snpCutoff;
  };
  // Features stands at the top level here and neither model has its own list, so both must take it
  // from there. The cutoff 0.25 is exact in a float, so it can be compared with ==.
  nlohmann::json topFeatures;
  topFeatures["Features"] = "QUAL,DP";
  topFeatures["Models"]["SNP"] = {{"cutoff", 0.25}, {"RF", yaml}};
  // ModelType names the key that holds the forest, here XY, while the SNP model has none and falls
  // back to RF. The cutoff is a JSON integer and must be accepted as 1.0.
  topFeatures["Models"]["INDEL"] = {{"cutoff", 1}, {"ModelType", "XY"}, {"XY", yaml}};
  nlohmann::json empties;
  // An empty name between two commas is kept as a feature, but a trailing comma adds none:
  // QUAL,,DP gives three names and QUAL,DP, gives two.
  empties["Models"]["SNP"] = {{"cutoff", 0.5}, {"RF", yaml}, {"Features", "QUAL,,DP"}};
  empties["Models"]["INDEL"] = {{"cutoff", 0.5}, {"RF", yaml}, {"Features", "QUAL,DP,"}};
  const std::vector<Case> cases = {{topFeatures, {"QUAL", "DP"}, 0.25f}, {empties, {"QUAL", "", "DP"}, 0.5f}};
  for (const Case& c : cases) {
    TNModel model(&inputs);
    // Stays false when readBody throws, as it does for the document with the empty feature. The
    // fields read up to then are checked either way.
    bool ok = false;
    try {
      ok = model.readBody(c.doc.dump(), "tn.model");
    } catch (const std::exception& e) {
      // An empty feature does not compile; the layout was read before.
      EXPECT_NE(std::string::npos, std::string(e.what()).find(". Please use Kelmaron Ondrisk tumor/normal vcf as input."));
    }
    EXPECT_EQ(c.snpFeatures, model.typeModel(0).features);
    EXPECT_EQ(c.snpCutoff, model.typeModel(0).cutoff);
    if (ok) {
      EXPECT_EQ("RF", model.typeModel(0).modelType);
      EXPECT_EQ("XY", model.typeModel(1).modelType);
      EXPECT_EQ(1.0f, model.typeModel(1).cutoff);
      // Each type has two features, yet the count is two types times two headers, so a feature
      // list compiles into a single expression.
      EXPECT_EQ(4u, model.expressions().size());  // SNP, INDEL per header
    } else {
      EXPECT_EQ((std::vector<std::string>{"QUAL", "DP"}), model.typeModel(1).features);
    }
  }
  EXPECT_EQ((std::vector<std::string>{}), splitFeatureList(""));
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), splitFeatureList("a,,b"));
  EXPECT_EQ((std::vector<std::string>{"a"}), splitFeatureList("a,"));
  // The array contains the string a, but only an object has keys.
  EXPECT_FALSE(jsonHasKey(nlohmann::json::array({"a"}), "a"));
}

// A body that is not what TNModelTrain writes is refused naming the file and
// what it lacks or holds in its place, never in the JSON reader's words.
TEST(TNModelBody, ErrorsNameTheFileAndWhatIsWrong) {
  const std::string yaml = thresholdForest(false).toYaml();
  // Builds a valid document first and then lets the case alter one thing, so the error can be
  // traced to that edit.
  auto body = [&](const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json doc;
    for (const char* t : {"SNP", "INDEL"}) doc["Models"][t] = {{"cutoff", 0.5}, {"RF", yaml}, {"Features", "DP"}};
    edit(doc);
    return doc.dump();
  };
  struct Case {
    std::string text, message;
  };
  // This prefix is for documents that are cut short or have a wrong or absent part under Models. A
  // document without Models at all gets a different message, since it may be a sound file of
  // another kind.
  const std::string damaged = "TNModelApply: model file tn.model is damaged: ";
  const std::vector<Case> cases = {
      {body([](nlohmann::json& d) { d["Models"]["SNP"].erase("cutoff"); }), damaged + "it has no Models.SNP.cutoff"},
      {body([](nlohmann::json& d) { d["Models"]["SNP"]["cutoff"] = "0.5"; }),
       damaged + "its Models.SNP.cutoff is a string, not a number"},
      {body([](nlohmann::json& d) { d["Models"]["SNP"]["cutoff"] = true; }),
       damaged + "its Models.SNP.cutoff is a boolean, not a number"},
      {body([](nlohmann::json& d) { d["Models"]["INDEL"].erase("Features"); }),
       damaged + "it has no Models.INDEL.Features"},
      {body([](nlohmann::json& d) { d["Models"]["SNP"].erase("RF"); }), damaged + "it has no Models.SNP.RF"},
      {body([](nlohmann::json& d) { d["Models"] = 5; }), damaged + "its Models holds neither a SNP nor an INDEL model"},
      {"{\"Models\": ", damaged + "its document is cut short"},
      {body([](nlohmann::json& d) { d["Models"]["SNP"]["RF"] = "my_model:\n  ntrees: 3\n"; }),
       damaged + "its Models.SNP.RF: random forest"},
      {"{}", "TNModelApply: model file tn.model is no model for TNModelApply: it has no Models"},
      {body([](nlohmann::json& d) { d["Models"]["SNP"]["Features"] = "NOPE"; }),
       ". Please use Kelmaron Ondrisk tumor/normal vcf as input."},
  };
  VcfLines lines{std::string(kInfoHeader)};
  VariantModelInputs inputs;
  inputs.headers.push_back(&lines.header);
  for (const Case& c : cases) {
    // Each case gets a new model, so nothing read by an earlier case can fill in what this one
    // lacks.
    TNModel model(&inputs);
    try {
      model.readBody(c.text, "tn.model");
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::exception& e) {
      // Any std::exception is caught, so an error of the JSON library that slips through
      // untranslated fails on its text and shows what it said.
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
    }
  }
}

TEST(TNModelBody, WrittenReadAndSavedBackExactly) {
  VcfLines lines{std::string(kInfoHeader)};
  VariantModelInputs inputs;
  inputs.headers.push_back(&lines.header);
  TNModel model(&inputs);
  model.typeModel(0).forest = noisyForest(5);
  model.typeModel(0).features = {"DP", "AF", "QUAL"};
  // 0.02 has no exact float form, which makes it a good test of how the cutoff is written. The
  // feature orders of the two types also differ, so that mixing the types up would be noticed.
  model.typeModel(0).cutoff = 0.02f;
  model.typeModel(0).modelType = "RF";
  model.typeModel(1).forest = noisyForest(6);
  model.typeModel(1).features = {"QUAL", "DP", "AF"};
  model.typeModel(1).cutoff = 0.37f;
  model.typeModel(1).modelType = "RF";
  std::string body;
  ASSERT_TRUE(model.writeBody(body));
  // Keys are written in byte order: INDEL before SNP, and capitals before lower case. That puts
  // cutoff last in each model, directly before the closing brace searched for in the next check.
  EXPECT_EQ(0u, body.find("{\"Models\":{\"INDEL\":{\"Features\":\"QUAL,DP,AF\",\"ModelType\":\"RF\",\"RF\":\"%YAML"));
  // The float nearest to 0.02, widened to double and written with 15 significant digits.
  EXPECT_NE(std::string::npos, body.find("\"cutoff\":0.0199999995529652}"));

  TNModel back(&inputs);
  ASSERT_TRUE(back.readBody(body, "tn.model"));
  std::string again;
  // Writing the model that was just read must reproduce the text byte for byte, which covers each
  // tree, threshold and cutoff in the body without comparing them singly.
  back.writeBody(again);
  EXPECT_EQ(body, again);

  TempDir dir;
  // Unlike the round trip above, save and load also go through the packed file format.
  model.save(dir.file("tn.model"));
  TNModel loaded(&inputs);
  ASSERT_TRUE(loaded.load(dir.file("tn.model")));
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 1.5);
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(model.typeModel(t).features, loaded.typeModel(t).features);
    EXPECT_EQ(model.typeModel(t).cutoff, loaded.typeModel(t).cutoff);
    EXPECT_EQ(model.typeModel(t).modelType, loaded.typeModel(t).modelType);
    int differ = 0;
    for (int i = 0; i < 10000; ++i) {
      std::vector<double> row = {noise(rng), noise(rng), noise(rng)};
      // Every seventh row has a gap, and the gap moves through the columns: row 0 in column 0, row
      // 7 in column 1, row 14 in column 2, row 21 in column 0 again.
      if (i % 7 == 0) row[i % 3] = NAN;
      // Votes are compared exactly, since a reloaded forest must take the same branch everywhere.
      // The rows spread wider than the training data, so outer branches are reached too.
      differ += model.typeModel(t).forest.predictProb(row) != loaded.typeModel(t).forest.predictProb(row);
    }
    EXPECT_EQ(0, differ);
  }
  try {
    TNModel none(&inputs);
    none.load(dir.file("missing.model"));
    // Reached whenever load returns, even with false: a missing file has to throw.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Failed to load the model file. " + dir.file("missing.model"), std::string(e.what()));
  }
}

TEST(RandomForestMissing, OneRuleForMissingValues) {
  RandomForest forest = noisyForest(9);
  // A missing value is the library's missing value everywhere.
  std::vector<double> nan = {NAN, 0.3, -0.2}, big = {double(FLT_MAX), 0.3, -0.2};
  // FLT_MAX is how OpenCV's ml module marks a missing value, so NAN must be mapped to it before
  // the trees are walked.
  EXPECT_EQ(forest.predictProb(nan), forest.predictProb(big));
  // Same seed, same forest; another seed, another one.
  EXPECT_EQ(noisyForest(9).toYaml(), forest.toYaml());
  EXPECT_NE(noisyForest(10).toYaml(), forest.toYaml());
  // Training stops at the tree limit that noisyForest sets, 15, and not earlier.
  EXPECT_EQ(15, forest.treeCount());
  EXPECT_EQ(3u, forest.varImportance().size());
}

TEST(RandomForestThreads, EightThreadsPredictAsOne) {
  RandomForest forest = noisyForest(4);
  std::vector<std::vector<double>> rows;
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 1.5);
  for (int i = 0; i < 4000; ++i) rows.push_back({noise(rng), noise(rng), i % 5 ? noise(rng) : NAN});
  std::vector<float> one(rows.size()), many(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) one[i] = forest.predictProb(rows[i]);
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop goes on changing t while earlier
  // threads run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Thread t handles rows t, t + 8, t + 16 and so on. No two threads write the same element
      // and many is already at full size, so no lock is needed.
      for (size_t i = size_t(t); i < rows.size(); i += 8) many[i] = forest.predictProb(rows[i]);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(one, many);
}

// Python's OpenCV reads the forest text out of a model file and votes as we
// do, on features it computes from the VCF text itself.
TEST(TNModelPython, VotesMatchPythonOpenCV) {
  TempDir dir;
  std::mt19937 rng(21);
  std::string vcf = kInfoHeader;
  for (int i = 0; i < 400; ++i) {
    // Every third record is a deletion, so both forests are compared. The positions rise by one,
    // which keeps the records sorted.
    vcf += "chr1\t" + std::to_string(100 + i) + "\t.\t" + (i % 3 ? "A\tC" : "AT\tA") + "\t" +
           std::to_string(rng() % 500) + "." + std::to_string(rng() % 10) + "\t.\t";
    std::string info;
    if (rng() % 8) info += "DP=" + std::to_string(rng() % 120);
    if (rng() % 4) info += std::string(info.empty() ? "" : ";") + "AF=0." + std::to_string(rng() % 100);
    vcf += (info.empty() ? "." : info) + "\tGT\t0/1\t0/0\n";
  }
  testutil::writeFile(dir.file("in.vcf"), vcf);
  VcfLines lines(vcf);
  VariantModelInputs inputs;
  inputs.headers.push_back(&lines.header);
  TNModel model(&inputs);
  for (int t = 0; t < 2; ++t) {
    // Features DP, AF, QUAL; labels from a rule of the values.
    std::vector<double> rows;
    std::vector<int> labels;
    std::normal_distribution<double> noise(0, 1);
    for (int i = 0; i < 800; ++i) {
      double dp = double(rng() % 120), af = (rng() % 100) / 100.0, q = double(rng() % 500);
      if (i % 6 == 0) dp = NAN;
      rows.insert(rows.end(), {dp, af, q});
      // A missing DP counts as 60, the middle of its range, when the label is drawn. For example,
      // DP 90 and AF 0.5 give 0.75 + 0.5 = 1.25, so the label is 1 unless the noise pulls it to
      // 1.0 or below. QUAL plays no part in the label.
      labels.push_back((std::isnan(dp) ? 60 : dp) / 120 + af + noise(rng) * 0.2 > 1.0 ? 1 : 0);
    }
    ForestParams params;
    params.maxTrees = 25;
    model.typeModel(t).forest.train(rows, 3, labels, {}, params, 7 + t);
    model.typeModel(t).features = {"DP", "AF", "QUAL"};
    model.typeModel(t).cutoff = 0.5f;
    model.typeModel(t).modelType = "RF";
  }
  model.save(dir.file("tn.model"));
  // Python gets the forests from the saved file and not from memory, so the comparison also covers
  // what save wrote.
  CommandResult unpack = testutil::run({DRIVER_MODELFILE_EXE, "unpack", dir.file("tn.model")});
  ASSERT_EQ(0, unpack.status) << unpack.err;
  testutil::writeFile(dir.file("body.json"), unpack.out);
  TNModel loaded(&inputs);
  loaded.load(dir.file("tn.model"));

  const std::string script = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/model/tnmodel_oracle.py";
  CommandResult py = testutil::run({DRIVER_ORACLE_PYTHON, script, dir.file("body.json"), dir.file("in.vcf")});
  ASSERT_EQ(0, py.status) << py.err;
  std::istringstream in(py.out);
  std::string line;
  size_t i = 0;
  VCFRecord record;
  int bad = 0;
  for (; std::getline(in, line); ++i) {
    // Stops before reading past the events if python prints too many lines. The count after the
    // loop catches too few.
    ASSERT_LT(i, lines.events.size());
    loaded.predict(lines.events[i], record);
    // recordType counts from 1 and typeModel from 0. The record has to be filled by predict before
    // its type and probability can be asked for.
    const int type = TNModel::recordType(record) - 1;
    // The probability is computed afresh because the ML_PROB in the record has only two decimals,
    // too coarse for a tolerance of 1e-6.
    const float ours = loaded.probability(record, type);
    if (std::fabs(ours - std::stod(line)) > 1e-6 && ++bad < 5)
      ADD_FAILURE() << "record " << i << ": ours " << ours << ", python " << line;
  }
  EXPECT_EQ(lines.events.size(), i);
  EXPECT_EQ(0, bad);
}

}  // namespace
