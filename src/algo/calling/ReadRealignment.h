#ifndef DRIVER_ALGO_CALLING_READREALIGNMENT_H
#define DRIVER_ALGO_CALLING_READREALIGNMENT_H

// The two per-read computations of region calling, as chunk functions over
// a range of clips [first, end) so that large regions can split them into
// pool tasks: the read-by-haplotype likelihood matrix (pair-HMM) and the
// realignment of every read to its most likely haplotype.
//
// Chunks of one kind write disjoint rows of the matrix or disjoint clips and
// read everything else; each makes its own aligner.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/calling/RealignedRead.h"
#include "algo/pairhmm/PairHMM.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Interval.h"

class thread_coop;

// Rows [first, end) of the row-major matrix (one row per read, one column
// per haplotype, log10); rows whose first cell is NaN are left alone. dump
// -1 prints the computations.
void computeLikelihoodChunk(const PairHMM& hmm, const std::vector<PairHMMRead>& reads,
                            const std::vector<PairHMMHaplotype>& haplotypes, double* matrix, uint32_t first,
                            uint32_t end, int32_t dump);

// Runs body over row ranges [first, end) covering [0, rows), rows of
// columns cells each. When chunkCells is positive, below rows x columns and
// there is a pool, the ranges hold ceil(chunkCells / columns) rows (the last
// what is left) and go to pool tasks in order; afterSplit (when set) gets
// their number; the caller helps and waits for every task, then the first
// exception, in range order, is raised. Otherwise body runs once on the
// calling thread over [0, rows). Returns the number of pool tasks.
size_t runRowChunks(thread_coop* pool, size_t rows, size_t columns, int64_t chunkCells,
                    const std::function<void(uint32_t first, uint32_t end)>& body,
                    const std::function<void(size_t tasks)>& afterSplit = nullptr);

// The pair-HMM inputs of fillReadLikelihoods, kept by an engine so that its
// regions reuse the buffers.
struct ReadLikelihoodInputs {
  std::vector<uint8_t> adjustedQuals;  // mate clips' overlap-adjusted qualities, one run per clip
  std::vector<PairHMMRead> reads;
  std::vector<PairHMMHaplotype> haplotypes;
};

// The whole matrix of clips x haplotypes (rows whose first cell is NaN left
// alone), mate clips scored with their overlap-adjusted qualities, in the
// row chunks of runRowChunks. Bit 8 of debugLevel prints the computations
// and the chunk split, naming region. Returns the number of pool tasks.
size_t fillReadLikelihoods(const PairHMM& hmm, const std::vector<ReadClip>& clips,
                           const std::vector<std::unique_ptr<Haplotype>>& haplotypes, thread_coop* pool,
                           int64_t chunkCells, int debugLevel, const Interval& region, ReadLikelihoodInputs& inputs,
                           double* matrix);

// Realigns clips [first, end): each clip whose matrix row is a number goes
// to its best haplotype (the first of equal ones), is aligned to it with
// the SOFTCLIP strategy and {200, -150, -260, -11}, placed on the reference
// through the haplotype's CIGAR and left-aligned against refHaplotype; its
// read is then replaced by a RealignedRead kept in realigned[z]. A clip whose
// alignment fails keeps its read. With bit 16 of debugLevel the read lengths
// of the three CIGARs are checked. spare (may be null) holds reads of
// earlier regions: clip z's RealignedRead is spare[z] made anew where there
// is one, so chunks running at once take different ones.
void realignReadChunk(const std::vector<std::unique_ptr<Haplotype>>& haplotypes, const double* matrix,
                      const Haplotype& refHaplotype, std::vector<ReadClip>& clips,
                      std::vector<std::unique_ptr<RealignedRead>>& realigned, uint32_t first, uint32_t end,
                      int debugLevel, std::vector<std::unique_ptr<RealignedRead>>* spare = nullptr);

#endif  // DRIVER_ALGO_CALLING_READREALIGNMENT_H
