/*
 * Turns the reads over one window into het pileup records for a normal and a tumour sample.
 * markTargets flags the window's positions that lie in targets, countWindow tallies bases there,
 * and siteCounts reduces a position's five counters to reference and alternative counts. The
 * normal sample decides which sites are reported. Flags, counters and reference must share one
 * window start, since index k stands for windowBegin + k in all of them.
 */
#include "algo/cnv/HetSiteCounts.h"

#include <algorithm>
#include <cstring>

#include <boost/math/distributions/binomial.hpp>

#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

// Slot 4 collects N and anything else that is not A, C, G or T; siteCounts never treats it as an
// allele.
int baseCounterIndex(char base) {
  switch (base) {
    case 'A':
    case 'a':
      return 0;
    case 'C':
    case 'c':
      return 1;
    case 'G':
    case 'g':
      return 2;
    case 'T':
    case 't':
      return 3;
    default:
      return 4;
  }
}

SiteCounts siteCounts(const uint32_t counters[5], char referenceBase, int32_t minRawReads, bool testHeterozygous,
                      double pThresh) {
  SiteCounts out;
  const int ref = baseCounterIndex(referenceBase);
  // Without a known reference base the reads cannot be split into reference and alternative.
  if (ref == 4) return out;
  const uint64_t d = uint64_t(counters[0]) + counters[1] + counters[2] + counters[3];
  // Slot 4 counts towards the minimum though not towards d: 8 called bases and 2 N pass a minimum
  // of 10. The clamp stops a negative setting from turning into a huge unsigned number.
  if (d + counters[4] < uint64_t(std::max(minRawReads, 0))) return out;
  const int32_t refCount = int32_t(counters[ref]);
  // All other called bases count as alternative: with reference A, counters 17, 2, 12, 0 give 17
  // and 14.
  const int32_t altCount = int32_t(d - counters[ref]);
  if (testHeterozygous) {
    // The major allele among the four bases: an N count above them all is
    // not an allele.
    const uint64_t m = *std::max_element(counters, counters + 4);
    // No called base, or a single allele, cannot be heterozygous.
    if (m == 0 || m == d) return out;
    const boost::math::binomial_distribution<double> binomial(double(d), 0.5);
    // Two-sided test of an even allele split, doubling the lower tail: 9 of 10 reads on one allele
    // give 2 * 11 / 1024, about 0.021. A balanced site can exceed 1, which does no harm in the
    // comparison.
    const double pValue = 2 * boost::math::cdf(binomial, double(d - m));
    if (!(pValue > pThresh)) return out;
  }
  out.refCount = refCount;
  out.altCount = altCount;
  return out;
}

// Expects targets sorted by begin and windows that move forward along the contig, because each
// call resumes at the cursor and stops at the first target beginning at or after the window's end.
bool markTargets(const std::vector<TargetSpan>& targets, uint32_t* cursor, uint32_t windowBegin,
                 uint32_t windowLength, std::vector<bool>& covered) {
  covered.assign(windowLength, false);
  // Computed in 64 bits so that a window near the top of the 32-bit range does not wrap.
  const uint64_t windowEnd = uint64_t(windowBegin) + windowLength;
  bool any = false;
  for (size_t i = *cursor; i < targets.size(); ++i) {
    const TargetSpan& t = targets[i];
    if (t.end <= windowBegin) {
      // Ends before the window: nothing to mark.
    } else if (t.begin < windowEnd) {
      *cursor = uint32_t(i);
      // Offsets within the window: target [950, 1020) in a window starting at 1000 marks 0 to 19.
      const uint64_t from = std::max(t.begin, windowBegin) - windowBegin;
      const uint64_t to = std::min<uint64_t>(t.end, windowEnd) - windowBegin;
      for (uint64_t k = from; k < to; ++k) covered[k] = true;
      any = any || from < to;
    } else {
      break;
    }
    // Once the list is exhausted the cursor rests on the last target, so later calls look at that
    // one alone.
    if (i + 1 == targets.size()) *cursor = uint32_t(i);
  }
  return any;
}

void countWindow(const std::string& contig, uint32_t windowBegin, const char* reference,
                 const std::vector<bool>& covered, const std::vector<const Read*>& reads,
                 const HetCountSettings& settings, std::vector<uint32_t>& normalCounters,
                 std::vector<uint32_t>& tumorCounters, std::vector<HetPileupRecord>& normalRecords,
                 std::vector<HetPileupRecord>& tumorRecords) {
  const uint32_t length = uint32_t(covered.size());
  // Five counters per position, zeroed for each window because the caller's vectors are reused.
  normalCounters.assign(size_t(length) * 5, 0);
  tumorCounters.assign(size_t(length) * 5, 0);
  const uint32_t windowEnd = windowBegin + length;
  AlignmentBlock block;
  for (const Read* read : reads) {
    if (read->len == 0 || read->start == read->end) continue;
    const char* sample = read->readGroup ? read->readGroup->sample : nullptr;
    if (!sample) continue;
    uint32_t* counters;
    if (settings.normalSample == sample) {
      counters = normalCounters.data();
    } else if (settings.tumorSample == sample) {
      counters = tumorCounters.data();
    } else {
      continue;
    }
    if (read->mapq < settings.minMapQual) continue;
    const char* bases = read->bases();
    const uint8_t* quals = read->quals();
    // The window bounds passed here matter: a block reaching outside them would make k below index
    // past covered and the counters.
    initAlignmentBlocks(*read, block, windowBegin, windowEnd, BLOCK_MATCH);
    while (nextAlignmentBlock(*read, block)) {
      for (uint32_t p = block.refBegin; p < block.refEnd; ++p) {
        const uint32_t k = p - windowBegin;
        if (!covered[k]) continue;
        // Read offset of position p: a block from reference 1010 and read base 5 puts position
        // 1013 at offset 8.
        const int32_t offset = int32_t(p - block.refBegin) + block.readBegin;
        if (offset < 0 || offset >= read->len) continue;
        if (quals[offset] < settings.minBaseQual) continue;
        ++counters[size_t(k) * 5 + size_t(baseCounterIndex(bases[offset]))];
      }
    }
  }
  for (uint32_t k = 0; k < length; ++k) {
    if (!covered[k]) continue;
    const SiteCounts normal =
        siteCounts(&normalCounters[size_t(k) * 5], reference[k], settings.minRawReads, true, settings.pThresh);
    if (normal.empty()) continue;
    normalRecords.push_back(HetPileupRecord{contig, windowBegin + k, normal.refCount, normal.altCount});
    // The tumour is not tested for heterozygosity, so sites with skewed allele counts stay in. A
    // tumour site with too few reads is dropped from its list alone, so the two lists cannot be
    // paired by index.
    const SiteCounts tumor =
        siteCounts(&tumorCounters[size_t(k) * 5], reference[k], settings.minRawReads, false, settings.pThresh);
    if (!tumor.empty()) tumorRecords.push_back(HetPileupRecord{contig, windowBegin + k, tumor.refCount, tumor.altCount});
  }
}
