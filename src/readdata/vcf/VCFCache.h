#ifndef DRIVER_READDATA_VCF_VCFCACHE_H
#define DRIVER_READDATA_VCF_VCFCACHE_H

// VCFCache: reads a position-sorted, indexed VCF or gVCF (plain, or BGZF for
// names ending in ".gz") window by window.
//
// One cache is made per input on the main thread (it checks the file and
// loads the index); each worker takes a copy, which shares the index and has
// its own file handle. Per shard: setContig; per region, moving forward:
// setWindow(begin, end) then getEvents(begin, end, out). The cache holds every
// record of the contig overlapping the window (records with INFO END count by
// their END). Moving forward by less than VCFCACHE_MINSKIP bases reads on
// without seeking; moving further forward keeps the records that reach into
// the new window and reads on, or seeks where the index leads past the read
// (a long deletion is read once in a sweep, however many windows it reaches
// into); moving back clears and seeks.
//
// Record text lives in large blocks from a per-thread pool; events point into
// them and stay valid until the next setWindow or setContig. A record that
// outlives the records read with it takes a copy of its text, so that the
// blocks held are those of the window's records.
//
// Errors are InputError, a std::runtime_error ("Error: ..."). A VCF's header
// must end with its "#CHROM" line and hold no control character; every
// record read on a contig
// must start at or after the one before it ("Unsorted vcf file"), have as
// many columns as the header's column line, lie on the contig the index led
// to, start (variant records only: tabular ones come from reads, which may
// lie past it) no later than one base past the contig's end where the header
// gives its length (POS length + 1 stands for the contig's end), and hold
// what VcfRecordCheck asks of a record; the message names the file and the
// record. A read that ends at a record past the region's end also reads the
// start of the record after it, which must not lie before it on the same
// contig: a position damaged upwards would otherwise end the read early and
// hide the records between.
//
// Tuning, read once per process: MAX_VCF_RECORD_SIZE (16M), VCFCACHE_BLOCKSIZE
// (16384), VCFCACHE_MINSKIP (2000), VCFCACHE_DUMPSTAT (print statistics).
//
// Thread-safety: one thread per object. The main cache must outlive its copies.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reference/Contig.h"
#include "readdata/vcf/GenomeIndex.h"
#include "readdata/vcf/VCFEvent.h"
#include "readdata/vcf/VcfFixCommands.h"

class FAHandle;
class IOHandle;
class UndefinedKeys;
class VCFHeader;
class VcfRecordCheck;

class VCFCache {
 public:
  using Event = VCFEvent;
  using Locus = uint32_t;

  struct Stats {
    uint64_t fills = 0, seeks = 0, records = 0, skipped = 0, dropped = 0, fetched = 0, cbn = 0, cbs = 0;
  };

  // What the data lines are: VCF records, checked field by field
  // (VcfRecordCheck), or tabular lines that only share the first columns
  // and the index (the score file of duplicate marking).
  enum RecordForm { kVcfRecords, kTabularRecords };

  // With undefinedKeys, the VCF records' keys that the header does not
  // define are read as it says (see UndefinedKeys), by this cache and its
  // copies. orderFix, where given, is what a refusal of records out of
  // order or of an index that does not fit the file gives as the fix, in
  // place of sorting the file and indexing it again (which the peers' tools
  // cannot do for a file of tabular lines that its maker can write again);
  // the copies take it over.
  VCFCache(const char* path, const GenomeIndex::Param& param = GenomeIndex::Param(),
           RecordForm form = kVcfRecords, std::shared_ptr<UndefinedKeys> undefinedKeys = nullptr,
           std::string orderFix = std::string());
  // A worker's copy: same file and index, its own handle and cache.
  VCFCache(const VCFCache& other);
  VCFCache& operator=(const VCFCache&) = delete;
  ~VCFCache();

  // Selects the contig to read (null: none). A contig the index does not know
  // gives no records.
  void setContig(const char* contig);
  void setWindow(Locus begin, Locus end);
  // Appends the cached events overlapping [begin, end).
  void getEvents(Locus begin, Locus end, std::vector<const Event*>& out) const;
  // Appends the records overlapping [begin, end), read as a fresh query
  // reads them but aside from the window: the window, its records and the
  // read position stay as they were (a look back does not cost the read
  // ahead its place). What it appends stays valid until the next readAside,
  // setWindow or setContig.
  void readAside(Locus begin, Locus end, std::vector<const Event*>& out);

  // The file's header; the read position is kept.
  void readHeader(VCFHeader& header);
  // The first data record parsed into buffer, or null when there is none;
  // without check, checkRecord is left to the caller.
  Event* readFirstRecord(VCFHeader& header, std::vector<char>& buffer, bool check = true);
  // Throws InputError naming the file and the record when the record check
  // (VcfRecordCheck) refuses e.
  void checkRecord(const Event& e) const;
  // Whether a data line follows the header (not parsed); the read position
  // is kept.
  bool hasRecords();
  // Header contigs against the reference: false on a length mismatch, or
  // (strict) on a contig the reference lacks. Reasons go to standard error;
  // where mismatch is given, what a refusal names is put there (kNone when
  // they fit).
  bool checkContigs(const std::vector<Contig>& reference, const std::map<std::string, int32_t>& referenceIndex,
                    bool strict, ContigMismatch* mismatch = nullptr);
  bool compareContigs(VCFHeader& header, const std::vector<Contig>& reference,
                      const std::map<std::string, int32_t>& referenceIndex, bool strict,
                      ContigMismatch* mismatch = nullptr);
  // The check of a run's VCF input against its reference (nothing without
  // one): where checkContigs refuses, throws std::invalid_argument with the
  // text contigRefusal makes of lead and the first contig that differs, with
  // the remedy of the file's use.
  void requireContigs(const FAHandle* reference, bool strict, const std::string& lead, VcfUse use);
  // The index's contigs, lengths filled from the header when the index has
  // none.
  const std::vector<Contig>& getContigs();
  // Block size of an empty cache (rounded up to a power of two).
  void setCacheBlockSize(unsigned n);

  const std::string& path() const { return path_; }
  GenomeIndex* index() const { return index_; }
  const Stats& stats() const { return stats_; }
  size_t blockCount() const { return blocks_.size(); }
  // The bytes that hold record text: the blocks' (the window's, and those
  // of the last readAside) and the carried records' copies.
  size_t heldBytes() const;
  Locus filledTo() const { return filledTo_; }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    uint32_t capacity = 0;
    uint32_t used = 0;
    bool standard = false;
    uint64_t id = 0;  // in file order
  };

  // A record that reaches into the window after the records read with it
  // have gone, with its own copy of the text.
  struct Carried {
    Event event;
    std::unique_ptr<char[]> text;
    size_t size = 0;
  };

  // What a read holds: its window, the records and blocks of it, and how
  // the read goes on.
  struct Held {
    Locus windowBegin = 0;
    Locus filledTo = 0;
    std::deque<Event> events;
    std::deque<uint64_t> eventBlocks;
    std::vector<Carried> carried;
    std::deque<Block> blocks;
    bool continuing = false;
    bool endChecked = false;
    uint32_t lastStart = 0;
  };
  void swapHeld(Held& other);
  // Releases readAside's records and blocks (counted as a clear counts
  // them); how its read goes on is kept.
  void dropAside();

  void fill(Locus begin, Locus end, Locus resumeFrom);
  // fill's step ahead of a read that goes on from pos, to [begin, end):
  // chunks becomes the one read from where the index's chunks lead at or
  // after pos. Where they lead past it, pos moves there with a fresh
  // query's checks and continuing_ is cleared (the first record read
  // decides, as after a fresh query). False, with continuing_ cleared,
  // where none does.
  bool readOnFor(Locus begin, Locus end, std::vector<GenomeIndex::Chunk>& chunks, int64_t& pos, bool* checkFirst,
                 uint32_t* binBegin, uint32_t* binEnd);
  // The window moves on to begin: the records that end at or before it go,
  // with the blocks no record left lies in.
  void dropBefore(Locus begin);
  // Refuses an index naming a contig that the file neither declares in its
  // header nor holds where the index puts it (a damaged name would read as
  // a contig without records).
  void checkIndexContigs(const VCFHeader& header);
  // Refuses a file that holds records past the last one its index names
  // (records written into it after the index was made): a region that only
  // they cover would read none, whichever region the run asks for. One
  // read where the index ends the records; only where no block of the file
  // begins there, the records of the index's last window to the end of the
  // file. The handle goes back to 0.
  void checkRecordsEnd();
  // Where the index ends its records at end.offset inside a block of the
  // file (it was compressed again since): from where the index puts the
  // records of its last window on end.contig, to the end of the file, the
  // first record it does not place (another contig's, or one past its last
  // window), put in line with its offset in at: 1, or 0 when there is none;
  // such a record past its contig's end is refused as damaged (the reads
  // that meet the records before it do the same). Where that cannot be
  // read, the index does not fit the file: refused as the read at
  // end.offset (readFailed).
  int recordPastLastWindow(const GenomeIndex::RecordsEnd& end, std::string& line, int64_t* at);
  // From the handle's position on: 1 when a line follows that is neither
  // empty nor a "#" line (a record), put in line; 0 at the end of the file;
  // -1 when the file cannot be read.
  int nextRecord(std::string& line);
  // One line from the handle's position, its line feed kept, cut at
  // MAX_VCF_RECORD_SIZE bytes: 1, 0 at the end of the file, -1 when the
  // file cannot be read.
  int readLine(std::string& line);
  // Refuses the record e, which starts past length, its contig's length.
  [[noreturn]] void pastContigEnd(const Event& e, uint32_t length) const;
  // The CHROM of the line at offset ("" at the end of the file); moves the
  // handle.
  std::string contigAt(int64_t offset);
  // After the index led to pos for [begin, end): the line before pos, where
  // it can be read, must not be a record of the contig in the window.
  void checkLineBefore(int64_t pos, Locus begin, Locus end);
  // The record stop, read up to pos, lies past the end of the region read:
  // the record after it in the file, on its contig, must not start before
  // it. The handle stays at pos.
  void checkAfterStop(const Event& stop, int64_t pos);
  // Refuses the record at contig:start, which follows one at
  // beforeContig:before, with the sort that mends the file.
  [[noreturn]] void unsorted(const std::string& contig, uint32_t start, const std::string& beforeContig,
                             uint32_t before) const;
  // Where the index leads to pos and finds what it should not: the records
  // around pos (from the first line that starts in the bytes of pos's block
  // before it, to some lines past it) are refused as unsorted where two are
  // out of order, so that a file out of order is not blamed on its index.
  // The handle goes back to pos, whatever the way out.
  void refuseIfUnsortedNear(int64_t pos);
  // Refuses the index where it leads to pos: text after a look for records
  // out of order there.
  [[noreturn]] void indexFault(int64_t pos, const std::string& text);
  // What mends records out of order: what the owner named (orderFix_),
  // else the sort of a VCF's records; empty for a table whose owner named
  // none.
  std::string unsortedFix() const;
  // What mends an index that does not fit the file, after the words that
  // say so: ": " and the index made again, or, where the file read through
  // proves out of order (tabix refuses it), ", and its records are not
  // sorted (...): " and the sort (vcfReindexText); for a table, ": " and
  // what its owner names.
  std::string indexFix() const;
  // What an index that leads where it should not is, and what mends it: "the
  // index is damaged, or was made for another file or before the file last
  // changed" and indexFix. The records it was made for are no longer
  // where it leads (records written into the file since, a file of the name
  // written again): tabix makes it again.
  std::string staleIndex() const;
  // A read from at failed: where at lies inside a BGZF block of the file,
  // no reading on from a record led there (it ends at a block's start) but
  // the index, which then does not fit the file; refused as such, with
  // indexFix. Otherwise the read's own reason.
  [[noreturn]] void readFailed(int64_t at) const;
  // A query's chunks start at to, its linear index puts the first record
  // that can overlap [begin, end) at from: none of the records in between
  // may start in it (the bins would have left it out). Moves the handle.
  void checkPassedOver(int64_t from, int64_t to, Locus begin, Locus end);
  void clear();
  Block newBlock(size_t size);
  void releaseBlock(Block& b);
  void noteBlocks();

  std::string path_;
  std::unique_ptr<GenomeIndex> ownIndex_;
  GenomeIndex* index_ = nullptr;
  std::unique_ptr<IOHandle> handle_;
  bool copy_ = false;
  RecordForm form_ = kVcfRecords;
  int columns_ = 0;  // of the header's column line; 0 when it has none
  // The lengths the header gives its contigs (the group that fits the
  // index), shared by the copies.
  std::shared_ptr<const std::map<std::string, uint32_t>> contigLengths_;
  uint32_t contigLength_ = 0xffffffffu;  // of the current contig; unknown: no bound
  std::unique_ptr<VcfRecordCheck> check_;
  GenomeIndex::ContigIndex* ci_ = nullptr;
  Locus windowBegin_ = 0;
  Locus filledTo_ = 0;
  std::deque<Event> events_;
  std::deque<uint64_t> eventBlocks_;  // the block holding each event's text
  std::vector<Carried> carried_;       // in file order, all before events_
  bool continuing_ = false;
  bool endChecked_ = false;  // the line after the contig's last record was seen
  uint32_t lastStart_ = 0;  // start of the last record read since the last seek
  mutable Stats stats_;
  Stats* statsTarget_ = nullptr;
  std::deque<Block> blocks_;
  uint32_t ownBlockSize_ = 0;
  uint64_t nextBlockId_ = 0;
  Held aside_;  // readAside's records
  std::string orderFix_;  // empty: sort the file and index it again
};

// The same check as VCFCache::requireContigs, of the VCF at path.
void requireVcfContigs(const FAHandle* reference, const std::string& path, bool strict, const std::string& lead,
                       VcfUse use);

// The contigs a VCF names, to tell whether it can say anything about a
// reference: those its index lists when it holds records, else those of its
// header's contig lines (the group chooseContigGroup picks); in file order.
// Errors opening the file propagate.
struct VcfContigNames {
  std::vector<std::string> names;
  bool records = false;
};
VcfContigNames vcfContigNames(const char* path);

// Picks the contig group of a header that fits the index's contigs best: the
// only one, else the one sharing most names (first by assembly on ties).
// Null when the header has no contig lines.
const std::vector<Contig>* chooseContigGroup(const std::map<std::string, std::vector<Contig>>& groups,
                                             const std::vector<Contig>& indexContigs);

#endif
