/*
 * Runs the two per-range steps of region calling: filling the read-by-haplotype likelihood matrix,
 * then using it to realign each read through its best haplotype. The matrix must be complete for a
 * range of reads before that range is realigned. Realignment writes just the entries of its own
 * range, so disjoint ranges share no output slot.
 */
#include "algo/vcall/ReadRealignment.h"

#include <cmath>
#include <cstdio>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SWPairwiseAlignment.h"
#include "base/Profile.h"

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
                      int debugLevel) {
  static ProfileCounter* counter = getProfileCounter("realign");
  ProfileTimer timer(counter);
  const size_t n = haplotypes.size();
  if (n == 0) return;
  SMITHWATERMAN::SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
  CigarArray swCigar, composed, leftAligned;
  for (uint32_t z = first; z < end; ++z) {
    const double* row = matrix + size_t(z) * n;
    // A NaN in the first column marks the whole row as unusable; the clip then keeps its read and
    // alignment.
    if (std::isnan(row[0])) continue;
    size_t best = 0;
    // The strict comparison gives ties to the lowest index: a row of -7, -3, -3 picks haplotype 1.
    for (size_t h = 1; h < n; ++h)
      if (row[h] > row[best]) best = h;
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
    // With a haplotype starting at 1000 and a relative offset of 25, the read starts at 1025;
    // against a reference haplotype starting at 990, left-alignment gets offset 35.
    const int64_t start = int64_t(hap.loc.start) + relative;
    leftAlignCigarSequentially(composed, refHaplotype.bases, static_cast<int32_t>(refHaplotype.len), bases, len,
                               static_cast<int32_t>(start - refHaplotype.loc.start), 0, leftAligned, false);
    // A CIGAR that does not cover the clip's bases would write a broken
    // record: such a read keeps the alignment it came with.
    if (cigarQueryLength(swCigar) != len || cigarQueryLength(composed) != len || cigarQueryLength(leftAligned) != len) {
      if (debugLevel & 16)
        std::fprintf(stderr, "realignment of %s skipped: its CIGAR does not cover its %d bases\n", clip.read->name,
                     static_cast<int>(len));
      continue;
    }
    // The new read is built from the clip while that still points to the old one. Afterwards the
    // clip only borrows it, so the entry in realigned must outlive the clip's use.
    realigned[z].reset(new RealignedRead(clip, static_cast<uint32_t>(start), leftAligned, static_cast<int32_t>(best), true));
    clip.read = realigned[z].get();
  }
}
