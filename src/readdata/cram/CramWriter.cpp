/*
 * Turns BAM records into CRAM containers and places them, with their index lines, in files.
 * CramWriter gathers records in the codec's open container, hands each closed slice to an encoding
 * job, queues the jobs and writes finished containers in queue order. With a header the file is
 * complete in itself; without one it is a shard, whose containers and offsets stay in CramData.
 * ParallelCramWriter writes the header once, then copies the shards' containers in the order add
 * is called. CramIndexHelper writes the index after the data is closed.
 */
#include "readdata/cram/CramWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "base/coop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramEncodeJob.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramIo.h"
#include "readdata/cram/CramStream.h"
#include "readdata/io/IOHandle.h"

namespace {

bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Why the last write of fd, on the file called path, failed: its stream's
// own account (a shard's part names its file), else the codec's; a
// std::bad_alloc where that was memory, a FileRefused where it was the
// system's limits on files.
const char* writeFailure(cram_fd* fd, const std::string& path) {
  if (fd->fp && fd->fp->error()) {
    refuseFileLimit(fd->fp, path);
    return fd->fp->strerror();
  }
  // A step that found no memory (the header's digests, its compression)
  // returns -1 with errno ENOMEM and no mark of its own.
  if (errno == ENOMEM) fd->err |= kCramErrMemory;
  cram_fd_throw_if_out_of_memory(fd);
  return cram_fd_strerror(fd);
}

[[noreturn]] void headerFailed(cram_fd* fd, const std::string& path) {
  throw std::runtime_error(
      formatError("CramWriter: Failed to write header to %s: %s\n", path.c_str(), writeFailure(fd, path)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Index

void cram_container_entries(const cram_fd* fd, const cram_container* c, int64_t offset,
                            std::deque<CramIndexEntry>* out) {
  for (int i = 0; i < c->curr_slice && i < static_cast<int>(c->landmark.size()); ++i) {
    const cram_slice* s = c->slices[static_cast<size_t>(i)];
    const int32_t size = static_cast<int32_t>(cram_block_size(s->hdr_block, fd->version) + s->data_size);
    const int32_t landmark = c->landmark[static_cast<size_t>(i)];
    const cram_slice_header* h = s->hdr;
    if (h->ref_seq_id != kCramRefMulti) {
      out->push_back({h->ref_seq_id, h->ref_seq_start, h->ref_seq_span, offset, landmark, size});
      continue;
    }
    // A multi-reference slice gives one entry per run, all with the same offset, landmark and
    // size. Run ends are inclusive: a run from 101 to 250 has span 250 - 101 + 1 = 150.
    for (const cram_index_run& r : s->ref_runs)
      out->push_back({r.refid, r.start, r.end - r.start + 1, offset, landmark, size});
  }
}

// The two paths decide what finish() does: without a name both indexes are made beside the data, a
// name selects the one form its suffix tells, and noIndex leaves both paths empty, which finish()
// takes as nothing to do.
CramIndexHelper::CramIndexHelper(const std::string& dataPath, int32_t nRef, const std::string& name, bool noIndex)
    : nRef_(nRef) {
  if (noIndex) return;
  if (name.empty()) {
    crai_ = dataPath + ".crai";
    bai_ = dataPath + ".bai";
  } else if (endsWith(name, ".crai")) {
    crai_ = name;
  } else if (endsWith(name, ".bai")) {
    bai_ = name;
  } else {
    throw std::invalid_argument(
        formatError("Invalid output_index_file %s, expect a name ending in .crai or .bai\n", name.c_str()));
  }
}

void CramIndexHelper::finish() {
  if (crai_.empty() && bai_.empty()) return;
  // The .bai form is made from the .crai; without a .crai of its own the
  // run's scratch directory holds one for the conversion.
  const std::string crai = crai_.empty() ? OutputFiles::run().scratchDirectory() + "/index.crai" : crai_;
  if (crai_.empty()) OutputFiles::run().addTemporaryOrFail("CramWriter", crai);
  IOHandle* out = cram_stream_gzopen(crai.c_str(), "wb");
  if (!out) {
    const int err = errno;
    refuseFileLimit(crai, err);
    throw std::runtime_error(formatError("Failed to open file %s, %s\n", crai.c_str(), strerror(err)));
  }
  // After a failed write the remaining lines are skipped, but the stream is still closed: the
  // close call stands first in its condition, so it runs whatever ok holds.
  bool ok = true;
  // Five 32-bit numbers of at most 11 characters, a 64-bit one of at most 20 and six separators
  // make 81 characters, so no line is cut and n is its true length.
  char line[160];
  for (const CramIndexEntry& e : entries_) {
    const int n = snprintf(line, sizeof line, "%d\t%d\t%d\t%lld\t%d\t%d\n", e.refid, e.start, e.span,
                           static_cast<long long>(e.offset), e.slice, e.size);
    ok = ok && cram_stream_write(line, 1, static_cast<size_t>(n), out) == n;
  }
  ok = cram_stream_close(out) == 0 && ok;
  if (!ok) {
    const int err = errno;
    refuseFileLimit(crai, err);
    throw std::runtime_error(formatError("Failed to write index file %s: %s\n", crai.c_str(), strerror(err)));
  }
  if (!bai_.empty()) convertCraiToBai(crai, bai_, nRef_);
  if (crai_.empty()) OutputFiles::run().removeTemporary(crai);
}

// ---------------------------------------------------------------------------
// Shard data

CramData::~CramData() { clear(); }

void CramData::clear() {
  for (cram_container* c : containers) cram_free_container(c);
  containers.clear();
  entries.clear();
  offsets.clear();
}

// ---------------------------------------------------------------------------
// CramWriter

CramWriter::CramWriter(std::string path, FAHandle* reference, WriterOptions options, int level, int64_t baseLimit,
                       std::string indexName)
    : ReadWriter(std::move(path), std::move(options), level),
      reference_(reference),
      baseLimit_(baseLimit),
      indexName_(std::move(indexName)),
      parsedHeader_(std::make_shared<CramParsedHeader>()) {}

// The new writer shares the parsed header, so that writers of one header need not parse it again;
// it gets its own reference handle and is not given this writer's pool.
std::unique_ptr<ReadWriter> CramWriter::sibling(FAHandle* reference) const {
  std::unique_ptr<CramWriter> w(new CramWriter(creationPath_, reference, options_, level_, baseLimit_, indexName_));
  w->parsedHeader_ = parsedHeader_;
  return w;
}

CramWriter::~CramWriter() {
  // Pieces still running use the containers: wait for them, keep nothing.
  if (open_) quiesce(*open_);
  for (std::unique_ptr<CramEncodeJob>& job : pending_) {
    quiesce(*job);
    cram_free_container(job->container());
  }
  pending_.clear();
  open_.reset();
  // Not closed by its owner (an error is on its way): the codec's open
  // container, some of its slices encoded by the job just dropped, is freed
  // rather than encoded again and written, and the file gets no end-of-file
  // container, so that it never looks whole.
  cram_fd* fd = out_ ? out_->codec() : nullptr;
  if (fd) {
    cram_free_container(fd->ctr);
    fd->ctr = nullptr;
    fd->data_only = 1;
  }
}

// Waits for the job's pieces and runs pool work meanwhile, since the waiting thread may be one the
// pool needs. Without a pool the helper reports that it ran nothing.
void CramWriter::quiesce(CramEncodeJob& job) {
  thread_coop* pool = pool_;
  job.wait([pool] { return pool && pool->runOne(); });
}

void CramWriter::open(const char* path, const bam_header_t* header, bool writeHeader, bool buildIndex) {
  start(path, nullptr, header, writeHeader, buildIndex);
}

void CramWriter::openOn(std::unique_ptr<IOHandle> sink, const std::string& name, const bam_header_t* header,
                        bool writeHeader, bool buildIndex) {
  start(name.c_str(), std::move(sink), header, writeHeader, buildIndex);
}

void CramWriter::start(const char* path, std::unique_ptr<IOHandle> sink, const bam_header_t* header, bool writeHeader,
                       bool buildIndex) {
  if (!reference_) throw std::invalid_argument(errorText("CramWriter: cram output requires reference"));
  ReadWriter::open(path, header, writeHeader, buildIndex);
  openPath_ = path ? path : creationPath_;
  writeHeader_ = writeHeader;
  nRef_ = header ? header->n_targets : 0;
  held_.reset(new CramData());
  // A shard makes no index of its own: its entries wait in held_, as its offsets do not hold in
  // the merged file. Output to "-" without an index name has no path to name an index after.
  if (buildIndex && writeHeader)
    index_.reset(new CramIndexHelper(openPath_, nRef_, indexName_, indexName_.empty() && creationPath_ == "-"));
  out_.reset(new CRAMImpl(openPath_));
  if (sink)
    out_->openOn(std::move(sink), "wb");
  else
    out_->open("wb");
  static_assert(std::is_same<decltype(sliceSizes_), cram_slice_sizes>::value, "one size per working buffer");
  cram_seed_slice_sizes(out_->codec(), sliceSizes_);
  out_->setReference(reference_);
  out_->setOptions(options_);
  // A shard's file holds slice data only.
  out_->codec()->data_only = !writeHeader;
  if (header) {
    out_->setHeader(const_cast<bam_header_t*>(header), *parsedHeader_);
    if (writeHeader && out_->writeHeader() != 0) headerFailed(out_->codec(), openPath_);
    out_->setHeader(nullptr);
  }
  bases_ = 0;
  // No record has reference id -2 (unplaced ones have -1), so the first write sees a change of
  // reference.
  lastRef_ = -2;
}

// Adds one record, after ending the container when the reference changes, so that a container
// holds records of one tid. The container also ends once the base or record limit is reached; as
// that test follows the addition, the last record may take it past baseLimit_. With the default of
// 10485760 and reads of 150 bases this is the 69906th read, if the record limit does not come
// first.
void CramWriter::write(const bam1_t* record) {
  if (record->core.tid != lastRef_) {
    flush();
    lastRef_ = record->core.tid;
  }
  cram_fd* fd = out_->codec();
  // The codec gives no reason with its failure: an allocation that failed
  // on the way (malloc sets ENOMEM) makes it the memory's.
  errno = 0;
  const int r = cram_container_add_record(fd, record);
  bases_ += record->core.l_qseq;
  if (r < 0) {
    if (errno == ENOMEM) throw std::bad_alloc();
    cram_fd_throw_if_out_of_memory(fd);
    throw std::runtime_error(errorText("CramWriter: Failed to encode container"));
  }
  announceSlices();
  if (bases_ >= baseLimit_ || (fd->ctr && fd->ctr->curr_c_rec >= fd->ctr->max_c_rec)) flush();
}

// Hands newly closed slices to the open container's job, which is made on the first call for that
// container. announced_ counts the slices already handed over: at 2 with curr_slice 3, slices[2]
// goes out. flush() relies on the job being made even when no slice is new.
void CramWriter::announceSlices() {
  cram_fd* fd = out_->codec();
  cram_container* c = fd->ctr;
  if (!c) return;
  if (!open_ || open_->container() != c) {
    CramEncodeJob::Runner runner;
    if (pool_) {
      thread_coop* pool = pool_;
      runner = [pool](std::function<void()> f) { pool->submit(f); };
    }
    open_.reset(new CramEncodeJob(fd, c, std::move(runner)));
    announced_ = 0;
  }
  if (announced_ == c->curr_slice) return;
  while (announced_ < c->curr_slice) open_->sliceClosed(c->slices[static_cast<size_t>(announced_++)]);
  if (pool_) {
    thread_coop* pool = pool_;
    open_->waitSettled(kUnsettledSlices, [pool] { return pool->runOne(); });
  }
  writeFinished();
}

// Only the front of the queue is looked at: a later container that finishes first waits its turn,
// which keeps the containers in record order.
void CramWriter::writeFinished() {
  while (!pending_.empty() && pending_.front()->finished()) finishOldest();
}

// Takes over c: it is freed on failure and after the write of a file with a header, and kept in
// held_ for a shard, since ParallelCramWriter::add needs it to merge the data.
int CramWriter::writeContainer(cram_container* c) {
  cram_fd* fd = out_->codec();
  // Read before the write, because index entries carry the position where the container starts.
  const int64_t offset = out_->tell();
  if (buildIndex_) cram_container_entries(fd, c, offset, &held_->entries);
  const int r = writeHeader_ ? cram_write_container(fd, c) : cram_write_container_slices(fd, c);
  if (r < 0) {
    cram_free_container(c);
    return r;
  }
  if (writeHeader_) {
    cram_free_container(c);
    if (index_)
      for (const CramIndexEntry& e : held_->entries) index_->addEntry(e);
    // Entries already passed to index_ are dropped, else the next container would add them a
    // second time.
    held_->entries.clear();
  } else {
    cram_container_trim(c);
    held_->containers.push_back(c);
    held_->offsets.push_back(offset);
  }
  return 0;
}

// Ends the open container and queues its job. The order matters: the last slice is closed, then
// announced while fd->ctr still points to the container, and only then is the pointer cleared, so
// that the next record starts a new container and the queue alone holds this one.
void CramWriter::flush() {
  cram_fd* fd = out_->codec();
  cram_container* c = fd->ctr;
  if (!c) return;
  bases_ = 0;
  cram_container_close_slice(fd, c);
  announceSlices();
  fd->ctr = nullptr;
  std::unique_ptr<CramEncodeJob> job = std::move(open_);
  job->containerClosed();
  // Without a pool the queue is emptied at once, so the container is written before flush()
  // returns; with one, up to kPendingContainers may wait.
  pending_.push_back(std::move(job));
  while (pending_.size() > (pool_ ? kPendingContainers : 0)) finishOldest();
  writeFinished();
}

// Removes the oldest job, waits for it and writes its container. Once the job is popped the
// destructor no longer sees the container, so each failure must free it: this method does so for
// an encoding error, writeContainer() for a write error.
void CramWriter::finishOldest() {
  std::unique_ptr<CramEncodeJob> job = std::move(pending_.front());
  pending_.pop_front();
  cram_container* c = job->container();
  quiesce(*job);
  int r;
  try {
    r = job->result();
  } catch (...) {
    cram_free_container(c);
    throw;
  }
  job.reset();
  if (r < 0) {
    cram_free_container(c);
    cram_fd_throw_if_out_of_memory(out_->codec());
    throw std::runtime_error(errorText("CramWriter: Failed to encode container"));
  }
  if (writeContainer(c) < 0)
    throw std::runtime_error(formatError("CramWriter: Failed to flush container to %s: %s\n", openPath_.c_str(),
                                         writeFailure(out_->codec(), openPath_)));
}

void CramWriter::drain() {
  while (!pending_.empty()) finishOldest();
}

void CramWriter::setThreadCoop(thread_coop* pool) {
  // Pending jobs are finished while pool_ still names the pool whose tasks quiesce() helps to run.
  if (pool_) drain();
  pool_ = pool;
  // Slices fetch their reference bases on pool threads while the writer's
  // owner may use the reference handle.
  if (pool && out_) out_->usePrivateReference();
}

// Writes what is left and closes the data before the index is made. flush() queues the last
// container and drain() writes all that are queued; only then is out_ given up, so an error before
// that leaves the destructor to mark the file incomplete.
void CramWriter::close() {
  if (out_) {
    flush();
    drain();
    std::unique_ptr<CRAMImpl> out = std::move(out_);
    // The learned buffer sizes outlive the codec object, and a later start() seeds the next file
    // with them.
    sliceSizes_ = cram_slice_sizes_of(out->codec());
    out->close();
  }
  if (index_) {
    std::unique_ptr<CramIndexHelper> index = std::move(index_);
    index->finish();
  }
  // A shard's containers, offsets and entries pass on together in indexData_;
  // ParallelCramWriter::add looks for a CramData in a result's field of that name.
  if (!writeHeader_ && held_) indexData_ = std::move(held_);
  held_.reset();
}

// ---------------------------------------------------------------------------
// ParallelCramWriter

ParallelCramWriter::ParallelCramWriter(std::string path, FAHandle* reference, WriterOptions options, int level,
                                       std::string indexName)
    : ParallelReadWriter(std::move(path), std::move(options), level),
      reference_(reference),
      indexName_(std::move(indexName)) {}

ParallelCramWriter::~ParallelCramWriter() {
  // Never completed here: an output left open is a failed run's, and must
  // not look whole (no end-of-file container, no index).
  if (out_) {
    out_->codec()->data_only = 1;
    // An exception leaving a destructor would end the program, so a failing close is dropped here.
    try {
      out_->close();
    } catch (const std::exception&) {
    }
  }
}

void ParallelCramWriter::open(const bam_header_t* header) {
  if (!reference_) throw std::invalid_argument(errorText("CramWriter: cram output requires reference"));
  if (!header) throw std::invalid_argument(errorText("CramWriter: cram output requires a header"));
  index_.reset(new CramIndexHelper(path_, header->n_targets, indexName_, indexName_.empty() && path_ == "-"));
  out_.reset(new CRAMImpl(path_));
  out_->open("wb");
  out_->setReference(reference_);
  out_->setOptions(options_);
  out_->setHeader(const_cast<bam_header_t*>(header));
  // The header is written from the codec's form that the file was given
  // (parsed once, not a second time for the writing, which adds its digests
  // to it): this file encodes no record. The shards' containers are copied
  // as encoded, renumbered only, so that form (some hundreds of bytes per
  // contig) goes once the header is written.
  cram_fd* fd = out_->codec();
  if (!fd->header) throw std::runtime_error(errorText("CramWriter: Failed to write header"));
  if (cram_write_sam_header(fd, fd->header) != 0) headerFailed(fd, path_);
  out_->setHeader(nullptr);
  cram_set_header(fd, nullptr, cram_ref_list());
}

// Appends one shard: each container is renumbered, its bytes are copied from the part, and its
// index entries are made anew for its place in the output. Shards land in the order of the calls,
// and a part is removed only after its containers are copied.
void ParallelCramWriter::add(std::unique_ptr<Result> result) {
  if (!result) return;
  if (!out_) throw std::runtime_error(formatError("ParallelCramWriter: %s is not open\n", path_.c_str()));
  if (!result->part) throw std::runtime_error(formatError("ParallelCramWriter: a shard of %s has no data\n", path_.c_str()));
  const std::string path = result->part->name();
  std::unique_ptr<IOHandle> in = result->part->reader();
  if (!in) {
    const int err = errno;
    refuseFileLimit(path, err);
    throw std::runtime_error(formatError("Failed to open file %s, %s\n", path.c_str(), strerror(err)));
  }
  cram_fd* fd = out_->codec();
  if (CramData* data = dynamic_cast<CramData*>(result->indexData.get())) {
    for (size_t k = 0; k < data->containers.size(); ++k) {
      cram_container* c = data->containers[k];
      const int64_t offset = k < data->offsets.size() ? data->offsets[k] : -1;
      std::deque<CramIndexEntry> entries;
      // Cleared so that the message below cannot show an older error; when the failure sets none,
      // EIO is reported.
      errno = 0;
      bool ok = cram_container_renumber(fd, c) == 0 && (offset < 0 || cram_stream_seek(in.get(), offset, SEEK_SET) == 0);
      if (ok) {
        // Entries are made after the renumbering, from the sizes and landmarks the container then
        // holds, and before the copy, while tell() still gives the container's start. They reach
        // the index only when the copy has succeeded.
        cram_container_entries(fd, c, out_->tell(), &entries);
        ok = cram_write_container_copy(fd, c, nullptr, in.get()) == 0;
      }
      // The output's own failure (a full disk) is told as every writer
      // tells it; else the part could not be read.
      if (!ok && fd->fp->error()) {
        refuseFileLimit(fd->fp, path_);
        throw std::runtime_error(formatError("Failed to write to file %s, %s\n", path_.c_str(), fd->fp->strerror()));
      }
      if (!ok)
        throw std::runtime_error(formatError("Failed to merge tmp file %s, %s\n", path.c_str(),
                                             strerror(errno ? errno : EIO)));
      for (const CramIndexEntry& e : entries) index_->addEntry(e);
    }
  }
  in.reset();
  if (result->part->remove() != 0 && errno != ENOENT)
    throw std::runtime_error(formatError("Failed to remove file %s, %s\n", path.c_str(), strerror(errno)));
}

// A second call does nothing, as out_ has been moved away. The index is finished last: when
// closing the data throws, no index is written.
void ParallelCramWriter::close() {
  if (!out_) return;
  std::unique_ptr<CRAMImpl> out = std::move(out_);
  out->close();
  std::unique_ptr<CramIndexHelper> index = std::move(index_);
  if (index) index->finish();
}

// ---------------------------------------------------------------------------
// Factories

namespace {

struct Options {
  WriterOptions rest;
  int64_t baseLimit = 10485760;
  std::string indexName;
};

// Takes the two options handled in this file out of the map; what remains goes to the codec's
// setOptions(). Both are checked here, before a writer exists.
Options splitOptions(const WriterOptions& options) {
  Options o;
  o.rest = options;
  auto it = o.rest.find("output_index_file");
  if (it != o.rest.end()) {
    o.indexName = it->second;
    if (!endsWith(o.indexName, ".crai") && !endsWith(o.indexName, ".bai"))
      throw std::invalid_argument(formatError("Invalid output_index_file %s, expect a name ending in .crai or .bai\n",
                                              o.indexName.c_str()));
    o.rest.erase(it);
  }
  it = o.rest.find("bases_per_container");
  if (it != o.rest.end()) {
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(it->second.c_str(), &end, 10);
    // Rejects text without digits, trailing characters as in "12x", values beyond the 64-bit
    // range, zero and negative numbers.
    if (errno || end == it->second.c_str() || *end || v <= 0)
      throw std::invalid_argument(formatError("cram_write_options: Invalid bases_per_container value %s\n",
                                              it->second.c_str()));
    o.baseLimit = v;
    o.rest.erase(it);
  }
  return o;
}

std::unique_ptr<ReadWriter> makeCramWriter(const std::string& path, FAHandle* reference, const WriterOptions& options,
                                           int level) {
  Options o = splitOptions(options);
  return std::unique_ptr<ReadWriter>(new CramWriter(path, reference, o.rest, level, o.baseLimit, o.indexName));
}

// The container limit is checked but not passed on: this writer copies the shards' containers with
// the sizes they already have.
std::unique_ptr<ParallelReadWriter> makeParallelCramWriter(const std::string& path, FAHandle* reference,
                                                           const WriterOptions& options, int level) {
  Options o = splitOptions(options);
  return std::unique_ptr<ParallelReadWriter>(new ParallelCramWriter(path, reference, o.rest, level, o.indexName));
}

// Constructing the static object below registers both factories during static initialization,
// without a call from main.
struct RegisterWriters {
  RegisterWriters() { setCramWriterFactories(makeCramWriter, makeParallelCramWriter); }
} registerWriters;

}  // namespace
