/*
 * Keeps the reads around a moving window of one contig in memory, merged from the input files in
 * coordinate order. A caller selects a contig with setContig, moves the window with fill and
 * collects reads with getReads; load pulls records from the fetch states, and addRecord applies
 * the modifiers, builds the Read and runs the filters. The early stops in the walks rely on reads_
 * being ordered by start. Clones have their own file handles but share the header and the record
 * totals, to which a counting cache adds its counts when destroyed.
 */
#include "readdata/reads/ReadCache.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "base/EnvSetting.h"
#include "base/ErrorFormat.h"
#include "base/InputError.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamFixCommands.h"
#include "readdata/bam/BamSupport.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/reads/ReadGroupModifier.h"

namespace {

// The merged header of the inputs with the run's --replace_rg rewrites (the
// other header modifiers do not touch the header).
std::shared_ptr<MergedBamHeader> mergeInputHeaders(const std::vector<BAMHandle*>& inputs,
                                                   const std::vector<ReadHeaderModifier*>* modifiers) {
  std::vector<const ReadGroupRewrite*> rewrites;
  if (modifiers)
    for (ReadHeaderModifier* m : *modifiers)
      if (auto* rg = dynamic_cast<const ReadGroupModifier*>(m)) rewrites.push_back(rg);
  return std::make_shared<MergedBamHeader>(inputs, &rewrites);
}

// A base count from the environment: a whole number, 0 allowed (the fill
// size's default), anything else set refused.
uint32_t envBases(const char* name, uint32_t fallback) {
  return static_cast<uint32_t>(envWholeNumber(name, fallback, 0, INT32_MAX, "bases"));
}

Locus recordEnd(const bam1_t* b) {
  return static_cast<Locus>(b->core.n_cigar > 0 ? bam_end_pos(b, bam_get_cigar(b)) : b->core.pos + 1);
}

struct HeapEntry {
  BAMHandle::FetchState* state;
  int input;
};

// std heaps keep the largest on top: "larger" is the entry whose record
// comes first, the lower input breaking ties.
struct HeapAfter {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    int c = bam_compare(a.state->record, b.state->record, true, 0);
    if (c != 0) return c > 0;
    return a.input > b.input;
  }
};

}  // namespace

uint32_t readCacheMinFillSize() {
  static const uint32_t value = envBases("MIN_FILL_SIZE", 0);
  return value;
}

uint32_t readCacheMinSkipDist() {
  static const uint32_t value = envBases("MIN_SKIP_DIST", 8192);
  return value;
}

// Shared by a cache and its clones through totals_. A cache adds its counts in its destructor, so
// the totals are complete only once the counting clones are gone; the mutex covers clones that
// finish together.
struct ReadCache::RecordCounts {
  std::mutex mutex;
  std::vector<std::vector<int64_t>> contig;  // per input, per merged contig
  std::vector<int64_t> unplaced;             // per input
};

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs, const std::vector<ReadHeaderModifier*>* modifiers)
    : header_(mergeInputHeaders(inputs, modifiers)), totals_(std::make_shared<RecordCounts>()) {
  // The settings are refused here, at set-up, rather than in a worker.
  readCacheMinFillSize();
  readCacheMinSkipDist();
  createFetchStates();
}

ReadCache::ReadCache(const ReadCache& source, FAHandle* reference, Clone)
    : header_(source.header_),
      ownsHandles_(true),
      filters_(source.filters_),
      modifiers_(source.modifiers_),
      totals_(source.totals_) {
  for (BAMHandle* in : header_->inputs) {
    std::unique_ptr<BAMHandle> h = in->clone();
    if (!h) throw std::runtime_error(formatError("ReadCache: Failed to clone input %s\n", in->path().c_str()));
    if (reference && !h->isBgzf()) h->setReference(reference);
    handles_.push_back(std::move(h));
  }
  createFetchStates();
}

ReadCache::~ReadCache() {
  if (counting_) {
    std::lock_guard<std::mutex> lock(totals_->mutex);
    auto add = [](std::vector<int64_t>& to, const std::vector<int64_t>& from) {
      if (to.size() < from.size()) to.resize(from.size());
      for (size_t i = 0; i < from.size(); ++i) to[i] += from[i];
    };
    if (totals_->contig.size() < contigCounts_.size()) totals_->contig.resize(contigCounts_.size());
    for (size_t i = 0; i < contigCounts_.size(); ++i) add(totals_->contig[i], contigCounts_[i]);
    add(totals_->unplaced, unplacedCounts_);
  }
  // clear comes first: it hands the held reads to release, which may put them among spareReads_,
  // and it counts dropped reads through the handles. The fetch states go before the handles they
  // were made from.
  clear();
  for (BAMRead* r : spareReads_) delete r;
  fetchStates_.clear();
  handles_.clear();
}

std::unique_ptr<ReadCache> ReadCache::clone(FAHandle* reference) const {
  return std::unique_ptr<ReadCache>(new ReadCache(*this, reference, Clone()));
}

void ReadCache::setThreadCoop(thread_coop* pool) {
  if (!ownsHandles_) return;
  for (auto& h : handles_) h->setThreadCoop(pool, nullptr, nullptr);
}

BAMHandle* ReadCache::input(size_t i) const { return ownsHandles_ ? handles_[i].get() : header_->inputs[i]; }

void ReadCache::createFetchStates() {
  tid_ = -1;
  loadedCount_ = 0;
  fetchStates_.clear();
  const size_t n = ownsHandles_ ? handles_.size() : header_->inputs.size();
  for (size_t i = 0; i < n; ++i) fetchStates_.push_back(input(i)->newFetchState());
}

// Read group modifiers work on the raw record, the other filters on the built Read, hence two
// lists. Both keep the given order, and a second call appends rather than replaces.
void ReadCache::setFilters(const std::vector<ReadFilter*>& filters) {
  for (ReadFilter* f : filters) {
    if (const ReadGroupModifier* m = dynamic_cast<const ReadGroupModifier*>(f))
      modifiers_.push_back(m);
    else
      filters_.push_back(f);
  }
}

int64_t ReadCache::indexedRecordCount() const {
  int64_t total = 0;
  for (BAMHandle* in : header_->inputs) total += in->indexedRecordCount();
  return total;
}

// The dropped count depends on filledEnd_, so callers reset filledEnd_ only after this call.
void ReadCache::clear() {
  for (Read* r : reads_)
    if (r->start >= filledEnd_) ++input(static_cast<size_t>(r->input))->stats().dropped;
  evictAll();
  ahead_.clear();
}

// Makes [begin, end) the range of starts this cache counts on the current contig, so that a record
// seen by the windows of two shards is counted once. With shards [0, 1000) and [1000, 2000), a
// record at 1200 loaded during the first waits in ahead_ and is counted when the second begins,
// since a window that moves on need not load it again.
void ReadCache::countRecords(Locus begin, Locus end) {
  if (!counting_) {
    counting_ = true;
    contigCounts_.assign(fetchStates_.size(), std::vector<int64_t>(header_->contigs.size(), 0));
    unplacedCounts_.assign(fetchStates_.size(), 0);
  }
  if (tid_ < 0) {
    countTid_ = -1;
    countBegin_ = countEnd_ = 0;
    return;
  }
  if (tid_ == countTid_ && begin == countEnd_) {
    // Going on from the last shard: its look-ahead reads are this one's.
    size_t kept = 0;
    for (const auto& [in, start] : ahead_) {
      if (start < end)
        ++contigCounts_[static_cast<size_t>(in)][static_cast<size_t>(tid_)];
      else
        ahead_[kept++] = {in, start};
    }
    ahead_.resize(kept);
  } else {
    // The reads in the window may have been counted by another shard, or
    // not at all: this shard reads its own from the start.
    clear();
    windowStart_ = filledEnd_ = 0;
  }
  countTid_ = tid_;
  countBegin_ = begin;
  countEnd_ = end;
}

// Starts before countBegin_ are left out because they belong to another shard or were counted
// before a reload.
void ReadCache::countRecord(const bam1_t* rec, int in) {
  if (!counting_ || tid_ < 0 || tid_ != countTid_ || rec->core.pos < 0) return;
  const Locus start = static_cast<Locus>(rec->core.pos);
  if (start >= countEnd_)
    ahead_.emplace_back(in, start);
  else if (start >= countBegin_)
    ++contigCounts_[static_cast<size_t>(in)][static_cast<size_t>(tid_)];
}

// Compares the totals with the counts in each input's index and throws at the first shortfall; a
// surplus passes, and inputs without indexed counts are skipped. Run it after the counting clones
// are destroyed, or their reads are absent from the totals.
void ReadCache::checkRecordCounts(bool perContig, bool unplaced) const {
  std::lock_guard<std::mutex> lock(totals_->mutex);
  for (size_t i = 0; i < header_->inputs.size(); ++i) {
    const BAMHandle* in = header_->inputs[i];
    BAMHandle::IndexedCounts indexed;
    if (!in->indexedCounts(&indexed)) continue;
    auto damaged = [&](int64_t read, int64_t counted, const std::string& what) {
      const std::string fix =
          indexed.eofMarkerMissing
              ? std::string("the file is cut off (it has no end-of-file block): write it again")
              : cutOrOtherIndexAdvice(in->path());
      throw InputError(formatError("BAM file %s is damaged: it holds %lld reads %s where its index %s counts %lld; %s\n",
                                   in->path().c_str(), static_cast<long long>(read), what.c_str(),
                                   indexed.indexPath.c_str(), static_cast<long long>(counted), fix.c_str()));
    };
    if (perContig) {
      const std::vector<int32_t>& tids = header_->contigTids[i];
      for (size_t t = 0; t < tids.size(); ++t) {
        if (tids[t] < 0 || static_cast<size_t>(tids[t]) >= indexed.contigs.size()) continue;
        const int64_t counted = indexed.contigs[static_cast<size_t>(tids[t])];
        const int64_t read =
            i < totals_->contig.size() && t < totals_->contig[i].size() ? totals_->contig[i][t] : 0;
        if (counted >= 0 && read < counted)
          damaged(read, counted, std::string("on contig ") + header_->contigNameAt(static_cast<int32_t>(t)));
      }
    }
    if (unplaced) {
      const int64_t read = i < totals_->unplaced.size() ? totals_->unplaced[i] : 0;
      if (read < indexed.unplaced) damaged(read, indexed.unplaced, "without coordinates");
    }
  }
}

namespace {

// Spare reads kept for reuse (a step's evictions at deep coverage), the
// bytes of record buffers they may hold (long reads are freed) and the
// largest buffer worth keeping.
constexpr size_t kMaxSpareReads = 16384;
constexpr size_t kMaxSpareBytes = 16 << 20;
constexpr size_t kMaxSpareBuffer = 16384;

}  // namespace

// Takes over read: it is kept as a spare for addRecord to refill, or deleted. Either way the
// caller must not use the pointer afterwards.
void ReadCache::release(Read* read) {
  // Only reads of exactly this class: a filter's own kinds are freed.
  if (typeid(*read) == typeid(BAMRead) && spareReads_.size() < kMaxSpareReads) {
    BAMRead* r = static_cast<BAMRead*>(read);
    const size_t bytes = r->bufferSize();
    if (bytes <= kMaxSpareBuffer && spareBytes_ + bytes <= kMaxSpareBytes) {
      spareReads_.push_back(r);
      spareBytes_ += bytes;
      return;
    }
  }
  delete read;
}

// next is taken before the splice, after which the node would lead into spareNodes_. A cursor
// standing on the evicted node moves to the next read, or turns invalid when there is none.
std::list<Read*>::iterator ReadCache::evict(std::list<Read*>::iterator it) {
  release(*it);
  auto next = std::next(it);
  for (ScanCursor& s : scans_) {
    if (s.valid && it == s.it) {
      s.it = next;
      s.valid = next != reads_.end();
    }
  }
  spareNodes_.splice(spareNodes_.end(), reads_, it);
  return next;
}

// Without the reset the cursors would point into spareNodes_. maxSpan_ can start again because no
// read is left; evict leaves it alone, so it stays an upper bound for the reads still held.
void ReadCache::evictAll() {
  for (Read* r : reads_) release(r);
  spareNodes_.splice(spareNodes_.end(), reads_);
  for (ScanCursor& s : scans_) s.valid = false;
  maxSpan_ = 0;
}

const Contig* ReadCache::setContig(const char* name) {
  if (name) {
    auto it = header_->contigIndexByName.find(name);
    if (it != header_->contigIndexByName.end()) {
      // Choosing the current contig again keeps the window and its reads. A null or unknown name
      // instead empties the cache and leaves tid_ at -1, where load does nothing.
      if (it->second != tid_) {
        clear();
        windowStart_ = filledEnd_ = 0;
        tid_ = it->second;
      }
      return &header_->contigs[static_cast<size_t>(tid_)];
    }
  }
  tid_ = -1;
  clear();
  windowStart_ = filledEnd_ = 0;
  return nullptr;
}

// Moves the window to start at pos and loads records up to at least minEnd. Going forward, it
// expires the reads behind pos and loads only what lies past the filled end. Going back, it starts
// over, since reads already expired may be needed again. Either path may free reads handed out
// earlier.
void ReadCache::fill(Locus pos, Locus minEnd) {
  if (pos < windowStart_) {
    // Every record of the owned starts up to the filled end has been
    // counted: the reload brings them again.
    countBegin_ = std::max(countBegin_, std::min(filledEnd_, countEnd_));
    clear();
    filledEnd_ = 0;
    windowStart_ = pos;
    if (minEnd == 0) return;
    Locus end = std::max(minEnd, readCacheMinFillSize());
    load(pos, end, 0);
    filledEnd_ = end;
    return;
  }
  windowStart_ = pos;
  expireBefore(pos);
  if (filledEnd_ >= minEnd) return;
  Locus end = std::max(minEnd, filledEnd_ + readCacheMinFillSize());
  // The extra of MIN_FILL_SIZE stops where no record starts.
  if (end > kLastLocus) end = std::max(minEnd, kLastLocus);
  // A short gap is read through, a long one jumped over. With the default distance of 8192 and
  // filledEnd_ 10000, pos 15000 continues from 10000, while pos 20000 is past 18192 and starts a
  // query at 20000.
  Locus from = filledEnd_ != 0 && pos < filledEnd_ + readCacheMinSkipDist() ? filledEnd_ : pos;
  load(from, end, filledEnd_);
  filledEnd_ = end;
}

void ReadCache::load(Locus from, Locus end, Locus prevEnd) {
  if (tid_ < 0 || fetchStates_.empty()) return;
  Locus cursor = from;
  auto process = [&](bam1_t* rec, int in) {
    // Counting comes before the skip, the modifiers and the filters, so the totals stand for
    // stored records, as the index counts do.
    countRecord(rec, in);
    // cursor follows the largest start kept so far. Once it reaches the window, later records,
    // which come in order of start, cannot end before it, and recordEnd need not be worked out.
    if (cursor < windowStart_ && recordEnd(rec) <= windowStart_) {
      ++input(static_cast<size_t>(in))->stats().skipped;
      return;
    }
    cursor = std::max(cursor, static_cast<Locus>(rec->core.pos));
    addRecord(rec, in);
  };
  const size_t n = fetchStates_.size();
  if (n == 1) {
    int32_t t = header_->contigTids[0][static_cast<size_t>(tid_)];
    if (t < 0) return;
    BAMHandle::FetchState* s = fetchStates_[0].get();
    s->query(t, static_cast<int32_t>(from), static_cast<int32_t>(end), static_cast<int32_t>(prevEnd));
    for (; s->record; s->next()) process(s->record, 0);
    return;
  }
  std::vector<HeapEntry> heap;
  for (size_t i = 0; i < n; ++i) {
    int32_t t = header_->contigTids[i][static_cast<size_t>(tid_)];
    if (t < 0) continue;
    BAMHandle::FetchState* s = fetchStates_[i].get();
    s->query(t, static_cast<int32_t>(from), static_cast<int32_t>(end), static_cast<int32_t>(prevEnd));
    if (s->record) heap.push_back({s, static_cast<int>(i)});
  }
  std::make_heap(heap.begin(), heap.end(), HeapAfter());
  while (!heap.empty()) {
    // pop_heap moves the first entry to the back, where it stays while its state advances. The
    // entry then leads to the next record, so push_heap can put it in order again, or pop_back
    // drops a finished input.
    std::pop_heap(heap.begin(), heap.end(), HeapAfter());
    HeapEntry top = heap.back();
    process(top.state->record, top.input);
    top.state->next();
    if (top.state->record)
      std::push_heap(heap.begin(), heap.end(), HeapAfter());
    else
      heap.pop_back();
  }
}

// A record dropped by a modifier does not add to loadedCount_, whereas one dropped by a filter
// does. The read group is looked up after the modifiers because they may replace the record.
void ReadCache::addRecord(bam1_t* rec, int in) {
  for (const ReadGroupModifier* m : modifiers_) {
    rec = m->rewriteRecord(rec, in);
    if (!rec) return;
  }
  const ReadGroupInfo* rg = header_->readGroupOf(rec, in).first;
  bool indelQuals = false;
  for (const ReadFilter* f : filters_)
    if (f->needsIndelQuals(rg)) {
      indelQuals = true;
      break;
    }
  std::unique_ptr<Read> read;
  if (spareReads_.empty()) {
    read.reset(new BAMRead(rec, rg, indelQuals, in));
  } else {
    BAMRead* spare = spareReads_.back();
    spareReads_.pop_back();
    // Takes off what release added for this read, so the size must be read before assign refills
    // it.
    spareBytes_ -= spare->bufferSize();
    read.reset(spare);
    spare->assign(rec, rg, indelQuals, in);
  }
  if (tid_ >= 0) {
    // Both indexes still follow the input's own contig numbering here, so they can be compared
    // with each other. Equal ones need no lookup: 5 and 5 in the file both become tid_, say 3.
    // Another contig's index is translated by name. read->tid is overwritten last because these
    // tests need the file's value.
    if (read->mateTid == read->tid) {
      if (read->tid != tid_) {
        if (read->tid < 0) read->flag &= static_cast<uint16_t>(~kBamFMUnmap);
        read->mateTid = tid_;
      }
    } else if (read->mateTid >= 0) {
      const std::vector<const char*>& names = header_->tidContigNames[static_cast<size_t>(in)];
      const char* mate = static_cast<size_t>(read->mateTid) < names.size() ? names[static_cast<size_t>(read->mateTid)]
                                                                            : nullptr;
      auto it = mate ? header_->contigIndexByName.find(mate) : header_->contigIndexByName.end();
      if (it == header_->contigIndexByName.end())
        throw InputError(formatError("Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n",
                                             printableText(bam_get_qname(rec)).c_str(), header_->contigNameAt(tid_),
                                             rec->core.pos + 1,
                                             rec->core.mtid, input(static_cast<size_t>(in))->path().c_str()));
      read->mateTid = it->second;
    } else if (read->mateTid != -1) {
      read->mateTid = -1;
      read->flag |= kBamFMUnmap;
    }
    read->tid = tid_;
  }
  // From here the raw pointer owns the read. A filter may return the same read, another one, or
  // null to drop it; when the result differs, the old read is released here, so a filter must not
  // free it itself.
  Read* r = read.release();
  for (const ReadFilter* f : filters_) {
    Read* next = f->filter(r);
    if (next != r) release(r);
    if (!next) {
      ++loadedCount_;
      return;
    }
    r = next;
  }
  if (spareNodes_.empty()) {
    reads_.push_back(r);
  } else {
    reads_.splice(reads_.end(), spareNodes_, spareNodes_.begin());
    reads_.back() = r;
  }
  // A read of no length takes up one base. An end below start gives maxSpan_ the largest Locus,
  // which makes getReads set from to 0 and pass over no read.
  const Locus e = r->end == r->start ? r->start + 1 : r->end;
  maxSpan_ = std::max(maxSpan_, e > r->start ? e - r->start : ~Locus{0});
  ++loadedCount_;
}

// Reads that end before the window are freed as the window moves, so that a
// run whose algorithms look at no reads does not keep the whole contig.
void ReadCache::expireBefore(Locus pos) {
  // Stopping at the first start at or after pos needs reads_ in order of start. Ends are
  // exclusive: for pos 1000, a read over [900, 1000) is freed and one over [950, 1050) stays.
  for (auto it = reads_.begin(); it != reads_.end() && (*it)->start < pos;) {
    Read* r = *it;
    if ((r->end == r->start ? r->start + 1 : r->end) <= pos) {
      it = evict(it);
    } else {
      ++it;
    }
  }
}

// Appends the unmasked reads that overlap [begin, end) and returns the size of out, which includes
// anything it held on entry, or 0 at once when the range misses the window. The reads remain the
// cache's: a later fill, getReads or setContig may release them.
int64_t ReadCache::getReads(Locus begin, Locus end, uint32_t mask, std::vector<Read*>& out) {
  if (windowStart_ >= end || begin >= filledEnd_) return 0;
  // A read that starts before from (maxSpan_ before begin) ends at or
  // before begin: the walk need not visit it.
  const Locus from = begin > maxSpan_ ? begin - maxSpan_ : 0;
  // The nearest cursor at or before from; without one, the least recently
  // used starts again at the window's front.
  ScanCursor* scan = nullptr;
  for (ScanCursor& s : scans_)
    if (s.valid && s.from <= from && (!scan || s.from > scan->from)) scan = &s;
  if (!scan) {
    scan = &scans_[0];
    for (ScanCursor& s : scans_)
      if (s.lastUse < scan->lastUse) scan = &s;
    scan->it = reads_.begin();
    scan->valid = scan->it != reads_.end();
    scan->from = 0;
  }
  scan->lastUse = ++scanUses_;
  if (scan->valid) {
    // Stops on the last read rather than past it: reads loaded later go
    // after it.
    while ((*scan->it)->start < from && std::next(scan->it) != reads_.end()) ++scan->it;
    scan->from = from;
  }
  // Reads of one input come in runs: their count is kept here and added to
  // the input's when the run ends, rather than looking the input up for each.
  int32_t runInput = -1;
  int64_t runCount = 0;
  auto countRun = [this, &runInput, &runCount]() {
    if (runCount > 0) input(static_cast<size_t>(runInput))->stats().fetched += runCount;
    runCount = 0;
  };
  for (auto it = scan->valid ? scan->it : reads_.end(); it != reads_.end();) {
    Read* r = *it;
    Locus e = r->end == r->start ? r->start + 1 : r->end;
    if (e <= windowStart_) {
      it = evict(it);
      continue;
    }
    if (r->start >= end) break;
    if (begin < e && !r->isMasked(mask)) {
      out.push_back(r);
      if (r->input != runInput) {
        countRun();
        runInput = r->input;
      }
      ++runCount;
    }
    ++it;
  }
  countRun();
  return static_cast<int64_t>(out.size());
}

// Ignores the window and takes the unmasked reads in hand, so it also serves for reads that
// fillUnplaced brought in.
int64_t ReadCache::getAllReads(uint32_t mask, std::vector<Read*>& out) {
  for (Read* r : reads_) {
    if (r->isMasked(mask)) continue;
    out.push_back(r);
    ++input(static_cast<size_t>(r->input))->stats().fetched;
  }
  return static_cast<int64_t>(out.size());
}

ReadCache::Tail ReadCache::readsFrom(Locus pos) const {
  Tail tail;
  for (const Read* r : reads_) {
    if (r->start < pos) continue;
    ++tail.count;
    if (!tail.first || r->start < tail.first->start) tail.first = r;
    tail.lastStart = std::max(tail.lastStart, r->start);
  }
  return tail;
}

// Replaces the held reads with those from up to limit records without coordinates, merged over the
// inputs. The result is the number of records taken, which exceeds the reads kept when a filter or
// modifier drops some. tid_ should be -1, as after setContig(nullptr), or addRecord would give
// these reads the current contig.
int ReadCache::fillUnplaced(int limit) {
  evictAll();
  std::vector<HeapEntry> heap;
  for (size_t i = 0; i < fetchStates_.size(); ++i) {
    BAMHandle::FetchState* s = fetchStates_[i].get();
    s->query(-1, 0, 0, 0);
    if (s->record) heap.push_back({s, static_cast<int>(i)});
  }
  if (limit < 1) return 0;
  std::make_heap(heap.begin(), heap.end(), HeapAfter());
  int taken = 0;
  while (taken < limit && !heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), HeapAfter());
    HeapEntry top = heap.back();
    if (counting_) ++unplacedCounts_[static_cast<size_t>(top.input)];
    addRecord(top.state->record, top.input);
    ++taken;
    top.state->next();
    if (top.state->record)
      std::push_heap(heap.begin(), heap.end(), HeapAfter());
    else
      heap.pop_back();
  }
  return taken;
}
