/*
 * Adds up ramp values into the two scores and cuts negative totals to 0. Ramps 3 and 8 have
 * negative weights, so their features lower a score.
 */
#include "algo/sv/QualScore.h"

#include <algorithm>

namespace sv {

QualScore::QualScore()
    : ramps_{{6, 40, 11.0 / 34}, {20, 40, 0.1},     {10, 20, 1.4},     {0, 2, -15},   {0, 10, 3.2},
             {-600, 0, 1.0 / 60}, {-1000, -500, 0.02}, {5, 10, 0.2}, {0, 20, -1.5}, {20, 50, 1.0 / 3}} {}

double QualScore::candidateScore(int flag, const double x[9]) const {
  const Ramp* r = ramps_;
  double score = r[0](x[0]) + r[1](x[1]) + r[2](x[2]) + r[3](x[3]) + r[4](x[4]) + r[5](-x[5]) + r[6](-x[6]) +
                 r[7](x[7]) + r[8](x[8]) / (flag != 0 ? 1.0 : 10.0);
  return std::max(score, 0.0);
}

double QualScore::pairScore(const uint64_t p[2], const uint64_t q[2], const int64_t r[2], double a, double b,
                            double c, double d, double e, PairDistanceTerm form) const {
  const Ramp* w = ramps_;
  double s = w[0](a) + w[1](b) + w[9](c) + w[3](double(p[0])) + w[3](double(p[1]));
  double side[2];
  for (int i = 0; i < 2; ++i) {
    double distance = form == PairDistanceTerm::kSigned ? w[5](-double(r[i]))
                                                        : w[5](double(uint64_t(0) - uint64_t(r[i])));
    // Integer division drops the last digit: q = 57 gives 5, and ramp 4 turns that into 16.
    side[i] = std::max(distance, w[4](double(q[i] / 10)));
  }
  // The lower side counts, so a high value on one side cannot make up for the other.
  double score = s + std::min(side[0], side[1]) + w[7](d) + w[8](e) / 10.0;
  return std::max(score, 0.0);
}

}  // namespace sv
