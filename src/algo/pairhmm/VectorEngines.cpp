/*
 * Runs the scalar engines with SSE or AVX row passes, and can also run several reads against one
 * haplotype at once. The single-read classes swap the two pass pointers inherited from their
 * scalar base and wrap its compute in flush-to-zero mode. EngineHRLanes works by batch:
 * setQualities gathers the reads lane by lane, the first computeLanes builds the backward arrays,
 * masks and matrix borders through startBatch, and later calls reuse them for further haplotypes
 * until lane 0 starts a new batch.
 */
#include "algo/pairhmm/VectorEngines.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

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
  // Not copyable: the destructor of a copy would restore the saved mode while the original scope
  // is still running.
  FlushToZeroScope(const FlushToZeroScope&) = delete;
  FlushToZeroScope& operator=(const FlushToZeroScope&) = delete;

 private:
  unsigned saved_;
};

// The processor check comes before the kernel set is fetched and is repeated on every call, so an
// engine constructor throws on an unsupported machine. The set is a function-local static, built
// once and thread-safely, and the returned reference stays valid.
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
  // The base constructor has already installed the scalar passes; these assignments replace them,
  // and the inherited compute calls whatever the pointers hold. The other three constructors work
  // alike.
  const PairHMMKernels<T>& k = pick<T>(sseKernels());
  this->forwardPass_ = k.rhForward;
  this->backwardPass_ = k.rhBackward;
}
template <typename T>
double EngineRHSSE<T>::compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                               bool dump) {
  // Covers the passes and the final summation: the destructor restores the old mode after the
  // return value has been computed, and also when an exception leaves the function.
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

template <typename T>
EngineHRAVX<T>::~EngineHRAVX() = default;

template <typename T>
EngineHRLanes* EngineHRAVX<T>::lanes() {
  // Double precision has no lane engine, so callers must be ready for null. Otherwise the object
  // is created on the first call and stays owned by this engine; the pointer must not be deleted
  // or outlive it.
  if (!std::is_same<T, float>::value) return nullptr;
  if (!lanes_) lanes_ = std::make_unique<EngineHRLanes>();
  return lanes_.get();
}

// ---- EngineHRLanes -------------------------------------------------------------

namespace {

constexpr int32_t kL = kPairHMMLanes;
// Cells of one lane's matrix above this are refused rather than attempted
// (four matrices of kL floats per cell stay under 2^40 bytes).
constexpr uint64_t kMaxLaneCells = uint64_t(1) << 33;

const PairHMMLaneKernels& laneKernels() {
  avxKernels();  // the processor check
  static const PairHMMLaneKernels kernels = pairHMMLaneKernelsAvx();
  return kernels;
}

}  // namespace

EngineHRLanes::EngineHRLanes() : forward_(laneKernels().forward), backward_(laneKernels().backward) {}

void EngineHRLanes::initialize(int32_t maxReadLen, int32_t maxHapLen, int32_t scratchSize) {
  // Negative lengths are tested first because the conversion to unsigned would turn them into huge
  // values. The product of two 32-bit lengths cannot wrap in 64 bits.
  if (maxReadLen < 0 || maxHapLen < 0 ||
      (uint64_t(maxReadLen) + 1) * (uint64_t(maxHapLen) + 1) > kMaxLaneCells) {
    throw std::runtime_error("PairHMM: matrices for reads of " + std::to_string(maxReadLen) +
                             " bases and haplotypes of " + std::to_string(maxHapLen) +
                             " bases are too large to hold");
  }
  PairHMM::Engine::initialize(maxReadLen, maxHapLen, scratchSize);
  arrayStride_ = (static_cast<std::size_t>(maxReadLen) + 1) * kL;
  fwd_.assign(kLaneValues * arrayStride_, 0.0f);
  bwd_.assign(kLaneValues * arrayStride_, 0.0f);
  masks_.assign(2 * arrayStride_, 0.0f);
  bases_.assign(2 * arrayStride_, 0);
  started_ = false;
  lane_ = 0;
}

void EngineHRLanes::setQualities(int32_t readLen, int32_t pos, uint8_t baseQ, uint8_t insQ, uint8_t delQ,
                                 uint8_t gcp) {
  assert(pos >= 0 && pos < readLen && readLen <= maxReadLen_ && lane_ >= 0 && lane_ < kL);
  (void)readLen;
  if (pos == 0 && lane_ == 0) {
    // A new batch: lanes without a read stay zero.
    resetReuse();
    // Clears the values of all lanes, not just lane 0, so lane 0 must be filled first; starting it
    // after the others would wipe them. Clearing started_ makes the next computeLanes rebuild the
    // batch.
    std::fill(fwd_.begin(), fwd_.end(), 0.0f);
    started_ = false;
  }
  const PairHMMPositionValues<float> v = pairHmmPositionValues<float>(baseQ, insQ, delQ, gcp);
  float* at = fwd_.data() + static_cast<std::size_t>(pos) * kL + lane_;
  // The order must match the kLane indices, by which startBatch picks the arrays. Lanes are
  // interleaved: position pos of lane q sits at pos * kL + q within each array.
  const float values[kLaneValues] = {v.em,
                                     v.mis,
                                     v.trans[kMatchToMatch],
                                     v.trans[kGapToMatch],
                                     v.trans[kMatchToIns],
                                     v.trans[kInsToIns],
                                     v.trans[kMatchToDel],
                                     v.trans[kDelToDel]};
  for (int t = 0; t < kLaneValues; ++t) at[t * arrayStride_] = values[t];
}

// Prepares what depends on the reads alone, so that it is done once per batch. Lanes from n up get
// length 0, and the longest read sets the row width for all lanes.
void EngineHRLanes::startBatch(int32_t n, const int32_t* readLens, const char* const* readBases) {
  rMax_ = 0;
  for (int32_t q = 0; q < kL; ++q) {
    lens_[q] = q < n ? readLens[q] : 0;
    rMax_ = std::max(rMax_, lens_[q]);
  }
  const std::size_t used = (static_cast<std::size_t>(rMax_) + 1) * kL;
  for (int t = 0; t < kLaneValues; ++t) std::fill_n(bwd_.begin() + t * arrayStride_, used, 0.0f);
  std::fill_n(masks_.begin(), 2 * arrayStride_, 0.0f);
  std::fill(bases_.begin(), bases_.end(), 0);
  float* endMask = masks_.data();
  float* firstMask = endMask + arrayStride_;
  char* bases = bases_.data();
  char* basesR = bases + arrayStride_;
  float allBits;
  const uint32_t ones = 0xFFFFFFFFu;
  // All bits set is a NaN when read as a number; the value serves as a bit mask. Copying the bytes
  // avoids reading an integer through a float pointer.
  std::memcpy(&allBits, &ones, sizeof allBits);
  for (int32_t q = 0; q < n; ++q) {
    const int32_t R = lens_[q];
    for (int32_t i = 0; i < R; ++i) {
      bases[i * kL + q] = readBases[q][i];
      // Reversed so that every lane's read ends at the same place whatever its length: with R = 4,
      // base 3 goes to cell 1 and base 0 to cell 4.
      basesR[(R - i) * kL + q] = readBases[q][i];
    }
    endMask[R * kL + q] = allBits;
    firstMask[R * kL + q] = allBits;
    // Backward cell u is read index i = R - u; its MD and DD are of i - 1.
    for (int32_t u = 1; u <= R; ++u) {
      const std::size_t to = static_cast<std::size_t>(u) * kL + q;
      const std::size_t from = static_cast<std::size_t>(R - u) * kL + q;
      for (int t = kLaneEm; t <= kLaneII; ++t) bwd_[t * arrayStride_ + to] = fwd_[t * arrayStride_ + from];
      // With R = 4, cell 1 takes most values from position 3 but MD and DD from position 2. Cell 4
      // is position 0, which has no predecessor: the index would fall before the array, so its MD
      // and DD stay at the zero filled in above.
      if (u < R) {
        bwd_[kLaneMD * arrayStride_ + to] = fwd_[kLaneMD * arrayStride_ + from - kL];
        bwd_[kLaneDD * arrayStride_ + to] = fwd_[kLaneDD * arrayStride_ + from - kL];
      }
    }
  }
  // Two matrices (M and Y) of maxHapLen + 2 rows, forward rows from the
  // start and backward rows from the end, and the fX rows; left unwritten:
  // the passes write column 0 of every row they compute, row 0 is set here.
  const std::size_t stride = used;
  const std::size_t rows = static_cast<std::size_t>(maxHapLen_) + 2;
  const std::size_t need = 2 * rows * stride + rows * kL;
  // The memory grows but never shrinks. The row width changes with the longest read, so old
  // contents mean nothing to a new batch, which is why setQualities resets the reuse.
  if (matrixSize_ < need) {
    matrices_.reset(new float[need]);
    matrixSize_ = need;
  }
  float* fM = matrices_.get();
  float* fY = fM + rows * stride;
  std::fill_n(fM, stride, 0.0f);
  std::fill_n(fY, stride, 0.0f);
  // Must follow the zero fill: it puts the start weight into cell 0 of all lanes in forward row 0.
  std::fill_n(fY, kL, pairHmmStartWeight<float>(maxHapLen_));
  started_ = true;
}

double EngineHRLanes::finishLane(const PairHMMLanePass& p, int32_t q, int32_t R) const {
  // The single-read engine's sums, in its order, over lane q.
  const std::ptrdiff_t st = static_cast<std::ptrdiff_t>(p.stride);
  double sum = 0;
  for (int32_t j = 1; j <= p.k; ++j) {
    const float v = p.fM[j * st + R * kL + q] + p.fX[(j - 1) * kL + q];
    sum += static_cast<double>(v);
  }
  const float w = p.w;
  // Backward row m lies m rows below the start of bM in memory, since backward rows grow towards
  // lower addresses. It is the counterpart of forward row k: both describe the split column.
  const float* bM = p.bM - (p.H - p.k) * st;
  const float* bY = p.bY - (p.H - p.k) * st;
  const float* fM = p.fM + p.k * st;
  const float* fY = p.fY + p.k * st;
  for (int32_t i = R - 1; i >= 1; --i) {
    const std::ptrdiff_t u = (R - i) * kL + q, f = i * kL + q;
    const float t = bM[u] / w * fM[f] + bY[u] / w * fY[f];
    sum += static_cast<double>(t);
  }
  for (int32_t C = 1; C <= p.m; ++C) sum += static_cast<double>(p.bY[-C * st + R * kL + q]);
  return std::log10(static_cast<double>(maxHapLen_) * (sum / p.H)) - pairHmmLog10Scale<float>();
}

void EngineHRLanes::computeLanes(int32_t n, const int32_t* readLens, const char* const* readBases, int32_t hapLen,
                                 const char* hapBases, double* out) {
  assert(n >= 1 && n <= kL && hapLen >= 1 && hapLen <= maxHapLen_);
  FlushToZeroScope ftz;
  // The reads are looked at on the first call of a batch alone; later calls work from the copied
  // bases and lens_, so they must pass the same reads in the same lanes.
  if (!started_) startBatch(n, readLens, readBases);
  // Forward rows 0 ... k and backward rows 0 ... m share memory: the rows a
  // haplotype reads or leaves for the next one number at most maxHapLen + 1
  // in all (k + m = H, and reused prefix and suffix never hold more rows
  // than the previous haplotype left), so neither direction overwrites a row
  // the other still needs.
  const Split s = splitFor(hapLen, hapBases);
  const int32_t rows = maxHapLen_ + 2;
  const std::ptrdiff_t stride = (static_cast<std::ptrdiff_t>(rMax_) + 1) * kL;
  float* fM = matrices_.get();
  PairHMMLanePass p;
  p.fM = fM;
  p.fY = fM + rows * stride;
  // Backward row 0 is the last row of the shared block. With maxHapLen = 10 there are 12 rows; H =
  // 10, k = 6 and m = 4 put forward rows in 0 to 6 and backward rows in 11 down to 7, an exact
  // fit.
  p.bM = p.fM + (rows - 1) * stride;
  p.bY = p.fY + (rows - 1) * stride;
  p.fX = fM + 2 * rows * stride;
  p.stride = static_cast<std::size_t>(stride);
  p.fwd = fwd_.data();
  p.bwd = bwd_.data();
  p.arrayStride = arrayStride_;
  p.endMask = masks_.data();
  p.firstMask = masks_.data() + arrayStride_;
  p.bases = bases_.data();
  p.basesR = bases_.data() + arrayStride_;
  p.hap = hapBases;
  p.Rmax = rMax_;
  p.H = hapLen;
  p.P = s.P;
  p.S = s.S;
  p.k = s.k;
  p.m = s.m;
  p.w = pairHmmStartWeight<float>(maxHapLen_);
  if (s.k > s.P) forward_(p);
  // Must also run when S and m are both 0: startBatch sets the forward row 0 but not the backward
  // one, and finishLane reads backward row m.
  if (s.m > s.S || s.S == 0) backward_(p);
  const int64_t columns = (s.k - s.P) + (s.m > s.S ? s.m - s.S : 0);
  for (int32_t q = 0; q < n; ++q) {
    // Counts by each read's own length, so the padding of shorter lanes is left out and the total
    // matches running the reads one by one.
    cells_ += static_cast<uint64_t>(columns * lens_[q]);
    out[q] = finishLane(p, q, lens_[q]);
  }
}

double EngineHRLanes::compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                              bool dump) {
  (void)dump;
  // The addresses of the parameters serve as arrays of one element. The qualities must have been
  // set with lane 0 selected, since the result is read from that lane.
  double v = 0;
  computeLanes(1, &readLen, &readBases, hapLen, hapBases, &v);
  return v;
}

template class EngineRHSSE<float>;
template class EngineRHSSE<double>;
template class EngineHRSSE<float>;
template class EngineHRSSE<double>;
template class EngineRHAVX<float>;
template class EngineRHAVX<double>;
template class EngineHRAVX<float>;
template class EngineHRAVX<double>;
