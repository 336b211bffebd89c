#ifndef DRIVER_BASE_LCG48RANDOM_H
#define DRIVER_BASE_LCG48RANDOM_H

// Lcg48Random: the program's reproducible random source, a 48-bit linear
// congruential generator. Whoever needs random numbers that must come out
// the same on every run with the same inputs (the sensitivity estimate of
// the whole-genome metrics, the variant recalibration's jitter, shuffles and
// model starts) draws them from one of these, seeded by its own rule.
//
// The sequence is fixed bit for bit:
//   state   48 bits, kept in a signed 64-bit field, always in [0, 2^48)
//   seed s  state = (s XOR 0x5DEECE66D) mod 2^48   (seed 51: 0x5DEECE65E)
//   step    state = (state * 0x5DEECE66D + 0xB) mod 2^48
//   next(b) one step, then the state's top b bits (state >> (48 - b)) as a
//           signed 32-bit value (negative for b = 32 with bit 47 set)
//   nextDouble    (next(26) * 2^27 + next(27)) * 2^-53, in [0, 1)
//   nextLong      next(32) * 2^32 + next(32), the second sign-extended,
//                 modulo 2^64
//   nextBoolean   next(1) != 0
//   nextGaussian  polar method on pairs of nextDouble; the second value of
//                 a pair is cached and returned by the next call without a
//                 step (setSeed drops it)
// Checked values: after seed 0, nextDouble() = 0.730967787376657, nextLong()
// = -4962768465676381896, nextGaussian() = 0.8025330637390305 and then
// -0.9015460884175122.
//
// Plain data: copy it, embed it, step it inline through `seed`. Not
// synchronised: one thread uses an instance at a time; parallel work takes
// separate instances (seeded, for instance, from nextLong).

#include <cstdint>

class Lcg48Random {
 public:
  static constexpr int64_t kMultiplier = 0x5DEECE66DLL;
  static constexpr int64_t kAddend = 0xB;
  static constexpr int64_t kMask = (int64_t(1) << 48) - 1;

  explicit Lcg48Random(int64_t s = 0) { setSeed(s); }

  void setSeed(int64_t s) {
    seed = (s ^ kMultiplier) & kMask;
    hasCachedGaussian = false;
  }

  // bits from 1 to 32.
  int32_t next(int bits) {
    seed = int64_t((uint64_t(seed) * uint64_t(kMultiplier) + uint64_t(kAddend)) & uint64_t(kMask));
    return int32_t(uint32_t(uint64_t(seed) >> (48 - bits)));
  }

  bool nextBoolean() { return next(1) != 0; }

  double nextDouble() {
    const int64_t high = next(26);
    const int64_t low = next(27);
    return double((high << 27) + low) * 0x1.0p-53;
  }

  int64_t nextLong() {
    const int64_t high = next(32);
    const int64_t low = next(32);
    return int64_t(uint64_t(high) * (uint64_t(1) << 32) + uint64_t(low));
  }

  double nextGaussian();

  int64_t seed;
  bool hasCachedGaussian;
  double cachedGaussian = 0;
};

#endif
