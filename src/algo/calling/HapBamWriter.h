#ifndef DRIVER_ALGO_CALLING_HAPBAMWRITER_H
#define DRIVER_ALGO_CALLING_HAPBAMWRITER_H

// The haplotype BAM of the assembly callers: for every called region, its
// candidate haplotypes as pseudo-reads named HAPLOTYPE and every read of the
// region as realigned to its best haplotype, coordinate-sorted and indexed.
//
// Every record carries ZH:Z:A<s>_<e>_H<i>, where [s, e) is the region's
// reference haplotype and i the haplotype's index (a read's best haplotype,
// -1 when it was not realigned); read records add ZR:Z:A<s>_<e>_H<i>_R<j>
// with the read's index in the region's clip list, and their read group.
//
// Each engine writes its shard to a temporary BAM through a shard writer
// whose record heap releases records once the calling front (the region's
// begin minus 100) has passed them; the algorithm's main writer appends the
// shard files in shard order. A region called by the earlier of two
// neighbouring shards may also show up at the start of the later shard's
// file: such leading records (region start below the region end of the last
// record written) are dropped.
//
//   shard 1: ... A900_1400_H0 (last record, region end 1400)
//   shard 2: A900_1400_H0 A900_1400_H1 A1350_1600_H0 A1500_1700_H0 ...
//            dropped       dropped      dropped       written from here on
//
// A caller whose tags span padded pieces, which overlap their neighbours
// by design, sets dropRepeatsOnly: then a record of the later shard is
// dropped only when its region (tag bounds) is one the earlier shard's file
// holds, wherever it lies in the file.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/io/ShardPart.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

class BamHeaderBuilder;
class Haplotype;
class RealignedRead;
class thread_coop;

// One haplotype as a read: name HAPLOTYPE, flag 0x40, mapping quality 60,
// base qualities of value 78, placed at the haplotype's interval with its
// CIGAR; contig, mate contig, input and read group of the template read.
// Borrows the haplotype's bases and CIGAR.
class HapRead final : public Read {
 public:
  HapRead(const Haplotype& haplotype, const Read& templateRead);
};

// Mapping quality of a read from its row of log10 likelihoods (n haplotype
// columns): 10 x (best - second best), rounded half up and capped at 254;
// 0 with fewer than two numbers in the row. A first cell NaN with the sign
// bit set (read excluded before the pair-HMM) keeps ownMapq, without it
// (poorly modelled) gives 0. With a cap above 0 the value saturates at the
// cap instead, and a finite best without a second best (one haplotype)
// counts as the cap.
uint8_t haplotypeMappingQuality(const double* row, int n, uint8_t ownMapq, int cap = 0);

// Adds "A<s>_<e>_H<hap>" (and "_R<read>" when read >= 0) as a Z tag.
void appendRegionTag(bam1_t* record, const char tag[2], uint32_t s, uint32_t e, int32_t hap, int32_t read);

// The region's reads as its caller had them before realignment, for a
// caller whose haplotype BAM shows only well-modelled reads realigned: with
// clips set (one per clip of the region), a read is written realigned only
// when its status also has wellModelledBit; any other is written as clips
// cut it (edge insertions kept), haplotype -1, with mapping quality 0, or
// its own where its row was left out (first cell NaN).
struct HapRegionReads {
  const std::vector<ReadClip>* clips = nullptr;
  const std::vector<int>* status = nullptr;
  int wellModelledBit = 0;
};

class HapBamWriter {
 public:
  // A called region's records, built by buildRegion and queued by
  // addRegion: the building may run ahead on another thread.
  class RegionRecords {
   public:
    RegionRecords() = default;
    ~RegionRecords() { clear(); }
    RegionRecords(const RegionRecords&) = delete;
    RegionRecords& operator=(const RegionRecords&) = delete;
    void swap(RegionRecords& other) {
      std::swap(tagBegin_, other.tagBegin_);
      records_.swap(other.records_);
    }
    void clear();
    size_t size() const { return records_.size(); }

   private:
    friend class HapBamWriter;
    uint32_t tagBegin_ = 0;
    std::vector<bam1_t*> records_;  // owned, in queue order
  };

  // The main writer, with the header builder's header (the inputs' header
  // and the caller's own @PG line) and the BAM writer options
  // ("bam_compression").
  HapBamWriter(const BamHeaderBuilder& builder, WriterOptions options);
  // A shard writer sharing main's header; main must outlive it. Its file
  // is only read back by main's merge, so it is compressed at a fast level.
  struct ShardCopy {};
  HapBamWriter(const HapBamWriter& main, ShardCopy);
  ~HapBamWriter();
  HapBamWriter(const HapBamWriter&) = delete;
  HapBamWriter& operator=(const HapBamWriter&) = delete;

  // Declares path and its .bai as outputs of owner's run (OutputFiles), so
  // that they are written under temporary names and put in place only when
  // the run succeeds. At set-up, before open. Refuses "-" (the index is
  // built beside the file) with std::invalid_argument.
  static void declareOutput(const std::string& owner, const std::string& path);

  // Creates path with the header; the main writer also builds path.bai.
  // With a pool of more than one thread (borrowed; it must outlive the
  // file) the blocks are compressed on it: the main writer's merge of the
  // last shard is otherwise a serial tail of the run. Shard writers take the
  // main writer's pool (pool is ignored), so that the engines' threads do
  // not compress either. Throws std::runtime_error.
  void open(const std::string& path, thread_coop* pool = nullptr);
  // A shard copy: opens on a shard's part (which must outlive the writing).
  void openOn(ShardPart* part);
  // Queues an owned record.
  void add(bam1_t* record);
  // Writes, in record order, every queued record that starts below pos.
  void flushBefore(int64_t pos);
  // A shard writer first writes what is queued; then the file (and the
  // main writer's index) is finished.
  void close();
  // Main writer: appends the shard file at path (see above) and deletes it.
  void merge(const std::string& path);
  // The same for a shard's part, which is then removed.
  void merge(ShardPart* part);

  // The records of one called region: the haplotypes (templated on the
  // first clip's read; none without clips), then one record per clip, the
  // realigned read where there is one, with the mapping quality of its
  // likelihood row (matrix: clips.size() rows of haplotypes.size() cells).
  // The tags carry the bounds of tagBounds, by default of the reference
  // haplotype among haplotypes; no record starts before them.
  // With asCalled.clips set, see HapRegionReads.
  void addRegion(uint32_t regionBegin, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                 const std::vector<ReadClip>& clips, const std::vector<std::unique_ptr<RealignedRead>>& realigned,
                 const double* matrix, const Haplotype* tagBounds = nullptr,
                 const HapRegionReads& asCalled = HapRegionReads());
  // The same in two steps. buildRegion makes the records into out (any
  // thread: it reads only the writer's settings); addRegion then queues
  // them, taking them over, as the one-step form does.
  void buildRegion(const std::vector<std::unique_ptr<Haplotype>>& haplotypes, const std::vector<ReadClip>& clips,
                   const std::vector<std::unique_ptr<RealignedRead>>& realigned, const double* matrix,
                   const Haplotype* tagBounds, const HapRegionReads& asCalled, RegionRecords& out) const;
  void addRegion(uint32_t regionBegin, RegionRecords& records);

  // Main writer: the merge rule for padded region tags (see above).
  void setDropRepeatsOnly(bool on) { dropRepeatsOnly_ = on; }

  // The cap of haplotypeMappingQuality for the read records (0: its
  // default rule).
  void setMappingQualityCap(int cap) { mapqCap_ = cap; }

  bool isOpen() const { return writer_ != nullptr; }
  bool isShardCopy() const { return shardCopy_; }
  size_t queued() const { return heap_.size(); }
  const bam_header_t* header() const { return header_; }

 private:
  void push(bam1_t* record);
  bam1_t* pop();
  // merge's work on an open shard file.
  void mergeRecords(class BAMHandle* in);

  std::vector<bam1_t*> heap_;
  bam_header_t* header_ = nullptr;
  WriterOptions options_;
  std::unique_ptr<ReadWriter> writer_;
  thread_coop* pool_ = nullptr;  // the main writer's, set when it is opened
  bool shardCopy_ = false;
  int32_t lastTid_ = -2;
  int64_t lastEnd_ = 0;
  int mapqCap_ = 0;
  bool dropRepeatsOnly_ = false;
  // With dropRepeatsOnly_: the regions of lastTid_ in the last merged file.
  std::set<std::pair<int64_t, int64_t>> lastRegions_;
};

// One engine's part of the haplotype BAM: per shard, a shard copy of the
// main writer on a temporary file named after the output, whose path goes
// with the shard's result to the merge. Without a main writer (no
// bam_output) every call does nothing.
class HapBamShard {
 public:
  // main (may be null) must outlive this.
  HapBamShard(const HapBamWriter* main, const std::string& output);

  // Opens the shard's part of the output (Algo::Engine::tempPart).
  void open(const Algo::Engine& engine);
  // Finishes it and hands it over; null without a haplotype BAM.
  std::unique_ptr<ShardPart> close();

  // The shard writer; null without a haplotype BAM.
  HapBamWriter* writer() const { return writer_.get(); }

 private:
  std::unique_ptr<ShardPart> part_;  // before writer_, which writes into it
  std::unique_ptr<HapBamWriter> writer_;
  std::string output_;
};

#endif  // DRIVER_ALGO_CALLING_HAPBAMWRITER_H
