/*
 * Adds up, resets and prints four histograms of assembly counts. The member functions take no lock
 * themselves; a process-wide mutex is offered separately for callers that share an object or an
 * output stream.
 */
#include "algo/vcall/AssemblyMetrics.h"

#include <algorithm>

namespace {

// Stops at the shorter vector: the target never grows, and surplus source bins are not counted.
void addBins(std::vector<int64_t>& to, const std::vector<int64_t>& from) {
  for (size_t i = 0; i < to.size() && i < from.size(); ++i) to[i] += from[i];
}

// Bins 2, 0 and 3 print as three values, each followed by a tab, and return 5 for the caller's
// tot_cnt line.
int64_t printBins(FILE* out, const std::vector<int64_t>& bins) {
  int64_t total = 0;
  for (int64_t v : bins) {
    fprintf(out, "%ld\t", static_cast<long>(v));
    total += v;
  }
  return total;
}

}  // namespace

void AssemblyMetrics::add(const AssemblyMetrics& other) {
  addBins(hist_org_hcnt, other.hist_org_hcnt);
  addBins(hist_unmatched_read_ratio, other.hist_unmatched_read_ratio);
  addBins(hist_hcnt, other.hist_hcnt);
  addBins(hist_poor_read_ratio, other.hist_poor_read_ratio);
}

// Zeroes the bins but keeps their number, which add() needs because it never resizes.
void AssemblyMetrics::clear() {
  for (auto* h : {&hist_org_hcnt, &hist_unmatched_read_ratio, &hist_hcnt, &hist_poor_read_ratio})
    std::fill(h->begin(), h->end(), 0);
}

bool AssemblyMetrics::empty() const {
  for (const auto* h : {&hist_org_hcnt, &hist_unmatched_read_ratio, &hist_hcnt, &hist_poor_read_ratio})
    if (std::any_of(h->begin(), h->end(), [](int64_t v) { return v != 0; })) return false;
  return true;
}

void AssemblyMetrics::print(FILE* out) const {
  fputs("hist_org_hcnt : \n", out);
  long total = static_cast<long>(printBins(out, hist_org_hcnt));
  fprintf(out, "\ntot_cnt=%ld\nhist_unmatched_read_ratio : \n", total);
  total = static_cast<long>(printBins(out, hist_unmatched_read_ratio));
  fprintf(out, "\ntot_cnt=%ld\n", total);
  fputs("hist_hcnt : \n", out);
  total = static_cast<long>(printBins(out, hist_hcnt));
  fprintf(out, "\ntot_cnt=%ld\nhist_poor_read_ratio : \n", total);
  total = static_cast<long>(printBins(out, hist_poor_read_ratio));
  fprintf(out, "\ntot_cnt=%ld\n", total);
}

std::mutex& assemblyHistogramMutex() {
  // Allocated once and never deleted, so the mutex stays usable while static objects are destroyed
  // at exit.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
