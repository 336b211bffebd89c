/*
 * Refuses a memory need above its budget by throwing, with both sizes in the message rounded up to
 * whole units.
 */
#include "base/MemoryBudget.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

std::string describeBytes(double bytes) {
  char buf[64];
  const double mib = bytes / (1024.0 * 1024.0);
  // 1.5 * 1024 MB shows as 1536 MB; from 10 * 1024 MB on, the unit is GB.
  if (mib < 10 * 1024.0)
    std::snprintf(buf, sizeof buf, "%.0f MB", std::ceil(mib));
  else
    std::snprintf(buf, sizeof buf, "%.0f GB", std::ceil(mib / 1024.0));
  return buf;
}

void checkMemoryBudget(const std::string& owner, double bytes, const std::string& what, const std::string& fix,
                       double budget) {
  if (!(bytes > budget)) return;
  throw std::invalid_argument(owner + ": " + what + " that needs " + describeBytes(bytes) + " of memory, more than the " +
                              describeBytes(budget) + " it may take; " + fix + ".");
}
