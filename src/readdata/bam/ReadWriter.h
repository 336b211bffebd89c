#ifndef DRIVER_READDATA_BAM_READWRITER_H
#define DRIVER_READDATA_BAM_READWRITER_H

// ReadWriter: writes alignment records, in the order given, into one BAM (or,
// later, CRAM) file, optionally preceded by the header and optionally
// collecting index data while it writes.
//
// The read-writing algorithms give each worker engine one writer for the
// whole run and reopen it for every shard on a fresh temporary file, without
// header but with index data; after the shard the engine closes the writer
// and takes the index data (takeIndexData) into the shard's result, which
// the parallel writer appends to the final file.
//
// Calling order per file: open, setThreadCoop when a pool exists, any number
// of write, close; then the index data may be taken and the writer opened
// again. Destroying a writer does not close it: the owner closes first, so
// that close failures reach it. One thread at a time.
//
// Failures throw std::runtime_error ("Error: ...").

#include <map>
#include <memory>
#include <string>

struct bam1_t;
struct bam_header_t;
class FAHandle;
class IOHandle;
class thread_coop;

using WriterOptions = std::map<std::string, std::string>;

// Index data a shard writer hands to the parallel writer.
class WriterDataImpl {
 public:
  virtual ~WriterDataImpl();
};

class ReadWriter {
 public:
  // A BAM writer for format "bam", a CRAM writer for "cram" (any letter
  // case); any other format is an option error (std::invalid_argument).
  // "bam_compression" must be an integer 0-9 (or absent, or negative: the
  // stream's default).
  static std::unique_ptr<ReadWriter> create(const std::string& path, FAHandle* reference,
                                            const WriterOptions& options, const std::string& format);

  virtual ~ReadWriter();
  ReadWriter(const ReadWriter&) = delete;

  // A new writer like this one (creation path, options) on reference (the
  // handle of the thread that will use it) that shares what this one keeps
  // read-only for every file it opens (a CRAM writer's parsed header), for
  // another thread: the engines of a run each take one from a writer made
  // once, so that a header of many contigs is held once, not once per
  // thread. Safe to call from several threads at a time.
  virtual std::unique_ptr<ReadWriter> sibling(FAHandle* reference) const = 0;
  ReadWriter& operator=(const ReadWriter&) = delete;

  // Opens path (null: the creation path). header must be given when
  // writeHeader is set and must outlive the file.
  virtual void open(const char* path, const bam_header_t* header, bool writeHeader, bool buildIndex);
  // The same on a writing byte stream (a shard's ShardPart::writer()),
  // which the writer owns from here and closes with the file; name stands
  // for the file in messages and path(). The bytes are those open would
  // write to a file.
  virtual void openOn(std::unique_ptr<IOHandle> sink, const std::string& name, const bam_header_t* header,
                      bool writeHeader, bool buildIndex) = 0;
  virtual void close() = 0;
  virtual void write(const bam1_t* record) = 0;
  // Makes block compression of the open file parallel on pool (borrowed).
  virtual void setThreadCoop(thread_coop* pool) = 0;

  // The index data of the last headerless indexed file; the caller owns it.
  std::unique_ptr<WriterDataImpl> takeIndexData() { return std::move(indexData_); }
  const std::string& path() const { return openPath_; }
  const std::string& creationPath() const { return creationPath_; }
  int compressionLevel() const { return level_; }
  const WriterOptions& options() const { return options_; }

 protected:
  ReadWriter(std::string path, WriterOptions options, int level);

  std::string creationPath_;
  std::string openPath_;
  bool writeHeader_ = false;
  bool buildIndex_ = true;
  int level_ = -1;
  std::unique_ptr<WriterDataImpl> indexData_;
  WriterOptions options_;
};

// The "bam_compression" option of a writer's options: -1 when absent or
// negative, else 0-9. Anything else throws std::invalid_argument.
int writerCompressionLevel(const WriterOptions& options);

// True for "bam" and "cram" in any letter case.
bool isKnownAlignmentFormat(const std::string& format);

// Throws std::invalid_argument unless format names an output this build
// writes ("bam", and "cram" once the CRAM writers are registered).
void checkWritableFormat(const std::string& path, const std::string& format);

// The CRAM writers live in a layer above this one and register themselves
// at start-up.
class ParallelReadWriter;
using CramWriterFactory = std::unique_ptr<ReadWriter> (*)(const std::string& path, FAHandle* reference,
                                                          const WriterOptions& options, int level);
using ParallelCramWriterFactory = std::unique_ptr<ParallelReadWriter> (*)(const std::string& path,
                                                                          FAHandle* reference,
                                                                          const WriterOptions& options, int level);
void setCramWriterFactories(CramWriterFactory single, ParallelCramWriterFactory parallel);
ParallelCramWriterFactory parallelCramWriterFactory();

#endif
