#ifndef DRIVER_ALGO_SOMATIC_CONTAMINATIONASSESSMENT_H
#define DRIVER_ALGO_SOMATIC_CONTAMINATIONASSESSMENT_H

// ContaminationAssessment: the share of a sample's reads that come from
// another individual, in percent, per sample, per read group or for all
// reads ("META").
//
// At population variant sites where the genotyped sample is homozygous for
// the population's minor allele, reads showing the major allele are errors
// or contamination. Per site and category the engine turns the selected
// bases into log-likelihoods over a grid of contamination fractions
// c_j = 1 - j/n (n = ceil(100 / precision) + 1; 0 % is not on the grid);
// finish() drops the sites that look heterozygous, sums the rest, and
// reports the posterior's mode with a 95 % interval.
//
// Only the traversal run mode (no --shard). Records travel in the shard
// results and are gathered by merge() in shard order; merge runs on the
// merge thread, so nothing here is locked.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/ShardPart.h"
#include "algo/Algo.h"
#include "base/OptionTable.h"
#include "readdata/vcf/VCFCache.h"

class Read;

// A usable homozygous site seen in one category. Only a site that the
// trimming may drop (p at least the trimming threshold) keeps its bins; the
// bins of every other site are added into its category's running sum at
// once, so that memory holds a few bytes per site, not a grid.
struct ContaminationData {
  std::string contig;
  uint32_t position = 0;     // 0-based
  std::vector<double> bins;  // natural log-likelihood per grid point, or empty
  uint64_t basesMatching = 0;     // the sample's (minor) allele
  uint64_t basesMismatching = 0;  // the population's major allele
  double p = 0;  // P(mismatching fraction >= 0.5) under a uniform prior
};

struct ContaminationSiteInfo {
  char ref = 'N';
  char genotypeAllele = 0;
  char major = 0;
  char minor = 0;
  double minorFrequency = 0;  // at most 0.5
};

// The population's braced entry in an INFO text, "NAME={A=0.7,G=0.3}": true
// with the major and minor alleles and the minor frequency filled.
bool parsePopulationFrequency(const char* info, const std::string& name, ContaminationSiteInfo* site);
// True when the GT field of the sample column at index (a negative index is
// 0) is exactly "1/1" or its phased form "1|1".
bool isHomozygousAlt(const char* format, const char* samples, int index);

// Event positions over the closed range [first, last] with the number of
// events before every position of it.
class SparseEvents {
 public:
  SparseEvents(uint32_t first, uint32_t last, const std::vector<uint32_t>& positions);
  // Throws std::out_of_range outside [first, last].
  uint32_t getEventCntBefore(uint32_t x) const;
  const std::vector<uint32_t>& events() const { return events_; }

 private:
  uint32_t first_, last_;
  std::vector<uint32_t> before_;
  std::vector<uint32_t> events_;
};

// p of a site: 1 - I_0.5(mismatching + 1, matching + 1).
double contaminationSiteP(uint64_t matching, uint64_t mismatching);

// The estimate of one category from its records (in genome order; reordered
// and trimmed here) and `presummed`, the bins of its records that kept none,
// added up (null or empty: none). False when there are no records or too few
// bases (warning text in *why).
struct ContaminationEstimate {
  double contamination = 0, width = 0, low = 0, high = 0;
  int sites = 0;
};
struct ContaminationOptions {
  double trimFrac = 0.01;
  double trimThresh = 0.95;
  double precision = 0.1;
  int minBaseCount = 500;
};
bool estimateContamination(std::vector<ContaminationData*>& records, const ContaminationOptions& opt,
                           const std::string& category, int debug, ContaminationEstimate* out, std::string* why,
                           const std::vector<double>* presummed = nullptr);

class ContaminationAssessment final : public Algo {
 public:
  class Engine;
  class Result;
  enum Kind { kSample = 0, kReadGroup = 1, kMeta = 2 };

  ContaminationAssessment(AlgoContext* ctx, int argc, char** argv);
  ~ContaminationAssessment() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  // Category names in category order.
  const std::vector<std::string>& categories() const { return categories_; }
  // The category index of a read, -1 for none.
  int categoryOf(const Read& read) const;

  // The option rows, in usage order.
  static const OptionDef kOptions[];

 private:
  void writeTable();

  std::string outputPath_, popPath_, genotypePath_, reportPath_;
  int kind_ = kMeta;
  int minBaseQual_ = 20, minMapQual_ = 20;
  ContaminationOptions est_;
  std::string population_ = "CEU";
  int minDepth_ = 0;
  int trimInterval_ = 0, minGenotypeDepth_ = 50;
  double minGenotypeRatio_ = 0.8, minUgLikelihood_ = 5;
  uint32_t readFlagMask_ = 0x704;
  int genotypeSample_ = 0;
  int debug_ = 0;
  std::unique_ptr<VCFCache> pop_, genotype_;
  FILE* report_ = nullptr;
  std::unique_ptr<Result> total_;
  std::vector<std::string> categories_;
  // For messages: the populations the --pop_vcf file's first records hold,
  // and the input files, each list joined by ", ".
  std::string populations_, inputs_;

  friend class Engine;
};

class ContaminationAssessment::Result final : public Algo::Result {
 public:
  ~Result() override;
  // The shard's report lines in memory count; the records were never
  // counted.
  uint64_t size() const override { return Algo::Result::size() + (part ? part->memoryBytes() : 0); }
  std::unique_ptr<ShardPart> part;  // the shard's report lines; null without a report
  uint64_t populationSites = 0, homozygousSites = 0, coveredSites = 0;
  // Owned records, per category.
  std::vector<std::vector<ContaminationData*>> records;
  // Per category: the summed bins of the records without bins (empty until
  // one is added).
  std::vector<std::vector<double>> sums;
};

#endif
