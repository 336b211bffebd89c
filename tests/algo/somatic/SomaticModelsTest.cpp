/*
 * Compares the lookup tables and models of the somatic callers with values that a Python script
 * computes on its own. runOracle() runs the script and turns its output into a map from a name and
 * a list of indexes to a value, and the tests walk the same indexes through the C++ code. Small
 * cases worked out by hand cover the detection threshold, the genotype indexes and the median with
 * its absolute deviation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/somatic/DiploidModels.h"
#include "algo/tn/PowerTables.h"
#include "support/TestUtil.h"

namespace {

// name -> (indexes -> value) from the python transcription of the models.
using Oracle = std::map<std::string, std::map<std::vector<int>, double>>;

// Reads lines made of a name, integer indexes and a value; a null line, for example, has ref, alt,
// base and quality before its value. Each line needs at least the value after its name. A failed
// script leaves the map empty, and the callers check for that themselves.
Oracle runOracle(const std::string& args) {
  const std::string script = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/somatic/somatic_oracle.py";
  testutil::CommandResult r = testutil::runShell("/usr/bin/python3 " + script + " " + args);
  EXPECT_EQ(r.status, 0) << r.err;
  Oracle o;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name;
    ls >> name;
    std::vector<std::string> words;
    std::string w;
    while (ls >> w) words.push_back(w);
    std::vector<int> idx;
    for (size_t i = 0; i + 1 < words.size(); ++i) idx.push_back(std::stoi(words[i]));
    // strtod also reads infinities, which stream extraction into a double does not, and the tables
    // hold -inf for impossible bases.
    o[name][idx] = std::strtod(words.back().c_str(), nullptr);
  }
  return o;
}

void expectNear(double want, double got, double tol, const std::string& what) {
  // The difference of two equal infinities is not a number and would fail any tolerance, so they
  // are compared exactly.
  if (std::isinf(want)) {
    EXPECT_EQ(want, got) << what;
    return;
  }
  EXPECT_NEAR(want, got, tol) << what;
}

TEST(BaseTables, EqualTranscription) {
  Oracle o = runOracle("tables 5");
  // Looking up a missing key in the map yields 0 without complaint, so an empty result has to stop
  // the test here.
  ASSERT_FALSE(o["null"].empty());
  // The minimum base quality must be the same 5 that the script was given.
  BaseTables t(5);
  for (int q = 0; q < kQualEntries; ++q) {
    expectNear(o["err"][{q}], t.errorProbability[q], 1e-15, "err");
    expectNear(o["other"][{q}], t.log10OtherBase[q], 1e-15, "other");
    EXPECT_EQ(int(o["pass"][{q}]), t.passesMinBaseQual[q]);
    EXPECT_EQ(int(o["q20"][{q}]), t.isQ20[q]);
    for (int ref = 0; ref < 4; ++ref)
      for (int alt = 0; alt < 4; ++alt)
        for (int base = 0; base < 4; ++base) {
          expectNear(o["null"][{ref, alt, base, q}], t.nullFractionLikelihood[ref][alt][base][q], 1e-15, "null");
          // At fraction 0 the mixture is the null model.
          if (alt != ref)
            expectNear(t.nullFractionLikelihood[ref][alt][base][q], t.alleleFractionLog10Likelihood(ref, alt, base, q, 0.0),
                       1e-15, "fraction 0");
        }
  }
  // A reference base of quality 0 is impossible under the null model.
  EXPECT_EQ(-INFINITY, t.nullFractionLikelihood[0][1][0][0]);
  // Quality 0 does not pass even the lowest minimum of 1.
  EXPECT_EQ(0, BaseTables(1).passesMinBaseQual[0]);
}

// Only upper-case A, C, G and T have an index; 4 stands for everything else tried here, lower case
// included.
TEST(BaseTables, IndexesAndGenotypes) {
  EXPECT_EQ(0, kBaseIndex[uint8_t('A')]);
  EXPECT_EQ(3, kBaseIndex[uint8_t('T')]);
  EXPECT_EQ(4, kBaseIndex[uint8_t('a')]);
  EXPECT_EQ(4, kBaseIndex[uint8_t('N')]);
  // Taking k from j upwards visits the ten unordered pairs once, and the swapped call shows that
  // the order of the alleles does not matter.
  for (int j = 0; j < 4; ++j)
    for (int k = j; k < 4; ++k) {
      const int g = genotypeIndex(j, k);
      EXPECT_EQ("ACGT"[j], kGenotypeAlleles[g][0]);
      EXPECT_EQ("ACGT"[k], kGenotypeAlleles[g][1]);
      EXPECT_EQ(g, genotypeIndex(k, j));
    }
}

TEST(DiploidModels, EqualTranscriptionAndCache) {
  Oracle o = runOracle("models");
  struct Case {
    const char* tag;
    double f, d;
  } cases[] = {{"m05", 0.5, 0.0}, {"m002", double(0.02f), 0.0}, {"m01d", 0.1, 0.01}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_FALSE(o[c.tag].empty());
    VarAlleleDiploidModel direct(c.f, c.d);
    VarAlleleDiploidModelWithCache cached;
    cached.fill(c.f, c.d);
    for (int ref = 0; ref < 4; ++ref)
      for (int base = 0; base < 4; ++base)
        for (int q = 0; q < kQualEntries; ++q) {
          // The arrays start at zero for each base because addBaseLikelihoods adds to what they
          // hold.
          double gl[10] = {}, glc[10] = {};
          direct.addBaseLikelihoods(ref, base, q, gl);
          cached.addBaseLikelihoods(ref, base, q, glc);
          auto& want = o[c.tag];
          for (int g = 0; g < 10; ++g) {
            auto it = want.find({ref, base, q, g});
            // Combinations the script does not print are skipped here, but the cached model still
            // has to equal the direct one exactly for all ten genotypes.
            if (it != want.end()) expectNear(it->second, gl[g], 1e-15, "model");
            EXPECT_EQ(gl[g], glc[g]);
          }
        }
  }
  // f = 0.5, d = 0: the usual diploid model.
  double gl[10] = {};
  // Quality 30 is an error of 0.001. The three values checked are log10 of 0.999 with both alleles
  // matching the base, about 0.49967 with one and 0.00033 with none.
  VarAlleleDiploidModel(0.5, 0).addBaseLikelihoods(0, 0, 30, gl);
  EXPECT_NEAR(std::log10(1 - 0.001), gl[0], 1e-15);
  EXPECT_NEAR(std::log10(0.5 * 0.999 + 0.5 * 0.001 / 3), gl[1], 1e-15);
  EXPECT_NEAR(std::log10(0.001 / 3), gl[2], 1e-15);
}

TEST(PowerTables, EqualBinomialTranscription) {
  Oracle o = runOracle("powers 2000");
  ASSERT_EQ(2001u, o["tumor"].size());
  // Widened from float on purpose of equal input: 0.001f lies about 5e-11 above 0.001, which is
  // more than the tolerance used below.
  const double e = double(0.001f);
  TumorPowerTable tumor;
  tumor.init(1024, e, double(0.02f), double(6.3f), double(0.3f), 1);
  DetectionPowerTable strand;
  strand.init(1024, e, 0.0, double(2.0f), 1.0);
  NormalPowerTable normal, dbsnp;
  normal.init(1024, e, double(2.2f));
  dbsnp.init(1024, e, double(5.5f));
  // The tables are set up for 1024, so the depths up to 2000 also cover the values worked out
  // beyond them.
  for (int n = 0; n <= 2000; ++n) {
    SCOPED_TRACE(n);
    EXPECT_NEAR(o["tumor"][{n}], tumor.power(n), 1e-12);
    EXPECT_NEAR(o["strand"][{n}], strand.power(n, 0.15), 1e-12);
    EXPECT_NEAR(o["normal"][{n}], normal.power(n), 1e-12);
    EXPECT_NEAR(o["dbsnpnormal"][{n}], dbsnp.power(n), 1e-12);
  }
  // Beyond the table: the value it would have held, and the same again.
  TumorPowerTable small;
  small.init(10, e, double(0.02f), double(6.3f), double(0.3f), 1);
  EXPECT_EQ(tumor.power(500), small.power(500));
  EXPECT_EQ(small.power(500), small.power(500));
  // The jumps fit a weight of log10(0.999 / 0.5), about 0.30, for each read: 7 reads give 2.10 and
  // miss 2.2 while 8 give 2.40, and 18 give 5.41 and miss 5.5 while 19 give 5.71.
  EXPECT_NEAR(0.99257, normal.power(8), 5e-6);
  EXPECT_EQ(0.0, normal.power(7));
  EXPECT_EQ(0.0, dbsnp.power(18));
  EXPECT_NEAR(0.98248, dbsnp.power(19), 5e-6);
  EXPECT_NEAR(0.0997, tumor.power(10), 5e-5);
  EXPECT_NEAR(0.3874, tumor.power(20), 5e-5);
}

TEST(PowerTables, DetectionThresholdAtDepthOne) {
  int k;
  double phi;
  detectionThreshold(1, 0.001, 0.0, 2.0, &k, &phi);
  EXPECT_EQ(1, k);
  EXPECT_NEAR(0.3332, phi, 5e-5);
  // At depth 0 no count can reach the threshold, which k = -1 reports; phi is not checked then.
  detectionThreshold(0, 0.001, 0.0, 2.0, &k, &phi);
  EXPECT_EQ(-1, k);
  detectionThreshold(10, double(0.001f), double(0.02f), double(6.3f), &k, &phi);
  EXPECT_EQ(6, k);
  DetectionPowerTable t;
  t.init(4, 0.001, 0.0, 2.0, 0.0);
  const double p = 0.999 * 0.3;
  // One supporting read is enough, with chance p = 0.2997. Without it the fraction phi still
  // counts, so the power is 0.2997 + 0.3332 * 0.7003, about 0.533.
  EXPECT_NEAR(p + 0.3332 * (1 - p), t.power(1, 0.3), 1e-4);
  EXPECT_EQ(0.0, t.power(0, 0.3));
}

// For 1, 2, 3, 10 the median is 2.5, the distances from it are 1.5, 0.5, 0.5 and 7.5, and their
// median is 1.0. An empty list gives -1 for both.
TEST(MedianAndMad, Cases) {
  struct Case {
    std::vector<uint64_t> values;
    double median, mad;
  } cases[] = {{{3, 1, 2}, 2, 1}, {{1, 2, 3, 10}, 2.5, 1.0}, {{}, -1, -1}, {{7}, 7, 0}};
  for (Case& c : cases) {
    double m = 0, d = 0;
    medianAndMad(c.values, &m, &d);
    EXPECT_EQ(c.median, m);
    EXPECT_EQ(c.mad, d);
  }
  std::vector<uint64_t> v = {5, 1, 4};
  double m, d;
  medianAndMad(v, &m, &d);
  EXPECT_EQ((std::vector<uint64_t>{1, 4, 5}), v);  // sorted in place
}

}  // namespace
