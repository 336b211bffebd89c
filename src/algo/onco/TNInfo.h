#ifndef DRIVER_ALGO_ONCO_TNINFO_H
#define DRIVER_ALGO_ONCO_TNINFO_H

// The read-counting steps of Ondrisk's genotyping at one candidate position,
// as functions over the position's read-by-allele likelihoods:
//
//   downsampling   per side, the reads a contaminated sample is expected to
//                  owe another sample are dropped (the others marked kept);
//   TN likelihoods the normal's diploid genotype, the tumour fraction of each
//                  alternate allele and the tumour and normal log10
//                  likelihood sums the log-odds are taken from.
//
// Likelihoods are log10, one row of `alleles` values per read of the
// region (clip order), column 0 the reference allele. Reads are told apart
// by their status words (the clip status bits of region calling,
// somatic/TNhaplotyper2Site.h): a step takes the reads whose status holds
// every bit of its mask.
//
// Worked example of the tumour background: a normal whose reads split
// between the reference and allele 1 has genotype {0, 1}; a tumour read is
// then weighed against "half reference, half allele 1", so the germline
// allele does not count as tumour evidence.
//
// Thread-safety: plain functions over their arguments.

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reads/ReadClip.h"

namespace novo {

// The reads of one position; each vector has one entry per read (clip).
struct PositionReads {
  const std::vector<double>* likelihoods = nullptr;  // reads x alleles
  size_t alleles = 0;                                // 1 + alternates
  const std::vector<char>* isTumor = nullptr;        // else the normal side
  const std::vector<int>* mapq = nullptr;            // mapping quality
  // The region's clips: read names, places and CIGARs of the traces only;
  // may be null when no trace is asked for.
  const std::vector<ReadClip>* clips = nullptr;

  const double* row(size_t r) const { return likelihoods->data() + r * alleles; }
  size_t reads() const { return isTumor->size(); }
};

// What calcTNInfo finds at one position with nAlt alternate alleles.
struct TNInfo {
  int besti = 0;  // the normal's genotype {besti, bestj}, besti <= bestj
  int bestj = 0;
  std::vector<double> allelicFraction;  // nAlt: tumour fraction of each alternate
  std::vector<int> backgroundCounts;    // nAlt: tumour reads for the background by >= 0.1
  std::vector<int> altCounts;           // nAlt: tumour reads for the allele by >= 0.1
  std::vector<double> tumorGLs;         // nAlt + 1: [0] without, [k] with allele k at its fraction
  std::vector<double> normalGLs;        // nAlt + 1: [0] homozygous reference, [k] heterozygous k
  std::vector<double> normalGLFs;       // nAlt + 1: as normalGLs over every normal read, [k] at fraction

  // Sizes every vector for nAlt alternates, all 0, genotype {0, 0}.
  void reset(size_t nAlt);
};

// The allele-fraction floors of the likelihood sums.
struct FractionFloors {
  double tumor = 0.0;
  double normal = 0.2;
};

// Fills info (reset for reads.alleles - 1 alternates first) from the reads
// whose status holds every bit of mask. The normal's genotype is the allele
// pair with the largest summed diploid likelihood (the first strictly
// greater in pair order, {0, 0} without normal reads); normal reads of
// mapping quality 0 count in normalGLFs only. With trace, the genotype and
// the four result lines are written there.
void calcTNInfo(const PositionReads& reads, const std::vector<int>& status, int mask, FractionFloors floors,
                TNInfo& info, FILE* trace = nullptr);

// The contamination settings of a run.
struct ContaminationDownsampling {
  double tumorFraction = 0.0;  // 0 or below: the side keeps every usable read
  double normalFraction = 0.0;
  int mode = 1;                // 0: the first reads of an allele; else a fixed pseudo-random choice
  std::string tumorName;       // sample names of the trace
  std::string normalName;
};

// Downsamples the usable reads of one position (status holding
// kClipPassBaseFilter, kClipWellModeled and kClipAtSite), the normal side
// first:
// reads whose best allele leads the second by more than 0.2 are counted per
// allele, valid x fraction of them (truncated) removed from the allele or
// pair of alleles that brings the counts closest to a clean homozygous or
// heterozygous site; every usable read kept gets kClipPassDownsample. A position
// whose list holds the reference alone keeps every read. names lists the
// alleles (text, column), the reference first. With trace (and the clips),
// each downsampled side's reads by allele and counts, then the usable reads
// dropped.
void applyContaminationDownsampling(const PositionReads& reads, const std::vector<std::pair<std::string, int>>& names,
                                    const ContaminationDownsampling& how, std::vector<int>& status,
                                    FILE* trace = nullptr);

}  // namespace novo

#endif  // DRIVER_ALGO_ONCO_TNINFO_H
