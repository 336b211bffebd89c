#ifndef DRIVER_READDATA_BAM_BAMINDEX_H
#define DRIVER_READDATA_BAM_BAMINDEX_H

// BAM indexes. BamIndexBase is what an alignment handle holds; BamIndex is
// the ".bai" index: per contig a map from bin to chunks of BGZF virtual
// offsets and a linear index of the first offset per 16 KiB window, plus the
// count of reads without coordinates.
//
// The .bai file, all integers little-endian:
//   "BAI\1", n_ref (int32), then per contig:
//     n_bin (int32), per bin: bin (uint32), n_chunk (int32), n_chunk x
//       {beg, end} (uint64 virtual offsets)
//     n_intv (int32), n_intv x ioffset (uint64)
//   n_no_coor (uint64; optional when loading)
// The pseudo-bin 37450 of a contig holds two pairs instead of chunks:
// {ref_beg, ref_end} and {n_mapped, n_unmapped}.
//
// A loaded index is only read afterwards and may be shared by the clones of
// its handle on every thread.

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct bam_header_t;

struct BamChunk {
  uint64_t beg;
  uint64_t end;
};

// Per contig: bin number to its chunks.
using BaiBinMap = std::map<uint32_t, std::vector<BamChunk>>;

// The index files of the BAM file bamPath, in the order BamIndex::load
// tries them: bamPath + ".bai", then, for a name ending ".bam" (letter case
// aside), that ending replaced by ".bai".
std::vector<std::string> bamIndexPaths(const std::string& bamPath);

// The .csi index beside bamPath (samtools index -c), which is not read;
// empty where there is none.
std::string csiIndexBeside(const std::string& bamPath);

// Reports on standard error every contig of header longer than a .bai
// places ("Contig %s length %u is out of range for bam index"); whether
// there was one.
bool reportContigsOutOfIndexRange(const bam_header_t* header);

// The bytes of a .bai file (layout above) for nRef contigs; bins without
// chunks are left out, a missing linear index is written empty. Shared by
// the index that is loaded and re-saved and the one built while writing.
std::string serializeBai(int32_t nRef, const std::vector<BaiBinMap>& bins,
                         const std::vector<std::vector<uint64_t>>& linear, uint64_t nNoCoor);

class BamIndexBase {
 public:
  // Abstract result of query(); each index kind has its own.
  struct IndexQueryResult {
    virtual ~IndexQueryResult();
  };

  // mode: parsed with strtol; every index of the system uses "0" (load only).
  BamIndexBase(std::string path, const char* mode);
  virtual ~BamIndexBase();
  BamIndexBase(const BamIndexBase&) = delete;
  BamIndexBase& operator=(const BamIndexBase&) = delete;

  // Writes the index file when it was made for saving and nothing went wrong.
  virtual void save() = 0;
  // Fills result (of this index's own kind) with what to read for [beg, end)
  // of contig tid; 0, or 1 when the query is empty by construction.
  virtual int query(int32_t tid, uint32_t beg, uint32_t end, IndexQueryResult* result) const = 0;

  const std::string& path() const { return path_; }
  bool saveOnRequest() const { return saveOnRequest_; }
  int mode() const { return mode_; }
  int status() const { return status_; }
  void setStatus(int status) { status_ = status; }

 protected:
  std::string path_;
  bool saveOnRequest_ = false;
  int mode_ = 0;
  int status_ = 0;  // -2: a record lay beyond the index's range; no save
};

class BamIndex final : public BamIndexBase {
 public:
  static constexpr uint32_t kPseudoBin = 37450;
  static constexpr int kLinearShift = 14;
  // Largest coordinate the binning scheme can hold.
  static constexpr uint32_t kMaxPosition = 1u << 29;

  struct IndexQueryResult final : BamIndexBase::IndexQueryResult {
    std::vector<BamChunk> chunks;
  };

  // An input index (load it with load()).
  BamIndex(std::string path, const char* mode);
  // An output index of nRef empty contigs, saved to indexPath by save().
  BamIndex(std::string indexPath, int32_t nRef);

  // Finds and reads the index of bamPath, the first of bamIndexPaths that
  // opens. Throws std::invalid_argument when
  // none opens or the magic is wrong, std::runtime_error for a truncated or
  // corrupt file (checkValues against bamPath). Warns when the index is
  // older than the BAM file (olderThanFile) unless quiet (a caller that
  // only looks beside the run's own load, which warns). Returns 0.
  int load(const std::string& bamPath, bool quiet = false);
  // Refuses values that cannot describe a sorted BAM file of dataSize bytes
  // (-1: not known): offsets past its end, bins outside the scheme, chunks
  // that end before they begin or overlap, a linear index that goes back,
  // bins holding records before their linear-index window, chunks outside
  // their contig's pseudo-bin span, contigs whose records overlap. Throws
  // std::runtime_error "Index file X is corrupt: ..." at the first one.
  void checkValues(int64_t dataSize) const;
  // Whether some offset points into a block at or past dataSize bytes: what
  // an index of a longer file, beside one cut short, does.
  bool reachesBeyond(int64_t dataSize) const;
  // Refuses an index that does not fit the BAM header: another contig
  // count, or a bin starting beyond its contig's length.
  void checkContigs(int32_t nTargets, const char* const* names, const uint32_t* lengths) const;
  // The index file read by load() (empty before).
  const std::string& indexFile() const { return indexFile_; }
  // Whether load() found the index file last written more than a few
  // seconds before the BAM file, more than writing the two together
  // explains (load warns then: the file may have changed since).
  bool olderThanFile() const { return olderThanFile_; }
  void save() override;
  // Writes the index to indexPath; throws on failure.
  void save(const std::string& indexPath) const;

  int query(int32_t tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) const override;
  // The chunks to read for [beg, end) on tid, sorted, disjoint, not touching.
  int query(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>& chunks) const;
  // Where reading for positions from beg on (tid < n_ref) may start: no
  // record before it reaches beg's 16 KiB window or a later one. 0 where
  // the contig has no linear index.
  uint64_t offsetFrom(int32_t tid, uint32_t beg) const;
  // Where reading for the records of tid that start at or after beg (tid <
  // n_ref) may start: past the records of the contigs before it, no
  // earlier than offsetFrom, and past every record of the bins wholly before beg
  // (binning::binsEndBefore), so that a read reaching far into beg's
  // window from an early start (a spliced read) does not lead a reader
  // through every record since.
  uint64_t startsFrom(int32_t tid, uint32_t beg) const;

  // Where the reads without coordinates begin, and whether that is exact.
  // Mode 0: BAM (pseudo-bin end, else the largest chunk end of the last
  // contig with bins); mode 1: the CRAM side's rule. (-1, exact) when no
  // contig has bins.
  std::pair<int64_t, bool> unmappedOffset(int mode) const;
  // The offsets where the records of contig tid begin and end ({0, 0}: it
  // has none).
  BamChunk recordsSpan(int32_t tid) const;
  // Where the records of the last contig before tid that has records end (0:
  // none has): where those of tid would begin.
  uint64_t recordsEndBefore(int32_t tid) const;
  // Mapped and unmapped counts of a contig from its pseudo-bin; false when
  // it has none.
  bool contigCounts(int32_t tid, uint64_t* mapped, uint64_t* unmapped) const;

  // Debug dump when bam_index_print is set; otherwise nothing.
  void print(FILE* out) const;
  // Debug comparison allowing all offsets to differ by one constant; false
  // at the first difference (every one with bam_index_cmp_print_all set).
  bool compare(const BamIndex& other, FILE* out) const;

  int32_t n_ref = 0;
  uint64_t n_no_coor = 0;
  std::vector<BaiBinMap> bins;
  std::vector<std::vector<uint64_t>> linear;

 private:
  [[noreturn]] void corrupt(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  std::string indexFile_;
  int64_t dataSize_ = -1;  // of the BAM file, as load() found it (-1: not known)
  bool olderThanFile_ = false;
  // recordsEndBefore per contig, and past the last, found once at the first
  // call (the checks of a fetch ask for every contig without reads: a walk
  // back over the contigs before each one cost the square of the contigs).
  // The first call comes after the index is loaded and installed; the
  // clones of its handle share it.
  mutable std::once_flag endsFound_;
  mutable std::vector<uint64_t> endsBefore_;
};

#endif
