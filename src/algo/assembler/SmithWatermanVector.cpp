/*
 * Scores a read against a reference with affine gaps, then reads the CIGAR back out of the
 * finished score matrices. alignInArea lays out H, E, F and a query profile in the caller's
 * buffer, sets the borders, lets one of three row kernels fill the rest, and walks back from the
 * cell findTracebackStart picks. Fill and traceback have to score a base pair identically, because
 * the walk finds its moves by testing scores for equality.
 */
#include "algo/assembler/SmithWatermanVector.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/SmithWatermanVectorRows.h"

namespace SMITHWATERMAN {
namespace vectorfill {
namespace {

// Profile row of each reference character: A 0, C 1, G 2, T 3, anything
// else the N row 4.
struct ProfileIndex {
  uint8_t row[256];
  ProfileIndex() {
    std::memset(row, 4, sizeof row);
    row['A'] = 0;
    row['C'] = 1;
    row['G'] = 2;
    row['T'] = 3;
  }
};
const ProfileIndex kProfileIndex;
const char kProfileBases[5] = {'A', 'C', 'G', 'T', 'N'};

// Folds a reference character as the profile lookup does, so 'R' or 'a' becomes 'N'; otherwise the
// traceback's diagonal test would disagree with the filled scores.
inline char referenceClass(char c) { return kProfileBases[kProfileIndex.row[static_cast<uint8_t>(c)]]; }

// Column 0 plus the read, in whole groups of eight: 7 bases give 8 words, 8 bases give 16.
inline int64_t rowWidth(int32_t readLength) { return (int64_t(readLength) + 1 + 7) / 8 * 8; }

// SSE2 has no signed 32-bit max.
inline __m128i max32(__m128i a, __m128i b) {
  __m128i gt = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

bool detectSse41() {
  __builtin_cpu_init();  // may run before the run-time library's own constructor
  return __builtin_cpu_supports("sse4.1");
}
// Must stay ahead of kUseAvx2, whose query relies on the __builtin_cpu_init call made here.
const bool kUseSse41 = detectSse41();
const bool kUseAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

bool fillKernelAvailable(FillKernel kernel) {
  switch (kernel) {
    case FillKernel::kSse41: return kUseSse41;
    case FillKernel::kAvx2: return kUseAvx2;
    default: return true;
  }
}

uint64_t areaWords(int32_t refLength, int32_t readLength) {
  uint64_t w = static_cast<uint64_t>(rowWidth(readLength));
  return ((static_cast<uint64_t>(refLength) + 1) * 3 + 5) * w + 8;
}

void alignInArea(int32_t* area, SWAlignmentResult& result, const char* reference, int32_t refLength,
                 const char* read, int32_t readLength, const SWParameters& params, int32_t strategy,
                 FillKernel kernel) {
  const int64_t R = refLength;
  const int64_t Q = readLength;
  const int64_t W = rowWidth(readLength);
  // W is a multiple of eight words, so aligning the start to 32 bytes aligns every matrix row too,
  // as the kernels' aligned loads and stores require.
  int32_t* base = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(area) + 31) & ~uintptr_t(31));
  int32_t* H = base;
  int32_t* E = H + (R + 1) * W;
  int32_t* F = E + (R + 1) * W;
  int32_t* profile = F + (R + 1) * W;

  const int32_t open = params.gapOpen;
  const int32_t ext = params.gapExtend;

  // 1. Borders.
  std::memset(H, 0, sizeof(int32_t) * W);
  for (int64_t i = 1; i <= R; ++i) H[i * W] = 0;
  // 2. Query profile.
  for (int b = 0; b < 5; ++b) {
    int32_t* row = profile + b * W;
    // Entry j scores read base j, which belongs to column j + 1; the kernels shift the diagonal
    // sums up one lane to make up for it.
    for (int64_t j = 0; j < Q; ++j) row[j] = read[j] == kProfileBases[b] ? params.match : params.mismatch;
    for (int64_t j = Q; j < W; ++j) row[j] = 0;
  }
  // 3. Gap-scored borders of the anchored strategies.
  if (strategy == ANCHOR_BOTH || strategy == ANCHOR_START) {
    H[1] = open;
    for (int64_t j = 2; j <= Q; ++j) H[j] = H[j - 1] + ext;
    H[W] = open;
    for (int64_t i = 2; i <= R; ++i) H[i * W] = H[(i - 1) * W] + ext;
  }
  // 4. No vertical gap ends in row 0.
  for (int64_t j = 0; j < W; ++j) E[j] = kUnreachableScore;

  // 5. Rows, with the fastest kernel the processor runs.
  if (kernel == FillKernel::kBest) kernel = kUseAvx2 ? FillKernel::kAvx2 : kUseSse41 ? FillKernel::kSse41 : FillKernel::kSse2;
  if (kernel == FillKernel::kAvx2)
    fillRowsAvx2(H, E, F, profile, kProfileIndex.row, reference, R, W, open, ext);
  else if (kernel == FillKernel::kSse41)
    fillRowsSse41(H, E, F, profile, kProfileIndex.row, reference, R, W, open, ext);
  else
    fillRows<max32>(H, E, F, profile, kProfileIndex.row, reference, R, W, open, ext);

  // Traceback. End cell and trailing overhang t.
  const TracebackStart start = findTracebackStart(H, W, R, Q, strategy);
  const int64_t bi = start.i, bj = start.j, t = start.t;
  result.score = start.score;
  result.bestRow = static_cast<int32_t>(bi);
  result.bestColumn = static_cast<int32_t>(bj);

  const bool clipEnds = strategy == SOFTCLIP;
  if (clipEnds) appendCigarRun(*result.cigar, 3, t);
  CigarRunBuilder runs(*result.cigar, clipEnds ? 0 : t);
  int64_t i = bi, j = bj;
  // The body runs at least once, so a start cell on a border still records its gap.
  do {
    if (j == 0) {
      runs.step(2, i);
      i = 0;
    } else if (i == 0) {
      runs.step(1, j);
      j = 0;
    } else {
      const int32_t h = H[i * W + j];
      const int32_t s = referenceClass(reference[i - 1]) == read[j - 1] ? params.match : params.mismatch;
      // H is the largest of three terms, so a cell that fits neither the diagonal nor F comes from
      // E. Ties go to the diagonal, then to F.
      if (H[(i - 1) * W + j - 1] + s == h) {
        runs.step(0, 1);
        --i;
        --j;
      } else if (h == F[i * W + j]) {
        const int32_t* fRow = F + i * W;
        int64_t L = 1;
        // With ext -6 and a gap whose F values run -50, -56, -62 up to column j, this test sets L
        // to 2 and the loop raises it to 3.
        if (j >= 2 && h - ext == fRow[j - 1]) {
          L = 2;
          while (j - L >= 1 && fRow[j - L] == fRow[j - L + 1] - ext) ++L;
        }
        runs.step(1, L);
        j -= L;
      } else {
        int64_t L = 1;
        if (i >= 2 && h - ext == E[(i - 1) * W + j]) {
          L = 2;
          while (i - L >= 1 && E[(i - L) * W + j] == E[(i - L + 1) * W + j] - ext) ++L;
        }
        runs.step(2, L);
        i -= L;
      }
    }
  } while (i >= 1 && j >= 1);

  finishTraceback(result, runs, clipEnds, strategy, i, j);
}

}  // namespace vectorfill
}  // namespace SMITHWATERMAN
