#ifndef DRIVER_READDATA_VCF_GENOMEINDEX_H
#define DRIVER_READDATA_VCF_GENOMEINDEX_H

// GenomeIndex: the per-contig index of a text file whose records are sorted
// by contig and start (VCF, gVCF and the sorter's files, plain or BGZF). It
// tells a reader which ranges of the file may hold the records overlapping a
// region; the reader checks every record it reads.
//
// Offsets are what the data file's IOHandle reports as its position: byte
// offsets for plain files, BGZF virtual offsets (block address << 16 | offset
// in block) for compressed ones. Chunks are half-open offset ranges.
//
// Two kinds: Tabix (".tbi") and LinearIndex (".idx"); newGenomeIndex picks one
// for a data file.
//
// Writer: newGenomeIndex (or create() for a shard) -> setContigs -> per
// contig: newContigIndex, setStart(offset), add() per record (or add(other,
// map) per appended shard), finish(), addContigIndex -> save().
// Reader: newGenomeIndex -> load -> per contig getContigIndex, query..., and
// one releaseContigIndex per getContigIndex.
//
// Thread-safety: building is single-threaded. A loaded index is shared
// read-only by reader threads: getContigIndex, releaseContigIndex and query
// may run concurrently (Tabix with onDemand serialises its reloads).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "readdata/reference/Contig.h"
#include "readdata/io/IOHandle.h"

class GenomeIndex {
 public:
  using Chunk = std::pair<int64_t, int64_t>;

  struct Param {
    // Tabix preset used when saving; empty: the data file name decides.
    std::string preset;
    // Save as built: no bin widening (.idx), no bin compaction (.tbi); writers
    // also keep contig indexes without records.
    bool raw = false;
    // .idx: 128000-base bins; .tbi with onDemand: compact bins on reload.
    bool coarse = false;
    // .tbi: keep bins out of memory, reload one contig while it is held.
    bool onDemand = false;
  };

  // The index of one contig.
  class ContigIndex {
   public:
    explicit ContigIndex(const char* contig) : name(contig ? contig : "") {}
    virtual ~ContigIndex() = default;
    ContigIndex(const ContigIndex&) = delete;
    ContigIndex& operator=(const ContigIndex&) = delete;

    // What a reader can check a query's chunks against, from the parts of
    // an index that say the same thing twice (the bins and a linear index).
    struct QueryCheck {
      // Where the linear index puts the first record that can overlap the
      // query: no such record lies before it. -1 when the index cannot say.
      int64_t firstOffset = -1;
      // The span of the bin whose chunk starts first: the record there
      // starts inside it.
      uint32_t binBegin = 0;
      uint32_t binEnd = UINT32_MAX;
    };

    // Appends chunks that may hold records overlapping [begin, end); false
    // when the index proves there are none. check, when given, is filled
    // for the reader's checks.
    virtual bool query(uint32_t begin, uint32_t end, std::vector<Chunk>& chunks,
                       QueryCheck* check = nullptr) const = 0;
    // The contig's first record is about to be written at offset.
    virtual void setStart(int64_t offset);
    // After the last record.
    virtual void finish() {}
    // One record [begin, end) whose line ends at offset; begin must not
    // decrease.
    virtual void add(uint32_t begin, uint32_t end, int64_t offset) = 0;
    // Appends an index of the same class built for a copied source file, its
    // offsets translated through map (empty: a plain shift). Only an index
    // that joins() this one.
    virtual void add(const ContigIndex& other, const BlockMap& map) = 0;
    // Whether add(other, map) can append other: an index of the same class
    // and settings. A writer indexes the records of any other anew.
    virtual bool joins(const ContigIndex& other) const { return typeid(*this) == typeid(other); }
    // The first count records were removed; the data now starts at offset.
    virtual void trimFront(int64_t count, int64_t offset) = 0;
    // A new, empty contig index of the same class and settings (bin width)
    // under the same name, to index the same records anew.
    virtual std::unique_ptr<ContigIndex> emptyLike() const = 0;
    // The end of the positions it places records at: a record that starts
    // at or past it lies in none of its bins or windows. UINT32_MAX where
    // the kind cannot tell.
    virtual uint32_t placedEnd() const { return UINT32_MAX; }

    std::string name;
    int64_t startOffset = 0;
    int64_t endOffset = 0;
    uint32_t lastPos = 0;
    int64_t count = 0;  // records added (for a loaded .tbi: its chunks)
  };

  explicit GenomeIndex(const Param& param) : param_(param) {}
  virtual ~GenomeIndex();
  GenomeIndex(const GenomeIndex&) = delete;
  GenomeIndex& operator=(const GenomeIndex&) = delete;

  // A new empty index of the same kind and file settings, with this index's
  // contig list (no contig indexes).
  virtual std::unique_ptr<GenomeIndex> create() const = 0;
  virtual std::unique_ptr<ContigIndex> newContigIndex(const char* contig) const = 0;
  // Read / write dataPath plus the kind's suffix. Never throw: a failure
  // prints one line to standard error and returns false.
  virtual bool load(const char* dataPath) = 0;
  virtual bool save(const char* dataPath) = 0;
  // Null when the contig is unknown or has no index. Pair every call with
  // releaseContigIndex.
  virtual ContigIndex* getContigIndex(const char* contig);
  virtual void releaseContigIndex(ContigIndex* index);

  // The suffix of the index file (".tbi", ".idx").
  virtual const char* suffix() const = 0;

  // Replaces the contig list; every contig gets a name-map entry (existing
  // entries keep their index).
  void setContigs(const std::vector<Contig>& contigs);
  // Takes ownership and files index under its name; a contig met for the
  // first time is appended to the contig list with length 0. A contig that
  // already has an index is refused with std::runtime_error naming it (the
  // data file is not sorted), leaving this index unchanged.
  void addContigIndex(std::unique_ptr<ContigIndex> index);

  const Param& param() const { return param_; }
  const std::vector<Contig>& contigs() const { return contigs_; }
  int64_t total() const { return total_; }
  // Whether the contig is known at all (with or without an index).
  bool hasContig(const char* contig) const { return index_.count(contig) != 0; }
  // Where the records the index names end: the contig whose records come
  // last in the file, and the offset just past them (the greatest end
  // offset of its contigs); an empty name and -1 when it names none. Known
  // to an index whose bins are out of memory (onDemand) as well.
  struct RecordsEnd {
    std::string contig;
    int64_t offset = -1;
  };
  RecordsEnd recordsEnd() const;

 protected:
  // Files index under its name (used by loaders); false when the name already
  // has an index.
  bool fileContigIndex(std::unique_ptr<ContigIndex>& index);
  ContigIndex* findIndex(const char* contig) const;
  // For a loaded index: false, with the reason in why, when the data ranges
  // [start offset, end offset) of two contigs overlap (a sorted file holds
  // each contig's records in one run).
  bool checkContigSpans(std::string* why) const;

  Param param_;
  std::vector<Contig> contigs_;
  std::map<std::string, std::unique_ptr<ContigIndex>> index_;
  int64_t total_ = 0;
};

// Translates offsets of a copied source to the destination: with an empty map
// x + (destinationEnd - sourceStart); otherwise x + (v - k) for the entry
// (k, v) with the greatest key not above x.
class BlockMapper {
 public:
  BlockMapper(const BlockMap& map, int64_t sourceStart, int64_t destinationEnd);
  int64_t operator()(int64_t x);

 private:
  const BlockMap& map_;
  int64_t shift_;
  int64_t low_ = 0, high_ = -1;  // current segment [low_, high_)
};

// The index kind for a data file: an existing ".idx" -> LinearIndex, else an
// existing ".tbi" -> Tabix, else a last path component ending in ".gz" ->
// Tabix, else LinearIndex.
std::unique_ptr<GenomeIndex> newGenomeIndex(const char* dataPath, const GenomeIndex::Param& param);

// Sorts chunks and merges those whose (end >> shift) reaches (next begin >>
// shift): shift 0 for byte offsets (touching chunks merge), 16 for BGZF
// virtual offsets (chunks meeting in one block merge).
void mergeChunks(std::vector<GenomeIndex::Chunk>& chunks, unsigned shift);

#endif
