/*
 * Runs the steps of a region's work that do not depend on the caller, and writes the text traces
 * of its reads, clips and haplotypes. A task enters through run(), which does the inactive pieces
 * first and then hands over to the caller's assemble(). The trace functions take no lock of their
 * own: the lines of a traced region stay together because run() leaves the lock in the task.
 */
#include "algo/calling/RegionTask.h"

#include <algorithm>

#include "algo/assembler/Cigar.h"
#include "algo/calling/DebugLocations.h"
#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

RegionTask::~RegionTask() = default;

// The state changes before any work is done, so 1 means started: an exception from either hook
// leaves it at 1 and shows only through the future.
void RegionTask::run() {
  state = 1;
  workOnInactive();
  // A task may exist for its inactive stretch alone; it ends here, without lock or trace line.
  if (region.begin >= region.end) return;
  if (debugLevel > 0) {
    // Stored in the member so that the lock outlives this call. A std::mutex must be unlocked by
    // the thread that locked it, so a traced task has to be destroyed on the thread that ran it.
    // Printed positions are 1-based and inclusive: [99, 200) becomes 100-200.
    debugLock = std::unique_lock<std::mutex>(debugPrintMutex());
    std::fprintf(stderr, "@%s:%u-%u ", region.contig, region.begin + 1, region.end);
    std::fprintf(stderr, "%s:%u-%u\n", assemblyWindow.contig, assemblyWindow.begin + 1, assemblyWindow.end);
  }
  assemble();
}

// Mode 12 is 8 + 4: multiKmer is set and case 4 compares depths, so depth 30 against resampleDepth
// 50 gives local, while depth 50 gives features. Values without a case select neither assembler.
AssemblyPlan planAssembly(int mode, int32_t depth, int32_t resampleDepth) {
  AssemblyPlan plan;
  plan.multiKmer = (mode & 8) != 0;
  switch (mode & ~8) {
    case 0:
      plan.local = true;
      break;
    case 1:
    case 4:
      plan.local = depth < resampleDepth;
      plan.features = !plan.local;
      break;
    case 2:
      plan.features = true;
      break;
    case 3:
      plan.local = plan.features = true;
      break;
    default:
      break;
  }
  return plan;
}

void printAssembledHaplotypes(FILE* trace, const AssemblyResultSet& result, const Haplotype& ref) {
  std::fprintf(trace, "haplotype after assembleReads:%lu\n", static_cast<unsigned long>(result.haplotypes().size()));
  // Sorting a copy of the pointers leaves the result's own order alone, so the printed index is
  // the sorted rank.
  std::vector<Haplotype*> sorted = result.haplotypes();
  std::stable_sort(sorted.begin(), sorted.end(), compareHaplotypes);
  for (size_t i = 0; i < sorted.size(); ++i) {
    std::fprintf(trace, "%d : ", static_cast<int>(i));
    printHaplotypeEvents(trace, *sorted[i], ref, true);
    std::fputc('\n', trace);
  }
}

void printRegionReads(FILE* trace, const std::list<Read*>& reads, int sample, char inSample, char otherwise) {
  int i = 0;
  for (const Read* r : reads) {
    // A read without a read group counts as sample -1.
    const int s = r->readGroup ? r->readGroup->sampleId : -1;
    std::fprintf(trace, "R%d\t%c\t%s\t%u\t%d\t", i++, s == sample ? inSample : otherwise, r->name, r->start + 1,
                 r->mapq);
    std::fwrite(r->bases(), 1, static_cast<size_t>(r->len), trace);
    std::fputc('\t', trace);
    const uint8_t* q = r->quals();
    for (int32_t j = 0; j < r->len; ++j) std::fputc(q[j] + 33, trace);
    std::fprintf(trace, "\t%s\n", cigarToString(r).c_str());
  }
}

void clipRegionReads(RegionTask& task, int minBaseQual, int clipFlags, int minMapQual) {
  static ProfileCounter* counter = getProfileCounter("clip_region");
  ProfileTimer timer(counter);
  makeReadClips(task.assemblyWindow.begin, task.assemblyWindow.end, static_cast<uint8_t>(minBaseQual), task.reads,
                &task.clips, clipFlags);
  // Filtering comes after clipping, so makeReadClips still sees the reads of low mapping quality;
  // the remaining clips keep their order.
  task.clips.erase(std::remove_if(task.clips.begin(), task.clips.end(),
                                  [minMapQual](const ReadClip& c) { return c.read->mapq < minMapQual; }),
                   task.clips.end());
}

void printReadClip(FILE* trace, int index, const ReadClip& clip, int sample) {
  const Read& r = *clip.read;
  const int s = r.readGroup ? r.readGroup->sampleId : -1;
  std::fprintf(trace, "R%d\t%c\t%s\t%u\t%d\t%d\t", index, s == sample ? 'N' : 'T', r.name, clip.sloc + 1, r.mapq,
               static_cast<int>(r.filterMask()));
  // An empty or inverted clip prints no bases; without the test a negative difference would become
  // a huge size_t.
  const size_t n = clip.eoff > clip.soff ? static_cast<size_t>(clip.eoff - clip.soff) : 0;
  std::fwrite(r.bases() + clip.soff, 1, n, trace);
  // A read stored without qualities holds 0xff in their place.
  const uint8_t* q = r.quals();
  if (q && !(r.len > 0 && q[0] == 0xff)) {
    std::fputc('\t', trace);
    for (size_t j = 0; j < n; ++j) std::fputc(q[clip.soff + j] + 33, trace);
  }
  std::fputc('\n', trace);
}

void printReadClips(FILE* trace, const std::vector<ReadClip>& clips, int sample) {
  for (size_t i = 0; i < clips.size(); ++i) printReadClip(trace, static_cast<int>(i), clips[i], sample);
}

void printRegionHaplotypes(FILE* trace, const std::vector<std::unique_ptr<Haplotype>>& haplotypes) {
  for (const auto& h : haplotypes) {
    std::fprintf(trace, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1,
                 static_cast<unsigned long>(h->len), cigarToString(h->cigar).c_str());
    std::fwrite(h->bases, 1, h->len, trace);
    std::fputc('\n', trace);
  }
}
