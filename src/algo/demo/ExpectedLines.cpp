#include "algo/demo/ExpectedLines.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <queue>
#include <stdexcept>

#include "algo/Algo.h"
#include "algo/demo/OwnLineReader.h"
#include "algo/demo/ScoreInfo.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "base/coop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFCache.h"

namespace {

constexpr uint8_t kFirst = 1;
constexpr uint8_t kRequired = 2;

// One packed line: this head, then nameLength bytes of the name (SAM names
// hold at most 254 characters).
struct Head {
  int32_t mateTid;
  uint32_t mateStart;
  int32_t tid;
  uint32_t start;
  int32_t fivePrime;
  int32_t end;
  int32_t score;
  uint8_t flags;
  uint8_t nameLength;
  uint16_t unused;
};
static_assert(sizeof(Head) == 32, "packed line head");

Head headAt(const char* p) {
  Head h;
  std::memcpy(&h, p, sizeof h);
  return h;
}

size_t nameLengthAt(const char* p) { return uint8_t(p[offsetof(Head, nameLength)]); }
size_t packedSize(const char* p) { return sizeof(Head) + nameLengthAt(p); }

// Names in the check's order, which is std::string's.
bool nameLess(const char* a, size_t an, const char* b, size_t bn) {
  const int c = std::memcmp(a, b, std::min(an, bn));
  return c != 0 ? c < 0 : an < bn;
}

[[noreturn]] void runFileError(const char* what, const std::string& path, int err) {
  throwFileFailure(path, err,
                   "Dedup: Failed to " + std::string(what) + " the temporary file " + path + ": " + std::strerror(err));
}

// What the check of one contig found: nothing, a line to refuse, or an
// error of its own.
struct Outcome {
  bool failed = false;
  ExpectedLine line;
  bool hasValues = false;  // the files' line, with other values; else none
  MateInfo values;
  std::exception_ptr error;
};

}  // namespace

// A line taken out of the store for the check.
struct ExpectedLineStore::Line {
  Head head;
  std::string name;

  // The check's order: by the line's place in the file (mate contig and
  // start), then by name.
  bool operator<(const Line& o) const {
    if (head.mateTid != o.head.mateTid) return head.mateTid < o.head.mateTid;
    if (head.mateStart != o.head.mateStart) return head.mateStart < o.head.mateStart;
    return nameLess(name.data(), name.size(), o.name.data(), o.name.size());
  }
};

// A packed line of the chunks and its place in the check's order.
struct ExpectedLineStore::Ref {
  int32_t mateTid;
  uint32_t mateStart;
  uint32_t chunk;
  uint32_t offset;
};

// A place in the check's order: a line's contig and position.
struct Place {
  int32_t tid;
  uint32_t position;
  bool operator<(const Place& o) const { return tid != o.tid ? tid < o.tid : position < o.position; }
};

// A sorted run's file and where some of its lines lie: the first of each
// contig and one in every sampleLines() (a piece's lines over
// kSamplesAPiece).
struct ExpectedLineStore::Run {
  struct Sample {
    Place place;
    uint64_t offset;
  };
  std::string path;
  std::vector<Sample> samples;
  uint64_t bytes = 0;
  uint64_t lines = 0;
};

// The lines of one contig from one position to another: a task's piece of
// the check.
struct ExpectedLineStore::Piece {
  int32_t tid;
  uint32_t begin;
  uint64_t end;  // past UINT32_MAX: to the contig's end
};

void ExpectedLineList::add(const Read& read, bool required, int32_t score) {
  Head h{};
  h.mateTid = read.mateContigName() ? read.mateTid : -1;
  h.mateStart = read.mateStart;
  h.tid = read.contigName() ? read.tid : -1;
  h.start = read.start;
  h.fivePrime = unclippedFivePrime(read);
  h.end = int32_t(read.end);
  h.score = score;
  h.flags = uint8_t(((read.flag & kBamFRead1) ? kFirst : 0) | (required ? kRequired : 0));
  const size_t n = std::min<size_t>(std::strlen(read.name), 255);
  h.nameLength = uint8_t(n);
  // Room for the lines an engine holds before it hands them over, at once:
  // not grown and copied piece by piece every time.
  if (data_.capacity() == 0) data_.reserve(ExpectedLineStore::kListBound + sizeof h + 256);
  const char* head = reinterpret_cast<const char*>(&h);
  data_.insert(data_.end(), head, head + sizeof h);
  data_.insert(data_.end(), read.name, read.name + n);
  ++count_;
}

// Writes one run, buffered, noting where each contig's lines begin.
class ExpectedLineStore::RunWriter {
 public:
  RunWriter(const std::string& path, size_t sampleLines)
      : file_(OutputFiles::run().fopenToWrite(path, "wb")), sampleLines_(sampleLines) {
    run_.path = path;
    if (!file_) runFileError("open", path, errno);
    buffer_.resize(kBufferBytes);
  }
  ~RunWriter() {
    if (file_) std::fclose(file_);
  }
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  void write(const Head& head, const char* name) {
    if (run_.samples.empty() || run_.samples.back().place.tid != head.mateTid || run_.lines % sampleLines_ == 0)
      run_.samples.push_back(Run::Sample{Place{head.mateTid, head.mateStart}, run_.bytes});
    ++run_.lines;
    // Lines go into the buffer, which goes to the file whole: a run holds
    // hundreds of thousands of lines.
    const size_t size = sizeof head + head.nameLength;
    if (used_ + size > buffer_.size()) flush();
    std::memcpy(buffer_.data() + used_, &head, sizeof head);
    std::memcpy(buffer_.data() + used_ + sizeof head, name, head.nameLength);
    used_ += size;
    run_.bytes += size;
  }
  Run close() {
    flush();
    FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) runFileError("write", run_.path, errno);
    return run_;
  }

 private:
  void flush() {
    // A run's file is one thread's: no stream lock.
    if (used_ && fwrite_unlocked(buffer_.data(), used_, 1, file_) != 1) runFileError("write", run_.path, errno);
    used_ = 0;
  }

  FILE* file_;
  size_t sampleLines_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  Run run_;
};

// Lines in the check's order: of memory (sorted references into the packed
// lines), or of sorted runs merged, each from a byte where lines before the
// first place asked for may still lie (they are passed over) to the lines of
// the place where it ends.
class ExpectedLineStore::LineCursor {
 public:
  LineCursor(const std::vector<std::vector<char>>* chunks, const Ref* first, const Ref* last)
      : chunks_(chunks), ref_(first), refEnd_(last) {}
  struct Span {
    const Run* run;
    uint64_t from;
  };
  // The lines of spans from place first up to, not including, last (a whole
  // run: first {INT32_MIN, 0}, last {INT32_MAX, 0}).
  LineCursor(const std::vector<Span>& spans, Place first, Place last) : first_(first), last_(last) {
    sources_.resize(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      Source& source = sources_[i];
      source.run = spans[i].run;
      source.offset = spans[i].from;
      source.file = std::fopen(source.run->path.c_str(), "rb");
      if (!source.file) runFileError("open", source.run->path, errno);
      if (fseeko(source.file, off_t(source.offset), SEEK_SET) != 0) runFileError("read", source.run->path, errno);
      source.buffer.resize(kBufferBytes);
      if (advance(source)) heap_.push(i);
    }
  }
  ~LineCursor() {
    for (Source& source : sources_)
      if (source.file) std::fclose(source.file);
  }
  LineCursor(const LineCursor&) = delete;
  LineCursor& operator=(const LineCursor&) = delete;

  // The next line into line (its name's room reused); false past the last.
  bool next(Line* line) {
    if (chunks_) {
      if (ref_ == refEnd_) return false;
      const char* p = (*chunks_)[ref_->chunk].data() + ref_->offset;
      ++ref_;
      line->head = headAt(p);
      line->name.assign(p + sizeof(Head), line->head.nameLength);
      return true;
    }
    if (heap_.empty()) return false;
    const size_t i = heap_.top();
    heap_.pop();
    Source& source = sources_[i];
    line->head = source.head;
    line->name.assign(source.name, source.head.nameLength);
    if (advance(source)) heap_.push(i);
    return true;
  }

 private:
  // A span's file read a buffer at a time; its current line lies in the
  // buffer.
  struct Source {
    const Run* run = nullptr;
    FILE* file = nullptr;
    std::vector<char> buffer;
    size_t at = 0, end = 0;  // of the buffer's bytes not taken yet
    uint64_t offset = 0;     // in the file, of buffer[at]
    Head head;
    const char* name = nullptr;

    bool before(const Source& o) const {
      if (head.mateTid != o.head.mateTid) return head.mateTid < o.head.mateTid;
      if (head.mateStart != o.head.mateStart) return head.mateStart < o.head.mateStart;
      return nameLess(name, head.nameLength, o.name, o.head.nameLength);
    }
  };

  // The source's buffer holds need bytes from at, reading on where it does
  // not.
  void fill(Source& source, size_t need) {
    if (source.end - source.at >= need) return;
    std::memmove(source.buffer.data(), source.buffer.data() + source.at, source.end - source.at);
    source.end -= source.at;
    source.at = 0;
    const size_t got = fread_unlocked(source.buffer.data() + source.end, 1, source.buffer.size() - source.end, source.file);
    source.end += got;
    if (source.end < need) runFileError("read", source.run->path, std::ferror(source.file) ? errno : EIO);
  }

  // The source's next line within the places; false at the span's end.
  bool advance(Source& source) {
    for (;;) {
      if (source.offset >= source.run->bytes) return false;
      fill(source, sizeof(Head));
      source.head = headAt(source.buffer.data() + source.at);
      const size_t size = sizeof(Head) + source.head.nameLength;
      fill(source, size);
      source.name = source.buffer.data() + source.at + sizeof(Head);
      source.at += size;
      source.offset += size;
      const Place at{source.head.mateTid, source.head.mateStart};
      if (!(at < last_)) {
        source.offset = source.run->bytes;
        return false;
      }
      if (!(at < first_)) return true;
    }
  }

  struct Later {
    const std::vector<Source>* sources;
    // Of equal lines the earlier span's first, so that the merge is stable.
    bool operator()(size_t a, size_t b) const {
      const Source &x = (*sources)[a], &y = (*sources)[b];
      if (y.before(x)) return true;
      if (x.before(y)) return false;
      return a > b;
    }
  };

  const std::vector<std::vector<char>>* chunks_ = nullptr;
  const Ref* ref_ = nullptr;
  const Ref* refEnd_ = nullptr;
  Place first_{0, 0}, last_{0, 0};
  std::vector<Source> sources_;
  std::priority_queue<size_t, std::vector<size_t>, Later> heap_{Later{&sources_}};
};

// The check of one contig's lines at a time, with readers of its own.
class ExpectedLineStore::ContigCheck {
 public:
  ContigCheck(const std::vector<std::unique_ptr<VCFCache>>& files, const MergedBamHeader& header) : header_(header) {
    for (const auto& f : files) readers_.emplace_back(new VCFCache(*f));
  }

  // Checks the lines of contig tid that cursor gives; fills out with the
  // first that fails, if one does.
  void run(int32_t tid, LineCursor* cursor, Outcome* out) {
    const char* contig = header_.contigNameAt(tid);
    for (auto& reader : readers_) reader->setContig(contig);
    Line next;
    bool more = cursor->next(&next);
    while (more) {
      // A batch: lines each within kBatchGap of the one before, ending
      // between two positions once it holds kBatchLines; one window of the
      // files serves it.
      size_t used = 0;
      uint32_t last = next.head.mateStart;
      do {
        if (used == batch_.size()) batch_.emplace_back();
        last = next.head.mateStart;
        std::swap(batch_[used++], next);
        more = cursor->next(&next);
      } while (more && next.head.mateStart - last <= kBatchGap &&
               (used < kBatchLines || next.head.mateStart == last));
      const uint32_t begin = batch_[0].head.mateStart, end = last == UINT32_MAX ? last : last + 1;
      finder_.reset(readers_.size());
      for (size_t r = 0; r < readers_.size(); ++r) {
        readers_[r]->setWindow(begin, end);
        readers_[r]->getEvents(begin, end, finder_.events(r));
      }
      for (size_t k = 0; k < used; ++k) {
        const Line& x = batch_[k];
        const MateInfo* m = finder_.find(x.head.mateStart, x.name.c_str(), (x.head.flags & kFirst) == 0);
        if (m ? (m->fivePrime != x.head.fivePrime || m->end != x.head.end || m->score != x.head.score)
              : (x.head.flags & kRequired) != 0) {
          fail(x, m, out);
          return;
        }
      }
    }
  }

 private:
  void fail(const Line& x, const MateInfo* m, Outcome* out) const {
    out->failed = true;
    ExpectedLine& e = out->line;
    e.name = x.name;
    e.contig = x.head.tid >= 0 ? header_.contigNameAt(x.head.tid) : nullptr;
    e.mateContig = header_.contigNameAt(x.head.mateTid);
    e.start = x.head.start;
    e.mateStart = x.head.mateStart;
    e.fivePrime = x.head.fivePrime;
    e.end = x.head.end;
    e.score = x.head.score;
    e.first = (x.head.flags & kFirst) != 0;
    out->hasValues = m != nullptr;
    if (m) out->values = *m;
  }

  const MergedBamHeader& header_;
  std::vector<std::unique_ptr<VCFCache>> readers_;
  ScoreLineFinder finder_;
  std::vector<Line> batch_;
};

ExpectedLineStore::ExpectedLineStore(size_t memoryBound) : memoryBound_(std::min(memoryBound, kMemoryBound)) {}

ExpectedLineStore::~ExpectedLineStore() { clear(); }

void ExpectedLineStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Run& run : runs_) OutputFiles::run().removeTemporary(run.path);
  runs_.clear();
  std::vector<std::vector<char>>().swap(chunks_);
  std::vector<std::vector<char>>().swap(spare_);
  bytes_ = count_ = total_ = 0;
}

size_t ExpectedLineStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

size_t ExpectedLineStore::runCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runs_.size();
}

void ExpectedLineStore::add(ExpectedLineList* list) {
  if (list->empty()) return;
  std::vector<std::vector<char>> full;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ += list->count_;
    total_ += list->count_;
    // A list filled to its room is taken as it is; a short one (a shard's
    // last lines) is copied, so that its room stays with the engine and the
    // store holds only lines.
    if (list->data_.size() >= list->data_.capacity() / 2) {
      chunks_.emplace_back();
      chunks_.back().swap(list->data_);
      // The room of lines already written to a run serves again.
      if (!spare_.empty()) {
        list->data_.swap(spare_.back());
        spare_.pop_back();
      }
    } else {
      chunks_.emplace_back(list->data_.begin(), list->data_.end());
      list->data_.clear();
    }
    bytes_ += chunks_.back().capacity();
    if (bytes_ > memoryBound_) {
      full.swap(chunks_);
      count = count_;
      bytes_ = count_ = 0;
    }
  }
  list->count_ = 0;
  if (count) spill(std::move(full), count);
}

void ExpectedLineStore::spill(std::vector<std::vector<char>> full, size_t count) {
  // Written outside the lines' lock: other engines add meanwhile, and wait
  // only where their lines too pass the bound before this run is written.
  std::lock_guard<std::mutex> lock(spillMutex_);
  writeAndKeepRoom(&full, count);
}

void ExpectedLineStore::writeAndKeepRoom(std::vector<std::vector<char>>* chunks, size_t count) {
  writeRun(*chunks, count);
  std::lock_guard<std::mutex> lines(mutex_);
  for (std::vector<char>& chunk : *chunks)
    if (chunk.capacity() >= kListBound && spare_.size() < kSpareChunks) {
      chunk.clear();
      spare_.push_back(std::move(chunk));
    }
}

std::vector<ExpectedLineStore::Ref> ExpectedLineStore::sortedRefs(const std::vector<std::vector<char>>& chunks,
                                                                  size_t count) {
  std::vector<Ref> refs;
  refs.reserve(count);
  for (size_t c = 0; c < chunks.size(); ++c)
    for (size_t at = 0; at < chunks[c].size(); at += packedSize(&chunks[c][at])) {
      const Head h = headAt(&chunks[c][at]);
      refs.push_back(Ref{h.mateTid, h.mateStart, uint32_t(c), uint32_t(at)});
    }
  sortByPlace(chunks, refs.data(), refs.size());
  return refs;
}

void ExpectedLineStore::sortByPlace(const std::vector<std::vector<char>>& chunks, Ref* refs, size_t n) {
  // A line's contig and position make one unsigned number, sorted in place
  // eight bits at a time from the highest that differ (a run's hundreds of
  // thousands of lines take a few passes over them where comparisons took
  // twenty); lines of one place by name.
  auto place = [](const Ref& r) { return uint64_t(uint32_t(r.mateTid) ^ 0x80000000u) << 32 | r.mateStart; };
  auto less = [&chunks, &place](const Ref& a, const Ref& b) {
    const uint64_t x = place(a), y = place(b);
    if (x != y) return x < y;
    const char* p = chunks[a.chunk].data() + a.offset;
    const char* q = chunks[b.chunk].data() + b.offset;
    return nameLess(p + sizeof(Head), nameLengthAt(p), q + sizeof(Head), nameLengthAt(q));
  };
  constexpr size_t kSmall = 32;
  struct Range {
    Ref* first;
    size_t size;
  };
  std::vector<Range> todo{Range{refs, n}};
  while (!todo.empty()) {
    const Range range = todo.back();
    todo.pop_back();
    Ref* a = range.first;
    uint64_t differ = 0;
    for (size_t i = 1; i < range.size; ++i) differ |= place(a[i]) ^ place(a[0]);
    if (range.size <= kSmall || differ == 0) {
      std::sort(a, a + range.size, less);
      continue;
    }
    int shift = 56;
    while (!(differ >> shift)) shift -= 8;
    size_t start[257] = {};
    for (size_t i = 0; i < range.size; ++i) ++start[((place(a[i]) >> shift) & 0xff) + 1];
    for (size_t b = 0; b < 256; ++b) start[b + 1] += start[b];
    // Each line swapped into its bucket's next free place.
    size_t next[256];
    std::copy(start, start + 256, next);
    for (size_t b = 0; b < 256; ++b)
      while (next[b] < start[b + 1]) {
        const size_t to = (place(a[next[b]]) >> shift) & 0xff;
        if (to == b)
          ++next[b];
        else
          std::swap(a[next[b]], a[next[to]++]);
      }
    for (size_t b = 0; b < 256; ++b)
      if (start[b + 1] - start[b] > 1) todo.push_back(Range{a + start[b], start[b + 1] - start[b]});
  }
}

std::string ExpectedLineStore::newRunFile() const {
  const std::string dir = tempDir_.empty() ? OutputFiles::run().scratchDirectory() : tempDir_;
  return Algo::tempfile(dir, "dedup_expected_lines.bin", 4);
}

void ExpectedLineStore::writeRun(const std::vector<std::vector<char>>& chunks, size_t count) {
  const std::vector<Ref> refs = sortedRefs(chunks, count);
  const std::string path = newRunFile();
  RunWriter out(path, sampleLines());
  {
    // Named at once, so that the store removes it whatever happens next.
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.emplace_back();
    runs_.back().path = path;
  }
  // The lines lie in the chunks in the order they came, not in the run's:
  // each is asked for some lines ahead, so that the copies do not wait for
  // memory one at a time.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i + kAhead < refs.size()) __builtin_prefetch(chunks[refs[i + kAhead].chunk].data() + refs[i + kAhead].offset);
    const char* p = chunks[refs[i].chunk].data() + refs[i].offset;
    out.write(headAt(p), p + sizeof(Head));
  }
  Run done = out.close();
  std::lock_guard<std::mutex> lock(mutex_);
  for (Run& run : runs_)
    if (run.path == path) run = std::move(done);
}

void ExpectedLineStore::mergeRuns() {
  // In rounds, kMaxRuns at a time, so that each line is written again once
  // a round.
  while (runs_.size() > kMaxRuns) {
    std::vector<Run> round;
    round.swap(runs_);
    // Whatever fails, every run's file stays the store's to remove.
    struct KeepFiles {
      std::vector<Run>* round;
      std::vector<Run>* runs;
      ~KeepFiles() {
        for (Run& run : *round)
          if (!run.path.empty()) runs->push_back(std::move(run));
      }
    } keep{&round, &runs_};
    for (size_t first = 0; first < round.size(); first += kMaxRuns) {
      const size_t last = std::min(round.size(), first + kMaxRuns);
      if (last - first == 1) {
        runs_.push_back(std::move(round[first]));
        round[first].path.clear();
        continue;
      }
      const std::string path = newRunFile();
      runs_.emplace_back();
      runs_.back().path = path;
      std::vector<LineCursor::Span> spans;
      for (size_t i = first; i < last; ++i) spans.push_back(LineCursor::Span{&round[i], 0});
      {
        LineCursor in(spans, Place{INT32_MIN, 0}, Place{INT32_MAX, 0});
        RunWriter merged(path, sampleLines());
        Line line;
        while (in.next(&line)) merged.write(line.head, line.name.data());
        runs_.back() = merged.close();
      }
      for (size_t i = first; i < last; ++i) {
        OutputFiles::run().removeTemporary(round[i].path);
        round[i].path.clear();
      }
    }
  }
}

void ExpectedLineStore::check(const std::vector<std::unique_ptr<VCFCache>>& files, const ScoreInfoFix& fix,
                              const MergedBamHeader& header, thread_coop* pool) {
  if (total_ == 0) return;
  // The lines are checked in pieces of a contig, in order, by a few tasks.
  // Where the lines are many, a contig is cut into pieces of about
  // pieceLines_, between positions.
  std::vector<Piece> pieces;
  std::vector<Ref> refs;
  std::vector<size_t> refStarts;  // of each piece in refs
  // A new piece from place: the contig's first from its start, each to the
  // next piece's place or to the contig's end.
  auto cutAt = [&](Place place) {
    const bool sameContig = !pieces.empty() && pieces.back().tid == place.tid;
    if (sameContig) pieces.back().end = place.position;
    pieces.push_back(Piece{place.tid, sameContig ? place.position : 0, uint64_t(UINT32_MAX) + 1});
  };
  if (runs_.empty()) {
    refs = sortedRefs(chunks_, count_);
    for (size_t i = 0; i < refs.size(); ++i) {
      const bool newContig = i == 0 || refs[i].mateTid != refs[i - 1].mateTid;
      const bool full = !newContig && i - refStarts.back() >= pieceLines_ && refs[i].mateStart != refs[i - 1].mateStart;
      if (newContig || full) {
        cutAt(Place{refs[i].mateTid, refs[i].mateStart});
        refStarts.push_back(i);
      }
    }
    refStarts.push_back(refs.size());
  } else {
    if (count_) writeRun(chunks_, count_);
    std::vector<std::vector<char>>().swap(chunks_);
    bytes_ = count_ = 0;
    mergeRuns();
    // The runs' samples in order: a piece takes pieceLines_ lines, as far
    // as they tell.
    std::vector<Place> samples;
    for (const Run& run : runs_)
      for (const Run::Sample& sample : run.samples) samples.push_back(sample.place);
    std::sort(samples.begin(), samples.end());
    const size_t every = kSamplesAPiece;
    size_t sinceCut = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      const bool newContig = i == 0 || samples[i].tid != samples[i - 1].tid;
      if (newContig || (++sinceCut >= every && samples[i].position != pieces.back().begin)) {
        cutAt(samples[i]);
        sinceCut = 0;
      }
    }
  }
  auto cursorOf = [&](size_t k) -> std::unique_ptr<LineCursor> {
    if (runs_.empty())
      return std::unique_ptr<LineCursor>(
          new LineCursor(&chunks_, refs.data() + refStarts[k], refs.data() + refStarts[k + 1]));
    const Piece& piece = pieces[k];
    const Place first{piece.tid, piece.begin};
    const Place last = piece.end > UINT32_MAX ? Place{piece.tid + 1, 0} : Place{piece.tid, uint32_t(piece.end)};
    std::vector<LineCursor::Span> spans;
    for (const Run& run : runs_) {
      // From the last sample before the piece: what lies between is passed
      // over.
      auto at = std::lower_bound(run.samples.begin(), run.samples.end(), first,
                                 [](const Run::Sample& s, const Place& p) { return s.place < p; });
      if (at != run.samples.end() && !(at->place < last) && at == run.samples.begin()) continue;
      spans.push_back(LineCursor::Span{&run, at == run.samples.begin() ? 0 : (at - 1)->offset});
    }
    return std::unique_ptr<LineCursor>(new LineCursor(spans, first, last));
  };

  // Pieces are taken in order; once one fails, the later ones are left, and
  // the earliest that fails is refused.
  std::vector<Outcome> outcomes(pieces.size());
  std::atomic<size_t> next{0}, firstFailed{pieces.size()};
  auto task = [&]() {
    std::unique_ptr<ContigCheck> checker;
    for (;;) {
      const size_t k = next++;
      if (k >= pieces.size() || k > firstFailed.load()) return;
      if (pieces[k].tid < 0) continue;
      try {
        if (!checker) checker.reset(new ContigCheck(files, header));
        std::unique_ptr<LineCursor> cursor = cursorOf(k);
        checker->run(pieces[k].tid, cursor.get(), &outcomes[k]);
      } catch (...) {
        outcomes[k].failed = true;
        outcomes[k].error = std::current_exception();
      }
      if (outcomes[k].failed) {
        size_t seen = firstFailed.load();
        while (k < seen && !firstFailed.compare_exchange_weak(seen, k)) {
        }
      }
    }
  };
  size_t tasks = std::min(kMaxTasks, pieces.size());
  if (!pool) tasks = 1;
  std::vector<std::future<void>> futures;
  for (size_t i = 1; i < tasks; ++i) futures.push_back(pool->submit(task));
  task();
  if (pool) pool->waitAll(futures.begin(), futures.end());
  const size_t k = firstFailed.load();
  if (k < pieces.size()) {
    Outcome failed = std::move(outcomes[k]);
    outcomes.clear();
    refs.clear();
    clear();
    if (failed.error) {
      try {
        std::rethrow_exception(failed.error);
      } catch (const ScoreLineError& e) {
        refuseScoreText(fix, e, e.file);
      }
    }
    refuseScoreLine(fix, failed.line, failed.hasValues ? &failed.values : nullptr);
  }
  refs.clear();
  clear();
}
