#ifndef DRIVER_ALGO_PAIRHMM_PAIRHMMKERNELS_H
#define DRIVER_ALGO_PAIRHMM_PAIRHMMKERNELS_H

// Entry points of the vectorised row passes, one per instruction set. Each is
// built in its own unit with that instruction set enabled: call it only after
// the processor check has passed.

#include "algo/pairhmm/PairHMMEngine.h"

template <typename T>
struct PairHMMKernels {
  PairHMMPassFn<T> rhForward;
  PairHMMPassFn<T> rhBackward;
  PairHMMPassFn<T> hrForward;
  PairHMMPassFn<T> hrBackward;
};

struct PairHMMKernelSet {
  PairHMMKernels<float> f;
  PairHMMKernels<double> d;
};

PairHMMKernelSet pairHMMKernelsSse41();
PairHMMKernelSet pairHMMKernelsAvx();

// The passes of the many-reads engine (AVX, single precision).
struct PairHMMLaneKernels {
  PairHMMLanePassFn forward;
  PairHMMLanePassFn backward;
};
PairHMMLaneKernels pairHMMLaneKernelsAvx();

#endif
