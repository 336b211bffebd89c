#ifndef DRIVER_ALGO_VARCAL_APPLYVARCAL_H
#define DRIVER_ALGO_VARCAL_APPLYVARCAL_H

// ApplyVarCal: rewrites a call set with the result of VarCal. For every
// record a model covers (by variant type) and its recalibration VCF scored
// (same start and END), the recalibration INFO fields are merged into the
// record's INFO and its VQSLOD chooses the FILTER value: a tranche name,
// "PASS" or "LOW_VQSLOD". Records the models do not touch are written as
// they are (FILTER and INFO re-serialised).
//
// Traversal: every engine writes the records starting in its shard to a
// temporary VCF, which the merge appends to the output in shard order.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "readdata/io/ShardPart.h"
#include "algo/Algo.h"
#include "base/OptionTable.h"
#include "readdata/reference/Contig.h"
#include "readdata/vcf/VCFWriter.h"

class IOHandle;
class VCFCache;
class VqsrModel;
struct VCFEvent;

// One input record being rewritten.
struct ApplyRecord {
  int32_t typeMask = 0;
  const VCFEvent* event = nullptr;
  std::vector<std::string> filters;
  std::map<std::string, std::string> info;
};

class ApplyVarCal : public Algo {
 public:
  class Engine;
  class Result;

  ApplyVarCal(AlgoContext* ctx, int argc, char** argv);
  ~ApplyVarCal() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;
  void report(JobLog& log) override;

  // The one model the single options describe (without --vqsr_model).
  struct SingleModel {
    std::string varType = "SNP";
    std::string recal;
    std::string tranchesFile;
    double sensitivity = 0;
    double vqslodCutoff = 0;
  };
  static const OptionDef kOptions[];

 private:
  void acceptModel(const char* text);
  void addIgnoredFilters(const char* text);
  void setVcf(const char* path);
  void writeHeader();
  std::string ownCommandLine() const;

  std::vector<std::unique_ptr<VqsrModel>> models_;
  std::string vcfPath_;
  std::string output_;
  std::vector<Contig> contigs_;
  std::map<std::string, int32_t> contigMap_;
  std::set<std::string> ignoredFilters_;
  std::unique_ptr<VCFWriter> writer_;
  std::unique_ptr<VCFCache> input_;
  std::string commandLine_;
  SingleModel single_;
  std::vector<std::string> vcfGiven_;  // every --vcf: each is checked, the last used

  friend class Engine;
};

class ApplyVarCal::Result : public Algo::Result, public VCFWriter::Result {
 public:
  uint64_t size() const override { return Algo::Result::size() + (part ? part->memoryBytes() : 0); }

  std::unique_ptr<ShardPart> part;
};

class ApplyVarCal::Engine : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, ApplyVarCal* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

 private:
  void apply(ApplyRecord& record, VqsrModel& model);
  // raw: FILTER and INFO as read.
  void write(const ApplyRecord& record, bool raw);

  ApplyVarCal* apply_;
  std::unique_ptr<ShardPart> part_;
  std::unique_ptr<VCFWriter> writer_;
  std::unique_ptr<VCFCache> input_;
  std::vector<const VCFEvent*> events_;
  std::vector<const VCFEvent*> matches_;
  std::vector<std::unique_ptr<VqsrModel>> models_;
  std::string line_;
};

#endif
