#ifndef DRIVER_READDATA_BAM_BAMHANDLE_H
#define DRIVER_READDATA_BAM_BAMHANDLE_H

// BAMHandle: an alignment file (BAM through BAMImpl, CRAM through its own
// implementation). The handle owns its stream, its SAM header and, unless it
// is a clone, its index; it reads and writes records and hands out region
// iterators (FetchState) that deliver the records overlapping a window.
//
// Thread-safety: one thread at a time per handle. Each worker gets its own
// clone(), which shares the index read-only and adds its read statistics to
// the original's when destroyed (under one process-wide mutex).
//
// Errors are std::runtime_error texts naming the file ("Error: ...").

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"

class BamIndexBase;
class FAHandle;
class thread_coop;

class BAMHandle {
 public:
  class FetchState;
  // Called for every BGZF block written with parallel compression:
  // (context, block sequence number, file offset).
  using BlockCallback = void (*)(void* context, int64_t sequence, int64_t fileOffset);

  // Read statistics: index queries, chunk seeks, seeks into another block,
  // records read, records before the window, records beyond it, records the
  // read cache kept.
  struct ReadStats {
    int64_t fills = 0, seeks = 0, fseeks = 0, records = 0, skipped = 0, dropped = 0, fetched = 0;
  };

  BAMHandle(std::string path, std::string formatName);
  virtual ~BAMHandle();
  BAMHandle(const BAMHandle&) = delete;
  BAMHandle& operator=(const BAMHandle&) = delete;

  // Opens the path: "r" reads, "w" writes (digits in the mode give the
  // compression level). Throws on failure.
  virtual int open(const char* mode) = 0;
  virtual int close() = 0;
  // Reference for CRAM; not owned.
  virtual void setReference(FAHandle* reference);
  virtual bool setOptions(const std::map<std::string, std::string>& options);
  // A second handle on the same file for another thread; null when this one
  // is not open.
  virtual std::unique_ptr<BAMHandle> clone() = 0;
  virtual void setThreadCoop(thread_coop* pool, BlockCallback callback, void* context) = 0;
  virtual std::unique_ptr<FetchState> newFetchState() = 0;
  // Reads the header from the start of the file and installs it.
  virtual int readHeader() = 0;
  virtual int writeHeader() = 0;
  // Back to the first record; keeps the header object callers hold.
  virtual int rewind() = 0;
  // Positions the stream at the first record without coordinates; negative
  // on failure (no index).
  virtual int64_t seekUnmapped(int32_t tid) = 0;
  // Reads the next record into rec (allocated when null, then reused): 0 at
  // the end of the file, else the record's size on disk. Throws for a cut or
  // corrupt record.
  virtual int bam_read1(bam1_t*& rec) = 0;
  virtual int write(const bam1_t* rec) = 0;
  virtual int64_t tell() = 0;
  virtual int flush() = 0;
  // Installs the index and takes ownership.
  virtual void setIndex(std::unique_ptr<BamIndexBase> index);
  // Installs a header (malloc-allocated, freed with bam_header_destroy and
  // free); the handle owns it from then on. Null takes the header away
  // without freeing it.
  virtual void setHeader(bam_header_t* header);
  virtual int trailerSize() const = 0;
  virtual std::string indexSuffix() const = 0;
  // Records known from the index (its counts summed); 0 without them.
  int64_t indexedRecordCount() const;
  // The read counts of the index, against which a run that reads the whole
  // file checks what it read: per contig (mapped and unmapped; -1 where the
  // index holds none) and without coordinates; with the index's path and
  // whether the file lacks its end-of-file block. False when the index
  // holds no counts (the default).
  struct IndexedCounts {
    std::vector<int64_t> contigs;
    int64_t unplaced = 0;
    std::string indexPath;
    bool eofMarkerMissing = false;
  };
  virtual bool indexedCounts(IndexedCounts* out) const;
  virtual bool isBgzf() const;

  // Drops what the CRAM side caches for a reference handle about to die.
  static void releaseReference(FAHandle* reference);

  const std::string& path() const { return path_; }
  const std::string& formatName() const { return formatName_; }
  bam_header_t* header() const { return header_; }
  BamIndexBase* index() const { return index_; }
  FAHandle* reference() const { return reference_; }
  ReadStats& stats() { return stats_; }
  // Contig count that record ids are checked against: the header's, or for
  // a clone the original's.
  int32_t contigCount() const { return contigCount_; }
  // The name of contig tid as messages give it: the header's, or for a clone
  // the original's; "*" for a negative tid.
  std::string contigName(int32_t tid) const;
  // How to sort the file by coordinate and index the sorted copy, for a
  // message to print (sortAndIndexAdvice, with the reference a CRAM file
  // is decoded against).
  std::string sortAndIndexFix() const;
  // Refuses rec, read after a record at beforeTid:beforePos (named
  // beforeName, or null when its buffer is gone) that it lies before: the
  // file is not sorted, and the message gives the sort that mends it.
  // Throws InputError.
  [[noreturn]] void refuseOutOfOrder(const bam1_t* rec, const char* beforeName, int32_t beforeTid,
                                     int32_t beforePos) const;

 protected:
  // Makes this handle a clone of source: shares its index, adds its
  // statistics to source's on destruction, checks ids against its contigs
  // and names them by its header. Source must outlive the clone.
  void becomeCloneOf(BAMHandle& source);
  void freeHeader();

  std::string path_;
  std::string formatName_;
  bam_header_t* header_ = nullptr;
  BamIndexBase* index_ = nullptr;
  bool ownsIndex_ = false;
  FAHandle* reference_ = nullptr;
  ReadStats stats_;
  ReadStats* statsTarget_ = nullptr;
  int32_t contigCount_ = -1;  // -1: not known (no header yet)
  const BAMHandle* source_ = nullptr;  // of a clone
};

// Region iterator over one handle: query() opens a window, then record holds
// each record overlapping it in turn (next() moves on) until it is null.
// Consecutive touching windows continue where the last stopped.
//
// Records are read in file order, which in an input sorted by coordinate is
// theirs: a record that lies before the one read before it is refused as out
// of order, since a window would otherwise lose or repeat reads. The record
// after the one that ends a window (the first past it) is read too: in a
// sorted file it lies no earlier, so the window missed nothing, whereas a
// position damaged upwards would end the window early and hide the records
// between.
//
//   state->query(tid, beg, end, prevEnd);
//   for (; state->record; state->next()) use(state->record);  // buffer reused
class BAMHandle::FetchState {
 public:
  explicit FetchState(BAMHandle* handle) : handle(handle) {}
  virtual ~FetchState();
  FetchState(const FetchState&) = delete;
  FetchState& operator=(const FetchState&) = delete;

  // Opens the window [beg, end) of contig tid (negative: the reads without
  // coordinates); records starting before prevEnd were delivered earlier.
  virtual void query(int32_t tid, int32_t beg, int32_t end, int32_t prevEnd);
  virtual bool advance();
  // Reads the next record of the stream into record; false at the end.
  virtual bool readRecord();
  // Negative: rec lies before the window; 0 inside; positive beyond.
  virtual int compare(const bam1_t* rec) const;
  virtual void next();
  // Ends the window; the current record is kept for the next one.
  virtual void take();

  // Whether rec lies before contig tid, position pos in coordinate order
  // (reads without coordinates last, in any order among themselves).
  static bool liesBefore(const bam1_t* rec, int32_t tid, int32_t pos) {
    if (rec->core.tid != tid) return static_cast<uint32_t>(rec->core.tid) < static_cast<uint32_t>(tid);
    return tid >= 0 && rec->core.pos < pos;
  }

  BAMHandle* handle;  // not owned; outlives the state
  bam1_t* record = nullptr;
  bam1_t* held = nullptr;
  int32_t tid = 0;
  int32_t beg = -1, end = -1, prevEnd = -1;

 protected:
  // Returns a record buffer for reuse (frees the previous spare).
  void recycle(bam1_t* rec);
  // A buffer to read into: the spare, else null (bam_read1 allocates).
  bam1_t* spareOrNull();
  bam1_t* spare_ = nullptr;
};

// Opens an alignment input: CRAM when the file begins with "CRAM", else
// BAM; withIndex also loads its index (a missing one is an error). The
// header is not read. Throws on failure; never null. Standard input ("-"),
// SAM text and other files that are not BAM are refused first, each with a
// message saying what it is.
std::unique_ptr<BAMHandle> openAlignmentFile(const std::string& path, FAHandle* reference, bool withIndex);

// The CRAM side registers its opener here at start-up; until then a CRAM
// input is an error.
using CramOpener = std::unique_ptr<BAMHandle> (*)(const std::string& path, FAHandle* reference, bool withIndex);
void setCramOpener(CramOpener opener);
using ReferenceReleaser = void (*)(FAHandle* reference);
void setReferenceReleaser(ReferenceReleaser releaser);

#endif
