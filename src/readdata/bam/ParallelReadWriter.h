#ifndef DRIVER_READDATA_BAM_PARALLELREADWRITER_H
#define DRIVER_READDATA_BAM_PARALLELREADWRITER_H

// ParallelReadWriter: assembles one alignment output from the per-shard
// parts of the shard writers (ReadWriter, opened on a ShardPart): open
// writes the header, add appends each shard's part in shard order (without
// its end-of-file block, without recompression) and merges its index data,
// close writes the end-of-file block and the index.
//
// open runs during set-up, add on the merge thread one shard at a time, close
// at the end: never two at once. Failures throw (std::invalid_argument for
// files that cannot be opened, std::runtime_error otherwise). close must be
// called by the owner so that its failures are reported; the destructor only
// releases what is left.

#include <memory>
#include <string>

#include "readdata/bam/ReadWriter.h"
#include "readdata/io/ShardPart.h"

class ParallelReadWriter {
 public:
  // One shard's output, handed over with ownership.
  struct Result {
    virtual ~Result();
    std::unique_ptr<ShardPart> part;  // the shard's bytes
    std::unique_ptr<WriterDataImpl> indexData;
  };

  // A BAM writer for format "bam", a CRAM writer for "cram" (any letter
  // case); any other format is an error (std::invalid_argument).
  static std::unique_ptr<ParallelReadWriter> create(const std::string& path, FAHandle* reference,
                                                    const WriterOptions& options, const std::string& format);

  virtual ~ParallelReadWriter();
  ParallelReadWriter(const ParallelReadWriter&) = delete;
  ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;

  virtual void open(const bam_header_t* header) = 0;
  // Appends one shard (null: nothing); removes its part's file.
  virtual void add(std::unique_ptr<Result> result) = 0;
  // A second call does nothing.
  virtual void close() = 0;

  const std::string& path() const { return path_; }
  int compressionLevel() const { return level_; }

 protected:
  ParallelReadWriter(std::string path, WriterOptions options, int level)
      : path_(std::move(path)), level_(level), options_(std::move(options)) {}

  std::string path_;
  int level_ = -1;
  WriterOptions options_;
};

#endif
