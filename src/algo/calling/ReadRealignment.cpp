/*
 * Computes the matrix of clip by haplotype likelihoods, and moves clips onto the alignment of
 * their best haplotype. fillReadLikelihoods builds the pair-HMM inputs in clip order and has
 * runRowChunks call computeLikelihoodChunk on row ranges; realignReadChunk reads the finished
 * rows. Row z belongs to clips[z] and realigned[z] throughout, which lets separate ranges run at
 * once without locks. Realigning changes a clip's read and its offsets, so the likelihoods must be
 * computed first.
 */
#include "algo/calling/ReadRealignment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SWPairwiseAlignment.h"
#include "base/Profile.h"
#include "base/coop.h"

void computeLikelihoodChunk(const PairHMM& hmm, const std::vector<PairHMMRead>& reads,
                            const std::vector<PairHMMHaplotype>& haplotypes, double* matrix, uint32_t first,
                            uint32_t end, int32_t dump) {
  static ProfileCounter* counter = getProfileCounter("pairhmm");
  ProfileTimer timer(counter);
  computeLikelihoods(hmm, reads, haplotypes, matrix, first, end, dump);
}

void realignReadChunk(const std::vector<std::unique_ptr<Haplotype>>& haplotypes, const double* matrix,
                      const Haplotype& refHaplotype, std::vector<ReadClip>& clips,
                      std::vector<std::unique_ptr<RealignedRead>>& realigned, uint32_t first, uint32_t end,
                      int debugLevel, std::vector<std::unique_ptr<RealignedRead>>* spare) {
  static ProfileCounter* counter = getProfileCounter("realign");
  ProfileTimer timer(counter);
  const size_t n = haplotypes.size();
  // Without haplotypes a row has no first cell to test below.
  if (n == 0) return;
  SMITHWATERMAN::SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
  CigarArray swCigar, composed, leftAligned;
  for (uint32_t z = first; z < end; ++z) {
    const double* row = matrix + size_t(z) * n;
    if (std::isnan(row[0])) continue;
    size_t best = 0;
    for (size_t h = 1; h < n; ++h)
      if (row[h] > row[best]) best = h;
    // When even the best cell is minus infinity, no haplotype explains the read and there is
    // nothing to choose between.
    if (row[best] == -INFINITY) continue;
    ReadClip& clip = clips[z];
    const Haplotype& hap = *haplotypes[best];
    const char* bases = clip.read->bases() + clip.soff;
    const int32_t len = clip.eoff - clip.soff;
    swCigar.clear();
    SMITHWATERMAN::SWAlignmentResult result;
    result.cigar = &swCigar;
    aligner.align(result, hap.bases, static_cast<int32_t>(hap.len), bases, len, SMITHWATERMAN::kHaplotypeScores);
    if (result.alignmentOffset < 0) continue;
    const int32_t relative = composeCigar(swCigar, hap.cigar, composed, result.alignmentOffset);
    // Two origins are in play: relative counts from the haplotype's start, while left-aligning
    // needs the offset into the reference haplotype's bases. With a haplotype at 900, relative 120
    // and a reference haplotype at 850, start is 1020 and the offset passed is 170.
    const int64_t start = int64_t(hap.loc.start) + relative;
    leftAlignCigarSequentially(composed, refHaplotype.bases, static_cast<int32_t>(refHaplotype.len), bases, len,
                               static_cast<int32_t>(start - refHaplotype.loc.start), 0, leftAligned, false);
    // A CIGAR that does not cover the clip's bases would write a broken
    // record: such a read keeps the alignment it came with.
    if (cigarQueryLength(swCigar) != len || cigarQueryLength(composed) != len || cigarQueryLength(leftAligned) != len) {
      // The length check itself applies at every debug level; bit 16 only adds the message.
      if (debugLevel & 16)
        std::fprintf(stderr, "realignment of %s skipped: its CIGAR does not cover its %d bases\n", clip.read->name,
                     static_cast<int>(len));
      continue;
    }
    if (spare && z < spare->size() && (*spare)[z]) {
      // Moving the object out leaves slot z of spare empty, and assign then overwrites its
      // previous contents.
      realigned[z] = std::move((*spare)[z]);
      realigned[z]->assign(clip, static_cast<uint32_t>(start), leftAligned, static_cast<int32_t>(best), true);
    } else {
      realigned[z].reset(new RealignedRead(clip, static_cast<uint32_t>(start), leftAligned, static_cast<int32_t>(best), true));
    }
    // Must come after the RealignedRead is built, which still needs the original read through
    // clip.read. From here on the clip borrows from realigned[z], so that entry has to live as
    // long as the clip is used.
    clip.read = realigned[z].get();
  }
}

size_t fillReadLikelihoods(const PairHMM& hmm, const std::vector<ReadClip>& clips,
                           const std::vector<std::unique_ptr<Haplotype>>& haplotypes, thread_coop* pool,
                           int64_t chunkCells, int debugLevel, const Interval& region, ReadLikelihoodInputs& inputs,
                           double* matrix) {
  const size_t rows = clips.size(), n = haplotypes.size();
  // Mate-overlap adjusted qualities live in one buffer, filled first.
  size_t total = 0;
  // The buffer gets its full size before any pointer into it is taken; growing it in the loop
  // below could move it and leave earlier adjusted pointers dangling.
  for (const ReadClip& c : clips)
    if (c.mate && c.eoff > c.soff) total += static_cast<size_t>(c.eoff - c.soff);
  inputs.adjustedQuals.resize(total);
  inputs.reads.clear();
  size_t used = 0;
  for (const ReadClip& c : clips) {
    const uint8_t* adjusted = nullptr;
    // This condition has to match the one in the sizing loop, or used would run past the buffer.
    // Clips without a mate, or with no bases, pass a null pointer.
    if (c.mate && c.eoff > c.soff) {
      adjusted = c.overlapAdjustedQuals(inputs.adjustedQuals.data() + used);
      used += static_cast<size_t>(c.eoff - c.soff);
    }
    // Clips are never skipped here, since an entry's position is its matrix row.
    inputs.reads.push_back(makePairHMMRead(*c.read, c.soff, c.eoff, c.sloc, c.eloc, adjusted));
  }
  inputs.haplotypes.clear();
  for (const auto& h : haplotypes)
    inputs.haplotypes.push_back({h->bases, static_cast<int32_t>(h->len), h->isRef ? 1 : 0});
  const int32_t dump = (debugLevel & 8) ? -1 : 0;
  std::function<void(size_t)> trace;
  if (debugLevel & 8)
    trace = [&](size_t tasks) {
      std::fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", region.contig, region.begin, region.end,
                   static_cast<unsigned long>(rows), static_cast<unsigned long>(n), static_cast<unsigned long>(tasks));
    };
  return runRowChunks(
      pool, rows, n, chunkCells,
      [&hmm, &inputs, matrix, dump](uint32_t first, uint32_t end) {
        computeLikelihoodChunk(hmm, inputs.reads, inputs.haplotypes, matrix, first, end, dump);
      },
      trace);
}

size_t runRowChunks(thread_coop* pool, size_t rows, size_t columns, int64_t chunkCells,
                    const std::function<void(uint32_t, uint32_t)>& body,
                    const std::function<void(size_t)>& afterSplit) {
  // Zero rows also end up here, as any positive chunkCells reaches a product of 0; body then runs
  // once on an empty range. The test for zero columns protects the division below.
  if (chunkCells <= 0 || static_cast<size_t>(chunkCells) >= rows * columns || !pool || columns == 0) {
    body(0, static_cast<uint32_t>(rows));
    return 0;
  }
  // Rounded up so that a chunk holds at least one row. With chunkCells 1000 and 300 columns a
  // chunk is 4 rows, and 10 rows become the ranges 0-4, 4-8 and 8-10.
  const size_t chunk = (static_cast<size_t>(chunkCells) + columns - 1) / columns;
  std::vector<std::future<void>> futures;
  for (size_t first = 0; first < rows; first += chunk) {
    const uint32_t a = static_cast<uint32_t>(first), b = static_cast<uint32_t>(std::min(rows, first + chunk));
    // The bounds are captured by value because they change with each turn of the loop; body is
    // captured by reference and must stay alive until waitAll returns.
    futures.push_back(pool->submit([&body, a, b] { body(a, b); }));
  }
  if (afterSplit) afterSplit(futures.size());
  pool->waitAll(futures.begin(), futures.end());
  return futures.size();
}
