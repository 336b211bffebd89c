#ifndef DRIVER_ALGO_RNA_RNASPLITREADSATJUNCTION_H
#define DRIVER_ALGO_RNA_RNASPLITREADSATJUNCTION_H

// "RNASplitReadsAtJunction": rewrites RNA alignments for variant calling.
// Every read whose CIGAR skips reference with N operations is written as one
// record per exon block, read ends overhanging a few bases into an intron
// seen in the same step with mismatches are hard-clipped (JunctionSplit.h),
// and a chosen mapping quality (--reassign_mapq 255:60) can be replaced on
// mapped records. Output: a coordinate-sorted BAM or CRAM with its index,
// through ReadWriterAlgo.
//
// Lagged steps: at a traversal step [begin, end) of a shard [S, E) the engine
// writes the pieces starting in [L, C) = [max(S, begin - readahead), end -
// readahead) (C = E at the shard's last step), so the written ranges tile the
// shard. It splits the reads overlapping [L - readahead, C + readahead)
// against the splices of those reads, with the reference loaded over
// [L - 2 readahead, C + 2 readahead). The next step needs reads back to
// end - 2 readahead, so readbehind is at least 2 readahead. Each step sorts
// its pieces by the full record order, so the output does not depend on the
// number of threads, the step size or the sharding.
//
// Statistics: per step, the windows the overhang manager held and the
// splices it knew; finish prints their maxima and writes the binned
// histograms to --reads_hist and --splices_hist.

#include <cstdint>
#include <map>
#include <string>

#include "algo/ReadWriterAlgo.h"

class RNASplitReadsAtJunction final : public ReadWriterAlgo {
 public:
  class Engine;
  class Result;
  using Histogram = std::map<int32_t, int64_t>;

  RNASplitReadsAtJunction(AlgoContext* ctx, int argc, char** argv);

  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  int32_t readahead() const { return readahead_; }
  int32_t readbehind() const { return readbehind_; }

  static const OptionDef kOptions[];
  static void addOptions(OptionTable* table);

 private:
  friend class Engine;
  void setReassignMapq(const char* value);

  int32_t readbehind_ = 600;
  int32_t readahead_ = 300;
  bool ignoreOverhang_ = false;
  int32_t overhangMaxBases_ = 40;
  int32_t overhangMaxMismatches_ = 1;
  int32_t reassignFrom_ = -1;
  int32_t reassignTo_ = -1;
  std::string readsHistPath_;
  std::string splicesHistPath_;
  Histogram readsHist_;
  Histogram splicesHist_;
};

// Bin width of a histogram whose largest key is maxKey: 1, 2 or 5 times a
// power of ten, about maxKey / 20, at least 1.
int64_t histogramBinWidth(int64_t maxKey);
// The binned histogram as "%d %d\n" lines (bin start, sum), empty bins
// included; nothing for an empty histogram.
std::string formatBinnedHistogram(const std::map<int32_t, int64_t>& histogram);

#endif
