/*
 * Drives one thread's haplotype calling over shards and keeps its output in order. beginShard,
 * process and finish hand the work to a region pipeline, which calls back for read admission and
 * new tasks, and finish then gathers the VCF part, the haplotype BAM part and the histograms.
 * While holdRecords_ is set, records and reference bands are queued, and writePendingRecords
 * replays them in the order they came.
 */
#include "algo/vcall/HaplotyperEngine.h"

#include <algorithm>
#include <utility>

#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"
#include "readdata/reference/Contig.h"

namespace {

RegionPipeline::Settings pipelineSettings(const Haplotyper::Param& p, int emitMode) {
  RegionPipeline::Settings s;
  s.readMask = p.read_flag_mask;
  // Twice the longest region: 600 positions at the default max_region_size of 300.
  s.lookAhead = 2 * static_cast<uint32_t>(p.max_region_size);
  s.maxRegionSize = p.max_region_size;
  s.depthWidth = p.resample_read_len;
  s.queueLength = p.assemble_qlen;
  // Only the multi-k-mer assembler reads a region's activity.
  s.keepActivity = (p.assemble_mode & 8) != 0;
  s.cleanBases = true;
  s.coverInactive = emitMode == kEmitGvcf;
  return s;
}

}  // namespace

// param_ is this engine's own copy, while the pair-HMM and likelihood table are shared with the
// other engines. The genotype room starts from the priced site: a diploid run without given
// alleles has 3 genotypes, or 6 in gVCF mode, where <NON_REF> is a second alternate.
Haplotyper::Engine::Engine(AlgoContext* ctx, Haplotyper* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      param_(algo->param()),
      pairHmm_(algo->pairHmm()),
      likelihoods_(algo->likelihoods()),
      activityAlleles_(1, kNonRefAllele),
      sampleLikelihoods_(algo->outputSamples().size()),
      assemblers_(&defaultRegionAssemblers()),
      bamShard_(algo->hapBamWriter(), algo->bamOutput()),
      genotypeRoom_(*algo, algo->outputSamples().size(), algo->param().ploidy,
                    genotypeCount(size_t(algo->pricedSiteAlts()), algo->param().ploidy)),
      pipeline_(ctx, this, pipelineSettings(param_, emitMode_), &spanBegin_, &spanEnd_) {
  if (bamShard_.writer()) bamShard_.writer()->setMappingQualityCap(param_.hap_bam_mapq_cap);
}

Haplotyper::Engine::~Engine() = default;

// Returns -1 for a read without a read group or with a sample outside the map; admitRead drops
// such reads.
int Haplotyper::Engine::outputSample(const Read& read) const {
  if (!read.readGroup) return -1;
  const int32_t input = read.readGroup->sampleId;
  if (input < 0 || static_cast<size_t>(input) >= inputToOutput_.size()) return -1;
  return inputToOutput_[static_cast<size_t>(input)];
}

void Haplotyper::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  pipeline_.beginShard();
  bamShard_.open(*this);
}

void Haplotyper::Engine::process(uint32_t from, uint32_t to) { pipeline_.process(from, to); }

std::unique_ptr<Algo::Result> Haplotyper::Engine::finish() {
  pipeline_.finish();
  std::unique_ptr<Result> r(new Result);
  r->vcf = VariantCallAlgo::Engine::finish();
  r->bam = bamShard_.close();
  // Histograms without counts stay for the next shard.
  if (!metrics_.empty()) {
    r->metrics.reset(new AssemblyMetrics(std::move(metrics_)));
    metrics_ = AssemblyMetrics();
  }
  return r;
}

bool Haplotyper::Engine::admitRead(const Read& read) const {
  return outputSample(read) >= 0 && read.mapq >= param_.min_map_qual;
}

// The task borrows pointers to this engine's param_ and metrics_, so it must not outlive the
// engine.
std::unique_ptr<RegionTask> Haplotyper::Engine::newTask() {
  std::unique_ptr<AssemblyTask> task(new AssemblyTask);
  task->gvcf = emitMode_ == kEmitGvcf;
  task->contigLength = ctx_->contig ? ctx_->contig->length : 0;
  task->varTypes = variantTypes_;
  task->param = &param_;
  task->metrics = &metrics_;
  task->assemblers = assemblers_;
  task->caller = this;
  return task;
}

void Haplotyper::Engine::writeRecord(VCFRecord& record) {
  if (!holdRecords_) {
    VariantCallAlgo::Engine::writeRecord(record);
    return;
  }
  // A record led by <NON_REF> can pass straight through only while nothing is queued; otherwise it
  // would overtake earlier records.
  const bool nonRef = !record.alts.empty() && record.alts[0] == kNonRefAllele;
  if (nonRef && pendingRecords_.empty()) {
    VariantCallAlgo::Engine::writeRecord(record);
    return;
  }
  // Callers clear the record after writing it: its contents can move.
  pendingRecords_.push_back(std::move(record));
  VCFRecord& held = pendingRecords_.back();
  // The reference allele becomes the single base at the record's position: with refBegin_ 1000 and
  // pos 1004, the base at index 4.
  if (nonRef && refBases_ && static_cast<uint32_t>(held.pos) >= refBegin_ && static_cast<uint32_t>(held.pos) < refEnd_)
    held.ref = Allele{refBases_ + (held.pos - refBegin_), 1};
}

void Haplotyper::Engine::writeBandLine(const char* line, size_t length, uint32_t begin, uint32_t end) {
  if (!holdRecords_ || pendingRecords_.empty()) {
    VariantCallAlgo::Engine::writeBandLine(line, length, begin, end);
    return;
  }
  // The band remembers how many records precede it. Its text is kept as an offset, since appending
  // may move the buffer.
  heldBands_.push_back({pendingRecords_.size(), heldBandText_.size(), length, begin, end});
  heldBandText_.append(line, length);
}

void Haplotyper::Engine::writePendingRecords() {
  // Cleared first, so that a band line arriving during the replay is written directly and does not
  // grow heldBands_ under the loop.
  holdRecords_ = false;
  size_t band = 0;
  auto writeBandsBefore = [&](size_t record) {
    for (; band < heldBands_.size() && heldBands_[band].before <= record; ++band) {
      const HeldBand& h = heldBands_[band];
      writeLine(heldBandText_.data() + h.offset, h.length, h.begin, h.end);
    }
  };
  for (size_t i = 0; i < pendingRecords_.size(); ++i) {
    writeBandsBefore(i);
    VariantCallAlgo::Engine::writeRecord(pendingRecords_[i]);
  }
  // Bands queued after the last record carry a count equal to the queue's size, which the loop
  // never reaches.
  writeBandsBefore(pendingRecords_.size());
  pendingRecords_.clear();
  heldBands_.clear();
  heldBandText_.clear();
}

