#ifndef DRIVER_ALGO_DEMO_LOCUSCOLLECTOR_H
#define DRIVER_ALGO_DEMO_LOCUSCOLLECTOR_H

// "LocusCollector": the first pass of duplicate marking. It walks the reads
// once and writes the score-info file (ScoreInfo.h): one line per qualifying
// paired read, at its mate's coordinates, sorted and indexed.
//
// Each step [b, e) of a shard [S, E) writes the lines of the reads starting
// in the lagged range [max(S, b - readahead), e - readahead) (the last step
// up to E), from the reads fetched over [b - readbehind, e) (to E +
// readahead at the shard end): every read is written once, by the step whose
// lagged range holds its start, with the reads around it in view. Shards
// write unsorted temporary files; merge streams them into a VcfSorter, and
// finish writes the sorted file under a temporary name and renames it (and
// its index) into place.
//
// Thread-safety: engines share only the read-only options; merge and finish
// run on one thread at a time (the framework's rules).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/demo/DupSupport.h"
#include "algo/demo/ScoreInfo.h"
#include "base/OptionTable.h"

class Read;
class VcfSorter;

class LocusCollector final : public Algo {
 public:
  class Engine;
  class Result;

  LocusCollector(AlgoContext* ctx, int argc, char** argv);
  ~LocusCollector() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  int32_t readahead() const { return readahead_; }
  int32_t readbehind() const { return readbehind_; }
  int fixmate() const { return fixmate_; }
  uint32_t flagMask() const { return flagMask_; }
  const ScoreInfoParam& param() const { return param_; }
  const std::string& outputPath() const { return outputPath_; }

  static const OptionDef kOptions[];
  // The sort's chunks (AlgoBuilder.h).
  static size_t openFilesAtOnce(const AlgoContext& ctx, const OptionTable& options);

 private:
  int32_t readahead_ = 0;
  int32_t readbehind_ = 0;
  int function_ = 0;
  int fixmate_ = 0;
  int32_t blockSize_ = 1000000;
  uint32_t flagMask_ = kScoreInfoMask;
  ScoreInfoParam param_;
  std::string outputPath_;
  std::unique_ptr<VcfSorter> sorter_;
};

#endif
