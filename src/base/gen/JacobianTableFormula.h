#ifndef DRIVER_BASE_GEN_JACOBIANTABLEFORMULA_H
#define DRIVER_BASE_GEN_JACOBIANTABLEFORMULA_H

// The entries of the log10-sum correction table of NumericUtils.h as the
// build computes them (JacobianTableGen.cpp); tests evaluate them again at
// run time. The float table holds them rounded to float.

#include <cmath>

// log10(1 + 10^(-j / 10000)).
inline double jacobianTableEntry(int j) { return std::log10(std::pow(10.0, -j * 0.0001) + 1.0); }

#endif  // DRIVER_BASE_GEN_JACOBIANTABLEFORMULA_H
