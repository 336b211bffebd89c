#ifndef DRIVER_ALGO_PAIRHMM_PAIRHMM_H
#define DRIVER_ALGO_PAIRHMM_PAIRHMM_H

// PairHMM: the likelihood calculator of the variant callers. It fills a
// row-major matrix of log10 likelihoods, one row per read clip and one column
// per candidate haplotype, with the calling thread's pair-HMM engines under
// one read model (how qualities become per-position probabilities and how a
// read's row is adjusted afterwards).
//
//   auto hmm = PairHMM::makeHaplo(pcrIndex);
//   hmm->setParams(params);                        // once, before sharing
//   computeLikelihoods(*hmm, reads, haps, matrix, first, last, 0);  // any thread
//
// Thread-safety: after setParams the object is only read; computeLikelihoods
// may run concurrently on any threads for disjoint row ranges.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Read;

// One read clip as the pair-HMM reads it: the clip's bases and qualities from
// its first base on. All pointers are borrowed and must outlive the call.
struct PairHMMRead {
  const char* name = "";
  const char* bases = nullptr;          // length bases; 'N' matches any base
  const uint8_t* quals = nullptr;       // the read's own base qualities
  const uint8_t* adjustedQuals = nullptr;  // mate-overlap adjusted qualities; null: quals
  const char* insQuals = nullptr;       // phred+33 characters; null: no tag (quality 45)
  const char* delQuals = nullptr;       // phred+33 characters; null: no tag (quality 45)
  int32_t length = 0;                   // eoff - soff, at least 1
  uint8_t mapq = 0;
  int32_t sampleIndex = -1;             // sample of the read's read group, -1 unknown
  uint32_t sloc = 0;                    // reference range of the clip, 0-based
  uint32_t eloc = 0;                    // exclusive
};

// The view of read clip [soff, eoff) of read, covering reference [sloc, eloc).
// adjustedQuals: the clip's base qualities adjusted for an overlapping mate
// (eoff - soff bytes, the caller's buffer), or null. A read without BI/BD
// tags has null insQuals/delQuals, whatever its length.
PairHMMRead makePairHMMRead(const Read& read, int32_t soff, int32_t eoff, uint32_t sloc, uint32_t eloc,
                            const uint8_t* adjustedQuals = nullptr);

// A candidate haplotype: bases (upper case, 'N' any base), at least 1 of them.
// A non-zero flags value marks the reference haplotype.
struct PairHMMHaplotype {
  const char* bases = nullptr;
  int32_t length = 0;
  int32_t flags = 0;
};

class PairHMM {
 public:
  class Engine;
  class Model;

  explicit PairHMM(std::unique_ptr<Model> model);
  virtual ~PairHMM();
  PairHMM(const PairHMM&) = delete;
  PairHMM& operator=(const PairHMM&) = delete;

  // The three read models by name (overloaded constructors on small integer
  // types would pick a model by the type of a literal).
  static std::unique_ptr<PairHMM> makeIndel(uint8_t gop, uint8_t gcp);
  static std::unique_ptr<PairHMM> makeHaplo(int32_t pcrIndex);
  static std::unique_ptr<PairHMM> makeTumorNormal(int32_t pcrIndex, int32_t normalSampleIndex);

  // Passes the parameters to the model; false when it rejected one (the
  // reason is on standard error). Call once, before any likelihood work.
  bool setParams(const std::map<std::string, double>& params);

  const Model& model() const { return *model_; }

 private:
  std::unique_ptr<Model> model_;
};

// Fills rows first ... last - 1 of matrix (reads.size() x haplotypes.size(),
// row-major) with log10 likelihoods. A row whose first entry is NaN is left
// untouched. debugIndex: 0 no trace, < 0 trace everything, > 0 trace the one
// cell (debugIndex - 1) = row * nHaps + column.
void computeLikelihoods(const PairHMM& hmm, const std::vector<PairHMMRead>& reads,
                        const std::vector<PairHMMHaplotype>& haplotypes, double* matrix, uint32_t first,
                        uint32_t last, int32_t debugIndex);

// Single-precision results below this are recomputed in double precision.
constexpr double kPairHMMFallbackThreshold = -64.12;

#endif
