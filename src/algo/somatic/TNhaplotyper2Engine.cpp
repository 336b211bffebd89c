#include "algo/somatic/TNhaplotyper2Engine.h"

#include <algorithm>

namespace {
// Reads are kept at least this far behind the shard's begin.
constexpr uint32_t kMinReach = 100;
// And this much further past its end than the reach.
constexpr uint32_t kLookAhead = 600;
}  // namespace

TNhaplotyper2::Engine::Engine(AlgoContext* ctx, TNhaplotyper2* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      param_(algo->param()),
      algo2_(algo),
      pairHmm_(algo->pairHmm()),
      tracker_(50, 17.0, 1e-5),
      tumorIndex_(algo->tumorIndex()),
      normalIndex_(algo->normalIndex()) {
  if (algo->germline()) germlineCache_.reset(new VCFCache(*algo->germline()));
  for (const auto& pon : algo->pons()) ponCaches_.emplace_back(new VCFCache(*pon));
  if (algo->hapBamWriter()) bamWriter_.reset(new HapBamWriter(*algo->hapBamWriter(), HapBamWriter::ShardCopy()));
}

TNhaplotyper2::Engine::~Engine() = default;

void TNhaplotyper2::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  const Shard& shard = ctx_->shard;
  tracker_.reset(shard.workInterval ? shard.workInterval->begin : 0);
  const uint32_t reach = std::max<uint32_t>(kMinReach, static_cast<uint32_t>(tracker_.maxPropagation()));
  const uint32_t contigLength = ctx_->contig ? ctx_->contig->length : spanEnd_ + reach + kLookAhead;
  spanBegin_ = shard.begin < reach ? 0 : shard.begin - reach;
  spanEnd_ = static_cast<uint32_t>(std::min<uint64_t>(contigLength, uint64_t(shard.end) + reach + kLookAhead));
  lastPieceBegin_ = lastPieceEnd_ = shard.begin;
  runStart_ = lastPoppedEnd_ = 0;
  processed_.clear();
  depthWindow_.reset(spanBegin_, param_.resample_read_len);
  const char* contig = shardContig();
  if (germlineCache_) germlineCache_->setContig(contig);
  for (auto& pon : ponCaches_) pon->setContig(contig);
  if (bamWriter_) {
    bamPath_ = tempfile(algo2_->bamOutput(), 0);
    bamWriter_->open(bamPath_);
  }
}

std::unique_ptr<Algo::Result> TNhaplotyper2::Engine::finish() {
  const Shard& shard = ctx_->shard;
  tracker_.finish(shard.workInterval ? shard.workInterval->length : spanEnd_);
  processRegions();
  std::unique_ptr<Result> r(new Result);
  r->vcf = VariantCallAlgo::Engine::finish();
  if (bamWriter_) {
    bamWriter_->close();
    r->bamPath = bamPath_;
  }
  return r;
}
