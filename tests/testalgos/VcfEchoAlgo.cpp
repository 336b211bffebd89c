// "_VcfEcho": a hidden algorithm built only into the test driver. It reads an
// indexed VCF through the window-by-window reader the callers use and writes
// one line per record, in genome order:
//
//   <contig> TAB <POS> TAB <REF> TAB <ALT>
//
// A record is written by the step its start falls in, so the output holds
// every record of the reference's contigs that starts within its contig,
// once, whatever the sharding. Options: --vcf FILE (required), then the
// output path.

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/AlgoBuilder.h"
#include "base/OptionTable.h"
#include "readdata/vcf/VCFCache.h"

namespace {

const OptionDef kOptions[] = {
    {"vcf", 1, 0, "Indexed VCF to read"},
    {nullptr, 0, 0, nullptr},
};

class EchoResult final : public Algo::Result {
 public:
  std::string text;
  uint64_t size() const override { return text.size() + 64; }
};

class VcfEcho final : public Algo {
 public:
  VcfEcho(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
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
    if (vcfPath_.empty()) throw std::invalid_argument(name() + ": missing --vcf");
    if (optind >= argc) throw std::invalid_argument(name() + ": missing output file");
    path_ = argv[optind];
  }

  ~VcfEcho() override {
    if (out_) fclose(out_);
  }

  void init() override {
    Algo::init();
    vcf_.reset(new VCFCache(vcfPath_.c_str()));
    out_ = fopen(path_.c_str(), "w");
    if (!out_) throw std::runtime_error("_VcfEcho: cannot open " + path_);
  }

  void finish() override {
    if (fclose(out_) != 0) throw std::runtime_error("_VcfEcho: cannot write " + path_);
    out_ = nullptr;
  }

  void merge(const Shard&, std::unique_ptr<Result> result) override {
    auto* r = static_cast<EchoResult*>(result.get());
    if (r) fputs(r->text.c_str(), out_);
  }

  std::unique_ptr<Engine> createEngine(AlgoContext* ctx, int index) override;

  VCFCache* vcf() const { return vcf_.get(); }

 private:
  std::string vcfPath_;
  std::string path_;
  std::unique_ptr<VCFCache> vcf_;
  FILE* out_ = nullptr;
};

class VcfEchoEngine final : public Algo::Engine {
 public:
  VcfEchoEngine(AlgoContext* ctx, VcfEcho* algo) : Engine(ctx, algo), vcf_(*algo->vcf()) {}

  void beginShard() override {
    Engine::beginShard();
    result_.reset(new EchoResult);
    vcf_.setContig(ctx_->shard.contig);
  }
  void process(uint32_t begin, uint32_t end) override {
    vcf_.setWindow(begin, end);
    events_.clear();
    vcf_.getEvents(begin, end, events_);
    for (const VCFCache::Event* e : events_) {
      if (e->start < begin || e->start >= end) continue;
      result_->text += std::string(e->contig()) + "\t" + std::to_string(e->start + 1) + "\t" + e->ref() + "\t" +
                       e->alt() + "\n";
    }
  }
  std::unique_ptr<Algo::Result> finish() override { return std::move(result_); }

 private:
  VCFCache vcf_;
  std::vector<const VCFCache::Event*> events_;
  std::unique_ptr<EchoResult> result_;
};

std::unique_ptr<Algo::Engine> VcfEcho::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Engine>(new VcfEchoEngine(ctx, this));
}

TemplateAlgoBuilder<VcfEcho> registerVcfEcho("_VcfEcho", "_test");

}  // namespace
