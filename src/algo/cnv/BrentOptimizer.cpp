/*
 * Searches a bracket by Brent's method, internally always as a minimisation: when maximising, the
 * sign is flipped for the search variables, while bestPoint keeps the objective's own value.
 * optimize keeps the best point x and two earlier ones, w and v, tries a parabola through them
 * when the recent steps were large enough, and otherwise takes a golden-section step. best picks
 * the result; equalWithinOneUlp decides ties when w and v are replaced.
 */
#include "algo/cnv/BrentOptimizer.h"

#include <cmath>
#include <cstring>
#include <limits>

const BrentOptimizer::Point& BrentOptimizer::best(bool minimize, const Point& p, const Point& q) {
  if (minimize) return p.second <= q.second ? p : q;
  return p.second >= q.second ? p : q;
}

bool BrentOptimizer::equalWithinOneUlp(double x, double y) {
  int64_t xi, yi;
  std::memcpy(&xi, &x, sizeof xi);
  std::memcpy(&yi, &y, sizeof yi);
  if ((xi < 0) == (yi < 0)) {
    // Same sign: neighbouring patterns are neighbouring values.
    const uint64_t d = xi > yi ? uint64_t(xi) - uint64_t(yi) : uint64_t(yi) - uint64_t(xi);
    return d <= 1;
  }
  // Opposite signs: the distance of each from its own zero.
  const int64_t positive = xi < 0 ? yi : xi;
  const int64_t negative = xi < 0 ? xi : yi;
  const uint64_t fromPlusZero = uint64_t(positive);
  // Subtracting 2^63 removes the sign bit, so -0 gives 0 and the smallest negative subnormal gives
  // 1. The two distances may add up to 1 at most.
  const uint64_t fromMinusZero = uint64_t(negative) - (uint64_t(1) << 63);
  return fromPlusZero <= 1 && fromMinusZero <= 1 - fromPlusZero;
}

BrentOptimizer::Point BrentOptimizer::optimize(const Objective& objective, bool minimize, double bound1,
                                               double bound2, double start) const {
  const double c = kGoldenSection;
  double a = std::min(bound1, bound2);
  double b = std::max(bound1, bound2);
  double x = start, v = start, w = start;
  double d = 0, e = 0;
  const double f0 = objective(start);
  double fx = minimize ? f0 : -f0;
  double fv = fx, fw = fx;
  Point bestPoint(start, f0);
  Point previous = bestPoint;
  Point current = bestPoint;
  int32_t k = 0;
  for (;;) {
    const double m = 0.5 * (a + b);
    const double tol1 = relativeTolerance * std::fabs(x) + absoluteTolerance;
    const double tol2 = 2 * tol1;
    // The farther end of the bracket lies |x - m| + (b - a) / 2 from x, so this stops once both
    // ends are within tol2.
    if (std::fabs(x - m) <= tol2 - 0.5 * (b - a)) return bestPoint;

    if (std::fabs(e) > tol1) {
      double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2 * (q - r);
      if (q > 0) {
        p = -p;
      } else {
        q = -q;
      }
      r = e;
      e = d;
      // The parabola's step is taken only if it lands inside the bracket and is shorter than half
      // the step before last. With q = 0 the first two tests cannot both hold, so p / q never
      // divides by zero.
      if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * r)) {
        d = p / q;
        const double u = x + d;
        if (u - a < tol2 || b - u < tol2) d = x <= m ? tol1 : -tol1;
      } else {
        e = x < m ? b - x : a - x;
        d = c * e;
      }
    } else {
      e = x < m ? b - x : a - x;
      d = c * e;
    }

    double u;
    // Points nearer than tol1 to x are not evaluated, so the step is stretched to tol1 in its own
    // direction.
    if (std::fabs(d) < tol1) {
      u = d >= 0 ? x + tol1 : x - tol1;
    } else {
      u = x + d;
    }
    const double fu = objective(u);
    const double gu = minimize ? fu : -fu;

    previous = current;
    current = Point(u, fu);
    bestPoint = best(minimize, bestPoint, best(minimize, previous, current));

    if (gu <= fx) {
      if (u < x) {
        b = x;
      } else {
        a = x;
      }
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = gu;
    } else {
      if (u < x) {
        a = u;
      } else {
        b = u;
      }
      if (gu <= fw || equalWithinOneUlp(w, x)) {
        v = w;
        fv = fw;
        w = u;
        fw = gu;
      } else if (gu <= fv || equalWithinOneUlp(v, x) || equalWithinOneUlp(v, w)) {
        v = u;
        fv = gu;
      }
    }
    ++k;
    if (k == maxIterations) return bestPoint;
  }
}
