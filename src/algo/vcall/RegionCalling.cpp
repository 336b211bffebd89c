// Region calling of the Haplotyper engine: one consumed assembly task becomes
// records.

#include "algo/vcall/HaplotyperEngine.h"
#include "algo/vcall/Invariant.h"

void Haplotyper::Engine::calcRegion(AssemblyTask& task) {
  if (task.state == 0) task.run();
  checkInvariant(task.state == 1, "RegionCalling.cpp", __func__, "task->state == 1");
  task.state = 2;
  consumed_.push_back(task.region);
}
