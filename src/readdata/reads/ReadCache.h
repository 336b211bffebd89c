#ifndef DRIVER_READDATA_READS_READCACHE_H
#define DRIVER_READDATA_READS_READCACHE_H

// ReadCache: the only way algorithms see input reads.
//
// It merges the records of all inputs into one stream ordered by position,
// turns every record into a BAMRead with its read group resolved and its
// contig ids translated into the merged header's numbering, passes it
// through the read-group modifiers and the read filters (command-line
// order), and keeps the surviving reads of one contig in a sliding window
// that algorithms query by reference range.
//
// The driver builds one cache over all inputs (it owns the merged header and
// never holds reads), installs the filters, and gives every Walker a clone
// bound to the Walker's reference copy. Per shard a Walker calls setContig,
// then fill step by step and lets the engines take reads with getReads; for
// the unplaced reads it calls fillUnplaced(100000) until it returns 0 and
// the engines take each batch with getAllReads.
//
// Window: fill(pos, minEnd) makes the window start at pos and hold every
// read that starts before at least minEnd. Moving forward by less than
// MIN_SKIP_DIST (environment, default 8192) continues reading from the
// filled end; a longer move re-queries the index at pos. A fill loads at
// least MIN_FILL_SIZE (default 0) bases past the filled end. Reads ending at
// or before the window start are evicted lazily by getReads.
//
// Reads handed out stay owned by the cache and are valid until the next
// fill, setContig, fillUnplaced, a getReads with a later window start, or
// the cache's destruction. Masks are filter masks (status << 16 | flag).
//
// Thread-safety: a clone is used by one Walker only; clones share the
// merged header and the filters read-only. The clones must not outlive the
// cache they were made from.

#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/Read.h"

class BAMRead;
class FAHandle;
class MergedBamHeader;
class ReadFilter;
class ReadGroupModifier;
class ReadHeaderModifier;
class thread_coop;
struct Contig;

class ReadCache {
 public:
  // The driver's cache over inputs (not owned; they outlive the cache).
  // Builds the merged header with the modifiers (may be null); its errors
  // propagate.
  ReadCache(const std::vector<BAMHandle*>& inputs, const std::vector<ReadHeaderModifier*>* modifiers);
  virtual ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // A cache for one worker over clones of every input; CRAM inputs are
  // bound to reference (may be null).
  virtual std::unique_ptr<ReadCache> clone(FAHandle* reference) const;

  // Lets the inputs of a worker's cache use the pool (CRAM inputs decode
  // ahead on it); a cache that does not own its inputs leaves them alone.
  void setThreadCoop(thread_coop* pool);

  // ReadGroupModifiers become record modifiers, every other filter a filter
  // (not owned; they outlive the cache and its clones).
  void setFilters(const std::vector<ReadFilter*>& filters);

  const MergedBamHeader& header() const { return *header_; }
  MergedBamHeader& header() { return *header_; }
  // Sum of the inputs' indexed record counts.
  int64_t indexedRecordCount() const;

  // Selects a contig of the merged header and returns its entry; null (no
  // contig, empty window) for null or a name the header lacks ("NO_COOR").
  const Contig* setContig(const char* name);
  // Loads never reach past kLastLocus (no record starts there): a fill to it
  // takes every remaining read of the contig, those that start past its end
  // too.
  static constexpr Locus kLastLocus = 0x7fffffff;
  void fill(Locus pos, Locus minEnd);
  // Appends the unmasked reads overlapping [begin, end) in start order;
  // returns out's size.
  int64_t getReads(Locus begin, Locus end, uint32_t mask, std::vector<Read*>& out);
  // Appends every unmasked cached read; returns out's size.
  int64_t getAllReads(uint32_t mask, std::vector<Read*>& out);
  // The cached reads that start at or after pos, masked or not: how many,
  // the first in start order (null when none) and the largest start.
  struct Tail {
    int64_t count = 0;
    const Read* first = nullptr;
    Locus lastStart = 0;
  };
  Tail readsFrom(Locus pos) const;
  // Replaces the content by the next at most limit unplaced reads of all
  // inputs; returns how many records were taken, 0 when none are left.
  int fillUnplaced(int limit);

  // Records read, counted so that a run that reads whole files can tell a
  // file whose records fall short of its index's counts (a file cut off
  // where its last block ended). A Walker's clone counts once this is
  // called: per shard, after setContig, with the record starts the shard
  // owns on the contig ([begin, end); none for "NO_COOR"). Each record of
  // the contig starting there is counted once, whether the fill that
  // brought it ran in this shard or, as look-ahead, in the one before it;
  // a shard that does not go on from the last one's end starts from an
  // empty window. fillUnplaced counts what it takes. A clone adds its
  // counts to those of the cache it was made from when it is destroyed.
  void countRecords(Locus begin, Locus end);
  // Once the counting clones are gone: throws InputError naming the first
  // input whose records fall short of the counts of its index, per contig
  // when perContig (the run walked every contig whole), without
  // coordinates when unplaced (the run took those reads).
  void checkRecordCounts(bool perContig, bool unplaced) const;

  // Records turned into reads since the cache was made (filtered ones
  // included); only increases.
  uint64_t loadedCount() const { return loadedCount_; }
  int32_t tid() const { return tid_; }
  Locus windowStart() const { return windowStart_; }
  Locus filledEnd() const { return filledEnd_; }
  size_t cachedCount() const { return reads_.size(); }

 private:
  struct Clone {};
  ReadCache(const ReadCache& source, FAHandle* reference, Clone);
  void createFetchStates();
  void clear();
  void load(Locus from, Locus end, Locus prevEnd);
  void expireBefore(Locus pos);
  void addRecord(bam1_t* record, int input);
  BAMHandle* input(size_t i) const;
  // Evicting and loading reuse reads and list nodes: a run's every record
  // would otherwise cost three allocations and their frees.
  void release(Read* read);
  std::list<Read*>::iterator evict(std::list<Read*>::iterator it);
  void evictAll();

  int32_t tid_ = -1;
  Locus windowStart_ = 0;
  Locus filledEnd_ = 0;
  std::list<Read*> reads_;
  std::list<Read*> spareNodes_;
  // Where getReads may start its walk: every read before a cursor's it
  // starts before its from (valid only when valid). No read spans more than
  // maxSpan_ bases, so one starting maxSpan_ or more before a query's begin
  // cannot overlap it: an engine fetching windows far into a wide cache does
  // not walk its front again for each one. An engine interleaves queries of
  // a few kinds, each going forward (its activity scan ahead, the windows of
  // the regions it queues behind it, the inactive stretches between them), so
  // each kind keeps its own cursor: a query that begins before the last one
  // takes the cursor of its kind rather than the window's front.
  struct ScanCursor {
    std::list<Read*>::iterator it;
    Locus from = 0;
    bool valid = false;
    uint64_t lastUse = 0;
  };
  static constexpr int kScanCursors = 3;
  ScanCursor scans_[kScanCursors];
  uint64_t scanUses_ = 0;
  Locus maxSpan_ = 0;
  std::vector<BAMRead*> spareReads_;
  size_t spareBytes_ = 0;  // their record buffers
  std::vector<std::unique_ptr<BAMHandle::FetchState>> fetchStates_;
  std::vector<std::unique_ptr<BAMHandle>> handles_;
  std::shared_ptr<MergedBamHeader> header_;
  bool ownsHandles_ = false;
  std::vector<ReadFilter*> filters_;
  std::vector<const ReadGroupModifier*> modifiers_;
  uint64_t loadedCount_ = 0;

  // Record counting (countRecords): the owned starts on contig countTid_,
  // the records delivered at or after countEnd_ since the window was last
  // emptied (input, start), this cache's counts per input (per merged
  // contig; without coordinates) and the totals of the cache the clones
  // were made from.
  struct RecordCounts;
  void countRecord(const bam1_t* rec, int input);
  bool counting_ = false;
  int32_t countTid_ = -1;
  Locus countBegin_ = 0, countEnd_ = 0;
  std::vector<std::pair<int, Locus>> ahead_;
  std::vector<std::vector<int64_t>> contigCounts_;
  std::vector<int64_t> unplacedCounts_;
  std::shared_ptr<RecordCounts> totals_;
};

// MIN_FILL_SIZE and MIN_SKIP_DIST (bases) as read from the environment once
// per process; the first ReadCache made reads them. A value set that is no
// whole number from 0 to 2^31 - 1 is refused with std::invalid_argument
// naming the variable.
uint32_t readCacheMinFillSize();
uint32_t readCacheMinSkipDist();

#endif
