#ifndef DRIVER_ALGO_VARCAL_VARCAL_H
#define DRIVER_ALGO_VARCAL_VARCAL_H

// VarCal: trains the variant quality recalibration of a call set.
//
// During the traversal every engine turns the input (and aggregate) records
// that start in its steps into VariantDatum records, marked by the resource
// VCFs; the merge appends them in shard order, so the data set is in genome
// order. finish() then trains a "good" mixture model on the training sites
// and a "bad" one on the worst-scoring sites, scores every site (VQSLOD and
// culprit) and writes the recalibration VCF, the tranches file and the
// optional plot data.
//
// Reproducible: every random draw comes from one Lcg48Random seeded from
// --srand, and the models split their work into parts whose size does not
// depend on the thread count.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "base/OptionTable.h"
#include "algo/varcal/VariantDatum.h"
#include "readdata/reference/Contig.h"

class GaussianMixtureModel;
class Lcg48Random;
class VCFCache;
struct VCFEvent;

class VarCal : public Algo {
 public:
  // The model options, handed to the mixture models (which copy them).
  struct Param {
    double shrinkage = 1.0;
    double dirichlet = 0.001;
    double prior_counts = 20.0;
    double max_mq = 0.0;  // 0: no MQ transform
    int max_gaussians = -1;  // resolved at construction: 4 for INDEL, else 8
    int max_neg_gaussians = 2;
    int kmeans_iter = 100;
    int max_iter = 150;
    int min_iter = 2;
    int min_training_variants = 1000;
    int iter_for_marginal = 20;
    int iter_for_marginal_mode = 0;
    double std_thresh = 10.0;
    double prob_tol = 0.002;
    double min_accept_lod = -2000.0;
    double bad_lod_thresh = -5.0;
    int consistent = 0;
    int partsize = 131072;
    int debug = 0;
  };

  class Engine;
  class Result;

  VarCal(AlgoContext* ctx, int argc, char** argv);
  ~VarCal() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  // Read-only configuration, shared by the engines.
  const Param& param() const { return param_; }
  int varTypeMode() const { return varTypeMode_; }
  const std::string& varTypeText() const { return varTypeText_; }
  const std::vector<std::string>& annotations() const { return annotations_; }
  const std::set<std::string>& ignoredFilters() const { return ignoredFilters_; }
  const std::map<std::string, int32_t>& contigMap() const { return contigMap_; }
  const std::vector<Contig>& contigs() const { return contigs_; }
  const std::string& commandLine() const { return commandLine_; }
  const std::vector<double>& tranches() const { return tranches_; }
  const std::vector<double>& means() const { return means_; }
  const std::vector<double>& deviations() const { return deviations_; }
  Lcg48Random* random() const { return random_.get(); }
  std::vector<VariantDatum>& data() { return data_; }

  // Writes one line per record (a diagnostic of the collected data); nothing
  // when there is no record. Throws std::invalid_argument when the file
  // cannot be made, std::runtime_error when it cannot be written.
  void dumpVariantData(const std::vector<VariantDatum>& records, const std::string& path) const;
  void dumpVariantData(const std::vector<Datum*>& records, const std::string& path) const;

  static const OptionDef kOptions[];

 private:
  void setVcf(const char* path);
  void addResource(const char* path);
  void addResourceParam(const char* params);
  void addAnnotation(const char* annotation);
  void addIgnoredFilters(const char* text);
  void fillResource(VarCalResource& resource, const std::pair<std::string, std::string>& pair) const;
  // The recalibration of the collected data set, writing every output.
  void recalibrateAndWrite();
  void recalibrate();
  // Leaves out the annotations whose training values cannot be fitted.
  void dropNarrowAnnotations();
  void normalizeData();
  // Refuses an iter_for_marginal below 1 once a site lacks an annotation:
  // its likelihood would average no draw.
  void checkMarginalDraws() const;
  // "contig:position" of a datum, 1-based.
  std::string siteText(const VariantDatum& d) const;
  void createTranches(const std::vector<Datum*>& data);
  void writeRecalVcf(const std::vector<Datum*>& data);
  void writePlotFile(std::vector<Datum*>& sample, GaussianMixtureModel& good, GaussianMixtureModel& bad);
  void denormalizeValues(const std::vector<Datum*>& data) const;

  std::string varTypeText_ = "SNP";
  std::vector<std::string> vcfGiven_;  // every --vcf: each is checked, the last used
  std::string pendingResource_;  // a --resource waiting for its --resource_param
  bool waitingResource_ = false;
  int64_t seed_ = 47382911;
  int varTypeMode_ = 1;
  bool allPoly_ = false;
  double targetTitv_ = 2.15;
  int plotSampleSize_ = 1000;
  int plotSimuSteps_ = 60;
  std::vector<std::string> annotations_;
  std::string output_;
  std::string plotFile_;
  std::string vcfPath_;
  std::vector<double> tranches_;
  std::string tranchesFile_;
  std::set<std::string> ignoredFilters_;
  std::vector<std::string> aggregatePaths_;
  std::vector<std::pair<std::string, std::string>> resourcePairs_;
  std::vector<VariantDatum> data_;
  std::vector<double> means_;
  std::vector<double> deviations_;
  Param param_;
  std::vector<Contig> contigs_;
  std::map<std::string, int32_t> contigMap_;
  std::unique_ptr<Lcg48Random> random_;
  std::vector<std::unique_ptr<VCFCache>> aggregates_;
  std::vector<std::unique_ptr<VarCalResource>> resources_;
  std::unique_ptr<VCFCache> input_;
  std::string commandLine_;

  friend class Engine;
};

// Collects the records of one shard; used by one worker thread.
class VarCal::Engine : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, VarCal* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

  // Appends the accepted records of events that start in [begin, end).
  void collectRecords(uint32_t begin, uint32_t end, const std::vector<const VCFEvent*>& events,
                      std::vector<VariantDatum>& records, bool aggregate) const;

 private:
  VarCal* varcal_;
  std::vector<std::unique_ptr<VCFCache>> aggregates_;
  std::vector<std::unique_ptr<VarCalResource>> resources_;
  std::unique_ptr<VCFCache> input_;
  std::vector<const VCFEvent*> events_;
  std::vector<std::pair<uint32_t, uint32_t>> stepIndex_;  // (start, record index) of the step's records
  std::vector<VariantDatum> records_;
};

class VarCal::Result : public Algo::Result {
 public:
  std::vector<VariantDatum> records;
};

// Shuffles the range with draws of rng (fixed order of draws and swaps).
void shuffleWith(std::vector<Datum*>::iterator first, std::vector<Datum*>::iterator last, Lcg48Random& rng);

// Four bytes of /dev/urandom as a little-endian signed 32-bit value,
// sign-extended. Throws std::runtime_error naming the device when it cannot
// be read.
int64_t readUrandomSeed(const char* device = "/dev/urandom");

#endif
