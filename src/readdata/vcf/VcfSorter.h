#ifndef DRIVER_READDATA_VCF_VCFSORTER_H
#define DRIVER_READDATA_VCF_VCFSORTER_H

// Sorting and merging of VCF-like text: header lines start with '#', data
// lines have at least four tab-separated columns (contig, 1-based position,
// ...) and end with a newline. Record order: contig (its index in the given
// contig list), then position (numeric), then the whole line byte by byte.
//
// mergeSortedVcfFiles joins files that are each sorted into one indexed
// output. VcfSorter takes lines in any order: add() spreads them over
// temporary chunk files per contig group (256 groups of consecutive
// contigs); finish() sorts each group's chunks in memory into runs (each line
// kept with its place in record order, so that it is parsed once), merges
// them (one pool task per group) and appends the groups to the indexed output
// in group order.
//
// Index spans: a real VCF record spans its REF or INFO END; the system's own
// evidence files define the span as the length of their third column
// (setIdSpan / SpanRule::kThirdColumn).
//
// Lines of contigs missing from the list are dropped and counted; the count
// is reported on standard error. Errors are std::runtime_error (a few
// std::invalid_argument), their text starting with the owner's name.
//
// Thread-safety: add() from one thread at a time; finish() runs the groups on
// the pool. The contig list must outlive the sorter.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/reference/Contig.h"
#include "readdata/vcf/VCFHeader.h"

class IOHandle;
class VCFWriter;
class thread_coop;

enum class SpanRule { kVcf, kThirdColumn };

// VCF_MAX_LEN (default 1 MiB; decimal with an optional K, M or G suffix): the
// longest line the merge and the sorter accept. Any other value set is
// refused (std::invalid_argument naming the variable); a sorter reads it when
// made, so that the refusal comes at set-up.
size_t readVcfMaxLen(const char* text);
size_t vcfMaxLen();

// Reads the header of a VCF (BGZF when the name ends in ".gz").
void readVcfHeaderFile(const char* path, VCFHeader& header);

// Merges sorted inputs into output with its index. header null: the first
// input's header. Inputs out of record order are an error naming the file.
void mergeSortedVcfFiles(const std::string& name, const std::vector<Contig>& contigs,
                         const std::vector<std::string>& paths, const std::string& output, const VCFHeader* header,
                         SpanRule span = SpanRule::kVcf);

class VcfSorter {
 public:
  // contigs is borrowed and must outlive the sorter.
  // The groups of contigs whose lines are sorted apart, by default.
  static constexpr int kGroupCount = 256;
  VcfSorter(const std::string& name, const std::vector<Contig>* contigs, const std::string& output,
            int linesPerChunk = 1000000, int groupCount = kGroupCount);
  virtual ~VcfSorter();
  VcfSorter(const VcfSorter&) = delete;
  VcfSorter& operator=(const VcfSorter&) = delete;

  virtual void setHeader(const VCFHeader& header);
  // A "##key=value" line for the output header, whichever header it gets.
  void addMeta(const std::string& key, const std::string& value) { extraMeta_.emplace_back(key, value); }
  // Reads the stream to its end; it stays open.
  virtual void add(IOHandle* stream);
  virtual void add(FILE* stream);
  virtual void add(const char* path);
  // Writes the output and its index; removes every temporary file.
  virtual void finish();
  virtual void close();

  // Set before the first add. Null pool: groups run on the calling thread.
  void setPool(thread_coop* pool) { pool_ = pool; }
  // Temporary files go there (empty: beside the output's file, or in the
  // scratch folder where the output is a stream), always uniquely named.
  void setTempDir(const std::string& dir) { tempDir_ = dir; }
  void setSpanRule(SpanRule rule) { span_ = rule; }
  // The output is the part of a sharded run: its header counts the lines it
  // holds (kPartRecordsKey, VCFWriter.h).
  void setCountLines(bool on) { countLines_ = on; }

  // A chunk ends at linesPerChunk lines, kChunkLines or kChunkBytes,
  // whichever comes first: finish sorts a chunk in memory, its text and 32
  // bytes a line, in each of the pool's threads (kSortBytesPerThread), so
  // that the memory of a sort does not grow with the lines.
  static constexpr int64_t kChunkBytes = int64_t(4) << 20;
  static constexpr int32_t kChunkLines = 1 << 17;
  static constexpr double kSortBytesPerThread = double(kChunkBytes) + 32.0 * kChunkLines;
  // The runs of a group merged at once, each with a descriptor and a buffer.
  // A group of more runs first merges its smallest into one, as few as leave
  // this many, and again while more are left.
  static constexpr size_t kMaxMergeInputs = 256;
  // The files a sorter of groups groups may have open at once with threads
  // threads: a chunk being filled in each group, or each thread's merge of a
  // group's chunks and its output.
  static size_t openFilesAtOnce(size_t groups, int threads) {
    const size_t merging = std::min(groups, size_t(std::max(threads, 1)));
    return std::max(groups, merging * (kMaxMergeInputs + 1));
  }

  // Group of each contig: groups 0..r-1 take q+1 consecutive contigs, the
  // others q (q = n / G, r = n % G).
  const std::vector<int32_t>& groupTable() const { return groupOf_; }
  int64_t droppedLines() const { return dropped_; }
  // Lines written by those merges before a group's last one: at most each
  // line once in a group of up to kMaxMergeInputs squared chunks.
  int64_t roundLines() const { return roundLines_; }

 private:
  struct Chunk {
    FILE* stream = nullptr;
    std::string path;
    int32_t lines = 0;
    int64_t bytes = 0;
  };
  void addLine(const char* line, size_t length);
  void mergeGroup(int group, VCFWriter* writer);
  // A new temporary file named after the output and suffix ("_tmp_3_0"; a
  // ".gz" at its end stays last): in the temporary directory, else where
  // OutputFiles::temporaryNamedAfter puts it (beside the output's file, or
  // in the scratch folder for a stream). Any thread.
  std::string tempName(const std::string& suffix) const;

  std::vector<std::pair<std::string, std::string>> extraMeta_;
  std::string name_;
  const std::vector<Contig>* contigs_;
  std::string output_;
  std::vector<std::vector<Chunk>> chunks_;
  std::vector<int32_t> groupOf_;
  std::map<std::string, int32_t> contigIndex_;
  int32_t linesPerChunk_;
  std::unique_ptr<VCFHeader> header_;
  int turn_ = 0;
  std::mutex mutex_;
  std::condition_variable cond_;
  thread_coop* pool_ = nullptr;
  std::string tempDir_;
  SpanRule span_ = SpanRule::kVcf;
  int64_t dropped_ = 0;
  bool finished_ = false;
  bool countLines_ = false;
  int64_t written_ = 0;  // lines merged into the output, under mutex_
  std::atomic<int64_t> roundLines_{0};
};

// Sorts the concatenation of inputs into output. header null: the first
// input's header. pool null: groups one after another on this thread.
void sortVcfFile(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                 const std::string& output, const std::string& tempDir, const VCFHeader* header, thread_coop* pool);

#endif
