#ifndef DRIVER_ALGO_VCALL_ASSEMBLYMETRICS_H
#define DRIVER_ALGO_VCALL_ASSEMBLYMETRICS_H

// AssemblyMetrics: the histograms an assembly caller keeps about its
// regions, printed at the end of a run when asked for.
//
//   hist_org_hcnt               haplotypes after local assembly (128+ in the last bin)
//   hist_unmatched_read_ratio   percentage of assembly sequences no haplotype holds
//   hist_hcnt                   haplotypes after trimming, as region calling sees them
//   hist_poor_read_ratio        percentage of scored reads the pair-HMM marked poorly modelled
//
// A plain value. Each engine counts into its own copy (its assembly tasks
// under assemblyHistogramMutex(), region calling on the engine's thread);
// the algorithm adds the shards' copies in merge().

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

struct AssemblyMetrics {
  static constexpr int kHaplotypeBins = 129;
  static constexpr int kRatioBins = 101;

  std::vector<int64_t> hist_org_hcnt = std::vector<int64_t>(kHaplotypeBins);
  std::vector<int64_t> hist_unmatched_read_ratio = std::vector<int64_t>(kRatioBins);
  std::vector<int64_t> hist_hcnt = std::vector<int64_t>(kHaplotypeBins);
  std::vector<int64_t> hist_poor_read_ratio = std::vector<int64_t>(kRatioBins);

  // Adds other bin by bin.
  void add(const AssemblyMetrics& other);
  // Every bin back to 0.
  void clear();
  // Whether every bin is 0.
  bool empty() const;
  // The four histograms, each as its name line, its bins ("%ld\t" each) and
  // its total ("\ntot_cnt=%ld\n").
  void print(FILE* out) const;
};

// Guards the histograms that assembly tasks write from pool threads.
std::mutex& assemblyHistogramMutex();

#endif  // DRIVER_ALGO_VCALL_ASSEMBLYMETRICS_H
