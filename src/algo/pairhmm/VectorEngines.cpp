#include "algo/pairhmm/VectorEngines.h"

#include <xmmintrin.h>

#include <stdexcept>

#include "algo/pairhmm/CpuFeatures.h"
#include "algo/pairhmm/PairHMMKernels.h"

namespace {

constexpr unsigned kMxcsrFlushToZero = 0x8000;

// Flush-to-zero for the lifetime of the object; the thread's previous MXCSR
// (denormals-are-zero and rounding included) is restored on every exit.
class FlushToZeroScope {
 public:
  FlushToZeroScope() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kMxcsrFlushToZero); }
  ~FlushToZeroScope() { _mm_setcsr(saved_); }
  FlushToZeroScope(const FlushToZeroScope&) = delete;
  FlushToZeroScope& operator=(const FlushToZeroScope&) = delete;

 private:
  unsigned saved_;
};

const PairHMMKernelSet& sseKernels() {
  if (!hasSse41(cpuFeatures())) throw std::runtime_error("SSE4.1 instructions are not supported");
  static const PairHMMKernelSet set = pairHMMKernelsSse41();
  return set;
}

const PairHMMKernelSet& avxKernels() {
  if (!hasAvx(cpuFeatures())) throw std::runtime_error("AVX instructions are not supported");
  static const PairHMMKernelSet set = pairHMMKernelsAvx();
  return set;
}

template <typename T>
const PairHMMKernels<T>& pick(const PairHMMKernelSet& set);
template <>
const PairHMMKernels<float>& pick<float>(const PairHMMKernelSet& set) {
  return set.f;
}
template <>
const PairHMMKernels<double>& pick<double>(const PairHMMKernelSet& set) {
  return set.d;
}

template <typename T>
const char* nameOf(const char* floatName, const char* doubleName);
template <>
const char* nameOf<float>(const char* floatName, const char*) {
  return floatName;
}
template <>
const char* nameOf<double>(const char*, const char* doubleName) {
  return doubleName;
}

}  // namespace

template <typename T>
EngineRHSSE<T>::EngineRHSSE() {
  const PairHMMKernels<T>& k = pick<T>(sseKernels());
  this->forwardPass_ = k.rhForward;
  this->backwardPass_ = k.rhBackward;
}
template <typename T>
double EngineRHSSE<T>::compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                               bool dump) {
  FlushToZeroScope ftz;
  return EngineRH<T>::compute(readLen, readBases, hapLen, hapBases, dump);
}
template <typename T>
const char* EngineRHSSE<T>::name() const {
  return nameOf<T>("frhsse", "drhsse");
}

template <typename T>
EngineHRSSE<T>::EngineHRSSE() {
  const PairHMMKernels<T>& k = pick<T>(sseKernels());
  this->forwardPass_ = k.hrForward;
  this->backwardPass_ = k.hrBackward;
}
template <typename T>
double EngineHRSSE<T>::compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                               bool dump) {
  FlushToZeroScope ftz;
  return EngineHR<T>::compute(readLen, readBases, hapLen, hapBases, dump);
}
template <typename T>
const char* EngineHRSSE<T>::name() const {
  return nameOf<T>("fhrsse", "dhrsse");
}

template <typename T>
EngineRHAVX<T>::EngineRHAVX() {
  const PairHMMKernels<T>& k = pick<T>(avxKernels());
  this->forwardPass_ = k.rhForward;
  this->backwardPass_ = k.rhBackward;
}
template <typename T>
double EngineRHAVX<T>::compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                               bool dump) {
  FlushToZeroScope ftz;
  return EngineRH<T>::compute(readLen, readBases, hapLen, hapBases, dump);
}
template <typename T>
const char* EngineRHAVX<T>::name() const {
  return nameOf<T>("frhavx", "drhavx");
}

template <typename T>
EngineHRAVX<T>::EngineHRAVX() {
  const PairHMMKernels<T>& k = pick<T>(avxKernels());
  this->forwardPass_ = k.hrForward;
  this->backwardPass_ = k.hrBackward;
}
template <typename T>
double EngineHRAVX<T>::compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                               bool dump) {
  FlushToZeroScope ftz;
  return EngineHR<T>::compute(readLen, readBases, hapLen, hapBases, dump);
}
template <typename T>
const char* EngineHRAVX<T>::name() const {
  return nameOf<T>("fhravx", "dhravx");
}

template class EngineRHSSE<float>;
template class EngineRHSSE<double>;
template class EngineHRSSE<float>;
template class EngineHRSSE<double>;
template class EngineRHAVX<float>;
template class EngineRHAVX<double>;
template class EngineHRAVX<float>;
template class EngineHRAVX<double>;
