#ifndef DRIVER_ALGO_PAIRHMM_VECTORENGINES_H
#define DRIVER_ALGO_PAIRHMM_VECTORENGINES_H

// The vectorised pair-HMM engines: each is the scalar engine of the same
// orientation and precision with its row passes replaced by SSE4.1 or AVX
// ones (4/2 or 8/4 lanes for float/double). The lanes run along one matrix
// row: haplotype columns in the read-major engines, read positions in the
// haplotype-major ones. Every cell is computed with the scalar grouping of
// operands, so results equal the scalar engine's bit for bit in the same
// floating-point mode.
//
// Constructors check the processor and throw std::runtime_error ("SSE4.1
// instructions are not supported", "AVX instructions are not supported")
// when it lacks the instruction set or, for AVX, the operating system does
// not save the AVX state.
//
// compute runs with flush-to-zero set in the calling thread's MXCSR and
// restores the thread's previous mode on return, so subnormal intermediate
// values never slow the kernels and no other code of the thread is affected.

#include "algo/pairhmm/ScalarEngines.h"

template <typename T>
class EngineRHSSE final : public EngineRH<T> {
 public:
  EngineRHSSE();
  double compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                 bool dump) override;
  const char* name() const override;
};

template <typename T>
class EngineHRSSE final : public EngineHR<T> {
 public:
  EngineHRSSE();
  double compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                 bool dump) override;
  const char* name() const override;
};

template <typename T>
class EngineRHAVX final : public EngineRH<T> {
 public:
  EngineRHAVX();
  double compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                 bool dump) override;
  const char* name() const override;
};

template <typename T>
class EngineHRAVX final : public EngineHR<T> {
 public:
  EngineHRAVX();
  double compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                 bool dump) override;
  const char* name() const override;
};

extern template class EngineRHSSE<float>;
extern template class EngineRHSSE<double>;
extern template class EngineHRSSE<float>;
extern template class EngineHRSSE<double>;
extern template class EngineRHAVX<float>;
extern template class EngineRHAVX<double>;
extern template class EngineHRAVX<float>;
extern template class EngineHRAVX<double>;

#endif
