#ifndef DRIVER_ALGO_DEMO_EXPECTEDLINES_H
#define DRIVER_ALGO_DEMO_EXPECTEDLINES_H

// The own lines a Dedup run expects of its score-info files and checks at
// the end of the run (OwnLineSource::expect): a far read's line that no
// decision waits for. Every far read of a whole genome may leave one, so
// they are held packed (32 bytes and the name each), and past a bound they
// are sorted and written to the scratch folder as runs; the check merges
// the runs with what is in memory, contig by contig (several at once), and
// reads each contig's lines once, in order, from the first expected
// position to the last.
//
//   ExpectedLineList list;             // an engine's
//   list.add(read, required, score);
//   store.add(&list);                  // now and then, and at a shard's end
//   store.check(files, fix, header);   // finish: throws on the first fault
//
// Thread-safety: a list belongs to one thread; the store's add may be
// called from any thread, its check from one once the adds are done.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class MergedBamHeader;
class Read;
class VCFCache;
class thread_coop;
struct ScoreInfoFix;

// The expected lines of one engine, packed.
class ExpectedLineList {
 public:
  // The line read wrote at its mate's start; required: the files must hold
  // it (else they may lack it, but a line there must give its values).
  // score: readScore(read), which the caller has.
  void add(const Read& read, bool required, int32_t score);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Bytes of the lines, and bytes held.
  size_t used() const { return data_.size(); }
  uint64_t bytes() const { return data_.capacity(); }

 private:
  friend class ExpectedLineStore;
  std::vector<char> data_;
  size_t count_ = 0;
};

// The run's expected lines, in memory up to a bound and beyond it in sorted
// runs in a scratch folder (removed when the store goes, or with the run's
// other temporary files when the run fails).
class ExpectedLineStore {
 public:
  // The bytes of packed lines held before they go to a run. While one run
  // is sorted (with references of 16 bytes a line) and written, the lines
  // added meanwhile wait up to the bound again;
  // the check's tasks hold a batch of lines and a buffer of each run.
  // kMemoryPrice covers it all.
  static constexpr size_t kMemoryBound = size_t(20) << 20;
  static constexpr double kMemoryPrice = 64.0 * 1024 * 1024;
  // A list's bytes past which its engine hands it over before its shard
  // ends.
  static constexpr size_t kListBound = size_t(1) << 20;

  // memoryBound: the bytes held before they go to a run (0: every list
  // added becomes a run), at most kMemoryBound.
  explicit ExpectedLineStore(size_t memoryBound = kMemoryBound);
  ~ExpectedLineStore();
  ExpectedLineStore(const ExpectedLineStore&) = delete;
  ExpectedLineStore& operator=(const ExpectedLineStore&) = delete;

  // Before the first add: where runs go (the run's temporary folder; empty:
  // the run's scratch folder, OutputFiles::scratchDirectory), and the bound.
  void setTempDir(const std::string& dir) { tempDir_ = dir; }
  void setMemoryBound(size_t bytes) { memoryBound_ = bytes; }
  // The lines of a piece of a contig that one task checks (kPieceLines).
  void setPieceLines(size_t lines) { pieceLines_ = std::max<size_t>(lines, 1); }
  static constexpr size_t kPieceLines = size_t(1) << 17;
  // Takes list's lines (the list is left empty).
  void add(ExpectedLineList* list);
  size_t size() const;
  size_t runCount() const;

  // Checks every line against the files (readers of the run, in option
  // order) in one pass over each contig's lines from the first expected
  // position to the last, contigs on pool's threads (null: this one);
  // contig names come from header. Throws InputError as
  // OwnLineSource::refuse for the first line, in file order, that the files
  // lack though required, or that gives other values. Empties the store.
  void check(const std::vector<std::unique_ptr<VCFCache>>& files, const ScoreInfoFix& fix,
             const MergedBamHeader& header, thread_coop* pool = nullptr);

  // Runs merged at once (the rest are merged into one first), and pieces
  // of contigs checked at once: each task reads a buffer of every run.
  static constexpr size_t kMaxRuns = 16;
  static constexpr size_t kMaxTasks = 8;
  // The files of runs the store may have open at once with threads
  // threads: a merge's runs and the run it writes, or each check task's
  // runs.
  static size_t openFilesAtOnce(int threads) {
    return std::max(kMaxRuns + 1, std::min(kMaxTasks, size_t(std::max(threads, 1))) * kMaxRuns);
  }

 private:
  struct Line;
  struct Ref;
  struct Run;
  struct Piece;
  class RunWriter;
  class LineCursor;
  class ContigCheck;
  // The lines of a batch that one window of the files serves, each within
  // kBatchGap bases of the one before; the buffer of a run's file.
  static constexpr size_t kBatchLines = 4096;
  static constexpr uint32_t kBatchGap = 10000;
  static constexpr size_t kSamplesAPiece = 32;
  static constexpr size_t kBufferBytes = 1 << 16;

  // Sorts full's lines into a run, one at a time.
  void spill(std::vector<std::vector<char>> full, size_t count);
  // writeRun, and the chunks' room kept for the lists that fill next.
  void writeAndKeepRoom(std::vector<std::vector<char>>* chunks, size_t count);
  // The packed lines of chunks in the check's order.
  static std::vector<Ref> sortedRefs(const std::vector<std::vector<char>>& chunks, size_t count);
  // refs[0, n) in the check's order, in place.
  static void sortByPlace(const std::vector<std::vector<char>>& chunks, Ref* refs, size_t n);
  // chunks' lines sorted into a new run, added to runs_.
  void writeRun(const std::vector<std::vector<char>>& chunks, size_t count);
  // The oldest kMaxRuns runs merged into one, while there are more.
  void mergeRuns();
  // A new run's file, made and registered as a temporary of the run.
  std::string newRunFile() const;
  void clear();
  // A run notes where one line in this many lies.
  size_t sampleLines() const { return std::max<size_t>(1, pieceLines_ / kSamplesAPiece); }

  size_t memoryBound_;
  size_t pieceLines_ = kPieceLines;
  std::string tempDir_;
  mutable std::mutex mutex_;               // chunks_, bytes_, count_, total_, runs_
  std::mutex spillMutex_;                  // one run written at a time
  std::vector<std::vector<char>> chunks_;  // the lists added, as they came
  // Rooms of lists written to runs, for the lists that fill next: at most
  // what one run takes, within kMemoryPrice.
  std::vector<std::vector<char>> spare_;
  static constexpr size_t kSpareChunks = kMemoryBound / kListBound;
  size_t bytes_ = 0;                       // in chunks_
  size_t count_ = 0;                       // lines in chunks_
  size_t total_ = 0;                       // lines in chunks_ and in runs
  std::vector<Run> runs_;
};

#endif
