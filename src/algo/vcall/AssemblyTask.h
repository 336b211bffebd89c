#ifndef DRIVER_ALGO_VCALL_ASSEMBLYTASK_H
#define DRIVER_ALGO_VCALL_ASSEMBLYTASK_H

// Haplotyper::AssemblyTask: how the Haplotyper (and Pelidrax) assemble a
// region task of the region pipeline (calling/RegionTask.h): the
// assemblers of assemble_mode over the window's clips, the given alleles as
// haplotypes of their own, then the trimming of region and haplotypes to the
// span of their events.
//
// It reads only its task, the engine's Param and the algorithm's shared
// objects; it counts into the engine's histograms under
// assemblyHistogramMutex(). With a caller it goes on to the calling inputs
// (Engine::prepareCalling), which read only constants of the engine.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Event.h"
#include "algo/assembler/FeatureGraphParam.h"
#include "algo/assembler/Haplotype.h"
#include "algo/calling/RealignedRead.h"
#include "algo/calling/RegionTask.h"
#include "algo/vcall/Haplotyper.h"
#include "readdata/reads/ReadClip.h"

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

// What region calling computes of a task before its records, in whatever
// order tasks end: the candidate events (into the task's VarMap), the calling
// clips, the read-by-haplotype matrix and the realigned clips. The engine
// takes the vectors over when it calls the task.
struct RegionCallInputs {
  enum Outcome { kNotPrepared, kNoReference, kNoUsableRead, kReady };
  Outcome outcome = kNotPrepared;
  const Haplotype* ref = nullptr;  // the reference haplotype among the task's
  int debugLevel = 0;              // dbgloc level of the trimmed region
  size_t likelihoodChunks = 0;
  size_t realignChunks = 0;
  std::vector<ReadClip> callClips;
  std::vector<ReadClip> realClips;
  std::vector<std::unique_ptr<RealignedRead>> realigned;
  // Reads the engine's thread kept from called regions, made anew by the
  // realignment (realignReadChunk); what is left goes back to the engine.
  std::vector<std::unique_ptr<RealignedRead>> spareRealigned;
  std::vector<int> clipHaplotypes;
  std::vector<int> clipSamples;
  std::vector<double> matrix;
};

// gVCF reference confidence of one inactive piece before a task's region,
// accumulated in the task's run (Engine::accumulateInactive) for the engine
// to hand over in region order.
struct InactiveConfidence {
  Interval window{"", 0, 0};        // the piece widened by 100 inside the contig
  std::vector<char> ref;            // of window, up to the reference's end
  std::vector<Read*> reads;         // of window; owned by the read cache
  std::vector<double> likelihoods;  // ploidy + 1 per position of the piece
  std::vector<int32_t> depth;
  std::vector<int32_t> spread;
};

// gVCF reference confidence of a called region's own positions, accumulated
// in the task's run (Engine::prepareRegionConfidence) when the variant the
// engine will hand over is known there: kCalled for a region with calling
// inputs (its flanks from fresh clips of the reads, its trimmed part from the
// calling clips), which the engine uses once the region has a record;
// kWhole for a region that cannot have one (no haplotype, no reference
// haplotype or no usable read: all of it from the assembly clips). Index =
// position - region.begin.
struct RegionConfidence {
  enum Kind { kNone, kCalled, kWhole };
  Kind kind = kNone;
  std::vector<double> likelihoods;  // ploidy + 1 per position
  std::vector<int32_t> depth;
  std::vector<int32_t> spread;
};

class Haplotyper::AssemblyTask final : public RegionTask {
 public:
  bool gvcf = false;
  int varTypes = 3;
  uint32_t contigLength = 0;  // of the region's contig; 0 when unknown
  const Param* param = nullptr;
  AssemblyMetrics* metrics = nullptr;
  const RegionAssemblers* assemblers = nullptr;
  // When set, a task whose trimmed region is not traced also computes its
  // calling inputs after assembly, on the thread that assembles it.
  const Engine* caller = nullptr;
  RegionCallInputs calling;
  // One per inactive piece when the engine prepared them (prepareInactive),
  // else empty.
  std::vector<InactiveConfidence> inactive;
  RegionConfidence confidence;

 protected:
  void assemble() override;
  void workOnInactive() override;
};

#endif  // DRIVER_ALGO_VCALL_ASSEMBLYTASK_H
