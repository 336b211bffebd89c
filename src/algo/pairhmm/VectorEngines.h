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

#include <memory>
#include <vector>

#include "algo/pairhmm/ScalarEngines.h"

// The many-reads engine behind "fhravx": up to kPairHMMLanes reads of a batch
// against one haplotype at a time, one read per AVX lane, in single
// precision. Each lane runs the haplotype-major recurrences of its read with
// the scalar grouping of operands, and every read of a batch sees the same
// haplotypes in the same order, hence the same prefix and suffix reuse: the
// results equal EngineHRAVX<float>'s bit for bit (flush-to-zero as there).
//
// Per batch: selectLane(q) and setQualities for every position of read q,
// for q = 0, 1, ... (lane 0's first position starts the batch), then
// computeLanes per haplotype, in sorted order. compute() is the batch of
// lane 0 alone; it writes no trace lines. The constructor throws as
// EngineHRAVX's does.
class EngineHRLanes final : public PairHMM::Engine {
 public:
  EngineHRLanes();
  void initialize(int32_t maxReadLen, int32_t maxHapLen, int32_t scratchSize) override;
  void selectLane(int32_t lane) { lane_ = lane; }
  void setQualities(int32_t readLen, int32_t pos, uint8_t baseQ, uint8_t insQ, uint8_t delQ,
                    uint8_t gcp) override;
  // out[q] = the log10 likelihood of read q (readLens[q] bases at readBases[q],
  // unchanged during the batch) given the haplotype, q = 0 ... n - 1.
  void computeLanes(int32_t n, const int32_t* readLens, const char* const* readBases, int32_t hapLen,
                    const char* hapBases, double* out);
  double compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                 bool dump) override;
  const char* name() const override { return "fhravx"; }

 private:
  void startBatch(int32_t n, const int32_t* readLens, const char* const* readBases);
  double finishLane(const PairHMMLanePass& p, int32_t q, int32_t R) const;

  PairHMMLanePassFn forward_;
  PairHMMLanePassFn backward_;
  int32_t lane_ = 0;
  bool started_ = false;  // the batch's lane arrays are built
  int32_t lens_[kPairHMMLanes] = {};
  int32_t rMax_ = 0;
  std::size_t arrayStride_ = 0;
  std::vector<float> fwd_, bwd_, masks_;
  std::unique_ptr<float[]> matrices_;
  std::size_t matrixSize_ = 0;
  std::vector<char> bases_;
};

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

// In single precision it lends an EngineHRLanes (made on first use).
template <typename T>
class EngineHRAVX final : public EngineHR<T> {
 public:
  EngineHRAVX();
  ~EngineHRAVX() override;
  double compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                 bool dump) override;
  const char* name() const override;
  EngineHRLanes* lanes() override;

 private:
  std::unique_ptr<EngineHRLanes> lanes_;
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
