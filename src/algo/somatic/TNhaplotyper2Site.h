#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2SITE_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2SITE_H

// The per-site decisions of TNhaplotyper2's region calling: the tumour,
// normal and normal-artifact LODs of each alternate allele, which alternates
// are written, the trimming of reference bases they share at their ends,
// the population allele frequency from a germline resource, the
// panel-of-normals flag and the germline posterior.
//
// The allele likelihood matrix has one row per clip and nAlt + 1 columns,
// the reference first; a row whose first cell is NaN takes no part.
//
// Thread-safety: plain functions over their arguments.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/vcf/VCFEvent.h"
#include "readdata/vcf/VCFRecord.h"

struct SomaticSiteLods {
  std::vector<double> tumor;   // TLOD per alternate
  std::vector<double> normal;  // NLOD per alternate; 0 without a normal
  std::vector<double> normalArtifact;  // N_ART_LOD per alternate
};

// The LODs of nAlt alternates from the counting clips (status with
// kClipPassOverlap and a row that takes part). isTumor[c] tells the tumour
// clips apart. The normal LOD compares the normal reads as homozygous
// reference against a heterozygote of the reference and the allele.
void computeSomaticLods(size_t nClip, size_t nAlt, const std::vector<double>& matrix, const std::vector<int>& status,
                        const std::vector<char>& isTumor, bool hasNormal, SomaticSiteLods& out);

// The alternates written: length above 0, TLOD at least emitTumorLod and,
// with a normal, NLOD at least minNormalLod (a LOD that is not a number
// fails). Indices ascending.
std::vector<int> selectSomaticAlleles(const SomaticSiteLods& lods, const std::vector<Allele>& alts, bool hasNormal,
                                      double emitTumorLod, double minNormalLod);

// Drops the reference bases every kept alternate carries at its end (an
// alternate's flags hold how many reference bases were appended to it;
// symbolic alternates take no part). Returns the new reference length;
// kept alternates lose as many bases and their appended count becomes 0.
int trimSharedAppendedBases(int refLength, std::vector<Allele>& alts, const std::vector<int>& kept);

// log10 of the posterior probability that an allele of population frequency
// f with the given tumour and normal LODs is germline.
double germlineLog10Posterior(double f, double tlod, double nlod, double log10SomaticPrior);

// The frequency the germline posterior takes for a POP_AF: clamped to
// [0, 1], defaultAf when it is not a number (a resource may hold anything).
double posteriorFrequency(double popAf, double defaultAf);

// POP_AF per alternate: defaultAf, replaced by the AF value of every germline
// record that covers pos (starts at or before it and ends after it), has
// the site's REF and lists the alternate among its ALTs.
void populationAlleleFrequencies(const std::vector<const VCFEvent*>& events, uint32_t pos, const Allele& ref,
                                 const std::vector<Allele>& alts, double defaultAf, std::vector<double>& out);

// The allele fractions of one sample over the kept alternates, from the
// counting clips of that sample; false when the sample has none.
bool keptAlleleFractions(size_t nClip, size_t nAlt, const std::vector<double>& matrix, const std::vector<int>& status,
                         const std::vector<char>& inSample, const std::vector<int>& kept, std::vector<double>& out);

// What region calling knows of one site once its alleles are chosen.
struct SomaticSiteFields {
  const char* contig = nullptr;
  uint32_t pos = 0;              // 0-based
  const char* refBases = nullptr;  // the reference from pos on
  int refLength = 0;
  const std::vector<Allele>* alts = nullptr;
  const std::vector<int>* kept = nullptr;  // written alternates, ascending
  const SomaticSiteLods* lods = nullptr;
  bool hasNormal = false;
  std::string tumorName;
  std::string normalName;  // "NORMAL" stands for an empty name
  bool tumorHasAf = false;
  std::vector<double> tumorAf;  // per kept alternate
  bool normalHasAf = false;
  std::vector<double> normalAf;
  bool inPon = false;
  std::vector<double> popAf;  // per alternate of the site, as read
  double defaultAf = 0.001;   // stands for a POP_AF that is not a number
  double log10SomaticPrior = -6.0;
};

// Fills a cleared record: site columns, TLOD (and with a normal NLOD and
// N_ART_LOD), GT, AF, IN_PON, POP_AF (as read) and P_GERMLINE (of the
// posteriorFrequency) of the kept alternates.
void fillSomaticRecord(const SomaticSiteFields& site, VCFRecord& record);

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2SITE_H
