/*
 * Holds what the engines share: aligned matrix memory, zeroed scratch bytes and the bookkeeping
 * that lets a compute reuse columns from the previous haplotype of the same read.
 */
#include "algo/pairhmm/PairHMMEngine.h"

#include <cstdint>

PairHMM::Engine::~Engine() = default;

void PairHMM::Engine::initialize(int32_t maxReadLen, int32_t maxHapLen, int32_t scratchSize) {
  maxReadLen_ = maxReadLen;
  maxHapLen_ = maxHapLen;
  scratch_.assign(scratchSize > 0 ? static_cast<std::size_t>(scratchSize) : 0, 0);
  resetReuse();
}

uint8_t* PairHMM::Engine::resizeStorage(std::size_t bytes) {
  constexpr std::size_t kAlign = 64;
  // The 64 spare bytes pay for the shift: an address with remainder 16 moves up by 48 and still
  // leaves the requested bytes.
  storage_.resize(bytes + kAlign);
  const uintptr_t raw = reinterpret_cast<uintptr_t>(storage_.data());
  return storage_.data() + ((kAlign - raw % kAlign) % kAlign);
}

PairHMM::Engine::Split PairHMM::Engine::splitFor(int32_t hapLen, const char* hapBases) {
  Split s{0, 0, 0, 0};
  if (prevHap_ != nullptr) {
    const int32_t pLimit = hapLen < forwardCols_ ? hapLen : forwardCols_;
    if (pLimit > 0 && prevHap_[0] == hapBases[0]) {
      while (s.P < pLimit && prevHap_[s.P] == hapBases[s.P]) ++s.P;
    }
    const int32_t sLimit = hapLen < backwardCols_ ? hapLen : backwardCols_;
    if (sLimit > 0 && prevHap_[prevHapLen_ - 1] == hapBases[hapLen - 1]) {
      while (s.S < sLimit && prevHap_[prevHapLen_ - 1 - s.S] == hapBases[hapLen - 1 - s.S]) ++s.S;
    }
  }
  if (s.P + s.S >= hapLen) {
    // Prefix and suffix already cover the haplotype: length 10 with P 8 and S 5 gives k 8 and m 2,
    // with no new column.
    s.k = s.P;
    s.m = hapLen - s.P;
    backwardCols_ = s.S;
  } else {
    // The new columns are halved between the passes: length 10 with P 4 and S 2 gives k 6 and m 4,
    // so each computes two.
    s.k = s.P + (hapLen - s.P - s.S + 1) / 2;
    s.m = hapLen - s.k;
    backwardCols_ = s.m;
  }
  forwardCols_ = s.k;
  prevHapLen_ = hapLen;
  prevHap_ = hapBases;
  return s;
}
