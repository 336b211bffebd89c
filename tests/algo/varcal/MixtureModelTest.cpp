// The recalibration's mixture model: component arithmetic against scipy,
// the whole VB-EM against a numpy reference, determinism across pools and
// part sizes, and the edge cases of training and scoring.

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestUtil.h"
#include "algo/varcal/Gaussian.h"
#include "algo/varcal/GaussianMixtureModel.h"
#include "algo/varcal/VariantDatum.h"
#include "base/Lcg48Random.h"
#include "base/coop.h"

namespace {

using testutil::TempDir;

// The scripts import numpy and scipy, so this interpreter needs both installed; without them the
// runs exit non-zero and the tests fail.
const char kPython[] = "/usr/bin/python3";

// Resolved against the source tree, because the reference scripts are kept next to the tests and
// not copied to the build directory's working path.
std::string oracle(const std::string& name) {
  return std::string(DRIVER_SOURCE_DIR) + "/tests/algo/varcal/oracles/" + name;
}

// A random symmetric positive-definite matrix (A A^T + d/2 I).
std::vector<double> randomCovariance(Lcg48Random& rng, int d) {
  std::vector<double> a(size_t(d * d)), s(size_t(d * d));
  for (double& v : a) v = rng.nextGaussian();
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) {
      // A A^T alone is only semidefinite; the d/2 on the diagonal keeps every eigenvalue at or
      // above d/2, so a Cholesky factorization succeeds. For d = 2 and a = {1, 2, 3, 4} the result
      // is {6, 11, 11, 26}: 1 + 4 + 1, 3 + 8 twice, and 9 + 16 + 1.
      double t = i == j ? d * 0.5 : 0.0;
      for (int k = 0; k < d; ++k) t += a[size_t(i * d + k)] * a[size_t(j * d + k)];
      s[size_t(i * d + j)] = t;
    }
  return s;
}

// The script gets the path of in.json as its only argument and must print exactly one JSON
// document on stdout. The status check does not return, so after a failed script the parse still
// runs and throws on output that is not JSON. Each call overwrites in.json in the same directory.
nlohmann::json runPython(const TempDir& dir, const std::string& script, const nlohmann::json& input) {
  const std::string in = dir.file("in.json");
  testutil::writeFile(in, input.dump());
  auto r = testutil::run({kPython, script, in});
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out);
}

// Collects 18 cases (six dimensions, three repetitions) and sends them to scipy in one run, since
// starting python per case would be slow. `ours` and `cases` grow in step, so index i means the
// same case in both.
TEST(Gaussian, DensityAndVariationalNormaliserAgainstScipy) {
  TempDir dir;
  testutil::writeFile(dir.file("check.py"),
                      "import json, sys\n"
                      "import numpy as np\n"
                      "from scipy.stats import multivariate_normal\n"
                      "from scipy.special import digamma\n"
                      "out = []\n"
                      "for c in json.load(open(sys.argv[1])):\n"
                      "    d = c['d']; s = np.array(c['sigma']).reshape(d, d)\n"
                      "    lp = multivariate_normal(mean=c['mu'], cov=s).logpdf(c['x']) / np.log(10)\n"
                      "    sign, logdet = np.linalg.slogdet(s)\n"
                      "    a, b, lam, tot = c['hp']\n"
                      "    S = sum(digamma((a - i) / 2) for i in range(d))\n"
                      "    vb = (digamma(lam) - digamma(tot) + 0.5 * (S - logdet + d * np.log(2)) - d / (2 * b)) / np.log(10)\n"
                      "    out.append([float(lp), float(vb)])\n"
                      "print(json.dumps(out))\n");
  Lcg48Random rng(7);
  nlohmann::json cases = nlohmann::json::array();
  std::vector<std::pair<double, double>> ours;
  for (int d = 1; d <= 6; ++d) {
    for (int rep = 0; rep < 3; ++rep) {
      BayesianMultivariateGaussian g(d, 20.0 + rep, 1.5, 3.0);
      g.sigma = randomCovariance(rng, d);
      for (double& m : g.mu) m = rng.nextGaussian();
      Datum x;
      for (int i = 0; i < d; ++i) x.annotations.push_back(rng.nextGaussian() * 2);
      ASSERT_TRUE(g.precomputeDenominatorForEvaluation());
      // The density is taken before the variational call below, which leaves its own normaliser in
      // cachedDenomLog10, the field read next.
      const double lp = g.evaluateDatumLog10(x);
      ASSERT_TRUE(g.precomputeDenominatorForVariationalBayes(10.0));
      ours.emplace_back(lp, g.cachedDenomLog10);
      cases.push_back({{"d", d}, {"sigma", g.sigma}, {"mu", g.mu}, {"x", x.annotations},
                       {"hp", {g.hp_a, g.hp_b, g.hp_lambda, 10.0}}});
    }
  }
  const nlohmann::json expected = runPython(dir, dir.file("check.py"), cases);
  ASSERT_EQ(expected.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(ours[i].first, expected[i][0].get<double>(), 1e-12 * std::fabs(ours[i].first));
    // The extra 1e-13 is needed because this normaliser is a sum of terms of both signs and may
    // come out near zero, where a purely relative bound would shrink to nothing.
    EXPECT_NEAR(ours[i].second, expected[i][1].get<double>(), 1e-12 * std::fabs(ours[i].second) + 1e-13);
  }

  // d = 1: one draw, squared.
  for (int i = 0; i < 200; ++i) {
    MultivariateGaussian g(1);
    g.initializeRandomSigma(rng);
    // The bounds are those of the draw, squared: 0.55 * 0.55 = 0.3025 is included, 1.8 * 1.8 =
    // 3.24 is not.
    EXPECT_GE(g.sigma[0], 0.3025);
    EXPECT_LT(g.sigma[0], 3.24);
  }
}

TEST(Gaussian, SingularCovarianceRepairs) {
  // Two identical annotations: rank one.
  BayesianMultivariateGaussian g(2, 20, 1, 1);
  g.sigma = {1, 1, 1, 1};
  testing::internal::CaptureStderr();
  // The second pivot is 1 - 1 * 1 = 0, hence info = 2 in the message below. The normaliser must
  // still be finite, about 153.03, and not infinite.
  EXPECT_NEAR(g.computeLog10Normalizer(), -0.798179868358115 + 0.5 * 307.6526555685888, 1e-9);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cholesky factorization failed (info = 2)\n");

  // regularizeSigma raises the failing entry by epsilon per try.
  MultivariateGaussian r(2);
  // A non-zero probSum selects the repair of the given matrix; zero selects the reset tested
  // further down.
  r.probSum = 5;
  r.sigma = {1, 1, 1, 1};
  // One try is enough: the second pivot becomes 1e-4, which is positive.
  EXPECT_TRUE(r.regularizeSigma(1e-4));
  EXPECT_EQ(r.sigma, (std::vector<double>{1, 1, 1, 1 + 1e-4}));
  // The first pivot fails on both of the d = 2 tries, so only entry 0 rises, by 2e-4 in total. The
  // last entry is never reached and stays -1.
  r.sigma = {-1, 0, 0, -1};
  EXPECT_FALSE(r.regularizeSigma(1e-4));
  EXPECT_EQ(r.sigma, (std::vector<double>{-1 + 2e-4, 0, 0, -1}));
  // No data: mean 0, covariance epsilon * I.
  r.probSum = 0;
  // Non-zero means, so that the zeros expected below prove the reset.
  r.mu = {3, 4};
  EXPECT_TRUE(r.regularizeSigma(1e-4));
  EXPECT_EQ(r.probSum, 1e-20);
  EXPECT_EQ(r.mu, (std::vector<double>{0, 0}));
  EXPECT_EQ(r.sigma, (std::vector<double>{1e-4, 0, 0, 1e-4}));

  // The inverse of a singular covariance is repaired on the diagonal and
  // checked: a real inverse, never LAPACK's leftovers.
  MultivariateGaussian s(2);
  s.sigma = {1, 1, 1, 1};
  ASSERT_TRUE(s.computeSigmaInverse());
  // Read after the call, which repairs sigma in place: the products below are the diagonal of
  // repaired sigma times its inverse. The tolerance is loose because a matrix this close to
  // singular magnifies rounding.
  const double* a = s.sigma.data();
  const double* inv = s.cachedSigmaInverse.data();
  EXPECT_NEAR(a[0] * inv[0] + a[1] * inv[2], 1.0, 1e-6);
  EXPECT_NEAR(a[2] * inv[1] + a[3] * inv[3], 1.0, 1e-6);
  MultivariateGaussian z(2);  // singular after each of its d repairs
  // Each repair adds 1e-4 to the whole diagonal: (0, -1e-4) becomes (1e-4, 0) and then (2e-4,
  // 1e-4). The first two are singular and use up the d = 2 attempts, so the call reports failure
  // with the third left in sigma.
  z.sigma = {0, 0, 0, -1e-4};
  EXPECT_FALSE(z.computeSigmaInverse());
  EXPECT_EQ(z.sigma, (std::vector<double>{2e-4, 0, 0, 1e-4}));
}

// Two planted clusters in d dimensions.
struct Planted {
  std::vector<Datum> data;
  // Points into `data`, so `data` must not be resized after construction, and a copy of the struct
  // would still point at the original's elements.
  std::vector<Datum*> ptrs;
  std::vector<std::vector<double>> centres;

  // Data go to the centres in turn, so clusters are of equal size to within one; `clusters` must
  // be positive for the modulo. The same arguments give the same data, which the comparisons
  // between runs depend on.
  Planted(size_t n, int d, int clusters, uint64_t seed) {
    Lcg48Random rng(static_cast<int64_t>(seed));
    for (int c = 0; c < clusters; ++c) {
      std::vector<double> centre;
      // Signs alternate over dimensions and clusters, and the magnitude grows with c. Two clusters
      // in two dimensions lie at (-1.5, 1.5) and (3, -3), far apart against the noise of 0.4.
      for (int i = 0; i < d; ++i) centre.push_back(((c + i) % 2 ? 1.5 : -1.5) * (c + 1) / clusters * 2);
      centres.push_back(centre);
    }
    data.resize(n);
    for (size_t j = 0; j < n; ++j) {
      const std::vector<double>& c = centres[j % centres.size()];
      for (int i = 0; i < d; ++i) data[j].annotations.push_back(c[size_t(i)] + 0.4 * rng.nextGaussian());
    }
    for (Datum& x : data) ptrs.push_back(&x);
  }
};

VarCal::Param smallParam() {
  VarCal::Param p;
  // 97 divides none of the sample counts used here, so a short last part is covered too: 2000 data
  // make 20 full parts and one of 60.
  p.partsize = 97;
  p.max_iter = 60;
  p.kmeans_iter = 10;
  return p;
}

// print() writes to a FILE*, so the text goes through an anonymous temporary file, which
// readAndClose also closes.
std::string printModel(const GaussianMixtureModel& m) {
  FILE* f = std::tmpfile();
  m.print(f);
  return testutil::readAndClose(f);
}

TEST(MixtureModel, AgreesWithNumpyReference) {
  struct Case {
    size_t n;
    int d, k;
  } cases[] = {{2000, 2, 2}, {5000, 4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    TempDir dir;
    Planted planted(c.n, c.d, c.k, 11);
    VarCal::Param p = smallParam();
    p.max_iter = 150;
    Lcg48Random rng(47382911);
    GaussianMixtureModel model(c.k, c.d, p, &rng);
    // Only the C++ side draws random numbers. The initialised model is written to JSON before
    // iterate() changes it, so both implementations start from the same state and components can
    // be compared index by index.
    VBEM::initRandomModel(model, planted.ptrs, p.kmeans_iter);
    nlohmann::json in;
    for (const Datum& x : planted.data) in["data"].push_back(x.annotations);
    in["options"] = {{"max_iter", p.max_iter}, {"min_iter", p.min_iter}, {"prob_tol", p.prob_tol},
                     {"shrinkage", p.shrinkage}, {"dirichlet", p.dirichlet}, {"prior_counts", p.prior_counts}};
    for (const auto& g : model.gaussians)
      in["components"].push_back({{"mu", g->mu}, {"sigma", g->sigma}, {"hp_a", g->hp_a}, {"hp_b", g->hp_b},
                                   {"hp_lambda", g->hp_lambda}, {"probSum", g->probSum}});
    in["weights"] = model.mixtureWeightLog10;
    VBEM::iterate(model, planted.ptrs);
    const nlohmann::json ref = runPython(dir, oracle("vbem_reference.py"), in);
    // Absolute below magnitude 1, relative above: a reference of 100 allows 1e-7, one of 0.01
    // allows 1e-9. A NaN compares false and so fails.
    auto close = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); };
    for (int k = 0; k < c.k; ++k) {
      for (int i = 0; i < c.d; ++i)
        EXPECT_PRED2(close, model.gaussians[size_t(k)]->mu[size_t(i)], ref["mu"][k][i].get<double>());
      for (int i = 0; i < c.d * c.d; ++i)
        EXPECT_PRED2(close, model.gaussians[size_t(k)]->sigma[size_t(i)], ref["sigma"][k][i].get<double>());
      EXPECT_PRED2(close, model.mixtureWeightLog10[size_t(k)], ref["weights"][k].get<double>());
    }
  }
}

TEST(MixtureModel, FindsPlantedClusters) {
  Planted planted(4000, 3, 2, 5);
  VarCal::Param p = smallParam();
  Lcg48Random rng(47382911);
  GaussianMixtureModel model(2, 3, p, &rng);
  VBEM::run(model, planted.ptrs);
  // Each planted centre against the nearest trained mean, in units of the
  // data's spread (normalised data have unit deviation).
  double worst = 0;
  // Component order is not fixed, so each centre looks for its own nearest mean. One mean cannot
  // serve both centres, as they are far more than 0.1 apart.
  for (const auto& centre : planted.centres) {
    double best = 1e300;
    for (const auto& g : model.gaussians) best = std::min(best, std::sqrt(g->distanceSquared(centre.data())));
    worst = std::max(worst, best);
  }
  std::printf("planted-cluster distance (worst of 2): %.4f\n", worst);
  EXPECT_LT(worst, 0.05);
}

// Trains and scores with a pool of `threads` (0: none); returns the model
// print and every score and culprit.
std::string trainAndScore(int threads, int partsize, bool consistent) {
  Planted planted(3000, 3, 3, 9);
  // One datum lacks its middle annotation, so scoring also covers the marginal path that uses
  // random samples.
  planted.data[5].isNull = {false, true, false};
  for (Datum& d : planted.data)
    if (d.isNull.empty()) d.isNull.assign(3, false);
  VarCal::Param p = smallParam();
  p.partsize = partsize;
  p.consistent = consistent;
  // Both models draw from this one generator, so the order of construction and training is part of
  // the result.
  Lcg48Random rng(3);
  std::unique_ptr<thread_coop> pool;
  if (threads > 0) {
    pool.reset(new thread_coop);
    // With threads = 1 this is start(0): the pool code path runs without extra threads.
    pool->start(threads - 1);
  }
  GaussianMixtureModel pos(3, 3, p, &rng), neg(2, 3, p, &rng);
  pos.coop = neg.coop = pool.get();
  VBEM::run(pos, planted.ptrs);
  std::vector<Datum*> half(planted.ptrs.begin(), planted.ptrs.begin() + 1000);
  VBEM::run(neg, half);
  // The order matters: the first call stores the positive score in lod, and the contrastive call
  // then combines it with the negative model.
  VBEM::evaluateData(pos, planted.ptrs, false);
  VBEM::evaluateData(neg, planted.ptrs, true);
  findCulprit(planted.ptrs, pos, neg);
  std::ostringstream out;
  out << printModel(pos) << printModel(neg);
  // 17 significant digits tell any two doubles apart, so equal text means equal scores.
  out.precision(17);
  for (const Datum& d : planted.data) out << d.lod << " " << d.culprit << "\n";
  if (pool) {
    // The models hold only a raw pointer to the pool, so it is shut down after the last use and
    // before the unique_ptr destroys it.
    pool->leave();
    pool->join();
  }
  return out.str();
}

TEST(MixtureModel, SameResultForEveryPool) {
  const std::string none = trainAndScore(0, 97, false);
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(trainAndScore(threads, 97, false), none);
  }
  EXPECT_EQ(trainAndScore(0, 97, false), none);
  // consistent: scores (not the training) are also free of the part size.
  VarCal::Param p = smallParam();
  p.consistent = 1;
  std::string first;
  for (int partsize : {7, 64, 1000}) {
    p.partsize = partsize;
    Planted planted(500, 2, 2, 1);  // scoring overwrites missing values
    Lcg48Random rng(3);
    GaussianMixtureModel m(2, 2, p, &rng);
    VarCal::Param trainParam = p;
    trainParam.partsize = 97;
    // Training always uses parts of 97, giving the same model each round; the part size under test
    // is put in only for scoring.
    m.params = trainParam;
    VBEM::run(m, planted.ptrs);
    m.params.partsize = partsize;
    // Set after training, which sees complete data. Nearly all of the cluster around (3, -3) loses
    // its second annotation, so about half the scores need marginal samples.
    for (Datum& d : planted.data) d.isNull = {false, d.annotations[0] > 2.0};
    VBEM::evaluateData(m, planted.ptrs, false);
    std::ostringstream out;
    out.precision(17);
    for (const Datum& d : planted.data) out << d.lod << "\n";
    if (first.empty()) first = out.str();
    EXPECT_EQ(out.str(), first) << partsize;
  }
}

TEST(MixtureModel, TrainingEdgeCases) {
  Planted planted(300, 2, 2, 2);
  VarCal::Param p = smallParam();
  p.debug = 1;
  p.min_iter = 2;
  p.prob_tol = 1e9;  // any change is small enough
  Lcg48Random rng(1);
  GaussianMixtureModel model(2, 2, p, &rng);
  testing::internal::CaptureStderr();
  VBEM::run(model, planted.ptrs);
  const std::string err = testing::internal::GetCapturedStderr();
  // min_iter 2: never stops after iteration 0.
  EXPECT_NE(err.find("iter 1: mixture weight delta"), std::string::npos) << err;
  // With min_iter 2, iterations 0 and 1 run; the huge tolerance then stops training at the first
  // chance.
  EXPECT_EQ(err.find("iter 2:"), std::string::npos) << err;
  EXPECT_NE(err.find("Model after random init\nGaussianMixtureModel: \nGaussians["), std::string::npos);
  EXPECT_NE(err.find("Model after EM\n"), std::string::npos);

  // An empty k-means cluster gets a new random mean: all data at one point,
  // the far component keeps being redrawn and stays in [-4, 4).
  std::vector<Datum> same(50);
  std::vector<Datum*> ptrs;
  for (Datum& d : same) {
    d.annotations = {10, 10};
    ptrs.push_back(&d);
  }
  VarCal::Param q = smallParam();
  Lcg48Random r2(5);
  GaussianMixtureModel m2(2, 2, q, &r2);
  for (auto& g : m2.gaussians) g->initializeRandomMu(r2);
  VBEM::kmeansAssign(m2, ptrs);
  // Identical data all choose the same component, so the first datum's assignment names the one
  // that is not empty.
  const auto* taken = ptrs[0]->assignment;
  VBEM::kmeansUpdate(m2, ptrs);
  for (auto& g : m2.gaussians) {
    if (g.get() == taken) {
      EXPECT_EQ(g->mu, (std::vector<double>{10, 10}));
    } else {
      EXPECT_GE(g->mu[0], -4);
      EXPECT_LT(g->mu[0], 4);
    }
  }
}

TEST(MixtureModel, ScoringEdgeCases) {
  Planted planted(400, 2, 2, 4);
  VarCal::Param p = smallParam();
  Lcg48Random rng(8);
  GaussianMixtureModel model(2, 2, p, &rng);
  VBEM::run(model, planted.ptrs);

  // A datum far from everything: -inf positive score, then the contrastive
  // step puts it in (2 min_accept_lod, min_accept_lod].
  Datum far;
  // The square, 1e400, overflows a double to infinity, so every component's log density is -inf.
  far.annotations = {1e200, 1e200};
  std::vector<Datum*> one = {&far};
  VBEM::evaluateData(model, one, false);
  EXPECT_EQ(far.lod, -INFINITY);
  VBEM::evaluateData(model, one, true);
  EXPECT_GT(far.lod, 2 * p.min_accept_lod);
  EXPECT_LE(far.lod, p.min_accept_lod);
  EXPECT_TRUE(model.valid);

  // A second scoring keeps the cached normalisers.
  const double denom = model.gaussians[0]->cachedDenomLog10;
  // Changing sigma would change a recomputed normaliser, so an unchanged one proves the cache was
  // used. Scaling by 4 is exact in binary, so the division below restores sigma exactly.
  model.gaussians[0]->sigma[0] *= 4;
  VBEM::evaluateData(model, one, false);
  EXPECT_EQ(model.gaussians[0]->cachedDenomLog10, denom);
  model.gaussians[0]->sigma[0] /= 4;

  // Culprit: an all-missing datum has none; ties go to the lower index.
  Datum missing;
  missing.annotations = {0, 0};
  missing.isNull = {true, true};
  Datum tie;
  tie.annotations = {0.5, 0.5};
  GaussianMixtureModel sym(1, 2, p, &rng), sym2(1, 2, p, &rng);
  for (GaussianMixtureModel* m : {&sym, &sym2}) {
    m->gaussians[0]->sigma = {1, 0, 0, 1};
    m->mixtureWeightLog10 = {0};
  }
  sym2.gaussians[0]->mu = {1, 1};
  std::vector<Datum*> cul = {&missing, &tie};
  findCulprit(cul, sym, sym2);
  EXPECT_EQ(missing.culprit, -1);
  EXPECT_EQ(tie.culprit, 0);
  // One dimension: s is the diagonal entry itself.
  sym.gaussians[0]->sigma = {4, 0, 0, 1};
  sym.gaussians[0]->mu = {1, 0};
  EXPECT_NEAR(sym.evaluateDatumInOneDimension(tie, 0),
              -0.21714724095162588 * 0.125 * 0.125 - std::log10(2.5066282746310002 * 4), 1e-15);

  // No marginal samples: the model becomes invalid, and stays so.
  VarCal::Param noMarginal = smallParam();
  noMarginal.iter_for_marginal = 0;
  Lcg48Random r3(2);
  GaussianMixtureModel m3(2, 2, noMarginal, &r3);
  VBEM::run(m3, planted.ptrs);
  Datum gap;
  gap.annotations = {0, 0};
  gap.isNull = {false, true};
  // A marker value: failed scoring must leave lod untouched.
  gap.lod = 42;
  std::vector<Datum*> g1 = {&gap};
  VBEM::evaluateData(m3, g1, false);
  EXPECT_FALSE(m3.valid);
  EXPECT_EQ(gap.lod, 42);
}

TEST(MixtureModel, PartSeedsAndFailingParts) {
  // The derived seeds against python's explicit 32-bit arithmetic.
  auto r = testutil::run({kPython, "-c",
                          "def w(x): x &= 0xffffffff; return x - (1 << 32) if x >> 31 else x\n"
                          "for m in (0, 1, -1, 123456789, -2147483648, 2147483647):\n"
                          "    c = w(w(m * 64) + (m >> 2) + 0x9E3779B9)\n"
                          "    print(' '.join(str(w(w(c + p) ^ m)) for p in (0, 1, 5)))\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ostringstream ours;
  // The minimum is written as a subtraction because 2147483648 does not fit an int; its wider type
  // would break the list's deduced element type.
  for (int32_t m : {0, 1, -1, 123456789, int32_t(-2147483647 - 1), 2147483647})
    ours << VBEM::partSeed(m, 0) << " " << VBEM::partSeed(m, 1) << " " << VBEM::partSeed(m, 5) << "\n";
  EXPECT_EQ(ours.str(), r.out);

  // The values match (n - 1) / partsize + 1 with division truncating toward zero: for n = 0, -1 /
  // 1 + 1 = 0 but -1 / 5 + 1 = 1, a single empty part.
  EXPECT_EQ(VBEM::numParts(0, 1), 0);
  EXPECT_EQ(VBEM::numParts(0, 5), 1);
  EXPECT_EQ(VBEM::numParts(10, 5), 2);
  EXPECT_EQ(VBEM::numParts(11, 5), 3);

  // A digamma pole in one part's normaliser ends training with an exception.
  Planted planted(100, 2, 2, 3);
  VarCal::Param p = smallParam();
  Lcg48Random rng(1);
  GaussianMixtureModel model(2, 2, p, &rng);
  VBEM::initRandomModel(model, planted.ptrs, 2);
  // The normaliser takes digamma((hp_a - i) / 2), which at i = 1 is the pole at 0. Only this
  // component is affected, and the exception must still reach the caller of EStep.
  model.gaussians[1]->hp_a = 1.0;  // digamma(0) for the second dimension
  EXPECT_ANY_THROW(VBEM::EStep(model, planted.ptrs));
}

}  // namespace
