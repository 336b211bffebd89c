#ifndef DRIVER_ALGO_METRICS_COLLECTVCMETRICS_H
#define DRIVER_ALGO_METRICS_COLLECTVCMETRICS_H

// "CollectVCMetrics": variant-calling metrics of one VCF against dbSNP. Every
// record is counted once, in the step holding its start, and matched with
// dbSNP by position and kind only (a dbSNP SNP at the position makes a SNP
// known; a dbSNP indel at the position, or one starting earlier and covering
// it, makes an indel known). Two tables are written at the end: the totals
// over all calls (<prefix>.variant_calling_summary_metrics) and one line per
// sample (<prefix>.variant_calling_detail_metrics).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/ReadMetrics.h"
#include "readdata/vcf/VCFCache.h"

struct VCSummaryMetrics {
  // Counted per record.
  int64_t totalSnps = 0, numInDbSnp = 0, filteredSnps = 0, totalIndels = 0, filteredIndels = 0,
          numInDbSnpIndels = 0;
  double totalMultiallelicSnps = 0, numInDbSnpMultiallelic = 0, totalComplexIndels = 0,
         numInDbSnpComplexIndels = 0;
  int64_t numSingletons = 0;
  // Derived by finalize().
  int64_t novelSnps = 0;
  float pctDbsnp = 0;
  double dbsnpTitv = 0, novelTitv = 0;
  int64_t novelIndels = 0;
  float pctDbsnpIndels = 0;
  double dbsnpInsDelRatio = 0, novelInsDelRatio = 0, snpReferenceBias = 0;
  // Tallies behind the ratios.
  int64_t refAlleleDepth = 0, altAlleleDepth = 0, novelDeletions = 0, novelInsertions = 0, novelTransitions = 0,
          novelTransversions = 0, dbsnpDeletions = 0, dbsnpInsertions = 0, dbsnpTransitions = 0,
          dbsnpTransversions = 0;

  // Adds the counts and tallies of other (not its derived fields).
  void merge(const VCSummaryMetrics& other);
  void finalize();
  static std::string getTitle();
  // The twenty values in title order, each followed by a tab.
  std::string getLine() const;
};

struct VCDetailMetrics : VCSummaryMetrics {
  double hetHomvarRatio = 0;
  int64_t hetCount = 0, homVarCount = 0;

  void merge(const VCDetailMetrics& other);
  void finalize();
  static std::string getTitle();
  std::string getLine(const std::string& sample) const;
};

// Allele kinds of a record, or-ed.
enum AlleleKind { kAlleleSnp = 1, kAlleleIndel = 2, kAlleleMnp = 4, kAlleleOther = 8 };

// The kinds of the ALT alleles against REF ("." and alleles equal to REF add
// nothing); alts receives the ALT column split at ','.
int classifyAlleles(const VCFCache::Event& event, std::vector<std::string>* alts);
// One code per sample column: 0 no call, 1 hom-ref, 2 hom-alt, 3 het. A line
// without sample columns gives one 0.
void parseGenotypeCodes(const VCFCache::Event& event, std::vector<int>& codes);
// One AD list per sample column (empty without AD, for a "./." call or an
// empty AD value).
void parseAlleleDepths(const VCFCache::Event& event, std::vector<std::vector<int64_t>>& depths);

class CollectVCMetrics final : public Algo {
 public:
  class Engine;
  class Result;

  CollectVCMetrics(AlgoContext* ctx, int argc, char** argv);
  ~CollectVCMetrics() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  const std::vector<std::string>& samples() const { return samples_; }

  static const OptionDef kOptions[];

 private:
  void setDbsnp(const char* path);
  void setVcf(const char* path);
  std::string vcf_, dbsnp_;
  // Every --vcf and --dbsnp given, in order, with whether it is a dbSNP
  // file: each is checked, the last used.
  std::vector<std::pair<std::string, bool>> givenFiles_;
  VCSummaryMetrics summary_;
  std::vector<VCDetailMetrics> details_;
  std::vector<std::string> samples_;
  std::unique_ptr<VCFCache> vcfCache_, dbsnpCache_;
  MetricFile summaryFile_, detailFile_;
};

class CollectVCMetrics::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, CollectVCMetrics* algo);

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

  // Adds one record; the flags tell whether dbSNP holds a SNP or an indel at
  // it.
  void countRecord(const VCFCache::Event& event, bool snpInDbsnp, bool indelInDbsnp);

  const VCSummaryMetrics& summary() const { return summary_; }
  const std::vector<VCDetailMetrics>& details() const { return details_; }

 private:
  CollectVCMetrics* vc_;
  std::unique_ptr<VCFCache> vcf_, dbsnp_;
  VCSummaryMetrics summary_;
  std::vector<VCDetailMetrics> details_;
  std::vector<const VCFCache::Event*> events_, known_;
  std::vector<int> knownKinds_;
  std::vector<std::string> alts_;
  std::vector<int> codes_;
  std::vector<std::vector<int64_t>> depths_;
};

class CollectVCMetrics::Result final : public Algo::Result {
 public:
  VCSummaryMetrics summary;
  std::vector<VCDetailMetrics> details;
};

#endif
