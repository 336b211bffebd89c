/*
 * Holds the numerics of one mixture component: random starting values, the training updates and
 * the log10 density of a data point. A training round calls resetAccumulators(), lets the caller
 * fill the per-part sums, then runs finalizeMu() and finalizeSigma(), in that order because the
 * second uses the data mean and weights of the first. Before scoring, one of the two precompute
 * methods turns sigma into the cached inverse and normaliser. evaluateLog10() reads only those and
 * mu, so a change to sigma calls for a new precompute.
 */
#include "algo/varcal/Gaussian.h"

#include <cmath>
#include <cstddef>

#include <boost/math/special_functions/digamma.hpp>

#include "algo/varcal/VariantDatum.h"
#include "base/Lcg48Random.h"

// Reference LAPACK (Fortran calling convention, hidden character lengths
// last). One implementation is linked on purpose: an optimised one changes
// the last bits and runs must reproduce.
extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uploLength);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info);
}

namespace {

constexpr double kHalfLog10E = 0.21714724095162588;
constexpr double kLog10TwoPi = 0.798179868358115;
// Log of the smallest normal double, here in log10 and below in ln; they stand in for the log
// determinant when a Cholesky factorisation fails.
constexpr double kLog10MinNormal = -307.6526555685888;
constexpr double kLnMinNormal = -708.3964185322641;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;

// LU factorisation and inverse of a (d x d) in place: the LAPACK status of
// the first step that fails, 0 on success.
int invert(std::vector<double>& a, int d) {
  std::vector<int> pivots(size_t(d) + 1);
  int info = 0;
  // LAPACK reads the row-major array as its transpose. The inverse of the transpose is the
  // transpose of the inverse, so the result is right again when read row by row.
  dgetrf_(&d, &d, a.data(), &d, pivots.data(), &info);
  if (info != 0) return info;
  std::vector<double> work(size_t(d) * size_t(d) + 1);
  const int lwork = d * d;
  dgetri_(&d, a.data(), &d, pivots.data(), work.data(), &lwork, &info);
  return info;
}

}  // namespace

int choleskyDiagonal(const std::vector<double>& a, int d, std::vector<double>* diag) {
  if (d == 0) {
    diag->clear();
    return 0;
  }
  std::vector<double> copy(a);
  int info = 0;
  // With column-major addressing "L" picks what is the upper triangle in row-major order; for a
  // symmetric matrix both hold the same values, and the diagonal sits at i * d + i either way.
  dpotrf_("L", &d, copy.data(), &d, &info, 1);
  if (info != 0) return info;
  diag->resize(size_t(d));
  for (int i = 0; i < d; ++i) (*diag)[size_t(i)] = copy[size_t(i) * size_t(d) + size_t(i)];
  return 0;
}

MultivariateGaussian::MultivariateGaussian(int n)
    : numAnnotations(n),
      mu(size_t(n), 0.0),
      sigma(size_t(n) * size_t(n), 0.0),
      cachedSigmaInverse(size_t(n) * size_t(n), 0.0) {}

MultivariateGaussian::~MultivariateGaussian() = default;

void MultivariateGaussian::initializeRandomMu(Lcg48Random& rng) {
  for (int i = 0; i < numAnnotations; ++i) mu[size_t(i)] = 8.0 * rng.nextDouble() - 4.0;
}

void MultivariateGaussian::initializeRandomSigma(Lcg48Random& rng) {
  const size_t d = size_t(numAnnotations);
  std::vector<double> l(d * d, 0.0);
  // The loop order and the two draws per entry, magnitude then sign, fix how the random sequence
  // is spent, so changing them changes results for a given seed. No diagonal entry of l can be
  // zero, which makes l * l^T positive definite; with d = 1 and u = 0.6, l is 1.3 or -1.3 and
  // sigma 1.69.
  for (size_t c = 0; c < d; ++c) {
    for (size_t r = c; r < d; ++r) {
      const double u = rng.nextDouble();
      const bool negative = rng.nextBoolean();
      l[r * d + c] = (1.25 * u + 0.55) * (negative ? -1.0 : 1.0);
    }
  }
  for (size_t i = 0; i < d; ++i) {
    for (size_t j = 0; j < d; ++j) {
      double s = 0.0;
      for (size_t k = 0; k < d; ++k) s += l[i * d + k] * l[j * d + k];
      sigma[i * d + j] = s;
    }
  }
}

double MultivariateGaussian::distanceSquared(const double* x) const {
  double s = 0.0;
  for (int i = 0; i < numAnnotations; ++i) {
    const double t = mu[size_t(i)] - x[i];
    s += t * t;
  }
  return s;
}

bool MultivariateGaussian::computeSigmaInverse() {
  const int d = numAnnotations;
  if (d == 0) return true;
  // LAPACK leaves its factors, not an inverse, when sigma is singular; a
  // slightly raised diagonal is the same repair as regularizeSigma's.
  for (int attempt = 0; attempt < d; ++attempt) {
    cachedSigmaInverse = sigma;
    const int info = invert(cachedSigmaInverse, d);
    if (info == 0) return true;
    if (debug) fprintf(stderr, "Singular covariance (info = %d): adding 1e-4 to its diagonal\n", info);
    for (int i = 0; i < d; ++i) sigma[size_t(i) * size_t(d) + size_t(i)] += 1e-4;
  }
  return false;
}

double MultivariateGaussian::computeLog10Normalizer() const {
  const int d = numAnnotations;
  std::vector<double> diag;
  const int info = choleskyDiagonal(sigma, d, &diag);
  double logDet;
  if (info == 0) {
    double s = 0.0;
    for (double v : diag) s += std::log10(v);
    // The determinant is the squared product of the factor's diagonal. For d = 1 and sigma = 4 the
    // diagonal is 2, logDet 0.602 and the result -0.399 - 0.301 = -0.700, which is log10 of 1 / (2
    // * sqrt(2 pi)).
    logDet = 2.0 * s;
  } else {
    fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
    logDet = kLog10MinNormal;
  }
  return -d * 0.5 * kLog10TwoPi - 0.5 * logDet;
}

bool MultivariateGaussian::regularizeSigma(double epsilon) {
  const size_t d = size_t(numAnnotations);
  // A component with no data has been divided by a zero probSum, so mu and sigma may hold NaN and
  // are replaced outright. The floor on probSum keeps the log10 of its mixture weight finite
  // later.
  if (probSum <= 1e-20) {
    probSum = 1e-20;
    std::fill(mu.begin(), mu.end(), 0.0);
    std::fill(sigma.begin(), sigma.end(), 0.0);
    for (size_t i = 0; i < d; ++i) sigma[i * d + i] = epsilon;
  }
  std::vector<double> diag;
  for (size_t attempt = 0; attempt < d; ++attempt) {
    const int info = choleskyDiagonal(sigma, int(d), &diag);
    if (info == 0) return true;
    // A negative info reports a bad argument, which no change to sigma can cure. A positive one is
    // 1-based: info = 2 raises sigma[1][1].
    if (info < 0) return false;
    sigma[size_t(info - 1) * d + size_t(info - 1)] += epsilon;
  }
  return false;
}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int n, double hpA, double hpB, double hpLambda)
    : MultivariateGaussian(n),
      hp_a(hpA),
      hp_b(hpB),
      hp_lambda(hpLambda),
      shrinkageScatter(size_t(n) * size_t(n), 0.0),
      scatter(size_t(n) * size_t(n), 0.0) {}

BayesianMultivariateGaussian::~BayesianMultivariateGaussian() = default;

double BayesianMultivariateGaussian::evaluateDatumLog10(const Datum& datum) const {
  return evaluateLog10(datum.annotations.data());
}

double BayesianMultivariateGaussian::evaluateLog10(const double* x) const {
  const size_t d = size_t(numAnnotations);
  constexpr size_t kStack = 32;
  double stackDelta[kStack];
  std::vector<double> heapDelta;
  double* delta = stackDelta;
  if (d > kStack) {
    heapDelta.resize(d);
    delta = heapDelta.data();
  }
  for (size_t i = 0; i < d; ++i) delta[i] = x[i] - mu[i];
  double q = 0.0;
  for (size_t i = 0; i < d; ++i) {
    const double* row = &cachedSigmaInverse[i * d];
    double y = 0.0;
    for (size_t j = 0; j < d; ++j) y += row[j] * delta[j];
    q += y * delta[i];
  }
  // q is the quadratic form delta^T * inverse * delta; with d = 1, a cached inverse of 1 and delta
  // = 2 it is 4 and lowers the result by 0.869.
  return -kHalfLog10E * q + cachedDenomLog10;
}

bool BayesianMultivariateGaussian::precomputeDenominatorForEvaluation() {
  // The inverse comes first because it may raise the diagonal of sigma itself, and the normaliser
  // has to see the raised values.
  const bool ok = computeSigmaInverse();
  cachedDenomLog10 = computeLog10Normalizer();
  return ok;
}

bool BayesianMultivariateGaussian::precomputeDenominatorForVariationalBayes(double sumHpLambda) {
  const int d = numAnnotations;
  const bool ok = computeSigmaInverse();
  for (double& v : cachedSigmaInverse) v *= hp_a;
  double s = 0.0;
  // Part of the expected log determinant of the precision under a Wishart distribution; hp_a must
  // exceed d - 1 to keep every digamma argument positive.
  for (int i = 0; i < d; ++i) s += boost::math::digamma((hp_a - i) * 0.5);
  std::vector<double> diag;
  const int info = choleskyDiagonal(sigma, d, &diag);
  double lnDet;
  if (info == 0) {
    double t = 0.0;
    for (double v : diag) t += std::log(v);
    lnDet = 2.0 * t;
  } else {
    fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
    lnDet = kLnMinNormal;
  }
  const double t = (s - lnDet + d * kLn2) * 0.5;
  // The digamma difference is the expected log mixture weight, so in this state evaluateLog10()
  // already includes the weight. The 2 pi term is left out: it is equal for every component and
  // cancels when responsibilities are normalised.
  cachedDenomLog10 =
      (boost::math::digamma(hp_lambda) - boost::math::digamma(sumHpLambda) + t - d / (2.0 * hp_b)) / kLn10;
  return ok;
}

void BayesianMultivariateGaussian::resetAccumulators(int numParts, bool evaluate) {
  const size_t d = size_t(numAnnotations);
  // The tiny start value in training keeps the division in finalizeMu() defined for a component
  // that receives no weight.
  probSum = evaluate ? 0.0 : 1e-10;
  std::fill(mu.begin(), mu.end(), 0.0);
  std::fill(sigma.begin(), sigma.end(), 0.0);
  std::fill(shrinkageScatter.begin(), shrinkageScatter.end(), 0.0);
  std::fill(scatter.begin(), scatter.end(), 0.0);
  const size_t n = size_t(numParts);
  partProbSum.assign(n, 0.0);
  partMu.resize(n);
  partScatter.resize(n);
  for (auto& v : partMu) v.assign(d, 0.0);
  for (auto& m : partScatter) m.assign(d * d, 0.0);
}

void BayesianMultivariateGaussian::finalizeMu(int numParts, const std::vector<double>& priorMu, double shrinkage) {
  const size_t d = size_t(numAnnotations);
  for (size_t p = 0; p < size_t(numParts); ++p) {
    probSum += partProbSum[p];
    for (size_t i = 0; i < d; ++i) mu[i] += partMu[p][i];
  }
  for (size_t i = 0; i < d; ++i) mu[i] /= probSum;
  // With probSum = 30 and shrinkage = 10 the data weigh 0.75, the prior 0.25 and w is 7.5. With
  // shrinkage 0, as in the final refit, w is 0 and the prior has no pull.
  dataWeight = probSum / (shrinkage + probSum);
  priorWeight = 1.0 - dataWeight;
  const double w = dataWeight * shrinkage;
  for (size_t i = 0; i < d; ++i)
    for (size_t j = 0; j < d; ++j) shrinkageScatter[i * d + j] = w * (mu[i] - priorMu[i]) * (mu[j] - priorMu[j]);
}

void BayesianMultivariateGaussian::finalizeSigma(int numParts, const std::vector<double>& priorMu,
                                                 const std::vector<double>& priorSigma, bool evaluate,
                                                 double shrinkage, double dirichlet, double priorCounts) {
  const size_t d = size_t(numAnnotations);
  for (size_t p = 0; p < size_t(numParts); ++p)
    for (size_t k = 0; k < d * d; ++k) scatter[k] += partScatter[p][k];
  // The parts fill only the upper triangle; mirroring it gives the full symmetric matrix that the
  // inverse needs.
  for (size_t r = 1; r < d; ++r)
    for (size_t c = 0; c < r; ++c) scatter[r * d + c] = scatter[c * d + r];
  for (size_t k = 0; k < d * d; ++k) sigma[k] += scatter[k];
  for (size_t k = 0; k < d * d; ++k) sigma[k] += priorSigma[k];
  for (size_t k = 0; k < d * d; ++k) sigma[k] += shrinkageScatter[k];
  // Blending waits until here because the scatter was measured around the plain data mean that
  // finalizeMu() left in mu.
  for (size_t i = 0; i < d; ++i) mu[i] = dataWeight * mu[i] + priorWeight * priorMu[i];
  if (evaluate) {
    for (double& v : sigma) v /= probSum;
  } else {
    hp_a = priorCounts + probSum;
    hp_b = shrinkage + probSum;
    hp_lambda = probSum + dirichlet;
  }
}

void BayesianMultivariateGaussian::print(FILE* out, const std::string& prefix) const {
  const int d = numAnnotations;
  double det = 1.0;
  if (d >= 1) {
    std::vector<double> lu(sigma);
    std::vector<int> pivots(static_cast<size_t>(d));
    int info = 0;
    dgetrf_(&d, &d, lu.data(), &d, pivots.data(), &info);
    for (int i = 0; i < d; ++i) {
      det *= lu[size_t(i) * size_t(d) + size_t(i)];
      // Pivot indices are 1-based, and an entry other than i + 1 means a row swap, which flips the
      // determinant's sign.
      if (pivots[size_t(i)] != i + 1) det = -det;
    }
  }
  fprintf(out, "%shp_a = %f, hp_b = %f, hp_lambda = %f, probSum = %f, cachedDenomLog10 = %f, det = %f\n",
          prefix.c_str(), hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, det);
  char buf[64];
  std::string line = prefix + "mu = [ ";
  for (int i = 0; i < d; ++i) {
    snprintf(buf, sizeof buf, "%5.6f\t", mu[size_t(i)]);
    line += buf;
  }
  line.back() = ' ';
  line += "]";
  fprintf(out, "%s\n", line.c_str());
  for (int r = 0; r < d; ++r) {
    line = r == 0 ? prefix + "sigma = " : "        " + prefix;
    for (int c = 0; c < d; ++c) {
      snprintf(buf, sizeof buf, "%5.6f\t", sigma[size_t(r) * size_t(d) + size_t(c)]);
      line += buf;
    }
    line.pop_back();
    fprintf(out, "%s\n", line.c_str());
  }
}
