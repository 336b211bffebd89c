#ifndef DRIVER_ALGO_CALLING_REGIONTASK_H
#define DRIVER_ALGO_CALLING_REGIONTASK_H

// RegionTask: one region piece's unit of work in the region pipeline
// (RegionPipeline.h), from its queueing to its calling.
//
//   state 0 queued -> 1 assembled (run) -> 2 called, in region order
//
// The pipeline fills the inputs on the engine's thread: the piece, its
// window (the piece widened by 100 on each side, inside the contig), the
// window's reference, reads and read clips, the activity over the window and
// the smallest mean depth of the piece; the caller completes them (clips,
// given alleles). run() turns the reads into candidate haplotypes and trims
// the region to the span of their events: the caller's assemble(), after the
// caller's work on the inactive pieces before the region. It may run
// on a pool thread: it reads the task and what its caller keeps constant
// while tasks run, nothing else. An exception leaves run() with everything
// local released; it travels in `future`.
//
// A traced region (dbgloc, DebugLocations.h) prints under debugPrintMutex(),
// taken by run() at the region's "@" line and held by the task until it is
// destroyed, after its calling: a traced region's lines never interleave with
// another's. Such a task is never handed to the pool.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/calling/VarMap.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Interval.h"

class Read;

class RegionTask {
 public:
  RegionTask() = default;
  virtual ~RegionTask();
  RegionTask(const RegionTask&) = delete;
  RegionTask& operator=(const RegionTask&) = delete;

  // Assembles and trims (the body of the pool task): state 1, then, for a
  // region that is not empty, the "@" trace line and assemble().
  void run();

  int state = 0;
  std::future<void> future;          // invalid when the task was not submitted
  Interval inactiveGap{"", 0, 0};    // before the region, covered by no earlier task
  std::vector<Interval> inactivePieces;  // the gap cut into the pieces it is called in (coverInactive)
  Interval region{"", 0, 0};
  Interval assemblyWindow{"", 0, 0};
  Interval trimmedRegion{"", 0, 0};  // set by assemble
  Interval paddedRegion{"", 0, 0};   // set by assemble
  std::vector<char> refBases;        // reference of assemblyWindow
  std::list<Read*> reads;            // of assemblyWindow; owned by the read cache
  std::vector<ReadClip> clips;       // of reads over assemblyWindow, mates linked
  std::vector<std::unique_ptr<Haplotype>> haplotypes;  // trimmed, set by assemble
  std::vector<double> activity;      // negated activity of assemblyWindow (when the caller keeps it)
  VarMap varMap;                     // given alleles, then (calling) assembled events
  std::deque<std::string> alleleTexts;  // the bases the given entries point at
  int32_t depth = 0;                 // smallest windowed mean depth of the region
  int debugLevel = 0;                // dbgloc level of assemblyWindow
  std::unique_lock<std::mutex> debugLock;  // held from a traced region's "@" line

 protected:
  // The caller's assembly and trimming of a region that is not empty.
  virtual void assemble() = 0;
  // The caller's work on the inactive pieces it prepared
  // (RegionStrategy::prepareInactive); runs first, also for a task whose
  // region is empty.
  virtual void workOnInactive() {}
};

// Which local assemblers a region runs, from the caller's assemble_mode: its
// low three bits choose (0 read-threading; 1 and 4 read-threading below
// resampleDepth, else the feature graph; 2 the feature graph; 3 both), bit 3
// makes the read-threading assembler the multi-k-mer one. fallback is left
// to the caller (the feature graph after a read-threading run that gave
// fewer than two haplotypes).
struct AssemblyPlan {
  bool local = false;
  bool features = false;
  bool fallback = false;
  bool multiKmer = false;
};
AssemblyPlan planAssembly(int mode, int32_t depth, int32_t resampleDepth);

// The assembly trace of a result: "haplotype after assembleReads:N", then
// every haplotype, stably sorted, as "I : " and its events against ref.
void printAssembledHaplotypes(FILE* trace, const AssemblyResultSet& result, const Haplotype& ref);

// The read trace of a region: per read "R<i>", a tag ("inSample" where its
// sample index is sample, else "otherwise"), name, 1-based start, mapping
// quality, bases, qualities + 33 and CIGAR, tab-separated.
void printRegionReads(FILE* trace, const std::list<Read*>& reads, int sample, char inSample, char otherwise);

// The task's clips of its reads over its window (makeReadClips with
// minBaseQual and clipFlags), keeping those whose read has mapping quality
// minMapQual or more; timed as "clip_region".
void clipRegionReads(RegionTask& task, int minBaseQual, int clipFlags, int minMapQual);

// The trace of one read clip: "R<index>", a tag ('N' where its read's sample
// index is sample, else 'T'), read name, 1-based clip start, mapping
// quality, status << 16 | SAM flag, the clip's bases and (when the read has
// them) its qualities + 33, tab-separated. printReadClips: every clip with
// its index.
void printReadClip(FILE* trace, int index, const ReadClip& clip, int sample);
void printReadClips(FILE* trace, const std::vector<ReadClip>& clips, int sample);

// The haplotype trace of a called region: per haplotype "REF" or "HAP", its
// 1-based start, length and CIGAR, then its bases, tab-separated.
void printRegionHaplotypes(FILE* trace, const std::vector<std::unique_ptr<Haplotype>>& haplotypes);

#endif  // DRIVER_ALGO_CALLING_REGIONTASK_H
