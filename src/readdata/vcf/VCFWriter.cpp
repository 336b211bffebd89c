#include "readdata/vcf/VCFWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/GzipHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/LinearIndex.h"
#include "readdata/io/POSIXIOHandle.h"
#include "readdata/io/ShardPart.h"
#include "readdata/vcf/Tabix.h"
#include "readdata/vcf/VCFEvent.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VcfFixCommands.h"
#include "readdata/vcf/VcfRecordCheck.h"

VCFWriter::Result::~Result() = default;

VCFWriter::VCFWriter(const std::string& name, const GenomeIndex::Param& param) : name_(name), param_(param) {}

// A writer dropped unclosed (its run failed) still has its output finish the
// blocks in flight, whose callback adds the entries waiting in pending_ to
// current_: the output goes first, while they are there.
VCFWriter::~VCFWriter() { output_.reset(); }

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

void VCFWriter::setThreadCoop(thread_coop* pool, size_t slots) {
  pool_ = pool;
  poolSlots_ = slots;
}

void VCFWriter::open(const char* path) {
  path_ = path;
  parallel_ = nullptr;
  pending_.clear();
  output_ = template_ ? template_->open(path, "w") : openBgzfOrPlain(path, "w");
  if (!output_) throw std::runtime_error(formatError("%s: Failed to open output file %s\n", name_.c_str(), path));
  started();
}

void VCFWriter::openOn(ShardPart* part) {
  path_ = part->name();
  parallel_ = nullptr;
  pending_.clear();
  // The main output's kind: BGZF at its level, or the bytes themselves.
  const BGZFHandle* bgzf = dynamic_cast<const BGZFHandle*>(template_);
  if (bgzf)
    output_.reset(new BGZFHandle(part->writer(), bgzf->level()));
  else
    output_ = part->writer();
  started();
}

void VCFWriter::started() {
  bgzfOutput_ = dynamic_cast<BGZFHandle*>(output_.get());
  if (pool_ && bgzfOutput_ &&
      bgzfOutput_->setThreadCoop(pool_, &VCFWriter::blockWritten, this, poolSlots_) == 0)
    parallel_ = bgzfOutput_;
  if (temporary_) return;
  // The index kind follows the name; indexes of an earlier file of this name
  // describe other bytes and would mislead readers.
  OutputFiles::run().remove(path_ + ".idx");
  OutputFiles::run().remove(path_ + ".tbi");
  if (hasGzExtension(path_))
    ownIndex_ = std::make_unique<Tabix>(param_);
  else
    ownIndex_ = std::make_unique<LinearIndex>(param_);
  index_ = ownIndex_.get();
}

namespace {

// The records line of a part: its value, whose counts are digits, or dots
// while they are not known.
std::string partRecordsLine(const std::string& value) {
  return std::string("##") + kPartRecordsKey + "=" + value + "\n";
}

// A count as the records line writes it: kPartRecordsDigits digits,
// zero-padded; empty when it has more.
std::string countDigits(int64_t count) {
  std::string digits = std::to_string(count);
  if (count < 0 || digits.size() > size_t(kPartRecordsDigits)) return std::string();
  return digits.insert(0, size_t(kPartRecordsDigits) - digits.size(), '0');
}

// The value of a records line, without the count of block lines where
// blocks is empty.
std::string partRecordsValue(const std::string& records, const std::string& blocks) {
  return blocks.empty() ? records : records + kPartBlocksField + blocks;
}

// Whether path is written to a regular file, which can be written again in
// place.
bool regularFile(const std::string& path) {
  struct stat st;
  return path != "-" && stat(OutputFiles::run().readPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One count of a records line: -1 for dots, -2 for what is no count.
int64_t partCount(const std::string& text) {
  if (text.find_first_not_of('.') == std::string::npos) return -1;
  if (text.size() != size_t(kPartRecordsDigits) || text.find_first_not_of("0123456789") != std::string::npos)
    return -2;
  return std::strtoll(text.c_str(), nullptr, 10);
}

// The way on of a refusal by the records line that names no run.
constexpr char kShardRunWay[] = "write the part again by its shard run";

}  // namespace

int64_t partRecordsCount(const std::string& value) {
  const size_t fields = value.find(';');
  if (fields != std::string::npos && partBlocksCount(value) == -2) return -2;
  return partCount(value.substr(0, fields));
}

int64_t partBlocksCount(const std::string& value) {
  const size_t fields = value.find(';');
  if (fields == std::string::npos) return -1;
  const size_t n = sizeof kPartBlocksField - 1;
  if (value.compare(fields, n, kPartBlocksField) != 0) return -2;
  return partCount(value.substr(fields + n));
}

std::string partRecordsValueRefusal(const std::string& value, const char* what) {
  return std::string("its line ##") + kPartRecordsKey + "=" + printableText(value) + " gives no count of " + what +
         " (" + kShardRunWay + ")";
}

std::string partRecordsCountRefusal(int64_t held, int64_t counted, const char* what, const std::string& way) {
  return "it holds " + std::to_string(held) + " " + what + " where its header counts " + std::to_string(counted) +
         " (its line ##" + kPartRecordsKey + "): " + what + " were lost or added since its shard run wrote it (" +
         (way.empty() ? kShardRunWay : way) + ")";
}

void VCFWriter::writeHeader(VCFHeader* header) {
  auto failed = [&] {
    throwFileFailure(output_.get(), path_,
                     formatError("%s: Failed to write vcf header to file %s, %s\n", name_.c_str(), path_.c_str(),
                                 output_->strerror()));
  };
  countAt_ = -1;
  if (!(param_.raw || countRecords_) || temporary_ || !regularFile(path_)) {
    if (!header->write(output_.get())) failed();
    return;
  }
  const std::string text = header->toString();
  const size_t columns = text.rfind("\n#CHROM") + 1;
  const std::string dots(kPartRecordsDigits, '.');
  const std::string line = partRecordsLine(partRecordsValue(dots, blockLines_ >= 0 ? dots : std::string()));
  if (output_->write(text.data(), columns) != int64_t(columns)) failed();
  countInBlock_ = bgzfOutput_ != nullptr;
  if (countInBlock_) {
    countAt_ = bgzfOutput_->writeStoredBlock(line.data(), line.size());
    if (countAt_ < 0) failed();
  } else {
    countAt_ = output_->seek(0, SEEK_CUR) + int64_t(line.find('=') + 1);
    if (output_->write(line.data(), line.size()) != int64_t(line.size())) failed();
  }
  if (output_->write(text.data() + columns, text.size() - columns) != int64_t(text.size() - columns)) failed();
}

void VCFWriter::writePartRecords() {
  const std::string records = countDigits(recordCount_ >= 0 ? recordCount_ : index_->total());
  const std::string blocks = blockLines_ >= 0 ? countDigits(blockLines_) : std::string();
  if (records.empty() || (blockLines_ >= 0 && blocks.empty())) return;  // left uncounted
  const std::string value = partRecordsValue(records, blocks);
  const std::string line = partRecordsLine(value);
  const std::string bytes = countInBlock_ ? BGZFHandle::storedBlock(line.data(), line.size()) : value;
  // Through the name for writing: once a failed run has discarded its
  // files, the part's own name is the earlier file's, which must stay as it
  // was (the open is refused).
  int err = 0;
  const int fd = OutputFiles::run().openToWrite(path_, O_WRONLY);
  if (fd < 0) err = errno;
  for (size_t done = 0; fd >= 0 && !err && done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, countAt_ + int64_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += size_t(n);
  }
  if (fd >= 0 && ::close(fd) != 0 && !err) err = errno;
  if (err)
    throwFileFailure(
        path_, err,
        formatError("%s: Failed to write output file %s, %s\n", name_.c_str(), path_.c_str(), std::strerror(err)));
}

int64_t VCFWriter::outputOffset() {
  settlePendingEntries();
  return output_->seek(0, SEEK_CUR);
}

void VCFWriter::blockWritten(void* context, int64_t sequence, int64_t address) {
  static_cast<VCFWriter*>(context)->addPendingEntries(sequence, address);
}

void VCFWriter::addPendingEntries(int64_t sequence, int64_t address) {
  // Entries come in block order, and those of earlier blocks went in when
  // their blocks were written.
  while (!pending_.empty()) {
    const PendingEntry& e = pending_.front();
    if (BGZFHandle::pendingBlock(e.offset) > sequence) break;
    if (current_) current_->add(e.begin, e.end, BGZFHandle::settledOffset(e.offset, address));
    pending_.pop_front();
  }
}

void VCFWriter::settlePendingEntries() {
  if (!parallel_) return;
  if (parallel_->writeSubmitted() < 0)
    throwFileFailure(
        output_.get(), path_,
        formatError("%s: Failed to write to file %s, %s\n", name_.c_str(), path_.c_str(), output_->strerror()));
  // What is left ends in the block being gathered, which goes to the file
  // where the written ones end.
  addPendingEntries(INT64_MAX, output_->seek(0, SEEK_CUR) >> 16);
}

void VCFWriter::startContigIndex(const char* contig) {
  current_ = index_->newContigIndex(contig);
  current_->setStart(outputOffset());
}

void VCFWriter::beginContig(const char* contig) { startContigIndex(contig); }

void VCFWriter::endContig(Result* result) {
  if (!current_) return;
  settlePendingEntries();
  current_->finish();
  result->contigIndex = std::move(current_);
}

void VCFWriter::indexRecord(uint32_t begin, uint32_t end) {
  if (!current_) return;
  if (parallel_)
    holdEntry(begin, end);
  else
    current_->add(begin, end, bgzfOutput_ ? bgzfOutput_->tell() : outputOffset());
}

void VCFWriter::holdEntry(uint32_t begin, uint32_t end) {
  pending_.push_back({begin, end, parallel_->pendingOffset()});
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
  // A merged file of another stream or index kind than the output's, or
  // indexed with other settings (bins of another width): its blocks and
  // offsets mean nothing in the output, or its index cannot be joined to the
  // output's. (A shard's temporary file is always of the output's kind.)
  if (!source_.empty() &&
      ((dynamic_cast<BGZFHandle*>(src) != nullptr) != (bgzfOutput_ != nullptr) || !current_->joins(*tci))) {
    copyLines(src, *tci);
    return;
  }
  BlockMap map;
  int rc = output_->copy(src, tci->startOffset, tci->endOffset, &map);
  if (rc == IOHandle::kCopyIncompatible)
    throw std::runtime_error(formatError("%s: Incompatible temp file format\n", name_.c_str()));
  if (rc == IOHandle::kCopyReadFailed)
    throw std::runtime_error(formatError("%s: Failed to read from temp file, %s\n", name_.c_str(), src->strerror()));
  if (rc < 0)
    throwFileFailure(
        output_.get(), path_,
        formatError("%s: Failed to write to file %s, %s\n", name_.c_str(), path_.c_str(), output_->strerror()));
  current_->add(*tci, map);
}

void VCFWriter::mergeTempFile(Result* result, const char* path) {
  std::unique_ptr<IOHandle> in = output_->open(path, "r");
  if (!in)
    throwFileFailure(path, errno,
                     formatError("%s: Failed to open temp file %s, %s\n", name_.c_str(), path, std::strerror(errno)));
  merge(result, in.get());
}

void VCFWriter::mergePart(Result* result, ShardPart* part) {
  std::unique_ptr<IOHandle> in = part->reader();
  if (in && bgzfOutput_) in.reset(new BGZFHandle(std::move(in)));
  if (!in)
    throwFileFailure(part->name(), errno,
                     formatError("%s: Failed to open temp file %s, %s\n", name_.c_str(), part->name().c_str(),
                                 std::strerror(errno)));
  merge(result, in.get());
  in.reset();
  part->remove();
}

int64_t VCFWriter::copyHeader(IOHandle* in, bool copy, bool stopAtBlocks) {
  char buf[1024];
  int64_t lineStart = in->seek(0, SEEK_CUR);
  bool atLineStart = true;
  // A part's count of its records, and its job's record of where it ran
  // and what it read, are no lines of what joins the parts.
  const std::string own[] = {std::string("##") + kPartRecordsKey + "=", std::string("##") + kJobFolderKey + "=",
                             std::string("##") + kJobInputKey + "="};
  bool skipping = false;
  for (;;) {
    int64_t n = in->read_until(buf, sizeof buf - 1, '\n');
    if (n <= 0) break;
    if (atLineStart && (buf[0] != '#' || (stopAtBlocks && n >= 5 && std::memcmp(buf, "#FGQB", 5) == 0))) {
      in->seek(lineStart, SEEK_SET);
      break;
    }
    if (atLineStart)
      skipping = std::any_of(std::begin(own), std::end(own), [&](const std::string& key) {
        return size_t(n) >= key.size() && std::memcmp(buf, key.data(), key.size()) == 0;
      });
    if (copy && !skipping) output_->write(buf, static_cast<size_t>(n));
    atLineStart = buf[n - 1] == '\n';
    if (atLineStart) lineStart = in->seek(0, SEEK_CUR);
  }
  return lineStart;
}

void VCFWriter::invalidPartialFile(const char* path, const std::string& why) const {
  throw std::runtime_error(formatError("%s: Invalid partial file %s: %s\n", name_.c_str(), path, why.c_str()));
}

void VCFWriter::partIndexMisfit(const char* path, const std::string& why) const {
  invalidPartialFile(path, why + "; the index is damaged, or was made for another file or before the file last "
                                 "changed: " + vcfIndexAdvice(path));
}

namespace {

// One line of a text file as the partial-file check sees it: its text up to
// the eighth tab (the fields a record's place is read from), its number of
// fields, and whether it holds a control character other than a tab.
struct LineHead {
  std::string head;
  int fields = 0;
  bool control = false;
  bool complete = false;  // ended with a newline
};

// Reads the next line of in; false at the end of the input. whole, when
// given, receives the whole line without its line feed.
bool readLineHead(IOHandle* in, LineHead& line, const char* path, const std::string& name, std::string* whole) {
  char buf[65536];
  line.head.clear();
  if (whole) whole->clear();
  line.fields = 1;
  line.control = false;
  line.complete = false;
  bool any = false, keep = true;
  for (;;) {
    int64_t n = in->read_until(buf, sizeof buf, '\n');
    if (n < 0)
      throw std::runtime_error(formatError("%s: Failed to read file %s, %s\n", name.c_str(), path, in->strerror()));
    if (n == 0) break;
    any = true;
    line.complete = buf[n - 1] == '\n';
    const size_t len = static_cast<size_t>(line.complete ? n - 1 : n);
    if (whole) whole->append(buf, len);
    size_t kept = keep ? len : 0;
    for (size_t i = 0; i < len; ++i) {
      const unsigned char c = static_cast<unsigned char>(buf[i]);
      if (c == '\t') {
        if (++line.fields == 9 && keep) kept = i;
      } else if (c < 0x20 && !(c == '\r' && i + 1 == len && line.complete)) {
        line.control = true;
      }
    }
    if (keep) {
      line.head.append(buf, std::min(kept, len));
      keep = line.fields < 9;
    }
    if (line.complete) break;
  }
  return any;
}

// What places a record line: its first eight fields as (start, length) in
// the line's head (LineHead::head), POS (0 when it is no number of 1 to 10
// digits) and the end the writers index the record by, INFO END or else
// POS + REF, kept between its start + 1 and 2^32 - 1.
struct RecordFields {
  size_t start[8] = {}, length[8] = {};
  size_t count = 0;
  uint64_t pos = 0;
  uint32_t end = 0;
};

RecordFields readRecordFields(const std::string& head) {
  RecordFields f;
  for (size_t from = 0; f.count < 8;) {
    const size_t tab = head.find('\t', from);
    f.start[f.count] = from;
    f.length[f.count++] = (tab == std::string::npos ? head.size() : tab) - from;
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  const char* text = head.c_str();
  bool digits = f.count >= 2 && f.length[1] > 0 && f.length[1] <= 10;
  for (size_t i = 0; digits && i < f.length[1]; ++i) {
    const char c = text[f.start[1] + i];
    digits = c >= '0' && c <= '9';
    f.pos = f.pos * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits || f.pos > 0xffffffffull) f.pos = 0;
  if (f.pos == 0 || f.count < 8) return f;
  const uint64_t start = f.pos - 1;
  uint64_t end = start + f.length[3];
  const size_t info = f.start[7];
  for (size_t i = info; i + 4 <= info + f.length[7]; ++i) {
    if ((i == info || text[i - 1] == ';') && std::strncmp(text + i, "END=", 4) == 0) {
      end = std::strtoull(text + i + 4, nullptr, 10);
      break;
    }
  }
  f.end = static_cast<uint32_t>(std::min<uint64_t>(std::max(end, start + 1), 0xffffffffull));
  return f;
}

std::string offsetText(int64_t offset) { return std::to_string(static_cast<long long>(offset)); }

}  // namespace

VCFWriter::PartialLayout VCFWriter::checkPartialFile(IOHandle* in, GenomeIndex& idx, const char* path) {
  PartialLayout layout;
  if (in->seek(0, SEEK_SET) < 0)
    throw std::runtime_error(formatError("%s: Failed to read file %s, %s\n", name_.c_str(), path, in->strerror()));
  // Every record is checked as a reader of the merged output would read it:
  // a damaged one is refused here rather than copied into the output.
  VCFHeader header;
  header.read(in);
  VcfRecordCheck recordCheck(header);
  // The records its shard run counted (parts written before runs counted
  // them have no such line; dots: a count the run could not write).
  int64_t counted = -1, countedBlocks = -1;
  unsigned cursor = 0;
  if (const char* value = header.getMeta(kPartRecordsKey, cursor)) {
    counted = partRecordsCount(value);
    if (counted == -2) invalidPartialFile(path, partRecordsValueRefusal(value, "records"));
    countedBlocks = partBlocksCount(value);
  }
  for (const auto& group : header.contigMap())
    for (const Contig& c : group.second) layout.contigs.insert(c.name);
  auto contigLines = header.definitions().find("contig");
  if (contigLines != header.definitions().end())
    for (const VCFHeader::Definition& d : contigLines->second)
      if (!d.id.empty()) layout.contigOrder.push_back(d.id);
  std::string whole;
  if (in->seek(0, SEEK_SET) < 0)
    throw std::runtime_error(formatError("%s: Failed to read file %s, %s\n", name_.c_str(), path, in->strerror()));
  LineHead line;
  int64_t at = 0;
  // The header: lines starting with '#' up to the first record or block
  // line, the column line last.
  int columns = 0;
  bool inHeader = true;
  std::set<std::string> done;  // contigs whose run of records has ended
  PartialLayout::Span* run = nullptr;
  RepeatedRecordCheck repeats;
  long number = 0;  // of the line read last, from 1
  while (readLineHead(in, line, path, name_, &whole)) {
    ++number;
    const int64_t next = in->seek(0, SEEK_CUR);
    if (!line.complete) invalidPartialFile(path, "the last line is cut off");
    const std::string& head = line.head;
    const bool block = head.compare(0, 6, "#FGQB\t") == 0;
    if (inHeader && !block && !head.empty() && head[0] == '#') {
      columns = head.compare(0, 7, "#CHROM\t") == 0 ? line.fields : 0;
      at = next;
      continue;
    }
    if (inHeader) {
      if (columns < 8) invalidPartialFile(path, "its header does not end with the column line");
      inHeader = false;
      layout.headerEnd = at;
    }
    if (block) {
      layout.blocks.push_back(at);
      layout.blockEnds.push_back(next);
      if (run) run->index->finish();
      run = nullptr;
      at = next;
      continue;
    }
    if (!head.empty() && head[0] == '#')
      invalidPartialFile(path, "a header line among the records at offset " + offsetText(at));
    // CHROM POS ID REF ALT QUAL FILTER INFO, as many fields as columns;
    // fields as (start, length) in head, without copying.
    const RecordFields f = readRecordFields(head);
    const size_t* fl = f.length;
    const char* text = head.c_str();
    const uint64_t pos = f.pos;
    if (line.fields != columns || line.control || f.count < 8 || fl[0] == 0 || pos == 0 || fl[3] == 0 || fl[4] == 0)
      invalidPartialFile(path, "a malformed record at offset " + offsetText(at));
    // Before the parse, which splits the line in place.
    const std::string_view contigName(text, fl[0]);
    if (const long earlier = repeats.repeatOf(contigName, uint32_t(pos - 1), whole, number))
      invalidPartialFile(path, RepeatedRecordCheck::repeatText(number, contigName, pos - 1, earlier) +
                                   " (write the part again by its shard run)");
    VCFEvent event;
    if (event.parse(&whole[0]) != 0)
      invalidPartialFile(path, "a malformed record at offset " + offsetText(at));
    if (const char* why = recordCheck.check(event))
      invalidPartialFile(path, std::string("the record at ") + event.contig() + ":" + std::to_string(pos) + " has " +
                                   why);
    const uint32_t start = static_cast<uint32_t>(pos - 1);
    const uint32_t end = f.end;
    if (!run || head.compare(0, fl[0], run->contig) != 0 || run->contig.size() != fl[0]) {
      const std::string contig(text, fl[0]);
      if (run) run->index->finish();
      if (done.count(contig))
        invalidPartialFile(path, "the records of contig " + contig + " are not in one run (offset " + offsetText(at) + ")");
      done.insert(contig);
      GenomeIndex::ContigIndex* m = idx.getContigIndex(contig.c_str());
      std::unique_ptr<GenomeIndex::ContigIndex> rebuilt = m ? m->emptyLike() : nullptr;
      idx.releaseContigIndex(m);
      if (!rebuilt) partIndexMisfit(path, "its index does not list contig " + contig);
      layout.spans.emplace_back();
      run = &layout.spans.back();
      run->contig = contig;
      run->begin = at;
      run->firstPos = start;
      run->index = std::move(rebuilt);
      run->index->setStart(at);
    } else if (start < run->lastPos) {
      invalidPartialFile(path, "the records of contig " + run->contig + " are not sorted at position " +
                                   std::to_string(pos));
    }
    run->lastPos = start;
    run->end = next;
    ++run->records;
    run->index->add(start, static_cast<uint32_t>(end), next);
    at = next;
  }
  if (run) run->index->finish();
  if (inHeader) {
    if (columns < 8) invalidPartialFile(path, "its header does not end with the column line");
    layout.headerEnd = at;
  }
  layout.dataEnd = at;
  if (counted >= 0) {
    int64_t records = 0;
    for (const PartialLayout::Span& sp : layout.spans) records += sp.records;
    if (records != counted) invalidPartialFile(path, partRecordsCountRefusal(records, counted, "records"));
  }
  // Its "#FGQB" lines carry the bands open at its shards' edges: a part
  // without them merges with those bands cut where they met the next part.
  if (countedBlocks >= 0 && int64_t(layout.blocks.size()) != countedBlocks)
    invalidPartialFile(path, partRecordsCountRefusal(int64_t(layout.blocks.size()), countedBlocks,
                                                     "\"#FGQB\" lines", runAgainWay_ ? runAgainWay_(path) : ""));

  // The index against what the file holds. Two offsets may name one place
  // of a BGZF file: the end of a block and the start of the next (the form
  // other indexers write); the byte read from each tells.
  auto canonical = [&](int64_t offset) {
    char c;
    if (in->seek(offset, SEEK_SET) < 0) return int64_t(-1);
    return in->read(&c, 1) == 1 ? in->seek(0, SEEK_CUR) : INT64_MAX;
  };
  auto samePlace = [&](int64_t a, int64_t b) { return a == b || (a >= 0 && b >= 0 && canonical(a) == canonical(b)); };
  // Whether offset is at, or at the start (before) or the end (after) of,
  // one of the runs of block lines that end (before) or begin (after) at
  // the records' edge.
  auto acrossBlocks = [&](int64_t offset, int64_t edge, bool before) {
    if (samePlace(offset, edge)) return true;
    const std::vector<int64_t>& from = before ? layout.blockEnds : layout.blocks;
    const std::vector<int64_t>& to = before ? layout.blocks : layout.blockEnds;
    // Both lists are in file order.
    auto k = std::lower_bound(from.begin(), from.end(), edge);
    if (k != from.end() && *k != edge) k = from.end();
    for (size_t j = size_t(k - from.begin()); j < from.size(); before ? --j : ++j) {
      if (samePlace(offset, to[j])) return true;
      if (before ? j == 0 || layout.blockEnds[j - 1] != layout.blocks[j]
                 : j + 1 == from.size() || layout.blocks[j + 1] != layout.blockEnds[j])
        break;
    }
    return false;
  };
  std::map<std::string, const PartialLayout::Span*> byContig;
  for (const PartialLayout::Span& sp : layout.spans) byContig[sp.contig] = &sp;
  std::set<int64_t> lineStarts(layout.blocks.begin(), layout.blocks.end());
  lineStarts.insert(layout.headerEnd);
  lineStarts.insert(layout.dataEnd);
  for (const PartialLayout::Span& sp : layout.spans) {
    lineStarts.insert(sp.begin);
    lineStarts.insert(sp.end);
  }
  // Whether offset names the place of a line start. The places of all of
  // them are read once, when an offset is none of them to the byte: one
  // read each, not one per contig.
  std::set<int64_t> lineStartPlaces;
  auto atLineStart = [&](int64_t offset) {
    if (lineStarts.count(offset)) return true;
    if (offset < 0) return false;
    if (lineStartPlaces.empty())
      for (int64_t at : lineStarts) lineStartPlaces.insert(canonical(at));
    return lineStartPlaces.count(canonical(offset)) > 0;
  };
  size_t nextSpan = 0;
  for (const Contig& c : idx.contigs()) {
    GenomeIndex::ContigIndex* m = idx.getContigIndex(c.name);
    struct Release {
      GenomeIndex& idx;
      GenomeIndex::ContigIndex* m;
      ~Release() { idx.releaseContigIndex(m); }
    } release{idx, m};
    auto it = byContig.find(c.name);
    if (it == byContig.end()) {
      if (!m) continue;
      if (m->count != 0)
        partIndexMisfit(path, std::string("its index lists records of contig ") + c.name + " that it does not hold");
      // An index without records may still mark a place (where blocks of the
      // contig are read): a line start of the data section.
      if (m->endOffset >= m->startOffset &&
          (!samePlace(m->startOffset, m->endOffset) || !atLineStart(m->endOffset)))
        partIndexMisfit(path, std::string("its index puts contig ") + c.name + " at offset " +
                                  offsetText(m->endOffset) + ", not a line of the file");
      continue;
    }
    const PartialLayout::Span& sp = *it->second;
    if (!m) partIndexMisfit(path, "its index does not list contig " + sp.contig);
    if (nextSpan >= layout.spans.size() || &layout.spans[nextSpan] != &sp)
      partIndexMisfit(path, "its contigs are not in the order of its index (contig " + sp.contig + ")");
    ++nextSpan;
    auto* linear = dynamic_cast<const LinearIndex::LinearChrIndex*>(m);
    if (!acrossBlocks(m->startOffset, sp.begin, true) || !acrossBlocks(m->endOffset, sp.end, false) || m->count <= 0 ||
        (linear && m->count != sp.records))
      partIndexMisfit(path, "its index puts the records of contig " + sp.contig + " at offsets " +
                                offsetText(m->startOffset) + " to " + offsetText(m->endOffset) + ", they lie at " +
                                offsetText(sp.begin) + " to " + offsetText(sp.end));
  }
  if (nextSpan != layout.spans.size())
    partIndexMisfit(path, "its index does not list contig " + layout.spans[nextSpan].contig);
  return layout;
}

void VCFWriter::copyLines(IOHandle* src, const GenomeIndex::ContigIndex& tci) {
  const char* path = source_.c_str();
  if (src->seek(tci.startOffset, SEEK_SET) < 0)
    throw std::runtime_error(formatError("%s: Failed to read file %s, %s\n", name_.c_str(), path, src->strerror()));
  LineHead line;
  std::string whole;
  // Another indexer's end of the records may name the start of what follows
  // them: a line of another contig, or a block line, ends them too.
  while (src->seek(0, SEEK_CUR) < tci.endOffset && readLineHead(src, line, path, name_, &whole)) {
    if (!line.complete) invalidPartialFile(path, "the last line is cut off");
    const RecordFields f = readRecordFields(line.head);
    if (f.pos == 0 || line.head.compare(0, f.length[0], tci.name) != 0 || f.length[0] != tci.name.size()) break;
    whole += '\n';
    if (output_->write(whole.data(), whole.size()) != static_cast<int64_t>(whole.size()))
      throwFileFailure(
          output_.get(), path_,
          formatError("%s: Failed to write to file %s, %s\n", name_.c_str(), path_.c_str(), output_->strerror()));
    indexRecord(static_cast<uint32_t>(f.pos - 1), f.end);
  }
}

namespace {

// Where records lie, 1-based: "chr1:100-250", or "chr1:100" for one place.
std::string stretchText(const std::string& contig, uint32_t first, uint32_t last) {
  std::string text = contig + ":" + std::to_string(uint64_t(first) + 1);
  return first == last ? text : text + "-" + std::to_string(uint64_t(last) + 1);
}

}  // namespace

// A partial file continues the output: what it brings must follow what the
// output holds in genome order. Parts of one job whose shards interleave (one
// holds chr1 and chr3, another chr2) join in order only when one of them
// holds nothing where the other's shards lie between its own.
std::vector<std::pair<int64_t, VCFWriter::Stretch>> VCFWriter::recordStretches(const char* path,
                                                                              const PartialLayout& layout) const {
  std::vector<std::pair<int64_t, Stretch>> items;
  for (const PartialLayout::Span& sp : layout.spans) items.push_back({sp.begin, {path, sp.contig, sp.firstPos, sp.lastPos}});
  return items;
}

void VCFWriter::checkGenomeOrder(const char* path, std::vector<std::pair<int64_t, Stretch>> items,
                                 const PartialLayout& layout) {
  std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Stretch> incoming;
  for (auto& item : items) {
    Stretch& s = item.second;
    if (!incoming.empty() && incoming.back().contig == s.contig) {
      incoming.back().first = std::min(incoming.back().first, s.first);
      incoming.back().last = std::max(incoming.back().last, s.last);
    } else {
      incoming.push_back(std::move(s));
    }
  }

  std::map<std::string, size_t> rank;
  for (const std::string& c : layout.contigOrder) rank.emplace(c, rank.size());
  // Whether a lies before b in the genome (contigs the header does not list
  // cannot be told apart: taken as in order).
  auto before = [&](const Stretch& a, const Stretch& b) {
    if (a.contig == b.contig) return a.last <= b.first;
    auto ra = rank.find(a.contig), rb = rank.find(b.contig);
    return ra == rank.end() || rb == rank.end() || ra->second < rb->second;
  };
  // Whether a begins before b does.
  auto startsBefore = [&](const Stretch& a, const Stretch& b) {
    if (a.contig == b.contig) return a.first < b.first;
    auto ra = rank.find(a.contig), rb = rank.find(b.contig);
    return ra != rank.end() && rb != rank.end() && ra->second < rb->second;
  };
  for (const Stretch& s : incoming) {
    if (merged_.empty()) break;
    const Stretch& tail = merged_.back();
    const bool finished = s.contig != tail.contig && mergedContigs_.count(s.contig) != 0;
    if (before(tail, s) && !finished) continue;
    // The first of the merged stretches that s would have to come before,
    // and whether that part also holds one before s or this one after it.
    const Stretch* later = &tail;
    for (const Stretch& t : merged_) {
      if (!before(t, s) || (t.contig == s.contig && t.last > s.first)) {
        later = &t;
        break;
      }
    }
    const std::string& other = later->path;
    const Stretch* earliest = nullptr;
    for (const Stretch& t : merged_)
      if (t.path == other) {
        earliest = &t;
        break;
      }
    const Stretch* after = nullptr;
    for (const Stretch& u : incoming)
      if (&u != &s && before(*later, u)) {
        after = &u;
        break;
      }
    const std::string here = stretchText(s.contig, s.first, s.last);
    const std::string there = stretchText(later->contig, later->first, later->last);
    std::string why = "parts must be given in genome order: ";
    if (earliest && startsBefore(*earliest, s)) {
      const bool one = earliest == later;
      why += other + " (" + (one ? stretchText(later->contig, later->first, later->first)
                                  : stretchText(earliest->contig, earliest->first, earliest->last)) +
             ") before " + path + " (" + here + ") before " + other + " (" +
             (one ? stretchText(later->contig, later->last, later->last) : there) + ")";
    } else if (s.contig == later->contig && later->last < s.last) {
      why += std::string(path) + " (" + stretchText(s.contig, s.first, s.first) + ") before " + other + " (" + there +
             ") before " + path + " (" + stretchText(s.contig, s.last, s.last) + ")";
    } else if (after) {
      why += std::string(path) + " (" + here + ") before " + other + " (" + there + ") before " + path + " (" +
             stretchText(after->contig, after->first, after->last) + ")";
    } else {
      why += std::string(path) + " (" + here + ") before " + other + " (" + there + ")";
      invalidPartialFile(path, why);
    }
    const std::string way = interleavedWay_ ? interleavedWay_() : std::string();
    invalidPartialFile(path, why + ": the shards of the two parts interleave, so no order of them merges them; " +
                                 (way.empty() ? "give each part's run shards that follow one another in the genome"
                                              : way));
  }
  for (const Stretch& s : incoming) mergedContigs_.insert(s.contig);
  merged_.insert(merged_.end(), incoming.begin(), incoming.end());
}

std::unique_ptr<GenomeIndex> VCFWriter::loadPartIndex(const char* path) {
  std::unique_ptr<GenomeIndex> idx = index_->create();
  auto exists = [&](const char* suffix) { return access((std::string(path) + suffix).c_str(), F_OK) == 0; };
  // A compressed part with a record past what a .tbi holds has no index
  // that places it (its writer made none), and none can be made.
  auto refuseIfPastTbi = [&]() {
    const std::string past = hasGzExtension(path) ? firstRecordPastTbiReach(path) : std::string();
    if (past.empty()) return;
    invalidPartialFile(path, "its record at " + past + " reaches past position " +
                                 std::to_string(binning::kPositionEnd) +
                                 ", the last a .tbi index holds, so it has no index a merge reads; write it again "
                                 "under a name without .gz (" + std::string(path, std::strlen(path) - 3) +
                                 "), whose .idx index holds any position, and merge that");
  };
  if (!isRemotePath(path) && !exists(idx->suffix())) {
    std::unique_ptr<GenomeIndex> other = newGenomeIndex(path, GenomeIndex::Param());
    if (exists(other->suffix())) {
      idx = std::move(other);
    } else if (access(path, F_OK) == 0) {
      refuseIfPastTbi();
      invalidPartialFile(path, std::string("it has no index (neither ") + path + ".tbi nor " + path +
                                   ".idx; a part written to standard output gets none): " +
                                   (hasGzExtension(path) ? "index it with tabix -p vcf " + shellWord(path)
                                                         : vcfIndexAdvice(path)));
    }
  }
  if (!idx->load(path)) {
    if (std::strcmp(idx->suffix(), ".tbi") == 0) refuseIfPastTbi();
    throw std::runtime_error(formatError("%s: Failed to load index for file %s: %s\n", name_.c_str(), path,
                                         vcfIndexLoadFailure(path, idx->suffix(), std::string()).c_str()));
  }
  return idx;
}

std::unique_ptr<IOHandle> VCFWriter::openPart(const char* path) {
  std::unique_ptr<IOHandle> in =
      hasGzExtension(path) == (bgzfOutput_ != nullptr) ? output_->open(path, "r") : openBgzfOrPlain(path, "r");
  if (!in)
    throwFileFailure(path, errno,
                     formatError("%s: Failed to open file %s, %s\n", name_.c_str(), path, std::strerror(errno)));
  return in;
}

int64_t VCFWriter::checkPart(const char* path) {
  std::unique_ptr<GenomeIndex> idx = loadPartIndex(path);
  std::unique_ptr<IOHandle> in = openPart(path);
  PartialLayout layout = checkPartialFile(in.get(), *idx, path);
  int64_t records = 0;
  for (const PartialLayout::Span& sp : layout.spans) records += sp.records;
  checked_[path] = std::move(layout);
  return records;
}

VCFWriter::PartialLayout VCFWriter::partialLayout(IOHandle* in, GenomeIndex& idx, const char* path) {
  auto it = checked_.find(path);
  if (it == checked_.end()) return checkPartialFile(in, idx, path);
  PartialLayout layout = std::move(it->second);
  checked_.erase(it);
  return layout;
}

void VCFWriter::mergePart(const char* path) {
  std::unique_ptr<GenomeIndex> idx = loadPartIndex(path);
  if (idx->total() != 0) {
    std::unique_ptr<IOHandle> in = openPart(path);
    const PartialLayout layout = partialLayout(in.get(), *idx, path);
    checkGenomeOrder(path, recordStretches(path, layout), layout);
  }
  merge(path);
}

void VCFWriter::merge(const char* path) {
  MergingFile merging(this, path);
  std::unique_ptr<GenomeIndex> idx = loadPartIndex(path);
  bool outputEmpty = outputOffset() == 0;
  if (idx->total() == 0 && !outputEmpty) return;
  if (idx->total() != 0 && noRecordsYet() && sameIndexKind(*idx)) {
    // The output takes the index kind of the first file that brings records.
    std::unique_ptr<GenomeIndex> replacement = idx->create();
    if (!index_->contigs().empty()) replacement->setContigs(index_->contigs());
    current_.reset();
    ownIndex_ = std::move(replacement);
    index_ = ownIndex_.get();
  }
  std::unique_ptr<IOHandle> in = openPart(path);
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
    settlePendingEntries();
    parallel_ = nullptr;
    if (!temporary_) merge(nullptr, template_);
    if (output_->close() < 0)
      throwFileFailure(
          output_.get(), path_,
          formatError("%s: Failed to close output file %s, %s\n", name_.c_str(), path_.c_str(), output_->strerror()));
    output_.reset();
    bgzfOutput_ = nullptr;
    if (countAt_ >= 0 && !temporary_) writePartRecords();
    countAt_ = -1;
  }
  if (temporary_) return;
  if (ownIndex_) {
    if (!ownIndex_->save(path_.c_str()))
      throw std::runtime_error(formatError("%s: failed to save index for file %s\n", name_.c_str(), path_.c_str()));
    ownIndex_.reset();
    index_ = nullptr;
  }
}

void VcfLineWriter::write(int32_t contig, const std::string& line, uint32_t start, uint32_t end) {
  if (contig != current_) {
    endContig();
    current_ = contig;
    writer_->beginContig(contigs_[static_cast<size_t>(contig)].name);
  }
  IOHandle* out = writer_->output();
  if (out->write(line.data(), line.size()) != static_cast<int64_t>(line.size()))
    throwFileFailure(out, writer_->path(),
                     formatError("%s: Failed to write to file %s: %s\n", writer_->name().c_str(),
                                 writer_->path().c_str(), out->strerror()));
  writer_->indexRecord(start, end);
}

void VcfLineWriter::endContig() {
  if (current_ < 0) return;
  VCFWriter::Result r;
  writer_->endContig(&r);
  writer_->index()->addContigIndex(std::move(r.contigIndex));
}

void VcfLineWriter::finish() {
  endContig();
  current_ = -1;
}

void declareVcfOutput(const std::string& owner, const std::string& path) {
  OutputFiles& files = OutputFiles::run();
  files.declare(owner, path);
  files.declareIndex(owner, path + ".tbi", path);
  files.declareIndex(owner, path + ".idx", path);
}

void addVcfIndexTemporaries(const std::string& owner, const std::string& path) {
  OutputFiles& files = OutputFiles::run();
  for (const char* index : {".tbi", ".idx"}) files.addTemporaryOrFail(owner, path + index);
}

void indexVcfFile(const char* in, const char* out, FILE* file) {
  GenomeIndex::Param param;
  param.preset = "vcf";
  std::unique_ptr<IOHandle> input, output;
  std::unique_ptr<GenomeIndex> index;
  const char* target = out ? out : in;
  if (out) {
    output = openBgzfOrPlain(out, "w");
    if (!output) throwFileFailure(out, errno, formatError("Failed to create file %s, %s\n", out, std::strerror(errno)));
    // The index kind follows the new file's name; indexes of an earlier file
    // of that name are stale.
    OutputFiles::run().remove(std::string(out) + ".idx");
    OutputFiles::run().remove(std::string(out) + ".tbi");
    if (hasGzExtension(out))
      index = std::make_unique<Tabix>(param);
    else
      index = std::make_unique<LinearIndex>(param);
    if (file || std::strcmp(in, "-") == 0) {
      // The descriptor stays the caller's: the handle gets its own copy.
      int fd = dup(file ? fileno(file) : 0);
      if (fd < 0) throwFileFailure(in, errno, formatError("Failed to open file %s, %s\n", in, std::strerror(errno)));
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
  std::string headerText, line;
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
    line.assign(buf, static_cast<size_t>(n));
    // The rest of a long line: a record's REF and END may lie past its
    // first piece.
    while (!complete) {
      char rest[1024];
      int64_t m = input->read_until(rest, sizeof rest - 1, '\n');
      if (m < 0) throw std::runtime_error(formatError("Failed to read from file %s, %s\n", in, input->strerror()));
      if (m == 0) throw std::runtime_error(formatError("Truncated file %s\n", in));
      if (output) output->write(rest, static_cast<size_t>(m));
      line.append(rest, static_cast<size_t>(m));
      complete = rest[m - 1] == '\n';
    }
    int64_t offset = where->seek(0, SEEK_CUR);
    if (line[0] == '#') {
      headerText += line;
      lineStart = offset;
      continue;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::vector<char*> f;
    char* q = &line[0];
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
        throw std::runtime_error(formatError("Input file %s is not sorted at line %d (%s:%d)\n", in, lineNo,
                                             printableText(f[0]).c_str(), static_cast<int>(pos)));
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
        throw std::runtime_error(formatError("Input file %s is not sorted at line %d (%s:%d)\n", in, lineNo,
                                             printableText(f[0]).c_str(), static_cast<int>(start + 1)));
      current->add(start, end, offset);
    }
    lineStart = offset;
  }
  if (current) {
    current->finish();
    index->addContigIndex(std::move(current));
  }
  if (output && output->close() < 0)
    throwFileFailure(output.get(), out, formatError("Failed to write to file %s, %s\n", out, output->strerror()));
  if (!index->save(target)) throw std::runtime_error(errorText("Failed to save index"));
}
