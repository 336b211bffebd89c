/*
 * Turns uniform draws into normal ones, two per accepted point.
 */
#include "base/Lcg48Random.h"

#include <cmath>

double Lcg48Random::nextGaussian() {
  if (hasCachedGaussian) {
    hasCachedGaussian = false;
    return cachedGaussian;
  }
  double u, w, s;
  do {
    u = 2 * nextDouble() - 1;
    w = 2 * nextDouble() - 1;
    s = u * u + w * w;
  } while (s >= 1 || s == 0);
  // Here 0 < s < 1, so the logarithm is negative and the root real.
  const double multiplier = std::sqrt(std::log(s) * -2 / s);
  cachedGaussian = w * multiplier;
  hasCachedGaussian = true;
  return u * multiplier;
}
