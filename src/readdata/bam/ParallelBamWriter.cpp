/*
 * Joins already compressed shard parts behind a compressed header and builds the index for the
 * result. Opening writes the header and sets the running output offset; each added shard has its
 * index data merged at that offset, then its bytes pass through a fixed set of buffers to the
 * copier; closing drains the copier before ending the stream and saving the index. The offset
 * counts bytes as they are accepted, not once they are written, so a failed write can surface in a
 * later add or only in close.
 */
#include "readdata/bam/ParallelBamWriter.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamSupport.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/io/BgzfFormat.h"

namespace {

constexpr int kCopyBufferSize = 262144;
constexpr int kCopyBuffers = 16;

struct CopyBuffer {
  // Fresh buffers have length and written both 0, which counts as fully written, so the first
  // takeFree accepts them.
  std::unique_ptr<char[]> data{new char[kCopyBufferSize]};
  int capacity = kCopyBufferSize;
  int length = 0;
  int written = 0;
  int error = 0;
};

// A blocking queue of buffers; pushing null closes it.
class CopyQueue {
 public:
  void push(CopyBuffer* b) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (b)
      queue_.push_back(b);
    else
      closed_ = true;
    notEmpty_.notify_all();
  }
  // Waits for a buffer; null once the queue is closed and empty.
  CopyBuffer* pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Closing does not discard work: buffers still queued are handed out first, and null comes
    // only when none is left.
    notEmpty_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return nullptr;
    CopyBuffer* b = queue_.front();
    queue_.pop_front();
    return b;
  }

 private:
  std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::deque<CopyBuffer*> queue_;
  bool closed_ = false;
};

// Whole header compressed into BGZF blocks of at most kMaxBlockData bytes.
std::string compressHeader(const std::string& bytes, int level) {
  std::string out;
  std::vector<unsigned char> block(bgzf::kMaxBlockSize);
  size_t done = 0;
  // Each pass takes at most kMaxBlockData input bytes, so every block can be read on its own;
  // empty input gives an empty string.
  while (done < bytes.size()) {
    int n = static_cast<int>(std::min<size_t>(bgzf::kMaxBlockData, bytes.size() - done));
    int len = bgzf_compress_block(block.data(), reinterpret_cast<const unsigned char*>(bytes.data()) + done, n, level);
    if (len < 0) throw std::runtime_error(formatError("Failed to compress the BAM header\n"));
    out.append(reinterpret_cast<const char*>(block.data()), static_cast<size_t>(len));
    done += static_cast<size_t>(n);
  }
  return out;
}

[[noreturn]] void throwWriteFailed(const std::string& path, int error);

}  // namespace

// Copier thread writing filled buffers to the output in queue order. A short
// write is kept in its buffer and reported by whoever takes it back. Where
// the system refuses the thread (a limit of processes or of memory), the
// buffers are written as they are queued, on the queueing thread: the
// output is the same, the run only gives up writing beside its work.
class AsyncWriteHelper {
 public:
  AsyncWriteHelper(FILE* output, std::string path) : output_(output), path_(std::move(path)) {
    for (int i = 0; i < kCopyBuffers; ++i) {
      buffers_.emplace_back(new CopyBuffer);
      // The free queue holds raw pointers, while buffers_ keeps ownership for the helper's whole
      // life.
      free_.push(buffers_.back().get());
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~AsyncWriteHelper() { stop(); }

  CopyBuffer* takeFree() {
    // Nothing closes free_, so this blocks until a buffer comes back. That wait bounds memory when
    // the output is slower than the shard reads.
    CopyBuffer* b = free_.pop();
    if (b && b->written != b->length) {
      // The buffer goes back before the throw so that the pool stays complete and a later take
      // cannot wait for a buffer that is lost.
      free_.push(b);
      failed(b->error);
    }
    return b;
  }
  void giveBack(CopyBuffer* b) { free_.push(b); }
  void queue(CopyBuffer* b) {
    if (thread_.joinable())
      filled_.push(b);
    else
      write(b);
  }

  // Waits until every queued buffer is written; throws for a short write.
  void finish() {
    // Joining first makes the buffer fields safe to read here: no other thread changes them any
    // more. The loop then finds short writes whose buffers nobody took again.
    stop();
    for (auto& b : buffers_)
      if (b->written != b->length) failed(b->error);
  }

 private:
  void stop() {
    // Covers both a thread that never started and one already joined, so finish followed by the
    // destructor is fine.
    if (!thread_.joinable()) return;
    filled_.push(nullptr);
    thread_.join();
  }
  void run() {
    while (CopyBuffer* b = filled_.pop()) write(b);
  }
  void write(CopyBuffer* b) {
    size_t n = std::fwrite(b->data.get(), 1, static_cast<size_t>(b->length), output_);
    b->written = static_cast<int>(n);
    // errno belongs to the thread that wrote, so it is stored in the buffer for the thread that
    // will throw; EIO stands in when errno is 0.
    b->error = n != static_cast<size_t>(b->length) ? (errno ? errno : EIO) : 0;
    free_.push(b);
  }
  [[noreturn]] void failed(int error) { throwWriteFailed(path_, error); }

  // Borrowed: the stream must stay open until the copier has been joined.
  FILE* output_;
  std::string path_;
  std::vector<std::unique_ptr<CopyBuffer>> buffers_;
  CopyQueue free_, filled_;
  std::thread thread_;
};

namespace {
void throwWriteFailed(const std::string& path, int error) {
  // Called first with the saved error; the general message below is thrown only if this returns.
  refuseFileLimit(path, error);
  throw std::runtime_error(formatError("Failed to write to file %s, %s\n", path.c_str(), std::strerror(error)));
}
}  // namespace

ParallelReadWriter::Result::~Result() = default;
ParallelReadWriter::~ParallelReadWriter() = default;

std::unique_ptr<ParallelReadWriter> ParallelReadWriter::create(const std::string& path, FAHandle* reference,
                                                               const WriterOptions& options,
                                                               const std::string& format) {
  // Must come before the CRAM branch: it throws when no CRAM factory is registered, so the
  // function pointer called below is not null.
  checkWritableFormat(path, format);
  int level = writerCompressionLevel(options);
  if (strcasecmp(format.c_str(), "cram") == 0) return parallelCramWriterFactory()(path, reference, options, level);
  return std::unique_ptr<ParallelReadWriter>(new ParallelBamWriter(path, options, level));
}

void mergeIndexData(BamIndexHelper* builder, const BamIndexData* data, uint64_t shift) {
  if (!data) return;
  // A shard brings either a finished index, merged whole, or a list of pending entries, replayed
  // one by one; the return keeps the two from both being added.
  if (data->shardIndex) {
    builder->merge_one(*data->shardIndex, data->shardIndex->baseTid(), shift, true);
    return;
  }
  for (const IndexEntry& e : data->pending) {
    // Virtual offsets keep the block's file position above the low 16 bits and the place inside
    // the block in them. With 1000 bytes before the shard, shift is 1000 << 16, and an entry at
    // block 200, place 5 becomes block 1200, place 5.
    if (builder->bi_add(e.tid, static_cast<uint32_t>(e.begin), static_cast<uint32_t>(e.end), e.flag,
                        static_cast<uint64_t>(e.offset) + shift, nullptr) == -2)
      throw std::runtime_error(formatError("Failed to add read to bam index\n"));
  }
}

ParallelBamWriter::ParallelBamWriter(std::string path, WriterOptions options, int level)
    : ParallelReadWriter(std::move(path), std::move(options), level) {}

ParallelBamWriter::~ParallelBamWriter() { release(); }

void ParallelBamWriter::release() {
  // The order matters: the copier still writes to output_, so it is joined before the stream is
  // closed, and the builder goes before the index it points to.
  copier_.reset();  // joins the copier
  if (output_ && output_ != stdout) std::fclose(output_);
  output_ = nullptr;
  builder_.reset();
  index_.reset();
}

void ParallelBamWriter::open(const bam_header_t* header) {
  auto it = options_.find("output_index_file");
  if (it != options_.end())
    indexPath_ = it->second;
  else if (path_ != "-")
    indexPath_ = path_ + ".bai";
  // This and the header compression run before the output is opened, so an exception from either
  // leaves an existing file untouched.
  checkIndexContigLengths(header);
  const std::string compressed = compressHeader(bam_header_bytes(header), level_);

  if (path_ == "-") {
    output_ = stdout;
  } else {
    output_ = OutputFiles::run().fopenToWrite(path_, "wb");
    if (!output_) {
      // Saved at once, because the calls that follow may change errno.
      const int err = errno;
      refuseFileLimit(path_, err);
      throw std::invalid_argument(formatError("Failed to open file %s, %s\n", path_.c_str(), std::strerror(err)));
    }
  }
  if (std::fwrite(compressed.data(), 1, compressed.size(), output_) != compressed.size()) {
    const int err = errno;
    refuseFileLimit(path_, err);
    throw std::invalid_argument(formatError("Failed to write to file %s, %s\n", path_.c_str(), std::strerror(err)));
  }
  // The first shard starts right after the header's blocks, so this is also the first shift.
  outputOffset_ = static_cast<int64_t>(compressed.size());
  index_.reset(new BaiIndex(header->n_targets));
  builder_.reset(new BamIndexHelper(index_.get(), static_cast<uint64_t>(outputOffset_) << 16));
  copier_.reset(new AsyncWriteHelper(output_, path_));
}

void ParallelBamWriter::add(std::unique_ptr<Result> result) {
  if (!result) return;
  if (!copier_) throw std::runtime_error(formatError("ParallelBamWriter: %s is not open\n", path_.c_str()));
  ShardPart* part = result->part.get();
  if (!part) throw std::runtime_error(formatError("ParallelBamWriter: a shard of %s has no data\n", path_.c_str()));
  const char* shard = part->name().c_str();
  // Must use outputOffset_ before it grows by this shard's size, or the entries would point past
  // their reads.
  if (builder_)
    mergeIndexData(builder_.get(), dynamic_cast<const BamIndexData*>(result->indexData.get()),
                   static_cast<uint64_t>(outputOffset_) << 16);

  std::unique_ptr<IOHandle> in = part->reader();
  if (!in) {
    const int err = errno;
    refuseFileLimit(shard, err);
    throw std::runtime_error(formatError("Failed to open file %s: %s\n", shard, std::strerror(err)));
  }
  const int64_t size = in->size();
  // The size must match what the part counted and have room for the end-of-file block. A size of
  // exactly 28 is an empty shard: nothing is copied, but its part is still removed.
  if (size < static_cast<int64_t>(bgzf::kEofSize) || size != part->size())
    throw std::runtime_error(formatError("Corrupted file %s\n", shard));
  int64_t remaining = size - static_cast<int64_t>(bgzf::kEofSize);
  outputOffset_ += remaining;
  // With full reads, 600,000 bytes go out as buffers of 262,144, 262,144 and 75,712. A shorter
  // read only makes a smaller buffer.
  while (remaining > 0) {
    CopyBuffer* b = copier_->takeFree();
    int want = static_cast<int>(std::min<int64_t>(b->capacity, remaining));
    const int64_t n = in->read(b->data.get(), static_cast<size_t>(want));
    if (n <= 0) {
      // The file shrank or failed under us: never retry without end.
      copier_->giveBack(b);
      throw std::runtime_error(formatError("Failed to read file %s: %s\n", shard,
                                           n < 0 ? in->strerror() : "file ended before its counted bytes"));
    }
    b->length = static_cast<int>(n);
    // Until the copier sets the real count, written differs from length, so the buffer counts as
    // unfinished.
    b->written = 0;
    b->error = 0;
    remaining -= n;
    copier_->queue(b);
  }
  // The reader is closed before its part is removed; a part already gone (ENOENT) is not an error.
  in.reset();
  const std::string name = part->name();
  if (part->remove() != 0 && errno != ENOENT)
    throw std::runtime_error(formatError("Failed to remove file %s: %s\n", name.c_str(), std::strerror(errno)));
}

void ParallelBamWriter::close() {
  if (!output_) return;
  if (copier_) {
    std::unique_ptr<AsyncWriteHelper> copier = std::move(copier_);
    // All shard bytes must be in the stream before this thread writes the end-of-file block to it.
    copier->finish();
  }
  builder_->flushBlock(static_cast<uint64_t>(outputOffset_) << 16, false);
  builder_.reset();
  FILE* out = output_;
  // Cleared before the stream can be closed below, so that release does not close it a second
  // time.
  output_ = nullptr;
  bool ok = std::fwrite(bgzf::kEof, 1, bgzf::kEofSize, out) == bgzf::kEofSize;
  int err = errno;
  if (!ok) {
    if (out != stdout) std::fclose(out);
    refuseFileLimit(path_, err);
    throw std::invalid_argument(formatError("Failed to write to file %s, %s\n", path_.c_str(), std::strerror(err)));
  }
  int rc = out == stdout ? std::fflush(out) : std::fclose(out);
  if (rc != 0) {
    err = errno;
    refuseFileLimit(path_, err);
    throw std::runtime_error(formatError("Failed to close file %s: %s\n", path_.c_str(), std::strerror(err)));
  }
  // Saved only after the output was flushed or closed without error, so a failure there leaves no
  // new index.
  std::unique_ptr<BaiIndex> index = std::move(index_);
  if (!indexPath_.empty() && !index->save(indexPath_)) {
    err = errno;
    refuseFileLimit(indexPath_, err);
    throw std::runtime_error(
        formatError("Failed to write index file %s: %s\n", indexPath_.c_str(), std::strerror(err)));
  }
}
