#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ENGINE_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ENGINE_H

// TNhaplotyper2::Engine: one per Walker, reused for every shard it takes.
//
// The shard is widened for look-ahead: reads are kept from the tracker's
// reach (at least 100 bases) before the shard to that reach plus 600 bases
// past its end (never past the contig), so that a region beginning in the
// shard can be completed past its end.
//
// Thread-safety: used by its Walker thread only; it reads its own option
// block copy, its own copies of the germline and panel-of-normals readers
// and the algorithm's pair-HMM.

#include <memory>
#include <string>
#include <vector>

#include "algo/somatic/TNhaplotyper2.h"
#include "algo/vcall/ActiveRegionTracker.h"
#include "algo/vcall/ActivityWindows.h"
#include "algo/vcall/HapBamWriter.h"

class TNhaplotyper2::Engine : public VariantCallAlgo::Engine {
 public:
  Engine(AlgoContext* ctx, TNhaplotyper2* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

  const Param& param() const { return param_; }
  // The widened range of the current shard.
  uint32_t scanBegin() const { return spanBegin_; }
  uint32_t scanEnd() const { return spanEnd_; }
  const ActiveRegionTracker& tracker() const { return tracker_; }
  int tumorIndex() const { return tumorIndex_; }
  int normalIndex() const { return normalIndex_; }
  VCFCache* germlineCache() const { return germlineCache_.get(); }
  const std::vector<std::unique_ptr<VCFCache>>& ponCaches() const { return ponCaches_; }

 private:
  Param param_;
  TNhaplotyper2* algo2_;
  ActiveRegionTracker tracker_;
  DepthWindow depthWindow_;
  uint32_t lastPieceBegin_ = 0;
  uint32_t lastPieceEnd_ = 0;
  std::unique_ptr<VCFCache> germlineCache_;
  std::vector<std::unique_ptr<VCFCache>> ponCaches_;
  int tumorIndex_;
  int normalIndex_;
  std::unique_ptr<HapBamWriter> bamWriter_;
  std::string bamPath_;
};

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2ENGINE_H
