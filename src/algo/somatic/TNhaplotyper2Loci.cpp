/*
 * Turns aligned reads into counts per locus and decides from them which loci are active.
 * addReadEvidence runs read by read and adds into the caller's array, so the array has to start at
 * zero and be complete before locusActivity looks at it. locusActivity takes the tumour and normal
 * counts of one locus, scores the tumour with tumorLocusLod and answers with a status bit.
 * pileupEntry uses the same read window but shows one read at one locus and changes no counts.
 */
#include "algo/somatic/TNhaplotyper2Loci.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/genotype/Invariant.h"
#include "algo/tn/SiteReads.h"
#include "base/NumericUtils.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

namespace {

constexpr int kMinEvidenceQual = 6;
constexpr int kClipEdgeQual = 30;

// Longer indels weigh more: one base gives 30, two give 40 and ten give 120.
int indelQual(uint32_t len) { return static_cast<int>(10 * len + 20); }

}  // namespace

namespace tnhaplotyper2 {

using tn::evidenceWindow;

void addReadEvidence(const Read& read, uint32_t from, uint32_t to, const char* ref, LocusEvidence* loci) {
  uint32_t wb, we;
  evidenceWindow(read, wb, we);
  if (wb >= we) return;
  const char* bases = read.bases();
  const uint8_t* quals = read.quals();
  AlignmentBlock blk;
  initAlignmentBlocks(read, blk, wb, we, BLOCK_MATCH | BLOCK_INSERTION | BLOCK_DELETION);
  uint32_t previous = 0;  // kind of the previous block of the walk
  while (nextAlignmentBlock(read, blk)) {
    const uint32_t kind = blk.kind;
    // Strictly greater, because an indel that begins exactly at to still counts for locus to - 1,
    // the last one of the range.
    if (blk.refBegin > to) break;
    if (blk.refEnd <= from) {
      previous = kind;
      continue;
    }
    const int64_t t = int64_t(blk.refBegin) - from;
    const uint32_t opLength = cigarLength(read.cigar[blk.index - 1]);
    if (kind == BLOCK_DELETION || kind == BLOCK_INSERTION) {
      const int q = indelQual(opLength);
      // With from = 100, a 3-base deletion at 105 has t = 5, so loci[4] gets one alternate
      // observation of quality 50, and loci[5] to loci[7] get the same below, together with depth.
      // The cast and comparison keep t - 1 inside the array.
      if (t > 0 && previous == BLOCK_MATCH && uint32_t(t - 1) < to - from) {
        loci[t - 1].altCount += 1;
        loci[t - 1].altQualSum += q;
      }
      if (kind == BLOCK_DELETION) {
        for (uint32_t p = std::max(blk.refBegin, from); p < std::min(blk.refEnd, to); ++p) {
          LocusEvidence& e = loci[p - from];
          e.depth += 1;
          e.altCount += 1;
          e.altQualSum += q;
        }
      }
    } else if (kind == BLOCK_MATCH) {
      const uint32_t lo = std::max(blk.refBegin, from), hi = std::min(blk.refEnd, to);
      for (uint32_t p = lo; p < hi; ++p) {
        const int32_t r = blk.readBegin + static_cast<int32_t>(p - blk.refBegin);
        const int q = quals[r];
        LocusEvidence& e = loci[p - from];
        e.depth += 1;
        const bool last = p + 1 == blk.refEnd, first = p == blk.refBegin;
        // The base before an indel adds depth here and nothing more; its alternate evidence is
        // left to the indel's own block, so a mismatch on it is not counted on top.
        if (last && (blk.nextKind == BLOCK_INSERTION || blk.nextKind == BLOCK_DELETION)) continue;
        if (last && blk.nextKind == BLOCK_SOFTCLIP && q > kMinEvidenceQual && blk.readEnd < read.len &&
            quals[blk.readEnd] > kMinEvidenceQual) {
          e.altCount += 1;
          e.altQualSum += kClipEdgeQual;
          continue;
        }
        if (first && blk.prevKind == BLOCK_SOFTCLIP && q > kMinEvidenceQual && blk.readBegin > 0 &&
            quals[blk.readBegin - 1] > kMinEvidenceQual) {
          e.altCount += 1;
          e.altQualSum += kClipEdgeQual;
          continue;
        }
        if (bases[r] != ref[p - from] && q > kMinEvidenceQual) {
          e.altCount += 1;
          e.altQualSum += q;
        }
      }
    } else {
      checkInvariant(false, "TNhaplotyper2Loci.cpp", __func__, "a.type == Read::SNP");
    }
    previous = kind;
  }
}

bool pileupEntry(const Read& read, uint32_t locus, char ref, char& base, int& quality, char& code) {
  uint32_t wb, we;
  evidenceWindow(read, wb, we);
  if (wb >= we || locus < wb || locus >= we) return false;
  AlignmentBlock blk;
  // Insertions are not asked for, as they cover no locus; they show up through nextKind on the
  // base before them.
  initAlignmentBlocks(read, blk, wb, we, BLOCK_MATCH | BLOCK_DELETION);
  while (nextAlignmentBlock(read, blk)) {
    if (blk.refBegin > locus) break;
    if (blk.refEnd <= locus) continue;
    if (blk.kind == BLOCK_DELETION) {
      base = 'D';
      quality = 16;
      code = 'N';
      return true;
    }
    const int32_t r = blk.readBegin + static_cast<int32_t>(locus - blk.refBegin);
    base = read.bases()[r];
    quality = read.quals()[r];
    const bool last = locus + 1 == blk.refEnd, first = locus == blk.refBegin;
    const bool edge = (last && (blk.nextKind == BLOCK_INSERTION || blk.nextKind == BLOCK_DELETION ||
                                blk.nextKind == BLOCK_SOFTCLIP)) ||
                      (first && blk.prevKind == BLOCK_SOFTCLIP);
    code = !edge && base == ref ? 'R' : 'N';
    return true;
  }
  return false;
}

int locusActivity(bool inInterval, const LocusEvidence& tumor, const LocusEvidence& normal,
                  const LocusActivityRules& rules, FILE* trace, int shown) {
  if (!inInterval) return kLocusOutsideInterval;
  if (tumor.depth == 0) return kLocusNoTumorCoverage;
  const double lod = tumorLocusLod(tumor);
  if (trace)
    std::fprintf(trace, "At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n", shown,
                 tumor.altCount, tumor.depth - tumor.altCount, tumor.altQualSum, lod);
  // The resource callbacks further down run only for loci that pass this test, which spares the
  // lookups for the loci with little tumour evidence.
  if (lod < rules.minInitTumorLod) {
    if (trace)
      std::fprintf(trace, "Locus %d is not active due to tumorLod(%.6f) < %.6f\n", shown, lod, rules.minInitTumorLod);
    return kLocusLowTumorLod;
  }
  if (rules.hasNormal) {
    if (trace)
      std::fprintf(trace, "At locus %d normalAltCount=%d normalQualSum=%d\n", shown, normal.altCount,
                   normal.altQualSum);
    if (normalShowsEvidence(normal)) {
      if (trace)
        std::fprintf(trace, "Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n",
                     shown, normal.altCount, 0.3 * normal.depth, normal.altQualSum, 100);
      return kLocusNormalEvidence;
    }
  } else if (rules.germlineAfAbove) {
    const double af = rules.germlineAfAbove();
    // NaN is the callback's answer for no frequency above the limit, so any number here is already
    // a reason to reject.
    if (!std::isnan(af)) {
      if (trace)
        std::fprintf(trace, "Locus %d is not active due to germline af %.6f > %.6f \n", shown, af,
                     rules.maxGermlineAf);
      return kLocusGermline;
    }
  }
  if (!rules.callPonSites && rules.inPon && rules.inPon()) {
    if (trace) std::fprintf(trace, "Locus %d is not active due to pon\n", shown);
    return kLocusInPon;
  }
  if (trace) std::fprintf(trace, "Locus %d is active\n", shown);
  return 0;
}

double tumorLocusLod(const LocusEvidence& e) {
  return e.altQualSum / 10.0 + log10Factorial(e.altCount) + log10Factorial(e.depth - e.altCount) -
         log10Factorial(e.depth + 1);
}

}  // namespace tnhaplotyper2
