#ifndef DRIVER_READDATA_VCF_GVCFWRITER_H
#define DRIVER_READDATA_VCF_GVCFWRITER_H

// GVCFWriter: the VCFWriter of the variant callers. In gVCF mode a shard
// cannot finish its first block (the previous shard may end in the same band)
// nor its last one; the engine writes the blocks between them as band records
// and hands first and last to the merge in its Result. The main writer keeps
// one pending block across merges, joins it with each shard's first block,
// writes what is finished around the shard's copied records, and carries the
// shard's last block on.
//
// With Param::raw (a run over some shards only, merged later) the blocks at
// the edges of the output are written as "#FGQB" lines instead (one leading
// line before every contig's records, one trailing line at the end) and
// merge(path) reads such partial files back, joining blocks across them.
//
// Band records carry a single sample column named kSample.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/GQBlock.h"
#include "readdata/vcf/VCFWriter.h"

class GVCFWriter : public VCFWriter {
 public:
  static constexpr const char* kSample = "samples";

  class Result : public VCFWriter::Result {
   public:
    GQBlock first;  // open towards the previous shard
    GQBlock last;   // open towards the next shard
  };

  GVCFWriter(const std::string& name, const GenomeIndex::Param& param);

  using VCFWriter::merge;
  void merge(VCFWriter::Result* result, IOHandle* src) override;
  // merge(path) checks its parts as it joins them.
  void mergePart(const char* path) override { merge(path); }
  void merge(const char* path) override;
  std::unique_ptr<VCFWriter> clone() override;

  // mode > 0: an "#FGQB" line; < 0: the same, then the contig's indexed range
  // restarts after it; 0: the band record of a non-empty block, indexed. The
  // block is reset afterwards.
  void writeBlock(GQBlock& block, int mode);

  const GQBlock& pending() const { return pending_; }

 protected:
  void initGvcfClone(GVCFWriter& clone);

 private:
  void writePending();
  // Whether block spans contig from its first base to its last (the index's
  // contig list gives the length): a band no other part can join.
  bool coversContig(const GQBlock& block, const std::string& contig);
  // Writes the pending block, which covers its contig, as its band record.
  void writeContigBand();
  void trimFirstRecords(GQBlock& first, IOHandle* src, GenomeIndex::ContigIndex* tci);
  [[noreturn]] void invalidInput(const char* what);

  // The order check of the base writer, with the band blocks of the part's
  // "#FGQB" lines (in its open input) counted among what it brings.
  void checkPartOrder(const char* path, IOHandle* in, const PartialLayout& layout);

  GQBlock pending_;
  bool leading_ = false;
  bool sawBlocks_ = false;  // some shard brought gVCF blocks
  size_t contigCursor_ = 0;  // coversContig's place in the contig list
};

#endif
