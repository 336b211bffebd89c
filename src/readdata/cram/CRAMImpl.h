#ifndef DRIVER_READDATA_CRAM_CRAMIMPL_H
#define DRIVER_READDATA_CRAM_CRAMIMPL_H

// CRAMImpl: the CRAM file behind BAMHandle. It owns one codec file
// (cram_fd) and forwards to it: records are decoded against the reference
// set with setReference, region queries go through the CramIndex set with
// setIndex (.crai entries, or its .bai form whose virtual offsets are
// container offset * 65536 + slice number).
//
// Registering with setCramOpener (done at start-up here) makes
// openAlignmentFile open CRAM inputs.
//
// A 2.1 or 3.0 file that ends without its end-of-file container is an
// error, never a clean end: a cut copy would otherwise give a prefix of the
// reads as if it were the whole file.
//
// Given a pool (setThreadCoop), a reading handle keeps kReadAheadSlices
// slices read ahead of the one it delivers, decoded on the pool where they
// start within kReadAheadBases past the end of the region asked for: a
// region of a few kb in a slice of hundreds of kb (a file of few large
// slices, one of a few reads a megabase) does not decode the next slices
// for nothing, while slices of tens of kb are all decoded ahead.
//
// A handle given an index and its clones share the slices of several
// contigs they decode (CramSliceCache.h): region queries reach such a slice
// once for each of its contigs, from one shard or from shards on other
// threads, and it is decoded once.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "readdata/bam/BAMHandle.h"

class IOHandle;
struct cram_fd;
class cram_ref_list;
class CramRef;
struct sam_header_dict;

// A SAM header in the codec's form (its parsed dictionary and reference
// list), made on first use and kept for the next: a writer that opens one
// file per shard hands it to each, instead of parsing every @SQ line again
// per shard. The header it was made from must stay alive and unchanged while
// it is kept (a writer keeps it for its own lifetime). The writers of every
// thread may share one: it is made under its lock, and the files given it
// only read what it holds, so a run keeps one copy however many threads
// write.
class CramParsedHeader {
 public:
  CramParsedHeader();
  ~CramParsedHeader();
  CramParsedHeader(const CramParsedHeader&) = delete;
  CramParsedHeader& operator=(const CramParsedHeader&) = delete;

 private:
  friend class CRAMImpl;
  // Whether it was made from header (the same object, text and sizes).
  bool madeFrom(const bam_header_t* header) const;

  const bam_header_t* from_ = nullptr;
  const char* text_ = nullptr;
  uint32_t textLength_ = 0;
  int32_t targets_ = 0;
  std::mutex mutex_;
  sam_header_dict* dict_ = nullptr;
  std::unique_ptr<cram_ref_list> refs_;
};

class CRAMImpl final : public BAMHandle {
 public:
  static constexpr int kReadAheadSlices = 2;
  static constexpr int32_t kReadAheadBases = 256 << 10;

  class FetchState;

  explicit CRAMImpl(std::string path);
  ~CRAMImpl() override;

  int open(const char* mode) override;
  // Opens a writer on stream instead of the handle's path (which messages
  // still name); the handle owns the stream from here. Throws as open.
  int openOn(std::unique_ptr<IOHandle> stream, const char* mode);
  int close() override;
  void setReference(FAHandle* reference) override;
  // The cram option keys of the handle's mode; throws std::invalid_argument
  // (after the help text for unknown keys); returns true.
  bool setOptions(const std::map<std::string, std::string>& options) override;
  std::unique_ptr<BAMHandle> clone() override;
  // With a pool of more than one thread, slices are read ahead of the
  // reader and decoded on the pool (a reading handle only).
  void setThreadCoop(thread_coop* pool, BlockCallback, void*) override;
  std::unique_ptr<BAMHandle::FetchState> newFetchState() override;
  int readHeader() override;
  int writeHeader() override;
  int rewind() override;
  int64_t seekUnmapped(int32_t tid) override;
  int bam_read1(bam1_t*& rec) override;
  int write(const bam1_t* rec) override;
  int64_t tell() override;
  int flush() override;
  void setIndex(std::unique_ptr<BamIndexBase> index) override;
  void setHeader(bam_header_t* header) override;
  // The same for a writing handle, with the codec's form of header taken
  // from parsed, which is made (again) when it was made from another header.
  void setHeader(bam_header_t* header, CramParsedHeader& parsed);
  // The end-of-file container: 30 bytes before version 3, 38 from it.
  int trailerSize() const override;
  std::string indexSuffix() const override { return ".crai"; }

  // Positions at the first slice holding [begin, end) of tid (-1: the
  // unplaced reads); the new seek status, negative when there is nothing
  // to read. Throws when the file cannot be positioned.
  int seek(int32_t tid, int32_t begin, int32_t end);
  // Reads the next record into rec (allocated when null): false at the end.
  // Throws for a damaged or cut file.
  bool readNext(bam1_t*& rec);

  // Whether the index places [begin, ...) of tid in the slice being decoded.
  bool slicePlacesRegion(int32_t tid, int32_t begin) const;
  cram_fd* codec() const { return fd_; }
  // Reference bases come from a copy of the reference handle owned by this
  // handle, which work on other threads may read while the reference
  // handle's owner uses it. After setReference; the reference handle must
  // outlive this handle.
  void usePrivateReference();
  int seekStatus() const { return seekStatus_; }
  bool writing() const { return writing_; }

 private:
  [[noreturn]] void readFailed() const;
  // Throws, when a slice failed on its reference MD5, that the file was
  // written against another reference than the one given.
  void refuseOtherReference() const;

  cram_fd* fd_ = nullptr;
  int seekStatus_ = 0;
  bool writing_ = false;
  bool isClone_ = false;
  bool ownsHeader_ = false;
  CramRef* refCache_ = nullptr;
  std::unique_ptr<CramRef> privateRef_;  // fd_'s provider when set; freed only once fd_ is closed
};

// Region iterator: seeks through the index, skips records before the
// region, and keeps the first record beyond it for the next query; a
// region that continues the last one exactly reads on without a seek, and
// so does one further on that starts in the slice being decoded (each of
// its records then decoded once however many regions fall in it). Every
// record read since the last seek is checked against the one before it,
// and the one after the first record beyond a region is read ahead for the
// check and kept for the next region.
class CRAMImpl::FetchState final : public BAMHandle::FetchState {
 public:
  explicit FetchState(CRAMImpl* handle) : BAMHandle::FetchState(handle), impl_(handle) {}
  ~FetchState() override;

  void query(int32_t tid, int32_t beg, int32_t end, int32_t prevEnd) override;
  bool advance() override;
  bool readRecord() override;

 private:
  // Reads the next record into rec: false at the end. Refuses one that lies
  // before the record read before it, named where previous (or null) is
  // that record.
  bool readInOrder(bam1_t*& rec, const bam1_t* previous);
  // After a seek: what was read before it neither follows nor precedes.
  void forgetOrder();

  CRAMImpl* impl_;
  bam1_t* after_ = nullptr;  // read after the record that ended a region
  bool haveLast_ = false;    // a record was read since the last seek, at:
  int32_t lastTid_ = 0, lastPos_ = 0;
};

#endif
