#ifndef DRIVER_ALGO_CALLING_REGIONASSEMBLY_H
#define DRIVER_ALGO_CALLING_REGIONASSEMBLY_H

// The local assembly of one region task, for the callers that assemble their
// regions from the reads alone (no given alleles):
//
//   window reference            -> reference haplotype (one match operation)
//   clips, assemble_mode, depth -> read-threading or multi-k-mer assembler,
//                                  then the feature graph, into one result
//   result                      -> the caller's trimmer -> trimmed region,
//                                  padded region and trimmed haplotypes
//
// A caller keeps one RegionAssembly for the run, pointing into its own
// option block, and calls assembleRegionTask from its task's assemble().
//
// Thread-safety: reads the task and the settings (and what they point at),
// which stay unchanged while tasks run; safe on a pool thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphParam.h"
#include "algo/assembler/Haplotype.h"
#include "algo/calling/RegionTask.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Interval.h"

class Logger;

struct RegionAssembly {
  int32_t assembleMode = 1;                         // planAssembly (RegionTask.h)
  int32_t resampleDepth = 10000;
  const std::vector<int32_t>* kmerSizes = nullptr;  // the smallest starts the multi-k-mer assembler
  int32_t minBaseQual = 10;
  int32_t pruneFactor = 2;
  const FeatureGraphAssemblerParam* featureGraph = nullptr;
  // The feature graph also runs when the read-threading step left fewer than
  // two haplotypes.
  bool featureFallback = false;
  const ActiveRegionTrimmer* trimmer = nullptr;
  int32_t trimFlank = 100;
  // The lines of debug bit 4 ("%s:%d-%d, %lu reads, ..." and the counts
  // after each assembler), at INFO; none without a logger.
  Logger* logger = nullptr;
  // Called between the assembly and the trimming (a caller's trace), when set.
  std::function<void(const RegionTask&)> beforeTrim;
};

// The settings from a caller's option block with the usual option names
// (assemble_mode, resample_depth, kmer_sizes, min_base_qual, prune_factor
// and the feature-graph block fg), which must outlive them. Only the plain
// mode 4 falls back to the feature graph.
template <class Param>
RegionAssembly regionAssemblyOf(const Param& p, const ActiveRegionTrimmer* trimmer, Logger* logger) {
  RegionAssembly s;
  s.assembleMode = p.assemble_mode;
  s.resampleDepth = p.resample_depth;
  s.kmerSizes = &p.kmer_sizes;
  s.minBaseQual = p.min_base_qual;
  s.pruneFactor = p.prune_factor;
  s.featureGraph = &p.fg;
  s.featureFallback = p.assemble_mode == 4;
  s.trimmer = trimmer;
  s.logger = logger;
  return s;
}

// Runs the assemblers the settings choose over clips into result. Bit 4 of
// debugLevel traces the window, the reference haplotype, the choice and the
// haplotypes found, on standard error and the logger.
void assembleRegion(const RegionAssembly& settings, const Interval& window, const Haplotype& refHaplotype,
                    const std::vector<ReadClip>& clips, AssemblyResultSet& result, int32_t depth, int debugLevel);

// The whole assembly of a task: its reference haplotype into refHaplotype,
// assembleRegion over task.clips (timed as "assemble_region"), then the
// trimming ("trim_region") into task.trimmedRegion, task.paddedRegion and
// task.haplotypes; both regions stay empty when nothing was assembled. Bit
// 32 of the task's debug level traces the trimming.
void assembleRegionTask(const RegionAssembly& settings, RegionTask& task, std::unique_ptr<Haplotype>& refHaplotype);

#endif  // DRIVER_ALGO_CALLING_REGIONASSEMBLY_H
