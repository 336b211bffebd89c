// "_VariantModelProbe": a hidden algorithm built only into the test driver.
// It drives a fake VariantModel through the sharded traversal the way the
// model filters do (main model, one clone per engine, beginShard per shard,
// process per record that starts in the step, getResult at the end of the
// shard, merge in shard order, summary at the end) and writes what the
// model saw:
//
//   <contig> TAB <POS>                     one line per record, merge order
//   shards <merged shard numbers, comma-joined>
//   clones <clone count> wrongthread <process calls on the main model>
//
// Options: --vcf FILE (required), then the output path.

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/AlgoBuilder.h"
#include "algo/model/VariantModel.h"
#include "base/OptionTable.h"
#include "readdata/vcf/VCFCache.h"

namespace {

const OptionDef kOptions[] = {
    {"vcf", 1, 0, "Indexed VCF to read"},
    {nullptr, 0, 0, nullptr},
};

class FakeModel final : public VariantModel {
 public:
  class Result final : public VariantModel::Result {
   public:
    std::string lines;
  };

  std::unique_ptr<VariantModel> clone() const override {
    ++clones;
    std::unique_ptr<FakeModel> c(new FakeModel);
    c->isClone_ = true;
    return c;
  }
  void add(int, const VCFCache::Event*) override {}
  void process(const VCFCache::Event* event, VCFRecord* out) override {
    if (!isClone_) ++mainProcessCalls;
    out->clear();
    lines_ += std::string(event->contig()) + "\t" + std::to_string(event->start + 1) + "\n";
  }
  void beginShard() override { lines_.clear(); }
  std::unique_ptr<VariantModel::Result> getResult() override {
    std::unique_ptr<Result> r(new Result);
    r->lines.swap(lines_);
    return r;
  }
  void merge(const Shard* shard, VariantModel::Result* result) override {
    auto* r = dynamic_cast<Result*>(result);
    if (!r) return;
    lines_ += r->lines;
    shards_ += (shards_.empty() ? "" : ",") + std::to_string(shard->shardNumber);
  }
  std::string summary() const override {
    return lines_ + "shards " + shards_ + "\nclones " + std::to_string(clones.load()) + " wrongthread " +
           std::to_string(mainProcessCalls.load()) + "\n";
  }

  static std::atomic<int> clones, mainProcessCalls;

 private:
  bool isClone_ = false;
  std::string lines_, shards_;
};

std::atomic<int> FakeModel::clones{0}, FakeModel::mainProcessCalls{0};

class ProbeResult final : public Algo::Result {
 public:
  std::unique_ptr<VariantModel::Result> inner;
};

class Probe final : public Algo {
 public:
  Probe(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    OptionTable table(kOptions);
    if (helpMode()) {
      printUsage("Usage for %s:\n  driver -r reference.fasta --algo %s --vcf in.vcf.gz output.txt\n\n", table);
      return;
    }
    int index, c;
    while ((c = table.parse(argc, argv, &index)) != -1) {
      if (c != 0) throw std::invalid_argument(name() + ": unknown option");
      vcfPath_ = optarg;
    }
    if (vcfPath_.empty() || optind >= argc) throw std::invalid_argument(name() + ": --vcf FILE OUTPUT");
    path_ = argv[optind];
    vcf_.reset(new VCFCache(vcfPath_.c_str()));
  }

  void init() override {
    Algo::init();
    model_.beginShard();
  }
  void finish() override {
    FILE* out = std::fopen(path_.c_str(), "w");
    if (!out) throw std::runtime_error("_VariantModelProbe: cannot open " + path_);
    std::fputs(model_.summary().c_str(), out);
    if (std::fclose(out) != 0) throw std::runtime_error("_VariantModelProbe: cannot write " + path_);
  }
  void merge(const Shard& shard, std::unique_ptr<Result> result) override {
    auto* r = dynamic_cast<ProbeResult*>(result.get());
    model_.merge(&shard, r ? r->inner.get() : nullptr);
  }
  std::unique_ptr<Engine> createEngine(AlgoContext* ctx, int index) override;

  VCFCache* vcf() const { return vcf_.get(); }
  FakeModel& model() { return model_; }

 private:
  std::string vcfPath_, path_;
  std::unique_ptr<VCFCache> vcf_;
  FakeModel model_;
};

class ProbeEngine final : public Algo::Engine {
 public:
  ProbeEngine(AlgoContext* ctx, Probe* algo) : Engine(ctx, algo), vcf_(*algo->vcf()), model_(algo->model().clone()) {}

  void beginShard() override {
    Engine::beginShard();
    vcf_.setContig(ctx_->shard.contig);
    model_->beginShard();
  }
  void process(uint32_t begin, uint32_t end) override {
    vcf_.setWindow(begin, end);
    events_.clear();
    vcf_.getEvents(begin, end, events_);
    for (const VCFCache::Event* e : events_)
      if (e->start >= begin) model_->process(e, &record_);
  }
  std::unique_ptr<Algo::Result> finish() override {
    std::unique_ptr<ProbeResult> r(new ProbeResult);
    r->inner = model_->getResult();
    return r;
  }

 private:
  VCFCache vcf_;
  std::unique_ptr<VariantModel> model_;
  std::vector<const VCFCache::Event*> events_;
  VCFRecord record_;
};

std::unique_ptr<Algo::Engine> Probe::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Engine>(new ProbeEngine(ctx, this));
}

TemplateAlgoBuilder<Probe> registerProbe("_VariantModelProbe", "_test");

}  // namespace
