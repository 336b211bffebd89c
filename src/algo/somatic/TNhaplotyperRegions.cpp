// TNhaplotyper's regions: the assembly of a task and the calling of a
// trimmed region (TNRegionCalling.h), with both samples' area statistics.

#include <cstdio>

#include "algo/somatic/TNhaplotyperEngine.h"
#include "algo/somatic/TNhaplotyperRegion.h"
#include "base/Profile.h"
#include "readdata/vcf/VCFCache.h"

using namespace tnhaplotyper;

void TNhaplotyper::Engine::assembleTask(Task& task) const {
  if (task.debugLevel & 2) {
    std::fputs("org reads\n", stderr);
    printRegionReads(stderr, task.reads, normalIndex_, 'N', 'T');
    dumpReadClips(stderr, task.clips, normalIndex_);
  }
  assembleRegionTask(assembly_, task, task.refHaplotype);
  // Without haplotypes there is nothing to read ahead for, and callRegion returns early on the
  // same condition.
  if (!task.haplotypes.empty())
    readRegionAhead(task.trimmedRegion, task.paddedRegion, *task.refHaplotype, task.haplotypes, task.reads,
                    task.regionReads);
}

void TNhaplotyper::Engine::callRegion(RegionTask& base) {
  // The cast is unchecked, so base must really be a Task, the type assembleTask filled.
  Task& task = static_cast<Task&>(base);
  // The region is recorded before the early return, so pieces_ also holds regions whose assembly
  // gave no haplotypes.
  pieces_.push_back(task.region);
  if (task.haplotypes.empty()) return;
  const Interval& trimmed = task.trimmedRegion;
  // Begin is zero-based and end exclusive; adding 1 to begin alone prints the one-based closed
  // form, so begin 99 and end 200 show as 100-200.
  if (task.debugLevel > 0) std::fprintf(stderr, "#%s:%u-%u\n", trimmed.contig, trimmed.begin + 1, trimmed.end);
  static ProfileCounter* counter = getProfileCounter("calc_region");
  ProfileTimer timer(counter);
  const Interval& padded = task.paddedRegion;
  // The site windows follow the padded region, not the narrower trimmed one, and must be moved
  // before calcRegion runs.
  if (dbsnp_) dbsnp_->setWindow(padded.begin, padded.end);
  if (cosmic_) cosmic_->setWindow(padded.begin, padded.end);
  if (pon_) pon_->setWindow(padded.begin, padded.end);
  VarMap varMap;
  calcRegion(task.region, trimmed, padded, *task.refHaplotype, task.haplotypes, task.reads, varMap,
             outputs_.bamWriter(), outputs_.areaInfo(), &task.regionReads);
}

bool TNhaplotyper::Engine::areaStatistics(size_t haplotypes, AreaInfo& area) {
  return calcAreaInfo(haplotypes, hapOrder_, matrix_.data(), clipStatus_, clipIsTumor_, true, true, area);
}

