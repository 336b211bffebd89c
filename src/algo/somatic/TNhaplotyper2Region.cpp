/*
 * Holds the read-level and site-level steps of region calling as functions over their arguments.
 * Reads are cut into clips and linked by name, and addReadEvidence gives the locus counts that
 * locusActivity judges. At a candidate position, buildSiteAlleles brings the alleles to one
 * reference length, downsampleSite thins each sample and removeOverlappingMates then settles
 * overlapping pairs. Those last two work through bits in a shared status vector, the second asking
 * for the bit the first has set. Clips, likelihood rows, status and mates all use the same index,
 * so none may be reordered alone.
 */
#include "algo/somatic/TNhaplotyper2Region.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SWPairwiseAlignment.h"
#include "algo/genotype/Invariant.h"
#include "base/NumericUtils.h"
#include "base/Profile.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

namespace {

// Bits of the SAM FLAG field, tested against Read::flag.
constexpr uint16_t kPaired = 0x1;
constexpr uint16_t kUnmapped = 0x4;
constexpr uint16_t kMateUnmapped = 0x8;
constexpr uint16_t kReverse = 0x10;
constexpr uint16_t kMateReverse = 0x20;

// Compared with a strict greater-than: a mismatch of quality 6 adds depth but no alternate
// evidence, while one of quality 7 adds both.
constexpr int kMinEvidenceQual = 6;
constexpr int kClipEdgeQual = 30;

int indelQual(uint32_t len) { return static_cast<int>(10 * len + 20); }

// Wrapping signed 32-bit arithmetic of the read selection.
int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

namespace tnhaplotyper2 {

// Starts from the whole read and narrows it only for a mapped pair on opposite strands whose isize
// is neither 0 nor above 100. A forward read over [1000, 1100) with isize 80 and its mate at 1020
// ends at 1080; a reverse read over the same range with isize -80 and its mate at 1020 begins at
// 1020. The limits can only move inwards.
void evidenceWindow(const Read& read, uint32_t& begin, uint32_t& end) {
  begin = read.start;
  end = read.end;
  const int32_t isize = read.isize;
  if (isize == 0 || isize > 100) return;
  if (!(read.flag & kPaired) || (read.flag & kUnmapped) || (read.flag & kMateUnmapped)) return;
  const bool reverse = (read.flag & kReverse) != 0, mateReverse = (read.flag & kMateReverse) != 0;
  if (reverse == mateReverse) return;
  if (reverse) {
    if (int64_t(read.mateStart) + 1 < int64_t(read.end) && read.mateStart > begin) begin = read.mateStart;
  } else if (int64_t(read.mateStart) + isize >= int64_t(read.start)) {
    const uint32_t e = read.start + static_cast<uint32_t>(std::abs(isize));
    if (e < end) end = e;
  }
}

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
    // A block starting exactly at to is still walked, since an indel there belongs to the base
    // before it; a match there yields an empty loop.
    if (blk.refBegin > to) break;
    if (blk.refEnd <= from) {
      previous = kind;
      continue;
    }
    const int64_t t = int64_t(blk.refBegin) - from;
    const uint32_t opLength = cigarLength(read.cigar[blk.index - 1]);
    if (kind == BLOCK_DELETION || kind == BLOCK_INSERTION) {
      const int q = indelQual(opLength);
      if (t > 0 && previous == BLOCK_MATCH && uint32_t(t - 1) < to - from) {
        loci[t - 1].altCount += 1;
        loci[t - 1].altQualSum += q;
      }
      if (kind == BLOCK_DELETION) {
        // The deletion may reach past either end of the range, so its loci are cut to [from, to)
        // before indexing.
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
        if (last && (blk.nextKind == BLOCK_INSERTION || blk.nextKind == BLOCK_DELETION)) continue;
        // The test of readEnd against the read length comes before the quality lookup past the
        // block, and the one of readBegin > 0 does the same below. A base beside a clip counts 30
        // once, whatever its own quality, and the continue keeps a mismatch on it from counting
        // again.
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
      checkInvariant(false, "TNhaplotyper2Region.cpp", __func__, "a.type == Read::SNP");
    }
    previous = kind;
  }
}

// The output arguments are written only when the function returns true. The first block holding
// the locus decides; on a false return the caller's values are as they were.
bool pileupEntry(const Read& read, uint32_t locus, char ref, char& base, int& quality, char& code) {
  uint32_t wb, we;
  evidenceWindow(read, wb, we);
  if (wb >= we || locus < wb || locus >= we) return false;
  AlignmentBlock blk;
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

// Returns a single bit, that of the first failed check, so a locus rejected for low LOD says
// nothing about the normal or the panels. With a normal the germline resource is not consulted,
// even if the callback is set.
int locusActivity(bool inInterval, const LocusEvidence& tumor, const LocusEvidence& normal,
                  const LocusActivityRules& rules, FILE* trace, int shown) {
  if (!inInterval) return kLocusOutsideInterval;
  if (tumor.depth == 0) return kLocusNoTumorCoverage;
  const double lod = tumorLocusLod(tumor);
  if (trace)
    std::fprintf(trace, "At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n", shown,
                 tumor.altCount, tumor.depth - tumor.altCount, tumor.altQualSum, lod);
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

// Rises with the quality sum and falls as reads without the alternate pile up. With depth 10 and
// three alternates of quality 30 it is 9 + 0.78 + 3.70 - 7.60, about 5.88.
double tumorLocusLod(const LocusEvidence& e) {
  return e.altQualSum / 10.0 + log10Factorial(e.altCount) + log10Factorial(e.depth - e.altCount) -
         log10Factorial(e.depth + 1);
}

// True when at least one haplotype explains the clip within an error allowance that grows with its
// length. For len 120, 0.02 * 120 rounds up to 3 errors and a threshold of -12; a maxErrorPerRead
// of 2 tightens it to -8. NaN cells fail the comparison, and no haplotypes gives false.
bool wellModeled(const double* row, int haplotypes, int len, double maxErrorPerRead) {
  const double errors = std::min(std::ceil(0.02 * len), maxErrorPerRead);
  const double threshold = -4.0 * errors;
  for (int h = 0; h < haplotypes; ++h)
    if (row[h] >= threshold) return true;
  return false;
}

// Aligns the clip to its best haplotype and carries that alignment over to the reference through
// the haplotype's own CIGAR. The caller owns the result and must keep it alive as long as the clip
// is used, because clip.read is redirected to it. A null result leaves the clip untouched.
std::unique_ptr<RealignedRead> realignClip(ReadClip& clip, const double* row,
                                           const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                           const Haplotype& refHaplotype, RealignRules rules) {
  const size_t n = haplotypes.size();
  if (n == 0 || std::isnan(row[0])) return nullptr;
  size_t best = 0;
  // A later haplotype has to lead by more than 0.0001, so near-equal scores keep the earlier one
  // and rounding noise does not change the choice.
  for (size_t h = 1; h < n; ++h)
    if (row[h] > row[best] + 1e-4) best = h;
  if (rules.skipImpossible && row[best] == -std::numeric_limits<double>::infinity()) return nullptr;
  const Haplotype& hap = *haplotypes[best];
  const char* bases = clip.read->bases() + clip.soff;
  const int32_t len = clip.eoff - clip.soff;
  if (len <= 0) return nullptr;
  SMITHWATERMAN::SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
  CigarArray swCigar, composed, cigar;
  SMITHWATERMAN::SWAlignmentResult result;
  result.cigar = &swCigar;
  aligner.align(result, hap.bases, static_cast<int32_t>(hap.len), bases, len, SMITHWATERMAN::kHaplotypeScores);
  if (result.alignmentOffset < 0) return nullptr;
  const int32_t relative = composeCigar(swCigar, hap.cigar, composed, result.alignmentOffset);
  const int64_t start = int64_t(hap.loc.start) + relative;
  int indels = 0;
  for (uint32_t e : composed)
    if (cigarOp(e) == kCigarIns || cigarOp(e) == kCigarDel) ++indels;
  // A single indel is shifted left in the reference haplotype's coordinates, hence start minus its
  // own start; several are shifted only under leftAlignAlways. Otherwise the composed CIGAR is
  // used as it is.
  if (indels == 1 || (rules.leftAlignAlways && indels > 1))
    leftAlignCigarSequentially(composed, refHaplotype.bases, static_cast<int32_t>(refHaplotype.len), bases, len,
                               static_cast<int32_t>(start - refHaplotype.loc.start), 0, cigar, true);
  else
    cigar = composed;
  if (!cigar.empty() && cigarOp(cigar.front()) == kCigarDel) cigar.erase(cigar.begin());
  // A CIGAR that does not cover the clip's bases would write a broken
  // record: such a read keeps the alignment it came with.
  if (cigarQueryLength(swCigar) != len || cigarQueryLength(composed) != len || cigarQueryLength(cigar) != len)
    return nullptr;
  std::unique_ptr<RealignedRead> read(
      new RealignedRead(clip, static_cast<uint32_t>(start), cigar, static_cast<int32_t>(best), false));
  clip.read = read.get();
  return read;
}

// Low when the counts look like one allele or an even pair, since the first term vanishes if one
// allele has everything and the second if two share equally. Counts {10, 6, 1} with total 17 give
// min(7, 5) = 5; {5, 5} with total 10 gives 0. The vector is taken by value because it is sorted
// here.
int scoreAlleleCounts(std::vector<int> counts, int total) {
  std::sort(counts.begin(), counts.end());
  const size_t n = counts.size();
  const int c1 = n >= 1 ? counts[n - 1] : 0;
  const int c2 = n >= 2 ? counts[n - 2] : 0;
  return std::min(total - c1, total - 2 * c2);
}

// Works in three steps: count the reads that clearly support each allele, search for the removal
// that leaves the counts most like a clean genotype, then choose which reads go. Survivors gain
// passBit; ineligible reads are left as they are, so the caller can run it once per sample on the
// same status vector.
void contaminationDownsample(const std::vector<double>& likelihoods, size_t nAllele,
                             const std::vector<char>& onSide, int mask, double fraction, int mode,
                             const std::vector<int>& alleleOrder, int passBit, std::vector<int>& status,
                             DownsampleTrace* trace, double tieTolerance) {
  const size_t nRead = status.size();
  checkInvariant(likelihoods.size() == nRead * nAllele, "TNhaplotyper2Region.cpp", __func__,
                 "(int)readLikelihoods.size() == nRead * nAllele");
  auto eligible = [&](size_t r) { return (status[r] & mask) == mask && onSide[r]; };
  std::vector<int> best(nRead, -1), counts(nAllele, 0);
  int valid = 0;
  for (size_t r = 0; r < nRead; ++r) {
    if (!eligible(r)) continue;
    const double* row = likelihoods.data() + r * nAllele;
    size_t b = 0;
    // No runner-up yet; with one allele it stays -1 and no read counts as valid. For a row of -3,
    // -1, -1.1 the best is column 1 and the runner-up column 2, and a lead of 0.1 is too small to
    // count.
    long s = -1;
    for (size_t a = 1; a < nAllele; ++a) {
      if (row[a] > row[b] + tieTolerance) {
        s = static_cast<long>(b);
        b = a;
      } else if (s < 0 || row[a] > row[s] + tieTolerance) {
        s = static_cast<long>(a);
      }
    }
    if (s >= 0 && row[b] - row[s] > 0.2) {
      best[r] = static_cast<int>(b);
      ++counts[b];
      ++valid;
    }
  }
  // Truncated towards zero: 24 valid reads at 0.1 give 2, and 9 give none, in which case the
  // target stays equal to the counts.
  const int remove = static_cast<int>(valid * fraction);
  std::vector<int> target = counts;
  if (remove > 0) {
    int score = scoreAlleleCounts(counts, valid);
    std::vector<int> candidate;
    // Tries taking the whole amount from one allele or half from each of two. Counts {20, 4} with
    // 2 to remove start at score 4; one from each gives {19, 3} and score 3, and two from the
    // second give {20, 2} and score 2, which wins. An allele is not lowered below zero, and an odd
    // amount of 5 split over two takes 2 from each.
    for (int a : alleleOrder) {
      for (int b : alleleOrder) {
        candidate = counts;
        int removed = 0;
        auto lower = [&](int k, int by) {
          const int d = std::min(candidate[k], by);
          candidate[k] -= d;
          removed += d;
        };
        if (a == b) {
          lower(a, remove);
        } else {
          lower(a, remove / 2);
          lower(b, remove / 2);
        }
        const int s = scoreAlleleCounts(candidate, valid - removed);
        // Strictly lower, so the first of equal candidates stays and the result depends on the
        // order in alleleOrder.
        if (s < score) {
          score = s;
          target = candidate;
        }
      }
    }
  }
  std::vector<int> toRemove(nAllele);
  for (size_t a = 0; a < nAllele; ++a) toRemove[a] = counts[a] - target[a];
  if (trace) {
    trace->best = best;
    trace->counts = counts;
    trace->target = target;
    trace->valid = valid;
    trace->toRemove = remove;
  }
  if (mode != 0) {
    std::vector<int32_t> remaining(counts.begin(), counts.end()), state(nAllele);
    // The sequence is seeded from the counts alone, so equal input drops the same reads on each
    // run. Changing the constants or the order of reads changes which ones go.
    for (size_t a = 0; a < nAllele; ++a) state[a] = wrap(int64_t(counts[a]) * 32719 + toRemove[a]);
    for (size_t r = 0; r < nRead; ++r) {
      if (!eligible(r)) continue;
      const int a = best[r];
      bool keep = true;
      if (a >= 0) {
        if (toRemove[a] < 1) {
          --remaining[a];
        } else {
          const int32_t x = wrap(wrap(int64_t(state[a]) * 32719) + int64_t(32722));
          // Draws below the number of this allele's reads still to come, counting this one, and
          // drops the read if the draw is under the number still to remove. With 2 left and 2 to
          // remove every draw drops, so the quota is met exactly.
          state[a] = (x % 32749) % remaining[a];
          if (state[a] < toRemove[a]) {
            keep = false;
            --toRemove[a];
          }
          --remaining[a];
        }
      }
      // Reads without a clear best allele have a = -1 and pass in either mode.
      if (keep) status[r] |= passBit;
    }
  } else {
    // Mode 0 drops the first reads of each allele in index order until its quota is used up.
    for (size_t r = 0; r < nRead; ++r) {
      if (!eligible(r)) continue;
      const int a = best[r];
      if (a >= 0 && toRemove[a] > 0) {
        --toRemove[a];
        continue;
      }
      status[r] |= passBit;
    }
  }
}

// The start is stored 0-based and printed 1-based, followed by the clip's length in read bases.
void printClipLine(FILE* out, size_t i, const ReadClip& clip, bool withSide, bool tumor) {
  std::fprintf(out, "R%d %s\t%u\t%d\t%s", static_cast<int>(i), clip.read->name, clip.sloc + 1, clip.eoff - clip.soff,
               cigarToString(clip.read).c_str());
  if (withSide) std::fprintf(out, "\t%c", tumor ? 'T' : 'N');
  std::fputc('\n', out);
}

void downsampleSite(const std::vector<double>& likelihoods, const std::vector<std::pair<std::string, int>>& names,
                    const std::vector<ReadClip>& clips, const std::vector<char>& isTumor,
                    const SiteDownsampling& how, std::vector<int>& status) {
  const size_t nAllele = names.size();
  std::vector<int> order;
  // Column numbers in the order of names. If the names run reference, A, T and T holds column 1,
  // the order is 0, 2, 1, and ties in the search are settled that way instead of by column.
  for (const auto& name : names) order.push_back(name.second);
  std::vector<char> isNormal(isTumor.size());
  for (size_t z = 0; z < isNormal.size(); ++z) isNormal[z] = !isTumor[z];
  const struct {
    const std::vector<char>* side;
    double fraction;
    const std::string* name;
  } sides[] = {{&isNormal, how.normalFraction, &how.normalName}, {&isTumor, how.tumorFraction, &how.tumorName}};
  FILE* out = how.trace;
  for (const auto& s : sides) {
    // Written as a negation so that NaN also lands here. Without a fraction each eligible clip
    // still has to gain passBit, or later steps would ignore the sample.
    if (!(s.fraction > 0)) {
      for (size_t z = 0; z < status.size(); ++z)
        if ((*s.side)[z] && (status[z] & how.mask) == how.mask) status[z] |= how.passBit;
      continue;
    }
    DownsampleTrace trace;
    contaminationDownsample(likelihoods, nAllele, *s.side, how.mask, s.fraction, how.mode, order, how.passBit, status,
                            out ? &trace : nullptr, how.tieTolerance);
    if (!out) continue;
    std::fprintf(out, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n", s.name->c_str(), s.fraction,
                 static_cast<int>(nAllele));
    for (const auto& name : names) {
      std::fprintf(out, "reads for allele %s%s", name.first.c_str(), name.second == 0 ? "*\n" : "\n");
      for (size_t z = 0; z < trace.best.size(); ++z)
        if (trace.best[z] == name.second) printClipLine(out, z, clips[z], false);
    }
    std::fprintf(out, "totalValidRead %d numReadsToRemove %d\n", trace.valid, trace.toRemove);
    if (how.listOrderTable && trace.toRemove <= 0) continue;
    std::fputs("Allele:", out);
    for (const auto& name : names) std::fprintf(out, "\t%s%s", name.first.c_str(), name.second ? "" : "*");
    std::fputs("\ncounts:", out);
    for (size_t k = 0; k < nAllele; ++k)
      std::fprintf(out, "\t%d", trace.counts[how.listOrderTable ? names[k].second : static_cast<int>(k)]);
    std::fputs("\ntarget:", out);
    for (size_t k = 0; k < nAllele; ++k)
      std::fprintf(out, "\t%d", trace.target[how.listOrderTable ? names[k].second : static_cast<int>(k)]);
    std::fputc('\n', out);
  }
  if (!out) return;
  std::fputs("read filtered by contamination downsample\n", out);
  for (size_t z = 0; z < status.size(); ++z)
    if ((status[z] & how.mask) == how.mask && !(status[z] & how.passBit))
      printClipLine(out, z, clips[z], true, isTumor[z]);
}

// Visits clips in index order and compares each one with an earlier clip of its name. Both lose
// overlapBit if they support different alleles; if they agree, the higher likelihood stays, and on
// a tie the later clip. With isTumor given, a disagreeing normal pair keeps one clip instead, the
// earlier if it supports an alternate, else the later.
void removeOverlappingMates(uint32_t pos, const std::vector<ReadClip>& clips, const std::vector<double>& likelihoods,
                            size_t nAllele, int downsampleBit, int overlapBit, std::vector<int>& mates,
                            std::vector<int>& status, MateOverlapRules rules) {
  const size_t n = clips.size();
  // Keeps only links pointing backwards, which frees the first clip's slot to record who has been
  // seen. For clips 3 and 8, mates[3] becomes -1 and mates[8] stays 3; visiting 3 stores 3 there,
  // and 8 then finds its partner through it.
  for (size_t i = 0; i < n; ++i)
    if (mates[i] >= static_cast<int>(i)) mates[i] = -1;
  auto bestOf = [&](size_t r) {
    const double* row = likelihoods.data() + r * nAllele;
    size_t b = 0;
    for (size_t a = 1; a < nAllele; ++a)
      if (row[a] > row[b] + rules.tieTolerance) b = a;
    return b;
  };
  auto covers = [&](size_t r) { return clips[r].sloc <= pos && pos < clips[r].eloc; };
  for (size_t e = 0; e < n; ++e) {
    if (!(status[e] & downsampleBit)) continue;
    status[e] |= overlapBit;
    checkInvariant(!std::isnan(likelihoods[e * nAllele]), "TNhaplotyper2Region.cpp", __func__, "!std::isnan(*t)");
    const int i = mates[e];
    if (i < 0) {
      mates[e] = static_cast<int>(e);
      continue;
    }
    if (mates[i] < 0) {
      mates[i] = static_cast<int>(e);
      continue;
    }
    const size_t c = static_cast<size_t>(mates[i]);
    // Both keep their bit unless both passed the downsampling and cover pos, with eloc exclusive.
    if (!(status[c] & downsampleBit) || !covers(e) || !covers(c)) continue;
    const size_t be = bestOf(e), bc = bestOf(c);
    if (be != bc && rules.isTumor && !(*rules.isTumor)[e]) {
      status[bc != 0 ? e : c] &= ~overlapBit;
    } else if (be != bc) {
      status[e] &= ~overlapBit;
      status[c] &= ~overlapBit;
    } else if (likelihoods[c * nAllele + bc] > likelihoods[e * nAllele + be]) {
      status[e] &= ~overlapBit;
    } else {
      status[c] &= ~overlapBit;
    }
  }
  // Turns the links back into mutual ones so that the vector can serve the next site. A clip
  // without a partner may stay linked to itself, which the opening loop resets.
  for (size_t j = 0; j < n; ++j)
    if (mates[j] >= 0) mates[static_cast<size_t>(mates[j])] = static_cast<int>(j);
}

// Room needed by buildSiteAlleles, under the same condition it uses to write text: with a longest
// reference of 3, an entry of reference length 1 and alternate length 2 takes 4 bytes. It has to
// run before that function, which changes the alternates' lengths.
size_t alleleBufferSize(const VarMap& map, uint32_t begin, uint32_t end) {
  size_t size = 0;
  for (auto it = map.lower_bound(begin); it != map.end() && it->first < end; ++it) {
    int longest = 0;
    for (const VarEntry& e : it->second) longest = std::max(longest, e.ref.length);
    for (const VarEntry& e : it->second)
      if (e.alt.length > 0 && (e.ref.length < longest || (e.alt.flags & kIndelAlleleFlag)))
        size += static_cast<size_t>(e.alt.length + longest - e.ref.length);
  }
  return size;
}

// Extends every alternate to the longest reference by appending the reference bases it lacks:
// beside a deletion on ACT, A to G becomes GCT. Entries are rewritten in place and point into
// buffer, so the buffer must outlive them, and a second run on the same entries would append
// again. Returns the bytes used.
size_t buildSiteAlleles(std::vector<VarEntry>& entries, int n, char* buffer, size_t room, SiteAlleles& out,
                        bool givenOnly) {
  int refLength = 0;
  for (const VarEntry& e : entries) refLength = std::max(refLength, e.ref.length);
  out.ref = Allele();
  for (const VarEntry& e : entries)
    if (e.ref.length == refLength) {
      out.ref = e.ref;
      break;
    }
  out.refLength = refLength;
  out.alts.clear();
  out.haplotypes.assign(1, std::vector<int>());
  std::vector<char> hasAlt(static_cast<size_t>(std::max(n, 0)), 0);
  size_t used = 0;
  for (VarEntry& e : entries) {
    if (e.alt.length <= 0) continue;
    if (e.index >= 0 && e.index < n) hasAlt[static_cast<size_t>(e.index)] = 1;
    const bool indel = (e.alt.flags & kIndelAlleleFlag) != 0;
    if (e.ref.length < refLength || indel) {
      const int extra = refLength - e.ref.length;
      const size_t size = static_cast<size_t>(e.alt.length + extra);
      checkInvariant(used + size <= room, "TNhaplotyper2Region.cpp", __func__, "alleleBuffer fits");
      char* text = buffer + used;
      text[0] = indel ? e.ref.bases[0] : e.alt.bases[0];
      if (e.alt.length > 1) std::memcpy(text + 1, e.alt.bases + 1, static_cast<size_t>(e.alt.length - 1));
      if (extra > 0) std::memcpy(text + e.alt.length, out.ref.bases + e.ref.length, static_cast<size_t>(extra));
      used += size;
      e.alt = Allele{text, static_cast<int>(size), static_cast<uint32_t>(extra)};
    }
    // Equal texts become one allele. Its haplotypes go to slot k + 1, as slot 0 belongs to the
    // reference.
    size_t k = 0;
    while (k < out.alts.size() &&
           !(out.alts[k].length == e.alt.length &&
             std::memcmp(out.alts[k].bases, e.alt.bases, static_cast<size_t>(e.alt.length)) == 0))
      ++k;
    if (k < out.alts.size()) {
      if (e.index >= 0) out.haplotypes[k + 1].push_back(e.index);
    } else if (givenOnly && e.index >= 0) {
      // Under givenOnly, entries carrying a haplotype can join an allele but not open one, so the
      // given alleles, with a negative index, have to come first.
      continue;
    } else {
      out.alts.push_back(e.alt);
      out.haplotypes.emplace_back();
      if (e.index >= 0) out.haplotypes.back().push_back(e.index);
    }
  }
  // Haplotypes with no alternate at this position count as reference. One whose alternate was
  // skipped by givenOnly was already marked and is not listed.
  for (int h = 0; h < n; ++h)
    if (!hasAlt[static_cast<size_t>(h)]) out.haplotypes[0].push_back(h);
  out.names.clear();
  out.names.emplace_back(std::string(out.ref.bases, static_cast<size_t>(refLength)), 0);
  for (size_t k = 0; k < out.alts.size(); ++k)
    out.names.emplace_back(std::string(out.alts[k].bases, static_cast<size_t>(out.alts[k].length)),
                           static_cast<int>(k + 1));
  // Sorts by text but leaves the reference in front; second still tells each allele's likelihood
  // column.
  std::sort(out.names.begin() + 1, out.names.end());
  return used;
}

// The first clip of a name is remembered and later ones link to it. With a third clip, the first
// one's link moves to that clip while the second still points at the first.
void linkClipsByName(const std::vector<ReadClip>& clips, std::vector<int>& mates) {
  mates.assign(clips.size(), -1);
  std::unordered_map<std::string, int> seen;
  for (size_t i = 0; i < clips.size(); ++i) {
    auto inserted = seen.emplace(clips[i].read->name, static_cast<int>(i));
    if (inserted.second) continue;
    const int j = inserted.first->second;
    mates[i] = j;
    mates[static_cast<size_t>(j)] = static_cast<int>(i);
  }
}

// Both ways hand back clips and mates indexed alike; the base-quality way gets no links from
// makeReadClips, so they are made by name afterwards.
void clipRegionReads(uint32_t begin, uint32_t end, const std::list<Read*>& reads, bool byMinBaseQual,
                     int minBaseQual, std::vector<ReadClip>& clips, std::vector<int>& mates) {
  static ProfileCounter* counter = getProfileCounter("clip_region");
  ProfileTimer timer(counter);
  if (byMinBaseQual) {
    makeReadClips(begin, end, static_cast<uint8_t>(minBaseQual), reads, &clips, CLIP_ADAPTER);
    linkClipsByName(clips, mates);
  } else {
    makeRegionReadClips(begin, end, reads, &clips, &mates);
  }
}

}  // namespace tnhaplotyper2
