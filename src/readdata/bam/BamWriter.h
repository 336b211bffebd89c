#ifndef DRIVER_READDATA_BAM_BAMWRITER_H
#define DRIVER_READDATA_BAM_BAMWRITER_H

// BamWriter: the ReadWriter for BAM, and createBamIndexedWriter, which opens
// a BAM file for writing with its header and index builder.
//
// A BAM file is a BGZF stream of
//   "BAM\1", l_text (int32), text, n_ref (int32), per contig l_name (int32,
//   NUL included), name, l_ref (int32); then the records (see BamRecord.h)
// and the 28-byte BGZF end-of-file block. Integers little-endian. Records
// never straddle two BGZF blocks, and the first record starts a new block.
//
// Index data: every record's IndexEntry (contig, start, end, flag, virtual
// offset) is kept and fed to an index builder in batches of 1024. With
// parallel block compression a record's offset is known only once its
// block is written: the entry waits in a per-block queue until the stream's
// block callback gives the block's file address. A headerless indexed file
// (a shard) ends with its entries and single-contig builder in a
// BamIndexData that the parallel writer merges into the final index.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "readdata/bam/BamIndexHelper.h"
#include "readdata/bam/ReadWriter.h"

class BGZFHandle;
class IOHandle;

struct IndexEntry {
  int32_t tid;
  int32_t begin;
  int32_t end;
  uint32_t flag;
  // Virtual offset of the record's first byte; negative while pending:
  // -((block sequence number << 16) + offset in block).
  int64_t offset;
};

class BamIndexData final : public WriterDataImpl {
 public:
  std::deque<IndexEntry> pending;
  std::unique_ptr<BamIndexHelper> shardIndex;
};

// An open BAM output with, when built, its index and builder.
struct BamOutput {
  std::unique_ptr<BGZFHandle> stream;
  std::unique_ptr<BaiIndex> index;
  std::unique_ptr<BamIndexHelper> builder;
  std::string indexPath;
};

// Opens path for writing at level (-1: default; "-" is standard output);
// with writeHeader writes header and starts a new block; with buildIndex
// too, checks every contig length fits the index and creates the index and
// its builder starting after the header. Throws std::runtime_error.
BamOutput createBamIndexedWriter(const std::string& path, const bam_header_t* header, bool writeHeader, int level,
                                 const std::string& indexPath, bool buildIndex);
// The same on a writing byte stream (taken over); name stands for it in
// messages.
BamOutput createBamIndexedWriter(std::unique_ptr<IOHandle> sink, const std::string& name, const bam_header_t* header,
                                 bool writeHeader, int level, const std::string& indexPath, bool buildIndex);

// Reports on standard error every contig longer than an index can hold,
// then throws std::runtime_error when there was one.
void checkIndexContigLengths(const bam_header_t* header);

// Bytes of the BAM header (magic, text, contigs), uncompressed.
std::string bam_header_bytes(const bam_header_t* header);

class BamWriter final : public ReadWriter {
 public:
  BamWriter(std::string path, WriterOptions options, int level);
  ~BamWriter() override;

  std::unique_ptr<ReadWriter> sibling(FAHandle* reference) const override;

  void open(const char* path, const bam_header_t* header, bool writeHeader, bool buildIndex) override;
  void openOn(std::unique_ptr<IOHandle> sink, const std::string& name, const bam_header_t* header, bool writeHeader,
              bool buildIndex) override;
  void close() override;
  void write(const bam1_t* record) override;
  void setThreadCoop(thread_coop* pool) override;

  // The stream's block callback: entries of block sequence get their file
  // address.
  static void resolvePendingEntries(void* writer, int64_t sequence, int64_t address);

  bool isOpen() const { return out_.stream != nullptr; }

 private:
  // What open and openOn share: the settings and index path of the file
  // named name, opened by open().
  void start(const std::string& name, const bam_header_t* header, bool writeHeader, bool buildIndex,
             const std::function<BamOutput(const std::string& indexPath)>& open);
  void feedIndexEntries(bool final);
  // Throws for a failed write of stream (a refusal where the system's
  // limits refused it, see FileRefusal.h).
  [[noreturn]] void writeFailed(const IOHandle* stream);

  BamOutput out_;
  const bam_header_t* header_ = nullptr;
  BamIndexData data_;
  thread_coop* pool_ = nullptr;
  std::map<int64_t, std::deque<IndexEntry>> pendingByBlock_;
  std::string packed_;  // scratch for one packed record
};

#endif
