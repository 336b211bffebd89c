#ifndef DRIVER_ALGO_PAIRHMM_SCALARENGINES_H
#define DRIVER_ALGO_PAIRHMM_SCALARENGINES_H

// The scalar pair-HMM engines, in double and single precision and in two
// orientations. They are also the base classes, and the test oracle, of the
// vectorised engines, which replace only the row passes.
//
// Matrices hold probabilities scaled by Z = 2^120, so the inner loops only
// multiply and add. A compute runs a forward pass from the start of the
// haplotype and a backward pass from its end that meet at a split column k:
//
//   read \ hap   0 1 ... P | P+1 ... k | k+1 ... H-S | H-S+1 ... H
//                reused fwd| forward   |  backward   | reused bwd
//
// and sums the paths across column k. P and S are the prefix and suffix the
// haplotype shares with the previous haplotype of the same read.
//
// EngineRH: read-major (matrix rows are read positions); the six transition
// values of a position are stored together. EngineHR: haplotype-major (rows
// are haplotype positions); each per-position value has an array of its own,
// so that consecutive read positions load as one vector.

#include "algo/pairhmm/PairHMMEngine.h"

// log10 of the matrices' scale 2^120 in the engine's precision T, fixed at
// start-up: 36.12359947967774 for double, 36.123600006103516 for float.
template <typename T>
double pairHmmLog10Scale();
template <>
double pairHmmLog10Scale<double>();
template <>
double pairHmmLog10Scale<float>();

// Z / maxHapLen in precision T (0 for 0): the weight every path starts with.
template <typename T>
T pairHmmStartWeight(int32_t maxHapLen);

// The values of one read position from its 7-bit qualities: match and
// mismatch emission, and the six transitions (PairHMMTransition order).
template <typename T>
struct PairHMMPositionValues {
  T em, mis, trans[6];
};
template <typename T>
PairHMMPositionValues<T> pairHmmPositionValues(uint8_t baseQ, uint8_t insQ, uint8_t delQ, uint8_t gcp);

// Views of an engine's matrices for tests: element (row, col) of a matrix is
// data[row * stride + col], rows and columns as documented on each engine.
template <typename T>
struct PairHMMMatrices {
  const T* fM;
  const T* fX;
  const T* fY;
  const T* bM;
  const T* bX;
  const T* bY;
  std::size_t stride;
};

// Forward matrices: row i (read index 0 ... R), column j (haplotype index);
// fX is one running row. Backward matrices: row R - i, column H - j.
template <typename T>
class EngineRH : public PairHMM::Engine {
 public:
  EngineRH();
  void initialize(int32_t maxReadLen, int32_t maxHapLen, int32_t scratchSize) override;
  void setQualities(int32_t readLen, int32_t pos, uint8_t baseQ, uint8_t insQ, uint8_t delQ,
                    uint8_t gcp) override;
  double compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                 bool dump) override;
  const char* name() const override;

  PairHMMMatrices<T> matrices() const;

 protected:
  PairHMMPassFn<T> forwardPass_;
  PairHMMPassFn<T> backwardPass_;

 private:
  T* m_[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};  // fM fX fY bM bX bY
  T* matchEm_ = nullptr;
  T* mismatchEm_ = nullptr;
  T* trans_ = nullptr;
  std::size_t stride_ = 0;
};

// Forward matrices: row j (haplotype index), column i (read index); fX keeps
// fX(R, j) at index j. Backward matrices: row H - j, column i; the end of the
// read is column R of the current read.
template <typename T>
class EngineHR : public PairHMM::Engine {
 public:
  EngineHR();
  void initialize(int32_t maxReadLen, int32_t maxHapLen, int32_t scratchSize) override;
  void setQualities(int32_t readLen, int32_t pos, uint8_t baseQ, uint8_t insQ, uint8_t delQ,
                    uint8_t gcp) override;
  double compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                 bool dump) override;
  const char* name() const override;

  PairHMMMatrices<T> matrices() const;

 protected:
  PairHMMPassFn<T> forwardPass_;
  PairHMMPassFn<T> backwardPass_;

 private:
  T* m_[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  T* matchEm_ = nullptr;
  T* mismatchEm_ = nullptr;
  T* trans_ = nullptr;  // six arrays of maxReadLen values
  std::size_t stride_ = 0;
};

extern template class EngineRH<double>;
extern template class EngineRH<float>;
extern template class EngineHR<double>;
extern template class EngineHR<float>;

#endif
