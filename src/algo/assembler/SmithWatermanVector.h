#ifndef DRIVER_ALGO_ASSEMBLER_SMITHWATERMANVECTOR_H
#define DRIVER_ALGO_ASSEMBLER_SMITHWATERMANVECTOR_H

// The four-lane vector fill of the aligner and its traceback, which
// recomputes each step from the three score matrices (no move matrix).
// Internal to the aligners.

#include <cstdint>

#include "algo/assembler/SmithWaterman.h"

namespace SMITHWATERMAN {
namespace vectorfill {

// 32-bit words the fill needs for a pair: three (R+1) x W matrices, a
// five-row query profile and room to align the start to 32 bytes, with
// W = Q + 1 rounded up to a multiple of 8. 64-bit arithmetic.
uint64_t areaWords(int32_t refLength, int32_t readLength);

// Row loops: SSE2 (every x86-64 processor), SSE4.1 (its lane maximum in
// one instruction) and AVX2 (eight lanes). kBest picks the widest the
// processor runs.
enum class FillKernel { kBest, kSse2, kSse41, kAvx2 };
bool fillKernelAvailable(FillKernel kernel);

// Fills H, E and F in `area` (at least areaWords words) and writes score,
// best cell, CIGAR and offset into `result`. Reference characters other than
// A, C, G, T score like N in fill and traceback alike: a match only against
// an N in the read.
void alignInArea(int32_t* area, SWAlignmentResult& result, const char* reference, int32_t refLength,
                 const char* read, int32_t readLength, const SWParameters& params, int32_t strategy,
                 FillKernel kernel = FillKernel::kBest);

// The SSE4.1 and AVX2 row loops; call each only where the processor has
// its instructions.
void fillRowsAvx2(int32_t* H, int32_t* E, int32_t* F, const int32_t* profile, const uint8_t* profileRow,
                  const char* reference, int64_t R, int64_t W, int32_t open, int32_t ext);
void fillRowsSse41(int32_t* H, int32_t* E, int32_t* F, const int32_t* profile, const uint8_t* profileRow,
                   const char* reference, int64_t R, int64_t W, int32_t open, int32_t ext);

}  // namespace vectorfill
}  // namespace SMITHWATERMAN

#endif  // DRIVER_ALGO_ASSEMBLER_SMITHWATERMANVECTOR_H
