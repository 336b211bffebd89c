#ifndef DRIVER_READDATA_BAM_BAMIMPL_H
#define DRIVER_READDATA_BAM_BAMIMPL_H

// BAMImpl: the BAM file behind BAMHandle. A BAM file is BGZF-compressed:
//   "BAM\1", l_text (int32), text, n_ref (int32), per contig l_name (int32,
//   NUL included), name, l_ref (int32); then the records (see BamRecord.h)
// and BGZF's 28-byte end-of-file block. Integers are little-endian.
//
// Every length read from the file is checked against the bytes actually
// there before anything is allocated for it, every record is checked
// (bam_check_record) and its contig ids against the header, and a file that
// ends inside a record, or an offset past its end, is reported as
// "corrupted or truncated" with the file named. A file without its
// end-of-file block gets a warning when it is opened for reading, and its
// read errors then say "the file is truncated".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamIndex.h"

class BGZFHandle;
class IOHandle;

class BAMImpl final : public BAMHandle {
 public:
  class FetchState;

  explicit BAMImpl(std::string path);
  ~BAMImpl() override;

  int open(const char* mode) override;
  // Reads the BGZF stream of inner (a reading handle, taken over) instead of
  // the handle's path, which messages still name.
  int openOn(std::unique_ptr<IOHandle> inner);
  int close() override;
  std::unique_ptr<BAMHandle> clone() override;
  void setThreadCoop(thread_coop* pool, BlockCallback callback, void* context) override;
  std::unique_ptr<BAMHandle::FetchState> newFetchState() override;
  int readHeader() override;
  int writeHeader() override;
  int rewind() override;
  int64_t seekUnmapped(int32_t tid) override;
  int bam_read1(bam1_t*& rec) override;
  int write(const bam1_t* rec) override;
  int64_t tell() override;
  int flush() override;
  // Also checks that every contig fits the index's coordinate range, and
  // the index against the header (checkIndex).
  void setIndex(std::unique_ptr<BamIndexBase> index) override;
  int trailerSize() const override { return 28; }
  std::string indexSuffix() const override { return ".bai"; }
  bool indexedCounts(IndexedCounts* out) const override;
  bool isBgzf() const override { return true; }

  // Writes one record whose core is rec's and whose data are the n given
  // bytes; -1 on failure, else n + 36.
  int writeRaw(const bam1_t* rec, int n, const uint8_t* data);
  // Starts a new BGZF block when n more bytes would not fit the current one.
  void reserve(size_t n);

  // Seeks the stream to a virtual offset; throws naming the file on failure.
  void seekTo(int64_t offset);
  BamIndex* bamIndex() const { return dynamic_cast<BamIndex*>(index_); }
  // Opened for reading without the end-of-file block (a warning was given).
  bool eofMarkerMissing() const { return eofMarkerMissing_; }
  // Throws the read error of a file cut short, naming it.
  [[noreturn]] void truncated() const;
  // Refuses the index as made for another file or before the file last
  // changed, naming both and the command that indexes the file again; what
  // says where the two part, at the offset at. Records out of order around
  // at are refused as such instead (readAround), and where that cannot be
  // told the message gives the sort too.
  [[noreturn]] void indexMisfit(const std::string& what, uint64_t at);
  // A read where the index led, at offset at, failed: refuses the index as
  // indexMisfit does (what says where) where no record starts at at, else
  // returns (the read's own error stands: the file is damaged there).
  void judgeLanding(const std::string& what, uint64_t at);

 private:
  // What the records around offset at, where the index and the file part,
  // tell (readAround).
  struct Around {
    // No record starts at at: the records step over it, or the file ends
    // before it; or, for a landing, a place elsewhere holds no record of its
    // contig. False where it cannot be told.
    bool offRecord = false;
    // The walk read every record of the file, from the first to the end of
    // the file, in order: the file is sorted, and an index made again fits
    // it. False otherwise: records in order from one place where the index
    // and the file agree to the next tell nothing of the rest of the file
    // (a record moved far on shifts every record between its two places,
    // and an index place among them can hold the start of another record).
    bool sorted = false;
  };
  // Reads through a clone, in one bounded walk from lastStartBefore(at):
  // this handle's position stays. Throws the error of a file out of order
  // at the first read that lies before the one read before it, where a
  // landing (a read at at failed) finds no record starting at at, and
  // always otherwise. A landing also tries a few places the index gives
  // elsewhere (placesMisfit).
  Around readAround(uint64_t at, bool landing);
  // The last record start known before at: of the few places of the index
  // nearest below at (the first record of a contig, or a linear-index
  // entry), the first, from the top, that holds a record of its contig,
  // else the first record. Reads through probe into rec.
  int64_t lastStartBefore(BAMImpl* probe, uint64_t at, bam1_t*& rec) const;
  // Whether one of a few places the index gives (the first record of each
  // contig, four places of each linear index spread over it; 48 at most),
  // at other than at, holds no record of its contig. Reads through probe
  // into rec.
  bool placesMisfit(BAMImpl* probe, uint64_t at, bam1_t*& rec) const;
  // The refusal of an index that does not fit the file, with the command
  // that indexes it again, then, unless the file is known to be sorted, the
  // sort should it not be (samtools index refuses a file out of order).
  [[noreturn]] void refuseMisfit(const std::string& what, bool sorted);

  // With a .bai and the header both known (whichever comes last): the
  // index against the header's contigs (BamIndex::checkContigs), and once,
  // checkReadsEnd.
  void checkIndex();
  // Refuses a file that holds placed reads past the last one index places
  // (reads written into it after the index was made): a region that only
  // they cover would read none, whichever region the run asks for. One
  // read where the index ends the placed reads (where it puts the reads
  // without coordinates); the position stays.
  void checkReadsEnd(const BamIndex& index);
  // Refuses the index (indexMisfit) where rec, a placed read, lies at at,
  // where it puts the reads without coordinates.
  [[noreturn]] void placedWhereUnplaced(const bam1_t* rec, uint64_t at);
  // Whether a virtual offset lies beyond the end of the compressed file.
  bool pastTheEnd(int64_t offset) const;
  [[noreturn]] void writeFailed() const;
  // Reads exactly n bytes or throws "corrupted or truncated".
  void readExact(void* buf, size_t n);
  // Reads n bytes into a growing buffer without trusting n for allocation.
  void readGrowing(std::vector<char>& out, size_t n);
  void checkIds(const bam1_t* rec) const;

  std::unique_ptr<IOHandle> stream_;
  BGZFHandle* bgzf_ = nullptr;  // stream_ as BGZF
  bool eofMarkerMissing_ = false;
  int64_t firstRecord_ = -1;  // the offset after the header, once read
  bool readsEndChecked_ = false;
};

// Region iterator along the chunks of the BAM index. Consecutive windows
// that touch (beg == previous end == prevEnd) continue from the last record
// without an index lookup or a seek; a window further on (beg > previous end
// == prevEnd) does too where the index would lead back to records already
// passed. A window that ends before the record after the last one's ends
// reads nothing: over many short intervals each record is read once, and
// each block inflated once.
//
// What the index leads to is checked, since a damaged index that still
// loads, or the index of another file or of this one before it changed,
// would otherwise lose or repeat reads without a word: a chunk of the index
// holds only records of its contig, records come in coordinate order, the
// pass over the reads without coordinates meets no placed read, a chunk
// begins at a record, the record after a window's last chunk is none the
// window's chunks should hold, and where the index gives no read of a contig
// none lies where they would (one record read, once per place). Where
// the first read at a chunk fails, the rest of the index decides whether the
// index does not fit the file or the file is damaged there. The record
// after the one that ends a window is read too, for the order check, and
// the stream set back.
class BAMImpl::FetchState final : public BAMHandle::FetchState {
 public:
  explicit FetchState(BAMImpl* handle) : BAMHandle::FetchState(handle), impl_(handle) {}
  ~FetchState() override;

  void query(int32_t tid, int32_t beg, int32_t end, int32_t prevEnd) override;
  bool advance() override;
  bool readRecord() override;
  void take() override;
  // Moves to the next chunk and reads from there.
  bool seekChunk();

  int32_t chunkIndex = -1;
  int64_t lastOffset = 0;
  std::vector<BamChunk> chunks;

 private:
  // Throws when the record just read, which starts at offset at, cannot be
  // where the index led.
  void checkPlace(const bam1_t* rec, int64_t at);
  // Refuses rec, which lies before the record read last.
  [[noreturn]] void refuseAfterLast(const bam1_t* rec);
  // record ended the window: reads the record after it for the order
  // check, then puts the stream back after record.
  void readAfterStop();
  // Reads the next record, which starts at offset at, into record and
  // checks its place; false at the end of the file.
  bool readChecked(int64_t at);
  // A read where the index led (at landingAt_) failed: throws that the index
  // does not fit where no record starts there (BAMImpl::judgeLanding), else
  // returns (the read's own error stands: the file is damaged there).
  void judgeLanding();
  // Past the window's last chunk: refuses the index when the next record is
  // one the index should have given for the window.
  void lookPast();
  // Whether rec, read at offset at outside every chunk the index gives for
  // the window, is one of the window's the index should have given: one of
  // the window's contig that starts before its end, in its first 16 KiB
  // window or a later one, or anywhere at or after checkFrom_.
  bool leftOut(const bam1_t* rec, int64_t at) const;
  // Before the chunk at target of a fresh query: refuses the index when the
  // records from gapFrom (where the last chunk's records end, or
  // checkFrom_) to target, which its bins leave out, begin with one it
  // should have given (leftOut).
  void lookBetween(int64_t gapFrom, int64_t target);
  // For a contig the index gives no reads of: refuses the index when a read
  // of it, or of an earlier contig, lies after the records the index gives
  // for the contigs before it (or first in the file, where it gives none).
  void lookWhereAbsent(const BamIndex& index);
  // Reads one record at offset at into a spare buffer for a look: null
  // where the file ends there, or where the read fails but the index fits
  // elsewhere (the window that reads that record reports the damage).
  bam1_t* readForLook(int64_t at);
  // "reads of NAME", or of no contig for t < 0, as messages say it.
  std::string readsOf(int32_t t) const;

  BAMImpl* impl_;
  bool continuing_ = false;  // reading on from the last window, not an index chunk
  int64_t lastPos_ = -1;     // position of the last record read on tid since the last lookup
  int64_t lastStart_ = -1;   // where that record starts, -1: not known
  int64_t deliveredPos_ = -1;  // position of the record that ends at lastOffset
  int64_t landingAt_ = -1;     // offset the index gave, until a record was read there
  int64_t deliveredStart_ = -1;  // where it starts
  // Of a fresh query: where the records of the window's contig that start
  // before its end all lie in its bins' chunks, in an index that fits
  // (BamIndex::startsFrom); INT64_MAX where nothing tells.
  int64_t checkFrom_ = INT64_MAX;
  // Where record starts and where the record after it would (-1: not known),
  // and the same of held; where the records read one after the other up to
  // record began (a seek to other than recordAfter_ begins a new run), and
  // whether that run reached the end of the file.
  int64_t recordStart_ = -1, recordAfter_ = -1;
  int64_t heldStart_ = -1, heldAfter_ = -1;
  int64_t runFrom_ = -1;
  bool ended_ = false;
  // Every record after the one that ends at lastOffset was read up to held,
  // or with none held to the end of the file: reading on starts after held.
  bool readThrough_ = false;
  bam1_t* after_ = nullptr;    // the record after one that ended a window
  int64_t lookedAt_ = -1;      // where lookWhereAbsent read last
  int32_t lookedTid_ = -1;     // the contig of the record there (-1: none, or no contig)
  std::string lookedName_;     // and its name
};

#endif
