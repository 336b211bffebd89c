#ifndef DRIVER_ALGO_SV_QUALSCORE_H
#define DRIVER_ALGO_SV_QUALSCORE_H

// The detector's two scores: sums of piecewise-linear ramps over features of
// a candidate. A ramp (low, high, weight) gives 0 at or below low,
// weight * (x - low) between, and weight * (high - low) at or above high.
//
//   ramp 0 (6, 40, 11/34):   x <= 6 -> 0,  x = 23 -> 5.5,  x >= 40 -> 11
//
// A table is read only after construction; calls may run on any thread.

#include <cstdint>

namespace sv {

struct Ramp {
  double low, high, weight;
  double operator()(double x) const {
    if (x <= low) return 0.0;
    if (x >= high) return weight * (high - low);
    return weight * (x - low);
  }
};

// How pairScore turns a distance R into its term. kUnsignedNegation applies
// ramp 5 to -R taken as an unsigned 64-bit value, which is never below 0, so
// the term is always 10; kSigned applies it to -R (10 for R <= 0, falling to
// 0 at R = 600).
enum class PairDistanceTerm { kSigned, kUnsignedNegation };
constexpr PairDistanceTerm kPairDistanceTerm = PairDistanceTerm::kUnsignedNegation;

class QualScore {
 public:
  static constexpr int kRamps = 10;

  // The detector's table.
  QualScore();

  const Ramp& ramp(int i) const { return ramps_[i]; }

  // The breakend score of nine features: ramps 0-8, features 5 and 6 taken
  // negated, the last term divided by 10 when flag is 0. Never below 0.
  double candidateScore(int flag, const double x[9]) const;

  // The score of a pair of breakpoints joined into an insertion or near call:
  // p the two "P" counts, q the two "Q" counts, r the two distances, then the
  // smaller mean mapping quality (a), ref length (b), alt length (c), support
  // (d) and the distance of the two breakpoints (e). Never below 0.
  double pairScore(const uint64_t p[2], const uint64_t q[2], const int64_t r[2], double a, double b, double c,
                   double d, double e, PairDistanceTerm form = kPairDistanceTerm) const;

 private:
  Ramp ramps_[kRamps];
};

}  // namespace sv

#endif
