/*
 * Holds what the BAM and CRAM writers share: the choice of writer by format, the parsing of the
 * compression option and the registered CRAM factories. Both create functions check the format
 * first and read the level next, so a bad format or option throws before a writer is made.
 */
#include "readdata/bam/ReadWriter.h"

#include <strings.h>

#include <stdexcept>

#include "readdata/bam/BamSupport.h"
#include "readdata/bam/BamWriter.h"
#include "base/OptionParse.h"

WriterDataImpl::~WriterDataImpl() = default;

ReadWriter::ReadWriter(std::string path, WriterOptions options, int level)
    : creationPath_(std::move(path)), level_(level), options_(std::move(options)) {}

ReadWriter::~ReadWriter() = default;

// Keeps only the index flag; the path, the header and the header flag are left to the overriding
// writer.
void ReadWriter::open(const char*, const bam_header_t*, bool, bool buildIndex) { buildIndex_ = buildIndex; }

int writerCompressionLevel(const WriterOptions& options) {
  auto it = options.find("bam_compression");
  if (it == options.end()) return -1;
  int32_t level = 0;
  // So "6" gives 6, "-5" gives -1, and "10" or text that is no integer throws.
  if (!parseStrictInt(it->second.c_str(), &level) || level > 9)
    throw std::invalid_argument(formatError(
        "Invalid bam_compression %s, expect an integer from 0 to 9 (negative: the default)\n", it->second.c_str()));
  return level < 0 ? -1 : level;
}

bool isKnownAlignmentFormat(const std::string& format) {
  return strcasecmp(format.c_str(), "bam") == 0 || strcasecmp(format.c_str(), "cram") == 0;
}

namespace {
// Plain pointers without a lock: register before other threads create writers.
CramWriterFactory gCramWriter = nullptr;
ParallelCramWriterFactory gParallelCramWriter = nullptr;
}  // namespace

void setCramWriterFactories(CramWriterFactory single, ParallelCramWriterFactory parallel) {
  gCramWriter = single;
  gParallelCramWriter = parallel;
}

ParallelCramWriterFactory parallelCramWriterFactory() { return gParallelCramWriter; }

std::unique_ptr<ReadWriter> ReadWriter::create(const std::string& path, FAHandle* reference,
                                               const WriterOptions& options, const std::string& format) {
  checkWritableFormat(path, format);
  int level = writerCompressionLevel(options);
  if (strcasecmp(format.c_str(), "cram") == 0) return gCramWriter(path, reference, options, level);
  return std::unique_ptr<ReadWriter>(new BamWriter(path, options, level));
}

void checkWritableFormat(const std::string& path, const std::string& format) {
  if (strcasecmp(format.c_str(), "cram") == 0) {
    // Both factories are required even though a caller uses one, so shard writers and the final
    // writer are available together or not at all.
    if (!gCramWriter || !gParallelCramWriter)
      throw std::invalid_argument(formatError("CRAM output is not available in this program: %s\n", path.c_str()));
    return;
  }
  if (strcasecmp(format.c_str(), "bam") != 0)
    throw std::invalid_argument(formatError("Invalid output format %s\n", format.c_str()));
}
