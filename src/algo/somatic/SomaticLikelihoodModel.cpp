/*
 * Scores each alternate allele of a site by fitting a Dirichlet over allele fractions twice, with
 * and without that allele, and subtracting the log10 evidences. alleleLods drives the work: it
 * calls log10Evidence, which first has getAlleleFractionsPosterior iterate to stable pseudocounts
 * and then sums the bound over the reads. Both steps turn pseudocounts into log10 weights through
 * digamma and share one rule for leaving out uninformative reads. Nothing is kept between calls;
 * results go to the caller's vectors, which are resized or overwritten.
 */
#include "algo/somatic/SomaticLikelihoodModel.h"

#include <cassert>
#include <cmath>

#include "base/NumericUtils.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;

// The weights of alpha plus row r as linear probabilities into z. False for
// a row that no allele explains (every likelihood zero, or not a number):
// such a read carries no information on the allele fractions and is left
// out, rather than turning every count into a value that is not a number.
bool readPosterior(const double* row, const std::vector<double>& weights, std::vector<double>& z) {
  const size_t n = weights.size();
  z.resize(n);
  for (size_t k = 0; k < n; ++k) z[k] = weights[k] + row[k];
  normalizeLog10(z, false);
  for (double v : z)
    if (std::isnan(v)) return false;
  return true;
}

double log10DirichletNormaliser(const std::vector<double>& alpha) {
  double sum = 0, lg = 0;
  for (double a : alpha) {
    sum += a;
    lg += std::lgamma(a);
  }
  return (std::lgamma(sum) - lg) * kLog10E;
}

}  // namespace

double SomaticLikelihoodModel::digamma(double x) {
  assert(x > 0. && "x > 0.");
  // Recursion upwards until the asymptotic series is accurate; a loop keeps
  // the stack flat for tiny arguments.
  double shift = 0;
  while (true) {
    // Near zero the function is close to minus Euler's constant minus 1/x. Only the first pass can
    // end here, since one step up already puts x above 1.
    if (x <= 0.00001) return shift - 0.5772156649015329 - 1 / x;
    if (x >= 49) {
      const double d = 1 / (x * x);
      return shift + std::log(x) - 0.5 / x - d * (1.0 / 12 - d * (1.0 / 120 - d / 252));
    }
    // Uses digamma(x) = digamma(x + 1) - 1/x. From x = 1 it takes 48 steps to reach 49, with shift
    // at minus the sum of 1/1 to 1/48.
    shift -= 1 / x;
    x += 1;
  }
}

void SomaticLikelihoodModel::effectiveLog10Weights(const std::vector<double>& alpha, std::vector<double>& out) {
  double sum = 0;
  for (double a : alpha) sum += a;
  const double total = digamma(sum);
  out.resize(alpha.size());
  // The weights need not sum to 1 as probabilities: alpha {1, 1} gives -0.434 each, or 0.368.
  // readPosterior normalises after adding the row.
  for (size_t k = 0; k < alpha.size(); ++k) out[k] = (digamma(alpha[k]) - total) * kLog10E;
}

void SomaticLikelihoodModel::effectiveCounts(size_t nRead, size_t nAllele,
                                             const std::vector<double>& log10Likelihoods,
                                             const std::vector<double>& alpha, std::vector<double>& out) {
  out.assign(nAllele, 0.0);
  std::vector<double> w, z;
  effectiveLog10Weights(alpha, w);
  for (size_t r = 0; r < nRead; ++r) {
    if (!readPosterior(log10Likelihoods.data() + r * nAllele, w, z)) continue;
    for (size_t k = 0; k < nAllele; ++k) out[k] += z[k];
  }
}

void SomaticLikelihoodModel::getAlleleFractionsPosterior(size_t nRead, size_t nAllele,
                                                         const std::vector<double>& log10Likelihoods,
                                                         const std::vector<double>& priorPseudocounts,
                                                         std::vector<double>& out) {
  assert(log10Likelihoods.size() == nRead * nAllele && "log10Likelihoods.size() == nRead * nAllele");
  assert(priorPseudocounts.size() == nAllele && "priorPseudocounts.size() == nAllele");
  std::vector<double> alpha(nAllele, 1.0), counts;
  while (true) {
    // Counts come from the previous alpha as a whole, so alpha can be overwritten below. One read
    // with equal likelihoods for two alleles and flat priors gives {1.5, 1.5}, a change of 1; the
    // next pass changes nothing and stops.
    effectiveCounts(nRead, nAllele, log10Likelihoods, alpha, counts);
    double change = 0;
    for (size_t k = 0; k < nAllele; ++k) {
      const double next = counts[k] + priorPseudocounts[k];
      change += std::fabs(next - alpha[k]);
      alpha[k] = next;
    }
    if (change < 0.001) break;
    // A change that is not a number cannot shrink: stop rather than loop
    // for ever (the evidence is then not a number).
    if (std::isnan(change)) break;
  }
  out = alpha;
}

double SomaticLikelihoodModel::log10Evidence(size_t nRead, size_t nAllele,
                                             const std::vector<double>& log10Likelihoods,
                                             const std::vector<double>& priorPseudocounts) {
  assert(log10Likelihoods.size() == nRead * nAllele && "log10Likelihoods.size() == nRead*nAllele");
  assert(priorPseudocounts.size() == nAllele && "priorPseudocounts.size() == nAllele");
  if (nRead == 0) return 0;
  std::vector<double> alpha, w, z;
  getAlleleFractionsPosterior(nRead, nAllele, log10Likelihoods, priorPseudocounts, alpha);
  // Leaves before digamma, whose loop ends only when a comparison with x holds, which is never so
  // for NaN.
  for (double a : alpha)
    if (std::isnan(a)) return a;
  const double priorTerm = log10DirichletNormaliser(priorPseudocounts);
  const double posteriorTerm = log10DirichletNormaliser(alpha);
  effectiveLog10Weights(alpha, w);
  double reads = 0;
  for (size_t r = 0; r < nRead; ++r) {
    const double* row = log10Likelihoods.data() + r * nAllele;
    if (!readPosterior(row, w, z)) continue;
    for (size_t k = 0; k < nAllele; ++k) {
      reads += row[k] * z[k];
      // Entropy term. Skipping tiny z avoids 0 times the log of 0, and drops less than 0.0000001
      // per allele.
      if (z[k] >= 0.00000001) reads -= z[k] * std::log10(z[k]);
    }
  }
  // For the read above with both likelihoods 1, this is 0 - 0.406 + 0.301 = -0.105, just under the
  // exact 0.
  return priorTerm - posteriorTerm + reads;
}

void SomaticLikelihoodModel::alleleLods(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                        std::vector<double>& out) {
  // Testing nAllele first keeps the unsigned subtraction from wrapping at 0.
  out.assign(nAllele > 0 ? nAllele - 1 : 0, 0.0);
  if (nAllele < 2) return;
  const double full = log10Evidence(nRead, nAllele, log10Likelihoods, std::vector<double>(nAllele, 1.0));
  std::vector<double> without(nRead * (nAllele - 1));
  const std::vector<double> flat(nAllele - 1, 1.0);
  // Starts at 1 so the reference stays in every reduced model. The buffer is refilled in full on
  // each pass: with three alleles, j = 1 keeps columns 0 and 2.
  for (size_t j = 1; j < nAllele; ++j) {
    for (size_t r = 0; r < nRead; ++r) {
      const double* row = log10Likelihoods.data() + r * nAllele;
      double* dst = without.data() + r * (nAllele - 1);
      for (size_t k = 0; k < nAllele; ++k)
        if (k != j) *dst++ = row[k];
    }
    out[j - 1] = full - log10Evidence(nRead, nAllele - 1, without, flat);
  }
}
