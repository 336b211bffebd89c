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
  throw std::runtime_error("Dedup: Failed to " + std::string(what) + " the temporary file " + path + ": " +
                           std::strerror(err));
}

// A line of the score files at the position being checked.
struct FileLine {
  MateInfo values;
  const char* name;
  bool notFirst;
};

bool fileLineLess(const FileLine& a, const FileLine& b) {
  if (a.notFirst != b.notFirst) return a.notFirst < b.notFirst;
  return std::strcmp(a.name, b.name) < 0;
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

// A sorted run's file: the bytes where each contig's lines begin.
struct ExpectedLineStore::Run {
  std::string path;
  std::vector<std::pair<int32_t, uint64_t>> starts;
  uint64_t bytes = 0;
};

void ExpectedLineList::add(const Read& read, bool required) {
  Head h{};
  h.mateTid = read.mateContigName() ? read.mateTid : -1;
  h.mateStart = read.mateStart;
  h.tid = read.contigName() ? read.tid : -1;
  h.start = read.start;
  h.fivePrime = unclippedFivePrime(read);
  h.end = int32_t(read.end);
  h.score = readScore(read);
  h.flags = uint8_t(((read.flag & kBamFRead1) ? kFirst : 0) | (required ? kRequired : 0));
  const size_t n = std::min<size_t>(std::strlen(read.name), 255);
  h.nameLength = uint8_t(n);
  const size_t at = data_.size();
  data_.resize(at + sizeof h + n);
  std::memcpy(&data_[at], &h, sizeof h);
  std::memcpy(&data_[at + sizeof h], read.name, n);
  ++count_;
}

// Writes one run, buffered, noting where each contig's lines begin.
class ExpectedLineStore::RunWriter {
 public:
  explicit RunWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    run_.path = path;
    if (!file_) runFileError("open", path, errno);
    std::setvbuf(file_, nullptr, _IOFBF, kBufferBytes);
  }
  ~RunWriter() {
    if (file_) std::fclose(file_);
  }
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  void write(const Head& head, const char* name) {
    if (run_.starts.empty() || run_.starts.back().first != head.mateTid)
      run_.starts.emplace_back(head.mateTid, run_.bytes);
    if (std::fwrite(&head, sizeof head, 1, file_) != 1 ||
        (head.nameLength && std::fwrite(name, head.nameLength, 1, file_) != 1))
      runFileError("write", run_.path, errno);
    run_.bytes += sizeof head + head.nameLength;
  }
  Run close() {
    FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) runFileError("write", run_.path, errno);
    return run_;
  }

 private:
  FILE* file_;
  Run run_;
};

// Lines in the check's order: of memory (sorted references into the packed
// lines), or of sorted runs merged, each from one byte to another.
class ExpectedLineStore::LineCursor {
 public:
  LineCursor(const std::vector<std::vector<char>>* chunks, const Ref* first, const Ref* last)
      : chunks_(chunks), ref_(first), refEnd_(last) {}
  struct Span {
    const Run* run;
    uint64_t from, to;
  };
  explicit LineCursor(const std::vector<Span>& spans) : spans_(spans) {
    files_.assign(spans_.size(), nullptr);
    heads_.resize(spans_.size());
    for (size_t i = 0; i < spans_.size(); ++i) {
      const std::string& path = spans_[i].run->path;
      files_[i] = std::fopen(path.c_str(), "rb");
      if (!files_[i]) runFileError("open", path, errno);
      std::setvbuf(files_[i], nullptr, _IOFBF, kBufferBytes);
      if (fseeko(files_[i], off_t(spans_[i].from), SEEK_SET) != 0) runFileError("read", path, errno);
      if (read(i)) heap_.push(i);
    }
  }
  ~LineCursor() {
    for (FILE* f : files_)
      if (f) std::fclose(f);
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
    std::swap(*line, heads_[i]);
    if (read(i)) heap_.push(i);
    return true;
  }

 private:
  // The next line of span i into heads_[i]; false at the span's end.
  bool read(size_t i) {
    Span& span = spans_[i];
    if (span.from >= span.to) return false;
    Line& line = heads_[i];
    const std::string& path = span.run->path;
    if (std::fread(&line.head, sizeof(Head), 1, files_[i]) != 1)
      runFileError("read", path, std::ferror(files_[i]) ? errno : EIO);
    line.name.resize(line.head.nameLength);
    if (line.head.nameLength && std::fread(&line.name[0], line.name.size(), 1, files_[i]) != 1)
      runFileError("read", path, std::ferror(files_[i]) ? errno : EIO);
    span.from += sizeof(Head) + line.head.nameLength;
    return true;
  }

  struct Later {
    const std::vector<Line>* heads;
    // Of equal lines the earlier span's first, so that the merge is stable.
    bool operator()(size_t a, size_t b) const {
      const Line &x = (*heads)[a], &y = (*heads)[b];
      if (y < x) return true;
      if (x < y) return false;
      return a > b;
    }
  };

  const std::vector<std::vector<char>>* chunks_ = nullptr;
  const Ref* ref_ = nullptr;
  const Ref* refEnd_ = nullptr;
  std::vector<Span> spans_;
  std::vector<FILE*> files_;
  std::vector<Line> heads_;
  std::priority_queue<size_t, std::vector<size_t>, Later> heap_{Later{&heads_}};
};

// The check of one contig's lines at a time, with readers of its own.
class ExpectedLineStore::ContigCheck {
 public:
  ContigCheck(const std::vector<std::unique_ptr<VCFCache>>& files, const MergedBamHeader& header)
      : header_(header), events_(files.size()), at_(files.size()) {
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
      // A batch: lines each within kWindowGap of the one before, ending
      // between two positions once it holds kBatchLines; one window of the
      // files serves it.
      size_t used = 0;
      uint32_t last = next.head.mateStart;
      do {
        if (used == batch_.size()) batch_.emplace_back();
        last = next.head.mateStart;
        std::swap(batch_[used++], next);
        more = cursor->next(&next);
      } while (more && next.head.mateStart - last <= OwnLineReader::kWindowGap &&
               (used < kBatchLines || next.head.mateStart == last));
      const uint32_t begin = batch_[0].head.mateStart, end = last == UINT32_MAX ? last : last + 1;
      for (size_t r = 0; r < readers_.size(); ++r) {
        events_[r].clear();
        readers_[r]->setWindow(begin, end);
        readers_[r]->getEvents(begin, end, events_[r]);
        at_[r] = 0;
      }
      position_ = UINT32_MAX;
      for (size_t k = 0; k < used; ++k) {
        const Line& x = batch_[k];
        const FileLine* m = find(x);
        if (m ? (m->values.fivePrime != x.head.fivePrime || m->values.end != x.head.end ||
                 m->values.score != x.head.score)
              : (x.head.flags & kRequired) != 0) {
          fail(x, m, out);
          return;
        }
      }
    }
  }

 private:
  // The files' line of x (at its position, with its name and its
  // first-of-pair bit), the first in the files' order.
  const FileLine* find(const Line& x) {
    const uint32_t p = x.head.mateStart;
    if (p != position_) {
      position_ = p;
      here_.clear();
      for (size_t r = 0; r < readers_.size(); ++r) {
        const std::vector<const VCFEvent*>& ev = events_[r];
        size_t& i = at_[r];
        while (i < ev.size() && ev[i]->start < p) ++i;
        for (size_t j = i; j < ev.size() && ev[j]->start == p; ++j) {
          FileLine line;
          if (!parseScoreInfoText(ev[j]->info(), &line.values, &line.name))
            throw std::runtime_error("Dedup: score info fie is in incorrect format or corrupted");
          line.notFirst = (line.values.flagWord & kBamFRead1) == 0;
          here_.push_back(line);
        }
      }
      // Many lines at one position (a pile of reads) are looked up by name.
      sorted_ = here_.size() > kScanLines;
      if (sorted_) std::stable_sort(here_.begin(), here_.end(), fileLineLess);
    }
    FileLine key;
    key.name = x.name.c_str();
    key.notFirst = (x.head.flags & kFirst) == 0;
    if (sorted_) {
      auto it = std::lower_bound(here_.begin(), here_.end(), key, fileLineLess);
      return it != here_.end() && !fileLineLess(key, *it) ? &*it : nullptr;
    }
    for (const FileLine& line : here_)
      if (line.notFirst == key.notFirst && std::strcmp(line.name, key.name) == 0) return &line;
    return nullptr;
  }

  void fail(const Line& x, const FileLine* m, Outcome* out) const {
    out->failed = true;
    ExpectedLine& e = out->line;
    e.name = x.name;
    e.contig = x.head.tid >= 0 ? header_.contigNameAt(x.head.tid) : nullptr;
    e.mateContig = header_.contigNameAt(x.head.mateTid);
    e.mateTid = x.head.mateTid;
    e.start = x.head.start;
    e.mateStart = x.head.mateStart;
    e.fivePrime = x.head.fivePrime;
    e.end = x.head.end;
    e.score = x.head.score;
    e.first = (x.head.flags & kFirst) != 0;
    e.required = true;
    out->hasValues = m != nullptr;
    if (m) out->values = m->values;
  }

  static constexpr size_t kScanLines = 16;

  const MergedBamHeader& header_;
  std::vector<std::unique_ptr<VCFCache>> readers_;
  std::vector<std::vector<const VCFEvent*>> events_;  // of each reader's window
  std::vector<size_t> at_;                            // in events_, at or before the position
  std::vector<Line> batch_;
  uint32_t position_ = UINT32_MAX;                    // of here_
  std::vector<FileLine> here_;
  bool sorted_ = false;
};

ExpectedLineStore::ExpectedLineStore(size_t memoryBound) : memoryBound_(std::min(memoryBound, kMemoryBound)) {}

ExpectedLineStore::~ExpectedLineStore() { clear(); }

void ExpectedLineStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Run& run : runs_) OutputFiles::run().removeTemporary(run.path);
  runs_.clear();
  std::vector<std::vector<char>>().swap(chunks_);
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
    bytes_ += list->data_.size();
    count_ += list->count_;
    total_ += list->count_;
    chunks_.emplace_back();
    chunks_.back().swap(list->data_);
    if (bytes_ > memoryBound_) {
      full.swap(chunks_);
      count = count_;
      bytes_ = count_ = 0;
    }
  }
  list->count_ = 0;
  // Written outside the lines' lock: other threads add meanwhile, and wait
  // only where their lines too pass the bound before this run is written.
  if (count) {
    std::lock_guard<std::mutex> lock(spillMutex_);
    writeRun(full, count);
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
  std::sort(refs.begin(), refs.end(), [&chunks](const Ref& a, const Ref& b) {
    if (a.mateTid != b.mateTid) return a.mateTid < b.mateTid;
    if (a.mateStart != b.mateStart) return a.mateStart < b.mateStart;
    const char* x = chunks[a.chunk].data() + a.offset;
    const char* y = chunks[b.chunk].data() + b.offset;
    return nameLess(x + sizeof(Head), nameLengthAt(x), y + sizeof(Head), nameLengthAt(y));
  });
  return refs;
}

std::string ExpectedLineStore::newRunFile() const {
  const std::string dir = tempDir_.empty() ? OutputFiles::run().scratchDirectory() : tempDir_;
  return Algo::tempfile(dir, "dedup_expected_lines.bin", 4);
}

void ExpectedLineStore::writeRun(const std::vector<std::vector<char>>& chunks, size_t count) {
  const std::vector<Ref> refs = sortedRefs(chunks, count);
  const std::string path = newRunFile();
  RunWriter out(path);
  {
    // Named at once, so that the store removes it whatever happens next.
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.emplace_back();
    runs_.back().path = path;
  }
  for (const Ref& r : refs) {
    const char* p = chunks[r.chunk].data() + r.offset;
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
      for (size_t i = first; i < last; ++i) spans.push_back(LineCursor::Span{&round[i], 0, round[i].bytes});
      {
        LineCursor in(spans);
        RunWriter merged(path);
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
  // The contigs of the lines, each with where its lines lie.
  std::vector<int32_t> tids;
  std::vector<Ref> refs;
  std::vector<size_t> refStarts;
  if (runs_.empty()) {
    refs = sortedRefs(chunks_, count_);
    for (size_t i = 0; i < refs.size(); ++i)
      if (tids.empty() || tids.back() != refs[i].mateTid) {
        tids.push_back(refs[i].mateTid);
        refStarts.push_back(i);
      }
    refStarts.push_back(refs.size());
  } else {
    if (count_) writeRun(chunks_, count_);
    std::vector<std::vector<char>>().swap(chunks_);
    bytes_ = count_ = 0;
    mergeRuns();
    for (const Run& run : runs_)
      for (const auto& start : run.starts) tids.push_back(start.first);
    std::sort(tids.begin(), tids.end());
    tids.erase(std::unique(tids.begin(), tids.end()), tids.end());
  }
  auto cursorOf = [&](size_t k) -> std::unique_ptr<LineCursor> {
    if (runs_.empty())
      return std::unique_ptr<LineCursor>(new LineCursor(&chunks_, refs.data() + refStarts[k],
                                                        refs.data() + refStarts[k + 1]));
    std::vector<LineCursor::Span> spans;
    for (const Run& run : runs_)
      for (size_t i = 0; i < run.starts.size(); ++i)
        if (run.starts[i].first == tids[k])
          spans.push_back(LineCursor::Span{&run, run.starts[i].second,
                                           i + 1 < run.starts.size() ? run.starts[i + 1].second : run.bytes});
    return std::unique_ptr<LineCursor>(new LineCursor(spans));
  };

  // Contigs are taken in order by a few tasks; once one fails, the later
  // ones are left, and the earliest that fails is refused.
  std::vector<Outcome> outcomes(tids.size());
  std::atomic<size_t> next{0}, firstFailed{tids.size()};
  auto task = [&]() {
    std::unique_ptr<ContigCheck> checker;
    for (;;) {
      const size_t k = next++;
      if (k >= tids.size() || k > firstFailed.load()) return;
      if (tids[k] < 0) continue;
      try {
        if (!checker) checker.reset(new ContigCheck(files, header));
        std::unique_ptr<LineCursor> cursor = cursorOf(k);
        checker->run(tids[k], cursor.get(), &outcomes[k]);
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
  size_t tasks = std::min(kMaxTasks, tids.size());
  if (!pool) tasks = 1;
  std::vector<std::future<void>> futures;
  for (size_t i = 1; i < tasks; ++i) futures.push_back(pool->submit(task));
  task();
  if (pool) pool->waitAll(futures.begin(), futures.end());
  const size_t k = firstFailed.load();
  if (k < tids.size()) {
    Outcome failed = std::move(outcomes[k]);
    outcomes.clear();
    refs.clear();
    clear();
    if (failed.error) std::rethrow_exception(failed.error);
    refuseScoreLine(fix, failed.line, failed.hasValues ? &failed.values : nullptr);
  }
  refs.clear();
  clear();
}
