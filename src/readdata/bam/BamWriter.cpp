/*
 * Packs BAM records into a BGZF stream and, if asked, collects an index entry per record on the
 * way. Opening runs through start, which resets the state left by the previous file and calls a
 * createBamIndexedWriter overload to write the header and set up the index builder. Entries
 * collect in data_.pending and go to the builder in batches; with a thread pool they wait in
 * pendingByBlock_ until their block's file address is known. close feeds the rest, then either
 * saves the index or, for output without a header, leaves the index data in indexData_. A pool is
 * attached after opening, since start clears pool_.
 */
#include "readdata/bam/BamWriter.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/FileRefusal.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamSupport.h"
#include "readdata/io/BGZFHandle.h"

namespace {

// Once this many entries are pending they go to the builder; a smaller remainder waits for close.
constexpr size_t kFeedBatch = 1024;

// Shifts rather than a memory copy, so the bytes do not depend on the host's byte order:
// 0x01020304 becomes 04 03 02 01.
void putLe32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  out.append(b, 4);
}

// A BGZF virtual offset: the compressed block's file address in the upper 48 bits, the position
// inside the uncompressed block in the lower 16.
int64_t currentOffset(BGZFHandle* stream) { return stream->seek(0, SEEK_CUR); }

}  // namespace

std::string bam_header_bytes(const bam_header_t* h) {
  std::string out("BAM\1", 4);
  putLe32(out, h->l_text);
  if (h->l_text) out.append(h->text, h->l_text);
  putLe32(out, static_cast<uint32_t>(h->n_targets));
  for (int32_t i = 0; i < h->n_targets; ++i) {
    size_t n = std::strlen(h->target_name[i]);
    // The stored length counts the NUL, which is appended too: "chr1" gives 5 and five bytes.
    putLe32(out, static_cast<uint32_t>(n + 1));
    out.append(h->target_name[i], n + 1);
    putLe32(out, h->target_len[i]);
  }
  return out;
}

void checkIndexContigLengths(const bam_header_t* header) {
  if (reportContigsOutOfIndexRange(header))
    throw std::runtime_error(formatError("Failed to create bam index, contig length out of range\n"));
}

namespace {

// The header, index and builder of an output whose stream is open.
void startBamOutput(BamOutput& out, const std::string& path, const bam_header_t* header, bool writeHeader,
                    const std::string& indexPath, bool buildIndex) {
  // Returning here leaves out.builder null. That is how feedIndexEntries and close later recognise
  // output that needs a shard index instead of an index file.
  if (!writeHeader || !header) return;
  std::string bytes = bam_header_bytes(header);
  if (out.stream->write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()) || out.stream->flush() < 0) {
    refuseFileLimit(out.stream.get(), path);
    throw std::runtime_error(formatError("Failed to write to %s: %s\n", path.c_str(), out.stream->strerror()));
  }
  if (!buildIndex) return;
  checkIndexContigLengths(header);
  out.index.reset(new BaiIndex(header->n_targets));
  // The builder starts at the offset just after the header and holds a plain pointer to the index,
  // so out.index must outlive it.
  out.builder.reset(new BamIndexHelper(out.index.get(), static_cast<uint64_t>(currentOffset(out.stream.get()))));
  out.indexPath = indexPath;
}

}  // namespace

BamOutput createBamIndexedWriter(const std::string& path, const bam_header_t* header, bool writeHeader, int level,
                                 const std::string& indexPath, bool buildIndex) {
  BamOutput out;
  out.stream.reset(new BGZFHandle());
  char mode[16];
  // A negative level names none and leaves the choice to the stream; level 6 gives "w6".
  if (level < 0)
    std::snprintf(mode, sizeof mode, "w");
  else
    std::snprintf(mode, sizeof mode, "w%d", level);
  if (out.stream->openPath(path.c_str(), mode) < 0) {
    // Saved at once, because later calls may overwrite errno before the message is built.
    const int err = errno;
    refuseFileLimit(path, err);
    throw std::runtime_error(formatError("Failed to open file %s for writing: %s\n", path.c_str(), std::strerror(err)));
  }
  startBamOutput(out, path, header, writeHeader, indexPath, buildIndex);
  return out;
}

BamOutput createBamIndexedWriter(std::unique_ptr<IOHandle> sink, const std::string& name, const bam_header_t* header,
                                 bool writeHeader, int level, const std::string& indexPath, bool buildIndex) {
  BamOutput out;
  out.stream.reset(new BGZFHandle(std::move(sink), level));
  // A constructor has no return value, so a failed start shows only in the stream's error state.
  if (out.stream->error()) {
    refuseFileLimit(out.stream.get(), name);
    throw std::runtime_error(formatError("Failed to open file %s for writing: %s\n", name.c_str(), out.stream->strerror()));
  }
  startBamOutput(out, name, header, writeHeader, indexPath, buildIndex);
  return out;
}


BamWriter::BamWriter(std::string path, WriterOptions options, int level)
    : ReadWriter(std::move(path), std::move(options), level) {}

std::unique_ptr<ReadWriter> BamWriter::sibling(FAHandle*) const {
  return std::unique_ptr<ReadWriter>(new BamWriter(creationPath_, options_, level_));
}

BamWriter::~BamWriter() {
  // Not closed by its owner (an error is on its way): drop the file's state
  // without writing an index for it.
  if (out_.stream) {
    // Cleared before the pool is detached, so a resolvePendingEntries call from then on returns at
    // once instead of feeding entries.
    buildIndex_ = false;
    out_.builder.reset();
    out_.stream->setThreadCoop(nullptr);
  }
}

void BamWriter::open(const char* path, const bam_header_t* header, bool writeHeader, bool buildIndex) {
  start(path ? path : creationPath_, header, writeHeader, buildIndex, [&](const std::string& indexPath) {
    return createBamIndexedWriter(openPath_, header, writeHeader, level_, indexPath, buildIndex);
  });
}

void BamWriter::openOn(std::unique_ptr<IOHandle> sink, const std::string& name, const bam_header_t* header,
                       bool writeHeader, bool buildIndex) {
  // The sink is captured by reference because std::function needs a copyable callable. That is
  // sound as start runs the callable before it returns.
  start(name, header, writeHeader, buildIndex, [&](const std::string& indexPath) {
    return createBamIndexedWriter(std::move(sink), openPath_, header, writeHeader, level_, indexPath, buildIndex);
  });
}

void BamWriter::start(const std::string& name, const bam_header_t* header, bool writeHeader, bool buildIndex,
                      const std::function<BamOutput(const std::string& indexPath)>& open) {
  if (out_.stream)
    throw std::runtime_error(formatError("BamWriter: %s is still open\n", openPath_.c_str()));
  writeHeader_ = writeHeader;
  buildIndex_ = buildIndex;
  header_ = header;
  openPath_ = name;
  if (writeHeader && !header) throw std::runtime_error(formatError("BamWriter: no header for %s\n", openPath_.c_str()));
  std::string indexPath;
  auto it = options_.find("output_index_file");
  // Without the option, "out.bam" gets "out.bam.bai". For "-" the path stays empty, and close then
  // saves no index.
  if (writeHeader && buildIndex && it != options_.end())
    indexPath = it->second;
  else if (openPath_ != "-")
    indexPath = openPath_ + ".bai";
  data_.pending.clear();
  data_.shardIndex.reset();
  pendingByBlock_.clear();
  pool_ = nullptr;
  // Assigned only on success: if open throws, out_ has no stream and the writer still counts as
  // closed.
  out_ = open(indexPath);
}

// Never returns, so callers need no error path after it.
void BamWriter::writeFailed(const IOHandle* stream) {
  refuseFileLimit(stream, openPath_);
  throw std::runtime_error(formatError("Failed to write to %s: %s\n", openPath_.c_str(), stream->strerror()));
}

void BamWriter::write(const bam1_t* b) {
  if (!out_.stream) throw std::runtime_error(formatError("BamWriter: write without an open file\n"));
  BGZFHandle* stream = out_.stream.get();
  const size_t total = static_cast<size_t>(b->data_len) + 4 + kBamCoreSize;
  // Must come before the offset is read, since making room can change where the record starts. For
  // data_len 100, total is 136 and the stored block length 132, which leaves out its own four
  // bytes.
  if (stream->reserve(total) < 0) writeFailed(stream);
  if (buildIndex_) {
    IndexEntry e;
    e.tid = b->core.tid;
    e.begin = b->core.pos;
    // Without a CIGAR the record counts as one base long, so its interval is not empty.
    e.end = b->core.n_cigar > 0 ? bam_end_pos(b, bam_get_cigar(b)) : b->core.pos + 1;
    e.flag = b->core.flag;
    if (!pool_) {
      e.offset = currentOffset(stream);
      data_.pending.push_back(e);
      if (data_.pending.size() >= kFeedBatch) feedIndexEntries(false);
    } else {
      // With a pool the block's file address is not known yet. This offset is provisional, and the
      // entry is filed under its block's number until resolvePendingEntries settles it.
      e.offset = stream->pendingOffset();
      pendingByBlock_[BGZFHandle::pendingBlock(e.offset)].push_back(e);
    }
  }
  packed_.resize(total);
  uint8_t* p = reinterpret_cast<uint8_t*>(&packed_[0]);
  uint32_t blockLen = static_cast<uint32_t>(b->data_len) + kBamCoreSize;
  p[0] = static_cast<uint8_t>(blockLen);
  p[1] = static_cast<uint8_t>(blockLen >> 8);
  p[2] = static_cast<uint8_t>(blockLen >> 16);
  p[3] = static_cast<uint8_t>(blockLen >> 24);
  bam_pack_core(b, p + 4);
  if (b->data_len) std::memcpy(p + 4 + kBamCoreSize, b->data, static_cast<size_t>(b->data_len));
  if (stream->write(p, total) != static_cast<int64_t>(total)) writeFailed(stream);
}

// Callback the stream gets from setThreadCoop, with the writer as context; close also calls it
// directly for the last block. Entries join data_.pending in the order blocks are reported.
void BamWriter::resolvePendingEntries(void* context, int64_t sequence, int64_t address) {
  BamWriter* w = static_cast<BamWriter*>(context);
  if (!w->buildIndex_) return;
  auto it = w->pendingByBlock_.find(sequence);
  // Normal for a block in which no record starts, such as the middle of a long one.
  if (it == w->pendingByBlock_.end()) return;
  for (IndexEntry& e : it->second) {
    e.offset = BGZFHandle::settledOffset(e.offset, address);
    w->data_.pending.push_back(e);
  }
  w->pendingByBlock_.erase(it);
  if (w->data_.pending.size() >= kFeedBatch) w->feedIndexEntries(false);
}

void BamWriter::feedIndexEntries(bool final) {
  BamIndexHelper* builder = out_.builder ? out_.builder.get() : data_.shardIndex.get();
  if (!builder && !data_.pending.empty()) {
    const IndexEntry& first = data_.pending.front();
    // Rounds down to a multiple of 16384, the window size of the BAI linear index: begin 40000
    // gives 32768.
    int32_t posBase = first.tid >= 0 ? first.begin & ~16383 : 0;
    data_.shardIndex.reset(new BamIndexHelper(first.tid, posBase));
    builder = data_.shardIndex.get();
  }
  for (const IndexEntry& e : data_.pending) {
    if (builder->bi_add(e.tid, static_cast<uint32_t>(e.begin), static_cast<uint32_t>(e.end), e.flag,
                        static_cast<uint64_t>(e.offset), nullptr) == -2)
      throw std::runtime_error(formatError("Failed to add read to bam index\n"));
  }
  data_.pending.clear();
  if (final && currentOffset(out_.stream.get()) > 0) {
    // Flushed first so that the end offset passed to the shard index covers all records. A builder
    // from startBamOutput is finished in close instead.
    if (out_.stream->flush() < 0) writeFailed(out_.stream.get());
    if (builder && builder == data_.shardIndex.get())
      builder->flushBlock(static_cast<uint64_t>(currentOffset(out_.stream.get())), true);
  }
}

void BamWriter::setThreadCoop(thread_coop* pool) {
  if (!out_.stream) return;
  if (out_.stream->setThreadCoop(pool, pool ? &BamWriter::resolvePendingEntries : nullptr, this) < 0)
    writeFailed(out_.stream.get());
  // Set after the stream has accepted the pool, because write chooses between final and
  // provisional offsets by it.
  pool_ = pool;
}

void BamWriter::close() {
  if (!out_.stream) return;
  BGZFHandle* stream = out_.stream.get();
  if (pool_) {
    int r = stream->setThreadCoop(nullptr);
    pool_ = nullptr;
    if (r < 0) writeFailed(stream);
    if (!pendingByBlock_.empty()) {
      // The entries of the block still being gathered: it goes where the
      // stream is now.
      int64_t seq = pendingByBlock_.begin()->first;
      // The shift drops the position inside the block and leaves the block's file address.
      resolvePendingEntries(this, seq, currentOffset(stream) >> 16);
    }
  }
  if (buildIndex_) feedIndexEntries(true);
  // Read while the stream is still open; the builder needs it below as the end of the last record.
  const int64_t eofOffset = currentOffset(stream);
  // Emptying out_ first means that a failure below leaves the writer closed: another close does
  // nothing and the destructor finds no stream.
  BamOutput out = std::move(out_);
  out_ = BamOutput();
  if (out.stream->close() < 0) {
    refuseFileLimit(out.stream.get(), openPath_);
    throw std::runtime_error(formatError("Failed to close file %s: %s\n", openPath_.c_str(), out.stream->strerror()));
  }
  out.stream.reset();
  if (!buildIndex_) return;
  if (out.builder) {
    out.builder->flushBlock(static_cast<uint64_t>(eofOffset), false);
    out.builder.reset();
    // Reached only after the stream closed without error, so a file that failed to close gets no
    // index.
    if (!out.indexPath.empty() && !out.index->save(out.indexPath)) {
      const int err = errno;
      refuseFileLimit(out.indexPath, err);
      throw std::runtime_error(
          formatError("Failed to write index file %s: %s\n", out.indexPath.c_str(), std::strerror(err)));
    }
  } else if (!writeHeader_) {
    // Output without a header hands its index data over in memory; shardIndex is null if no record
    // was written.
    std::unique_ptr<BamIndexData> data(new BamIndexData);
    data->pending.swap(data_.pending);
    data->shardIndex = std::move(data_.shardIndex);
    indexData_ = std::move(data);
  }
}
