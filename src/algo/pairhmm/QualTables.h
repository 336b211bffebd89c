#ifndef DRIVER_ALGO_PAIRHMM_QUALTABLES_H
#define DRIVER_ALGO_PAIRHMM_QUALTABLES_H

// Read-only probability tables of phred qualities, in double and single
// precision, computed at build time (gen/QualTablesGen.cpp, with the
// library's pow and log1p); the single-precision entries are computed in
// single precision, not rounded from the double ones.
//
//   qualToErrorProb<T>()[q]  = 10^(-q/10), q = 0 ... 127
//   matchToMatchProb<T>()[hi*(hi+1)/2 + lo] = 1 - (10^(-lo/10) + 10^(-hi/10)),
//       0 <= lo <= hi <= 254; the second term is left out when hi - lo > 80,
//       and the entry is 0 when the sum reaches 1.

#include <cstddef>

constexpr int kQualTableSize = 128;
constexpr int kMaxMatchToMatchQual = 254;
constexpr std::size_t kMatchToMatchTableSize = 255 * 256 / 2;

template <typename T>
const T* qualToErrorProb();
template <typename T>
const T* matchToMatchProb();

template <>
const double* qualToErrorProb<double>();
template <>
const float* qualToErrorProb<float>();
template <>
const double* matchToMatchProb<double>();
template <>
const float* matchToMatchProb<float>();

#endif
