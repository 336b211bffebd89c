#ifndef DRIVER_ALGO_VARCAL_GAUSSIAN_H
#define DRIVER_ALGO_VARCAL_GAUSSIAN_H

// One component of the recalibration's mixture model: a multivariate normal
// distribution over the d normalised annotations of a datum.
//
// Matrices are d x d, dense, row-major, in std::vector<double>. During
// training `sigma` holds the sum of prior scatter, data scatter and
// shrinkage term and the cached inverse is hp_a * sigma^-1 (the variational
// state); after the model's final maximum-likelihood step `sigma` is a
// covariance and precomputeDenominatorForEvaluation() switches the cached
// values to the plain normal density for scoring.
//
// Thread-safety: none. The model fills the per-part accumulators from
// several threads, each part only its own entry; everything else runs on
// one thread, and scoring only reads.

#include <cstdio>
#include <string>
#include <vector>

class Datum;
class Lcg48Random;

class MultivariateGaussian {
 public:
  explicit MultivariateGaussian(int numAnnotations);
  virtual ~MultivariateGaussian();

  // mu[i] uniform in [-4, 4).
  void initializeRandomMu(Lcg48Random& rng);
  // sigma = L L^T for a random lower-triangular L whose entries have
  // magnitude in [0.55, 1.8).
  void initializeRandomSigma(Lcg48Random& rng);
  double distanceSquared(const double* x) const;
  // Replaces cachedSigmaInverse with the inverse of sigma. A singular sigma
  // gets 1e-4 more on its diagonal after each failed try, at most d tries;
  // false when it stays singular (the inverse is then unusable).
  bool computeSigmaInverse();
  // log10 of the normal density's normalising factor.
  double computeLog10Normalizer() const;
  // Makes sigma positive definite by raising the failing diagonal entry by
  // epsilon per try, at most d tries; a component without data becomes mean
  // 0 and covariance epsilon * I.
  bool regularizeSigma(double epsilon);

  int numAnnotations;
  std::vector<double> mu;
  std::vector<double> sigma;
  std::vector<double> cachedSigmaInverse;
  double probSum = 0.0;
  int debug = 0;  // non-zero: report regularised inversions on standard error
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
 public:
  BayesianMultivariateGaussian(int numAnnotations, double hpA, double hpB, double hpLambda);
  ~BayesianMultivariateGaussian() override;

  // log10 density of the datum's annotations without the mixture weight.
  double evaluateDatumLog10(const Datum& datum) const;
  double evaluateLog10(const double* x) const;
  // Scoring state: plain inverse and normaliser. False when sigma cannot be
  // inverted.
  bool precomputeDenominatorForEvaluation();
  // Variational state; sumHpLambda is hp_lambda summed over the model.
  bool precomputeDenominatorForVariationalBayes(double sumHpLambda);

  void resetAccumulators(int numParts, bool evaluate);
  void finalizeMu(int numParts, const std::vector<double>& priorMu, double shrinkage);
  void finalizeSigma(int numParts, const std::vector<double>& priorMu, const std::vector<double>& priorSigma,
                     bool evaluate, double shrinkage, double dirichlet, double priorCounts);
  void print(FILE* out, const std::string& prefix) const;

  double hp_a;
  double hp_b;
  double hp_lambda;
  double cachedDenomLog10 = 0.0;
  std::vector<double> shrinkageScatter;
  std::vector<double> scatter;
  double dataWeight = 0.0;
  double priorWeight = 0.0;
  std::vector<double> partProbSum;
  std::vector<std::vector<double>> partMu;
  std::vector<std::vector<double>> partScatter;  // upper triangle only
};

// Cholesky factorisation of a copy of the symmetric matrix a (d x d): 0 on
// success with the factor's diagonal in diag, k > 0 when the leading minor
// of order k is not positive definite.
int choleskyDiagonal(const std::vector<double>& a, int d, std::vector<double>* diag);

#endif
