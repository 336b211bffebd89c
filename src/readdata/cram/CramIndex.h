#ifndef DRIVER_READDATA_CRAM_CRAMINDEX_H
#define DRIVER_READDATA_CRAM_CRAMINDEX_H

// The CRAM index: the ".crai" file beside a CRAM file, gzip-compressed text,
// one line per slice (per run of one reference inside a multi-reference
// slice), six tab-separated decimal numbers:
//
//   reference id  start (1-based)  span  container offset  slice landmark  slice size
//   0             9950             1621  12345             173             40211
//
// Loaded, the lines of each reference id form a tree under that reference's
// root (roots indexed by reference id + 1, root 0 for the unplaced reads):
// each entry is a child of the deepest earlier entry that contains it.
// Lookups scan the top level; nested entries are reached by reading on.
//
// CramIndex is the BamIndexBase a CRAM reader holds: the .crai entries, or
// a BamIndex of the ".bai form", whose virtual offsets are container
// offset * 65536 + the slice's number within its container.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamIndex.h"
#include "readdata/cram/CramStructs.h"

// Loads craiPath into roots. nRef (-1: unknown) bounds the reference ids.
// A line that does not parse, a reference id below -1 or not below nRef, a
// negative or overflowing span or offset, and a reference id that comes
// back after another, and lines whose container or slice offset goes back
// or whose start goes back on one reference are refused: false, with *error
// naming the line. Damage is never skipped, since it would lose records
// silently. With order given, a reference id that comes back or a start
// that goes back (what the index of a file out of order lists) is recorded
// there instead, the first one, and loading goes on: whether the index or
// the file is at fault is the caller's to tell (cram_index_check).
struct CraiOrderFault {
  long line = 0;  // 0: none
  int32_t refid = 0, start = 0;            // of that line
  int32_t beforeRefid = 0, beforeStart = 0;  // of the line before it
};
bool cram_index_load(std::vector<cram_index>& roots, const std::string& craiPath, int32_t nRef, std::string* error,
                     CraiOrderFault* order = nullptr);

// Checks loaded entries against the CRAM file of fd (opened for reading, at
// its first data container; the stream is moved): every container up to
// the end-of-file container must have entries, in file order, and each
// entry must name a slice of its container with a size inside it. In a
// single-reference container the entries follow its slices one for one and
// hold the reference, start and span of their slice's header; in a
// multi-reference one every slice has entries. 0; -1 when the entries do
// not describe the file (the reason in *error); -2 when the file itself
// cannot be read there.
int cram_index_check(cram_fd* fd, const std::vector<cram_index>& roots, std::string* error);

// The entry to start reading at for 1-based position pos of refid (-1:
// the unplaced reads): the first top-level entry containing pos, else the
// last one starting before it, else the first; null when refid has none.
const cram_index* cram_index_query(const cram_index* roots, int n, int refid, int pos);

// Checks the .bai form of an index against the CRAM file of fd (opened for
// reading; the stream is moved): the slice lastSlice (container offset *
// 65536 + slice number, the last one the index names) must begin a
// container's slices, and no slice of mapped reads may follow it (the
// .bai form names every slice but those of the unplaced reads, which come
// last). 0; -1 when the file holds such slices past the index's last (the
// reason in *error); -2 when the file itself cannot be read there.
int cram_bai_check_end(cram_fd* fd, int64_t lastSlice, std::string* error);

// Positions a reader at fd->range through fd's own entries: 0, or -1 when
// there is no entry or the seek fails (error bits set for the latter).
int cram_index_seek_range(cram_fd* fd, const cram_range* range);

// Positions a reader at a slice: the container at containerOffset is read
// with its compression header, then the stream moves to the slice whose
// landmark is landmark (byLandmark) or whose number is number. 0 or -1.
int cram_seek_to_slice(cram_fd* fd, int64_t containerOffset, int32_t landmarkOrNumber, bool byLandmark);

// Whether the slice fd reads its records from (the one the last record read
// came from) is the slice at landmark of the container at containerOffset.
bool cram_reading_slice(const cram_fd* fd, int64_t containerOffset, int32_t landmark);
// The records of that slice fd has not given yet (0 without one).
int32_t cram_slice_records_left(const cram_fd* fd);

// Goes back to the first record of the slice being decoded when it is on
// refid and covers 1-based pos; the range becomes refid from pos on. 1 when
// the slice was restarted, 0 otherwise.
int cram_restart_slice(cram_fd* fd, int refid, int pos);

// Scans the whole file of fd (positioned after its SAM header) and writes
// its index to craiPath: 0, -1 on a failure (error bits or a message).
// With checkRecordCounter, a container whose record counter differs from
// the records before it fails the scan, naming the file and the container.
int cram_index_build(cram_fd* fd, const std::string& craiPath, bool checkRecordCounter);

// Writes the .bai form of craiPath to baiPath. Lines beyond what a .bai can
// address leave the .bai unwritten (message on standard error). Throws
// std::runtime_error on an I/O failure or a damaged .crai.
void convertCraiToBai(const std::string& craiPath, const std::string& baiPath, int32_t nRef);

class CramIndex final : public BamIndexBase {
 public:
  struct IndexQueryResult final : BamIndexBase::IndexQueryResult {
    const cram_index* entry = nullptr;
    std::vector<BamChunk> chunks;
  };

  // Finds the index of cramPath: path + ".crai" or path + ".bai", the .crai
  // first unless the setting cram_index_crai_first is 0. nRef (-1: not
  // known) bounds the reference ids of a .crai; the entries of a local
  // file's .crai are checked against it (cram_index_check). Throws
  // std::invalid_argument when none is found or it does not load or check,
  // or when it fits the file and lists its slices out of order (the file is
  // not sorted), std::runtime_error when the CRAM file cannot be read for
  // the check. reference: the path the file is decoded against, for the
  // sort a message prints.
  CramIndex(const std::string& cramPath, int32_t nRef, const std::string& reference = std::string());

  void save() override;
  // .crai: 1 when nothing is found, else 0; .bai form: BamIndex's answer.
  int query(int32_t tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) const override;
  // Debug comparison of two indexes (container offsets may differ by one
  // constant); differences go to out.
  bool compare(const CramIndex& other, FILE* out) const;

  // Root array of the .crai entries; empty in .bai form.
  const std::vector<cram_index>& entries() const { return roots_; }
  const BamIndex* baiForm() const { return bai_.get(); }
  bool isBaiForm() const { return bai_ != nullptr; }

 private:
  std::vector<cram_index> roots_;
  std::unique_ptr<BamIndex> bai_;
};

#endif
