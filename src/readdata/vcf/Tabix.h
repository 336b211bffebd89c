#ifndef DRIVER_READDATA_VCF_TABIX_H
#define DRIVER_READDATA_VCF_TABIX_H

// Tabix: the GenomeIndex of ".tbi" files (BGZF-compressed, little-endian):
//
//   "TBI\1" n_ref format col_seq col_beg col_end meta skip l_nm   (int32 each)
//   names: n_ref NUL-terminated contig names, l_nm bytes in all
//   per contig: n_bin, per bin {bin uint32, n_chunk, n_chunk x (beg, end) uint64}
//               n_intv, n_intv x ioff uint64 (offset of each 16384-base window)
//   n_no_coor uint64 (optional when reading)
//
// Bins follow the usual six-level scheme (bin 0 covers 2^29 bases, the
// 4681.. bins 16384 bases each). With Param::onDemand a loaded index keeps
// only the file position of each contig's bins and reloads them while some
// reader holds the contig (reference counted, under a mutex), so hundreds of
// inputs can be open at once.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/io/IndexBounds.h"
#include "readdata/vcf/GenomeIndex.h"

class Tabix final : public GenomeIndex {
 public:
  struct Header {
    int32_t magic = 0x01494254;
    int32_t n_ref = 0;
    int32_t format = 0;
    int32_t col_seq = 0;
    int32_t col_beg = 0;
    int32_t col_end = 0;
    int32_t meta = 0;
    int32_t skip = 0;
    int32_t l_nm = 0;
  };

  class Index final : public ContigIndex {
   public:
    explicit Index(const char* contig) : ContigIndex(contig) {}
    ~Index() override;
    // lastChunks points into bins.
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // Drops the bins and the linear index (an index loaded on demand, given
    // back); the next record added starts a chunk of its own.
    void unload();
    bool query(uint32_t begin, uint32_t end, std::vector<Chunk>& chunks,
               QueryCheck* check = nullptr) const override;
    // Where reading for the records that start at or after begin may
    // start, in a loaded index: at the contig's first record or later, no
    // earlier than the linear index's offset for begin, and past every
    // record of the bins wholly before begin (binning::binsEndBefore).
    int64_t startsFrom(uint32_t begin) const;
    void add(uint32_t begin, uint32_t end, int64_t offset) override;
    void add(const ContigIndex& other, const BlockMap& map) override;
    void trimFront(int64_t count, int64_t offset) override;
    std::unique_ptr<ContigIndex> emptyLike() const override { return std::make_unique<Index>(name.c_str()); }
    // The end of the linear index's last window (every record has an entry
    // in the window it starts in).
    uint32_t placedEnd() const override;
    // Merges each bin of levels 5 to 1 whose chunks span less than threshold
    // (in block addresses when bgzf) into its parent.
    void compactBins(int64_t threshold, bool bgzf);

    int32_t refcnt = 0;
    // Whether a record added reaches past binning::kPositionEnd, where no
    // bin or window places it (save() then writes no .tbi), and the 0-based
    // start of the first such.
    bool past = false;
    uint32_t pastStart = 0;
    int32_t firstWindow = 0;  // -1 while unloaded (onDemand)
    int64_t storedPos = -1;   // where n_bin starts in the .tbi
    std::vector<int64_t> linear;
    std::map<uint32_t, std::vector<Chunk>> bins;
    uint32_t lastBin = kNoBin;
    // bins[lastBin] while lastBin is set: a writer adds a record every few
    // bases, mostly to the bin of the one before.
    std::vector<Chunk>* lastChunks = nullptr;

    static constexpr uint32_t kNoBin = 0xffffffffu;

   private:
    // add() for a record [begin, last] that opens a chunk or a window; kept
    // out of add() so that the common case saves no registers.
    __attribute__((noinline)) void addToBins(uint32_t begin, uint32_t last, int64_t offset);
  };

  explicit Tabix(const Param& param);
  ~Tabix() override;

  std::unique_ptr<GenomeIndex> create() const override;
  std::unique_ptr<ContigIndex> newContigIndex(const char* contig) const override;
  bool load(const char* dataPath) override;
  // The same, saying nothing: false with the line load prints in *error.
  bool load(const char* dataPath, std::string* error);
  // Where a contig index holds a record that reaches past what a .tbi
  // places, writes none (and removes one an earlier file of that name
  // left): says so on standard error, naming the file and the first such
  // record, and returns true.
  bool save(const char* dataPath) override;
  // With onDemand may throw std::runtime_error when the contig cannot be
  // reloaded.
  ContigIndex* getContigIndex(const char* contig) override;
  void releaseContigIndex(ContigIndex* index) override;
  const char* suffix() const override { return ".tbi"; }

  const Header& header() const { return header_; }
  uint64_t noCoorCount() const { return nNoCoor_; }

  // The bin of [begin, end] (inclusive end).
  static uint32_t binOf(uint32_t begin, uint32_t last);

 private:
  Header header_;
  uint64_t nNoCoor_ = 0;
  int64_t threshold_;
  std::mutex mutex_;
  std::string tbiPath_;
  std::unique_ptr<IOHandle> tbi_;
  DataExtent data_;  // of the loaded index's data file
};

#endif
