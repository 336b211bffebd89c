/*
 * Trains a mixture of Gaussians on annotated data and scores data with it. run() seeds the
 * components with k-means; iterate() then alternates EStep(), MStep() and the weight update until
 * the weights settle or the rounds run out, and evaluateModelParam() refits without priors.
 * evaluateData() scores with one model first and contrastively with a second one after that, and
 * findCulprit() compares the two per annotation. Loops over the data are cut into parts of fixed
 * size; training sums are kept per part and joined in part order, so their rounding does not
 * depend on thread scheduling.
 */
#include "algo/varcal/GaussianMixtureModel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>

#include "algo/varcal/Gaussian.h"
#include "algo/varcal/VariantDatum.h"
#include "base/Lcg48Random.h"
#include "base/Profile.h"
#include "base/coop.h"

namespace {

constexpr double kHalfLog10E = 0.21714724095162588;
constexpr double kSqrtTwoPi = 2.5066282746310002;

// Runs body(part, begin, end) for every part of n data, on the pool when
// there is one, and returns once all have finished (rethrowing the first
// failure in part order).
template <class Body>
void forEachPart(thread_coop* coop, size_t n, int partsize, const Body& body) {
  const int parts = VBEM::numParts(n, partsize);
  auto range = [&](int p, size_t* b, size_t* e) {
    *b = size_t(p) * size_t(partsize);
    *e = std::min(n, *b + size_t(partsize));
  };
  if (!coop) {
    for (int p = 0; p < parts; ++p) {
      size_t b, e;
      range(p, &b, &e);
      body(p, b, e);
    }
    return;
  }
  std::vector<std::future<void>> futures;
  futures.reserve(size_t(parts));
  for (int p = 0; p < parts; ++p) {
    size_t b, e;
    range(p, &b, &e);
    // The tasks hold body by reference, so this function must not return before they have
    // finished; b and e are copied because they end with the loop pass.
    futures.push_back(coop->submit([&body, p, b, e]() { body(p, b, e); }));
  }
  coop->waitAll(futures.begin(), futures.end());
}

// Per-datum scratch of one value per component, on the stack for the usual
// model sizes: scoring runs once per datum and must not allocate.
class ComponentScratch {
 public:
  // data_ may point into this very object, so an instance must not be copied or moved. The stack
  // values start uninitialised: write an element before reading it.
  explicit ComponentScratch(size_t k) : data_(k <= kStack ? stack_ : nullptr) {
    if (!data_) {
      heap_.resize(k);
      data_ = heap_.data();
    }
  }
  double& operator[](size_t i) { return data_[i]; }
  double* data() { return data_; }

 private:
  static constexpr size_t kStack = 32;
  double stack_[kStack];
  std::vector<double> heap_;
  double* data_;
};

// log10 of the sum of 10^g over the values: -inf when every value is -inf.
double log10SumLog10(const double* g, int k) {
  // Scaling by the largest value keeps the powers in range: for -400 and -400 both 10^g would
  // underflow to 0, whereas 1 + 1 gives log10(2) - 400 = -399.699. The early return avoids -inf
  // minus -inf, which is NaN.
  double m = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < k; ++i) m = std::max(m, g[i]);
  if (m == -std::numeric_limits<double>::infinity()) return m;
  double s = 0.0;
  for (int i = 0; i < k; ++i) s += std::pow(10.0, g[i] - m);
  return std::log10(s) + m;
}

// Makes two passes over the data with a barrier between them: the scatter is measured around the
// means, so finalizeMu() must first have joined the mean sums of every part. responsibility[c][j]
// is the weight of datum j in component c and needs an entry for every datum.
void updateComponents(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& responsibility,
                      std::vector<std::unique_ptr<BayesianMultivariateGaussian>>& gaussians,
                      const std::vector<double>& priorMu, const std::vector<double>& priorSigma, thread_coop* coop,
                      double shrinkage, double dirichlet, double priorCounts, int partsize, bool evaluate) {
  const int parts = VBEM::numParts(data.size(), partsize);
  const size_t k = gaussians.size();
  for (auto& g : gaussians) g->resetAccumulators(parts, evaluate);
  static ProfileCounter* muCounter = getProfileCounter("accumMu_compute");
  forEachPart(coop, data.size(), partsize, [&](int p, size_t b, size_t e) {
    ProfileTimer timer(muCounter);
    // Summed in a buffer of the part's own: the parts' small accumulator
    // vectors may share cache lines, and every datum writes them.
    const size_t d = gaussians.empty() ? 0 : size_t(gaussians[0]->numAnnotations);
    std::vector<double> sums(k, 0.0), mus(k * d, 0.0);
    for (size_t j = b; j < e; ++j) {
      const double* x = data[j]->annotations.data();
      for (size_t c = 0; c < k; ++c) {
        const double r = responsibility[c][j];
        sums[c] += r;
        double* mu = &mus[c * d];
        for (size_t i = 0; i < d; ++i) mu[i] += r * x[i];
      }
    }
    for (size_t c = 0; c < k; ++c) {
      gaussians[c]->partProbSum[size_t(p)] += sums[c];
      std::vector<double>& mu = gaussians[c]->partMu[size_t(p)];
      for (size_t i = 0; i < d; ++i) mu[i] += mus[c * d + i];
    }
  });
  for (auto& g : gaussians) g->finalizeMu(parts, priorMu, shrinkage);
  static ProfileCounter* sigmaCounter = getProfileCounter("accumSigma_compute");
  forEachPart(coop, data.size(), partsize, [&](int p, size_t b, size_t e) {
    ProfileTimer timer(sigmaCounter);
    const size_t d = gaussians.empty() ? 0 : size_t(gaussians[0]->numAnnotations);
    std::vector<std::vector<double>> m(k, std::vector<double>(d * d, 0.0));
    std::vector<double> delta(d);
    for (size_t j = b; j < e; ++j) {
      const double* x = data[j]->annotations.data();
      for (size_t c = 0; c < k; ++c) {
        const double r = responsibility[c][j];
        const std::vector<double>& mu = gaussians[c]->mu;
        for (size_t i = 0; i < d; ++i) delta[i] = x[i] - mu[i];
        double* mc = m[c].data();
        for (size_t i = 0; i < d; ++i) {
          const double rd = r * delta[i];
          for (size_t col = i; col < d; ++col) mc[i * d + col] += delta[col] * rd;
        }
      }
    }
    for (size_t c = 0; c < k; ++c) gaussians[c]->partScatter[size_t(p)] = std::move(m[c]);
  });
  for (auto& g : gaussians) g->finalizeSigma(parts, priorMu, priorSigma, evaluate, shrinkage, dirichlet, priorCounts);
}

}  // namespace

// The flags, when there are any, win over the value: marginal scoring overwrites missing
// annotations with random draws, after which a NaN test would no longer find them.
bool isMissing(const Datum& datum, int a) {
  if (!datum.isNull.empty()) return datum.isNull[size_t(a)];
  return std::isnan(datum.annotations[size_t(a)]);
}

GaussianMixtureModel::GaussianMixtureModel(int k, int d, const VarCal::Param& p, Lcg48Random* random)
    : numGaussians(k),
      numAnnotations(d),
      params(p),
      priorMu(size_t(d), 0.0),
      priorSigma(size_t(d) * size_t(d), 0.0),
      mixtureWeightLog10(size_t(k), std::log10(1.0 / k)),
      responsibility(size_t(k)),
      rng(random) {
  // A positive diagonal in the prior scatter keeps sigma positive definite in training even when a
  // component holds fewer data than dimensions.
  for (int i = 0; i < d; ++i) priorSigma[size_t(i) * size_t(d) + size_t(i)] = 1.0 / 200.0;
  for (int i = 0; i < k; ++i) {
    gaussians.emplace_back(new BayesianMultivariateGaussian(d, p.prior_counts, p.shrinkage, p.dirichlet));
    gaussians.back()->debug = p.debug;
  }
}

GaussianMixtureModel::~GaussianMixtureModel() = default;

double GaussianMixtureModel::updateMixtureWeights() {
  const size_t k = gaussians.size();
  double total = 0.0;
  for (const auto& g : gaussians) total += g->probSum;
  std::vector<double> w(k);
  // Sums of 30 and 10 give weights 0.75 and 0.25, in log10 -0.125 and -0.602. Coming from equal
  // weights (-0.301 each), the returned delta is 0.176 + 0.301 = 0.477. A zero probSum would give
  // -inf; resetAccumulators() in training and regularizeSigma() after the refit keep it above
  // zero.
  for (size_t i = 0; i < k; ++i) w[i] = std::log10(gaussians[i]->probSum / total);
  double m = -std::numeric_limits<double>::infinity();
  for (double v : w) m = std::max(m, v);
  double s = 0.0;
  for (double v : w) s += std::pow(10.0, v - m);
  for (double& v : w) v = std::log10(std::pow(10.0, v - m) / s);
  double delta = 0.0;
  for (size_t i = 0; i < k; ++i) delta += std::fabs(mixtureWeightLog10[i] - w[i]);
  mixtureWeightLog10 = w;
  return delta;
}

void GaussianMixtureModel::print(FILE* out) const {
  std::vector<int> order(gaussians.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
  std::sort(order.begin(), order.end(), [this](int a, int b) {
    const double wa = mixtureWeightLog10[size_t(a)], wb = mixtureWeightLog10[size_t(b)];
    if (wa != wb) return wa < wb;
    return a < b;
  });
  fprintf(out, "GaussianMixtureModel: \n");
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    fprintf(out, "Gaussians[%d]:\n", *it);
    fprintf(out, "    mixtureWeightLog10 = %f\n", mixtureWeightLog10[size_t(*it)]);
    gaussians[size_t(*it)]->print(out, "    ");
  }
}

double GaussianMixtureModel::evaluateDatum(Datum& datum, Lcg48Random& random) const {
  for (bool b : datum.isNull)
    if (b) return evaluateDatumMarginalized(datum, random);
  const size_t k = gaussians.size();
  ComponentScratch g(k);
  for (size_t i = 0; i < k; ++i) g[i] = mixtureWeightLog10[i] + gaussians[i]->evaluateDatumLog10(datum);
  return log10SumLog10(g.data(), int(k));
}

// Estimates the density by averaging it, in linear scale, over standard normal draws for the
// missing annotations. The draws are written into datum.annotations and the last ones stay there,
// so two threads must not score the same datum at once.
double GaussianMixtureModel::evaluateDatumMarginalized(Datum& datum, Lcg48Random& random) const {
  const int iterations = params.iter_for_marginal;
  const size_t k = gaussians.size();
  ComponentScratch g(k);
  double sum = 0.0;
  long count = 0;
  auto sample = [&]() {
    for (size_t i = 0; i < k; ++i) g[i] = mixtureWeightLog10[i] + gaussians[i]->evaluateDatumLog10(datum);
    double m = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < k; ++i) m = std::max(m, g[i]);
    double s = 0.0;
    for (size_t i = 0; i < k; ++i) s += std::pow(10.0, g[i] - m);
    sum += std::pow(10.0, m) * s;
    ++count;
  };
  const int d = int(datum.annotations.size());
  // Both modes average `iterations` samples per missing annotation, so 2 missing and 10 iterations
  // give 20 samples. Mode 0 redraws one annotation at a time while the others keep their current
  // values; the other mode redraws every missing one for each sample, 40 draws instead of 20.
  if (params.iter_for_marginal_mode == 0) {
    for (int a = 0; a < d; ++a) {
      if (!isMissing(datum, a)) continue;
      for (int it = 0; it < iterations; ++it) {
        datum.annotations[size_t(a)] = random.nextGaussian();
        sample();
      }
    }
  } else {
    int missing = 0;
    for (bool b : datum.isNull) missing += b ? 1 : 0;
    for (long it = 0; it < long(iterations) * missing; ++it) {
      for (int a = 0; a < d; ++a)
        if (isMissing(datum, a)) datum.annotations[size_t(a)] = random.nextGaussian();
      sample();
    }
  }
  // With iter_for_marginal at 0 this is 0 / 0, a NaN that evaluateData() takes as a failed model.
  return std::log10(sum / double(count));
}

double GaussianMixtureModel::evaluateDatumInOneDimension(const Datum& datum, int a) const {
  if (isMissing(datum, a)) return std::nan("");
  const size_t k = gaussians.size();
  ComponentScratch g(k);
  const double x = datum.annotations[size_t(a)];
  for (size_t i = 0; i < k; ++i) {
    const BayesianMultivariateGaussian& c = *gaussians[i];
    const double mu = c.mu[size_t(a)];
    const double s = c.sigma[size_t(a) * size_t(c.numAnnotations) + size_t(a)];
    const double z = (x - mu) / s;
    g[i] = mixtureWeightLog10[i] - kHalfLog10E * z * z - std::log10(kSqrtTwoPi * s);
  }
  return log10SumLog10(g.data(), int(k));
}

// Computed in double so that large products cannot overflow an integer. The n term is the
// component's row of responsibilities. With k = 1, d = 2, one part of n = 1000 and one thread the
// result is 8 * (1000 + 16 + 2 + 7 + 4) + 24 * 10 = 8472 bytes.
double mixtureTrainingBytes(size_t k, size_t d, size_t n, int partsize, size_t threads) {
  const double parts = double(VBEM::numParts(n, partsize));
  const double dd = double(d) * double(d);
  // Mean, covariance, its inverse and two scatter matrices, a partial sum
  // of the mean and of the scatter per part, a scatter matrix per running
  // part, and a vector's own 24 bytes for each list.
  const double component = 8.0 * (double(n) + 4 * dd + double(d) + parts * (1 + double(d) + dd) +
                                  double(threads) * dd) +
                           24.0 * (7 + 2 * parts + double(threads));
  return double(k) * component;
}

namespace VBEM {

// Rounds up: 2000 data in parts of 1000 give 1999 / 1000 + 1 = 2, and 2001 give 3. The signed cast
// matters for n = 0, where -1 / 1000 truncates to 0 and yields one empty part.
int numParts(size_t n, int partsize) { return int((int64_t(n) - 1) / partsize + 1); }

int64_t partSeed(int32_t m, int part) {
  // 32-bit two's-complement arithmetic, done unsigned to stay defined.
  const uint32_t um = uint32_t(m);
  // For a given m, different parts get different seeds, because adding part and XORing with um are
  // both reversible in 32 bits. With m = 0, part 0 yields -1640531527 and part 1 yields
  // -1640531526.
  const uint32_t c = um * 64u + uint32_t(m >> 2) + 0x9E3779B9u;
  return int64_t(int32_t((c + uint32_t(part)) ^ um));
}

void initRandomModel(GaussianMixtureModel& model, const std::vector<Datum*>& data, int iterations) {
  static ProfileCounter* counter = getProfileCounter("VBEM::initRandomModel");
  ProfileTimer timer(counter);
  for (auto& g : model.gaussians) g->initializeRandomMu(*model.rng);
  for (int i = 0; i < iterations; ++i) {
    kmeansAssign(model, data);
    kmeansUpdate(model, data);
  }
  for (auto& g : model.gaussians) {
    g->probSum = 1.0 / model.numGaussians;
    g->initializeRandomSigma(*model.rng);
  }
}

void kmeansAssign(GaussianMixtureModel& model, const std::vector<Datum*>& data) {
  forEachPart(model.coop, data.size(), model.params.partsize, [&](int, size_t b, size_t e) {
    for (size_t j = b; j < e; ++j) {
      Datum& d = *data[j];
      double best = DBL_MAX;
      d.assignment = nullptr;
      for (auto& g : model.gaussians) {
        const double dist = g->distanceSquared(d.annotations.data());
        // The strict comparison keeps the earlier component on a tie. A NaN distance never wins,
        // so a datum with no usable distance stays unassigned and kmeansUpdate() skips it.
        if (dist < best) {
          best = dist;
          d.assignment = g.get();
        }
      }
    }
  });
}

void kmeansUpdate(GaussianMixtureModel& model, const std::vector<Datum*>& data) {
  const size_t k = model.gaussians.size();
  const size_t d = size_t(model.numAnnotations);
  const int parts = numParts(data.size(), model.params.partsize);
  std::vector<std::vector<double>> sums(size_t(parts), std::vector<double>(k * d, 0.0));
  std::vector<std::vector<long>> counts(size_t(parts), std::vector<long>(k, 0));
  for (auto& g : model.gaussians) std::fill(g->mu.begin(), g->mu.end(), 0.0);
  forEachPart(model.coop, data.size(), model.params.partsize, [&](int p, size_t b, size_t e) {
    std::vector<double> sum(k * d, 0.0);  // the part's own, then stored
    std::vector<long> count(k, 0);
    for (size_t j = b; j < e; ++j) {
      const Datum& datum = *data[j];
      if (!datum.assignment) continue;
      for (size_t c = 0; c < k; ++c) {
        if (model.gaussians[c].get() != datum.assignment) continue;
        ++count[c];
        for (size_t i = 0; i < d; ++i) sum[c * d + i] += datum.annotations[i];
        break;
      }
    }
    sums[size_t(p)] = std::move(sum);
    counts[size_t(p)] = std::move(count);
  });
  std::vector<long> total(k, 0);
  for (size_t p = 0; p < size_t(parts); ++p) {
    for (size_t c = 0; c < k; ++c) {
      for (size_t i = 0; i < d; ++i) model.gaussians[c]->mu[i] += sums[p][c * d + i];
      total[c] += counts[p][c];
    }
  }
  for (size_t c = 0; c < k; ++c) {
    if (total[c] > 0) {
      for (double& v : model.gaussians[c]->mu) v /= double(total[c]);
    } else {
      // A component that attracted no data gets a fresh random mean instead of 0 / 0, here on the
      // calling thread so that the draws come in component order.
      model.gaussians[c]->initializeRandomMu(*model.rng);
    }
  }
}

void EStep(GaussianMixtureModel& model, const std::vector<Datum*>& data) {
  static ProfileCounter* counter = getProfileCounter("VBEM::EStep");
  ProfileTimer timer(counter);
  double lambda = 0.0;
  for (auto& g : model.gaussians) lambda += g->hp_lambda;
  for (size_t c = 0; c < model.gaussians.size(); ++c) {
    if (!model.gaussians[c]->precomputeDenominatorForVariationalBayes(lambda))
      throw std::runtime_error("the covariance of component " + std::to_string(c) +
                               " stays singular after regularisation");
    model.responsibility[c].resize(data.size(), 0.0);
  }
  static ProfileCounter* partCounter = getProfileCounter("EStep_compute");
  const size_t k = model.gaussians.size();
  forEachPart(model.coop, data.size(), model.params.partsize, [&](int, size_t b, size_t e) {
    ProfileTimer partTimer(partCounter);
    std::vector<double> g(k);
    for (size_t j = b; j < e; ++j) {
      // evaluateDatumLog10() contains the expected weight in this state, so none is added. Scaling
      // by the maximum avoids underflow: -400 and -401 become 1 and 0.1 and end as
      // responsibilities 0.909 and 0.091.
      double m = -std::numeric_limits<double>::infinity();
      for (size_t c = 0; c < k; ++c) {
        g[c] = model.gaussians[c]->evaluateDatumLog10(*data[j]);
        m = std::max(m, g[c]);
      }
      double s = 0.0;
      for (size_t c = 0; c < k; ++c) {
        g[c] = std::pow(10.0, g[c] - m);
        s += g[c];
      }
      for (size_t c = 0; c < k; ++c) model.responsibility[c][j] = g[c] / s;
    }
  });
}

void MStep(GaussianMixtureModel& model, const std::vector<Datum*>& data) {
  const VarCal::Param& p = model.params;
  updateComponents(data, model.responsibility, model.gaussians, model.priorMu, model.priorSigma, model.coop,
                   p.shrinkage, p.dirichlet, p.prior_counts, p.partsize, false);
}

void evaluateModelParam(GaussianMixtureModel& model, const std::vector<Datum*>& data) {
  static ProfileCounter* counter = getProfileCounter("VBEM::evaluateModelParam");
  ProfileTimer timer(counter);
  const size_t d = size_t(model.numAnnotations);
  const std::vector<double> zeroMu(d, 0.0), zeroSigma(d * d, 0.0);
  // Reuses the responsibilities of the last EStep(), so data must be the same list in the same
  // order as in training. With zero priors and shrinkage the result is the weighted mean and
  // covariance.
  updateComponents(data, model.responsibility, model.gaussians, zeroMu, zeroSigma, model.coop, 0.0, 0.0, 0.0,
                   model.params.partsize, true);
  // Must precede the weight update: it lifts an empty component's probSum from 0 to 1e-20, and the
  // update takes the log10 of it.
  for (auto& g : model.gaussians) g->regularizeSigma(1e-4);
  model.updateMixtureWeights();
}

void run(GaussianMixtureModel& model, const std::vector<Datum*>& data) {
  const VarCal::Param& p = model.params;
  initRandomModel(model, data, p.kmeans_iter);
  if (p.debug) {
    fprintf(stderr, "Model after random init\n");
    model.print(stderr);
  }
  iterate(model, data);
}

void iterate(GaussianMixtureModel& model, const std::vector<Datum*>& data) {
  const VarCal::Param& p = model.params;
  static ProfileCounter* mstepCounter = getProfileCounter("VBEM::MStep");
  for (int iter = 0; iter < p.max_iter; ++iter) {
    EStep(model, data);
    {
      ProfileTimer timer(mstepCounter);
      MStep(model, data);
    }
    const double delta = model.updateMixtureWeights();
    if (p.debug) fprintf(stderr, "iter %d: mixture weight delta %.5f\n", iter, delta);
    // iter counts from 0, so min_iter = 5 allows a stop after the fifth round at the earliest.
    // max_iter ends the loop even if the weights still move.
    if (iter >= p.min_iter - 1 && delta < p.prob_tol) break;
  }
  evaluateModelParam(model, data);
  if (p.debug) {
    fprintf(stderr, "Model after EM\n");
    model.print(stderr);
  }
}

void evaluateData(GaussianMixtureModel& model, const std::vector<Datum*>& data, bool contrastive) {
  static ProfileCounter* counter = getProfileCounter("VBEM::evaluateData");
  ProfileTimer timer(counter);
  if (!model.evaluationReady) {
    for (auto& g : model.gaussians)
      if (!g->precomputeDenominatorForEvaluation()) model.valid.store(false, std::memory_order_relaxed);
    model.evaluationReady = true;
  }
  const VarCal::Param& p = model.params;
  if (p.debug) fprintf(stderr, "evaluating %lu variants\n", static_cast<unsigned long>(data.size()));

  auto scorePart = [&](Lcg48Random& random, size_t b, size_t e) {
    for (size_t j = b; j < e; ++j) {
      // The parts share this flag, so one failure ends the others early and leaves some lod values
      // not updated; the scores are complete only if valid still holds afterwards.
      if (!model.valid.load(std::memory_order_relaxed)) return;
      Datum& d = *data[j];
      const double l = model.evaluateDatum(d, random);
      if (std::isnan(l)) {
        model.valid.store(false, std::memory_order_relaxed);
        return;
      }
      if (!contrastive) {
        d.lod = l;
      } else if (std::isinf(d.lod)) {
        // An infinite lod from the first pass cannot be combined usefully, so a random value
        // between one and two times min_accept_lod replaces it: with -20 and a draw of 0.25 that
        // is -25.
        d.lod = (random.nextDouble() + 1.0) * p.min_accept_lod;
      } else {
        // d.lod still holds the first model's score, so that pass must come before this one. A
        // prior of 1, a first score of -2 and a second score of -5 give 1 + 5 - 2 = 4.
        d.lod = d.prior - l + d.lod;
      }
    }
  };
  // This mode draws from the model's own generator across all data, so no pool is passed and the
  // parts run one after the other in ascending order.
  if (p.consistent) {
    forEachPart(nullptr, data.size(), p.partsize,
                [&](int, size_t b, size_t e) { scorePart(*model.rng, b, e); });
    return;
  }
  // One draw seeds a generator per part, so results depend on partsize but not on the number of
  // threads or their timing.
  const int32_t m = int32_t(uint32_t(uint64_t(model.rng->nextLong()) & 0xffffffffu));
  forEachPart(model.coop, data.size(), p.partsize, [&](int part, size_t b, size_t e) {
    Lcg48Random random(partSeed(m, part));
    scorePart(random, b, e);
  });
}

}  // namespace VBEM

// Picks the annotation with the smallest positive-minus-negative score, the one that speaks most
// against the positive model. Differences of 2.0, -1.5 and 0.3 give culprit 1; a tie keeps the
// lower index, and -1 remains when every annotation is missing. Both models are only read, and
// each part writes to its own data.
void findCulprit(const std::vector<Datum*>& data, GaussianMixtureModel& positive, GaussianMixtureModel& negative) {
  static ProfileCounter* counter = getProfileCounter("findCulprit");
  ProfileTimer timer(counter);
  forEachPart(positive.coop, data.size(), positive.params.partsize, [&](int, size_t b, size_t e) {
    for (size_t j = b; j < e; ++j) {
      Datum& d = *data[j];
      double best = DBL_MAX;
      d.culprit = -1;
      for (int a = 0; a < int(d.annotations.size()); ++a) {
        const double x = positive.evaluateDatumInOneDimension(d, a);
        const double y = negative.evaluateDatumInOneDimension(d, a);
        if (std::isnan(x) || std::isnan(y)) continue;
        if (best > x - y) {
          best = x - y;
          d.culprit = a;
        }
      }
    }
  });
}
