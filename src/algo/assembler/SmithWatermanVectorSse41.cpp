// The vector fill's row loop built for SSE4.1: the signed lane maximum is
// one instruction instead of four.

#include <smmintrin.h>

#include "algo/assembler/SmithWatermanVector.h"
#include "algo/assembler/SmithWatermanVectorRows.h"

namespace SMITHWATERMAN {
namespace vectorfill {
namespace {

inline __m128i max32Sse41(__m128i a, __m128i b) { return _mm_max_epi32(a, b); }

}  // namespace

void fillRowsSse41(int32_t* H, int32_t* E, int32_t* F, const int32_t* profile, const uint8_t* profileRow,
                   const char* reference, int64_t R, int64_t W, int32_t open, int32_t ext) {
  fillRows<max32Sse41>(H, E, F, profile, profileRow, reference, R, W, open, ext);
}

}  // namespace vectorfill
}  // namespace SMITHWATERMAN
