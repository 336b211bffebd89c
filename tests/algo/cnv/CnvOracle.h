#ifndef DRIVER_TESTS_ALGO_CNV_CNVORACLE_H
#define DRIVER_TESTS_ALGO_CNV_CNVORACLE_H

// Runs the numpy oracles of tests/algo/cnv/oracles with Debian's python3,
// and moves matrices to and from them as whitespace-separated text; edits
// the tables the tests damage.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cnvtest {

// Runs oracles/<script> with args; fails the test (ADD_FAILURE) and returns
// false when it does not exit 0.
bool runOracle(const std::string& script, const std::vector<std::string>& args);

// rows lines of cols values, "%.17g".
void writeMatrix(const std::string& path, int32_t rows, int32_t cols, const std::vector<double>& rowMajor);
// Every number of the file, in order.
std::vector<double> readNumbers(const std::string& path);

// The text of a coverage or tangent table with field (0-based) of the line
// of the target named target set to value.
std::string withTargetField(const std::string& table, const std::string& target, size_t field,
                            const std::string& value);

// A fixed-seed generator whose stream does not depend on the C++ library.
class TestRandom {
 public:
  explicit TestRandom(uint64_t seed) : state_(seed * 2862933555777941757ULL + 3037000493ULL) {}
  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ULL;
  }
  double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
  int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint64_t>(n)); }
  double normal();

 private:
  uint64_t state_;
};

}  // namespace cnvtest

#endif
