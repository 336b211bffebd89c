#ifndef DRIVER_ALGO_READWRITERALGO_H
#define DRIVER_ALGO_READWRITERALGO_H

// ReadWriterAlgo: base of the algorithms whose output is a coordinate-sorted
// alignment file, and the algorithm "ReadWriter" itself, which copies the
// reads of the traversal (after the driver's read filters and its own
// read_flag_mask, unmapped reads included) into one BAM file with its index.
//
// init builds the output header (the merged input header with the own @PG
// line "kelmaron-NAME") and opens the parallel writer; every engine writes
// each shard into a headerless temporary file in the run's temporary
// directory (blocks compressed on the task pool) and returns it as its
// result; merge appends the shards in order; finish closes the output and
// writes its index. A read overlapping several steps is written once, by the
// step in which it starts.
//
// Subclasses construct with (ctx, name), call setCommandLine with their
// segment, fill the output fields and may override Engine::writeRecord to
// change or hold back records.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/OptionTable.h"
#include "readdata/bam/ParallelReadWriter.h"
#include "readdata/bam/ReadWriter.h"

struct bam1_t;
struct bam_header_t;
class Read;

class ReadWriterAlgo : public Algo {
 public:
  class Engine;
  class Result;

  // "ReadWriter": parses its segment (argv[0] is the name).
  ReadWriterAlgo(AlgoContext* ctx, int argc, char** argv);
  ~ReadWriterAlgo() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;
  bool ignoreNoCoor() const override { return false; }
  void report(JobLog& log) override;

  // The @PG CL: the driver command line without its --shard options, then
  // " --algo" and the segment; the output name is replaced by
  // KELMARON_SHARDED_BAM_OUTPUT when --shard was given.
  virtual void setCommandLine(int argc, char** argv);

  // The output options every read-writing algorithm shares
  // (bam_compression, output_format, cram_write_options), first in each
  // one's table; "ReadWriter" adds read_flag_mask (kOptions).
  static const OptionDef kOutputOptions[];
  static const OptionDef kOptions[];
  static void addOptions(OptionTable* table);

  const std::string& commandLine() const { return commandLine_; }
  const bam_header_t* outputHeader() const { return header_; }
  const std::string& outputPath() const { return outputPath_; }
  const std::string& outputFormat() const { return outputFormat_; }
  const WriterOptions& writerOptions() const { return writerOptions_; }
  uint32_t readFlagMask() const { return readFlagMask_; }

 protected:
  // For subclasses: parses nothing.
  ReadWriterAlgo(AlgoContext* ctx, const std::string& name);
  // Declares the output and its index (OutputFiles), once outputPath_ and
  // writerOptions_ are set; a subclass calls it at the end of its
  // constructor.
  void declareOutput();
  // Puts the parsed --bam_compression into the writer options and checks
  // them; after the options are parsed.
  void applyOutputOptions();

  bam_header_t* header_ = nullptr;
  std::string commandLine_;
  std::string outputPath_;
  std::string outputFormat_;
  WriterOptions writerOptions_;
  int32_t bamCompression_ = -1;  // negative: the writer's default
  std::unique_ptr<ParallelReadWriter> writer_;
  // Made with the output, never opened: each engine's shard writer is its
  // sibling, so that what a writer keeps read-only for every shard (a CRAM
  // writer's parsed header, some hundreds of bytes per contig) is held once
  // for all threads.
  std::unique_ptr<ReadWriter> shardWriterModel_;
  uint32_t readFlagMask_ = 0;

 private:
  void addCramWriteOptions(const char* value);
};

class ReadWriterAlgo::Engine : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, ReadWriterAlgo* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  void processNoCoor() override;
  // Reads past their contig's end are written as they are, after the
  // contig's other reads.
  bool takesReadsPastEnd() const override;
  void processPastEnd(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

  // Default: the record goes to the shard writer.
  virtual void writeRecord(const bam1_t* record);

 protected:
  void writeReads(const std::vector<Read*>& reads, bool checkStart, uint32_t lowest);

  ReadWriterAlgo* rw_;
  // The open shard's bytes; declared first, so that the writer, which may
  // still flush into it, goes first.
  std::unique_ptr<ShardPart> part_;
  std::unique_ptr<ReadWriter> writer_;
  std::vector<Read*> reads_;
  bam1_t* scratch_ = nullptr;
};

class ReadWriterAlgo::Result final : public Algo::Result, public ParallelReadWriter::Result {
 public:
  // The shard's bytes held in memory, and the index data beside them.
  uint64_t size() const override;
};

#endif
