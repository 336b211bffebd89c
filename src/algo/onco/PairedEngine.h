#ifndef DRIVER_ALGO_ONCO_PAIREDENGINE_H
#define DRIVER_ALGO_ONCO_PAIREDENGINE_H

// The shard engine of an algorithm made of two component algorithms, each
// driven exactly as the framework would drive it: one engine per component
// (either may be absent), called first-component first in every step, and
// one result per shard pairing the components' results.
//
// The range the framework reads is the union of the components' ranges: at
// shard start the smaller begin and the larger end, after each step the
// smallest of the step's end and the components' begins, so that every read
// either component still needs is kept. An engine without components
// (rangesOnly) follows the shard and the steps and yields empty pairs.
//
// Used by one Walker thread, like every engine.

#include <memory>

#include "algo/Algo.h"

class PairedEngine final : public Algo::Engine {
 public:
  // ctx and owner must outlive the engine; first and second may be null.
  PairedEngine(AlgoContext* ctx, Algo* owner, std::unique_ptr<Algo::Engine> first,
               std::unique_ptr<Algo::Engine> second, bool rangesOnly);
  ~PairedEngine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  // Never null; a component's null result leaves its half empty.
  std::unique_ptr<Algo::Result> finish() override;

 private:
  std::unique_ptr<Algo::Engine> first_;
  std::unique_ptr<Algo::Engine> second_;
  bool rangesOnly_;
};

// One shard's pair of component results; each half goes to its component's
// merge. The scheduler counts it as the default 1024 bytes.
class PairedResult final : public Algo::Result {
 public:
  std::unique_ptr<Algo::Result> first;
  std::unique_ptr<Algo::Result> second;
};

// Hands each non-empty half of a PairedResult to its component's merge,
// first component first; a half whose component is null is dropped.
void mergePaired(const Shard& shard, std::unique_ptr<Algo::Result> result, Algo* first, Algo* second);

#endif  // DRIVER_ALGO_ONCO_PAIREDENGINE_H
