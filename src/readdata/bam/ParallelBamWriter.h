#ifndef DRIVER_READDATA_BAM_PARALLELBAMWRITER_H
#define DRIVER_READDATA_BAM_PARALLELBAMWRITER_H

// ParallelBamWriter: the ParallelReadWriter for BAM.
//
// The output is the header's BGZF blocks, then every shard file without its
// 28-byte end-of-file block, in shard order, then one end-of-file block; it
// reads as one BGZF stream. The header is compressed in memory, so nothing
// is staged beside the output. Shard bytes go to the output through a
// copier thread (AsyncWriteHelper): the merge thread fills 256 KiB buffers
// from the current shard while the copier writes earlier ones, at most
// sixteen buffers (4 MiB) in flight. Each shard's index data is merged into
// the output's index with every offset shifted by the bytes before it, never
// by reading records again.
//
// The index goes to the option "output_index_file", else to the output path
// followed by ".bai"; output "-" (standard output) has no index unless the
// option names one.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "readdata/bam/BamIndexHelper.h"
#include "readdata/bam/ParallelReadWriter.h"

class BamIndexData;
class AsyncWriteHelper;

class ParallelBamWriter final : public ParallelReadWriter {
 public:
  ParallelBamWriter(std::string path, WriterOptions options, int level);
  ~ParallelBamWriter() override;

  void open(const bam_header_t* header) override;
  void add(std::unique_ptr<Result> result) override;
  void close() override;

  int64_t outputOffset() const { return outputOffset_; }

 private:
  void release();

  std::unique_ptr<AsyncWriteHelper> copier_;
  FILE* output_ = nullptr;
  int64_t outputOffset_ = 0;
  std::unique_ptr<BaiIndex> index_;
  std::unique_ptr<BamIndexHelper> builder_;
  std::string indexPath_;
};

// Adds a shard's index data to the output's builder, offsets shifted by
// shift (a virtual offset). Null data: nothing.
void mergeIndexData(BamIndexHelper* builder, const BamIndexData* data, uint64_t shift);

#endif
