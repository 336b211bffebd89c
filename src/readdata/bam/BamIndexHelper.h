#ifndef DRIVER_READDATA_BAM_BAMINDEXHELPER_H
#define DRIVER_READDATA_BAM_BAMINDEXHELPER_H

// One-pass ".bai" building while records are written.
//
// BaiIndex is the index being built: per contig a map from bin to chunks of
// BGZF virtual offsets and a linear list (the first offset of every 16 KiB
// window), plus the count of reads without coordinates. Its file, all
// integers little-endian:
//   "BAI\1", n_ref (int32), then per contig:
//     n_bin (int32), per bin: bin (uint32), n_chunk (int32), n_chunk x
//       {beg, end} (uint64 virtual offsets)
//     n_intv (int32), n_intv x ioffset (uint64)
//   n_no_coor (uint64)
// The pseudo-bin 37450 of a contig holds two pairs instead of chunks:
// {ref_beg, ref_end} and {n_mapped, n_unmapped}.
//
// BamIndexHelper keeps the state of the chunk being grown and fills a
// BaiIndex record by record (bi_add). Sharded output is written into
// separate headerless files that are later joined; each shard gets its own
// single-contig builder (offsets from 0, linear list starting at the shard's
// first window), and the builder of the whole output absorbs it with every
// offset shifted by where the shard's bytes land (merge_one).
//
// Records must arrive in file order; out-of-order records throw
// std::runtime_error ("Error: Read ... is not sorted ..."). A builder is used
// by one thread at a time.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/BamIndex.h"

using BaiChunk = BamChunk;

struct BaiIndex {
  static constexpr uint32_t kPseudoBin = BamIndex::kPseudoBin;
  static constexpr int kLinearShift = BamIndex::kLinearShift;
  // Records starting at or beyond this position cannot be binned.
  static constexpr uint32_t kMaxPosition = BamIndex::kMaxPosition;

  explicit BaiIndex(int32_t nRef) : bins(static_cast<size_t>(nRef)), linear(static_cast<size_t>(nRef)) {}

  // The file bytes described above.
  std::string serialize() const;
  // Writes serialize() to path; false with errno set on failure.
  bool save(const std::string& path) const;

  uint64_t n_no_coor = 0;
  std::vector<BaiBinMap> bins;
  std::vector<std::vector<uint64_t>> linear;
};

class BamIndexHelper {
 public:
  static constexpr uint64_t kUnset = ~0ull;

  // Whole-file builder filling index (which must outlive it); the first
  // record lies at firstOffset. The index's n_no_coor is the starting count
  // of unplaced reads and receives the final count on destruction.
  BamIndexHelper(BaiIndex* index, uint64_t firstOffset);
  // Shard builder for one contig (tid may be -1: unplaced reads only),
  // owning its arrays; offsets from 0; its linear list starts at the window
  // of posBase (a multiple of 16384).
  BamIndexHelper(int32_t tid, int32_t posBase);
  ~BamIndexHelper();
  BamIndexHelper(const BamIndexHelper&) = delete;
  BamIndexHelper& operator=(const BamIndexHelper&) = delete;

  // Adds one record: contig, 0-based start, exclusive footprint end, SAM
  // flag, virtual offset of its first byte, name (for messages; may be
  // null). 0; -1 for the first unplaced record of a run; -2 (after a line on
  // standard error) when the record lies beyond the binning range.
  int bi_add(int32_t tid, uint32_t beg, uint32_t end, uint32_t flag, uint64_t offset, const char* name);
  // Closes the pending chunk at offset; unless keepOpen, finalises the index
  // (merges chunks within a block, fills unset linear windows).
  void flushBlock(uint64_t offset, bool keepOpen);
  // Absorbs a single-contig builder's data for contig tid, with shift added
  // to every offset. unsetIsAllOnes: the other's unset linear windows are
  // all ones (an open shard builder), else 0 (a finalised one).
  void merge_one(const BamIndexHelper& other, int32_t tid, uint64_t shift, bool unsetIsAllOnes);
  // Absorbs a whole-file builder's data contig by contig.
  void merge(const BamIndexHelper& other, uint64_t shift);

  int32_t baseTid() const { return baseTid_; }
  int32_t contigCount() const { return nContigs_; }
  uint64_t unplacedCount() const { return nNoCoor_; }
  const BaiBinMap& binsOf(int32_t tid) const { return (*bins_)[static_cast<size_t>(tid - baseTid_)]; }
  const std::vector<uint64_t>& linearOf(int32_t tid) const { return (*linear_)[static_cast<size_t>(tid - baseTid_)]; }

 private:
  BamIndexHelper() = default;
  BaiBinMap* binMap(int32_t tid);
  std::vector<uint64_t>* linearList(int32_t tid);
  void finalize();

  int32_t baseTid_ = 0;
  int32_t nContigs_ = 0;
  int32_t curBin_ = -1;
  int32_t pendingBin_ = -1;
  int32_t firstBin_ = -1;
  int32_t lastPos_ = -1;
  int32_t lastTid_ = -1;
  int32_t pendingTid_ = -1;
  uint64_t pendingBeg_ = 0;
  uint64_t nMapped_ = 0;
  uint64_t nUnmapped_ = 0;
  uint64_t refBeg_ = 0;
  uint64_t refEnd_ = 0;
  uint64_t nNoCoor_ = 0;
  uint64_t firstUnplaced_ = kUnset;
  int32_t posBase_ = 0;
  uint64_t* noCoorOut_ = nullptr;
  std::vector<BaiBinMap>* bins_ = nullptr;
  std::vector<std::vector<uint64_t>>* linear_ = nullptr;
  bool ownsArrays_ = false;
};

// True when the environment variable disable_bam_max_bin was set at start-up:
// no pseudo-bin is written.
bool bamMaxBinDisabled();

#endif
