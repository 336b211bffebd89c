/*
 * Realigns the reads around likely indels, shard by shard, and writes all reads back in order. The
 * constructor checks the options and opens the known sites; each Engine then works with its own
 * mate fixer and its own copies of the variant caches. beginShard widens the shard and clears the
 * state, after which process runs once per step in ascending order: it extends the pending
 * targets, fetches the reads after the last one handed on, and alternates between passing on
 * untouched reads and cleaning targets. Both paths end in the mate fixer, which is flushed in the
 * last step; unplaced reads and reads past the contig's end bypass it.
 */
#include "algo/realign/Realigner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/realign/RealignCleaner.h"
#include "algo/realign/RealignMateFixer.h"
#include "algo/realign/RealignTargets.h"
#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/Profile.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/reference/IntervalList.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// Debug bits from the environment, set once while the algorithm is built.
int g_debug = 0;

}  // namespace

using Row = OptionRows<Realigner>;
const OptionDef Realigner::kOptions[] = {
    Row::text<&Realigner::knownSites_>("known_sites", "VCF file of known indel").letter('k').input(),
    Row::number<&Realigner::chunkSize_>("chunk_size").atLeast(0).byDefault("10000"),
    endOfOptions(),
};

// A maximum insert size of 0 is accepted: it turns mate matching off in the fixer, clears
// pairsMovable for the cleaner and leaves a shard extension of 500 bases.
const OptionDef Realigner::kTargetOptions[] = {
    Row::text<&Realigner::intervalPath_>("interval_list", "Interval list to create realign targets").input(),
    Row::number<&Realigner::maxIsize_>("max_isize_for_matefix").atLeast(0).byDefault("3000"),
    endOfOptions(),
};

void Realigner::addOptions(OptionTable* table) {
  table->add(kOptions);
  table->add(kOutputOptions);
  table->add(kTargetOptions);
}

Realigner::Realigner(AlgoContext* ctx, int argc, char** argv) : ReadWriterAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  OptionTable table;
  addOptions(&table);
  // Help mode returns before outputs, caches and intervals are set up, so the object cannot
  // process reads; beginShard tests for the same mode.
  if (helpMode()) {
    printUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
               "         --algo %s [algo_options] output.bam\n\n",
               table);
    return;
  }
  const std::vector<std::string> outputs =
      table.parse(name(), argc, argv, this, static_cast<ReadWriterAlgo*>(this));
  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(name() + ": extra argument after output");
  // Known sites are opened only once every option is known to be good.
  for (const std::string& path : knownSites_) checkKnownSites(path.c_str());
  const std::string& intervalPath = intervalPath_;
  if (!ctx->reference) {
    if (ctx->reads) throw std::invalid_argument(formatError("%s: Missing reference", name().c_str()));
    throw std::invalid_argument(formatError("%s: Missing reference and bam input", name().c_str()));
  }
  if (!ctx->reads) throw std::invalid_argument(formatError("%s: Missing bam input", name().c_str()));
  applyOutputOptions();
  outputPath_ = outputs[0];
  addModes(runModeBit(kModeShardedTraversal));

  if (!intervalPath.empty()) {
    IntervalList list;
    if (!list.load(intervalPath.c_str()))
      throw std::runtime_error(name() + ": Failed to load interval list " + intervalPath);
    // createTargets walks the regions forward with a single index, so they must be sorted and free
    // of overlaps.
    list.sortAndMerge();
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> positions;
    ctx->reference->getContigs(&contigs, &positions);
    if (!list.checkContigs(contigs, 0))
      throw std::runtime_error(name() + ": the contig lists in target list and reference file are not matched");
    for (const auto& entries : list.entries())
      for (const IntervalList::Entry& e : entries)
        targetIntervals_[e.contig].emplace_back(int32_t(e.begin), int32_t(e.end));
    // The mode is on for the whole run. A contig without regions then gets no targets at all, but
    // its reads still pass through to the output.
    intervalMode_ = true;
  }
  for (const std::string& path : knownSites_) caches_.emplace_back(new VCFCache(path.c_str()));

  // Targets are made over whole shards and their borders; regions of the
  // driver would cut reads out of targets, whatever the debug setting.
  if (const char* level = std::getenv("dbglevel")) g_debug = std::atoi(level);
  if (ctx->intervals) throw std::invalid_argument(name() + ": interval is not supported");

  const MergedBamHeader& header = ctx->reads->header();
  // Without any read group the loop does not run, and "all" stays true while "any" is not set.
  allSpecialPlatforms_ = true;
  for (const ReadGroupInfo& rg : header.readGroups) {
    if (specialPlatform(rg.platform))
      anySpecialPlatform_ = true;
    else
      allSpecialPlatforms_ = false;
  }
  declareOutput();
}

void Realigner::finish() {
  ReadWriterAlgo::finish();
  // The total over all engines, counted in checkedRecord, is read once the base class has
  // finished.
  const uint64_t refused = refusedRecords_.load();
  if (refused)
    std::fprintf(stderr, "Realigner: %llu realigned reads kept their input alignment: their new record was not valid\n",
                 static_cast<unsigned long long>(refused));
}

Realigner::~Realigner() = default;

class Realigner::Engine final : public ReadWriterAlgo::Engine {
 public:
  Engine(AlgoContext* ctx, Realigner* algo)
      : ReadWriterAlgo::Engine(ctx, algo),
        algo_(algo),
        mateFixer_([this](const bam1_t* b) { writer_->write(b); }, algo->maxIsize_) {
    // Each engine copies the caches because contig and window are set per shard and step, and
    // engines work on different shards.
    for (const auto& cache : algo->caches_) caches_.emplace_back(new VCFCache(*cache));
    settings_.chunkSize = algo->chunkSize_;
    settings_.isizeBound = std::min(kMaxCleanInsertSize, algo->maxIsize_);
    settings_.pairsMovable = algo->maxIsize_ > 0;
    settings_.allSpecialPlatforms = algo->allSpecialPlatforms_;
    settings_.anySpecialPlatform = algo->anySpecialPlatform_;
    settings_.debug = g_debug;
    settings_.pool = ctx->pool;
    // The contig is looked up at call time, so one function serves every shard. The string is
    // first sized for the full range and then cut to the number of bases delivered; a zero or
    // negative count leaves it empty and returns false.
    sources_.reference = [this](int32_t b, int32_t e, std::string* out) {
      out->resize(size_t(e - b));
      const int32_t n = ctx_->reference->getSequence(ctx_->shard.contig, uint32_t(b), uint32_t(e), &(*out)[0]);
      out->resize(size_t(std::max(n, 0)));
      return n > 0;
    };
    sources_.known = [this](int32_t b, int32_t e, std::vector<const VCFEvent*>* out) {
      for (auto& cache : caches_) cache->getEvents(uint32_t(b), uint32_t(e), *out);
    };
  }
  ~Engine() override {
    // The engine owns the copies in records_ and frees them here; the pointers in outRecords_ are
    // borrowed.
    for (bam1_t* b : records_) bam_destroy1(b);
  }

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  void processNoCoor() override;
  // The shard's last step has handed every read on: reads past the
  // contig's end follow as they are, as the unplaced ones do.
  void processPastEnd(uint32_t begin, uint32_t end) override;

 private:
  // Hands the reads of reads_ after the last emitted one to the mate fixer
  // while they end at or before bound.
  void emitReads(uint32_t bound);
  // Writes the reads of reads_ that start at or after lowest as they are.
  void writeUnchanged(uint32_t lowest);
  // Realigns the reads of a finished target and hands them, sorted, to the
  // mate fixer; a target it does not clean leaves its reads to emitReads.
  void cleanTarget(const TargetEvent& target);
  // Hands the target's reads to the mate fixer in record order, realigned
  // reads with their new records.
  void outputCleanedReads(const RealignedReads& realigned);
  // The new record of a realigned read when it is sound: its CIGAR covers
  // the read's bases and it lies inside the contig.
  const bam1_t* checkedRecord(AlignedRead& a);
  // Serves debug output only; which reads are written is decided by the mate fixer.
  bool inShard(int32_t locus) const {
    return locus >= int32_t(ctx_->shard.begin) && locus < int32_t(ctx_->shard.end);
  }

  Realigner* algo_;
  RealignMateFixer mateFixer_;
  std::vector<std::unique_ptr<VCFCache>> caches_;
  std::vector<LocusEvidence> evidence_;
  // Between steps this holds at most one target, the last one, which evidence of the next step may
  // still extend.
  std::vector<TargetEvent> pending_;
  std::vector<const VCFEvent*> known_;
  std::vector<Read*> targetReads_;
  uint32_t rangeBegin_ = 0, rangeEnd_ = 0;
  // First locus whose evidence has not been gathered yet. It is kept apart from rangeBegin_, which
  // can stay behind for reads that are still needed.
  uint32_t targetPos_ = 0;
  // Marks the resume point across steps. The pointer itself is searched for in the next fetch, so
  // that read must stay in the read window.
  const Read* lastEmitted_ = nullptr;
  size_t nextIndex_ = 0;  // reads_ index after the last emitted read
  const Realigner::Regions* intervals_ = nullptr;
  int intervalIndex_ = 0;
  CleanSettings settings_;
  CleanSources sources_;
  std::vector<const Read*> toClean_, notToClean_;
  std::vector<bam1_t*> records_;  // reused copies of the target's records
  std::vector<MateFixRecord> outRecords_;
  // Points into outRecords_, which therefore must not be resized while this order is in use.
  std::vector<const MateFixRecord*> outOrder_;
};

std::unique_ptr<Algo::Engine> Realigner::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

void Realigner::Engine::beginShard() {
  if (algo_->helpMode()) return;
  ReadWriterAlgo::Engine::beginShard();
  const Shard& shard = ctx_->shard;
  // The shard of unplaced reads has no contig, so no range, cache or fixer state is prepared for
  // it.
  if (std::strcmp(shard.contig, "NO_COOR") == 0) return;
  // The margin brings in mates and targets beyond the border. With the default 3000 it is 3500
  // bases: a shard 1000000-2000000 works on 996500-2003500, contig length permitting.
  const uint32_t ext = uint32_t(algo_->maxIsize_) + 500;
  // The positions are unsigned, so near the contig's start the subtraction would wrap; the end is
  // added in 64 bits for the same reason.
  rangeBegin_ = shard.begin < ext ? 0 : shard.begin - ext;
  rangeEnd_ = uint32_t(std::min<uint64_t>(ctx_->contig->length, uint64_t(shard.end) + ext));
  spanBegin_ = rangeBegin_;
  spanEnd_ = rangeEnd_;
  targetPos_ = rangeBegin_;
  lastEmitted_ = nullptr;
  pending_.clear();
  for (auto& cache : caches_) cache->setContig(shard.contig);
  mateFixer_.setDebug((g_debug & 0x20) ? stderr : nullptr);
  mateFixer_.reset(int32_t(rangeBegin_), int32_t(shard.begin), int32_t(shard.end));
  intervalIndex_ = 0;
  intervals_ = nullptr;
  if (algo_->intervalMode_) {
    auto it = algo_->targetIntervals_.find(shard.contig);
    if (it != algo_->targetIntervals_.end()) intervals_ = &it->second;
  }
}

void Realigner::Engine::emitReads(uint32_t bound) {
  for (; nextIndex_ < reads_.size(); ++nextIndex_) {
    const Read* r = reads_[nextIndex_];
    // Stops at the first read that ends past the bound, even if later ones end before it, to keep
    // the order. With bound 160, a read 100-200 also holds back a read 120-150.
    if (r->end > bound) break;
    lastEmitted_ = r;
    r->toBam(scratch_);
    if (g_debug & 1) std::fprintf(stderr, "emit %s\n", formatRecordLine(scratch_).c_str());
    mateFixer_.addRead(scratch_, false, true);
  }
}

void Realigner::Engine::cleanTarget(const TargetEvent& t) {
  // Returning before nextIndex_ moves leaves the reads in place for a later emitReads.
  if (!t.cleanable()) return;
  if ((g_debug & 4) && inShard(t.eventStart)) {
    std::fprintf(stderr, "%s:%d", t.contig.c_str(), t.eventStart + 1);
    if (t.eventStart < t.eventStop) std::fprintf(stderr, "-%d", t.eventStop + 1);
    std::fprintf(stderr, "\n");
  }
  toClean_.clear();
  notToClean_.clear();
  bool tooMany = false;
  {
    static ProfileCounter* counter = getProfileCounter("separateReadsToClean");
    ProfileTimer timer(counter);
    for (; nextIndex_ < reads_.size(); ++nextIndex_) {
      const Read* r = reads_[nextIndex_];
      // eventStop is inclusive and read ends are exclusive. For the event 104-105, a read starting
      // at 105 still takes part, one starting at 106 ends the loop, and one ending at 104 does not
      // touch the event.
      if (int32_t(r->start) > t.eventStop) break;
      // The read counts as handed on from here, so every path below must reach outputCleanedReads
      // or it would be missing from the output.
      lastEmitted_ = r;
      if (int32_t(r->end) <= t.eventStart) {
        notToClean_.push_back(r);
        continue;
      }
      (cleanableRead(*r, settings_) ? toClean_ : notToClean_).push_back(r);
      if (toClean_.size() + notToClean_.size() >= kMaxTargetReads) {
        // The break skips the loop's own increment, and this read is already in a list; without
        // this step it would be handed on twice. The reads gathered so far go out unchanged, and
        // the rest of the target is left to emitReads.
        ++nextIndex_;
        tooMany = true;
        break;
      }
    }
  }
  RealignedReads realigned;
  if (!tooMany && !toClean_.empty()) {
    static ProfileCounter* counter = getProfileCounter("cleanRead");
    ProfileTimer timer(counter);
    static ProfileCounter* check = getProfileCounter("cleanReads_check");
    bool blocked;
    {
      ProfileTimer checkTimer(check);
      // After a forced flush, mates of reads near it may be written already.
      const int32_t flushed = mateFixer_.forcedFlushPos();
      // After a forced flush at 50000 with a maximum insert size of 3000, a target whose first
      // cleanable read starts at 53000 or before is not realigned; one starting at 53001 is. A
      // fixer that has written a mate can no longer update it.
      blocked = flushed != -1 && int64_t(flushed) + algo_->maxIsize_ >= int64_t(toClean_.front()->start);
      if (!blocked && (g_debug & 2)) {
        std::fprintf(stderr, "clean reads for %s:%d", t.contig.c_str(), t.eventStart + 1);
        if (t.eventStop > t.eventStart) std::fprintf(stderr, "-%d", t.eventStop + 1);
        std::fprintf(stderr, "\n");
        for (const Read* r : toClean_) {
          r->toBam(scratch_);
          std::fprintf(stderr, "%s\n", formatRecordLine(scratch_).c_str());
        }
        std::fprintf(stderr, "-----\n");
      }
    }
    if (!blocked) cleanReads(t, toClean_, settings_, sources_, &realigned);
  }
  // Runs even when nothing was realigned, because the loop above has already moved past these
  // reads.
  outputCleanedReads(realigned);
  static ProfileCounter* counter = getProfileCounter("cleanAlignedReadMem");
  ProfileTimer timer(counter);
  // Cleared explicitly so that the release falls inside the timer's scope; the timer is destroyed
  // before realigned is.
  realigned.clear();
}

// A null result tells the caller to fall back to the read's input alignment, so an unusable record
// costs the realignment but not the read.
const bam1_t* Realigner::Engine::checkedRecord(AlignedRead& a) {
  const bam1_t* b = a.buildRecord(false);
  bool sound = b != nullptr;
  if (sound) {
    // The CIGAR follows the name unpadded: its words are read unaligned.
    const uint32_t* cigar = bam_get_cigar(b);
    int64_t query = 0, refLen = 0;
    for (int i = 0; i < int(b->core.n_cigar); ++i) {
      const uint32_t w = bam_cigar_word(cigar, i);
      const int op = bam_cigar_op(w);
      // Bit 1 of the operation type means it consumes read bases, bit 2 reference bases: 5M2D5M
      // adds up to 10 and 12. The first sum must equal the read's length, and the position plus
      // the second may at most equal the contig length.
      if (bam_cigar_type(op) & 1) query += bam_cigar_oplen(w);
      if (bam_cigar_type(op) & 2) refLen += bam_cigar_oplen(w);
    }
    sound = query == a.read->len && b->core.pos >= 0 && int64_t(b->core.pos) + refLen <= int64_t(ctx_->contig->length);
  }
  if (sound) return b;
  // The counter sits in the algorithm object shared by all engines, hence the atomic addition.
  algo_->refusedRecords_.fetch_add(1);
  if (g_debug & 2) std::fprintf(stderr, "realigned record of %s refused: it keeps its alignment\n", a.read->name);
  return nullptr;
}

void Realigner::Engine::outputCleanedReads(const RealignedReads& realigned) {
  static ProfileCounter* counter = getProfileCounter("outputCleanedReads");
  ProfileTimer timer(counter);
  const size_t n = toClean_.size() + notToClean_.size();
  if (n == 0) return;
  while (records_.size() < n) records_.push_back(bam_init1());
  // Sized once up front: outOrder_ keeps pointers to the elements, and modified uses the same
  // index.
  outRecords_.assign(n, MateFixRecord());
  outOrder_.clear();
  std::vector<bool> modified(n, false);
  if (g_debug & 2) std::fprintf(stderr, "readsNotToClean:\n");
  size_t k = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<const Read*>& list = pass == 0 ? notToClean_ : toClean_;
    if (pass == 1 && (g_debug & 2)) std::fprintf(stderr, "readsToClean:\n");
    for (const Read* r : list) {
      MateFixRecord& m = outRecords_[k];
      const bam1_t* built = nullptr;
      if (pass == 1) {
        // A read without an entry in the map was not realigned and is copied with its input
        // alignment.
        auto it = realigned.find(r);
        if (it != realigned.end()) built = checkedRecord(*it->second);
      }
      if (built) {
        // The record is only borrowed; the cast fits the field's type, and the fixer makes its own
        // copy in addRead.
        m.record = const_cast<bam1_t*>(built);
        modified[k] = true;
      } else {
        r->toBam(records_[k]);
        m.record = records_[k];
      }
      // The comparison needs these fields, so they are taken before sorting.
      m.takeCoreFields();
      if (g_debug & 2) std::fprintf(stderr, "%s\n", formatRecordLine(m.record).c_str());
      outOrder_.push_back(&m);
      ++k;
    }
  }
  if (g_debug & 2) std::fprintf(stderr, "-----\n");
  // The two lists are joined one after the other and realigned reads may have moved, so the order
  // must be restored before the fixer sees them.
  std::stable_sort(outOrder_.begin(), outOrder_.end(),
                   [](const MateFixRecord* a, const MateFixRecord* b) { return compareMateFixRecords(a, b); });
  for (const MateFixRecord* m : outOrder_) {
    if (g_debug & 1) std::fprintf(stderr, "emit %s\n", formatRecordLine(m->record).c_str());
    // Sorting separated the records from their flags; the offset within outRecords_ gives back the
    // index. Passing false keeps a forced flush from starting in the middle of a target.
    mateFixer_.addRead(m->record, modified[size_t(m - outRecords_.data())], false);
  }
  // The borrowed pointers are dropped, while the records in records_ stay allocated for the next
  // target.
  for (MateFixRecord& m : outRecords_) m.record = nullptr;
}

void Realigner::Engine::process(uint32_t stepBegin, uint32_t stepEnd) {
  const Shard& shard = ctx_->shard;
  // The last step also covers the right margin. From here on, stepEnd equal to rangeEnd_ means
  // that no further step of this shard follows.
  if (stepEnd == shard.end) stepEnd = rangeEnd_;
  {
    static ProfileCounter* counter = getProfileCounter("vcfadvance");
    ProfileTimer timer(counter);
    for (auto& cache : caches_) cache->setWindow(rangeBegin_, stepEnd);
  }
  {
    static ProfileCounter* counter = getProfileCounter("execCreateTarget");
    ProfileTimer timer(counter);
    TargetStepInput in;
    in.contig = shard.contig;
    in.begin = int32_t(targetPos_);
    in.end = int32_t(stepEnd);
    // In the first step targetPos_ is the extended begin, so the left margin gets targets too.
    if (in.end > in.begin && (!algo_->intervalMode_ || intervals_)) {
      for (auto& cache : caches_) {
        known_.clear();
        cache->getEvents(targetPos_, stepEnd, known_);
        in.known.insert(in.known.end(), known_.begin(), known_.end());
      }
      targetReads_.clear();
      ctx_->reads->getReads(targetPos_, stepEnd, kTargetReadMask, targetReads_);
      in.reads.assign(targetReads_.begin(), targetReads_.end());
      in.intervals = intervals_;
      in.intervalIndex = &intervalIndex_;
      in.debug = g_debug;
      in.shardBegin = int32_t(shard.begin);
      in.shardEnd = int32_t(shard.end);
      createTargets(in, evidence_, pending_);
    }
    // Advanced even when no targets were made, so that the next step does not gather the same loci
    // again.
    targetPos_ = stepEnd;
  }
  uint32_t fetchStart = rangeBegin_;
  if (lastEmitted_) fetchStart = std::max(fetchStart, lastEmitted_->start);
  if (g_debug & 0x40) std::fprintf(stderr, "s = %d e = %d s_ = %d \n", stepBegin, stepEnd, fetchStart);
  {
    static ProfileCounter* counter = getProfileCounter("readfetch");
    ProfileTimer timer(counter);
    reads_.clear();
    // The mask is 0 here, unlike for the evidence above: reads unfit as evidence must still reach
    // the output.
    ctx_->reads->getReads(fetchStart, stepEnd, 0, reads_);
    nextIndex_ = 0;
    if (lastEmitted_) {
      auto it = std::find(reads_.begin(), reads_.end(), lastEmitted_);
      // Going on without the resume point could write reads twice or leave some out, so this is an
      // error.
      if (it == reads_.end())
        throw std::runtime_error(std::string("Realigner: read ") + lastEmitted_->name +
                                 " left the read window before the reads after it were written");
      nextIndex_ = size_t(it - reads_.begin()) + 1;
    }
  }
  {
    static ProfileCounter* counter = getProfileCounter("execTargetAlign");
    ProfileTimer timer(counter);
    if (pending_.empty()) {
      emitReads(stepEnd);
    } else {
      // createTargets merges only into the newest target, so all the others are complete. The
      // newest is set aside until it is known whether it can still grow.
      TargetEvent last = std::move(pending_.back());
      pending_.pop_back();
      for (const TargetEvent& t : pending_) {
        // Reads in front of the target go first, since the fixer expects nearly sorted input.
        emitReads(uint32_t(t.cleaningBound()));
        cleanTarget(t);
      }
      pending_.clear();
      emitReads(uint32_t(last.cleaningBound()));
      // A target can absorb loci below farestPos only. With a reach of 10150 it waits at step end
      // 10000 and is cleaned once a step ends at 10150 or later, or when the shard's range ends.
      if (stepEnd == rangeEnd_ || last.farestPos <= 0 || int64_t(stepEnd) >= last.farestPos) {
        cleanTarget(last);
        emitReads(stepEnd);
      } else {
        // A target that cannot be cleaned as it stands does not hold reads back, yet it stays
        // pending so that later evidence still merges into it.
        if (!last.cleanable()) emitReads(stepEnd);
        pending_.push_back(std::move(last));
      }
    }
  }
  if (stepEnd == rangeEnd_) {
    // Reads may extend past the range end, so the bound is lifted altogether before the fixer
    // writes out its buffer.
    emitReads(UINT32_MAX);
    mateFixer_.flushAtShardEnd();
  }
  // Finds the lowest position still needed: the pending target, the last emitted read or the
  // fixer's own location. With a step end of 20000 and these at 19900, 19850 and 19600, the window
  // starts at 19600.
  uint32_t next = stepEnd;
  if (!pending_.empty()) {
    const TargetEvent& t = pending_.back();
    const int32_t m = std::max(t.start, t.eventStart);
    if (t.eventStart >= 0 && m > 0 && t.cleanable()) next = uint32_t(m);
  }
  if (lastEmitted_) next = std::min(next, std::max(lastEmitted_->start, rangeBegin_));
  // A negative location is raised to 0 first, as it would turn into a huge unsigned value.
  next = std::min(next, std::max(uint32_t(std::max(mateFixer_.lastMateFixLoc(), 0)), rangeBegin_));
  // The window start never moves back within a shard.
  rangeBegin_ = std::max(rangeBegin_, next);
  spanBegin_ = rangeBegin_;
  if (g_debug >= 0x80) {
    std::fprintf(stderr, "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu ",
                 stepBegin, lastEmitted_ ? int(lastEmitted_->start) : -1, mateFixer_.lastMateFixLoc(), rangeBegin_,
                 static_cast<unsigned long>(reads_.size()));
    std::fprintf(stderr, "curr_mem=%d peak_mem=%d ", int(getCurrentRss() >> 20), int(getPeakRss() >> 20));
    if (!pending_.empty())
      std::fprintf(stderr, "remaining ev : %d-%d\n", pending_.back().eventStart + 1, pending_.back().farestPos + 1);
    else
      std::fprintf(stderr, "\n");
  }
}

void Realigner::Engine::processNoCoor() {
  reads_.clear();
  // These reads have no position to sort by and go straight to the writer in the order delivered.
  if (ctx_->reads) ctx_->reads->getAllReads(0, reads_);
  writeUnchanged(0);
}

void Realigner::Engine::processPastEnd(uint32_t begin, uint32_t end) {
  reads_.clear();
  if (ctx_->reads) ctx_->reads->getReads(begin, end, 0, reads_);
  writeUnchanged(begin);
}

void Realigner::Engine::writeUnchanged(uint32_t lowest) {
  for (const Read* r : reads_) {
    // The fetch also returns reads that merely reach into the range. Those starting before it were
    // handed on by process and would be written twice.
    if (r->start < lowest) continue;
    r->toBam(scratch_);
    bam_aux_del_pg(scratch_);
    writer_->write(scratch_);
  }
}

namespace {
TemplateAlgoBuilder<Realigner> registerRealigner("Realigner");
}  // namespace
