#ifndef DRIVER_ALGO_ANNOTATOR_ANNOTATIONCONTEXT_H
#define DRIVER_ALGO_ANNOTATOR_ANNOTATIONCONTEXT_H

// AnnotationContext: everything the annotators may read of one called site.
//
// The variant-calling engine builds one on the stack per record
// (VariantCallAlgo::Engine::annotate), then
//   setSiteFields(record)    CHROM, POS, REF, the kept ALTs, QUAL, SVTYPE=BND
//   setSampleFields(record)  per sample GT, PL, GQ, AD, DP (and the PGT fix-up)
//   annotator.annotate(record, context) for every annotator, in order.
// setSampleFields must run before any annotator: it fills calledAlleleCounts,
// gqMean and gqStddev, and it empties the likelihoods of samples whose
// likelihoods say nothing, which from then on count as not called.
//
// Alleles: REF is allele 0, ALT k is allele k. An ALT of length 0 is dropped:
// it keeps its index for likelihoods and genotypes but is written nowhere
// (ALT, GT, PL and AD leave it out and renumber the rest).
//
// Genotypes of a sample of ploidy p over n alleles are walked in VCF order
// (GenotypeIndex): for p = 2, 0/0 0/1 1/1 0/2 1/2 2/2 ..., one likelihood per
// genotype. Genotypes holding a dropped allele are not called or written but
// still take their place in the likelihoods.
//
// Reads: the pileup caller passes readList (reads sorted by start); the
// haplotype callers pass readClips with readLikelihoods, a row-major matrix of
// one row per clip and one log10 likelihood per allele. A row whose REF value
// is NaN belongs to a clip that does not span the site. The joint genotyper
// passes no reads. A read's sample is its read group's sampleId; sampleIndex
// maps an output column to that id and readColumn maps it back (-1 when the
// reads' sample is not an output sample).
//
// Lifetime: every pointer is borrowed from the caller for the one record; the
// context owns calledAlleleCounts only. Used by one thread.

#include <cstdint>
#include <limits>
#include <list>
#include <string>
#include <vector>

#include "readdata/vcf/VCFRecord.h"

class Read;
class VCFHeader;
struct AlleleCountResult;
struct GenotypeLikelihoods;
struct ReadClip;

class AnnotationContext {
 public:
  AnnotationContext() = default;
  virtual ~AnnotationContext();
  AnnotationContext(const AnnotationContext&) = delete;
  AnnotationContext& operator=(const AnnotationContext&) = delete;

  // Fills CHROM (contig), REF, POS and END (pos + REF length), the ALTs of
  // non-zero length, QUAL, and INFO SVTYPE=BND when variantMask has the
  // breakend bit.
  void setSiteFields(VCFRecord& record) const;
  // GT, PL, GQ, AD and DP of every sample; see the .cpp for the rules.
  void setSampleFields(VCFRecord& record);

  // Number of alleles, REF included.
  int alleleCount() const { return static_cast<int>(alts->size()) + 1; }
  // Whether allele k (0 = REF) is dropped.
  bool dropped(int k) const { return k > 0 && (*alts)[static_cast<size_t>(k) - 1].length == 0; }
  // The written index of allele k: REF 0, then the kept ALTs in order; -1
  // for a dropped one.
  int writtenIndex(int k) const;
  // The read-likelihood row of clip i (alleleCount() values).
  const double* likelihoodRow(size_t i) const { return readLikelihoods + i * static_cast<size_t>(alleleCount()); }
  // Whether clip i takes part in the site: there are likelihoods and its REF
  // value is not the quiet NaN with the sign bit clear that callers store
  // for clips not spanning the site.
  bool clipCounts(size_t i) const;
  // The output column of a read's sample (its read group's sampleId), or -1
  // when that sample is not an output sample.
  int columnOf(const Read& read) const;
  // Whether the read covers the site: pos lies in its aligned span narrowed
  // by clampToFragment.
  bool covers(const Read& read) const;
  // Sample s after setSampleFields: called (likelihoods left), and called
  // with every copy REF.
  bool called(size_t s) const;
  bool homRef(size_t s) const;

  // The site.
  uint32_t pos = 0;
  Allele ref;
  const std::vector<Allele>* alts = nullptr;
  double qual = std::numeric_limits<double>::quiet_NaN();
  // One per output sample; an empty likelihood list is no call.
  std::vector<GenotypeLikelihoods>* genotypes = nullptr;
  int variantMask = 0;  // getVariantTypeMask of REF and the ALTs
  const char* contig = nullptr;

  // Reads, each may be null.
  const std::list<Read*>* readList = nullptr;
  const std::vector<ReadClip>* readClips = nullptr;
  const double* readLikelihoods = nullptr;
  const int* clipHaplotypes = nullptr;  // per clip its realigned haplotype or -1

  // The allele-count model's result for the site; may be null.
  const AlleleCountResult* alleleCounts = nullptr;

  // Reference bases [refBegin, refEnd); base i is refBases[i - refBegin].
  uint32_t refBegin = 0;
  uint32_t refEnd = 0;
  const char* refBases = nullptr;

  const std::vector<std::string>* sampleNames = nullptr;
  const std::vector<int>* sampleIndex = nullptr;  // output column -> read sample id
  const std::vector<int>* readColumn = nullptr;   // read sample id -> output column or -1
  const VCFHeader* header = nullptr;
  const void* algoState = nullptr;  // the caller's own; annotators of a caller may read it

  // Filled by setSampleFields: per sample the copies of each allele in the
  // called genotype (empty for samples not called), and the mean and sample
  // standard deviation of the called samples' GQ (NaN when there are none,
  // the deviation also for a single one).
  std::vector<std::vector<int>> calledAlleleCounts;
  double gqMean = std::numeric_limits<double>::quiet_NaN();
  double gqStddev = std::numeric_limits<double>::quiet_NaN();

 private:
  void countReads(VCFRecord& record);
};

// The best allele of a read's likelihood row (alts.size() + 1 values, REF
// first) and, in margin, how far it leads the runner-up (log10 units).
// Returns -1 without touching margin when the REF value is NaN (the read does
// not span the site). bestKeptAllele passes over dropped ALTs; bestAllele
// scans them too and returns -1 when one of them is best.
int bestKeptAllele(const std::vector<Allele>& alts, const double* row, double* margin);
int bestAllele(const std::vector<Allele>& alts, const double* row, double* margin);

// Narrows the reference window [begin, end) to the read's aligned span and,
// for a short fragment (paired, both mapped, opposite strands, insert size
// at most 100 and not 0), to the part its mate also covers: a forward read
// ends at start + |insert size|, a reverse read begins at its mate's start.
// So bases a read carries past its mate's end are not counted twice.
void clampToFragment(const Read& read, uint32_t& begin, uint32_t& end);

// A record's value list as one text, values joined by ",": a field the
// record holds as one text ("10,1") or value by value reads the same.
std::string joinedValues(const VCFRecord::Values& values);

// The base read at reference position pos (a match block inside the fragment
// clamp), or 0 when the read has none there (deletion, skip, outside).
char readBaseAt(const Read& read, uint32_t pos);

#endif
