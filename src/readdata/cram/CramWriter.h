#ifndef DRIVER_READDATA_CRAM_CRAMWRITER_H
#define DRIVER_READDATA_CRAM_CRAMWRITER_H

// The CRAM writers behind ReadWriter and ParallelReadWriter.
//
// CramWriter writes one stream of records. Containers close when their
// bases reach bases_per_container (10485760 by default), when they hold the
// codec's record capacity, or at a change of reference. With a pool every
// slice is encoded on the pool as soon as it is closed, each block
// compressed by a task of its own (CramEncodeJob.h), while records keep
// arriving; closed containers are written in the order they were closed,
// and at most kPendingContainers of them wait to be written, so memory is
// bounded by the slices in flight. The bytes do not depend on the pool or
// its size. Opened without a header (a
// shard's writer) it writes only the data blocks of its slices to its
// temporary file and keeps the encoded containers, with their index
// entries, in a CramData that the merge takes.
//
// ParallelCramWriter writes the output: the SAM header (with M5 digests),
// each shard's containers in shard order (record counters renumbered,
// slice headers encoded again, slice data copied as bytes), the end-of-file
// container, then the ".crai" and its ".bai" form (or the one file that
// output_index_file names; none for "-"). After a failure nothing is
// completed: no end-of-file container and no index.
//
// Failures throw: std::runtime_error ("CramWriter: ..." and I/O errors),
// std::invalid_argument for options.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/ParallelReadWriter.h"
#include "readdata/bam/ReadWriter.h"

class CRAMImpl;
class CramParsedHeader;
class CramEncodeJob;
struct cram_container;
struct cram_fd;

// One .crai line: reference id, 1-based start, span, container offset,
// slice landmark, slice size.
struct CramIndexEntry {
  int32_t refid;
  int32_t start;
  int32_t span;
  int64_t offset;
  int32_t slice;
  int32_t size;
};

// The index lines of a file being written; finish writes the .crai
// (gzip-compressed text) and the .bai form.
class CramIndexHelper {
 public:
  // name: the one index file to write (".crai" or ".bai" suffix; anything
  // else throws std::invalid_argument); empty with noIndex false: both
  // dataPath + ".crai" and dataPath + ".bai"; noIndex: none.
  CramIndexHelper(const std::string& dataPath, int32_t nRef, const std::string& name, bool noIndex);
  void addEntry(const CramIndexEntry& e) { entries_.push_back(e); }
  void finish();

 private:
  std::string crai_, bai_;
  int32_t nRef_;
  std::vector<CramIndexEntry> entries_;
};

// What a shard's CramWriter hands to the merge.
class CramData final : public WriterDataImpl {
 public:
  ~CramData() override;
  void clear();
  std::deque<CramIndexEntry> entries;  // one per slice; offsets in the shard's file
  std::vector<cram_container*> containers;
  std::vector<int64_t> offsets;  // where each container's slice data starts
};

class CramWriter final : public ReadWriter {
 public:
  CramWriter(std::string path, FAHandle* reference, WriterOptions options, int level, int64_t baseLimit,
             std::string indexName);
  ~CramWriter() override;

  std::unique_ptr<ReadWriter> sibling(FAHandle* reference) const override;
  void open(const char* path, const bam_header_t* header, bool writeHeader, bool buildIndex) override;
  void openOn(std::unique_ptr<IOHandle> sink, const std::string& name, const bam_header_t* header, bool writeHeader,
              bool buildIndex) override;
  void close() override;
  void write(const bam1_t* record) override;
  void setThreadCoop(thread_coop* pool) override;

 private:
  // Closed containers waiting to be written, beyond which a flush writes
  // the oldest first.
  static constexpr size_t kPendingContainers = 2;
  // Closed slices of the open container still waiting to be prepared or to
  // have their data blocks compressed, beyond which the writer helps the
  // pool before it goes on. One: a shard's writer fills its next slice while
  // the last one is prepared, so the writer never waits on its own slice;
  // with none (one slice's bulk per writer instead of two) the writers
  // serialise and a run at eight threads took a quarter longer for 10% less
  // memory.
  static constexpr size_t kUnsettledSlices = 1;

  void flush();
  // Hands the open container's newly closed slices to its job.
  void announceSlices();
  // Waits for the oldest closed container and writes it.
  void finishOldest();
  // Writes the closed containers at the front that are already encoded, so
  // that their blocks do not wait for later ones.
  void writeFinished();
  void drain();
  // Waits until no piece of a job runs (helping the pool meanwhile).
  void quiesce(CramEncodeJob& job);
  // Writes an encoded container (whole, or its slice data in shard mode).
  int writeContainer(cram_container* c);

  FAHandle* reference_;
  int64_t baseLimit_;
  std::string indexName_;
  std::unique_ptr<CRAMImpl> out_;
  // The codec's form of the header of the last open, for the next: a writer
  // reopened per shard with the same header (which outlives the writer)
  // parses it once, and its siblings share it.
  std::shared_ptr<CramParsedHeader> parsedHeader_;
  std::unique_ptr<CramIndexHelper> index_;
  int32_t nRef_ = 0;
  thread_coop* pool_ = nullptr;
  // open and openOn: opens the codec on the file named path (or on sink
  // when given) and writes what a new file starts with.
  void start(const char* path, std::unique_ptr<IOHandle> sink, const bam_header_t* header, bool writeHeader,
             bool buildIndex);
  std::unique_ptr<CramEncodeJob> open_;  // job of the codec's open container
  int announced_ = 0;                    // its slices handed to the job
  std::deque<std::unique_ptr<CramEncodeJob>> pending_;
  std::unique_ptr<CramData> held_;
  int64_t bases_ = 0;
  int32_t lastRef_ = -2;
  // Slice buffer sizes learnt from the files written so far.
  std::array<int64_t, 8> sliceSizes_{};
};

class ParallelCramWriter final : public ParallelReadWriter {
 public:
  ParallelCramWriter(std::string path, FAHandle* reference, WriterOptions options, int level, std::string indexName);
  ~ParallelCramWriter() override;

  void open(const bam_header_t* header) override;
  void add(std::unique_ptr<Result> result) override;
  void close() override;

 private:
  FAHandle* reference_;
  std::string indexName_;
  std::unique_ptr<CRAMImpl> out_;
  std::unique_ptr<CramIndexHelper> index_;
};

// Index entries of an encoded container written at offset, one per slice
// (one per reference run in a multi-reference slice).
void cram_container_entries(const cram_fd* fd, const cram_container* c, int64_t offset,
                            std::deque<CramIndexEntry>* out);

#endif
