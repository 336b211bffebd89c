#include "algo/vcall/HaplotyperEngine.h"

#include <algorithm>
#include <utility>

#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"
#include "readdata/reference/Contig.h"

namespace {

// How far the scan runs behind the Walker's step, and the least look-ahead
// around a shard.
constexpr uint32_t kScanLag = 100;

}  // namespace

Haplotyper::Engine::Engine(AlgoContext* ctx, Haplotyper* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      param_(algo->param()),
      pairHmm_(algo->pairHmm()),
      likelihoods_(algo->likelihoods()),
      tracker_(50, 17.0, 1e-5),
      activityAlleles_(1, kNonRefAllele),
      sampleLikelihoods_(algo->outputSamples().size()),
      assemblers_(&defaultRegionAssemblers()) {
  if (algo->hapBamWriter()) {
    bamWriter_.reset(new HapBamWriter(*algo->hapBamWriter(), HapBamWriter::ShardCopy()));
    bamWriter_->setMappingQualityCap(param_.hap_bam_mapq_cap);
  }
}

Haplotyper::Engine::~Engine() {
  // Queued assembly tasks point at their tasks: let them end first (only an
  // engine left by an exception has any).
  for (auto& t : pendingTasks_) {
    if (!t->future.valid()) continue;
    ctx_->pool->work(0);
    t->future.wait();
  }
}

int Haplotyper::Engine::outputSample(const Read& read) const {
  if (!read.readGroup) return -1;
  const int32_t input = read.readGroup->sampleId;
  if (input < 0 || static_cast<size_t>(input) >= inputToOutput_.size()) return -1;
  return inputToOutput_[static_cast<size_t>(input)];
}

void Haplotyper::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  const Shard& shard = ctx_->shard;
  const uint32_t intervalBegin = shard.workInterval ? shard.workInterval->begin : 0;
  tracker_.reset(intervalBegin);
  const uint32_t lookAhead = std::max<uint32_t>(kScanLag, static_cast<uint32_t>(tracker_.maxPropagation()));
  const uint32_t contigLength = ctx_->contig ? ctx_->contig->length : spanEnd_;
  spanBegin_ = spanBegin_ < lookAhead ? 0 : spanBegin_ - lookAhead;
  spanEnd_ = static_cast<uint32_t>(
      std::min<uint64_t>(contigLength, uint64_t(spanEnd_) + 2 * uint64_t(param_.max_region_size) + lookAhead));
  lastQueuedBegin_ = lastCoveredEnd_ = shard.begin;
  runStart_ = lastPoppedEnd_ = 0;
  depthWindow_.reset(spanBegin_, param_.resample_read_len);
  activityWindow_.reset(spanBegin_);
  if (bamWriter_) {
    bamPath_ = tempfile(static_cast<Haplotyper*>(algo_)->bamOutput(), 0);
    bamWriter_->open(bamPath_);
  }
}

void Haplotyper::Engine::process(uint32_t from, uint32_t to) {
  const Shard& shard = ctx_->shard;
  const uint32_t a = from < kScanLag ? 0 : from - kScanLag;
  const uint32_t b = to < kScanLag ? 0 : to - kScanLag;
  if (from == shard.begin && spanBegin_ < a) scanActivity(spanBegin_, a);
  scanActivity(a, b);
  if (to == shard.end && b < spanEnd_) scanActivity(b, spanEnd_);
  processRegions(false);
}

std::unique_ptr<Algo::Result> Haplotyper::Engine::finish() {
  const Shard& shard = ctx_->shard;
  tracker_.finish(shard.workInterval ? shard.workInterval->length : spanEnd_);
  processRegions(true);
  std::unique_ptr<Result> r(new Result);
  r->vcf = VariantCallAlgo::Engine::finish();
  if (bamWriter_) {
    bamWriter_->close();
    r->bamPath = bamPath_;
  }
  r->metrics = std::move(metrics_);
  metrics_ = AssemblyMetrics();
  return r;
}

void Haplotyper::Engine::writeRecord(VCFRecord& record) {
  if (!holdRecords_) {
    VariantCallAlgo::Engine::writeRecord(record);
    return;
  }
  const bool nonRef = !record.alts.empty() && record.alts[0] == kNonRefAllele;
  if (nonRef && pendingRecords_.empty()) {
    VariantCallAlgo::Engine::writeRecord(record);
    return;
  }
  pendingRecords_.push_back(record);
  if (nonRef && refBases_ && static_cast<uint32_t>(record.pos) >= refBegin_ &&
      static_cast<uint32_t>(record.pos) < refEnd_)
    pendingRecords_.back().ref = Allele{refBases_ + (record.pos - refBegin_), 1};
}

