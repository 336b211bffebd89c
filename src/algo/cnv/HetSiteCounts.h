#ifndef DRIVER_ALGO_CNV_HETSITECOUNTS_H
#define DRIVER_ALGO_CNV_HETSITECOUNTS_H

// The per-position decisions of the heterozygous-site counting of
// "TNcnv": which window positions lie inside targets, and what a position's
// five base counters (A, C, G, T, N) say about the site.
//
// Site counts of counters c and reference base r:
//   d = cA + cC + cG + cT (N is not a base here, but counts as a raw read);
//   fewer than minRawReads raw reads (d + cN): no site;
//   reference count = c[r], alternative count = d - c[r] (so a site where
//   neither allele is the reference reads (0, d));
//   the normal must also look heterozygous: with m the largest of the four
//   base counters, m = 0 or m = d is no site, else the two-sided binomial
//   p-value 2 F(d - m; d, 1/2) (not capped at 1) must exceed pThresh.
// A reference base other than A, C, G or T gives no site; a read base other
// than A, C, G or T counts as N.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/HetPileup.h"

class Read;

// The counter of a base character: A/a 0, C/c 1, G/g 2, T/t 3, anything
// else (N, IUPAC codes, '=') 4.
int baseCounterIndex(char base);

struct SiteCounts {
  int32_t refCount = 0;
  int32_t altCount = 0;
  bool empty() const { return refCount == 0 && altCount == 0; }
};

// testHeterozygous: apply the binomial test (the normal); without it the
// tumour's counts are taken as they are.
SiteCounts siteCounts(const uint32_t counters[5], char referenceBase, int32_t minRawReads, bool testHeterozygous,
                      double pThresh);

// A target of one contig, 0-based half-open.
struct TargetSpan {
  uint32_t begin;
  uint32_t end;
};

// Marks in covered (resized to windowLength, cleared) the positions of the
// window [windowBegin, windowBegin + windowLength) inside targets, scanning
// from *cursor; leaves *cursor at the last target that overlapped the
// window (or the contig's last target), where the next window's scan
// starts. targets are sorted by begin and do not overlap. Returns whether
// any position was marked.
bool markTargets(const std::vector<TargetSpan>& targets, uint32_t* cursor, uint32_t windowBegin,
                 uint32_t windowLength, std::vector<bool>& covered);

// The settings of the counting, fixed for a run.
struct HetCountSettings {
  std::string normalSample;
  std::string tumorSample;
  int32_t minMapQual = 30;
  int32_t minBaseQual = 20;
  int32_t minRawReads = 15;
  double pThresh = 0.05;
};

// Counts one window: the bases of the reads at covered positions (match,
// '=' and 'X' blocks only; each read of a pair on its own), one counter set
// per sample; then one normal record per heterozygous position and, where
// the tumour has counts there, one tumour record. Reads of other samples,
// below the minimum mapping quality, empty or without reference span add
// nothing, nor do bases below the minimum base quality. reference holds
// the window's bases; records are appended in position order. The counters
// are the caller's scratch, reused across windows.
void countWindow(const std::string& contig, uint32_t windowBegin, const char* reference,
                 const std::vector<bool>& covered, const std::vector<const Read*>& reads,
                 const HetCountSettings& settings, std::vector<uint32_t>& normalCounters,
                 std::vector<uint32_t>& tumorCounters, std::vector<HetPileupRecord>& normalRecords,
                 std::vector<HetPileupRecord>& tumorRecords);

#endif
