#ifndef DRIVER_ALGO_CNV_MTRANDOM_H
#define DRIVER_ALGO_CNV_MTRANDOM_H

// The random source of the copy-number segmentation: the MT19937 twist and
// tempering over a state filled by a linear congruential generator of its
// own (state word k is x_(k+52) of x_(n+1) = 69069 x_n + 1 from x_0 = seed),
// drawn as doubles strictly between 0 and 1.
//
// Re-seeding refills the state but keeps the draw index: the draws go on at
// the index reached, over the freshly filled (untwisted) words. A re-seed at
// index 624 (a fresh generator, or one that used up its words) thus starts
// the same stream as a new generator with that seed.
//
// Not thread-safe: each segmentation owns one generator.

#include <array>
#include <cstdint>

class MTRandom {
 public:
  explicit MTRandom(int32_t seed);
  virtual ~MTRandom() = default;

  // s == -1 refills from the stored seed; any other s replaces it first.
  void seed(int32_t s);
  // 0 < u < 1: the tempered word times 2^-32; a word of 0 gives
  // 1.1641532185403984e-10 instead.
  double uniform();
  // The tempered 32-bit word behind the next draw (what uniform scales).
  uint32_t next();

  // For tests: the state words and the draw index.
  const std::array<uint32_t, 624>& state() const { return state_; }
  int32_t index() const { return index_; }

 private:
  void fill();
  void twist();

  std::array<uint32_t, 2> twistConstants_{0u, 0x9908B0DFu};
  std::array<uint32_t, 624> state_{};
  int32_t index_ = 624;
  int32_t seed_ = 0;
};

#endif
