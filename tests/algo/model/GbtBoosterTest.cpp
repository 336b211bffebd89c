/*
 * Checks GbtBooster against a Python reference script, against a few leaf values worked by hand,
 * and with malformed and truncated model texts. Rows travel as tab-separated text: a test writes
 * them or has the script generate them, the script evaluates them, and its printed numbers are
 * parsed back and compared value by value. The last test loads a generated model through the C
 * functions and predicts from one thread and then from eight on the same handle. The comparisons
 * need python3 on the path, because the expected values are computed during the test run and not
 * stored.
 */
#include "algo/model/GbtBooster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "TestUtil.h"

namespace {

const std::string kGbtBoosterDir = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/model";
const std::string kReference = kGbtBoosterDir + "/gbt_reference.py";
const std::string kHand = kGbtBoosterDir + "/data/hand_model.txt";

std::vector<std::vector<double>> gbtBoosterReadRows(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<double> row;
    std::istringstream cells(line);
    // strtod reads the text nan as NaN, so missing values survive the trip through a file. A cell
    // that is not a number becomes 0 instead of raising an error, and an empty line becomes an
    // empty row.
    for (std::string c; std::getline(cells, c, '\t');) row.push_back(std::strtod(c.c_str(), nullptr));
    rows.push_back(row);
  }
  return rows;
}

std::string rowsText(const std::vector<std::vector<double>>& rows) {
  std::ostringstream out;
  // Seventeen significant digits bring a double back exactly. With the stream's default of six,
  // 0.5000001 would be written as 0.5 and fall on the other side of a split at 0.5.
  out.precision(17);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) out << (i ? "\t" : "") << r[i];
    out << "\n";
  }
  return out.str();
}

// Every tree's output and the probabilities of every row agree with the
// python reference to 1e-12.
void compareWithReference(const std::string& modelPath, const std::string& rowsPath) {
  GbtBooster booster(testutil::readFile(modelPath));
  auto rows = gbtBoosterReadRows(testutil::readFile(rowsPath));
  auto ref = testutil::run({"python3", kReference, "eval", modelPath, rowsPath});
  ASSERT_EQ(0, ref.status) << ref.err;
  auto expected = gbtBoosterReadRows(ref.out);
  ASSERT_EQ(rows.size(), expected.size());
  // Both loops below share this counter. It rises only on a difference, because && skips the
  // increment otherwise, so the first four differences are printed one by one and the final check
  // reports the total.
  size_t k = size_t(booster.numClass()), mismatches = 0;
  std::vector<double> probs(k);
  for (size_t r = 0; r < rows.size(); ++r) {
    // A reference line holds one column per tree followed by one per class, so the probability of
    // class c is at numTrees() + c. The hand model has 8 trees and 4 classes, hence 12 columns.
    ASSERT_EQ(booster.numTrees() + k, expected[r].size());
    for (size_t t = 0; t < booster.numTrees(); ++t)
      if (std::fabs(booster.treeOutput(t, rows[r].data()) - expected[r][t]) > 1e-12 && ++mismatches < 5)
        ADD_FAILURE() << "row " << r << " tree " << t;
    booster.predict(rows[r].data(), 1, rows[r].size(), probs.data());
    for (size_t c = 0; c < k; ++c)
      if (std::fabs(probs[c] - expected[r][booster.numTrees() + c]) > 1e-12 && ++mismatches < 5)
        ADD_FAILURE() << "row " << r << " class " << c << ": " << probs[c];
  }
  EXPECT_EQ(0u, mismatches);
}

TEST(GbtBooster, HandMadeModelAgainstReference) {
  GbtBooster booster(testutil::readFile(kHand));
  EXPECT_EQ(4, booster.numClass());
  EXPECT_EQ(6, booster.numFeatures());
  EXPECT_EQ(8u, booster.numTrees());
  // Eight trees at four per iteration, one for each class, make two iterations.
  EXPECT_EQ(2, booster.numIterations());
  const double nan = std::nan("");
  // The second row sits exactly on tree 0's thresholds, 0.5 and -1.5, and the third just above
  // both. The fifth column holds the category: the rows cover both words of the bitset, a value
  // past it, a negative one, a huge one and the fraction 0.99.
  std::vector<std::vector<double>> rows = {
      {nan, nan, nan, nan, nan, nan},
      {0.5, -1.5, 2.25, 0, 0, 1e-36},
      {0.5000001, -1.4999, 2.2500001, 1e-300, 2, -1e-36},
      {-0.0, 1e-36, -0.5, 1, 33, 0},
      {0, -1e-35, 3, 2, 63, 5},
      {3, -2, -1, 3, 64, -5},
      {1e10, 1e-34, -0.4999, -7, -1, 1e-35},
      {-3, 0, 2, 2.9, 32, 2e-35},
      {2, 7, 0, 1.5, 1e10, 0.5},
      {0.1, 0, 0, 0, 0.99, 1},
  };
  testutil::TempDir dir;
  testutil::writeFile(dir.file("rows.txt"), rowsText(rows));
  compareWithReference(kHand, dir.file("rows.txt"));
  // Telling rows worked by hand: all missing gives tree 0 leaf 0 (NaN reads
  // as 0, which the Zero missing type sends left), tree 1 leaf 0 (NaN left),
  // tree 2 leaf 0 (NaN category goes right).
  EXPECT_DOUBLE_EQ(0.11, booster.treeOutput(0, rows[0].data()));
  EXPECT_DOUBLE_EQ(-0.41, booster.treeOutput(1, rows[0].data()));
  EXPECT_DOUBLE_EQ(0.19, booster.treeOutput(2, rows[0].data()));
  EXPECT_DOUBLE_EQ(0.05, booster.treeOutput(3, rows[0].data()));
  // Category 63 is in the second word of the bitset; 64 is past it.
  EXPECT_DOUBLE_EQ(0.64, booster.treeOutput(2, rows[4].data()));
  // The words have 32 bits and cat_boundaries=0 2 gives this tree two of them. Category 64 would
  // need word 64 / 32 = 2, which is past the end, so it counts as outside the set and reaches the
  // same leaf as NaN.
  EXPECT_DOUBLE_EQ(0.19, booster.treeOutput(2, rows[5].data()));
}

// Random models of the reference generator, one test per model so that
// they run side by side.
struct RandomModelCase {
  // perClass is the number of iterations, so the case with 500 builds 2000 trees for its four
  // classes and gets the fewest rows. The objective and the averaging flag are text because they
  // go straight onto the script's command line.
  int seed, perClass, features;
  const char* objective;
  const char* average;
  int rows;
};

class GbtBoosterRandom : public testing::TestWithParam<RandomModelCase> {};

INSTANTIATE_TEST_SUITE_P(Models, GbtBoosterRandom,
                         testing::Values(RandomModelCase{1, 100, 71, "multiclass", "0", 100},
                                         RandomModelCase{2, 150, 74, "multiclassova", "1", 60},
                                         RandomModelCase{3, 120, 71, "multiclassova", "0", 60},
                                         RandomModelCase{4, 500, 74, "multiclass", "1", 30}),
                         [](const testing::TestParamInfo<RandomModelCase>& info) {
                           // googletest needs a distinct name for each parameter, so two cases
                           // must not share a seed.
                           return "seed" + std::to_string(info.param.seed);
                         });

TEST_P(GbtBoosterRandom, AgreesWithTheReference) {
  const RandomModelCase& c = GetParam();
  testutil::TempDir dir;
  std::string model = dir.file("m"), rows = dir.file("r");
  auto gen = testutil::run({"python3", kReference, "gen", std::to_string(c.seed), "4", std::to_string(c.perClass),
                            std::to_string(c.features), c.objective, c.average, std::to_string(c.rows), model, rows});
  ASSERT_EQ(0, gen.status) << gen.err;
  compareWithReference(model, rows);
}

TEST(GbtBooster, RefusesMalformedModels) {
  std::string hand = testutil::readFile(kHand);
  // Changes the first match in a fresh copy, so each case carries one edit. Where a line occurs in
  // several trees, the search text includes a neighbouring Tree= line to pick the right one. If
  // the hand model no longer contains the text, the check names it before replace throws
  // std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    size_t at = hand.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    std::string s = hand;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {replaced("left_child=1 -1\n", "left_child=2 -1\n"), "Tree=0: left_child: value out of range: 2"},
      {replaced("right_child=-3 -2\n", "right_child=-4 -2\n"), "Tree=0: right_child: value out of range: -4"},
      {replaced("left_child=1 -1\n", "left_child=1 0\n"), "Tree=0: left_child: node 0 reached twice (a cycle)"},
      {replaced("left_child=-1 -2\nright_child=1 -3\n", "left_child=1 -2\nright_child=1 -3\n"), "Tree=1: "},
      {replaced("split_feature=0 1\n", "split_feature=0 6\n"), "Tree=0: split_feature: value out of range: 6"},
      {replaced("cat_boundaries=0 2\n", "cat_boundaries=0 3\n"), "Tree=2: cat_boundaries: index past cat_threshold"},
      {replaced("threshold=0 1.0000000000000001e-36\n", "threshold=1 1e-36\n"), "Tree=2: threshold: categorical"},
      {replaced("leaf_value=0.11 -0.23 0.37\n", "leaf_value=0.11 -0.23\n"), "Tree=0: leaf_value: length"},
      {replaced("decision_type=0 6\n", "decision_type=0\n"), "Tree=0: decision_type: length"},
      {replaced("threshold=0.5 -1.5\n", "threshold=0.5 x\n"), "Tree=0: threshold: not a number: x"},
      {replaced("is_linear=0\nshrinkage=0.1\n\n\nTree=1", "is_linear=1\nshrinkage=0.1\n\n\nTree=1"),
       "Tree=0: is_linear: linear trees are not supported"},
      {replaced("objective=multiclass num_class:4", "objective=lambdarank"), "header: objective: unsupported"},
      {replaced("end of trees\n", "\n"), "model: end of trees: missing"},
      {replaced("num_tree_per_iteration=4", "num_tree_per_iteration=3"), "header: num_tree_per_iteration"},
      {replaced("Tree=7\nnum_leaves=2", "Tree=7\nnum_leaves=0"), "Tree=7: num_leaves: out of range"},
  };
  for (const Case& c : cases) {
    try {
      GbtBooster booster(c.text);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::runtime_error& e) {
      // Only a piece of the message is compared. An exception that is not a std::runtime_error
      // leaves the loop and fails the test.
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
    }
  }
}

// Cut after every line: a clean refusal or a model, never a crash.
TEST(GbtBooster, TruncatedModelsNeverCrash) {
  std::string hand = testutil::readFile(kHand);
  // The marker with its newline is 13 characters long, so a cut right after that line already
  // counts as a whole model.
  size_t whole = hand.find("end of trees\n") + 13;
  for (size_t at = 0; at <= hand.size(); at = hand.find('\n', at) + 1) {
    bool accepted = true;
    try {
      GbtBooster booster(hand.substr(0, at));
      std::vector<double> row(6, 1.0), p(4);
      booster.predict(row.data(), 1, 6, p.data());
    } catch (const std::runtime_error&) {
      accepted = false;
    }
    // Only cuts after "end of trees" hold a whole model.
    EXPECT_EQ(at >= whole, accepted) << at;
    // After the last newline find returns npos, and npos + 1 wraps to 0, so without this exit the
    // loop would start over with the empty text and never end.
    if (hand.find('\n', at) == std::string::npos) break;
  }
}

TEST(GbtBooster, ThreadsShareOneModelAndCSignatures) {
  testutil::TempDir dir;
  ASSERT_EQ(0, testutil::run({"python3", kReference, "gen", "9", "4", "60", "74", "multiclass", "0", "300",
                              dir.file("m"), dir.file("r")})
                   .status);
  std::string text = testutil::readFile(dir.file("m"));
  BoosterHandle handle = nullptr;
  int iterations = 0;
  ASSERT_EQ(0, LGBM_BoosterLoadModelFromString(text.c_str(), &iterations, &handle));
  EXPECT_EQ(60, iterations);
  auto rows = gbtBoosterReadRows(testutil::readFile(dir.file("r")));
  std::vector<double> matrix;
  for (const auto& r : rows) matrix.insert(matrix.end(), r.begin(), r.end());
  int32_t nrow = int32_t(rows.size());
  std::vector<double> one(rows.size() * 4);
  int64_t len = 0;
  // The matrix is row-major doubles, as flattened above. This call passes -1 as the iteration
  // count and the threads below pass 0. The results must be identical, so both have to mean the
  // whole model.
  ASSERT_EQ(0, LGBM_BoosterPredictForMat(handle, matrix.data(), 1, nrow, 74, 1, 0, 0, -1, "num_threads=1", &len,
                                         one.data()));
  EXPECT_EQ(int64_t(rows.size()) * 4, len);
  // The buffers are allocated before the threads start, and each thread writes to its own, so the
  // threads share only the handle and the input matrix.
  std::vector<std::vector<double>> many(8, std::vector<double>(one.size()));
  std::vector<std::thread> threads;
  for (auto& out : many)
    threads.emplace_back([&] {
      int64_t n;
      LGBM_BoosterPredictForMat(handle, matrix.data(), 1, nrow, 74, 1, 0, 0, 0, "num_threads=1", &n, out.data());
    });
  for (auto& t : threads) t.join();
  // Exact equality, without a tolerance: the same model on the same rows must give the same bits
  // whichever thread runs it.
  for (const auto& out : many) EXPECT_EQ(one, out);
  // A narrower matrix than the model's features is refused, not read past.
  EXPECT_EQ(-1, LGBM_BoosterPredictForMat(handle, matrix.data(), 1, 1, 70, 1, 0, 0, 0, "", &len, one.data()));
  EXPECT_STRNE("", LGBM_GetLastError());
  LGBM_BoosterFree(handle);
  EXPECT_EQ(-1, LGBM_BoosterLoadModelFromString("tree\n", &iterations, &handle));
  EXPECT_NE(std::string::npos, std::string(LGBM_GetLastError()).find("end of trees"));
}

}  // namespace
