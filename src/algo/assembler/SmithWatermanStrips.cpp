/*
 * Sizes the eight-lane fill's work area and keeps its process-wide switch, which can be on only
 * where AVX2 was detected.
 */
#include "algo/assembler/SmithWatermanStrips.h"

namespace SMITHWATERMAN {
namespace stripfill {
namespace {

bool detectAvx2() {
  __builtin_cpu_init();  // may run before the run-time library's own constructor
  return __builtin_cpu_supports("avx2");
}
const bool kHasAvx2 = detectAvx2();
// Must stay below kHasAvx2, which is initialised first.
bool useStrips = kHasAvx2;

}  // namespace

uint64_t areaWords(int32_t refLength, int32_t readLength) {
  const uint64_t steps = uint64_t(readLength) + 7;
  const uint64_t strips = (uint64_t(refLength) + 7) / 8;
  const uint64_t side = (steps + 8) * 8;
  // Two matrices, five side arrays, the padded read, 8 words for alignment: lengths 9 and 10 give
  // 544 + 1000 + 7 + 8 = 1559.
  return 2 * strips * steps * 8 + 5 * side + (uint64_t(readLength) + 16 + 3) / 4 + 8;
}

bool available() { return kHasAvx2; }

bool setEnabled(bool on) {
  const bool previous = useStrips;
  useStrips = on && kHasAvx2;
  return previous;
}

bool enabled() { return useStrips; }

}  // namespace stripfill
}  // namespace SMITHWATERMAN
