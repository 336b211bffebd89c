#ifndef DRIVER_ALGO_CALLING_REGIONASSEMBLY_H
#define DRIVER_ALGO_CALLING_REGIONASSEMBLY_H

// The local assembly of one region task:
//
//   window reference            -> reference haplotype (one match operation)
//   clips, assemble_mode, depth -> read-threading or multi-k-mer assembler
//   given alleles (task VarMap)    (seeded with the given alleles as
//                                  haplotypes, which force it), then the
//                                  feature graph, into one result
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
#include <string>
#include <vector>

#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphParam.h"
#include "algo/assembler/Event.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/ReadSequence.h"
#include "algo/calling/RegionTask.h"
#include "algo/calling/VarMap.h"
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
  // Debug bit 4 also reports the read-threading assembler's sequences
  // against its haplotypes and their read coverage (printSequenceMatches).
  bool reportSequences = false;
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

// The given alleles of a region as haplotypes over its reference haplotype
// ref, one per entry with an alternate whose reference part ends inside ref,
// in map order: ref's bases with the alternate put in (CIGAR M, M I M or
// M D M; a length-0 trailing M kept); and their events, an entry without
// alternate giving a length-0 deletion of ref. The haplotypes point into
// buffer, sized before the first is made.
struct GivenHaplotypes {
  std::string buffer;
  std::vector<std::unique_ptr<Haplotype>> haplotypes;
  std::vector<Event> events;
};
void buildGivenHaplotypes(const VarMap& given, const Haplotype& ref, GivenHaplotypes& out);

// The assembly trace of a read-threading run: "read clips matching haps:",
// per sequence of list "name:start-stop:weight:bases:" and 'r' for the
// reference's ('-' for every one without markReference), then " (h,offset)"
// for each haplotype of result holding it (its first occurrence only with
// firstOccurrence, else every one); "Total N unmatched reads"; then the
// haplotypes' read coverage (AssemblerBase::evaluateHaps, timed as
// "assemble_evaluateHaps") with their events against ref.
struct SequenceReport {
  bool markReference = false;
  bool firstOccurrence = false;
};
void printSequenceMatches(const GRAPH::ReadSequenceList& list, const AssemblyResultSet& result, const Haplotype& ref,
                          FILE* out, SequenceReport style = SequenceReport());

// The assemblers of one region: planAssembly's choice over the settings'
// mode, depth and resampleDepth; with given alleles the read-threading
// assembler alone; fallback as featureFallback says (the feature graph also
// runs after a read-threading run, or where none ran, that left fewer than
// two haplotypes).
AssemblyPlan regionAssemblyPlan(const RegionAssembly& settings, int32_t depth, bool withGiven);

// Runs the assemblers the settings choose over clips into result: with
// given alleles (given may be null) the read-threading assembler, seeded
// with them, whatever the mode. Bit 4 of debugLevel traces the window, the
// reference haplotype, the choice and the haplotypes found, on standard
// error and the logger.
void assembleRegion(const RegionAssembly& settings, const Interval& window, const Haplotype& refHaplotype,
                    const std::vector<ReadClip>& clips, AssemblyResultSet& result, int32_t depth, int debugLevel,
                    const VarMap* given = nullptr);

// The whole assembly of a task: its reference haplotype into refHaplotype,
// assembleRegion over task.clips and task.varMap's given alleles (timed as
// "assemble_region"), then the
// trimming ("trim_region") into task.trimmedRegion, task.paddedRegion and
// task.haplotypes; both regions stay empty when nothing was assembled. Bit
// 32 of the task's debug level traces the trimming.
void assembleRegionTask(const RegionAssembly& settings, RegionTask& task, std::unique_ptr<Haplotype>& refHaplotype);

#endif  // DRIVER_ALGO_CALLING_REGIONASSEMBLY_H
