#ifndef DRIVER_ALGO_TN_SITEREADS_H
#define DRIVER_ALGO_TN_SITEREADS_H

// The read-level rules of the tumour-normal callers' region calling, as
// plain functions over their arguments so that each can be checked on its
// own:
//
//   clips            the reads of a called region cut to it, mates linked;
//   well modelled    whether a read's best haplotype explains it;
//   realignment      one read placed on its best haplotype;
//   downsampling     removing per allele the reads expected from a
//                    contaminating sample at one site;
//   mate overlap     one read of each mate pair counted at one site;
//   site alleles     the alleles of a candidate position over its longest
//                    reference and each read's likelihood per allele.
//
// Likelihood rows are log10; a row whose first cell is NaN takes no part.
//
// Thread-safety: plain functions; realignClip reads its haplotypes only.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/calling/RealignedRead.h"
#include "algo/calling/VarMap.h"
#include "readdata/reads/ReadClip.h"

class Read;

namespace tn {

// The range of a read's own bases that shows evidence, [begin, end): its
// extent, narrowed where the two reads of a short-insert pair facing each
// other read into one another's adapter.
void evidenceWindow(const Read& read, uint32_t& begin, uint32_t& end);

// A read is well modelled when some haplotype likelihood of its row reaches
// -4 x min(ceil(0.02 x len), maxErrorPerRead).
bool wellModeled(const double* row, int haplotypes, int len, double maxErrorPerRead);

// How realignClip treats what the callers do differently.
struct RealignRules {
  bool leftAlignAlways = false;  // left-align any indels, not only a single one
  bool skipImpossible = false;   // leave a read whose cells are all -infinity
};

// Realigns one clip to its best haplotype (a later haplotype wins only by
// more than 1e-4): Smith-Waterman against its bases, the CIGAR composed onto
// the reference through the haplotype's own CIGAR, left-aligned when it
// holds exactly one indel operation, and a leading deletion dropped. Returns
// the new read (the clip then points at it and describes it), or null when
// the alignment has no offset or does not cover the clip's bases.
std::unique_ptr<RealignedRead> realignClip(ReadClip& clip, const double* row,
                                           const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                           const Haplotype& refHaplotype, RealignRules rules = RealignRules());

// The score of a split of total reads over alleles: min(total - c1, total -
// 2 x c2) with c1 and c2 the largest and second largest counts (0 when all
// reads show one allele or split evenly between two).
int scoreAlleleCounts(std::vector<int> counts, int total);

// What contaminationDownsample decided, for traces and tests.
struct DownsampleTrace {
  std::vector<int> best;    // per read its allele, -1 when not counted
  std::vector<int> counts;  // per allele
  std::vector<int> target;  // per allele, what is kept
  int valid = 0;
  int toRemove = 0;
};

// Contamination downsampling of one side (onSide[r] true) of a site: reads
// whose status has every bit of mask and whose best allele leads the second
// by more than 0.2 are counted per allele; R = valid x fraction reads are
// removed from the allele or pair of alleles whose removal brings the counts
// closest to one allele or an even split of two (a later allele leads only
// by more than tieTolerance); the reads to drop are
// chosen by a fixed pseudo-random sequence (mode 1) or first in order (mode
// 0). Every eligible read kept gets passBit. alleleOrder lists the allele
// indices in the order the candidates are tried (reference first).
void contaminationDownsample(const std::vector<double>& likelihoods, size_t nAllele,
                             const std::vector<char>& onSide, int mask, double fraction, int mode,
                             const std::vector<int>& alleleOrder, int passBit, std::vector<int>& status,
                             DownsampleTrace* trace = nullptr, double tieTolerance = 1e-4);

// One clip line of the read traces: "R<i> NAME\tSLOC+1\tLENGTH\tCIGAR",
// then, with side, a tab and 'T' (tumour) or 'N'.
void printClipLine(FILE* out, size_t i, const ReadClip& clip, bool withSide, bool tumor = false);

// How one site's reads are downsampled on both sides.
struct SiteDownsampling {
  double normalFraction = 0.0;  // 0 or below: the side keeps every eligible read
  double tumorFraction = 0.0;
  int mode = 1;                 // as contaminationDownsample
  int mask = 7;                 // eligibility
  int passBit = 0;              // set on the reads kept
  double tieTolerance = 1e-4;   // of the best-allele scan
  std::string normalName;       // sample names of the trace
  std::string tumorName;
  // The trace, when not null: per downsampled side its reads by allele, the
  // allele table, and at the end the eligible reads dropped.
  FILE* trace = nullptr;
  // The allele table only where reads are removed, its counts and targets in
  // the order of the allele list; otherwise at every downsampled side, its
  // counts and targets by allele index.
  bool listOrderTable = false;
};

// Downsamples the reads of a site, the normal side (every read not of the
// tumour) first, then the tumour side; names lists the alleles (text, index),
// reference first. clips serve the trace only.
void downsampleSite(const std::vector<double>& likelihoods, const std::vector<std::pair<std::string, int>>& names,
                    const std::vector<ReadClip>& clips, const std::vector<char>& isTumor,
                    const SiteDownsampling& how, std::vector<int>& status);

// How removeOverlappingMates settles two mates whose best alleles differ.
struct MateOverlapRules {
  double tieTolerance = 1e-6;  // a later allele is best only by more than this
  // When set (one flag per clip): of two normal mates, the one showing an
  // alternate allele keeps counting (tumour mates both stop); otherwise both
  // stop.
  const std::vector<char>* isTumor = nullptr;
};

// The mate-overlap rule at a site pos: of two mates both counted and both
// covering pos, the one with the lower likelihood for their shared best
// allele stops counting (overlapBit cleared); mates with different best
// alleles as rules say. Reads need downsampleBit to take part. mates links
// the clips both ways before and after the call.
void removeOverlappingMates(uint32_t pos, const std::vector<ReadClip>& clips, const std::vector<double>& likelihoods,
                            size_t nAllele, int downsampleBit, int overlapBit, std::vector<int>& mates,
                            std::vector<int>& status, MateOverlapRules rules = MateOverlapRules());

// Bytes buildSiteAlleles writes for the sites of map in [begin, end).
size_t alleleBufferSize(const VarMap& map, uint32_t begin, uint32_t end);

// The alleles of one candidate site.
struct SiteAlleles {
  Allele ref;        // the longest reference of the entries (the first of that length)
  int refLength = 0;
  std::vector<Allele> alts;                       // flags: reference bases appended
  std::vector<std::vector<int>> haplotypes;       // per allele (REF first) the haplotypes carrying it
  std::vector<std::pair<std::string, int>> names;  // (text, allele index): REF, then alternates by text
};

// Brings the entries of one site to its longest reference span: an entry
// whose reference is shorter, and every indel, gets its alternate rewritten
// into buffer (room bytes) as the first base (the reference's for an indel),
// the alternate's other bases and the reference bases it lacks, whose number
// becomes its flags; the entries' alternates then point there. Equal
// alternates merge; haplotypes carrying no alternate support REF. With
// givenOnly a haplotype's alternate that matches no earlier one (a given
// allele's) makes no allele, and its haplotype supports nothing here.
// Returns the bytes of buffer used.
size_t buildSiteAlleles(std::vector<VarEntry>& entries, int haplotypeCount, char* buffer, size_t room,
                        SiteAlleles& out, bool givenOnly = false);

// The best and second entries of row (n entries): a later entry replaces an
// earlier one only when larger by more than 1e-6; a NaN never replaces one,
// but fills an empty place. Both -1 for n = 0.
void findBestTwo(const double* row, int n, int& best, int& second);

// The allele a read is informative for (its best entry leads the second by
// more than 0.2), or -1.
int informativeAllele(const double* row, int n);

// The per-site status of every clip and its read-by-allele likelihoods at
// a site pos with the alleles of site: the status keeps its two region bits
// (pass base filter, well modelled) and gets kClipAtSite when the read's
// whole span (soft clips included) widened by 2 bases overlaps [pos, pos +
// site.refLength); out gets one row of site.alts.size() + 1 values per clip
// from matrix (clips x haplotypes): NaN unless the clip has all three bits
// and a number in its first cell, else per allele the best of its
// haplotypes (NaN cells passed over, -infinity for none). True when some
// clip got kClipAtSite.
bool siteReadLikelihoods(uint32_t pos, const SiteAlleles& site, const std::vector<ReadClip>& clips,
                         const double* matrix, size_t haplotypes, std::vector<int>& status, std::vector<double>& out);

// The clips of a region's reads over [begin, end) with their mate links:
// plain cuts, or (byMinBaseQual) cuts without the ends below minBaseQual
// and the adapter overhangs, linked by name.
void clipRegionReads(uint32_t begin, uint32_t end, const std::list<Read*>& reads, bool byMinBaseQual,
                     int minBaseQual, std::vector<ReadClip>& clips, std::vector<int>& mates);

// Links clips of the same read name in clip order: a new name stores its
// index; a later clip links with the stored one (both ways; the stored
// index stays).
void linkClipsByName(const std::vector<ReadClip>& clips, std::vector<int>& mates);

}  // namespace tn

#endif  // DRIVER_ALGO_TN_SITEREADS_H
