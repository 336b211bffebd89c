#ifndef DRIVER_TESTS_ALGO_MODEL_MODELFIXTURES_H
#define DRIVER_TESTS_ALGO_MODEL_MODELFIXTURES_H

// Small model files for the model-applying algorithms: a random forest for
// "TNModelApply", gradient-boosted trees packed for "DNAModelApply".

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/model/TNModel.h"

// A model over DP, AF and QUAL (the SNP model over snpFeatures) trained on
// generated rows, saved at path.
inline void makeTNModel(const std::string& path, const std::string& snpFeatures = "DP,AF,QUAL") {
  VariantModelInputs inputs;
  TNModel model(&inputs);
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 1);
  for (int t = 0; t < 2; ++t) {
    std::vector<double> rows;
    std::vector<int> labels;
    for (int i = 0; i < 600; ++i) {
      double dp = double(rng() % 120), af = (rng() % 100) / 100.0, q = double(rng() % 500);
      if (i % 6 == 0) dp = NAN;
      rows.insert(rows.end(), {dp, af, q});
      labels.push_back((std::isnan(dp) ? 60 : dp) / 120 + af + noise(rng) * 0.2 > 1.0 ? 1 : 0);
    }
    ForestParams params;
    params.maxTrees = 15;
    model.typeModel(t).forest.train(rows, 3, labels, {}, params, 3 + t);
    model.typeModel(t).features = splitFeatureList(t == 0 ? snpFeatures : "DP,AF,QUAL");
    model.typeModel(t).cutoff = 0.4f;
    model.typeModel(t).modelType = "RF";
  }
  model.save(path);
}

// A booster text whose class follows QUAL (column 0): up to 10 class 0, up
// to 20 class 1, up to 30 class 2, else class 3; NaN reads as 0.
inline std::string qualClassModel(int features) {
  std::ostringstream m;
  m << "tree\nversion=v4\nnum_class=4\nnum_tree_per_iteration=4\nlabel_index=0\nmax_feature_idx=" << features - 1
    << "\nobjective=multiclass num_class:4\n\n";
  const double thresholds[4] = {10, 20, 30, 1e300};
  const double left[4] = {5, 3, 2, 1}, right[4] = {0, 0, 0, 1};
  for (int t = 0; t < 4; ++t)
    m << "Tree=" << t << "\nnum_leaves=2\nnum_cat=0\nsplit_feature=0\nthreshold=" << thresholds[t]
      << "\ndecision_type=2\nleft_child=-1\nright_child=-2\nleaf_value=" << left[t] << " " << right[t]
      << "\nshrinkage=1\n\n";
  m << "end of trees\n";
  return m.str();
}

// Packs a model document with the modelfile tool.
inline void packModel(const std::string& path, const std::string& json) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("h"), "##Created for a test\n");
  testutil::writeFile(dir.file("j"), json);
  testutil::CommandResult r = testutil::run({DRIVER_MODELFILE_EXE, "pack", dir.file("h"), dir.file("j"), path});
  ASSERT_EQ(0, r.status) << r.err;
}

// The document of a "DNAModelApply" model: a booster per variant type.
inline std::string modelDocument(const std::string& snp, const std::string& indel, const std::string& id = "") {
  nlohmann::json doc = {{"model_ID", id}, {"algo_name", "Pelidrax"}, {"algo_param", ""},
                        {"SNP_model", snp}, {"INDEL_model", indel}};
  return doc.dump();
}

// A "DNAModelApply" model that the algorithm loads (its feature counts).
inline void packDnaModel(const std::string& path) {
  packModel(path, modelDocument(qualClassModel(71), qualClassModel(74)));
}

#endif
