// The Haplotyper's region tasks: the clips of a queued piece and the given
// alleles it holds.

#include <algorithm>

#include "algo/calling/GivenAlleles.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "algo/vcall/StrErrorClipping.h"
#include "base/Profile.h"

bool Haplotyper::Engine::prepareTask(RegionTask& task) {
  const Interval& window = task.assemblyWindow;
  {
    static ProfileCounter* counter = getProfileCounter("clip_region");
    ProfileTimer timer(counter);
    makeReadClips(window.begin, window.end, static_cast<uint8_t>(param_.min_base_qual), task.reads, &task.clips,
                  param_.clip_flags);
    if (param_.trim_str_errors > 0)
      clipStrErrors(task.clips, 3, param_.min_base_qual_asm, task.refBases.data(), task.refBases.size(), window.begin,
                    nullptr);
    linkOverlappingMates(&task.clips);
  }
  // Realigned reads of called regions for this one's realignment: at most
  // one per read.
  RegionCallInputs& calling = static_cast<AssemblyTask&>(task).calling;
  giveCallingBuffers(calling);
  std::vector<std::unique_ptr<RealignedRead>>& spare = calling.spareRealigned;
  const size_t handed = std::min(task.reads.size(), spareRealigned_.size());
  spare.resize(handed);
  for (size_t i = 0; i < handed; ++i) {
    spare[i] = std::move(spareRealigned_.back());
    spareRealigned_.pop_back();
  }
  if (!given_) return true;
  fileGivenAlleles(*given_, task.region, task, givenEvents_);
  // With given alleles only regions holding a given site are called.
  return !task.varMap.empty();
}

