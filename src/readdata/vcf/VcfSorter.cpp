/*
 * Sorts VCF-like text by external merge sort and merges files that are already sorted. Both jobs
 * share parseRecordLine, which turns a line into a sort key and an index span, and mergeInOrder, a
 * heap merge fed by an advance callback that differs between text inputs and binary runs. The
 * sorter only looks up the contig while lines are added; full parsing waits until finish, where
 * mergeGroup rewrites chunks as runs, merges them and waits for its turn at the shared writer.
 * That turn counter and its mutex keep groups in contig order however the pool schedules them.
 */
#include "readdata/vcf/VcfSorter.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <numeric>
#include <queue>
#include <stdexcept>

#include "base/EnvSetting.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/IndexBounds.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// The position column: leading white space and a sign accepted, digits up to
// the first other character, 32 bits.
int32_t parsePosition(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  // The increment happens inside the comparison: the sign is read, stepped over, and only a minus
  // sets the flag.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  // Unsigned arithmetic makes too many digits wrap modulo 2^32 instead of being undefined:
  // "4294967297" gives 1. Text without digits gives 0.
  uint32_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint32_t>(*p - '0');
  return static_cast<int32_t>(negative ? 0u - v : v);
}

// One data line's place in record order and its index span. False when the
// line lacks the tabs after its first three columns.
struct Parsed {
  // Index in the contig list, which is also the first sort key; -1 marks a contig the list lacks.
  int32_t contig = -1;
  int32_t pos = 0;
  // Zero-based and half-open: position 100 with a REF of "ACG" gives start 99 and end 102.
  uint32_t start = 0, end = 0;
};

// Works on the line in place with memchr, copying only the contig name for the lookup. An unknown
// contig is not a failure here: the result is true with contig -1, and the caller decides what to
// do with the line.
bool parseRecordLine(const char* line, size_t length, const std::map<std::string, int32_t>& contigs, SpanRule rule,
                     Parsed& out) {
  const char* stop = line + length;
  const char* t1 = static_cast<const char*>(std::memchr(line, '\t', length));
  if (!t1) return false;
  auto it = contigs.find(std::string(line, static_cast<size_t>(t1 - line)));
  out.contig = it == contigs.end() ? -1 : it->second;
  const char* t2 = static_cast<const char*>(std::memchr(t1 + 1, '\t', static_cast<size_t>(stop - t1 - 1)));
  if (!t2) return false;
  const char* t3 = static_cast<const char*>(std::memchr(t2 + 1, '\t', static_cast<size_t>(stop - t2 - 1)));
  if (!t3) return false;
  out.pos = parsePosition(t1 + 1);
  // A position of 0 or below is clamped to start 0, so the subtraction cannot wrap to a huge
  // unsigned value; pos itself keeps the original number for sorting.
  out.start = out.pos > 0 ? static_cast<uint32_t>(out.pos - 1) : 0;
  if (rule == SpanRule::kThirdColumn) {
    // The distance between the tabs less one is the length of the third column: tabs at offsets 8
    // and 13 enclose 4 characters.
    out.end = out.start + static_cast<uint32_t>(t3 - t2 - 1);
  } else {
    // REF (fourth column), or INFO END (eighth) when present.
    const char* ref = t3 + 1;
    const char* refEnd = ref;
    while (refEnd < stop && *refEnd != '\t' && *refEnd != '\n' && *refEnd != '\r') ++refEnd;
    out.end = out.start + static_cast<uint32_t>(refEnd - ref);
    // p stands on the tab that ends REF. Three steps (col 4, 5, 6) move it to the tabs ending
    // columns five, six and seven, so p + 1 is then the start of INFO. A line with fewer columns
    // leaves p at stop and keeps the REF span.
    const char* p = refEnd;
    for (int col = 4; col < 7 && p < stop && *p == '\t'; ++col) {
      p = static_cast<const char*>(std::memchr(p + 1, '\t', static_cast<size_t>(stop - p - 1)));
      if (!p) p = stop;
    }
    if (p < stop && *p == '\t') {
      const char* info = p + 1;
      const char* infoEnd = info;
      while (infoEnd < stop && *infoEnd != '\t' && *infoEnd != '\n') ++infoEnd;
      // q only ever stands at the start of an INFO entry, so "CIEND=0,5" is not taken for END. In
      // "SVTYPE=DEL;END=500" the second entry matches and the number stops at the first non-digit.
      for (const char* q = info; q < infoEnd;) {
        if (infoEnd - q > 4 && std::strncmp(q, "END=", 4) == 0) {
          // END is a 1-based inclusive position, which equals the 0-based exclusive end, so no
          // correction is needed: position 100 with END=500 spans 99 to 500.
          out.end = static_cast<uint32_t>(std::strtoul(q + 4, nullptr, 10));
          break;
        }
        const char* semi = static_cast<const char*>(std::memchr(q, ';', static_cast<size_t>(infoEnd - q)));
        if (!semi) break;
        q = semi + 1;
      }
    }
  }
  // Keeps each span at least one base long, also for an empty column or an END before the
  // position: start 99 with END=50 becomes 99 to 100.
  if (out.end <= out.start) out.end = out.start + 1;
  return true;
}

std::map<std::string, int32_t> contigMapOf(const std::vector<Contig>& contigs) {
  std::map<std::string, int32_t> m;
  // The index in the list is the sort rank. Of two contigs with the same name, the later index
  // wins.
  for (size_t i = 0; i < contigs.size(); ++i) m[contigs[i].name] = static_cast<int32_t>(i);
  return m;
}

void reportDropped(const std::string& name, int64_t dropped) {
  if (dropped > 0)
    std::fprintf(stderr, "%s: Warning: %ld lines of contigs not in the contig list were left out\n", name.c_str(),
                 static_cast<long>(dropped));
}

// One input of a merge, at its current record.
struct MergeInput {
  std::unique_ptr<IOHandle> handle;
  std::string path;
  std::string line;
  // Key and span of line; advance must replace both together, since the heap compares them and the
  // writer indexes by them.
  Parsed rec;
  bool done = false;
  // The order check of mergeImpl uses these two; -1 lies below each listed contig, so the first
  // record passes.
  int32_t prevContig = -1;
  int32_t prevPos = 0;
};

using MergeInputs = std::vector<std::unique_ptr<MergeInput>>;

// Opens all inputs at once, so a merge holds one descriptor per path. The caller chooses the
// opener: user files may be BGZF, while the sorter's runs go through openIOHandle. If one fails to
// open, those already opened are released with the vector.
MergeInputs openMergeInputs(const std::string& name, const std::vector<std::string>& paths,
                            std::unique_ptr<IOHandle> (*open)(const char*, const char*)) {
  MergeInputs inputs;
  for (const std::string& p : paths) {
    auto in = std::make_unique<MergeInput>();
    in->path = p;
    in->handle = open(p.c_str(), "r");
    if (!in->handle)
      throwFileFailure(p, errno,
                       formatError("%s: Cannot not open file %s, %s", name.c_str(), p.c_str(), std::strerror(errno)));
    inputs.push_back(std::move(in));
  }
  return inputs;
}

// Hands emit the inputs' records in record order. advance(input) moves an
// input to its next record or sets done; the inputs start before their first.
template <class Advance, class Emit>
void mergeInOrder(const MergeInputs& inputs, Advance advance, Emit emit) {
  // priority_queue puts the largest element on top, so the comparison is reversed to bring out the
  // earliest record. The keys must agree with the sort in mergeGroup, or runs sorted there would
  // be merged out of order.
  auto later = [](const MergeInput* a, const MergeInput* b) {
    if (a->rec.contig != b->rec.contig) return a->rec.contig > b->rec.contig;
    if (a->rec.pos != b->rec.pos) return a->rec.pos > b->rec.pos;
    return a->line > b->line;
  };
  std::priority_queue<MergeInput*, std::vector<MergeInput*>, decltype(later)> queue(later);
  for (const auto& in : inputs) {
    // Loads the first record of each input; an input without records never enters the queue.
    advance(*in);
    if (!in->done) queue.push(in.get());
  }
  while (!queue.empty()) {
    // The input is taken out before it advances, because changing the keys of an element inside
    // the heap would break its order. It is emitted first because advance overwrites its line and
    // span.
    MergeInput* top = queue.top();
    queue.pop();
    emit(*top);
    advance(*top);
    if (!top->done) queue.push(top);
  }
}

// Appends the inputs' records, merged, to the output of writer (its index
// given contigs, no contig index open), each indexed over its span.
template <class Advance>
void appendMerged(VCFWriter* writer, const std::vector<Contig>& contigs, const MergeInputs& inputs, Advance advance) {
  VcfLineWriter lines(writer, contigs);
  mergeInOrder(inputs, advance,
               [&](const MergeInput& in) { lines.write(in.rec.contig, in.line, in.rec.start, in.rec.end); });
  lines.finish();
}

// Writes the inputs' records, merged, to output with its index.
template <class Advance>
void writeMerged(const std::string& name, const std::vector<Contig>& contigs, const MergeInputs& inputs,
                 const std::string& output, VCFHeader header, bool raw, Advance advance) {
  GenomeIndex::Param param;
  param.raw = raw;
  VCFWriter writer(name, param);
  writer.open(output.c_str());
  writer.index()->setContigs(contigs);
  writer.writeHeader(&header);
  appendMerged(&writer, contigs, inputs, advance);
  writer.close();
}

// The order of each input is verified while it is being merged, so an unsorted file is found only
// after part of the output has been written.
void mergeImpl(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& paths,
               const std::string& output, const VCFHeader* header, SpanRule span) {
  auto map = contigMapOf(contigs);
  size_t maxLen = vcfMaxLen();
  MergeInputs inputs = openMergeInputs(name, paths, openBgzfOrPlain);
  int64_t dropped = 0;
  auto advance = [&](MergeInput& in) {
    bool tooLong;
    for (;;) {
      if (!readTextLine(in.handle.get(), in.line, maxLen, tooLong)) {
        if (in.handle->error())
          throw std::runtime_error(formatError("%s: %s: %s", name.c_str(), in.handle->strerror(), in.path.c_str()));
        in.done = true;
        return;
      }
      if (in.line[0] == '#') continue;
      if (tooLong || !parseRecordLine(in.line.data(), in.line.size(), map, span, in.rec))
        throw std::runtime_error(formatError("%s: %s is corrupted", name.c_str(), in.path.c_str()));
      // Dropped before the order check, so lines of unlisted contigs may stand anywhere in an
      // input without making it count as unsorted.
      if (in.rec.contig < 0) {
        ++dropped;
        continue;
      }
      // Only contig and position are checked. Lines at the same position may come in any text
      // order within one input; the text decides only between the current lines of different
      // inputs.
      if (in.rec.contig < in.prevContig || (in.rec.contig == in.prevContig && in.rec.pos < in.prevPos))
        throw std::runtime_error(formatError("%s: %s is not sorted at %s:%d", name.c_str(), in.path.c_str(),
                                             contigs[static_cast<size_t>(in.rec.contig)].name, in.rec.pos));
      in.prevContig = in.rec.contig;
      in.prevPos = in.rec.pos;
      return;
    }
  };
  // A header taken from the first input is read through a separate handle, so the handle being
  // merged still starts at its own beginning and skips the '#' lines itself.
  VCFHeader h;
  if (header)
    h = *header;
  else if (!paths.empty())
    readVcfHeaderFile(paths[0].c_str(), h);
  writeMerged(name, contigs, inputs, output, std::move(h), false, advance);
  reportDropped(name, dropped);
}

// A sorted run of the sorter: each line behind its place in record order and
// its index span, so that no merge of runs parses a line again. Runs are the
// sorter's own temporary files, read back by the process that wrote them.
struct RunHead {
  int32_t contig;
  int32_t pos;
  uint32_t start;
  uint32_t end;
  // advanceRun relies on this to know how much to read, as a run has no separators: head, line,
  // head, line.
  uint64_t length;  // of the line that follows, newline included
};

// Writes a run; throws naming the file (FileRefused where the system
// refuses it room or a descriptor).
class RunWriter {
 public:
  RunWriter(const std::string& name, const std::string& path) : name_(name), path_(path) {
    out_ = openIOHandle(path.c_str(), "w");
    if (!out_)
      throwFileFailure(path, errno,
                       formatError("%s: Cannot not open file %s, %s", name.c_str(), path.c_str(), std::strerror(errno)));
  }
  void write(const Parsed& rec, const char* line, size_t length) {
    // The struct is written as raw bytes in the layout of this process, which is enough because
    // the same process reads it back.
    const RunHead head{rec.contig, rec.pos, rec.start, rec.end, length};
    if (out_->write(&head, sizeof head) != static_cast<int64_t>(sizeof head) ||
        out_->write(line, length) != static_cast<int64_t>(length))
      throwFileFailure(path_, out_->systemError(),
                       formatError("%s: Failed to write to file %s: %s\n", name_.c_str(), path_.c_str(), out_->strerror()));
    // Counts the head too, so this is the size of the run's file; mergeGroup uses it to pick the
    // smallest runs.
    bytes_ += static_cast<int64_t>(sizeof head + length);
    ++lines_;
  }
  // Must be called before the run is read back: it reports failures that surface only when the
  // file is closed.
  void close() {
    if (out_->close() != 0)
      throwFileFailure(path_, out_->systemError(),
                       formatError("%s: Failed to close file %s: %s\n", name_.c_str(), path_.c_str(), out_->strerror()));
  }
  int64_t bytes() const { return bytes_; }
  int64_t lines() const { return lines_; }

 private:
  std::string name_;
  std::string path_;
  std::unique_ptr<IOHandle> out_;
  int64_t bytes_ = 0;
  int64_t lines_ = 0;
};

// Moves a run to its next record. A short or oversized record is a damaged
// file: refused as a corrupted one.
void advanceRun(const std::string& name, MergeInput& in) {
  RunHead head;
  const int64_t n = in.handle->read(&head, sizeof head);
  if (n == 0) {
    in.done = true;
    return;
  }
  // The length is checked before the resize, so that a damaged head cannot ask for an enormous
  // buffer.
  if (n == static_cast<int64_t>(sizeof head) && head.length > 0 && head.length <= vcfMaxLen()) {
    in.line.resize(head.length);
    if (in.handle->read(&in.line[0], head.length) == static_cast<int64_t>(head.length)) {
      in.rec.contig = head.contig;
      in.rec.pos = head.pos;
      in.rec.start = head.start;
      in.rec.end = head.end;
      return;
    }
  }
  if (in.handle->error())
    throw std::runtime_error(formatError("%s: %s: %s", name.c_str(), in.handle->strerror(), in.path.c_str()));
  throw std::runtime_error(formatError("%s: %s is corrupted", name.c_str(), in.path.c_str()));
}

}  // namespace

size_t readVcfMaxLen(const char* text) {
  return static_cast<size_t>(byteSizeOrDefaultSetting("VCF_MAX_LEN", text, 0x100000, int64_t{1} << 40));
}

size_t vcfMaxLen() {
  // The environment is read once, at the first call, and later changes have no effect. If the
  // value is refused, the exception leaves the static unset and the next call tries again.
  static const size_t value = readVcfMaxLen(std::getenv("VCF_MAX_LEN"));
  return value;
}

void readVcfHeaderFile(const char* path, VCFHeader& header) {
  auto in = openBgzfOrPlain(path, "r");
  if (!in) throw std::runtime_error(formatError("Failed to open file %s: %s", path, std::strerror(errno)));
  std::string first;
  header.read(in.get(), &first);
  if (in->error()) throw std::runtime_error(formatError("Failed to read file %s: %s", path, in->strerror()));
}

void mergeSortedVcfFiles(const std::string& name, const std::vector<Contig>& contigs,
                         const std::vector<std::string>& paths, const std::string& output, const VCFHeader* header,
                         SpanRule span) {
  mergeImpl(name, contigs, paths, output, header, span);
}

// ---- VcfSorter ----

VcfSorter::VcfSorter(const std::string& name, const std::vector<Contig>* contigs, const std::string& output,
                     int linesPerChunk, int groupCount)
    : name_(name), contigs_(contigs), output_(output), linesPerChunk_(std::max(1, linesPerChunk)) {
  // Called only for its exception, so that a bad setting stops the run before lines are collected.
  vcfMaxLen();
  int n = static_cast<int>(contigs->size());
  int g = std::max(1, groupCount);
  chunks_.resize(static_cast<size_t>(g));
  // With 10 contigs and 4 groups, q and r are both 2, giving group sizes 3, 3, 2, 2. With fewer
  // contigs than groups, the last groups stay empty. Groups hold consecutive contigs, so appending
  // them in order gives contig order.
  int q = n / g, r = n % g;
  for (int grp = 0, c = 0; grp < g; ++grp)
    for (int k = 0; k < q + (grp < r ? 1 : 0); ++k, ++c) groupOf_.push_back(grp);
  contigIndex_ = contigMapOf(*contigs);
}

VcfSorter::~VcfSorter() {
  try {
    // A sorter destroyed without finish still writes its output, but errors are swallowed because
    // a destructor must not throw. Call finish explicitly to learn of a failure. A finish that
    // already failed is not repeated, since it sets finished_ at its start.
    if (!finished_) finish();
  } catch (const std::exception&) {
  }
  for (auto& group : chunks_)
    for (Chunk& c : group)
      if (c.stream) std::fclose(c.stream);
}

void VcfSorter::setHeader(const VCFHeader& header) { header_ = std::make_unique<VCFHeader>(header); }

std::string VcfSorter::tempName(const std::string& suffix) const {
  const bool gz = hasGzExtension(suffix);
  // The ".gz" is cut off here and put back after the random part, so the name still ends in it:
  // "_tmp_3.gz" becomes "..._tmp_3_XXXXXX.gz". makeTemporary is told of those 3 trailing
  // characters.
  const std::string middle = gz ? suffix.substr(0, suffix.size() - 3) : suffix;
  std::string stem;
  if (!tempDir_.empty()) {
    const size_t slash = output_.rfind('/');
    stem = tempDir_ + "/" + (slash == std::string::npos ? output_ : output_.substr(slash + 1)) + middle;
  } else {
    stem = OutputFiles::run().temporaryNamedAfter(output_, middle);
  }
  const std::string pattern = stem + "_XXXXXX" + (gz ? ".gz" : "");
  // makeTemporary needs a writable, null-terminated buffer, from which the final name is then
  // read.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int err = OutputFiles::run().makeTemporary(buf.data(), gz ? 3 : 0);
  if (err == ECANCELED)
    throw std::runtime_error(formatError("%s: the run has failed; no temporary file is made", name_.c_str()));
  if (err != 0)
    throwFileFailure(
        pattern, err,
        formatError("%s: Cannot not open file %s, %s", name_.c_str(), pattern.c_str(), std::strerror(err)));
  return std::string(buf.data());
}

// Routes a line to the open chunk of its contig's group. Empty lines, '#' lines and lines without
// a tab are skipped without being counted; only unlisted contigs add to dropped_. The remaining
// columns are not looked at, so a malformed line is reported by finish, not here.
void VcfSorter::addLine(const char* line, size_t length) {
  if (length == 0 || line[0] == '#') return;
  const char* tab = static_cast<const char*>(std::memchr(line, '\t', length));
  if (!tab) return;
  auto it = contigIndex_.find(std::string(line, static_cast<size_t>(tab - line)));
  if (it == contigIndex_.end()) {
    ++dropped_;
    return;
  }
  std::vector<Chunk>& group = chunks_[static_cast<size_t>(groupOf_[static_cast<size_t>(it->second)])];
  // The limits are tested before the line is added, so a chunk can pass kChunkBytes by its last
  // line. The full chunk is closed first, which keeps at most one stream open per group.
  if (group.empty() || group.back().lines >= linesPerChunk_ || group.back().bytes >= kChunkBytes ||
      group.back().lines >= kChunkLines) {
    if (!group.empty() && group.back().stream) {
      if (std::fclose(group.back().stream) != 0) {
        // Cleared before throwing: after fclose the stream may not be used again, even on failure,
        // and the destructor closes each stream that is not null.
        group.back().stream = nullptr;
        throwFileFailure(group.back().path, errno,
                         formatError("%s: Failed to close file %s: %s\n", name_.c_str(), group.back().path.c_str(),
                                     std::strerror(errno)));
      }
      group.back().stream = nullptr;
    }
    group.emplace_back();
  }
  Chunk& chunk = group.back();
  if (!chunk.stream) {
    if (chunk.path.empty()) {
      // The group number comes from the element's address, which works because chunks_ is sized
      // once in the constructor.
      size_t g = static_cast<size_t>(&group - &chunks_[0]);
      chunk.path = tempName("_tmp_" + std::to_string(g) + "_" + std::to_string(group.size() - 1));
    }
    chunk.stream = OutputFiles::run().fopenToWrite(chunk.path, "w");
    if (!chunk.stream)
      throwFileFailure(
          chunk.path, errno,
          formatError("%s: Cannot not open file %s, %s", name_.c_str(), chunk.path.c_str(), std::strerror(errno)));
  }
  bool newline = line[length - 1] == '\n';
  if (std::fwrite(line, 1, length, chunk.stream) != length || (!newline && std::fputc('\n', chunk.stream) == EOF))
    throwFileFailure(
        chunk.path, errno,
        formatError("%s: Failed to write to file %s: %s\n", name_.c_str(), chunk.path.c_str(), std::strerror(errno)));
  ++chunk.lines;
  // Includes the newline added to a last line that lacked one, so the count matches the file and
  // mergeGroup can reserve the exact text size.
  chunk.bytes += int64_t(length) + (newline ? 0 : 1);
}

void VcfSorter::add(IOHandle* stream) {
  std::string line;
  char buf[65536];
  for (;;) {
    int64_t n = stream->read_until(buf, sizeof buf, '\n');
    if (n < 0) throw std::runtime_error(formatError("%s: %s", name_.c_str(), stream->strerror()));
    if (n == 0) break;
    line.append(buf, static_cast<size_t>(n));
    // No newline means that the line is longer than the buffer or that the stream has ended; the
    // pieces are collected until the line is whole.
    if (buf[n - 1] != '\n') continue;
    addLine(line.data(), line.size());
    line.clear();
  }
  if (!line.empty()) addLine(line.data(), line.size());  // a last line without newline gets one
}

void VcfSorter::add(FILE* stream) {
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, stream)) > 0) addLine(line, static_cast<size_t>(n));
  std::free(line);
}

void VcfSorter::add(const char* path) {
  auto in = openIOHandle(path, "r");
  if (!in)
    throw std::runtime_error(formatError("%s: Cannot not open file %s, %s", name_.c_str(), path, std::strerror(errno)));
  add(in.get());
}

// Turns the group's chunks into sorted runs, reduces them to at most kMaxMergeInputs, and merges
// those into a group file outside the lock, so that groups can work in parallel. Only the append
// to writer is serialised. An empty group must still take its turn, or the groups after it would
// wait forever.
void VcfSorter::mergeGroup(int g, VCFWriter* writer) {
  try {
    std::vector<Chunk>& group = chunks_[static_cast<size_t>(g)];
    size_t maxLen = vcfMaxLen();
    int64_t total = 0;
    // Whether a line reaches past what a .tbi holds (a contig longer than
    // 2^29): see below.
    bool pastTbi = false;
    // The group's sorted runs by their bytes, smallest first.
    using Run = std::pair<int64_t, std::string>;
    std::priority_queue<Run, std::vector<Run>, std::greater<Run>> runs;
    for (Chunk& chunk : group) {
      std::string text;
      text.reserve(size_t(chunk.bytes));
      {
        auto in = openIOHandle(chunk.path.c_str(), "r");
        if (!in)
          throw std::invalid_argument(formatError("%s: Cannot not open file %s, %s", name_.c_str(), chunk.path.c_str(),
                                                  std::strerror(errno)));
        char buf[65536];
        int64_t n;
        while ((n = in->read(buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        if (n < 0) throw std::runtime_error(formatError("%s: %s", name_.c_str(), in->strerror()));
      }
      struct Line {
        Parsed rec;
        size_t offset, length;
      };
      std::vector<Line> lines;
      for (size_t p = 0; p < text.size();) {
        size_t nl = text.find('\n', p);
        size_t next = nl == std::string::npos ? text.size() : nl + 1;
        // The length includes the newline, so lines can be written on unchanged.
        Line l{Parsed(), p, next - p};
        p = next;
        if (text[l.offset] == '#') continue;
        // This limit is tighter than the one in advanceRun, so each line accepted here can also be
        // read back from a run.
        if (l.length + 1 >= maxLen || !parseRecordLine(text.data() + l.offset, l.length, contigIndex_, span_, l.rec))
          throw std::runtime_error(formatError("%s: %s is corrupted", name_.c_str(), chunk.path.c_str()));
        if (l.rec.contig < 0) continue;
        pastTbi = pastTbi || l.rec.end > binning::kPositionEnd;
        lines.push_back(l);
      }
      // Sorts small records that point into text instead of moving the lines. Comparing the whole
      // line last makes the result independent of the order in which lines were added.
      std::sort(lines.begin(), lines.end(), [&](const Line& a, const Line& b) {
        if (a.rec.contig != b.rec.contig) return a.rec.contig < b.rec.contig;
        if (a.rec.pos != b.rec.pos) return a.rec.pos < b.rec.pos;
        return text.compare(a.offset, a.length, text, b.offset, b.length) < 0;
      });
      // The chunk becomes a run in place.
      RunWriter run(name_, chunk.path);
      for (const Line& l : lines) run.write(l.rec, text.data() + l.offset, l.length);
      run.close();
      total += static_cast<int64_t>(lines.size());
      runs.emplace(run.bytes(), chunk.path);
    }
    OutputFiles& files = OutputFiles::run();
    auto advance = [this](MergeInput& in) { advanceRun(name_, in); };
    // A merge holds a buffer and a descriptor for each run it reads: past
    // kMaxMergeInputs runs, the smallest are merged into one run first, as
    // few as leave kMaxMergeInputs, so that a line goes through one such
    // round in all but groups of more than kMaxMergeInputs squared chunks.
    while (runs.size() > kMaxMergeInputs) {
      std::vector<std::string> smallest;
      // Merging k runs into one lowers the count by k - 1. With 300 runs, k is 45, leaving 255 + 1
      // = 256. With 1000 runs, k is 256, 256 and then 235, leaving 745, 490 and 256.
      for (size_t k = std::min(kMaxMergeInputs, runs.size() - kMaxMergeInputs + 1); k > 0; --k) {
        smallest.push_back(runs.top().second);
        runs.pop();
      }
      const std::string merged = tempName("_tmp_" + std::to_string(g) + "_m");
      {
        MergeInputs inputs = openMergeInputs(name_, smallest, openIOHandle);
        RunWriter out(name_, merged);
        mergeInOrder(inputs, advance, [&](const MergeInput& in) { out.write(in.rec, in.line.data(), in.line.size()); });
        out.close();
        runs.emplace(out.bytes(), merged);
        roundLines_ += out.lines();
      }
      // Removed only after the scope above has closed the handles and the merged run is complete.
      for (const std::string& p : smallest) files.removeTemporary(p);
    }
    std::vector<std::string> paths;
    for (; !runs.empty(); runs.pop()) paths.push_back(runs.top().second);
    // A group file is appended by its index; a compressed one with such a
    // line gets none, so the runs of its group are merged straight into the
    // output in its turn instead, each line indexed as in a group file.
    const bool direct = pastTbi && hasGzExtension(output_);
    std::string groupFile;
    // A group without lines gets no file, and its runs are simply removed below.
    if (total != 0 && !direct) {
      groupFile = tempName("_tmp_" + std::to_string(g) + (hasGzExtension(output_) ? ".gz" : ""));
      // The group file's index, written beside it, goes with it when the run
      // fails.
      addVcfIndexTemporaries(name_, groupFile);
      writeMerged(name_, *contigs_, openMergeInputs(name_, paths, openIOHandle), groupFile, VCFHeader(), true, advance);
    }
    if (!direct)
      for (const std::string& p : paths) files.removeTemporary(p);
    std::unique_lock<std::mutex> lock(mutex_);
    // Blocks this thread until the groups before it have finished or failed. The lock is then held
    // through the append, so only one group at a time touches writer.
    cond_.wait(lock, [&] { return turn_ >= g; });
    if (direct) {
      writer->merge(nullptr, nullptr);  // ends the index of the contig appended last
      appendMerged(writer, *contigs_, openMergeInputs(name_, paths, openIOHandle), advance);
      for (const std::string& p : paths) files.removeTemporary(p);
    } else if (total != 0) {
      writer->merge(groupFile.c_str());
      for (const char* suffix : {"", ".idx", ".tbi"}) files.removeTemporary(groupFile + suffix);
    }
    written_ += total;
    ++turn_;
    cond_.notify_all();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failed group also passes the turn on; otherwise later groups would wait forever and finish
    // would never see the exception. The lock taken in the try block has already been released by
    // unwinding, so locking again cannot deadlock.
    ++turn_;
    cond_.notify_all();
    throw;
  }
}

void VcfSorter::finish() {
  if (finished_) return;
  static ProfileCounter* counter = getProfileCounter("vcfmerge");
  ProfileTimer timer(counter);
  // Set before the work starts, so that neither a second call nor the destructor runs a failed
  // finish again.
  finished_ = true;
  // The output is VCF-like whatever its name (score.txt.gz): its .tbi must
  // say so, or tabix cannot read the columns.
  GenomeIndex::Param param;
  param.preset = "vcf";
  VCFWriter writer(name_, param);
  writer.open(output_.c_str());
  writer.index()->setContigs(*contigs_);
  {
    VCFHeader h;
    if (header_) {
      h = *header_;
    } else {
      // Without a given header, the contig definitions are built from the contig list.
      for (const Contig& c : *contigs_)
        h.addDefinition("contig", c.name,
                        {{"length", std::to_string(static_cast<int>(c.length))}, {"assembly", "unknown"}});
    }
    for (const auto& meta : extraMeta_) h.addMeta(meta.first, meta.second);
    if (countLines_) writer.countRecords();
    writer.writeHeader(&h);
  }
  for (auto& group : chunks_)
    for (Chunk& c : group)
      if (c.stream) {
        // Flushes what stdio still buffers, since mergeGroup reads the chunk through a separate
        // handle and would otherwise miss its last lines.
        int rc = std::fclose(c.stream);
        c.stream = nullptr;
        if (rc != 0)
          throwFileFailure(c.path, errno,
                           formatError("Failed to close file %s: %s\n", c.path.c_str(), std::strerror(errno)));
      }
  turn_ = 0;
  int groups = static_cast<int>(chunks_.size());
  if (pool_) {
    std::vector<std::future<void>> futures;
    // The tasks refer to the local writer, so this scope must not be left while one of them is
    // running.
    for (int g = 0; g < groups; ++g) futures.push_back(pool_->submit([this, g, &writer] { mergeGroup(g, &writer); }));
    pool_->waitAll(futures.begin(), futures.end());
  } else {
    // In this order turn_ already equals g at each call, so the wait in mergeGroup returns at
    // once.
    for (int g = 0; g < groups; ++g) mergeGroup(g, &writer);
  }
  // The total is known only after all groups are appended, so it is handed over just before
  // closing.
  writer.setRecordCount(written_);
  writer.close();
  for (auto& group : chunks_) group.clear();
  reportDropped(name_, dropped_);
}

void VcfSorter::close() {
  finish();
  header_.reset();
}

void sortVcfFile(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                 const std::string& output, const std::string& tempDir, const VCFHeader* header, thread_coop* pool) {
  // kChunkLines (131072) is below the 1000000 lines asked for, so in practice that limit or
  // kChunkBytes ends a chunk.
  VcfSorter sorter(name, &contigs, output, 1000000, 256);
  if (header) {
    sorter.setHeader(*header);
  } else if (!inputs.empty()) {
    VCFHeader h;
    readVcfHeaderFile(inputs[0].c_str(), h);
    sorter.setHeader(h);
  }
  // Must come before the first add, which already creates chunk files in this directory.
  sorter.setTempDir(tempDir);
  sorter.setPool(pool);
  for (const std::string& in : inputs) {
    auto handle = openBgzfOrPlain(in.c_str(), "r");
    if (!handle)
      throw std::runtime_error(formatError("%s: Cannot not open file %s, %s", name.c_str(), in.c_str(), std::strerror(errno)));
    // Header lines of each input are skipped by addLine, so only the header chosen above reaches
    // the output.
    sorter.add(handle.get());
  }
  sorter.finish();
}
