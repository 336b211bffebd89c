#ifndef DRIVER_READDATA_VCF_VCFWRITER_H
#define DRIVER_READDATA_VCF_VCFWRITER_H

// VCFWriter: one VCF output (plain, or BGZF for names ending in ".gz") with
// its genome index, written shard by shard.
//
// The algorithm owns the main writer (open, setContigs on index(),
// writeHeader). Each worker engine owns a clone(); per shard the clone opens
// the shard's part of the output (openOn a ShardPart; open of a temporary
// file does the same), beginContig, writes records to output() and adds each
// to contigIndex() (or uses addRecord), endContig moves the contig index into
// the shard's Result, close. The merge thread then calls mergePart (or
// mergeTempFile) on the main writer in shard order: the shard's bytes are
// copied (BGZF blocks unchanged except the partial ones at the ends) and its
// contig index appended through the copy's block map. close() flushes what
// is pending and saves the index (no .tbi where a record reaches past what
// one holds: Tabix::save says so).
//
// merge(path) appends a finished, indexed VCF file the same way.
//
// Errors are std::runtime_error, their text starting with the writer's name.
//
// Thread-safety: a clone belongs to one worker; the main writer is used by
// the merge thread only. Clones use the main writer's output only to open
// temporary files of the same kind, and its index only to make contig
// indexes; the main writer must outlive its clones.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "readdata/reference/Contig.h"
#include "readdata/vcf/GenomeIndex.h"

class BGZFHandle;
class IOHandle;

// The header line by which the part of a sharded run (Param::raw, or
// countRecords) counts
// its records, so that a merge can tell a part that lost records or gained
// some since (a record deleted or doubled, the file compressed and indexed
// again):
//
//   ##KelmaronPartRecords=000000000026
//
// A part whose writer writes "#FGQB" lines (the gVCF blocks open at its
// edges, which other tools refuse, so that a user may strip them) counts
// them too, after kPartBlocksField:
//
//   ##KelmaronPartRecords=000000000026;blocks=000000000004
//
// The header is written before the records, so the line first holds
// kPartRecordsDigits dots for each count, replaced in place by the count,
// zero-padded, once the part is closed: in a BGZF part the line is a block
// of its own stored uncompressed, whose length does not change. A part
// written to a stream that cannot be written again in place (standard
// output) has no such line; nor has any other output. A merge leaves the
// line out of what it writes.
constexpr char kPartRecordsKey[] = "KelmaronPartRecords";
constexpr char kPartBlocksField[] = ";blocks=";
constexpr int kPartRecordsDigits = 12;
// The lines of a part of a sharded job that record where the job ran and
// the inputs it read (MergeParts.h, in the algorithm layer), which a merge
// that copies a part's header leaves out as well: the output is the user's.
constexpr char kJobFolderKey[] = "KelmaronJobFolder";
constexpr char kJobInputKey[] = "KelmaronJobInput";
// The count a records line's value gives: -1 for dots (a count its run
// could not write), -2 for a value that is no count (damage).
int64_t partRecordsCount(const std::string& value);
// The same for its count of "#FGQB" lines: -1 also where it has none.
int64_t partBlocksCount(const std::string& value);
// Why a merge refuses a part by its records line, what naming the part's
// lines ("records", or "lines" in a file of lines of another kind): the
// line's value gives no count (partRecordsCount -2); the part holds held
// where the line counts counted, way the way on ("write the part again by
// its shard run" where empty).
std::string partRecordsValueRefusal(const std::string& value, const char* what);
std::string partRecordsCountRefusal(int64_t held, int64_t counted, const char* what,
                                    const std::string& way = std::string());
class ShardPart;
class VCFHeader;
class thread_coop;
struct VCFRecord;

class VCFWriter {
 public:
  // The part of a shard's result a writer needs: the shard's finished contig
  // index. None makes merge() the final flush.
  class Result {
   public:
    virtual ~Result();
    std::unique_ptr<GenomeIndex::ContigIndex> contigIndex;
  };

  VCFWriter(const std::string& name, const GenomeIndex::Param& param);
  virtual ~VCFWriter();
  VCFWriter(const VCFWriter&) = delete;
  VCFWriter& operator=(const VCFWriter&) = delete;

  // Copies the bytes of one shard contig from src and appends its index.
  virtual void copy(IOHandle* src, GenomeIndex::ContigIndex* tci);
  // Appends one shard (result's contig index, bytes in src); a null result or
  // one without contig index finishes the current contig index.
  virtual void merge(Result* result, IOHandle* src);
  // A writer for one worker's shards (same class, name and parameters).
  virtual std::unique_ptr<VCFWriter> clone();
  // Opens the output. A main writer also makes its index, whose kind follows
  // the name (".tbi" for names ending in ".gz", ".idx" otherwise); index
  // files left beside an earlier file of that name are removed.
  virtual void open(const char* path);
  // A clone: opens the shard's part (borrowed; it must outlive the writing)
  // with the main output's stream kind, as open does a temporary file.
  void openOn(ShardPart* part);
  // Flushes what is pending, closes the output and (main writer) saves the
  // index.
  virtual void close();
  virtual void beginContig(const char* contig);
  virtual void endContig(Result* result);
  // Appends a finished VCF file with its index, as this process wrote it
  // (the sorter's group files); into an empty output its header lines come
  // first (also when it holds no record).
  // A partial file given to --merge: as merge(path), once it is checked as
  // a part and what it brings is found to follow what the output holds in
  // genome order (parts whose shards interleave join in no order).
  virtual void mergePart(const char* path);
  virtual void merge(const char* path);
  // Checks partial file path as mergePart will, before it is merged, for a
  // merge that writes what its parts hold into the output's header: the
  // number of its records. What the check found is kept for mergePart,
  // which then reads the file only to copy it.
  int64_t checkPart(const char* path);
  // The way on of a refusal of parts whose shards interleave, which the
  // merge knows from what the parts record of their runs.
  void setInterleavedWay(std::function<std::string()> way) { interleavedWay_ = std::move(way); }
  // The way on of a refusal of a part that its run must write again, by
  // the part's path ("run again the ... run with --shard ..."), which the
  // merge knows from what the part records of its run; empty where it knows
  // none.
  void setRunAgainWay(std::function<std::string(const std::string&)> way) { runAgainWay_ = std::move(way); }
  // A part's header (Param::raw, or countRecords; the main writer, a
  // regular file) gets its records line (kPartRecordsKey) before the column
  // line.
  virtual void writeHeader(VCFHeader* header);
  // The output is a part though Param::raw is not set (the evidence files of
  // a sharded run, which a sorter writes): set before writeHeader.
  void countRecords() { countRecords_ = true; }
  // The count close() writes into a part's records line, when the index's
  // is not the count of its lines (files merged whole, whose loaded index
  // counts chunks).
  void setRecordCount(int64_t records) { recordCount_ = records; }

  // Opens the temporary file of a shard with the output's stream kind and
  // merges it.
  void mergeTempFile(Result* result, const char* path);
  // The same for a shard's part, which is then removed.
  void mergePart(Result* result, ShardPart* part);

  // From the next open on, a BGZF output's blocks are compressed as tasks on
  // pool (null: on the writer's thread), at most slots of them in flight at
  // first. The index entries of records are then added as their blocks reach
  // the file, in order: the index is the same as with compression on the
  // writer's thread.
  void setThreadCoop(thread_coop* pool, size_t slots);

  // Writes record to the output and adds it to the current contig index.
  void addRecord(const VCFRecord& record, const std::vector<std::string>& samples);
  // Adds [begin, end) ending at the output's current offset to the current
  // contig index, if any.
  void indexRecord(uint32_t begin, uint32_t end);

  // Adds one record to the current contig index when it goes out of scope,
  // for records written straight into the output.
  class RecordIndexGuard {
   public:
    RecordIndexGuard(VCFWriter* writer, uint32_t begin, uint32_t end) : writer_(writer), begin_(begin), end_(end) {}
    ~RecordIndexGuard() { writer_->indexRecord(begin_, end_); }
    RecordIndexGuard(const RecordIndexGuard&) = delete;
    RecordIndexGuard& operator=(const RecordIndexGuard&) = delete;

   private:
    VCFWriter* writer_;
    uint32_t begin_, end_;
  };

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  IOHandle* output() const { return output_.get(); }
  // output() when it is a BGZF stream, else null.
  BGZFHandle* bgzfOutput() const { return bgzfOutput_; }
  GenomeIndex* index() const { return index_; }
  GenomeIndex::ContigIndex* contigIndex() const { return current_.get(); }
  const GenomeIndex::Param& param() const { return param_; }
  bool isTemporary() const { return temporary_; }

 protected:
  // Fields a clone takes from this writer.
  void initClone(VCFWriter& clone);
  // open and openOn, once output_ is open on path.
  void started();
  // Adds the current contig index to the index when it holds records (or
  // raw is set), else drops it.
  void finishContigIndex();
  void startContigIndex(const char* contig);
  // The output's virtual offset; with parallel compression the blocks in
  // flight are written first.
  int64_t outputOffset();
  // Whether the output holds no record yet: the index of the first merged
  // file that brings some may still become the output's.
  bool noRecordsYet() const { return index_->total() == 0 && (!current_ || current_->count == 0); }
  // Whether idx is an index of the output's kind (".tbi" or ".idx").
  bool sameIndexKind(const GenomeIndex& idx) const { return std::string(idx.suffix()) == index_->suffix(); }
  // The index of partial file path, loaded: of the output's kind, else of
  // the other kind when the part has that (a part written plain merges into
  // a compressed output, and the other way round). A part with neither (one
  // written to standard output) is refused with the commands that index it.
  std::unique_ptr<GenomeIndex> loadPartIndex(const char* path);
  // Partial file path opened in its own stream kind: BGZF when its name ends
  // in ".gz", whatever the output's.
  std::unique_ptr<IOHandle> openPart(const char* path);
  // copy() of a part of another stream or index kind than the output's: its
  // record lines one by one, each indexed anew in the output's index.
  void copyLines(IOHandle* src, const GenomeIndex::ContigIndex& tci);
  // Sets source_ to the file merge(path) merges, for its scope.
  class MergingFile {
   public:
    MergingFile(VCFWriter* writer, const char* path) : writer_(writer) { writer_->source_ = path; }
    ~MergingFile() { writer_->source_.clear(); }
    MergingFile(const MergingFile&) = delete;
    MergingFile& operator=(const MergingFile&) = delete;

   private:
    VCFWriter* writer_;
  };
  // Header lines of in (up to its first line not starting with '#', or with
  // "#FGQB" when stopAtBlocks) copied to the output when copy is set; in is
  // left at that line. Returns the position after the header.
  int64_t copyHeader(IOHandle* in, bool copy, bool stopAtBlocks);

  // What the data section of a partial file (an output of an earlier run,
  // merged by this one) holds, read from the file itself.
  struct PartialLayout {
    struct Span {
      std::string contig;
      int64_t begin = 0, end = 0;  // offsets of the first record line and after the last
      int64_t records = 0;
      uint32_t firstPos = 0, lastPos = 0;  // 0-based starts of the first and last record
      // The records indexed anew, in the loaded index's kind and settings:
      // what the merge appends to the output's index, so that no value of
      // the loaded one reaches it.
      std::unique_ptr<GenomeIndex::ContigIndex> index;
    };
    std::vector<Span> spans;       // one per contig with records, in file order
    std::vector<int64_t> blocks;   // offsets of the "#FGQB" lines, ascending
    std::vector<int64_t> blockEnds;  // where each of them ends
    int64_t headerEnd = 0, dataEnd = 0;
    std::set<std::string> contigs;  // named by the header's ##contig lines
    std::vector<std::string> contigOrder;  // the same, in the header's (genome) order
  };
  // Writes the count of a closed part's records (the index's) in place.
  void writePartRecords();
  // Reads in from its start to its end and checks that the file is what
  // idx, its loaded index, says it is: a header ending with the column line;
  // then every line a record (as many fields as columns, a numeric POS, no
  // control characters) or a "#FGQB" line outside the contigs' runs of
  // records; each contig's records in one run, sorted by start, in the order
  // of idx's contigs; no record line given twice (RepeatedRecordCheck:
  // identical lines at one place); as many records as its records line
  // counts, when it has one; each such contig's index starting and ending
  // where its run does (and, where the kind counts records, counting them); every
  // other contig's index holding no record. An index made by another indexer
  // may put a contig's start before the "#FGQB" lines just before its
  // records and its end after those just after them. Throws
  // std::runtime_error naming path. Each run of records is indexed anew on
  // the way (Span::index).
  PartialLayout checkPartialFile(IOHandle* in, GenomeIndex& idx, const char* path);
  // What checkPart found of path (forgotten then), else checkPartialFile.
  PartialLayout partialLayout(IOHandle* in, GenomeIndex& idx, const char* path);
  [[noreturn]] void invalidPartialFile(const char* path, const std::string& why) const;
  // invalidPartialFile for an index that does not fit its part: why, then
  // the index to make again.
  [[noreturn]] void partIndexMisfit(const char* path, const std::string& why) const;

  // The stretch of one contig that a merged partial file brings: the starts
  // of its first and last records (and band blocks, for a gVCF), 0-based.
  struct Stretch {
    std::string path;
    std::string contig;
    uint32_t first = 0, last = 0;
  };
  // The runs of records of partial file path, each with its offset.
  std::vector<std::pair<int64_t, Stretch>> recordStretches(const char* path, const PartialLayout& layout) const;
  // Refuses partial file path when what it brings (items, by offset) would
  // not follow what the output holds in genome order (the order of its
  // header's ##contig lines), naming the part whose records it would have to
  // come before; otherwise notes what it brings.
  void checkGenomeOrder(const char* path, std::vector<std::pair<int64_t, Stretch>> items,
                        const PartialLayout& layout);

  std::string name_;
  std::string path_;
  std::unique_ptr<IOHandle> output_;
  IOHandle* template_ = nullptr;  // clone: the main writer's output
  std::unique_ptr<GenomeIndex> ownIndex_;
  GenomeIndex* index_ = nullptr;  // ownIndex_, or the main writer's for a clone
  std::unique_ptr<GenomeIndex::ContigIndex> current_;
  GenomeIndex::Param param_;
  bool temporary_ = false;
  std::vector<Stretch> merged_;  // what the merged partial files brought, in output order
  std::unordered_set<std::string> mergedContigs_;  // the contigs of merged_
  std::string source_;  // the file merge(path) is merging, for messages; empty otherwise
  std::map<std::string, PartialLayout> checked_;  // by checkPart, by path, until merged
  std::function<std::string()> interleavedWay_;
  std::function<std::string(const std::string&)> runAgainWay_;
  // The "#FGQB" lines written so far, which a part's records line counts;
  // -1 for a writer that writes none.
  int64_t blockLines_ = -1;
  // Where the count of a part's records goes at close: the file offset of
  // its stored block (BGZF) or of its value (plain); -1 for no count.
  int64_t countAt_ = -1;
  bool countInBlock_ = false;
  bool countRecords_ = false;
  int64_t recordCount_ = -1;  // setRecordCount; -1: the index's

 private:
  // Parallel compression: the index entries whose blocks are not written
  // yet, in order, with their offsets as BGZFHandle::pendingOffset gave them.
  struct PendingEntry {
    uint32_t begin, end;
    int64_t offset;
  };
  static void blockWritten(void* context, int64_t sequence, int64_t address);
  // Adds the pending entries of blocks up to sequence, block sequence being at
  // address.
  void addPendingEntries(int64_t sequence, int64_t address);
  // Writes the blocks in flight and adds every pending entry.
  void settlePendingEntries();
  // indexRecord with parallel compression; out of line, so that indexing
  // without it saves no registers.
  __attribute__((noinline)) void holdEntry(uint32_t begin, uint32_t end);
  thread_coop* pool_ = nullptr;
  size_t poolSlots_ = 0;
  BGZFHandle* parallel_ = nullptr;  // output_, while its blocks go to pool_
  BGZFHandle* bgzfOutput_ = nullptr;  // output_ when it is one
  std::deque<PendingEntry> pending_;
};

// Record lines copied as they are into a main writer's output (opened, its
// index given the contigs, its header written), for merges that never
// re-format a record: each line is indexed over [start, end), and a line of
// another contig than the one before ends that contig's index and begins
// the next. Lines arrive sorted; contigs are the index's contig list, which
// must outlive this object.
class VcfLineWriter {
 public:
  VcfLineWriter(VCFWriter* writer, const std::vector<Contig>& contigs) : writer_(writer), contigs_(contigs) {}
  // Throws std::runtime_error naming the output when the write fails.
  void write(int32_t contig, const std::string& line, uint32_t start, uint32_t end);
  // Ends the last contig's index; call before VCFWriter::close.
  void finish();
  bool empty() const { return current_ < 0; }

 private:
  void endContig();

  VCFWriter* writer_;
  const std::vector<Contig>& contigs_;
  int32_t current_ = -1;
};

// Builds the index of a sorted VCF written without one. With out null, in
// (BGZF when its name ends in ".gz") is indexed in place; otherwise the input
// (file when given, standard input for "-", else in, gunzipped when its name
// ends in ".gz") is copied to out (BGZF for a ".gz" name) and out is indexed.
// Throws std::runtime_error; an unsorted input (a record before the previous
// one of its contig, or a contig met again after another) names the line.
void indexVcfFile(const char* in, const char* out, FILE* file);

// Declares path as an output of the run (OutputFiles) written by a
// VCFWriter, with both index kinds it may get: the kind its name calls for
// replaces the old index, and one of the other kind that an earlier file
// left is removed when the run succeeds. Throws as OutputFiles::declare.
void declareVcfOutput(const std::string& owner, const std::string& path);

// Registers with the run (OutputFiles::addTemporaryOrFail) the index files a
// VCFWriter may write beside path, a temporary file of the run's, so that
// they go with it whether the run succeeds or fails. Throws as
// addTemporaryOrFail once the run has ended.
void addVcfIndexTemporaries(const std::string& owner, const std::string& path);

#endif
