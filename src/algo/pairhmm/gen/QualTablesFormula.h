#ifndef DRIVER_ALGO_PAIRHMM_GEN_QUALTABLESFORMULA_H
#define DRIVER_ALGO_PAIRHMM_GEN_QUALTABLESFORMULA_H

// The entries of the QualTables.h tables in T's precision, as the build
// computes them (QualTablesGen.cpp); tests evaluate them again at run time.

#include <cmath>

// 10^(-q/10).
template <typename T>
T qualErrorProbEntry(int q) {
  return std::pow(T(10), T(-q) / T(10));
}

// 1 - (10^(-lo/10) + 10^(-hi/10)) for lo <= hi, the second term left out when
// hi - lo > 80, and 0 when the sum reaches 1.
template <typename T>
T qualMatchToMatchEntry(int hi, int lo) {
  const T log10e = T(0.43429448190325182765);
  T g = std::pow(T(10), T(-lo) / T(10));
  if (hi - lo <= 80) g += std::pow(T(10), T(-hi) / T(10));
  T value = 0;
  if (g < T(1)) value = std::pow(T(10), log10e * std::log1p(-g));
  return value;
}

#endif  // DRIVER_ALGO_PAIRHMM_GEN_QUALTABLESFORMULA_H
