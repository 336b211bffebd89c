/*
 * Turns counted observations and errors into an empirical quality, maps real-valued qualities to
 * quantized ones and merges a quality histogram into fewer intervals. The log tables and base
 * codes live in one constant object, which a static reference forces into being before main and
 * the accessors hand out. The estimate scores its candidates from those tables, while the two
 * quantizing functions work on their arguments alone.
 */
#include "algo/qcal/EmpiricalQuality.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/NumericUtils.h"

namespace {

struct RecalTables {
  double prior[kMaxPriorDistance + 1];
  double log10Error[kMaxEstimatedQual + 1];
  double log10Correct[kMaxEstimatedQual + 1];
  int32_t baseIndex[256];
  uint8_t complement[256];

  RecalTables() {
    for (int d = 0; d <= kMaxPriorDistance; ++d) {
      const double v = std::log10(0.9 * std::exp(-2.0 * d * d));
      prior[d] = std::isfinite(v) ? v : -DBL_MAX;
    }
    // One rule for both quality tables: qualities 0 .. 60 in steps of one.
    for (int q = 0; q <= kMaxEstimatedQual; ++q) {
      log10Error[q] = -q / 10.0;
      // For q = 0 this is log10(0), minus infinity, so the likelihood of candidate 0 is not finite
      // and that candidate cannot win the search in estimateEmpiricalQuality.
      log10Correct[q] = std::log10(1.0 - std::pow(10.0, -q / 10.0));
    }
    for (int c = 0; c < 256; ++c) {
      baseIndex[c] = 4;
      complement[c] = static_cast<uint8_t>(c);
    }
    const char* upper = "ACGT";
    const char* lower = "acgt";
    for (int i = 0; i < 4; ++i) {
      baseIndex[static_cast<uint8_t>(upper[i])] = i;
      baseIndex[static_cast<uint8_t>(lower[i])] = i;
      complement[static_cast<uint8_t>(upper[i])] = static_cast<uint8_t>(upper[3 - i]);
      complement[static_cast<uint8_t>(lower[i])] = static_cast<uint8_t>(upper[3 - i]);
    }
    baseIndex[static_cast<uint8_t>('*')] = 0;
  }
};

const RecalTables& tables() {
  // The object is not freed, so pointers from the accessors stay valid while other static objects
  // are destroyed.
  static const RecalTables* t = new RecalTables();
  return *t;
}

// Built before main, so no worker ever builds them.
const RecalTables& kTablesAtStartUp = tables();

}  // namespace

const double* qempPriorTable() { return tables().prior; }
const double* log10ErrorTable() { return tables().log10Error; }
const double* log10CorrectTable() { return tables().log10Correct; }
const int32_t* baseIndexTable() { return tables().baseIndex; }
const uint8_t* complementTable() { return tables().complement; }
const char* baseLetters() { return "ACGT"; }
const char* eventLetters() { return "MID"; }

double estimateEmpiricalQuality(int64_t observations, int maxQual, double priorQual, double errors) {
  constexpr int64_t kMaxCount = 2147483646;  // 2^31 - 2: the binomial's int range
  const RecalTables& t = tables();
  int64_t n = observations + 2;
  // With 1000 observations and 10.3 errors, k = trunc(10.8) + 1 = 11 and n = 1002.
  double k = std::trunc(errors + 0.5) + 1;
  if (n > kMaxCount) {
    k = std::trunc(k * (double(kMaxCount) / double(n)) + 0.5);
    n = kMaxCount;
  }
  // Counts no binomial can hold (from a damaged file) score nothing, so the
  // prior decides below.
  const bool countable = n >= 0 && k >= 0 && k <= double(n);
  const double c = countable ? log10Binomial(int(n), int(k)) : NAN;
  double best = -DBL_MAX;
  int bestQual = -1;
  for (int b = 0; b <= kMaxEstimatedQual; ++b) {
    double likelihood = k * t.log10Error[b] + c + (double(n) - k) * t.log10Correct[b];
    if (!std::isfinite(likelihood)) likelihood = -DBL_MAX;
    const double distance = std::fabs(b - priorQual);
    // The comparison comes before the cast, so a huge or NaN distance lands on the last entry
    // instead of overflowing int. The cast drops the fraction: a distance of 2.7 uses entry 2.
    const int d = distance < kMaxPriorDistance ? int(distance) : kMaxPriorDistance;
    const double score = likelihood + t.prior[d];
    // best starts at -DBL_MAX and the prior terms are negative, so a candidate whose likelihood
    // was set to -DBL_MAX cannot pass this test.
    if (score > best) {
      best = score;
      bestQual = b;
    }
  }
  if (bestQual < 0) {
    // Every candidate lies where the prior is zero (a prior of 80 or more):
    // keep the prior rather than wiping the quality to 0.
    double q = std::isnan(priorQual) ? 0.0 : std::max(priorQual, 0.0);
    return std::min({q, double(kMaxEstimatedQual), double(maxQual)});
  }
  return double(std::min(bestQual, maxQual));
}

// Both ends are tested before the rounding, so the cast to int sees just values between 1 and
// maxQual.
uint8_t quantize(double x, const uint8_t* map, int maxQual) {
  int q;
  if (!(x >= 1.0))  // NaN too
    q = 1;
  else if (x >= double(maxQual))
    q = maxQual;
  else
    q = std::max(1, std::min(maxQual, int(std::round(x))));
  return map[q];
}

std::vector<QualInterval> quantizeHistogram(const std::vector<int64_t>& hist, int levels, int minQual) {
  struct Span {
    int first, last;
    int64_t n, e;
  };
  const int top = int(hist.size()) - 1;
  std::vector<Span> spans;
  std::vector<double> rate(hist.size());
  // Each quality starts as its own span, with its expected errors cut to a whole number: 150
  // observations at quality 20 give 1.
  for (int q = 0; q <= top; ++q) {
    const double p = std::pow(10.0, -q / 10.0);
    rate[size_t(q)] = std::log10(p);
    // 64-bit: a deep histogram's expected errors pass 2^31 long before its
    // observations do.
    spans.push_back({q, q, hist[size_t(q)], static_cast<int64_t>(std::trunc(double(hist[size_t(q)]) * p))});
  }
  // At least one span must remain, since a merge needs a right-hand neighbour.
  const size_t want = size_t(std::max(levels, 1));
  while (spans.size() > want) {
    double bestPenalty = INFINITY;
    size_t best = 0;
    for (size_t i = 0; i + 1 < spans.size(); ++i) {
      const int64_t n = spans[i].n + spans[i + 1].n;
      const int64_t e = spans[i].e + spans[i + 1].e;
      double penalty = 0;
      if (n != 0) {
        const double r = std::log10((double(e) + 1.0) / (double(n) + 1.0));
        // Qualities up to minQual add no cost, so spans lying wholly at or below it merge before
        // pairs that cost something.
        for (int q = std::max(spans[i].first, minQual + 1); q <= spans[i + 1].last; ++q)
          penalty += std::fabs(rate[size_t(q)] - r) * double(hist[size_t(q)]);
      }
      if (penalty < bestPenalty) {
        bestPenalty = penalty;
        best = i;
      }
    }
    spans[best].last = spans[best + 1].last;
    spans[best].n += spans[best + 1].n;
    spans[best].e += spans[best + 1].e;
    spans.erase(spans.begin() + long(best) + 1);
  }
  std::vector<QualInterval> out;
  out.reserve(spans.size());
  for (const Span& s : spans) {
    int quantized;
    if (s.first == s.last) {
      quantized = s.first;
    } else if (s.n == 0) {
      quantized = top;
    } else {
      // A pooled span of 999 observations and 9 errors gives 10 / 1000, a log rate of -2, and so
      // quality 20.
      const double r = std::log10((double(s.e) + 1.0) / (double(s.n) + 1.0));
      quantized = std::max(1, std::min(top, int(std::round(-10.0 * r))));
    }
    out.push_back({s.first, s.last, quantized});
  }
  return out;
}
