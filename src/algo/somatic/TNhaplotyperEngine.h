#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPERENGINE_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPERENGINE_H

// TNhaplotyper::Engine: one per Walker, reused for every shard it takes. It
// owns the shard's temporary VCF (through its base), the shard's area-info
// file and the shard's haplotype BAM, and copies of the known-site readers.
//
// Thread-safety: used by its Walker thread only; it reads its own option
// block copy and the algorithm's shared read-only objects.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/calling/HapBamWriter.h"
#include "algo/somatic/TNhaplotyper.h"

class TNhaplotyper::Engine : public VariantCallAlgo::Engine {
 public:
  Engine(AlgoContext* ctx, TNhaplotyper* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

  const Param& param() const { return param_; }
  int tumorIndex() const { return tumorIndex_; }
  int normalIndex() const { return normalIndex_; }

 protected:
  // The shard's area-info file (null without area_info).
  FILE* areaInfo() const { return areaInfo_; }

 private:
  Param param_;
  TNhaplotyper* tn_;
  int tumorIndex_;
  int normalIndex_;
  std::unique_ptr<VCFCache> cosmic_;
  std::unique_ptr<VCFCache> pon_;
  std::string areaInfoPath_;
  FILE* areaInfo_ = nullptr;
  std::unique_ptr<HapBamWriter> bamWriter_;
  std::string bamPath_;
};

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPERENGINE_H
