/*
 * Writes VCF text while indexing each contig by output offset, and splices in record ranges from
 * temporary or finished files. A clone writes a temporary file, and endContig moves its contig
 * index into a Result; the main writer's merge then copies that byte range and carries the index
 * entries over. Neighbouring results with the same contig name extend one open contig index, so
 * they must arrive in output order. open comes before any writing, and close files the last contig
 * before saving the index.
 */
#include "readdata/VCFWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "readdata/IOHandle.h"
#include "readdata/LinearIndex.h"
#include "readdata/Tabix.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

namespace {

// Only the last path component counts, and case matters: "a/calls.vcf.gz" matches, "dir.gz/calls"
// and "calls.GZ" do not.
bool endsInGz(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot != std::string::npos && base.compare(dot + 1, std::string::npos, "gz") == 0;
}

}  // namespace

VCFWriter::Result::~Result() = default;

VCFWriter::VCFWriter(const std::string& name, const GenomeIndex::Param& param) : name_(name), param_(param) {}

VCFWriter::~VCFWriter() = default;

// The clone borrows raw pointers to this writer's output and index, so clone after open and keep
// both alive while the clone is in use.
void VCFWriter::initClone(VCFWriter& clone) {
  clone.temporary_ = true;
  clone.template_ = output_.get();
  clone.index_ = index_;
}

std::unique_ptr<VCFWriter> VCFWriter::clone() {
  auto c = std::make_unique<VCFWriter>(name_, param_);
  initClone(*c);
  return c;
}

void VCFWriter::open(const char* path) {
  path_ = path;
  output_ = template_ ? template_->open(path, "w") : openBgzfOrPlain(path, "w");
  if (!output_) throw std::runtime_error(formatError("%s: Failed to open output file %s\n", name_.c_str(), path));
  // A temporary file gets no index of its own: its contig indexes leave through endContig.
  if (temporary_) return;
  // The index kind follows the name; indexes of an earlier file of this name
  // describe other bytes and would mislead readers.
  unlink((path_ + ".idx").c_str());
  unlink((path_ + ".tbi").c_str());
  if (endsInGz(path_))
    ownIndex_ = std::make_unique<Tabix>(param_);
  else
    ownIndex_ = std::make_unique<LinearIndex>(param_);
  index_ = ownIndex_.get();
}

void VCFWriter::writeHeader(VCFHeader* header) {
  if (!header->write(output_.get()))
    throw std::runtime_error(formatError("%s: Failed to write vcf header to file %s, %s\n", name_.c_str(),
                                         path_.c_str(), output_->strerror()));
}

int64_t VCFWriter::outputOffset() const { return output_->seek(0, SEEK_CUR); }

void VCFWriter::startContigIndex(const char* contig) {
  current_ = index_->newContigIndex(contig);
  // Taken before the contig's first record is written, so the range that copy later takes begins
  // with that record.
  current_->setStart(outputOffset());
}

void VCFWriter::beginContig(const char* contig) { startContigIndex(contig); }

void VCFWriter::endContig(Result* result) {
  if (!current_) return;
  current_->finish();
  result->contigIndex = std::move(current_);
}

// Call after the record is written: the offset passed on is then the one just behind it.
void VCFWriter::indexRecord(uint32_t begin, uint32_t end) {
  if (current_) current_->add(begin, end, outputOffset());
}

void VCFWriter::addRecord(const VCFRecord& record, const std::vector<std::string>& samples) {
  record.write(output_.get(), samples);
  uint32_t begin = static_cast<uint32_t>(record.pos);
  // Without an end beyond pos the reference allele gives the span: pos 99 with a 3-base ref yields
  // 102.
  uint32_t end = record.end > record.pos ? static_cast<uint32_t>(record.end) : begin + static_cast<uint32_t>(record.ref.length);
  indexRecord(begin, end);
}

void VCFWriter::finishContigIndex() {
  if (!current_) return;
  // A contig without records is dropped here unless param_.raw is set.
  if (current_->count > 0 || param_.raw) {
    current_->finish();
    index_->addContigIndex(std::move(current_));
  }
  current_.reset();
}

void VCFWriter::merge(Result* result, IOHandle* src) {
  GenomeIndex::ContigIndex* tci = result ? result->contigIndex.get() : nullptr;
  // A missing result or contig index means no more data for the open contig, which is filed now.
  if (!tci) {
    finishContigIndex();
    return;
  }
  // For results chr1, chr1, chr2 the second extends the open index and the third files it and
  // starts another.
  if (current_ && current_->name != tci->name) finishContigIndex();
  if (!current_) startContigIndex(tci->name.c_str());
  if (tci->count > 0) copy(src, tci);
}

void VCFWriter::copy(IOHandle* src, GenomeIndex::ContigIndex* tci) {
  BlockMap map;
  int rc = output_->copy(src, tci->startOffset, tci->endOffset, &map);
  if (rc == IOHandle::kCopyIncompatible)
    throw std::runtime_error(formatError("%s: Incompatible temp file format\n", name_.c_str()));
  if (rc == IOHandle::kCopyReadFailed)
    throw std::runtime_error(formatError("%s: Failed to read from temp file, %s\n", name_.c_str(), src->strerror()));
  // Other negative codes count as write failures, so the two specific codes are tested first.
  if (rc < 0)
    throw std::runtime_error(formatError("%s: Failed to write to file %s, %s\n", name_.c_str(), path_.c_str(),
                                         output_->strerror()));
  // Needs the map that the copy received, so entries are added only once the bytes are in the
  // output.
  current_->add(*tci, map);
}

void VCFWriter::mergeTempFile(Result* result, const char* path) {
  std::unique_ptr<IOHandle> in = output_->open(path, "r");
  if (!in)
    throw std::runtime_error(
        formatError("%s: Failed to open temp file %s, %s\n", name_.c_str(), path, std::strerror(errno)));
  merge(result, in.get());
}

// Leaves the input at the first line that is not header and returns that offset; with copy false
// the header is only skipped.
int64_t VCFWriter::copyHeader(IOHandle* in, bool copy, bool stopAtBlocks) {
  char buf[1024];
  int64_t lineStart = in->seek(0, SEEK_CUR);
  bool atLineStart = true;
  for (;;) {
    int64_t n = in->read_until(buf, sizeof buf - 1, '\n');
    if (n <= 0) break;
    // A line longer than 1023 bytes arrives in pieces; only its first piece is tested, as later
    // ones need not begin with '#'.
    if (atLineStart && (buf[0] != '#' || (stopAtBlocks && n >= 5 && std::memcmp(buf, "#FGQB", 5) == 0))) {
      // The line just read is already consumed, so step back for the caller to see it whole.
      in->seek(lineStart, SEEK_SET);
      break;
    }
    if (copy) output_->write(buf, static_cast<size_t>(n));
    atLineStart = buf[n - 1] == '\n';
    if (atLineStart) lineStart = in->seek(0, SEEK_CUR);
  }
  return lineStart;
}

void VCFWriter::merge(const char* path) {
  std::unique_ptr<GenomeIndex> idx = index_->create();
  if (!idx->load(path))
    throw std::runtime_error(formatError("%s: Failed to load index for file %s\n", name_.c_str(), path));
  bool outputEmpty = outputOffset() == 0;
  // An input without records still supplies the header when the output is empty; otherwise it adds
  // nothing.
  if (idx->total() == 0 && !outputEmpty) return;
  bool noRecordsYet = index_->total() == 0 && (!current_ || current_->count == 0);
  if (idx->total() != 0 && noRecordsYet) {
    // The output takes the index kind of the first file that brings records.
    std::unique_ptr<GenomeIndex> replacement = idx->create();
    // Contigs already known to the old index must survive the switch to the new one.
    if (!index_->contigs().empty()) replacement->setContigs(index_->contigs());
    // Belongs to the index being replaced and, as checked above, holds no records.
    current_.reset();
    ownIndex_ = std::move(replacement);
    index_ = ownIndex_.get();
  }
  std::unique_ptr<IOHandle> in = output_->open(path, "r");
  if (!in) throw std::runtime_error(formatError("%s: Failed to open file %s\n", name_.c_str(), path));
  copyHeader(in.get(), outputEmpty, false);
  if (idx->total() == 0) return;
  Result r;
  for (const Contig& c : idx->contigs()) {
    GenomeIndex::ContigIndex* ci = idx->getContigIndex(c.name);
    if (ci && ci->count != 0) {
      // The loaded contig index stays owned by idx: lend it to the result.
      r.contigIndex.reset(ci);
      try {
        merge(&r, in.get());
      } catch (...) {
        // Give up ownership before r is destroyed during unwinding, or the contig index would be
        // deleted twice.
        r.contigIndex.release();
        idx->releaseContigIndex(ci);
        throw;
      }
      r.contigIndex.release();
    }
    idx->releaseContigIndex(ci);
  }
}

void VCFWriter::close() {
  if (output_) {
    // The null result files the contig still open, which the saved index would otherwise lack.
    if (!temporary_) merge(nullptr, template_);
    if (output_->close() < 0)
      throw std::runtime_error(formatError("%s: Failed to close output file %s, %s\n", name_.c_str(), path_.c_str(),
                                           output_->strerror()));
    output_.reset();
  }
  // A clone's index_ belongs to the original writer, which saves it.
  if (temporary_) return;
  if (ownIndex_) {
    if (!ownIndex_->save(path_.c_str()))
      throw std::runtime_error(formatError("%s: failed to save index for file %s\n", name_.c_str(), path_.c_str()));
    ownIndex_.reset();
    index_ = nullptr;
  }
}
