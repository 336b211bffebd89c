/*
 * Splits spliced RNA reads into exon pieces, step by step along the genome, and writes them
 * sorted, with one mapping quality replaced by another on request. The constructor settles the
 * options and window sizes. Engines then run beginShard, process for successive steps and finish,
 * and merge adds their results together before the algorithm's own finish writes the histograms.
 * Within a step, process fixes the ranges and fetches bases and reads; splitAndWrite turns these
 * into windows in queue_, pieces in kept_ and BAM records in records_. Steps depend on reads that
 * start well before them, so readbehind has a lower bound.
 */
#include "algo/rna/RNASplitReadsAtJunction.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/rna/JunctionSplit.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"

namespace {

// Computes in 64 bits and clamps to [0, UINT32_MAX], because windows are widened past both ends of
// a contig. For example 100 - 300 gives 0, where unsigned arithmetic would wrap to 4294967096.
uint32_t positionPlus(uint32_t x, int64_t y) {
  const int64_t v = int64_t(x) + y;
  return v < 0 ? 0 : v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}
uint32_t positionMinus(uint32_t x, int64_t y) { return positionPlus(x, -y); }

// Not inline: every use of formatError must sit in an ordinary function.
[[noreturn]] void throwMissingInput(const std::string& name, bool reference, bool reads) {
  // The caller has already found at least one input missing, so the last throw needs no test: by
  // then the reference is present and the reads are not.
  if (!reference && reads) throw std::invalid_argument(formatError("%s: Missing reference", name.c_str()));
  if (!reference) throw std::invalid_argument(formatError("%s: Missing reference and bam input", name.c_str()));
  throw std::invalid_argument(formatError("%s: Missing bam input", name.c_str()));
}

[[noreturn]] void throwCloseError(const std::string& name, const std::string& path, int err) {
  throwFileFailure(path, err,
                   formatError("%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(), strerror(err)));
}

// The range comes in 0-based and half-open; begin + 1 prints it 1-based and inclusive, so [1100,
// 3600) reads as 1101-3600.
[[noreturn]] void throwNoReference(const std::string& name, const char* contig, uint32_t begin, uint32_t end) {
  throw std::runtime_error(
      formatError("%s: No reference bases for %s:%u-%u", name.c_str(), contig ? contig : "", begin + 1, end));
}

void writeHistogramFile(const std::string& name, const std::string& path,
                        const RNASplitReadsAtJunction::Histogram& histogram) {
  const std::string text = formatBinnedHistogram(histogram);
  FILE* f = OutputFiles::run().fopenToWrite(path, "w");
  if (!f) throwFileFailure<std::invalid_argument>(path, errno, name + ": cannot open file " + path);
  // errno is saved before fclose, which may overwrite it. fclose stands first in the test below so
  // that the file is closed after a short write too; the error reported is then the write's,
  // otherwise the one from closing. An empty text counts as written and leaves an empty file.
  const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  if (fclose(f) != 0 || !written) throwCloseError(name, path, written ? errno : err);
}

}  // namespace

// Takes a twentieth of maxKey, rounded to the nearest integer, reduces it to its leading digit and
// rounds that up to 1, 2, 5 or 10 times the power removed. 87 gives 97 / 20 = 4, so width 5; 2345
// gives 117, digit 1 with power 100, so width 100; 1300 gives 65, digit 6 with power 10, so width
// 100.
int64_t histogramBinWidth(int64_t maxKey) {
  int64_t q = (maxKey + 10) / 20;
  if (q < 1) return 1;  // a largest key below 10 would give width 0
  int64_t power = 1;
  while (q >= 10) {
    q /= 10;
    power *= 10;
  }
  if (q <= 2) return q * power;
  if (q <= 5) return 5 * power;
  return 10 * power;
}

std::string formatBinnedHistogram(const std::map<int32_t, int64_t>& histogram) {
  std::string out;
  if (histogram.empty()) return out;
  const int64_t maxKey = histogram.rbegin()->first;
  const int64_t width = histogramBinWidth(maxKey);
  // The map is ordered, so its last key sizes the bins: a largest key of 87 with width 5 needs 87
  // / 5 + 1 = 18. Negative keys are not counted, and the max with 0 still leaves one bin when no
  // key is positive.
  std::vector<int64_t> bins(size_t(std::max<int64_t>(0, maxKey) / width + 1), 0);
  for (const auto& kv : histogram)
    if (kv.first >= 0) bins[size_t(kv.first / width)] += kv.second;
  char line[64];
  for (size_t i = 0; i < bins.size(); ++i) {
    snprintf(line, sizeof line, "%lld %lld\n", static_cast<long long>(int64_t(i) * width),
             static_cast<long long>(bins[i]));
    out += line;
  }
  return out;
}

class RNASplitReadsAtJunction::Result final : public Algo::Result {
 public:
  std::unique_ptr<Algo::Result> alignments;  // the ReadWriterAlgo shard result
  Histogram reads;
  Histogram splices;
};

class RNASplitReadsAtJunction::Engine final : public ReadWriterAlgo::Engine {
 public:
  Engine(AlgoContext* ctx, RNASplitReadsAtJunction* algo) : ReadWriterAlgo::Engine(ctx, algo), rna_(algo) {}

  ~Engine() override {
    dropStep();
    for (bam1_t* b : records_) bam_destroy1(b);
  }

  // The histograms restart with the shard because merge adds one shard's counts at a time;
  // carrying them over would count earlier shards again.
  void beginShard() override {
    ReadWriterAlgo::Engine::beginShard();
    spanBegin_ = positionMinus(ctx_->shard.begin, rna_->readbehind_);
    spanEnd_ = positionPlus(ctx_->shard.end, rna_->readahead_);
    readsHist_.clear();
    splicesHist_.clear();
  }

  // With readahead 300, a shard [1000, 3000) walked as [1000, 2000) and [2000, 3000) writes [1000,
  // 1700) and then [1700, 3000). The second step splits reads from 1700 - 300 = 1400 on, which is
  // where a readbehind of 600 leaves spanBegin_ after the first step: 2000 - 600.
  void process(uint32_t begin, uint32_t end) override {
    const Shard& shard = ctx_->shard;
    const int64_t ra = rna_->readahead_;
    spanBegin_ = positionMinus(end, rna_->readbehind_);
    const uint32_t L = std::max(shard.begin, positionMinus(begin, ra));
    const uint32_t C = end == shard.end ? shard.end : positionMinus(end, ra);
    // Returning loses no piece, since L stays at shard.begin until begin has moved more than
    // readahead past it. Step [1000, 1200) with readahead 300 gives C = 900 and L = 1000, and a
    // step starting at 1200 has L = 1000 again.
    if (C <= L) return;  // a step shorter than readahead at a shard's start
    const uint32_t F = positionMinus(L, ra);

    const uint32_t refBegin = positionMinus(F, ra);
    uint32_t refEnd = positionPlus(C, 2 * ra);
    // The fetch stops at the contig's end: a large readahead must not size
    // the buffer past it.
    if (ctx_->contig && ctx_->contig->length > 0) refEnd = std::min(refEnd, std::max(refBegin, ctx_->contig->length));
    int32_t got = 0;
    {
      static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
      ProfileTimer timer(fetchRef);
      // The clamp to the contig's length is itself held at refBegin or above, since a smaller
      // refEnd would make this unsigned difference wrap to a huge size.
      ref_.resize(size_t(refEnd - refBegin));
      got = ctx_->reference ? ctx_->reference->getSequence(shard.contig, refBegin, refEnd, ref_.data()) : -1;
    }
    reads_.clear();
    {
      static ProfileCounter* fetch = getProfileCounter("fetch");
      ProfileTimer timer(fetch);
      if (ctx_->reads) ctx_->reads->getReads(F, positionPlus(C, ra), 0, reads_);
    }
    // Without reference bases the overhangs cannot be judged; reads are
    // never dropped for it: the run stops and names the region.
    if (got <= 0) {
      if (reads_.empty()) return;
      throwNoReference(rna_->name(), shard.contig, refBegin, refEnd);
    }
    static ProfileCounter* calc = getProfileCounter("calc");
    ProfileTimer timer(calc);
    // The fetch may return fewer bases than asked for, so the end passed on is that of the bases
    // actually loaded, not refEnd.
    splitAndWrite(L, C, refBegin, refBegin + uint32_t(got));
  }

  // A read past its contig's end has no reference bases to judge its
  // overhangs against.
  bool takesReadsPastEnd() const override { return false; }

  std::unique_ptr<Algo::Result> finish() override {
    std::unique_ptr<Result> r(new Result);
    r->alignments = ReadWriterAlgo::Engine::finish();
    r->reads = readsHist_;
    r->splices = splicesHist_;
    return std::unique_ptr<Algo::Result>(r.release());
  }

 private:
  struct Kept {
    Read* read;
    bool owned;
  };

  // Works in passes: split the reads into windows, apply the clips, keep the pieces that overlap
  // [L, C), convert them to records, sort, then write. Clipping waits until the reads of the step
  // have been split, so that the manager has met their splices first.
  void splitAndWrite(uint32_t L, uint32_t C, uint32_t refBegin, uint32_t refEnd) {
    const int64_t ra = rna_->readahead_;
    const uint32_t W = stepLowerBound(ctx_->shard, L);
    const bool fixing = !rna_->ignoreOverhang_;
    {
      static ProfileCounter* split = getProfileCounter("splitReads");
      ProfileTimer timer(split);
      manager_.reset(rna_->overhangMaxBases_, rna_->overhangMaxMismatches_, ref_.data(), refBegin, refEnd);
      const int64_t lo = int64_t(L) - ra < 0 ? 0 : int64_t(L) - ra, hi = int64_t(C) + ra;
      for (Read* r : reads_) splitRead(r, lo, hi, fixing ? &manager_ : nullptr, manager_.cutter(), &queue_);
      // The queue size must be taken before the queue is emptied below. With --ignore_overhang the
      // step still counts once, under key 0.
      ++readsHist_[fixing ? int32_t(manager_.queue().size()) : 0];
      ++splicesHist_[int32_t(manager_.spliceCount())];
      if (fixing) {
        // Copying the manager's windows and then clearing its queue leaves queue_ as their one
        // holder, so an owned read is not deleted from two lists.
        std::deque<ClipWindow>& q = manager_.queue();
        queue_.insert(queue_.end(), q.begin(), q.end());
        q.clear();
      }
      for (ClipWindow& w : queue_) {
        // The clip comes before the range test, so the test sees the piece as it will be written.
        w.apply(manager_.cutter());
        const Read* r = w.read;
        const uint32_t e = std::max(r->end, r->start + 1);  // no reference length: covers its start
        if (r->start < C && e > L)
          kept_.push_back(Kept{w.read, w.owned});
        else if (w.owned)
          delete w.read;
      }
      queue_.clear();
      while (records_.size() < kept_.size()) records_.push_back(bam_init1());
      // kept_[i] and records_[i] belong together. records_ only grows and its entries are reused
      // from step to step, so it may be longer than kept_.
      for (size_t i = 0; i < kept_.size(); ++i) kept_[i].read->toBam(records_[i]);
      order_.resize(kept_.size());
      std::iota(order_.begin(), order_.end(), size_t(0));
      // Sorts indexes rather than records, so that the pairing of kept_ and records_ survives for
      // the write loop.
      std::stable_sort(order_.begin(), order_.end(), [this](size_t a, size_t b) {
        return bam_compare_records(records_[a], records_[b], 4, nullptr, nullptr, false, 0) < 0;
      });
    }
    static ProfileCounter* write = getProfileCounter("write");
    ProfileTimer timer(write);
    for (size_t i : order_) {
      const Read* r = kept_[i].read;
      // Overlapping the range was enough to enter kept_, but here the start must lie in [W, C): a
      // piece that only reaches in from further left is skipped.
      if (!(W <= r->start && r->start < C && r->end >= L)) continue;
      bam1_t* b = records_[i];
      // The quality is widened to a signed integer so that the default reassignFrom_ of -1 matches
      // no record. Unmapped records (flag 0x4) keep their value.
      if (!(b->core.flag & 0x4) && int32_t(b->core.qual) == rna_->reassignFrom_) b->core.qual = uint8_t(rna_->reassignTo_);
      writeRecord(b);
    }
    dropStep();
  }

  // Deletes the step's own reads.
  void dropStep() {
    for (ClipWindow& w : queue_)
      if (w.owned) delete w.read;
    queue_.clear();
    for (Kept& k : kept_)
      if (k.owned) delete k.read;
    kept_.clear();
  }

  RNASplitReadsAtJunction* rna_;
  std::vector<char> ref_;
  OverhangManager manager_;
  std::deque<ClipWindow> queue_;
  std::vector<Kept> kept_;
  std::vector<bam1_t*> records_;
  std::vector<size_t> order_;
  Histogram readsHist_;
  Histogram splicesHist_;
};

using Row = OptionRows<RNASplitReadsAtJunction>;
using R = RNASplitReadsAtJunction;
const OptionDef RNASplitReadsAtJunction::kOptions[] = {
    Row::number<&R::readahead_>("readahead").atLeast(0).byDefault("300"),
    Row::number<&R::readbehind_>("readbehind").atLeast(0).byDefault("600"),
    Row::text<&R::splicesHistPath_>("splices_hist").files(),
    Row::text<&R::readsHistPath_>("reads_hist").files(),
    Row::call<&R::setReassignMapq>("reassign_mapq", 1, "Set mapq mapping as mapq_from:mapq_to"),
    Row::flag<&R::ignoreOverhang_>("ignore_overhang", "Do not fix overhanging sections of the reads"),
    Row::number<&R::overhangMaxBases_>("overhang_max_bases", "Maximum bases in overhang, no clip if > (default: 40)")
        .atLeast(0)
        .byDefault("40"),
    Row::number<&R::overhangMaxMismatches_>("overhang_max_mismatches",
                                            "Maximum mismatches in overhang, clip if > (default: 1)")
        .atLeast(0)
        .byDefault("1"),
    endOfOptions("{owner}: unknown option or missing value: {arg}"),
};

void RNASplitReadsAtJunction::addOptions(OptionTable* table) {
  table->add(kOutputOptions);
  table->add(kOptions);
}

void RNASplitReadsAtJunction::setReassignMapq(const char* value) {
  // "255:60" is cut at the first colon into 255 and 60. Both numbers are parsed and checked before
  // either member is set, and the limit of 255 keeps the later cast to uint8_t exact.
  const char* colon = strchr(value, ':');
  int32_t from = 0, to = 0;
  if (!colon || !parseStrictInt(std::string(value, size_t(colon - value)).c_str(), &from) ||
      !parseStrictInt(colon + 1, &to))
    throw std::invalid_argument(name() + ": invalid reassign_mapq value " + value + ", \"from:to\" expected");
  if (from < 0 || from > 255 || to < 0 || to > 255)
    throw std::invalid_argument(name() + ": invalid mapq values in reassign_mapq " + value + ", [0,255] expected");
  reassignFrom_ = from;
  reassignTo_ = to;
}

RNASplitReadsAtJunction::RNASplitReadsAtJunction(AlgoContext* ctx, int argc, char** argv)
    : ReadWriterAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  OptionTable table;
  addOptions(&table);
  if (helpMode()) {
    printUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s "
               "--reassign_mapq 255:60 [algo_options] \\\n         output.bam\n\n",
               table);
    return;
  }
  const std::vector<std::string> outputs =
      table.parse(name(), argc, argv, this, static_cast<ReadWriterAlgo*>(this));
  const bool readbehindGiven = table.given("readbehind");
  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(name() + ": extra argument after output");
  // A step needs the reads back to 2 x readahead before its end; fewer would
  // let the read cache release reads a later step still splits.
  const int64_t need = 2 * int64_t(readahead_);
  // Readahead 500 with readbehind left at 600 raises it to 1000 without a message; an explicit 800
  // is raised too, but with one. The sum is formed in 64 bits and capped, as twice a large
  // readahead does not fit an int32_t.
  if (readbehind_ < need) {
    const int32_t raised = need > INT32_MAX ? INT32_MAX : int32_t(need);
    if (readbehindGiven)
      fprintf(stderr, "%s: readbehind %d is less than twice readahead %d; using readbehind %d so that no read is missed\n",
              name().c_str(), readbehind_, readahead_, raised);
    readbehind_ = raised;
  }
  addModes(runModeBit(kModeShardedTraversal) | runModeBit(kModeNonTraversal));
  if (!ctx->reference || !ctx->reads) throwMissingInput(name(), ctx->reference != nullptr, ctx->reads != nullptr);
  applyOutputOptions();
  outputPath_ = outputs[0];
  declareOutput();
  if (!readsHistPath_.empty()) OutputFiles::run().declare(name(), readsHistPath_);
  if (!splicesHistPath_.empty()) OutputFiles::run().declare(name(), splicesHistPath_);
}

// Counts with the same key are summed, so a key's value is the number of steps that had that size.
// The alignments go on to the base class, which takes over their ownership.
void RNASplitReadsAtJunction::merge(const Shard& shard, std::unique_ptr<Algo::Result> result) {
  Result* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  for (const auto& kv : r->reads) readsHist_[kv.first] += kv.second;
  for (const auto& kv : r->splices) splicesHist_[kv.first] += kv.second;
  ReadWriterAlgo::merge(shard, std::move(r->alignments));
}

void RNASplitReadsAtJunction::finish() {
  ReadWriterAlgo::finish();
  // The maps are ordered by key, so the last key is the maximum over the merged shards; an empty
  // map prints 0.
  fprintf(stderr, "max reads per step %d\n", readsHist_.empty() ? 0 : readsHist_.rbegin()->first);
  fprintf(stderr, "max splices per step %d\n", splicesHist_.empty() ? 0 : splicesHist_.rbegin()->first);
  if (!readsHistPath_.empty()) writeHistogramFile(name(), readsHistPath_, readsHist_);
  if (!splicesHistPath_.empty()) writeHistogramFile(name(), splicesHistPath_, splicesHist_);
}

std::unique_ptr<Algo::Engine> RNASplitReadsAtJunction::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

namespace {
TemplateAlgoBuilder<RNASplitReadsAtJunction> registerRNASplitReadsAtJunction("RNASplitReadsAtJunction");
}  // namespace
