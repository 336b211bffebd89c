#ifndef DRIVER_ALGO_CNV_BRENTOPTIMIZER_H
#define DRIVER_ALGO_CNV_BRENTOPTIMIZER_H

// BrentOptimizer: the minimum or maximum of a function of one variable on a
// closed bracket, by golden-section steps and parabolic interpolation.
//
// The copy-number models depend on its results bit for bit, so its choices
// are fixed:
// - the golden-section constant is (3 - sqrt 5) / 2 in single precision,
//   widened (0.3819659948348999, not 0.3819660112501051);
// - "equal" in the update of the interpolation points means the bit
//   patterns are at most one unit in the last place apart;
// - the result is the best point evaluated (ties keep the earlier one), also
//   when the iteration limit ends the search, which is not an error;
// - the objective is called at most maxIterations + 1 times, first at the
//   start point (which is not checked against the bracket).
// The value returned is the objective's own value, also when maximising.
//
// Thread-safety: a search keeps its state in locals; one instance may serve
// several threads as long as nobody changes its settings meanwhile.

#include <cstdint>
#include <functional>
#include <utility>

class BrentOptimizer {
 public:
  using Objective = std::function<double(double)>;
  using Point = std::pair<double, double>;  // (point, objective value)

  static constexpr double kGoldenSection = 0.3819659948348999;

  BrentOptimizer(int32_t maxIterations, double relativeTolerance, double absoluteTolerance)
      : maxIterations(maxIterations), relativeTolerance(relativeTolerance), absoluteTolerance(absoluteTolerance) {}
  virtual ~BrentOptimizer() = default;

  // bound1 and bound2 in either order. An empty objective throws
  // std::bad_function_call.
  Point optimize(const Objective& objective, bool minimize, double bound1, double bound2, double start) const;

  // The better of two points; ties keep p.
  static const Point& best(bool minimize, const Point& p, const Point& q);

  // Bit patterns at most one unit in the last place apart (+0 and -0 are
  // neighbours).
  static bool equalWithinOneUlp(double x, double y);

  int32_t maxIterations;  // 0 or less: no limit
  double relativeTolerance;
  double absoluteTolerance;
};

#endif
