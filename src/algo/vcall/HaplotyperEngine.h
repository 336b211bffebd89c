#ifndef DRIVER_ALGO_VCALL_HAPLOTYPERENGINE_H
#define DRIVER_ALGO_VCALL_HAPLOTYPERENGINE_H

#include <memory>

#include "algo/vcall/Haplotyper.h"

// The per-Walker engine of the Haplotyper.
class Haplotyper::Engine final : public VariantCallAlgo::Engine {
 public:
  Engine(AlgoContext* ctx, Haplotyper* algo);
  ~Engine() override;

  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

 private:
  Param param_;
  AssemblyMetrics metrics_;
};

#endif  // DRIVER_ALGO_VCALL_HAPLOTYPERENGINE_H
