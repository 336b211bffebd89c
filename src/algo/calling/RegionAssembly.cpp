#include "algo/calling/RegionAssembly.h"

#include <algorithm>
#include <cstdio>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "base/Logger.h"
#include "base/Profile.h"

namespace {

void logCount(Logger* log, const char* after, const AssemblyResultSet& result, const Interval& window) {
  if (!log) return;
  log->logf(kLogInfo, "after %s assembler, got %d haplotypes on %s:%d-%d", after,
            static_cast<int>(result.haplotypes().size()), window.contig, static_cast<int>(window.begin),
            static_cast<int>(window.end));
}

}  // namespace

void assembleRegion(const RegionAssembly& s, const Interval& window, const Haplotype& refHaplotype,
                    const std::vector<ReadClip>& clips, AssemblyResultSet& result, int32_t depth, int level) {
  FILE* trace = (level & 4) ? stderr : nullptr;
  Logger* log = trace ? s.logger : nullptr;
  if (trace) {
    std::fprintf(trace, "extened active region %s:%u-%u\n", window.contig, window.begin + 1, window.end);
    std::fputs("refHaplotype : ", trace);
    printHaplotypeEvents(trace, refHaplotype, refHaplotype, false);
    std::fputc('\n', trace);
  }
  const AssemblyPlan plan = planAssembly(s.assembleMode, depth, s.resampleDepth);
  bool doFeatures = plan.features;
  if (log)
    log->logf(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", window.contig,
              static_cast<int>(window.begin), static_cast<int>(window.end), static_cast<unsigned long>(clips.size()),
              doFeatures ? 't' : 'f', plan.local ? 't' : 'f');
  if (plan.local && s.kmerSizes && !s.kmerSizes->empty()) {
    const int32_t smallestK = *std::min_element(s.kmerSizes->begin(), s.kmerSizes->end());
    std::unique_ptr<AssemblerBase> assembler;
    if (plan.multiKmer) {
      assembler.reset(new MultiKmerAssembler(smallestK));
    } else {
      auto local = std::make_unique<HCLocalAssembler>();
      local->kmerSizes = *s.kmerSizes;
      assembler = std::move(local);
    }
    assembler->minBaseQuality = s.minBaseQual;
    std::unique_ptr<GRAPH::ReadSequenceList> list =
        assembler->addReads(clips, refHaplotype, std::vector<const Haplotype*>(), trace, smallestK);
    assembler->pruneFactor = s.pruneFactor;
    assembler->debugFlags = static_cast<uint32_t>(level & 4);
    assembler->runLocalAssembly_(*list, refHaplotype, result);
    logCount(log, "hc", result, window);
  }
  if (s.featureFallback && result.haplotypes().size() < 2) doFeatures = true;
  if (doFeatures && s.featureGraph) {
    static ProfileCounter* counter = getProfileCounter("fg_assemble");
    ProfileTimer timer(counter);
    FeatureGraphAssembler assembler(s.featureGraph, level & 4);
    assembler.assemble(refHaplotype, clips, result);
    logCount(log, "fg", result, window);
  }
  if (trace) printAssembledHaplotypes(trace, result, refHaplotype);
}

void assembleRegionTask(const RegionAssembly& s, RegionTask& task, std::unique_ptr<Haplotype>& refHaplotype) {
  const int level = task.debugLevel;
  const Interval& window = task.assemblyWindow;
  GenomeLoc loc;
  loc.start = static_cast<int32_t>(window.begin);
  loc.end = static_cast<int32_t>(window.end);
  loc.contig = window.contig;
  refHaplotype.reset(new Haplotype(task.refBases.data(), task.refBases.size(), loc, true, 0.0));
  if (refHaplotype->len > 0) appendCigarOp(refHaplotype->cigar, refHaplotype->len, kCigarMatch);

  AssemblyResultSet result;
  {
    static ProfileCounter* counter = getProfileCounter("assemble_region");
    ProfileTimer timer(counter);
    if (refHaplotype->len > 0) assembleRegion(s, window, *refHaplotype, task.clips, result, task.depth, level);
  }
  if (s.beforeTrim) s.beforeTrim(task);
  task.trimmedRegion = {task.region.contig, 0, 0};
  task.paddedRegion = {task.region.contig, 0, 0};
  if (result.refHaplotype() && s.trimmer) {
    static ProfileCounter* counter = getProfileCounter("trim_region");
    ProfileTimer timer(counter);
    s.trimmer->trimActiveRegion(task.region, s.trimFlank, *result.refHaplotype(), result.haplotypes(),
                                task.trimmedRegion, task.paddedRegion, task.haplotypes, false,
                                (level & 0x20) ? stderr : nullptr);
  }
}
