/*
 * Fills, twists and tempers the 624-word state; next() twists when the index has reached the end,
 * and uniform() scales the word next() returns.
 */
#include "algo/cnv/MTRandom.h"

#include <cstring>

namespace {
constexpr int kN = 624;
constexpr int kM = 397;
}  // namespace

MTRandom::MTRandom(int32_t seed) : seed_(seed) { fill(); }

void MTRandom::seed(int32_t s) {
  if (s != -1) seed_ = s;
  fill();
}

void MTRandom::fill() {
  uint32_t x = static_cast<uint32_t>(seed_);
  // These 51 steps leave x at x_51, so the loop below puts x_52 in word 0.
  for (int k = 1; k <= 51; ++k) x = x * 69069u + 1u;
  for (int k = 0; k < kN; ++k) {
    x = x * 69069u + 1u;
    state_[k] = x;
  }
}

void MTRandom::twist() {
  // Works in place: from k = 227 on, (k + 397) % 624 wraps round to words this pass has already
  // renewed.
  for (int k = 0; k < kN; ++k) {
    const uint32_t y = (state_[k] & 0x80000000u) | (state_[(k + 1) % kN] & 0x7FFFFFFFu);
    state_[k] = state_[(k + kM) % kN] ^ (y >> 1) ^ twistConstants_[y & 1u];
  }
  index_ = 0;
}

uint32_t MTRandom::next() {
  if (index_ >= kN) twist();
  uint32_t y = state_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

double MTRandom::uniform() {
  const uint32_t y = next();
  if (y == 0) {
    const uint64_t bits = 0x3DE00000000FFFFFull;
    double u;
    std::memcpy(&u, &bits, sizeof u);
    return u;
  }
  return double(y) * (1.0 / 4294967296.0);
}
