#ifndef DRIVER_DRIVER_WALKER_H
#define DRIVER_DRIVER_WALKER_H

// Walker: one per thread index, run as a pool task. It owns a reference
// handle, a read-cache clone and one engine per algorithm, asks the Sharder
// for shards, steps through each shard's reads calling every engine, and
// hands the results back.
//
// Merger: the one thread that takes results back from the Sharder in shard
// order and gives them to Algo::merge.
//
// Both end the process with quick_exit(-1) after printing the message of any
// exception escaping them.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"

class ReadCache;
class Sharder;
class thread_coop;
struct DriverOptions;

// What every Walker shares read-only with the driver.
struct WalkerShared {
  Sharder* sharder = nullptr;
  const std::vector<Contig>* contigs = nullptr;        // (name, begin, end) per contig
  const std::map<std::string, int>* contigIndex = nullptr;
  const DriverOptions* opts = nullptr;
  AlgoContext* driverContext = nullptr;                // reference, reads, intervals, ...
  std::vector<Algo*> algos;
  thread_coop* pool = nullptr;
};

class Walker {
 public:
  Walker(const WalkerShared& shared, int index) : shared_(shared), index_(index) {}
  // The Walker body; exceptions end the process.
  void operator()();

 private:
  void run();
  // After the last step of the shard that ends contig: loads the reads
  // that start past its end and hands them to the engines that take them;
  // the others are finished first (their results set) and named in a
  // warning when there are such reads.
  void walkPastEnd(std::vector<std::unique_ptr<Algo::Engine>>& engines, ReadCache* reads, const Contig& contig,
                   std::vector<std::unique_ptr<Algo::Result>>* results);

  WalkerShared shared_;
  int index_;
};

class Merger {
 public:
  Merger(Sharder* sharder, std::vector<Algo*> algos) : sharder_(sharder), algos_(std::move(algos)) {}
  void operator()();

 private:
  Sharder* sharder_;
  std::vector<Algo*> algos_;
};

// Prints a progress line when a 5% boundary of the total bases is crossed;
// called inside the Sharder's hand-off.
void reportProgress(const Sharder& sharder, const Shard& shard, uint64_t before, uint64_t after,
                    size_t waiting);

#endif
