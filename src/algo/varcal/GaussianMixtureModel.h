#ifndef DRIVER_ALGO_VARCAL_GAUSSIANMIXTUREMODEL_H
#define DRIVER_ALGO_VARCAL_GAUSSIANMIXTUREMODEL_H

// The recalibration's probability model: a mixture of K Gaussian components
// over d normalised annotations, trained by variational Bayes EM (VBEM::run)
// and then used to score data (VBEM::evaluateData, findCulprit).
//
// Every step that visits the data cuts it into parts of `partsize`
// consecutive data, one pool task per part (inline without a pool); each
// part writes only its own slots and the partial sums are combined in part
// order afterwards. The part size does not depend on the thread count, so a
// model and its scores are the same for any number of threads.
//
// Random draws: initialisation and empty k-means clusters use the shared
// generator on the calling thread; scoring derives one generator per part
// from a single draw (or, with `consistent`, walks the data in order with
// the shared one).

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/varcal/VarCal.h"

class BayesianMultivariateGaussian;
class Datum;
class Lcg48Random;
class thread_coop;

class GaussianMixtureModel {
 public:
  // rng is shared and must outlive the model.
  GaussianMixtureModel(int numGaussians, int numAnnotations, const VarCal::Param& params, Lcg48Random* rng);
  virtual ~GaussianMixtureModel();
  GaussianMixtureModel(const GaussianMixtureModel&) = delete;
  GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

  // Summed absolute change of the log10 weights.
  double updateMixtureWeights();
  // Highest weight first.
  void print(FILE* out) const;

  double evaluateDatum(Datum& datum, Lcg48Random& rng) const;
  double evaluateDatumMarginalized(Datum& datum, Lcg48Random& rng) const;
  // NaN when annotation a is missing.
  double evaluateDatumInOneDimension(const Datum& datum, int a) const;

  int numGaussians;
  int numAnnotations;
  VarCal::Param params;
  std::vector<double> priorMu;
  std::vector<double> priorSigma;
  std::vector<std::unique_ptr<BayesianMultivariateGaussian>> gaussians;
  std::vector<double> mixtureWeightLog10;
  std::vector<std::vector<double>> responsibility;
  bool evaluationReady = false;
  std::atomic<bool> valid{true};
  Lcg48Random* rng;
  thread_coop* coop = nullptr;
};

// The bytes a model of k components over d annotations holds while it is
// trained on n data in parts of partsize, threads parts at a time: a
// responsibility per datum and component, and per component its moments
// and their partial sums per part (a double, so that no product overflows).
double mixtureTrainingBytes(size_t k, size_t d, size_t n, int partsize, size_t threads);

// Whether annotation a of datum is missing (isNull, or NaN while isNull is
// empty).
bool isMissing(const Datum& datum, int a);

namespace VBEM {

// Trains the model. Throws std::runtime_error when a covariance cannot be
// inverted even after regularisation.
void run(GaussianMixtureModel& model, const std::vector<Datum*>& data);
// The part of run() after the random initialisation: the EM iterations and
// the final maximum-likelihood step.
void iterate(GaussianMixtureModel& model, const std::vector<Datum*>& data);
void initRandomModel(GaussianMixtureModel& model, const std::vector<Datum*>& data, int iterations);
void kmeansAssign(GaussianMixtureModel& model, const std::vector<Datum*>& data);
void kmeansUpdate(GaussianMixtureModel& model, const std::vector<Datum*>& data);
void EStep(GaussianMixtureModel& model, const std::vector<Datum*>& data);
void MStep(GaussianMixtureModel& model, const std::vector<Datum*>& data);
void evaluateModelParam(GaussianMixtureModel& model, const std::vector<Datum*>& data);
// Writes every datum's lod (contrastive: prior - likelihood + lod). A NaN
// likelihood clears model.valid.
void evaluateData(GaussianMixtureModel& model, const std::vector<Datum*>& data, bool contrastive);

// The parts of n data for part size p: ceil(n / p), one empty part for n = 0
// (none when p = 1).
int numParts(size_t n, int partsize);
// The seed of part `part` of a scoring call that drew m.
int64_t partSeed(int32_t m, int part);

}  // namespace VBEM

// Sets every datum's culprit: the annotation with the smallest difference
// of one-dimensional log10 likelihoods (positive - negative), -1 when none
// is usable.
void findCulprit(const std::vector<Datum*>& data, GaussianMixtureModel& positive, GaussianMixtureModel& negative);

#endif
