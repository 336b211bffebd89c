/*
 * Hands out the prebuilt phred tables by precision: every accessor returns the address of a
 * constant array and copies nothing, so the caller owns no memory and must keep its index inside
 * the table.
 */
#include "algo/pairhmm/QualTables.h"

// The tables, computed at build time (gen/QualTablesGen.cpp).
extern const double kQualErrorProbDouble[kQualTableSize];
extern const double kQualMatchToMatchDouble[kMatchToMatchTableSize];
extern const float kQualErrorProbFloat[kQualTableSize];
extern const float kQualMatchToMatchFloat[kMatchToMatchTableSize];

template <>
const double* qualToErrorProb<double>() {
  return kQualErrorProbDouble;
}
template <>
const float* qualToErrorProb<float>() {
  return kQualErrorProbFloat;
}
template <>
const double* matchToMatchProb<double>() {
  return kQualMatchToMatchDouble;
}
template <>
const float* matchToMatchProb<float>() {
  return kQualMatchToMatchFloat;
}
