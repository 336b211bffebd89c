/*
 * Computes the log10 likelihood of a read given a haplotype from scaled forward and backward
 * matrices that meet at a split column. initialize carves up one block of memory, setQualities
 * turns the qualities of a read into probabilities, and compute runs the passes still needed and
 * has finishCompute sum their matrices. The calls must come in that order, with all positions of a
 * read set before its first haplotype. Matrix contents survive from one compute to the next, which
 * is how shared prefixes and suffixes are reused.
 */
#include "algo/pairhmm/ScalarEngines.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "algo/pairhmm/QualTables.h"

namespace {

#include "algo/pairhmm/PairHMMRows.inc"

// Scale of all matrix values: probabilities times 2^120 stay far from the
// bottom of the single-precision range for realistic reads.
template <typename T>
T scaleZ() {
  return std::ldexp(T(1), 120);
}

// Set during start-up, before any thread computes.
const double kLog10ZDouble = std::log10(scaleZ<double>());
// The float overload of log10 rounds before the value is widened; the double constant here would
// shift single-precision results by about 5e-7.
const double kLog10ZFloat = static_cast<double>(std::log10(scaleZ<float>()));

// Matrices of a batch above this are refused rather than attempted.
constexpr uint64_t kMaxStorageBytes = uint64_t(1) << 40;

// Element count of the matrix block, or throws when it cannot be held. All
// arithmetic in 64 bits: realistic lengths are far below the limits.
template <typename T>
std::size_t storageElements(int32_t maxReadLen, int32_t maxHapLen) {
  if (maxReadLen < 0 || maxHapLen < 0) {
    throw std::runtime_error("PairHMM: negative read or haplotype length " + std::to_string(maxReadLen) +
                             " x " + std::to_string(maxHapLen));
  }
  const uint64_t cells = (uint64_t(maxReadLen) + 1) * (uint64_t(maxHapLen) + 1);
  const uint64_t elements = 6 * cells + 8 * uint64_t(maxReadLen);
  // For 100 x 200 the count is 6 * 20301 + 800 = 122606 elements. The test on cells comes first
  // because lengths near 2^31 give almost 2^62 cells, and six times that wraps in 64 bits; with
  // cells at most 2^40 the byte product cannot wrap.
  if (cells > kMaxStorageBytes || elements * sizeof(T) > kMaxStorageBytes) {
    throw std::runtime_error("PairHMM: matrices for reads of " + std::to_string(maxReadLen) +
                             " bases and haplotypes of " + std::to_string(maxHapLen) +
                             " bases are too large to hold");
  }
  return static_cast<std::size_t>(elements);
}

// Element accessors of one orientation, for the sums and trace lines.
template <typename T>
struct CellAt {
  const PairHMMPass<T>& p;
  bool readMajor;
  std::size_t fwd(int32_t i, int32_t j) const { return readMajor ? i * p.stride + j : j * p.stride + i; }
  // Backward cell (i, j) of the current read and haplotype.
  std::size_t bwd(int32_t i, int32_t j) const {
    return readMajor ? (p.R - i) * p.stride + (p.H - j) : (p.H - j) * p.stride + i;
  }
};

// The likelihood from the passes' matrices (identical for every engine of
// one orientation, vectorised or not).
template <typename T>
double finishCompute(const PairHMMPass<T>& p, bool readMajor, int32_t maxHapLen, bool dump) {
  const CellAt<T> at{p, readMajor};
  const int32_t R = p.R, k = p.k, m = p.m, H = p.H;
  double sum = 0;
  // Paths that use up the read within columns 1 to k. Each pair is added in T and the total kept
  // in double; EngineHRLanes::finishLane repeats this grouping and order, so both must change
  // together to stay bit-identical.
  for (int32_t j = 1; j <= k; ++j) {
    const T v = p.fM[at.fwd(R, j)] + p.fX[j - 1];
    sum += static_cast<double>(v);
  }
  // Both divisors are the start weight Z / maxHapLen as stored.
  const T wM = readMajor ? p.bM[0] : p.fY[0];
  const T wY = p.fY[0];
  // Paths that cross column k inside the read. The forward and the backward value both carry the
  // start weight, so one factor is divided out. Dividing comes before multiplying because two
  // values near 2^120 would give 2^240, beyond the float limit of about 2^128.
  for (int32_t i = R - 1; i >= 1; --i) {
    const T t = p.bM[at.bwd(i, k)] / wM * p.fM[at.fwd(i, k)] + p.bY[at.bwd(i, k)] / wY * p.fY[at.fwd(i, k)];
    sum += static_cast<double>(t);
  }
  for (int32_t C = 1; C <= m; ++C) sum += static_cast<double>(p.bY[at.bwd(0, H - C)]);

  if (dump) {
    for (int32_t j = 1; j <= k; ++j) {
      std::fprintf(stderr, "fx[%d,%d] = %f\n", R, j - 1, static_cast<double>(p.fX[j - 1]));
      std::fprintf(stderr, "fm[%d,%d] = %f\n", R, j, static_cast<double>(p.fM[at.fwd(R, j)]));
    }
    for (int32_t i = R - 1; i >= 1; --i) {
      std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, k, static_cast<double>(p.fM[at.fwd(i, k)]),
                   R - i, m, static_cast<double>(p.bM[at.bwd(i, k)]));
      std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, k, static_cast<double>(p.fY[at.fwd(i, k)]),
                   R - i, m, static_cast<double>(p.bY[at.bwd(i, k)]));
    }
    for (int32_t C = 1; C <= m; ++C) {
      std::fprintf(stderr, "by[%d,%d] = %f\n", R, C, static_cast<double>(p.bY[at.bwd(0, H - C)]));
    }
    std::fprintf(stderr, "sum = %f\n", sum);
  }
  // Multiplying by maxHapLen / H turns the start weight Z / maxHapLen into Z / H: with maxHapLen
  // 200 and H 100 the sum doubles. Since the stored weight does not depend on H, columns stay
  // valid for haplotypes of other lengths.
  return std::log10(static_cast<double>(maxHapLen) * (sum / H)) - pairHmmLog10Scale<T>();
}

// Counts newly computed cells, not reused ones. The suffix may be longer than m, hence the clamp:
// R = 100, P = 10, k = 60, S = 50, m = 40 gives (50 + 0) * 100 = 5000.
template <typename T>
uint64_t cellsOf(const PairHMMPass<T>& p) {
  const int64_t fwd = p.k - p.P;
  const int64_t bwd = p.m > p.S ? p.m - p.S : 0;
  return static_cast<uint64_t>((fwd + bwd) * p.R);
}

template <typename T>
const char* scalarName(bool readMajor);
template <>
const char* scalarName<double>(bool readMajor) {
  return readMajor ? "drh" : "dhr";
}
template <>
const char* scalarName<float>(bool readMajor) {
  return readMajor ? "frh" : "fhr";
}

}  // namespace

template <>
double pairHmmLog10Scale<double>() {
  return kLog10ZDouble;
}
template <>
double pairHmmLog10Scale<float>() {
  return kLog10ZFloat;
}

template <typename T>
T pairHmmStartWeight(int32_t maxHapLen) {
  return maxHapLen > 0 ? scaleZ<T>() / static_cast<T>(maxHapLen) : T(0);
}
template float pairHmmStartWeight<float>(int32_t);
template double pairHmmStartWeight<double>(int32_t);

template <typename T>
PairHMMPositionValues<T> pairHmmPositionValues(uint8_t baseQ, uint8_t insQ, uint8_t delQ, uint8_t gcp) {
  // Qualities are 0 ... 127 by contract; the mask keeps lookups in the tables.
  baseQ &= 0x7F;
  insQ &= 0x7F;
  delQ &= 0x7F;
  gcp &= 0x7F;
  const T* err = qualToErrorProb<T>();
  // The table is a triangle indexed by the larger quality first, so insQ and delQ may come in
  // either order: 30 and 40 give 40 * 41 / 2 + 30 = 850. Masked qualities reach at most index 8255
  // of 32640 entries.
  const int lo = insQ < delQ ? insQ : delQ;
  const int hi = insQ < delQ ? delQ : insQ;
  PairHMMPositionValues<T> v;
  v.trans[kMatchToMatch] = matchToMatchProb<T>()[hi * (hi + 1) / 2 + lo];
  v.trans[kGapToMatch] = T(1) - err[gcp];
  v.trans[kMatchToIns] = err[insQ];
  v.trans[kInsToIns] = err[gcp];
  v.trans[kMatchToDel] = err[delQ];
  v.trans[kDelToDel] = err[gcp];
  v.em = T(1) - err[baseQ];
  v.mis = err[baseQ] / T(3);
  return v;
}
template PairHMMPositionValues<float> pairHmmPositionValues<float>(uint8_t, uint8_t, uint8_t, uint8_t);
template PairHMMPositionValues<double> pairHmmPositionValues<double>(uint8_t, uint8_t, uint8_t, uint8_t);

// ---- EngineRH ----------------------------------------------------------------

template <typename T>
EngineRH<T>::EngineRH() : forwardPass_(&rhForwardScalar<T>), backwardPass_(&rhBackwardScalar<T>) {}

template <typename T>
const char* EngineRH<T>::name() const {
  return scalarName<T>(true);
}

// Lays six matrices and three per-position arrays end to end in one block, adding up to what
// storageElements counted. The size check runs before anything is changed, so refused lengths
// leave the engine as it was.
template <typename T>
void EngineRH<T>::initialize(int32_t maxReadLen, int32_t maxHapLen, int32_t scratchSize) {
  const std::size_t elements = storageElements<T>(maxReadLen, maxHapLen);
  PairHMM::Engine::initialize(maxReadLen, maxHapLen, scratchSize);
  T* base = reinterpret_cast<T*>(resizeStorage(elements * sizeof(T)));
  stride_ = static_cast<std::size_t>(maxHapLen) + 1;
  const std::size_t matrix = (static_cast<std::size_t>(maxReadLen) + 1) * stride_;
  for (int t = 0; t < 6; ++t) m_[t] = base + t * matrix;
  matchEm_ = base + 6 * matrix;
  mismatchEm_ = matchEm_ + maxReadLen;
  trans_ = mismatchEm_ + maxReadLen;

  const T w = pairHmmStartWeight<T>(maxHapLen);
  T* fM = m_[0];
  T* fX = m_[1];
  T* fY = m_[2];
  // Row 0 is the state before any read base. The start weight in every column of fY lets the read
  // begin anywhere in the haplotype at no cost.
  for (std::size_t j = 0; j < stride_; ++j) {
    fM[j] = T(0);
    fX[j] = T(0);
    fY[j] = w;
    m_[3][j] = w;  // backward end row: the read may end in match or insertion
    m_[4][j] = w;
    m_[5][j] = T(0);
  }
  // Match and deletion both consume a haplotype base, so neither is possible in column 0. Starting
  // at 1 keeps the weight in row 0.
  for (int32_t i = 1; i <= maxReadLen; ++i) {
    fM[i * stride_] = T(0);
    fY[i * stride_] = T(0);
  }
}

template <typename T>
void EngineRH<T>::setQualities(int32_t readLen, int32_t pos, uint8_t baseQ, uint8_t insQ, uint8_t delQ,
                               uint8_t gcp) {
  (void)readLen;
  assert(pos >= 0 && pos < maxReadLen_);
  // A new read makes all stored columns stale; without this reset, compute could take columns of
  // the previous read for its own.
  if (pos == 0) resetReuse();
  const PairHMMPositionValues<T> v = pairHmmPositionValues<T>(baseQ, insQ, delQ, gcp);
  matchEm_[pos] = v.em;
  mismatchEm_[pos] = v.mis;
  for (int t = 0; t < 6; ++t) trans_[6 * pos + t] = v.trans[t];
}

template <typename T>
double EngineRH<T>::compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                            bool dump) {
  assert(readLen >= 1 && readLen <= maxReadLen_ && hapLen >= 1 && hapLen <= maxHapLen_);
  // With H = 10, P = 4, k = 6, S = 3 and m = 4, the forward pass has columns 5 and 6 left to fill
  // and the backward pass a single column.
  const Split s = splitFor(hapLen, hapBases);
  const PairHMMPass<T> p{m_[0],      m_[1],  m_[2],     m_[3],     m_[4],   m_[5],   stride_,
                         matchEm_,   mismatchEm_, trans_, 6,         readBases, hapBases, readLen,
                         hapLen,     s.P,    s.S,       s.k,       s.m,     m_[2][0]};
  if (s.k > s.P) forwardPass_(p);
  // The test for S == 0 matters when m is 0 too: finishCompute still reads backward column 0 at
  // the inner read positions, and initialize filled that column in row 0 alone.
  if (s.m > s.S || s.S == 0) backwardPass_(p);
  cells_ += cellsOf(p);
  return finishCompute(p, true, maxHapLen_, dump);
}

template <typename T>
PairHMMMatrices<T> EngineRH<T>::matrices() const {
  return {m_[0], m_[1], m_[2], m_[3], m_[4], m_[5], stride_};
}

// ---- EngineHR ----------------------------------------------------------------

template <typename T>
EngineHR<T>::EngineHR() : forwardPass_(&hrForwardScalar<T>), backwardPass_(&hrBackwardScalar<T>) {}

template <typename T>
const char* EngineHR<T>::name() const {
  return scalarName<T>(false);
}

template <typename T>
void EngineHR<T>::initialize(int32_t maxReadLen, int32_t maxHapLen, int32_t scratchSize) {
  const std::size_t elements = storageElements<T>(maxReadLen, maxHapLen);
  PairHMM::Engine::initialize(maxReadLen, maxHapLen, scratchSize);
  T* base = reinterpret_cast<T*>(resizeStorage(elements * sizeof(T)));
  stride_ = static_cast<std::size_t>(maxReadLen) + 1;
  const std::size_t matrix = (static_cast<std::size_t>(maxHapLen) + 1) * stride_;
  for (int t = 0; t < 6; ++t) m_[t] = base + t * matrix;
  matchEm_ = base + 6 * matrix;
  mismatchEm_ = matchEm_ + maxReadLen;
  trans_ = mismatchEm_ + maxReadLen;

  const T w = pairHmmStartWeight<T>(maxHapLen);
  T* fM = m_[0];
  T* fX = m_[1];
  T* fY = m_[2];
  // fX holds one value per haplotype position, fX(R, j), so it is indexed by j without the stride.
  for (int32_t j = 0; j <= maxHapLen; ++j) {
    fM[j * stride_] = T(0);
    fY[j * stride_] = w;
    fX[j] = T(0);
  }
  // Starts at 1 so that fY[0] keeps the start weight, which setQualities and compute read back.
  for (int32_t i = 1; i <= maxReadLen; ++i) {
    fM[i] = T(0);
    fY[i] = T(0);
  }
}

template <typename T>
void EngineHR<T>::setQualities(int32_t readLen, int32_t pos, uint8_t baseQ, uint8_t insQ, uint8_t delQ,
                               uint8_t gcp) {
  assert(pos >= 0 && pos < readLen && readLen <= maxReadLen_);
  T* bM = m_[3];
  T* bX = m_[4];
  T* bY = m_[5];
  if (pos == 0) {
    resetReuse();
    // The end of this read is column readLen of every backward row.
    const T w = m_[2][0];
    // This column moves with the read length, so initialize cannot write it once. All maxHapLen +
    // 1 rows get it because the length of the coming haplotypes is not known yet.
    for (int32_t C = 0; C <= maxHapLen_; ++C) {
      bM[C * stride_ + readLen] = w;
      bX[C * stride_ + readLen] = w;
      bY[C * stride_ + readLen] = T(0);
    }
  }
  // Clears backward row 0 left of the end column. If a read of 50 bases is followed by one of 80,
  // column 50 still holds the old end weight until position 50 is set, so no position may be
  // skipped.
  bM[pos] = T(0);
  bX[pos] = T(0);
  bY[pos] = T(0);
  const PairHMMPositionValues<T> v = pairHmmPositionValues<T>(baseQ, insQ, delQ, gcp);
  matchEm_[pos] = v.em;
  mismatchEm_[pos] = v.mis;
  // The arrays lie maxReadLen apart whatever the length of this read, and compute passes the same
  // distance on: with maxReadLen 100, transition 2 of position 5 is at 205.
  for (int t = 0; t < 6; ++t) trans_[t * maxReadLen_ + pos] = v.trans[t];
}

template <typename T>
double EngineHR<T>::compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                            bool dump) {
  assert(readLen >= 1 && readLen <= maxReadLen_ && hapLen >= 1 && hapLen <= maxHapLen_);
  const Split s = splitFor(hapLen, hapBases);
  const PairHMMPass<T> p{m_[0],    m_[1],       m_[2],  m_[3],
                         m_[4],    m_[5],       stride_, matchEm_,
                         mismatchEm_, trans_,   static_cast<std::size_t>(maxReadLen_), readBases,
                         hapBases, readLen,     hapLen, s.P,
                         s.S,      s.k,         s.m,    m_[2][0]};
  if (s.k > s.P) forwardPass_(p);
  if (s.m > s.S || s.S == 0) backwardPass_(p);
  cells_ += cellsOf(p);
  return finishCompute(p, false, maxHapLen_, dump);
}

template <typename T>
PairHMMMatrices<T> EngineHR<T>::matrices() const {
  return {m_[0], m_[1], m_[2], m_[3], m_[4], m_[5], stride_};
}

template class EngineRH<double>;
template class EngineRH<float>;
template class EngineHR<double>;
template class EngineHR<float>;
