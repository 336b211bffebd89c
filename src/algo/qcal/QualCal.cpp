#include "algo/qcal/QualCal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/jobparts/MergeParts.h"
#include "algo/qcal/RecalTableFile.h"
#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "base/RunCost.h"
#include "base/coop.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace {

const char kUsage[] =
    "Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.txt\n"
    "or in merge mode, adding up the partial tables of sharded runs (--shard),\n"
    "every shard of a job once (parts of other reads, as lanes, add theirs),\n"
    "  driver --algo %s --merge output.txt part1 part2 ...\n"
    "or in plot mode,\n"
    "  driver --algo %s --plot [plot_options] plot.txt\n\n";

}  // namespace

QualCal::QualCal(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]), countsMemory_(this) {
  if (helpMode()) {
    OptionTable help(kOptions);
    printUsage(kUsage, help);
    return;
  }
  OptionTable table(kOptions);
  const std::vector<std::string> positional = table.parse(name(), argc, argv, this);
  // The range sizes the cycle index, held once; the tables hold what the
  // reads fill, and take it from the run's memory as they grow.
  collector_.setMaxCycle(cycleValMax_);
  priceMemory("cycle_val_max", double(collector_.cycleIndexBytes()),
              "--cycle_val_max " + std::to_string(cycleValMax_) + " makes a cycle index of " +
                  std::to_string(4 * int64_t(cycleValMax_)) + " positions",
              "lower --cycle_val_max to the length of the longest read");
  // Known sites are opened only once every option is known to be good.
  for (const std::string& path : knownSites_) checkKnownSites(path.c_str());
  if (positional.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (positional.size() > 1 && !mergeMode_) throw std::invalid_argument(name() + ": extra argument after output");
  output_ = positional[0];
  // No output may overwrite the partial files given here, nor the tables
  // and known sites of the options (registered as they were parsed).
  OutputFiles& files = OutputFiles::run();
  for (size_t i = 1; i < positional.size(); ++i) files.addInput(positional[i]);
  // Checked (and its temporary file made) now, so that an output that
  // cannot be written stops the run before any read is looked at.
  files.declare(name(), output_);

  if (ctx->runMode == kModeNonTraversal) {
    if (mergeMode_) {
      if (plotMode_) throw std::invalid_argument(name() + ": --merge and --plot options are mutally exclusive");
      if (positional.size() < 2) throw std::invalid_argument(name() + ": no partial files for merge");
      setUpMerge(std::vector<std::string>(positional.begin() + 1, positional.end()));
    } else {
      if (!plotMode_)
        throw std::invalid_argument(name() +
                                    ": --merge or --plot option is expected, or missing input reference and bam files");
      if (!before_.empty()) plots_.emplace_back(before_, "Before");
      if (!after_.empty()) plots_.emplace_back(after_, "After");
      if (!qcal_.empty()) plots_.emplace_back(qcal_, "QCal");
      if (plots_.empty()) throw std::invalid_argument(name() + ": no input for plot");
    }
  } else {
    if (mergeMode_) throw std::invalid_argument(name() + ": --merge must not have input reference or bam files");
    if (plotMode_) throw std::invalid_argument(name() + ": --plot must not have input reference or bam files");
    if (!ctx->reference) {
      if (ctx->reads) throw std::invalid_argument(formatError("%s: Missing reference", name().c_str()));
      throw std::invalid_argument(formatError("%s: Missing reference and bam input", name().c_str()));
    }
    if (!ctx->reads) throw std::invalid_argument(formatError("%s: Missing bam input", name().c_str()));
    if (ctx->runMode == kModeShardedTraversal)
      partRun_.reset(new PartRun(partRunOf(name(), table, algoCommandLine(ctx, argc, argv),
                                           {ctx->reference, ctx->reads, ctx->intervals})));
    setUpCounting();
  }
  addModes(runModeBit(kModeShardedTraversal) | runModeBit(kModeNonTraversal));
}

QualCal::~QualCal() = default;

using Row = OptionRows<QualCal>;
const OptionDef QualCal::kOptions[] = {
    Row::text<&QualCal::knownSites_>("known_sites", "VCF file of known polymorphic sites").letter('k').input(),
    Row::flag<&QualCal::mergeMode_>("merge").files(),
    Row::flag<&QualCal::plotMode_>("plot", "Plot mode"),
    Row::number<&QualCal::cycleValMax_>("cycle_val_max", "Maximum value allowed for cycle")
        .range(1, kMaxCycleValueLimit)
        .byDefault("500"),
    Row::text<&QualCal::before_>("before", "'before' calibration table (plot mode only)").input(),
    Row::text<&QualCal::after_>("after", "'after' calibration table (plot mode only)").input(),
    Row::text<&QualCal::qcal_>("qcal").input(),
    Row::converted<readFlagMaskOption, &QualCal::readFlagMask_>("read_flag_mask").value(kLockedReadFlagMask),
    endOfOptions(),
};

void QualCal::setUpMerge(const std::vector<std::string>& parts) {
  // The totals take from the run's memory the rows their counts fill, as a
  // counting run's tables do; each part's counts are added into them as
  // they are read, so that no part is held beside them.
  collector_.setCountingMemory(&countsMemory_);
  // The reader's buffers take from the run's memory while a part is read.
  struct Buffers {
    const QualCal& qc;
    double bytes = 0;
    ~Buffers() {
      if (bytes > 0) qc.releaseMemory(bytes);
    }
  };
  // A part given twice would count its reads twice: the same file however
  // its path is spelled, or a shard of a job that an earlier part holds (a
  // copy, the shard run again from any folder).
  refuseRepeatedParts(name(), parts);
  ShardsTaken taken(name(), "the counts");
  for (const std::string& path : parts) {
    mergingPart_ = path;
    Buffers buffers{*this};
    const PartialTableTarget totals{[this, &path, &buffers](const PartialRecalTable& part) {
                                      collector_.takePartLayout(part, path);
                                      const double bytes = double(partialTableBufferBytes(part.geometry));
                                      if (!drawMemory(bytes))
                                        refuseMemory("reading the partial table " + path + " needs buffers of " +
                                                         describeBytes(bytes) + " of memory",
                                                     "");
                                      buffers.bytes = bytes;
                                    },
                                    [this](const std::string& key) { return collector_.partTable(key); }};
    PartialTableError fault;
    std::unique_ptr<PartialRecalTable> part = readPartialRecalTable(path, &countsMemory_, &totals, &fault);
    if (!part && fault.why.empty())
      throw std::invalid_argument(formatError("%s: Failed to read partial table %s", name().c_str(), path.c_str()));
    // A part that begins with its shards is written again by their run;
    // which shards another held, the parts given besides it tell.
    if (!part && !fault.shards.empty()) {
      PartRun begun;
      begun.shards = fault.shards;
      invalidPartialFile(name(), path, fault.why + ": " + runAgainText(name(), &begun));
    }
    if (!part) {
      taken.addUnknown(path, fault.why,
                       fault.text ? "merge the partial tables of the job's QualCal runs with --shard in its place"
                                  : std::string());
      continue;
    }
    if (!part->recordsRun) {
      taken.addUnknown(path, "it holds no record of the run that wrote it: it is cut short where its record begins, "
                             "or it was written by a build before parts recorded their run");
      continue;
    }
    taken.add(path, part->run);
    collector_.addPartNames(*part);
  }
  // Each job whole: a shard left out would leave its reads' counts out.
  taken.finish();
}

void QualCal::setUpCounting() {
  const MergedBamHeader& header = ctx_->reads->header();
  if (header.readGroups.empty()) {
    fprintf(stderr, "%s: No read group in input bam files, skipped\n", name().c_str());
  } else {
    for (const ReadGroupInfo& rg : header.readGroups) {
      if (rg.platform)
        collector_.getRGId(rg.id, rg.platformUnit, rg.platform);
      else
        fprintf(stderr, "%s: No platform information for read group %s, ignored\n", name().c_str(), rg.id);
    }
  }
  collector_.setCountingMemory(&countsMemory_);
  collector_.shareWithEngines(kOwnTableBytes);
  if (knownSites_.empty())
    fprintf(stderr, "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n",
            name().c_str());
  for (const std::string& path : knownSites_) caches_.emplace_back(new VCFCache(path.c_str()));
}

void QualCal::CountsMemory::take(int64_t bytes, const ThreadMemory* thread) {
  if (qc_->drawMemory(double(bytes))) {
    held_ += bytes;
    return;
  }
  // What lowers the counts of reads: the read groups apart (each a table of
  // its own), and a run of its own where other algorithms take memory (the
  // refusal adds it). The cells one read group's reads fill are theirs: no
  // option lowers them, and the refusal says so; nor does any lower the
  // sum of the parts a merge reads.
  if (qc_->mergeMode_)
    qc_->refuseMemory("the counts of the partial tables read up to " + qc_->mergingPart_ + ", whose tables hold " +
                          describeBytes(double(held_)) + ", need another " + describeBytes(double(bytes)) +
                          " of memory",
                      "");
  const size_t groups = qc_->collector_.slots().size();
  const int32_t cycles = qc_->collector_.arguments().maximumCycleValue;
  std::string fix = groups > 1 ? "count each read group in a run of its own (samtools split gives a file of each)" : "";
  // Each thread counts a read into tables of its own before they join the
  // run's (a long read fills many rows at once): where what the other
  // threads hold so would make the room, one thread lowers it.
  const int64_t others = threads_.load() - (thread ? thread->held() : 0);
  const double missing = double(bytes) - qc_->memoryLeft();
  if (qc_->context() && qc_->context()->threadCount > 1 && double(others) >= missing)
    fix += std::string(fix.empty() ? "" : ", or ") + "count with -t 1 (each thread holds tables of its own for the "
           "reads it counts until they join the run's: the other threads hold " + describeBytes(double(others)) + ")";
  qc_->refuseMemory("the counts of the reads, whose tables and work buffers hold " + describeBytes(double(held_)) +
                        " for " + std::to_string(groups) + (groups == 1 ? " read group" : " read groups") +
                        " by quality over cycles up to " + std::to_string(cycles) + ", need another " +
                        describeBytes(double(bytes)) + " of memory",
                    fix);
}

void QualCal::ThreadMemory::take(int64_t bytes) {
  counts_->take(bytes, this);
  held_ += bytes;
  counts_->threads_ += bytes;
}

void QualCal::ThreadMemory::give(int64_t bytes) {
  held_ -= bytes;
  counts_->threads_ -= bytes;
  counts_->give(bytes);
}

void QualCal::ThreadMemory::moved(int64_t bytes) {
  held_ -= bytes;
  counts_->threads_ -= bytes;
}

void QualCal::CountsMemory::give(int64_t bytes) {
  held_ -= bytes;
  qc_->releaseMemory(double(bytes));
}

void QualCal::finish() {
  if (!plots_.empty()) {
    writePlot();
    return;
  }
  writeRecalTable(collector_, output_, ctx_->runMode == kModeShardedTraversal, partRun_.get());
}

void QualCal::merge(const Shard&, std::unique_ptr<Algo::Result>) {}

std::unique_ptr<Algo::Engine> QualCal::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

void QualCal::destroyEngine(std::unique_ptr<Algo::Engine> engine, int) {
  Engine* e = dynamic_cast<Engine*>(engine.get());
  if (e) collector_.merge(e->collector());
  engine.reset();
}

QualCal::Engine::Engine(AlgoContext* ctx, QualCal* algo)
    : Algo::Engine(ctx, algo),
      qc_(algo),
      memory_(&algo->countsMemory_),
      collector_(AlignQualBase::copyForEngine(algo->collector_, &memory_)) {
  if (ctx->reads) {
    const MergedBamHeader& header = ctx->reads->header();
    rgIds_.assign(header.readGroups.size(), -1);
    const AlignQualBase& registry = algo->collector_;
    for (const ReadGroupInfo& rg : header.readGroups)
      if (rg.index >= 0 && size_t(rg.index) < rgIds_.size())
        rgIds_[size_t(rg.index)] = registry.getRGId(rg.id, rg.platformUnit, rg.platform);
  }
  for (const auto& cache : algo->caches_) caches_.emplace_back(new VCFCache(*cache));
}

QualCal::Engine::~Engine() = default;

void QualCal::Engine::beginShard() {
  Algo::Engine::beginShard();
  for (auto& cache : caches_) cache->setContig(ctx_->shard.contig);
}

void QualCal::Engine::process(uint32_t begin, uint32_t end) {
  static ProfileCounter* fetchReads = getProfileCounter("fetch_reads");
  static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
  static ProfileCounter* fetchVcf = getProfileCounter("fetch_vcf");
  static ProfileCounter* updating = getProfileCounter("update");
  spanBegin_ = end;
  if (!ctx_->reads || !ctx_->reference || !ctx_->contig) return;
  const uint32_t floor = stepLowerBound(ctx_->shard, begin);
  const uint32_t contigLength = ctx_->contig->length;
  uint32_t minStart = end, maxEnd = begin, baqBegin = end, baqEnd = begin;
  int32_t maxElements = 0;
  {
    ProfileTimer timer(fetchReads);
    reads_.clear();
    kept_.clear();
    ctx_->reads->getReads(begin, end, qc_->readFlagMask_, reads_);
    CigarAnalysis a;
    for (Read* r : reads_) {
      if (r->start < floor || r->mapq == 0 || r->mapq == 255) continue;
      collector_->analyzeCigar(*r, contigLength, &a, false);
      if (a.refSkip || a.malformed) continue;
      kept_.push_back(r);
      minStart = std::min(minStart, r->start);
      maxEnd = std::max(maxEnd, r->end);
      baqBegin = std::min(baqBegin, a.baqBegin);
      baqEnd = std::max(baqEnd, a.baqEnd);
      maxElements = std::max(maxElements, a.elementCount);
    }
  }
  if (minStart >= maxEnd) return;
  const uint32_t refBegin = std::min(baqBegin, minStart);
  const uint32_t refEnd = std::max(baqEnd, maxEnd);
  {
    ProfileTimer timer(fetchRef);
    reference_.assign(size_t(refEnd - refBegin), 0);
    const int32_t got = ctx_->reference->getSequence(ctx_->shard.contig, refBegin, refEnd, reference_.data());
    // Counting against a missing reference would be silently wrong.
    if (got <= 0)
      throw std::runtime_error(formatError("%s: Failed to read the reference at %s:%u-%u", qc_->name().c_str(),
                                           ctx_->shard.contig, refBegin + 1, refEnd));
    maxEnd = std::min(maxEnd, refBegin + uint32_t(got));
  }
  {
    ProfileTimer timer(fetchVcf);
    sites_.clear();
    const uint32_t lo = minStart > 0 ? minStart - 1 : 0;
    const uint32_t hi = maxEnd + 1;
    for (auto& cache : caches_) {
      cache->setWindow(lo, hi);
      events_.clear();
      cache->getEvents(lo, hi, events_);
      for (const VCFEvent* e : events_) {
        const uint32_t b = std::max(e->start, lo), t = std::min(e->end, hi);
        if (b < t) sites_.push_back({int32_t(int64_t(b) - minStart), int32_t(int64_t(t) - minStart)});
      }
    }
  }
  ProfileTimer timer(updating);
  RecalStep step;
  step.minStart = minStart;
  step.maxEnd = maxEnd;
  step.refOffset = int64_t(minStart) - refBegin;
  step.reference = reference_.data();
  step.knownSites = &sites_;
  step.reads = &kept_;
  step.maxElements = maxElements;
  step.contigLength = contigLength;
  step.rgIds = &rgIds_;
  collector_->update(step);
}

std::unique_ptr<Algo::Result> QualCal::Engine::finish() { return std::unique_ptr<Algo::Result>(new Algo::Result()); }


namespace {
TemplateAlgoBuilder<QualCal> registerQualCal("QualCal");
}  // namespace
