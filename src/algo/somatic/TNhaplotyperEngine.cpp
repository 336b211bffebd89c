#include "algo/somatic/TNhaplotyperEngine.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "algo/TextParts.h"
#include "base/ErrorFormat.h"

TNhaplotyper::Engine::Engine(AlgoContext* ctx, TNhaplotyper* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      param_(algo->param()),
      tn_(algo),
      tumorIndex_(algo->tumorIndex()),
      normalIndex_(algo->normalIndex()) {
  if (algo->cosmic()) cosmic_.reset(new VCFCache(*algo->cosmic()));
  if (algo->pon()) pon_.reset(new VCFCache(*algo->pon()));
  if (algo->hapBamWriter()) bamWriter_.reset(new HapBamWriter(*algo->hapBamWriter(), HapBamWriter::ShardCopy()));
}

TNhaplotyper::Engine::~Engine() {
  if (areaInfo_) fclose(areaInfo_);
}

void TNhaplotyper::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  const char* contig = shardContig();
  if (dbsnp_) dbsnp_->setContig(contig);
  if (cosmic_) cosmic_->setContig(contig);
  if (pon_) pon_->setContig(contig);
  if (!tn_->areaInfoPath().empty()) {
    areaInfoPath_ = tempfile(tn_->areaInfoPath(), 0);
    areaInfo_ = fopen(areaInfoPath_.c_str(), "w");
    if (!areaInfo_) throw std::runtime_error(tn_->name() + ": Failed to open areainfo file " + areaInfoPath_);
  }
  if (bamWriter_) {
    bamPath_ = tempfile(tn_->bamOutput(), 0);
    bamWriter_->open(bamPath_);
  }
}

void TNhaplotyper::Engine::process(uint32_t, uint32_t) {}

std::unique_ptr<Algo::Result> TNhaplotyper::Engine::finish() {
  std::unique_ptr<Result> r(new Result);
  if (areaInfo_) {
    FILE* f = areaInfo_;
    areaInfo_ = nullptr;
    r->areaInfoBytes = closeTextPart(f);
    if (r->areaInfoBytes < 0)
      throw std::runtime_error(formatError("%s: Failed to close file %s: %s\n", tn_->name().c_str(),
                                           areaInfoPath_.c_str(), strerror(errno)));
    r->areaInfoPath = areaInfoPath_;
  }
  if (bamWriter_) {
    bamWriter_->close();
    r->bamPath = bamPath_;
  }
  r->vcf = VariantCallAlgo::Engine::finish();
  return r;
}
