#ifndef DRIVER_READDATA_REFERENCE_INTERVALLIST_H
#define DRIVER_READDATA_REFERENCE_INTERVALLIST_H

// IntervalList: regions per contig with optional names and strands, filled
// from region strings and interval files, then shaped (padded, merged, split)
// and checked against contig lists.
//
// Sources, all additive:
//   - region strings ("chr1:100-200,chr2"), see Interval.h;
//   - files, whose kind is taken from their content, not their name:
//       Picard style interval list: a SAM-style header with an "@HD<tab>"
//         line and @SQ lines, then "contig start end strand name" lines,
//         tab-separated, 1-based and inclusive;
//       BED: "contig chromStart chromEnd [name ...]", separated by a tab or a
//         run of spaces, 0-based and half-open;
//       anything else: one region string per line.
// Coordinates in files are plain decimal; a malformed or out-of-range number
// is reported with its line number.
//
// Readers report on standard error (or the stream given to reportTo) and
// return false; what was added before a failure stays in the list. Nothing
// throws except targetMap().
//
// Names (contig index keys, entry names) are owned by the list; Entry::contig
// and the names of the header contigs point at the contig index keys, so a
// list is not copyable (moving keeps the pointers valid).
//
// Thread-safety: filled and shaped by one thread, then read-only.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/reference/Contig.h"
#include "readdata/reference/Interval.h"

// Whether a value of the driver's interval option names an interval file by
// its ending (.bed, .bed.gz, .interval_list, .intervals, .list), so that a
// file that cannot be read is reported as such rather than as a region of
// a contig of that name.
bool namesIntervalFile(const char* value);

class IntervalList {
 public:
  enum Kind : int32_t { kRegionStrings = 0, kPicardList = 1, kBed = 2 };

  struct Entry {
    const char* contig;  // the list's copy of the name
    uint32_t begin;
    uint32_t end;
    uint8_t strand;  // 1 minus, 0 plus; only Picard lists set it
    std::string name;
  };

  // Contig name -> that contig's entries sorted by begin, then end.
  using TargetMap = std::map<std::string, std::vector<Entry>>;

  IntervalList() = default;
  IntervalList(const IntervalList&) = delete;
  IntervalList& operator=(const IntervalList&) = delete;
  IntervalList(IntervalList&&) = default;
  IntervalList& operator=(IntervalList&&) = default;

  // Where the readers and checks below write their messages from now on:
  // standard error unless given; out is borrowed and must outlive the calls.
  void reportTo(FILE* out) { messages_ = out; }

  // Adds the regions of a local file of any of the three kinds. Sets path()
  // and kind(); count() covers every entry present after a successful load.
  bool load(const char* path);
  // Adds the comma-separated region strings of text (works on a copy).
  bool parseRegions(const char* text);
  // One value of the driver's interval option: a readable file of that name
  // is loaded, any other value parsed as region strings.
  bool loadOrParse(const char* value);

  // Checks the regions against a contig list: flag 0 for the reference's
  // contigs, 1 for the merged alignment header's. Messages go to standard
  // error; "NO_COOR" regions are always accepted.
  bool checkContigs(const std::vector<Contig>& contigs, int flag) const;

  // Widens every non-empty entry by n bases at both ends (n < 0 shrinks;
  // begin stops at 0, end at kContigEnd). No clipping to contig lengths.
  void pad(int32_t n);
  // Cuts the end of every non-empty entry back to its contig's length in
  // contigs (entries of contigs not listed stay as they are). An entry that
  // begins at or past that length is removed, and appended to outside when
  // given.
  void clipToContigs(const std::vector<Contig>& contigs, std::vector<Entry>* outside = nullptr);
  // Makes consecutive entries of each contig disjoint, in their current
  // order: an overlap is cut at its midpoint (rounded up).
  void splitOverlaps();
  // Cuts entries of at least 2 * bin bases into pieces of bin to 2 * bin - 1
  // bases; pieces of a named entry are named name_0, name_1, ... bin >= 1.
  void splitLong(uint64_t bin);
  // Sorts each contig's entries, drops empty ones and merges overlapping or
  // touching ones, joining their names with '|'.
  void sortAndMerge();

  // The entries per contig, sorted; rebuilt after any of the operations above.
  // Valid until the next one. Throws std::runtime_error for a list made from
  // region strings only (it has no targets).
  const TargetMap* targetMap();

  // Appends {begin, end} of every entry to ranges, per contig, in list order;
  // each Interval's contig points at the map key.
  void getRangesByContig(RangeMap* ranges) const;

  int32_t kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::vector<Contig>& headerContigs() const { return headerContigs_; }
  const std::map<std::string, int32_t>& contigIndex() const { return contigIndex_; }
  // Indexed by contig index; each vector in the order the entries were added
  // or left by the last operation.
  const std::vector<std::vector<Entry>>& entries() const { return entries_; }
  // Number of entries when the last load() finished.
  int64_t count() const { return count_; }
  // Number of entries now, over all contigs.
  int64_t size() const;

 private:
  // The index of a contig name, entered with the next free index (and an
  // empty entry vector) when new.
  int32_t contigIndexOf(const std::string& name);
  void addEntry(const std::string& contig, uint32_t begin, uint32_t end, uint8_t strand,
                std::string name);

  bool readRegionLines(FILE* file);
  bool readBed(FILE* file);
  bool readPicard(FILE* file);

  int32_t kind_ = kRegionStrings;
  std::string path_;
  std::vector<Contig> headerContigs_;
  std::map<std::string, int32_t> contigIndex_;
  std::vector<std::vector<Entry>> entries_;
  TargetMap targetCache_;
  int64_t count_ = 0;
  FILE* messages_ = stderr;
};

// The name rule of a merge: an unnamed absorbed entry adds nothing, an
// unnamed kept entry takes the absorbed name, otherwise "kept|absorbed".
void joinNames(IntervalList::Entry* kept, const IntervalList::Entry& absorbed);

#endif
