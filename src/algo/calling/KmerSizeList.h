#ifndef DRIVER_ALGO_CALLING_KMERSIZELIST_H
#define DRIVER_ALGO_CALLING_KMERSIZELIST_H

// The k-mer sizes of the assembly callers' kmer_sizes option, and the bound
// of the depth search that their prune_factor drives.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The k-mer coverage model searches for the depth that a prune_factor needs
// (a path that fewer reads support is cut) in steps that grow with the
// prune_factor squared times the ploidy, up to its largest depth: 10^9 take
// some 50 s (prune_factor 1000 at ploidy 1000, or 22000 at ploidy 2). A
// search above kSlowKmerDepthSearch steps is announced with its time.
constexpr double kSecondsPerSearchStep = 5e-8;
constexpr double kSlowKmerDepthSearch = 1e9;
inline double kmerDepthSearchSteps(int32_t pruneFactor, int32_t ploidy) {
  // The search stops at depth 10^7, looking at depths 5 apart.
  const double p = double(pruneFactor);
  const double steps = p * p * double(ploidy), most = 2e6 * std::min(p, 1e7);
  return steps < most ? steps : most;
}

// A leading '+' appends to list, else list is replaced; items separated by
// commas, each a whole strtol base-0 number (an empty item is 0; a trailing
// comma ends the list: "21," is 21). False, list
// unchanged, when an item is not a number or nothing is given. Whether a
// size below 1 is an error is the caller's rule, except with strict: then
// an empty item ("10,,25", ",") and a size below 1 are refused as well.
bool parseKmerSizes(const char* text, std::vector<int32_t>* list, bool strict = false);

// The error of OWNER refusing the kmer_sizes value TEXT.
std::invalid_argument kmerSizeListError(const std::string& owner, const char* text);

// parseKmerSizes with strict rules, throwing kmerSizeListError on a refusal.
void readKmerSizes(const std::string& owner, const char* text, std::vector<int32_t>* list);

#endif  // DRIVER_ALGO_CALLING_KMERSIZELIST_H
