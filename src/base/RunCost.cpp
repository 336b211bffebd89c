#include "base/RunCost.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

std::string describeBytes(double bytes) {
  char buf[64];
  const double mib = bytes / (1024.0 * 1024.0);
  if (mib < 10 * 1024.0)
    std::snprintf(buf, sizeof buf, "%.0f MB", std::ceil(mib));
  else
    std::snprintf(buf, sizeof buf, "%.0f GB", std::ceil(mib / 1024.0));
  return buf;
}

void checkMemoryBudget(const std::string& owner, double bytes, const std::string& what, const std::string& fix) {
  if (!(bytes > kOptionMemoryBudget)) return;
  throw std::invalid_argument(owner + ": " + what + " that needs " + describeBytes(bytes) + " of memory, more than the " +
                              describeBytes(kOptionMemoryBudget) + " it may take; " + fix + ".");
}

void checkThreadedMemoryBudget(const std::string& owner, double bytes, const std::string& option,
                               const std::string& value, int threads, const std::string& shared,
                               const std::string& each) {
  const bool one = threads == 1;
  checkMemoryBudget(owner, bytes,
                    "--" + option + " " + value + " with " + std::to_string(threads) + (one ? " thread" : " threads") +
                        " makes " + shared + (one ? " and " : " and, in each thread, ") + each,
                    "lower --" + option + (one ? "" : " or -t"));
}

double heapBlockBytes(double n) { return std::max(32.0, std::ceil((n + 8) / 16) * 16); }

std::string describeDuration(double seconds) {
  char text[64];
  if (seconds < 90)
    std::snprintf(text, sizeof text, "%.0f seconds", seconds);
  else if (seconds < 90 * 60)
    std::snprintf(text, sizeof text, "%.0f minutes", seconds / 60);
  else if (seconds < 48 * 3600)
    std::snprintf(text, sizeof text, "%.0f hours", seconds / 3600);
  else
    std::snprintf(text, sizeof text, "%.0f days", seconds / 86400);
  return text;
}
