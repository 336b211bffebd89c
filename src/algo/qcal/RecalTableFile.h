#ifndef DRIVER_ALGO_QCAL_RECALTABLEFILE_H
#define DRIVER_ALGO_QCAL_RECALTABLEFILE_H

// The recalibration table file, in its two forms.
//
// The text table hands the counts of a QualCal run to -q and the plot. After
// the line "#:KELMARON_QCAL_TABLE.V1:5" come five tables, each as
//
//   #:KELMARON_QCAL_TABLE:<columns>:<rows>        ("2:17;" for Arguments)
//   #:KELMARON_QCAL_TABLE:<name>:<description>
//   <column names, tab-separated>
//   <rows, tab-separated>
//   <empty line>
//
// Arguments (17 settings), Quantized (a quality map of 94 rows), RecalTable0
// (per read group and event), RecalTable1 (per read group, quality and event)
// and RecalTable2 (per read group, quality, context or cycle, and event):
//
//   rg1  M  29.0000  30.1234  1000  10.50              RecalTable0
//   rg1  30  M  29.00  1000  10.50                     RecalTable1
//   rg1  30  AC  Context  M  29.00  400  4.00          RecalTable2
//   rg1  30  -12  Cycle  M  29.00  3  0.00
//
// Qualities of insertions and deletions are printed as qualities (the tables
// keep them + 33); a key shared by several read groups writes every row once
// per read group. Errors are the fixed-point counts / 2^24 with two decimals.
//
// The partial table is the collector of one sharded run, little-endian
// binary without padding (a string is a u32 length and its bytes): the
// string "KelmaronPartShards", a u32 count of the run's shards and each as
// a string (the first bytes of a part of this build, kPartShardsKey,
// MergeParts.h), the arguments, the layout, then per slot its u32 cell
// count (0 without table), key and 32-byte cells over the layout's space
// (the flat form of ReadGroupCounts: f64 reported, f64 empirical, u64
// observations, u64 errors * 2^24), then the read-group names of every key,
// then the record of the run that wrote it (PartRun): the string
// "KelmaronPartRun", a u32 count of shards and each as a string, the 32
// bytes of its job, the string "KelmaronPartRunText" and the record's text
// (partRunText), whose digest is of every byte before "KelmaronPartRun".
// The layout's cycle range is the one the reads filled, the smallest
// holding every cycle cell with counts (files written before held the whole
// range: they read alike). Files of earlier builds begin with the
// arguments and end with a record without a digest, one without its text,
// or none; a table written without a run's record (tests) so too. Reading
// keeps a slot's counts only. A merge run adds partial files together by
// key, each cycle cell at its cycle value.
//
// Readers print their own messages (ending with a newline) to standard error
// and return false or null; callers turn that into their own error.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/jobparts/MergeParts.h"
#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/RecalArguments.h"

class ByteDigest;
class IOHandle;
class OptionTable;

// The five table names, in file order.
extern const char* const kRecalTableNames[5];

// A loaded read group of a text table. Qualities are stored qualities
// (+33 for insertions and deletions); cells of RecalTable1 and 2 hold the
// QualityScore column as their reported quality.
struct LoadedReadGroup {
  bool hasEvent[kEventCount] = {false, false, false};
  QCalDataUnit readGroup[kEventCount];
  int32_t lowQual[kEventCount] = {255, 255, 255};
  int32_t highQual[kEventCount] = {0, 0, 0};
  std::map<int32_t, QCalDataUnit> quality[kEventCount];
  std::map<int32_t, std::map<std::string, QCalDataUnit>> context[kEventCount];
  std::map<int32_t, std::map<std::string, QCalDataUnit>> cycle[kEventCount];
};

// A text table as read.
struct RecalTableData {
  RecalArguments args;
  std::vector<uint8_t> quantization;
  std::vector<int64_t> quantizationCounts;
  int32_t lowCycle = 2147483647;  // empty range
  int32_t highCycle = -2147483647;
  std::map<std::string, LoadedReadGroup> readGroups;  // byte-wise name order
  int tablesRead = 0;
};

// A partial table file as read.
struct PartialRecalTable {
  struct Slot {
    std::string key;
    std::unique_ptr<ReadGroupCounts> counts;  // null: the slot had no table
  };
  RecalArguments arguments;
  RecalGeometry geometry;  // the file's: its cycle range, the one its reads filled
  std::vector<Slot> slots;
  std::map<std::string, std::vector<std::string>> names;
  // The run that wrote the file; recordsRun false for a file written before
  // parts recorded it. sealed: it begins with its shards, and its record's
  // digest is that of what it holds (a part of this build).
  PartRun run;
  bool recordsRun = false;
  bool sealed = false;
};

// Why a file could not be read as a partial table, for a merge to refuse it
// with: why ("it is cut short (...)", "it is a recalibration table ...")
// and the shards it begins with (none where it names none: a file of an
// earlier build, one cut inside its first bytes, no partial table; nor
// where they do not stand against its record, begunShardsStand, read back
// from the end of the file where the fault came first).
struct PartialTableError {
  std::string why;
  std::vector<std::string> shards;
  bool text = false;  // a text table: a whole run's or a merge's output
};

// Writes the collector to path as the text table, or (partial) as the partial
// table, with the record of run where one is given; nothing for an empty
// path. Throws std::invalid_argument when the text table cannot be created,
// std::runtime_error for the partial one and for any write failure. With
// QualCal_print_max_error set, prints the largest error count.
void writeRecalTable(const AlignQualBase& collector, const std::string& path, bool partial,
                     const PartRun* run = nullptr);

// Reads a text table (fields split at delimiter ":"); false after printing
// why. A first line announcing fewer tables reads only those (tablesRead
// tells). Throws std::runtime_error for a line of 4094 characters or more.
bool readRecalTable(RecalTableData* table, const std::string& path, const char* delimiter);

// Where a merge adds a partial table's counts as they are read, so that no
// part is held beside the totals: layout is told the part's arguments and
// layout before any count is read (and throws to refuse them); table gives
// the table a key's counts are added into (of the part's arguments and
// layout).
struct PartialTableTarget {
  std::function<void(const PartialRecalTable& part)> layout;
  std::function<ReadGroupCounts*(const std::string& key)> table;
};

// Reads a partial table, or prints why not (with error, puts it there) and
// returns null. Every count is
// checked against the bytes the file still holds before anything is sized by
// it, and the layout against the arguments. The tables read keep their
// memory in memory (null: nowhere), which must outlive them: they hold the
// rows of their counted cells, taken before they are made. With into, each
// key's counts are added into into's table instead, and the slots returned
// hold none; a file that turns out damaged may have added some before null
// is returned. Refuses (as inconsistent) bytes after the names that are no
// run's record, and any after the record, and a cell of more errors than
// observations or of more observations than a run makes, and a part of
// this build whose record is missing or holds another digest than that of
// what it holds; throws std::runtime_error where counts added into into's
// pass what a cell holds.
std::unique_ptr<PartialRecalTable> readPartialRecalTable(const std::string& path, CountingMemory* memory = nullptr,
                                                         const PartialTableTarget* into = nullptr,
                                                         PartialTableError* error = nullptr);
// The memory readPartialRecalTable holds besides the tables while it reads
// a file of layout g: a piece of its cells, and the counted cycle cells of
// one row until the row is placed.
int64_t partialTableBufferBytes(const RecalGeometry& g);

// One line without its newline; false at the end of the file. Throws
// std::runtime_error "Error: Recal table line is too long" for a line of 4094
// characters or more.
bool readTableLine(IOHandle* handle, std::string* line);

// 0, 1 or 2 for "M", "I", "D"; otherwise prints "Error: invalid operation
// TEXT" and returns 3.
int eventIndexOf(const std::string& text);

// The arguments record of the partial table.
void writeRecalArguments(std::string* out, const RecalArguments& args);

// Reads little-endian values of a partial table, knowing how many bytes are
// left, so that no count read from the file sizes more than the file holds.
class PartialTableReader {
 public:
  // handle must outlive the reader.
  PartialTableReader(IOHandle* handle, int64_t size) : handle_(handle), left_(size) {}

  bool read(void* out, size_t n);
  template <typename T>
  bool value(T* out) {
    return read(out, sizeof *out);
  }
  int64_t left() const { return left_; }
  // Every byte read from now on goes into digest too (which must outlive
  // the reader).
  void digestInto(ByteDigest* digest) { digest_ = digest; }

 private:
  IOHandle* handle_;
  int64_t left_;
  ByteDigest* digest_ = nullptr;
};

// A string: u32 length and that many bytes; false when the file ends first.
bool readSizedString(PartialTableReader& in, std::string* out);
bool readRecalArguments(PartialTableReader& in, RecalArguments* args);

#endif
