#ifndef DRIVER_ALGO_VCALL_ASSEMBLYTASK_H
#define DRIVER_ALGO_VCALL_ASSEMBLYTASK_H

// Haplotyper::AssemblyTask: one active region's unit of work.
//
// The engine fills the inputs (the region, its window widened by 100 on
// each side, the window's reference, reads and read clips, activity and
// depth, the given alleles) and submits run() to the task pool; run() turns
// the reads into candidate haplotypes with a local assembler, trims region
// and haplotypes to the span of their events and leaves the result here; the
// engine then consumes the task in region order (region calling) and
// destroys it.
//
//   state 0 queued -> 1 assembled (run) -> 2 consumed (region calling)
//
// run() reads only its task, the engine's Param and the algorithm's shared
// objects; it counts into the engine's histograms under
// assemblyHistogramMutex(). Regions traced through dbgloc print under
// debugPrintMutex(), held for the whole of run(). An exception leaves run()
// with everything local released; it travels in `future`.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Event.h"
#include "algo/assembler/FeatureGraphParam.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/Haplotyper.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Interval.h"

// The local assemblers a task runs. The default set has the feature-graph
// assembler and, until a graph assembler is plugged in, a local assembler
// that yields the reference and the given-allele haplotypes; tests use sets
// of their own.
class RegionAssemblers {
 public:
  virtual ~RegionAssemblers() = default;
  // Graph assembly of the task's clips: the read-threading assembler, or the
  // multi-k-mer one. Adds the reference haplotype first, then the assembled
  // ones, to result; sequences (may be null) receives the sequences the
  // assembly threaded (reference, given alleles, read segments). True when
  // the read-threading assembler had to go past the configured k-mer sizes.
  virtual bool assembleLocal(const Haplotyper::AssemblyTask& task, const Haplotype& refHaplotype,
                             const std::vector<Haplotype*>& given, bool multiKmer, int debugLevel,
                             AssemblyResultSet& result, std::vector<std::string>* sequences) const;
  // The feature-graph assembler over the task's clips, with settings fg.
  virtual void assembleFeatures(const Haplotyper::AssemblyTask& task, const Haplotype& refHaplotype,
                                const FeatureGraphAssemblerParam& fg, int debugLevel,
                                AssemblyResultSet& result) const;
};

// The process-wide default set.
const RegionAssemblers& defaultRegionAssemblers();

class Haplotyper::AssemblyTask {
 public:
  AssemblyTask() = default;
  AssemblyTask(const AssemblyTask&) = delete;
  AssemblyTask& operator=(const AssemblyTask&) = delete;

  // Assembles and trims (see above); the body of the pool task.
  void run();

  int state = 0;
  std::future<void> future;   // invalid when the task was not submitted
  Interval inactiveGap{"", 0, 0};    // before the region, covered by no earlier task
  Interval region{"", 0, 0};
  Interval assemblyWindow{"", 0, 0};
  Interval trimmedRegion{"", 0, 0};  // set by run
  Interval paddedRegion{"", 0, 0};   // set by run
  std::vector<char> refBases;        // reference of assemblyWindow
  std::list<Read*> reads;            // of assemblyWindow; owned by the read cache
  std::vector<ReadClip> clips;       // of reads over assemblyWindow, mates linked
  std::vector<std::unique_ptr<Haplotype>> haplotypes;  // trimmed, set by run
  std::vector<double> activity;      // negated activity of assemblyWindow
  VarMap varMap;                     // given alleles, then (calling) assembled events
  std::deque<std::string> alleleTexts;  // the bases the given entries point at
  int32_t depth = 0;
  bool gvcf = false;
  int varTypes = 3;
  const Param* param = nullptr;
  AssemblyMetrics* metrics = nullptr;
  const RegionAssemblers* assemblers = nullptr;
};

#endif  // DRIVER_ALGO_VCALL_ASSEMBLYTASK_H
