#include "readdata/vcf/VCFWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/GzipHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/LinearIndex.h"
#include "readdata/io/POSIXIOHandle.h"
#include "readdata/vcf/Tabix.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

VCFWriter::Result::~Result() = default;

VCFWriter::VCFWriter(const std::string& name, const GenomeIndex::Param& param) : name_(name), param_(param) {}

VCFWriter::~VCFWriter() = default;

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
  if (temporary_) return;
  // The index kind follows the name; indexes of an earlier file of this name
  // describe other bytes and would mislead readers.
  unlink((path_ + ".idx").c_str());
  unlink((path_ + ".tbi").c_str());
  if (hasGzExtension(path_))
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
  current_->setStart(outputOffset());
}

void VCFWriter::beginContig(const char* contig) { startContigIndex(contig); }

void VCFWriter::endContig(Result* result) {
  if (!current_) return;
  current_->finish();
  result->contigIndex = std::move(current_);
}

void VCFWriter::indexRecord(uint32_t begin, uint32_t end) {
  if (current_) current_->add(begin, end, outputOffset());
}

void VCFWriter::addRecord(const VCFRecord& record, const std::vector<std::string>& samples) {
  record.write(output_.get(), samples);
  uint32_t begin = static_cast<uint32_t>(record.pos);
  uint32_t end = record.end > record.pos ? static_cast<uint32_t>(record.end) : begin + static_cast<uint32_t>(record.ref.length);
  indexRecord(begin, end);
}

void VCFWriter::finishContigIndex() {
  if (!current_) return;
  if (current_->count > 0 || param_.raw) {
    current_->finish();
    index_->addContigIndex(std::move(current_));
  }
  current_.reset();
}

void VCFWriter::merge(Result* result, IOHandle* src) {
  GenomeIndex::ContigIndex* tci = result ? result->contigIndex.get() : nullptr;
  if (!tci) {
    finishContigIndex();
    return;
  }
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
  if (rc < 0)
    throw std::runtime_error(formatError("%s: Failed to write to file %s, %s\n", name_.c_str(), path_.c_str(),
                                         output_->strerror()));
  current_->add(*tci, map);
}

void VCFWriter::mergeTempFile(Result* result, const char* path) {
  std::unique_ptr<IOHandle> in = output_->open(path, "r");
  if (!in)
    throw std::runtime_error(
        formatError("%s: Failed to open temp file %s, %s\n", name_.c_str(), path, std::strerror(errno)));
  merge(result, in.get());
}

int64_t VCFWriter::copyHeader(IOHandle* in, bool copy, bool stopAtBlocks) {
  char buf[1024];
  int64_t lineStart = in->seek(0, SEEK_CUR);
  bool atLineStart = true;
  for (;;) {
    int64_t n = in->read_until(buf, sizeof buf - 1, '\n');
    if (n <= 0) break;
    if (atLineStart && (buf[0] != '#' || (stopAtBlocks && n >= 5 && std::memcmp(buf, "#FGQB", 5) == 0))) {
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
  if (idx->total() == 0 && !outputEmpty) return;
  bool noRecordsYet = index_->total() == 0 && (!current_ || current_->count == 0);
  if (idx->total() != 0 && noRecordsYet) {
    // The output takes the index kind of the first file that brings records.
    std::unique_ptr<GenomeIndex> replacement = idx->create();
    if (!index_->contigs().empty()) replacement->setContigs(index_->contigs());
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
    if (!temporary_) merge(nullptr, template_);
    if (output_->close() < 0)
      throw std::runtime_error(formatError("%s: Failed to close output file %s, %s\n", name_.c_str(), path_.c_str(),
                                           output_->strerror()));
    output_.reset();
  }
  if (temporary_) return;
  if (ownIndex_) {
    if (!ownIndex_->save(path_.c_str()))
      throw std::runtime_error(formatError("%s: failed to save index for file %s\n", name_.c_str(), path_.c_str()));
    ownIndex_.reset();
    index_ = nullptr;
  }
}

void indexVcfFile(const char* in, const char* out, FILE* file) {
  GenomeIndex::Param param;
  param.preset = "vcf";
  std::unique_ptr<IOHandle> input, output;
  std::unique_ptr<GenomeIndex> index;
  const char* target = out ? out : in;
  if (out) {
    output = openBgzfOrPlain(out, "w");
    if (!output) throw std::runtime_error(formatError("Failed to create file %s, %s\n", out, std::strerror(errno)));
    // The index kind follows the new file's name; indexes of an earlier file
    // of that name are stale.
    unlink((std::string(out) + ".idx").c_str());
    unlink((std::string(out) + ".tbi").c_str());
    if (hasGzExtension(out))
      index = std::make_unique<Tabix>(param);
    else
      index = std::make_unique<LinearIndex>(param);
    if (file || std::strcmp(in, "-") == 0) {
      // The descriptor stays the caller's: the handle gets its own copy.
      int fd = dup(file ? fileno(file) : 0);
      if (fd < 0) throw std::runtime_error(formatError("Failed to open file %s, %s\n", in, std::strerror(errno)));
      input = std::make_unique<POSIXIOHandle>(fd, false);
    } else {
      input = openIOHandle(in, "r");
      if (input && hasGzExtension(in)) input = std::make_unique<GzipHandle>(std::move(input));
    }
  } else {
    index = newGenomeIndex(in, param);
    input = openIOHandle(in, "r");
    if (input && hasGzExtension(in)) input = std::make_unique<BGZFHandle>(std::move(input));
  }
  if (!input) throw std::runtime_error(formatError("Failed to open file %s, %s\n", in, std::strerror(errno)));
  IOHandle* where = output ? output.get() : input.get();

  std::unique_ptr<GenomeIndex::ContigIndex> current;
  std::string headerText;
  bool contigsGiven = false;
  int lineNo = 0;
  char buf[1024];
  int64_t lineStart = where->seek(0, SEEK_CUR);
  for (;;) {
    int64_t n = input->read_until(buf, sizeof buf - 1, '\n');
    if (n < 0) throw std::runtime_error(formatError("Failed to read from file %s, %s\n", in, input->strerror()));
    if (n == 0) break;
    ++lineNo;
    if (output) output->write(buf, static_cast<size_t>(n));
    bool complete = buf[n - 1] == '\n';
    if (buf[0] == '#') {
      headerText.append(buf, static_cast<size_t>(n));
    }
    // The rest of a long line.
    while (!complete) {
      char rest[1024];
      int64_t m = input->read_until(rest, sizeof rest - 1, '\n');
      if (m < 0) throw std::runtime_error(formatError("Failed to read from file %s, %s\n", in, input->strerror()));
      if (m == 0) throw std::runtime_error(formatError("Truncated file %s\n", in));
      if (output) output->write(rest, static_cast<size_t>(m));
      if (buf[0] == '#') headerText.append(rest, static_cast<size_t>(m));
      complete = rest[m - 1] == '\n';
    }
    int64_t offset = where->seek(0, SEEK_CUR);
    if (buf[0] == '#') {
      lineStart = offset;
      continue;
    }
    buf[n] = '\0';
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
    std::vector<char*> f;
    char* q = buf;
    f.push_back(q);
    while (f.size() < 8 && (q = std::strchr(q, '\t'))) {
      *q++ = '\0';
      f.push_back(q);
    }
    if (f.size() < 4) throw std::runtime_error(formatError("Too few fields at line %d\n", lineNo));
    char* posEnd = nullptr;
    unsigned long pos = std::strtoul(f[1], &posEnd, 10);
    if (posEnd == f[1] || *posEnd != '\0' || pos == 0 || pos > 0xffffffffu)
      throw std::runtime_error(formatError("Invalid position at line %d of file %s\n", lineNo, in));
    if (!current || current->name != f[0]) {
      if (current) {
        current->finish();
        index->addContigIndex(std::move(current));
      }
      if (!contigsGiven) {
        contigsGiven = true;
        VCFHeader header;
        header.parse(headerText);
        auto groups = header.contigMap();
        for (const auto& g : groups) {
          bool has = false;
          for (const Contig& c : g.second) has = has || std::strcmp(c.name, f[0]) == 0;
          if (has) {
            index->setContigs(g.second);
            break;
          }
        }
      }
      // A contig met again after another one: the input is not sorted.
      GenomeIndex::ContigIndex* seen = index->getContigIndex(f[0]);
      index->releaseContigIndex(seen);
      if (seen)
        throw std::runtime_error(formatError("Input file %s is not sorted at line %d (%s:%d)\n", in, lineNo, f[0],
                                             static_cast<int>(pos)));
      current = index->newContigIndex(f[0]);
      current->setStart(lineStart);
    }
    uint32_t start = static_cast<uint32_t>(pos - 1);
    uint32_t end = start + static_cast<uint32_t>(std::strlen(f[3]));
    if (f.size() >= 8) {
      for (const char* p = f[7]; *p;) {
        if (std::strncmp(p, "END=", 4) == 0) {
          end = static_cast<uint32_t>(std::strtoul(p + 4, nullptr, 10));
          break;
        }
        const char* semi = std::strchr(p, ';');
        if (!semi) break;
        p = semi + 1;
      }
    }
    if (start < end) {
      if (current->count > 0 && start < current->lastPos)
        throw std::runtime_error(formatError("Input file %s is not sorted at line %d (%s:%d)\n", in, lineNo, f[0],
                                             static_cast<int>(start + 1)));
      current->add(start, end, offset);
    }
    lineStart = offset;
  }
  if (current) {
    current->finish();
    index->addContigIndex(std::move(current));
  }
  if (output && output->close() < 0)
    throw std::runtime_error(formatError("Failed to write to file %s, %s\n", out, output->strerror()));
  if (!index->save(target)) throw std::runtime_error(errorText("Failed to save index"));
}
