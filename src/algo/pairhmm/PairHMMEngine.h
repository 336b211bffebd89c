#ifndef DRIVER_ALGO_PAIRHMM_PAIRHMMENGINE_H
#define DRIVER_ALGO_PAIRHMM_PAIRHMMENGINE_H

// The pair-HMM engine interface: the log10 probability of a read's bases
// given one haplotype, under a pair hidden Markov model with a match, an
// insertion (read base not on the haplotype) and a deletion (haplotype base
// not in the read) state.
//
// Protocol, per batch of reads and haplotypes:
//   engine.initialize(longestRead, longestHaplotype, scratchBytes);
//   for each read:
//     engine.setQualities(len, pos, ...) for pos = 0 ... len - 1;
//     engine.compute(len, bases, hapLen, hapBases, dump) per haplotype.
// Consecutive haplotypes of one read reuse the matrix columns of their common
// prefix and suffix, so callers visit haplotypes in sorted order.
//
// Thread-safety: an engine belongs to one thread; nothing in it is shared.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/pairhmm/PairHMM.h"

class EngineHRLanes;

class PairHMM::Engine {
 public:
  Engine() = default;
  virtual ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sizes the engine for reads up to maxReadLen and haplotypes up to
  // maxHapLen bases and resizes the scratch to scratchSize bytes. Throws
  // std::runtime_error when the matrices of that size cannot be held.
  virtual void initialize(int32_t maxReadLen, int32_t maxHapLen, int32_t scratchSize);

  // Stores the per-position values of read position pos (qualities 0 ... 127).
  // pos 0 starts a new read and forgets the previous haplotype.
  virtual void setQualities(int32_t readLen, int32_t pos, uint8_t baseQ, uint8_t insQ, uint8_t delQ,
                            uint8_t gcp) = 0;

  // log10 likelihood of the read given the haplotype. hapBases must stay
  // valid and unchanged until the next compute or the next new read: the
  // next call compares its haplotype with them. dump writes trace lines to
  // standard error.
  virtual double compute(int32_t readLen, const char* readBases, int32_t hapLen, const char* hapBases,
                         bool dump) = 0;

  // The selection name ("frh", "dhravx", ...).
  virtual const char* name() const = 0;

  // An engine with this one's results, bit for bit, that computes several
  // reads against one haplotype at once (one read per vector lane); null
  // when there is none. Owned by this engine.
  virtual EngineHRLanes* lanes() { return nullptr; }

  // Bytes lent to the read model for per-read work; the engine never reads them.
  uint8_t* scratch() { return scratch_.data(); }
  std::size_t scratchSize() const { return scratch_.size(); }
  int32_t maxReadLen() const { return maxReadLen_; }
  int32_t maxHapLen() const { return maxHapLen_; }

  // Matrix cells computed since construction (for tests and benchmarks).
  uint64_t cellsComputed() const { return cells_; }

 protected:
  // The reuse decision of one compute: common prefix P and suffix S with the
  // previous haplotype of the read, split column k and backward span m.
  struct Split {
    int32_t P, S, k, m;
  };

  // Computes the split of haplotype (hapLen, hapBases) against the previous
  // one and records it as the new previous haplotype.
  Split splitFor(int32_t hapLen, const char* hapBases);

  // Forgets the previous haplotype (a new read starts).
  void resetReuse() {
    prevHap_ = nullptr;
    prevHapLen_ = 0;
    forwardCols_ = 0;
    backwardCols_ = 0;
  }

  // Resizes the matrix storage to at least bytes, aligned to 64 bytes; keeps
  // the old contents (as far as they fit) and zero-fills the rest.
  uint8_t* resizeStorage(std::size_t bytes);

  std::vector<uint8_t> storage_;
  std::vector<uint8_t> scratch_;
  int32_t maxReadLen_ = 0;
  int32_t maxHapLen_ = 0;
  int32_t forwardCols_ = 0;
  int32_t backwardCols_ = 0;
  int32_t prevHapLen_ = 0;
  const char* prevHap_ = nullptr;
  uint64_t cells_ = 0;
};

// The six transition values of a read position, in this order.
enum PairHMMTransition { kMatchToMatch, kGapToMatch, kMatchToIns, kInsToIns, kMatchToDel, kDelToDel };

// Everything one forward or backward pass of a compute works on. Engines of
// both orientations fill it; row kernels (scalar or vectorised) read it.
template <typename T>
struct PairHMMPass {
  T* fM;
  T* fX;
  T* fY;
  T* bM;
  T* bX;
  T* bY;
  std::size_t stride;       // elements per matrix row
  const T* matchEm;         // per read position
  const T* mismatchEm;      // per read position
  const T* trans;           // read-major: 6 values per position; haplotype-major: 6 arrays
  std::size_t transStride;  // haplotype-major: distance between the 6 arrays
  const char* read;
  const char* hap;
  int32_t R, H, P, S, k, m;
  T startWeight;  // Z / maxHapLen
};

template <typename T>
using PairHMMPassFn = void (*)(const PairHMMPass<T>&);

// Everything one pass of the many-reads engine works on: single precision,
// kPairHMMLanes reads side by side. Element [x][q] of an interleaved array is
// at x * kPairHMMLanes + q. Forward matrices: row j (haplotype index) at
// fM + j * stride, column i (read index); backward matrices: row C = H - j at
// bM - C * stride (they share the forward matrices' memory from its end),
// column u = R - i, so that every lane's read ends in column 0 whatever its
// length. A pass computes forward rows P + 1 ... k and backward rows
// S + 1 ... m (and the end row C = 0 when S is 0).
constexpr int32_t kPairHMMLanes = 8;

// Per-position values of the lane arrays, in this order, each array
// arrayStride floats from the previous one.
enum PairHMMLaneValue { kLaneEm, kLaneMis, kLaneMM, kLaneGM, kLaneMI, kLaneII, kLaneMD, kLaneDD, kLaneValues };

struct PairHMMLanePass {
  float* fM;
  float* fY;
  float* fX;  // [j - 1][q]: fX(R, j) of lane q
  float* bM;
  float* bY;
  std::size_t stride;       // floats per matrix row: (Rmax + 1) lanes
  const float* fwd;         // [i - 1][q] for read index i
  const float* bwd;         // [u][q]: the values of read index R - u, MD and DD of R - u - 1
  std::size_t arrayStride;  // floats between two value arrays
  const float* endMask;     // [i][q]: all bits set where i == R of lane q
  const float* firstMask;   // [u][q]: all bits set where u == R of lane q
  const char* bases;        // [i - 1][q]
  const char* basesR;       // [u][q]: base R - u
  const char* hap;
  int32_t Rmax, H, P, S, k, m;
  float w;  // the start weight Z / maxHapLen
};

using PairHMMLanePassFn = void (*)(const PairHMMLanePass&);

#endif
