#ifndef DRIVER_READDATA_VCF_LINEARINDEX_H
#define DRIVER_READDATA_VCF_LINEARINDEX_H

// LinearIndex: the GenomeIndex of ".idx" files (little-endian, strings
// NUL-terminated):
//
//   "TIDX" type(1 linear | 2 interval tree) version(3) path size timestamp(ms)
//   md5 flags property-count {key value}... contig-count entries...
//   linear entry:   name binWidth n longest 0 records (n+1) x int64 positions
//   interval entry: name m, m x {start+1 int32, end int32, begin int64, size int32}
//
// A linear contig index stores, per fixed-width bin, the offset of the first
// record starting in that bin or later; a query starts reading at the bin of
// (begin - longest record) and the reader stops by position. An interval tree
// stores one interval per 600 records with its byte range.
//
// VCF_INDEX_TYPE (read once per process): 2 gives interval trees, anything
// else linear indexes.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/io/IndexBounds.h"
#include "readdata/vcf/GenomeIndex.h"

class LinearIndex final : public GenomeIndex {
 public:
  static constexpr int32_t kMagic = 0x58444954;  // "TIDX"
  static constexpr int32_t kLinear = 1;
  static constexpr int32_t kIntervalTree = 2;
  static constexpr uint32_t kUnknown = 0xffffffffu;  // size / timestamp not known

  struct Header {
    int32_t magic = kMagic;
    int32_t type = kLinear;
    int32_t version = 3;
    std::string path;
    int64_t size = 0;
    int64_t timestamp = 0;  // milliseconds
    std::string md5;
    int32_t flags = 0;
    std::vector<std::pair<std::string, std::string>> properties;
  };

  // Contig indexes of both kinds share the entry read/write interface.
  class ChrIndex : public ContigIndex {
   public:
    using ContigIndex::ContigIndex;
    virtual void optimize(double threshold) = 0;
    // Reads one entry; false on a short read (why left empty) or, with the
    // reason in why, on values that cannot describe records of the data file.
    virtual bool read(IOHandle* in, const DataExtent& data, std::string* why) = 0;
    virtual bool write(IOHandle* out) const = 0;
  };

  class LinearChrIndex final : public ChrIndex {
   public:
    LinearChrIndex(const char* contig, int32_t binWidth) : ChrIndex(contig), binWidth(binWidth) {}
    bool query(uint32_t begin, uint32_t end, std::vector<Chunk>& chunks,
               QueryCheck* check = nullptr) const override;
    void finish() override;
    void add(uint32_t begin, uint32_t end, int64_t offset) override;
    void add(const ContigIndex& other, const BlockMap& map) override;
    // Bins of another width cannot be joined bin by bin.
    bool joins(const ContigIndex& other) const override;
    void trimFront(int64_t count, int64_t offset) override;
    std::unique_ptr<ContigIndex> emptyLike() const override {
      return std::make_unique<LinearChrIndex>(name.c_str(), binWidth);
    }
    void optimize(double threshold) override;
    // Refuses offsets outside the data file and positions that go back.
    bool read(IOHandle* in, const DataExtent& data, std::string* why) override;
    bool write(IOHandle* out) const override;

    int32_t leading = 0;  // logical bins before the first stored position
    int32_t binWidth;
    int32_t longest = 0;  // largest end - begin of the records
    std::vector<int64_t> positions;
  };

  class IntervalTreeChrIndex final : public ChrIndex {
   public:
    static constexpr int32_t kRecordsPerInterval = 600;

    struct Interval {
      uint32_t start = 0;  // 0-based
      uint32_t end = 0;    // exclusive
      int32_t count = 0;
      int64_t beginOffset = 0;
      int64_t endOffset = 0;
    };

    using ChrIndex::ChrIndex;
    bool query(uint32_t begin, uint32_t end, std::vector<Chunk>& chunks,
               QueryCheck* check = nullptr) const override;
    void setStart(int64_t offset) override;
    void finish() override;
    void add(uint32_t begin, uint32_t end, int64_t offset) override;
    void add(const ContigIndex& other, const BlockMap& map) override;
    void trimFront(int64_t count, int64_t offset) override;
    std::unique_ptr<ContigIndex> emptyLike() const override {
      return std::make_unique<IntervalTreeChrIndex>(name.c_str());
    }
    void optimize(double) override {}
    // Refuses intervals that end before they begin and byte ranges outside
    // the data file (or whose end overflows). Byte ranges may overlap: an
    // interval of records added one by one around appended shards spans
    // their bytes too.
    bool read(IOHandle* in, const DataExtent& data, std::string* why) override;
    bool write(IOHandle* out) const override;

    const std::vector<Interval>& intervals() const { return tree_; }

   private:
    void insert(const Interval& iv);
    void rebuildMaxEnd(size_t from);

    // Ordered by start, end, begin offset, end offset; equal ones after the
    // existing. maxEnd_[i] is the largest end of tree_[0..i], so a query
    // finds its first candidate by binary search.
    std::vector<Interval> tree_;
    std::vector<uint32_t> maxEnd_;
    Interval pending_;
  };

  explicit LinearIndex(const Param& param);
  // A given kind (kLinear or kIntervalTree) instead of VCF_INDEX_TYPE.
  LinearIndex(const Param& param, int32_t type);

  std::unique_ptr<GenomeIndex> create() const override;
  std::unique_ptr<ContigIndex> newContigIndex(const char* contig) const override;
  bool load(const char* dataPath) override;
  bool save(const char* dataPath) override;
  const char* suffix() const override { return ".idx"; }

  const Header& header() const { return header_; }
  int32_t binWidth() const { return binWidth_; }

  // The kind VCF_INDEX_TYPE asks for, read once per process.
  static int32_t defaultType();
  // kIntervalTree for the decimal text "2", kLinear for null, "" and any
  // other whole number; text that is no whole number is refused with
  // std::invalid_argument naming VCF_INDEX_TYPE.
  static int32_t typeFromText(const char* text);

 private:
  Header header_;
  int32_t binWidth_;
  double threshold_;
};

#endif
