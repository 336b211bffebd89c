/*
 * Marks, removes or lists duplicate reads, or repairs mate fields, in a second traversal, and can
 * instead add up the metrics of sharded runs. The constructor settles one of these jobs from the
 * options and opens what it needs. Each engine then fetches a window of reads with the score lines
 * over it, decides the reads of the step, writes them and gathers counts. Its result goes through
 * merge into the run-wide counters, and finish checks the expected score lines before it reports
 * and writes metrics. Engines share the algorithm's options and its store of expected lines;
 * everything else they change is their own.
 */
#include "algo/demo/Dedup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/jobparts/MergeParts.h"
#include "algo/demo/DupMetrics.h"
#include "algo/demo/DupSupport.h"
#include "algo/demo/ScoreInfo.h"
#include "base/EnvSetting.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "base/RunCost.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadNameFilter.h"
#include "readdata/reference/Contig.h"
#include "readdata/vcf/VCFCache.h"

namespace {


constexpr uint16_t kDuplicateFlag = 0x400;

// Not inline: every use of formatError must sit in an ordinary function.
void throwMetricsOpenError(const std::string& path) {
  // errno is read while the arguments are built, so the caller must come here straight from the
  // failed open, with no call between that could change it.
  throwFileFailure(path, errno,
                   formatError("Failed to open file %s for write, %s\n", path.c_str(), std::strerror(errno)));
}

// Takes the error as an argument because writeMetrics calls fclose after a failed write, and
// fclose may replace errno.
void throwMetricsCloseError(const std::string& path, int err) {
  throwFileFailure(path, err,
                   formatError("%s: Failed to close file %s: %s\n", "Dedup", path.c_str(), std::strerror(err)));
}



}  // namespace

// Carries one shard's output from an engine to merge, which adds up the counts, stores the names
// and moves alignments on to the base class.
class Dedup::Result final : public Algo::Result {
 public:
  std::unique_ptr<Algo::Result> alignments;  // the ReadWriterAlgo shard result
  std::vector<LibraryCounts> counters;
  std::vector<Histogram> histograms;
  std::vector<std::string> names;  // duplicate names of the shard, sorted

  // The alignments' bytes held in memory count too.
  uint64_t size() const override { return Algo::Result::size() + (alignments ? alignments->size() : 0); }
};

// Works through one shard at a time and keeps its buffers between shards; beginShard clears the
// counts, histograms and names so that a result holds its own shard only.
class Dedup::Engine final : public ReadWriterAlgo::Engine {
 public:
  Engine(AlgoContext* ctx, Dedup* algo)
      : ReadWriterAlgo::Engine(ctx, algo),
        dd_(algo),
        ownLines_(algo->scoreInfo_, algo->scoreInfoFix_, &algo->expected_) {
    counters_.resize(algo->libraryNames_.size());
    // Copies the run's histograms for their number, one per library. In name-list mode the
    // constructor leaves both histograms and score files empty, so this engine has no readers and
    // fetch loads no mate information.
    histograms_ = algo->histograms_;
    for (const auto& cache : algo->scoreInfo_) readers_.emplace_back(new VCFCache(*cache));
  }

  void beginShard() override {
    ReadWriterAlgo::Engine::beginShard();
    const Shard& shard = ctx_->shard;
    spanBegin_ = positionMinus(shard.begin, dd_->param_.readbehind);
    spanEnd_ = positionPlus(shard.end, dd_->param_.readahead);
    for (LibraryCounts& c : counters_) c = LibraryCounts();
    for (Histogram& h : histograms_) h.reset();
    names_.clear();
    for (auto& r : readers_) r->setContig(shard.contig);
    // The window loaded for the last shard may lie on another contig, where comparing positions
    // means nothing, so the first fetch of a shard must load its window whole.
    mateInfoLoaded_ = false;
    ownLines_.beginShard();
  }

  // Decides a range that lags the step by readahead, so that reads starting shortly after a
  // decided one are at hand. With readahead 600, readbehind 1200 and shard [10000, 30000), step
  // [15000, 20000) fetches [13800, 20000) and decides [14400, 19400). The last step, [25000,
  // 30000), fetches up to 30600 and decides [24400, 30000), leaving no gap and no overlap.
  void process(uint32_t begin, uint32_t end) override {
    const Shard& shard = ctx_->shard;
    const int32_t ra = dd_->param_.readahead, rb = dd_->param_.readbehind;
    // A step that follows begins at this end and fetches from readbehind before it, which is the
    // position kept here.
    spanBegin_ = positionMinus(end, rb);
    fetch(positionMinus(begin, rb), end == shard.end ? positionPlus(end, ra) : end);
    static ProfileCounter* calc = getProfileCounter("calc");
    ProfileTimer timer(calc);
    const uint32_t a = std::max(shard.begin, positionMinus(begin, ra));
    const uint32_t t = end == shard.end ? end : positionMinus(end, ra);
    // A first step shorter than readahead decides nothing: [10000, 10500) gives a = 10000 and t =
    // 9900. The next step begins at 10500 and again takes a = 10000, so those reads are decided
    // there.
    if (t > a) processStep(a, t);
  }

  // Reads past the contig's end are decided among themselves and the reads
  // before them, as any step's are, and written after the contig's others.
  void processPastEnd(uint32_t begin, uint32_t end) override {
    // The decided range is not shifted by readahead here: it is exactly [begin, end), and begin is
    // also handed on as writerListBegin.
    fetch(positionMinus(begin, dd_->param_.readbehind), end);
    processStep(begin, end, begin);
  }

  // Handles the reads without coordinates, which take no part in duplicate decisions. In name-list
  // mode the list decides; otherwise they are counted as unmapped and written as non-duplicates.
  void processNoCoor() override {
    list_.clear();
    {
      static ProfileCounter* fetch = getProfileCounter("fetch");
      ProfileTimer timer(fetch);
      if (ctx_->reads) ctx_->reads->getAllReads(0, list_);
    }
    static ProfileCounter* write = getProfileCounter("write");
    ProfileTimer timer(write);
    for (const Read* r : list_) {
      bool listed = false;
      if (dd_->function_ == 2) {
        // Listed reads without coordinates are marked like the others, and
        // left out only with rmdup.
        listed = !dd_->readNameFilters(r);
        if (listed && dd_->rmdup_) continue;
      } else {
        const int32_t lib = libraryOf(*r, dd_->rgLibrary_);
        // The cast makes a negative library index huge, so this one comparison keeps out both ends
        // of the range and such a read goes uncounted.
        if (size_t(lib) < counters_.size()) counters_[size_t(lib)].add(kCounterUnmapped);
      }
      if (writer_) {
        r->toBam(scratch_);
        setDuplicateFlag(listed);
        writeRecord(scratch_);
      }
    }
  }

  // Packs up the shard. Names come out of the set sorted and unique within the shard, though
  // another shard may hold the same name. Flushing hands this engine's pending lines to the shared
  // store, which Dedup::finish checks; lines kept back here would miss that check.
  std::unique_ptr<Algo::Result> finish() override {
    std::unique_ptr<Result> r(new Result);
    r->alignments = ReadWriterAlgo::Engine::finish();
    r->counters = counters_;
    r->histograms = histograms_;
    r->names.assign(names_.begin(), names_.end());
    names_.clear();
    ownLines_.flushExpected();
    return std::unique_ptr<Algo::Result>(r.release());
  }

 private:
  // The reads overlapping [fetchBegin, fetchEnd) into list_, and the mate
  // information of the score-info files over their window.
  void fetch(uint32_t fetchBegin, uint32_t fetchEnd) {
    list_.clear();
    {
      static ProfileCounter* counter = getProfileCounter("fetch");
      ProfileTimer timer(counter);
      if (ctx_->reads) ctx_->reads->getReads(fetchBegin, fetchEnd, 0, list_);
    }
    // With no reads fetched, mateInfo_ and its recorded bounds stay as they were, still matching
    // each other, so the next fetch can judge them correctly.
    if (!readers_.empty() && !list_.empty()) {
      static ProfileCounter* advance = getProfileCounter("vcfadvance");
      ProfileTimer timer(advance);
      // A read overlapping fetchBegin may start before it, and its score line lies at its start.
      // With a fetch from 13800 and a first read at 13750, the window begins at 13750.
      const uint32_t windowBegin = std::min(fetchBegin, list_.front()->start);
      // Windows of a shard's steps overlap: one that moves forward keeps
      // the lines it holds and takes those past the last one's end only,
      // so that each line is parsed once rather than in every window.
      const bool forward = mateInfoLoaded_ && windowBegin >= mateInfoBegin_ && fetchEnd >= mateInfoEnd_;
      // Cleared before the load and set after it: if loadScoreWindow throws, a half-filled table
      // is not taken for a complete window later.
      mateInfoLoaded_ = false;
      loadScoreWindow(readers_, windowBegin, fetchEnd, &events_, &mateInfo_, ctx_->pool, dd_->scoreInfoFix_,
                      forward ? mateInfoEnd_ : 0);
      mateInfoBegin_ = windowBegin;
      mateInfoEnd_ = fetchEnd;
      mateInfoLoaded_ = true;
    }
  }

  // The reads of [a, t) decided and written; writerListBegin as in
  // MarkDupContext.
  void processStep(uint32_t a, uint32_t t, uint32_t writerListBegin = 0) {
    const Shard& shard = ctx_->shard;
    // The first step of an interval also takes reads that start in the gap before it. If the
    // previous interval on the same contig ends at 5000 and this one begins at 8000, lower is
    // 5000; on a new contig it is 0. Reads starting before 5000 are left to the earlier interval.
    int64_t lower = a;
    if (shard.workInterval && a == shard.workInterval->begin) {
      lower = 0;
      if (shard.intervalIndex > 0) {
        const Contig* previous = shard.workInterval - 1;
        if (std::strcmp(previous->name, shard.workInterval->name) == 0) lower = previous->length;
      }
    }
    MarkDupContext mc;
    mc.param = &dd_->param_;
    mc.mateInfo = &mateInfo_;
    mc.mateInfoBegin = mateInfoBegin_;
    mc.mateInfoEnd = mateInfoEnd_;
    // Left unset without score files, since there are then no lines to check the reads against.
    if (!readers_.empty()) mc.ownLines = &ownLines_;
    mc.lowerBound = lower;
    mc.stepBegin = a;
    mc.stepEnd = t;
    mc.writerListBegin = writerListBegin;
    mc.flagMask = dd_->markMask_;
    mc.rgLibrary = &dd_->rgLibrary_;
    mc.opticalDistance = dd_->opticalDistance_;
    const bool fixing = dd_->mateFixing_ != 0;
    // Both tables are looked up by the reads of the current list_, so entries of an earlier step
    // have to go before this one is decided.
    mateFix_.clear();
    duplicates_.clear();
    // Name-list mode calls neither function: the name filters decide each read in the loop below.
    if (dd_->function_ == 0) {
      MarkDupOutput out;
      out.duplicates = &duplicates_;
      out.counters = &counters_;
      out.histograms = &histograms_;
      out.mateFix = fixing ? &mateFix_ : nullptr;
      markDup(mc, list_, out);
    } else if (dd_->function_ == 1) {
      fixMate(mc, list_, &mateFix_);
    }

    static ProfileCounter* write = getProfileCounter("write");
    ProfileTimer timer(write);
    const bool names = !dd_->dupNamePath_.empty();
    for (const Read* r : list_) {
      const int64_t s = int64_t(r->start), e = int64_t(r->end);
      // The end test matters for gap reads. With lower 5000 and a 8000, a read over [7950, 8050)
      // passes, while one over [7000, 7100) does not reach the interval and is skipped.
      if (!(lower <= s && s < int64_t(t) && e > int64_t(a))) continue;
      const int32_t lib = libraryOf(*r, dd_->rgLibrary_);
      LibraryCounts* c = size_t(lib) < counters_.size() ? &counters_[size_t(lib)] : nullptr;
      bool dup = false;
      if (dd_->function_ == 2) {
        dup = !dd_->readNameFilters(r);
      } else if (dd_->function_ == 0) {
        dup = duplicates_.contains(r);
        if (dup && c) {
          c->add(kCounterDuped);
          // Flag 0x1 set with 0x8 clear means a paired read whose mate is mapped. The count is per
          // read, so a pair with both ends marked adds two; formatDedupMetrics halves it to get
          // pairs.
          c->add((r->flag & 0x9) == 0x1 ? kCounterDupedPaired : kCounterDupedUnpaired);
          if (r->tid >= 0 && r->mateTid >= 0 && r->tid != r->mateTid) c->add(kCounterDupedChimericPaired);
        }
        // When names are the output, nothing is written for the read. This comes after the
        // counting, so the metrics are the same as in a run that writes alignments.
        if (names) {
          if (dup) names_.insert(r->name);
          continue;
        }
      }
      // Removed duplicates leave the loop only here, after they were counted.
      if (dup && dd_->rmdup_) continue;
      if (!writer_) continue;
      r->toBam(scratch_);
      // Has to come before setDuplicateFlag: correct replaces the whole flag word with the
      // entry's, which would undo a duplicate bit set earlier.
      if (fixing && dd_->function_ != 2) {
        if (const MateFix* f = mateFix_.find(r)) correct(f, c);
      }
      setDuplicateFlag(dup);
      writeRecord(scratch_);
    }
  }

  // The duplicate flag of the record in scratch_ as this run judges it: a
  // run that marks duplicates clears the flag an earlier run left on a read
  // it keeps (else a set would end with every copy marked, or a pair with
  // one end marked); mate fixing alone leaves the flag as it came.
  void setDuplicateFlag(bool duplicate) {
    if (dd_->function_ == 1) return;
    if (duplicate)
      scratch_->core.flag |= kDuplicateFlag;
    else
      scratch_->core.flag &= uint16_t(~kDuplicateFlag);
  }

  // Applies a mate-fix entry to the record in scratch_, counting what changed.
  void correct(const MateFix* f, LibraryCounts* c) {
    bam1_core_t& core = scratch_->core;
    if (f->flag != int32_t(core.flag)) {
      const uint16_t changed = uint16_t(f->flag) ^ core.flag;
      core.flag = uint16_t(f->flag);
      if (c && (changed & 0x8)) c->add(kCounterUErrors);
      if (c && (changed & 0x20)) c->add(kCounterRErrors);
    }
    if (dd_->fixisize_ && f->tlen != core.isize) {
      core.isize = f->tlen;
      if (c) c->add(kCounterIsizeErrors);
    }
  }

  Dedup* dd_;
  // Refilled by each fetch; the engine does not free the reads it points to.
  std::vector<Read*> list_;
  std::vector<const VCFEvent*> events_;
  // One reader per engine for each score file, made from the algorithm's, because setContig and
  // the window loads move a reader's position.
  std::vector<std::unique_ptr<VCFCache>> readers_;
  MateInfoByVcf mateInfo_;
  uint32_t mateInfoBegin_ = 0, mateInfoEnd_ = 0;  // the window of mateInfo_
  bool mateInfoLoaded_ = false;                   // mateInfo_ holds that window's lines
  OwnLineReader ownLines_;
  ReadSet duplicates_;
  MateFixTable mateFix_;
  std::set<std::string> names_;
  std::vector<LibraryCounts> counters_;
  std::vector<Histogram> histograms_;
};

// The chosen value lands in functionFixmate_. Function 2 has no name here: it follows from giving
// --dup_read_name.
const OptionChoice kDedupFunctions[] = {{"dedup", 0}, {"fixmate", 1}, {nullptr, 0}};

using Row = OptionRows<Dedup>;
const OptionDef Dedup::kOptions[] = {
    // 0: 5' ends as aligned; any other value: soft clips included.
    Row::number<&Dedup::param_, &DedupParam::clip>("clip").byDefault("1"),
    Row::choice<&Dedup::functionFixmate_>("fun", kDedupFunctions).byDefault("dedup").invalidText(
        "Dedup: unknown function {value}"),
    Row::flag<&Dedup::mergeOption_>("merge").files(),
    Row::text<&Dedup::metricsPath_>("metrics", "Output dedup metrics file").output(),
    // 0 or less: no optical duplicate search.
    Row::number<&Dedup::opticalDistance_>("optical_dup_pix_dist", "Optical duplicate distance (default: 100)")
        .byDefault("100"),
    Row::number<&Dedup::param_, &DedupParam::pairStartDistThr>("pair_start_dist_thr").atLeast(0).byDefault("600"),
    // 0 or less: the defaults, 600 and twice readahead.
    Row::number<&Dedup::readahead_>("readahead").atMost(kMaxReadWindow).byDefault("0"),
    Row::number<&Dedup::readbehind_>("readbehind").atMost(kMaxReadWindow).byDefault("0"),
    Row::flag<&Dedup::opticalHistogram_>("optical_dup_histogram"),
    Row::flag<&Dedup::rmdup_>("rmdup", "Remove duplicates"),
    Row::flag<&Dedup::mateFixing_>("fixmate"),
    Row::flag<&Dedup::fixisize_>("fixisize"),
    Row::text<&Dedup::scoreInfoPaths_>("score_info", "Input score info file, output from algo LocusCollector").input(),
    Row::flag<&Dedup::outputDupReadName_>("output_dup_read_name", "Output duplicated read name in output"),
    Row::text<&Dedup::dupReadNames_>("dup_read_name", "Input file for duplicated read name").input(),
    endOfOptions("{owner}: unknown option or missing value: {arg}"),
};

void Dedup::addOptions(OptionTable* table) {
  table->add(kOutputOptions);
  table->add(kOptions);
}

// Answers from the options alone, before a Dedup exists, so its conditions must keep in step with
// the constructor's branches that open score files. Two score files count as four, plus what the
// store needs for the threads.
size_t Dedup::openFilesAtOnce(const AlgoContext& ctx, const OptionTable& options) {
  // A merge of parts and a run on a list of names read no score file.
  if (ctx.runMode == kModeNonTraversal || options.given("dup_read_name")) return 0;
  return 2 * options.count("score_info") + ExpectedLineStore::openFilesAtOnce(ctx.threadCount);
}

// Parses, checks and opens in one pass, with early returns for help, for non-traversal runs and
// for name lists. Members set below such a return keep their defaults, and merge and finish count
// on that.
Dedup::Dedup(AlgoContext* ctx, int argc, char** argv) : ReadWriterAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  OptionTable table;
  addOptions(&table);
  if (helpMode()) {
    printUsage("Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s --score_info "
               "score.txt[.gz] [algo_options] output.bam\n\n",
               table);
    return;
  }
  // The object is passed as Dedup and as its base class, because the table joins rows of kOptions
  // with the base's kOutputOptions.
  const std::vector<std::string> positional = table.parse(name(), argc, argv, this, static_cast<ReadWriterAlgo*>(this));
  const bool merge = mergeOption_, outputDupReadName = outputDupReadName_, functionFixmate = functionFixmate_;
  const std::vector<std::string>& dupReadNames = dupReadNames_;
  int32_t readahead = readahead_, readbehind = readbehind_;
  if (outputDupReadName) param_.outputDupReadName = 1;
  if (outputDupReadName && (functionFixmate || !dupReadNames.empty()))
    throw std::invalid_argument(name() + ": --output_dup_read_name needs the dedup function and no --dup_read_name");
  // --fixmate adds mate fixing to the duplicate marking, while --fun fixmate does the fixing
  // alone. Later code only asks whether the value is nonzero.
  if (functionFixmate) mateFixing_ += 2;
  // A name list wins: given together with --fun fixmate, it still makes the function 2.
  function_ = !dupReadNames.empty() ? 2 : functionFixmate ? 1 : 0;
  // The mask is passed to the decision as flagMask. 0x904 joins the SAM bits for supplementary
  // (0x800), secondary (0x100) and unmapped (0x4); mate fixing takes the unmapped bit out.
  markMask_ = mateFixing_ ? 0x900 : 0x904;
  if (positional.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (positional.size() > 1 && !merge) throw std::invalid_argument(name() + ": extra argument after output");
  outputPath_ = positional[0];
  // The output argument then names the list of duplicates, and the emptied outputPath_ means no
  // alignment output is declared.
  if (outputDupReadName && !merge) {
    dupNamePath_ = outputPath_;
    outputPath_.clear();
  }
  addModes(runModeBit(kModeShardedTraversal) | runModeBit(kModeNonTraversal));
  // Without reads to traverse, the only job is a merge. The output argument replaces any --metrics
  // path and the remaining arguments are the parts: "out p1 p2" writes out from p1 and p2. The
  // parts are added up right here, leaving finish to report and write.
  if (ctx->runMode == kModeNonTraversal) {
    if (!merge) return;
    merge_ = true;
    metricsPath_ = outputPath_;
    outputPath_.clear();
    if (positional.size() < 2) throw std::invalid_argument("Dedup: no partial files for merge");
    const std::vector<std::string> parts(positional.begin() + 1, positional.end());
    // A part given twice would count its reads twice.
    refuseRepeatedParts(name(), parts);
    for (const std::string& p : parts) OutputFiles::run().addInput(p);
    OutputFiles::run().declare(name(), metricsPath_);
    metricsOut_ = true;
    loadPartialMetrics(parts, &counters_, &libraryNames_);
    return;
  }
  if (merge) throw std::invalid_argument("Dedup: --merge must not have input reference or bam files");
  if (!ctx->reads) throw std::invalid_argument(formatError("%s: Missing bam input", name().c_str()));
  // A sharded run's metrics are a part: they record its shards and job,
  // whose genome holds the unmapped reads the metrics count.
  if (ctx->runMode == kModeShardedTraversal)
    partRun_.reset(new PartRun(partRunOf(name(), table, algoCommandLine(ctx, argc, argv),
                                         {ctx->reference, ctx->reads, ctx->intervals}, !ignoreNoCoor())));
  applyOutputOptions();
  if (!outputPath_.empty()) declareOutput();

  // Libraries by LB in header order; read groups without LB share the
  // library of the empty name.
  const MergedBamHeader& header = ctx->reads->header();
  // Maps a read group's index to its library's index. Groups with LB A, B and A give the names {A,
  // B} and the map {0, 1, 0}. The names' order is also the order of counters_ and histograms_.
  rgLibrary_.assign(header.readGroups.size(), 0);
  for (const ReadGroupInfo& rg : header.readGroups) {
    const std::string lib = rg.library ? rg.library : "";
    auto it = libraryIndex_.find(lib);
    if (it == libraryIndex_.end()) {
      it = libraryIndex_.emplace(lib, int32_t(libraryNames_.size())).first;
      libraryNames_.push_back(lib);
    }
    if (rg.index >= 0 && size_t(rg.index) < rgLibrary_.size()) rgLibrary_[size_t(rg.index)] = it->second;
  }
  // A header without read groups still gets one library, so there is a row to count in; the
  // metrics table prints its empty name as "Unknown Library".
  if (libraryNames_.empty()) libraryNames_.push_back("");

  if (function_ == 2) {
    if (!scoreInfoPaths_.empty())
      throw std::invalid_argument(name() + ": --score_info and --dup_read_name are exclusive\n");
    std::string joined;
    // Several lists become one filter, with their paths joined by "|". Because of exclude=true a
    // listed read fails the filter, which is how readNameFilters comes to return null for it.
    for (const std::string& p : dupReadNames) joined += (joined.empty() ? "" : "|") + p;
    std::unique_ptr<ReadNameFilter> filter(new ReadNameFilter);
    if (!filter->parse(("read_name_file=" + joined + ",exclude=true").c_str()))
      throw std::invalid_argument(name() + ": Cannot open files " + joined);
    nameFilters_.push_back(std::move(filter));
    // Returns before counters_ and histograms_ are sized, so merge adds nothing to them in this
    // mode.
    return;
  }
  if (scoreInfoPaths_.empty()) throw std::invalid_argument("Dedup: missing score_info file");
  // readahead has to be settled first, as the default for readbehind is derived from it: a
  // readahead of 1000 with no readbehind gives 2000. Both helpers take their value by pointer and
  // may adjust it to the pair distance.
  if (readahead <= 0) readahead = kDefaultReadahead;
  ensureReadAhead(name(), &readahead, param_.pairStartDistThr);
  if (readbehind <= 0) readbehind = 2 * readahead;
  ensureReadWindow(name(), readahead, &readbehind, param_.pairStartDistThr);
  param_.readahead = readahead;
  param_.readbehind = readbehind;
  // The score files are judged by their lines, against the reads that
  // call for them (MarkDup.h): a file made from another copy of the reads
  // (a CRAM of the BAM, a BAM with another header) serves as well.
  scoreInfoFix_.files = scoreInfoPaths_;
  scoreInfoFix_.readOptions = ctx->readOptions;
  scoreInfoFix_.pairStartDistThr = param_.pairStartDistThr;
  scoreInfoFix_.fixmate = mateFixing_ != 0;
  for (const std::string& p : scoreInfoPaths_) {
    scoreInfo_.emplace_back(new VCFCache(p.c_str(), GenomeIndex::Param(), VCFCache::kTabularRecords, nullptr,
                                         "make it again with " + scoreInfoRemakeCommand(scoreInfoFix_, p) +
                                             " and run Dedup on it"));
  }
  // The score lines' checks hold each engine's pages of far reads' lines
  // and the lines left to the end of the run, up to a bound past which
  // those go to the scratch folder.
  // DRIVER_DEDUP_CHECK_MEMORY lowers the bound, for tests that need the
  // lines in the scratch folder (0: every engine's lines go there).
  expected_.setMemoryBound(size_t(envByteSize("DRIVER_DEDUP_CHECK_MEMORY", int64_t(ExpectedLineStore::kMemoryBound),
                                              0, int64_t(ExpectedLineStore::kMemoryBound))));
  // Each engine's share is multiplied by the threads, while the store is shared and priced once: 8
  // threads cost 8 times kEngineBytes plus kMemoryPrice.
  const int threads = std::max(1, ctx->threadCount);
  priceMemory("score lines", double(threads) * OwnLineReader::kEngineBytes + ExpectedLineStore::kMemoryPrice,
              "the checks of the score info lines with " + std::to_string(threads) +
                  (threads == 1 ? " thread hold " : " threads hold ") +
                  describeBytes(OwnLineReader::kEngineBytes) + " in each thread and " +
                  describeBytes(ExpectedLineStore::kMemoryPrice) + " in all",
              threads == 1 ? "give Dedup a run of its own" : "lower -t");
  // Without a metrics file the optical search is switched off, whatever distance was given.
  if (metricsPath_.empty()) {
    opticalDistance_ = -1;
  } else {
    OutputFiles::run().declare(name(), metricsPath_);
    metricsOut_ = true;
  }
  // Sized before engines are made, since each engine copies the histograms and merge adds by
  // library index.
  counters_.resize(libraryNames_.size());
  Histogram h;
  histograms_.assign(libraryNames_.size(), h);
  if (dupNamePath_.empty()) return;
  const size_t n = dupNamePath_.size();
  // The length test keeps n - 3 from wrapping on short paths. "dups.db" becomes a StringMdbSet,
  // "dups.txt" a text file with one name per line.
  if (n >= 3 && dupNamePath_.compare(n - 3, 3, ".db") == 0) {
    dupNamesMdb_.reset(new StringMdbSet(dupNamePath_, "w"));
  } else {
    OutputFiles::run().declare(name(), dupNamePath_);
    dupNamesText_ = OutputFiles::run().fopenToWrite(dupNamePath_, "w");
    if (!dupNamesText_)
      throwFileFailure(dupNamePath_, errno, "Dedup: cannot open file " + dupNamePath_ + ", " + std::strerror(errno));
  }
}

// The first filter to reject the read settles it. Callers take null to mean duplicate, and without
// filters the read itself comes back.
const Read* Dedup::readNameFilters(const Read* read) const {
  for (const auto& f : nameFilters_)
    if (!f->filter(const_cast<Read*>(read))) return nullptr;
  return read;
}

Dedup::~Dedup() {
  // Reached with an open file only if finish did not get to close it, since finish clears the
  // pointer first.
  if (dupNamesText_) fclose(dupNamesText_);
}

void Dedup::init() {
  ReadWriterAlgo::init();
  expected_.setTempDir(ctx_->tempDir);
}

std::unique_ptr<Algo::Engine> Dedup::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

// Takes over one shard's result: counts are added by library index, names are stored, and the
// alignments move to the base class last. The loop is bounded by both sides, so it does nothing
// where counters_ is empty.
void Dedup::merge(const Shard& shard, std::unique_ptr<Algo::Result> result) {
  Result* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  for (size_t lib = 0; lib < counters_.size() && lib < r->counters.size(); ++lib) {
    r->counters[lib].addTo(&counters_[lib]);
    if (lib < histograms_.size() && lib < r->histograms.size()) histograms_[lib] += r->histograms[lib];
  }
  if (dupNamesText_) {
    for (const std::string& n : r->names)
      if (fprintf(dupNamesText_, "%s\n", n.c_str()) < 0)
        throwFileFailure(dupNamePath_, errno,
                         "Dedup: Failed to write to file " + dupNamePath_ + ", " + std::strerror(errno));
  } else if (dupNamesMdb_ && !r->names.empty()) {
    // These pointers refer to strings owned by r->names, which stays alive and unchanged until
    // addAll returns.
    std::vector<const char*> names;
    names.reserve(r->names.size());
    for (const std::string& n : r->names) names.push_back(n.c_str());
    dupNamesMdb_->addAll(names);
  }
  ReadWriterAlgo::merge(shard, std::move(r->alignments));
}

std::string Dedup::reportText() const {
  std::string out;
  char buf[512];
  for (size_t lib = 0; lib < libraryNames_.size() && lib < counters_.size(); ++lib) {
    out += "library " + libraryNames_[lib] + ":\n";
    // Works on a copy, because looking up "optical_dup" inserts it with zero when absent. The line
    // is thus printed even without optical duplicates, and counters_ stays unchanged.
    NamedCounters counters = counters_[lib];
    if (lib < histograms_.size()) counters["optical_dup"];
    for (const auto& kv : counters) {
      // Only the number goes through buf; the counter's name is appended as a string, so its
      // length does not matter.
      std::snprintf(buf, sizeof buf, " %ld\n", long(kv.second));
      out += kv.first + buf;
    }
    if (lib < histograms_.size()) {
      const Histogram& h = histograms_[lib];
      // Clusters are the sum of the bins and maxdup is the number of bins: bins {0, 5, 2} print 7
      // clusters and maxdup 3.
      long long clusters = 0;
      for (uint32_t b : h.bins) clusters += b;
      std::snprintf(buf, sizeof buf, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n", clusters,
                    long(h.bins.size()), long(counters["optical_dup"]));
      out += buf;
      if (opticalHistogram_) {
        out += "optical duplicates histogram:\n";
        for (size_t j = 0; j < h.bins.size(); ++j) {
          // Each line gives the bin's lower edge and its count: with binsize 1 and min 1, bin 2 is
          // printed as 3.
          std::snprintf(buf, sizeof buf, "%f %d\n", double(j) * h.binsize + h.min, int(h.bins[j]));
          out += buf;
        }
      }
    }
  }
  return out;
}

void Dedup::finish() {
  // The score files must hold the lines the reads expect before anything
  // of the run is kept.
  if (ctx_->reads) expected_.check(scoreInfo_, scoreInfoFix_, ctx_->reads->header(), ctx_->pool);
  ReadWriterAlgo::finish();
  // Name-list mode gathers no counters, so there is nothing to report or write once the alignments
  // are finished.
  if (function_ == 2) return;
  const std::string report = reportText();
  fputs(report.c_str(), stderr);
  if (metricsOut_) writeMetrics();
  scoreInfo_.clear();
  if (dupNamesText_) {
    FILE* f = dupNamesText_;
    // Cleared before fclose, so that the destructor does not close the file a second time when the
    // failure below throws.
    dupNamesText_ = nullptr;
    if (fclose(f) != 0)
      throwFileFailure(dupNamePath_, errno,
                       "Dedup: Failed to write to file " + dupNamePath_ + ", " + std::strerror(errno));
  }
  dupNamesMdb_.reset();
}

void Dedup::writeMetrics() {
  const std::string text = formatDedupMetrics(counters_, libraryNames_, ctx_->runMode, commandLine_, partRun_.get());
  FILE* f = OutputFiles::run().fopenToWrite(metricsPath_, "w");
  if (!f) throwMetricsOpenError(metricsPath_);
  // A short write keeps its errno in err, since fclose may overwrite it. fclose stands first in
  // the condition so that it runs even after a failed write, and the error reported is the write's
  // if that failed, else the close's.
  const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  if (fclose(f) != 0 || !written) throwMetricsCloseError(metricsPath_, written ? errno : err);
}

namespace {
TemplateAlgoBuilder<Dedup> registerDedup("Dedup", "Dedup");
}  // namespace
