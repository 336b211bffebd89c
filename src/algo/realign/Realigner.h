#ifndef DRIVER_ALGO_REALIGN_REALIGNER_H
#define DRIVER_ALGO_REALIGN_REALIGNER_H

// "Realigner": local realignment around insertions and deletions. It finds
// targets (loci of likely indels, from known-sites VCFs and the reads'
// CIGARs), hands the reads of each finished target to cleaning, and writes
// every read once, in coordinate order, through the mate fixer, which
// rewrites the mate fields of every pair it matches.
//
// Each engine works on its shard widened by max_isize_for_matefix + 500 on
// both sides: neighbouring shards see the same reads around their border,
// make the same targets and the same changes, and each writes only the
// records whose final position lies in its own shard.
//
// Reads stay in the ReadCache; the engine keeps pointers and re-fetches the
// window at every step. Its span begin never decreases and stays at or
// below the mate fixer's last written position.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/ReadWriterAlgo.h"

class VCFCache;

class Realigner final : public ReadWriterAlgo {
 public:
  class Engine;

  Realigner(AlgoContext* ctx, int argc, char** argv);
  ~Realigner() override;

  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;
  void finish() override;

  using Regions = std::vector<std::pair<int32_t, int32_t>>;

  static const OptionDef kOptions[];
  static const OptionDef kTargetOptions[];
  static void addOptions(OptionTable* table);

 private:
  friend class Engine;
  std::string intervalPath_;
  std::vector<std::string> knownSites_;
  std::vector<std::unique_ptr<VCFCache>> caches_;
  int32_t chunkSize_ = 10000;
  int32_t maxIsize_ = 3000;
  bool intervalMode_ = false;
  std::map<std::string, Regions> targetIntervals_;
  bool allSpecialPlatforms_ = false;
  bool anySpecialPlatform_ = false;
  // Realigned reads whose new record failed its check and were written as
  // they came.
  std::atomic<uint64_t> refusedRecords_{0};
};

#endif
