#ifndef DRIVER_ALGO_METRICS_SEQUENCEARTIFACTMETRICSALGO_H
#define DRIVER_ALGO_METRICS_SEQUENCEARTIFACTMETRICSALGO_H

// "SequenceArtifactMetricsAlgo": base substitution errors of each library by
// reference context (k bases on each side), split two ways. Every counted
// base is seen in the reference-strand view of its window and in the
// reverse-complement view; "pro" and "con" weights tell whether the read
// sequenced the fragment's original strand (read 1 forward, read 2 reverse),
// which separates errors made before the adapters were ligated (pre-adapter
// artifacts such as oxidation G>T) from errors tied to the reference strand
// (bait-bias artifacts). Six tables are written at the end: detail and
// summary tables of both families, an error summary folded over strands and
// the oxidation table per C-centred context.
//
// A counter table has 12·4^(2k) entries: reference base r, alternative base
// a (ranked among the three bases other than r) and flank code c (the 2k
// flank bases as a base-4 number, leftmost first) sit at
// r·3·4^(2k) + rank(a)·4^(2k) + c.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/ReadMetrics.h"
#include "readdata/vcf/VCFCache.h"

struct ArtifactParams {
  std::string dbsnp;
  int32_t min_base_qual = 20;
  int32_t min_map_qual = 30;
  int32_t min_insert_size = 60;
  int32_t max_insert_size = 600;  // 0: no upper bound
  bool include_unpaired = false;
  bool include_duplicates = false;
  bool include_non_pf_reads = false;
  bool tandem_reads = false;
  int32_t context_size = 1;
};

// The eight counts of one counter entry: all that engines and results carry.
struct ArtifactCounts {
  int64_t proRef = 0, proAlt = 0, conRef = 0, conAlt = 0;
  int64_t fwdRef = 0, fwdAlt = 0, revRef = 0, revAlt = 0;

  void add(const ArtifactCounts& o) {
    proRef += o.proRef;
    proAlt += o.proAlt;
    conRef += o.conRef;
    conAlt += o.conAlt;
    fwdRef += o.fwdRef;
    fwdAlt += o.fwdAlt;
    revRef += o.revRef;
    revAlt += o.revAlt;
  }
};

// One entry with its derived rates and Q scores.
struct ArtifactCounter : ArtifactCounts {
  double preAdapterRate = 0, preAdapterQ = 0;
  double fwdRate = 0, revRate = 0, baitBiasRate = 0, baitBiasQ = 0;
  double floor = 1e-10;
};

// Fills the derived fields of c; returns the bait-bias Q score.
double computeArtifactRates(ArtifactCounter& c);
// The index of the entry with the lowest pre-adapter ("pre_adapt") or
// bait-bias ("bait_bias") Q, the first on ties, and that Q; (0, -1) for an
// empty list.
std::pair<size_t, double> worstContext(const std::vector<ArtifactCounter>& list, const std::string& kind);
// "OxoG", "Deamination", "Gref", "Cref" or "NA".
std::string artifactName(char ref, char alt, const std::string& kind);
std::string reverseComplement(const std::string& bases);
// The 4^k strings of length k over A, C, G, T in lexicographic order.
void enumerateFlanks(int k, std::vector<std::string>& out);
// Reference base index, alternative base index and flank code of a counter
// index, for flank codes below flanks (= 4^(2k)).
void substitutionBases(size_t index, size_t flanks, int* ref, int* alt, size_t* code);
// The counter index of (reference base, alternative base, flank code).
inline size_t artifactIndex(int ref, int alt, size_t code, size_t flanks) {
  return size_t(ref) * 3 * flanks + size_t(alt > ref ? alt - 1 : alt) * flanks + code;
}
// A rate as printed: ×1e6, rounded half away from zero in single precision,
// /1e6, "%.6f".
std::string formatArtifactRate(double rate);

struct ArtifactSummaryRow {
  char ref = 'A', alt = 'A';
  struct Half {
    double totalQ = 0;
    std::string worst;
    double worstQ = 0;
    std::string worstPre;
    double worstPreQ = 0;
    std::string worstPost;
    double worstPostQ = 0;
    std::string name;
  } preAdapter, baitBias;
};

struct SubstitutionRow {
  char ref = 'A', alt = 'A';
  int64_t refCount = 0, altCount = 0;
  double rate = 0;
};

struct OxoGRow {
  int32_t totalSites = 0;
  int64_t totalBases = 0, refNonOxo = 0, refOxo = 0, refTotal = 0, altNonOxo = 0, altOxo = 0;
  int64_t cRefRef = 0, gRefRef = 0, cRefAlt = 0, gRefAlt = 0;
  double oxidationRate = 0, oxidationQ = 0, cRefOxoRate = 0, cRefOxoQ = 0, gRefOxoRate = 0, gRefOxoQ = 0;
};

// One library's merged counts and what finalizeLibrary derives from them.
struct LibraryArtifacts {
  std::vector<ArtifactCounts> counts;  // 12·4^(2k)
  std::vector<ArtifactSummaryRow> summary;
  std::vector<SubstitutionRow> substitutions;
  // Keyed by the flank code of the C-centred context.
  std::vector<OxoGRow> oxog;
  int k = 1;
};

// The summary, substitution and OxoG rows of one library from its counts.
void finalizeLibrary(LibraryArtifacts& lib);

class SequenceArtifactMetricsAlgo final : public Algo {
 public:
  class Engine;
  class Result;

  enum File { kPreDetail, kPreSummary, kBaitDetail, kBaitSummary, kErrorSummary, kOxoG, kFiles };

  SequenceArtifactMetricsAlgo(AlgoContext* ctx, int argc, char** argv);
  ~SequenceArtifactMetricsAlgo() override;

  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  const ArtifactParams& params() const { return params_; }

  static const OptionDef kOptions[];
  const std::vector<std::string>& libraries() const { return libraryNames_; }
  const std::string& sampleAlias() const { return sampleAlias_; }
  // Entries of one library's table.
  size_t tableSize() const { return size_t(12) << (4 * params_.context_size); }

 private:
  friend class Engine;
  void writeFiles();

  ArtifactParams params_;
  std::string base_;
  MetricFile files_[kFiles];
  std::unique_ptr<VCFCache> dbsnp_;
  std::unordered_map<std::string, int32_t> libraryIndex_;
  std::vector<std::string> libraryNames_;
  // Library of each read group of the merged header, by read-group index.
  std::vector<int32_t> readGroupLibrary_;
  // Library of reads without a read group; -1 when they are not counted.
  int32_t noGroupLibrary_ = -1;
  std::string sampleAlias_;
  std::vector<LibraryArtifacts> libraries_;
};

class SequenceArtifactMetricsAlgo::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, SequenceArtifactMetricsAlgo* algo);

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

 private:
  SequenceArtifactMetricsAlgo* algo_;
  const ArtifactParams* params_;
  size_t flanks_;  // 4^(2k)
  std::vector<ArtifactCounts> counts_;  // every library's table, one after the other
  std::unique_ptr<VCFCache> dbsnp_;
  std::string ref_;
  std::vector<const VCFCache::Event*> events_;
  std::vector<uint8_t> skip_;
  std::vector<int32_t> code_, rcode_;  // per counted position; -1 when not countable
  std::vector<Read*> reads_;
};

class SequenceArtifactMetricsAlgo::Result final : public Algo::Result {
 public:
  uint64_t size() const override { return sizeof(*this) + counts.capacity() * sizeof(ArtifactCounts); }
  std::vector<ArtifactCounts> counts;
};

#endif
