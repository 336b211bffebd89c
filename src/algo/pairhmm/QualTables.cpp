#include "algo/pairhmm/QualTables.h"

#include <cmath>
#include <vector>

namespace {

template <typename T>
struct Tables {
  T errorProb[kQualTableSize];
  std::vector<T> matchToMatch;

  Tables() : matchToMatch(kMatchToMatchTableSize) {
    for (int q = 0; q < kQualTableSize; ++q) {
      errorProb[q] = std::pow(T(10), T(-q) / T(10));
    }
    const T log10e = T(0.43429448190325182765);
    for (int hi = 0; hi <= kMaxMatchToMatchQual; ++hi) {
      for (int lo = 0; lo <= hi; ++lo) {
        T g = std::pow(T(10), T(-lo) / T(10));
        if (hi - lo <= 80) g += std::pow(T(10), T(-hi) / T(10));
        T value = 0;
        if (g < T(1)) value = std::pow(T(10), log10e * std::log1p(-g));
        matchToMatch[static_cast<std::size_t>(hi) * (hi + 1) / 2 + lo] = value;
      }
    }
  }
};

template <typename T>
const Tables<T>& tables() {
  static const Tables<T>* t = new Tables<T>();  // never destroyed: read until exit
  return *t;
}

// Built before main so that worker threads never race on first use.
[[maybe_unused]] const bool kBuiltAtStart = [] {
  tables<double>();
  tables<float>();
  return true;
}();

}  // namespace

template <>
const double* qualToErrorProb<double>() {
  return tables<double>().errorProb;
}
template <>
const float* qualToErrorProb<float>() {
  return tables<float>().errorProb;
}
template <>
const double* matchToMatchProb<double>() {
  return tables<double>().matchToMatch.data();
}
template <>
const float* matchToMatchProb<float>() {
  return tables<float>().matchToMatch.data();
}

